// The composer's GL draw thread and its mix cycle.
#include "mix/drawloop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <vector>

#include <draw/passes.h>
#include <draw/scenedraw.h>
#include <draw/textdraw.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <render/gl3ds.h>
#include <render/glcontext.h>
#include <render/gldownload.h>
#include <render/gltexture.h>
#include <render/glupload.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <transport/frc.h>
#include <video/fill.h>
#include <video/framecopy.h>

#include "mix/stopchanges.h"
#include "mix/streampicture.h"
#include "mix/testpicture.h"

namespace mix {

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() / 100;
}

int32_t IntSetting(XMLParse::CoXMLNode* node, const OLECHAR* name, int32_t fallback) {
  return node ? XMLParse::NodeAttributeIntGet(node, name, fallback) : fallback;
}

bool BoolSetting(XMLParse::CoXMLNode* node, const OLECHAR* name, bool fallback) {
  return node ? XMLParse::NodeAttributeBoolGet(node, name, fallback) : fallback;
}

double DoubleSetting(XMLParse::CoXMLNode* node, const OLECHAR* name, double fallback) {
  const double v = node ? XMLParse::NodeAttributeDoubleGet(node, name, fallback) : fallback;
  return std::isfinite(v) ? v : fallback;
}

// Whether two formats lay their pictures out alike in memory.
bool SameLayout(const K_VID_PROPS& a, const K_VID_PROPS& b) {
  return a.fccType == b.fccType && a.nWidth == b.nWidth && a.nHeight == b.nHeight && a.nRowBytes == b.nRowBytes;
}

}  // namespace

// What the scene drawer draws with: made with the context, released on
// the draw thread before the context goes.
struct GLDrawLoop::Drawing {
  explicit Drawing(GLContextBase* c) : fonts(c) {
    context.context = c;
    context.shapes = &shapes;
    context.fonts = &fonts;
    context.images = &images;
    context.filters = &filters;
    context.textureTargets.mask = &maskTarget;
    context.textureTargets.picture = &pictureTarget;
    drawer = std::make_unique<draw::SceneDrawer>(context);
  }
  // The scene's 3D models go first (they hold GL objects of this context),
  // then every cache and target of the drawing.
  void Close(KScenes::CoElement* scene) {
    Models3DSRelease(scene);
    drawer.reset();
    shapes.Clear();
    fonts.Release();
    filters.Release();
    images.ReleaseAll();
    maskTarget.ReleaseGL();
    pictureTarget.ReleaseGL();
  }

  draw::ShapeCache shapes;
  GLFontCache fonts;
  GLImageStore images;
  GLFilterBuffers filters;
  GLFBuffer maskTarget, pictureTarget;
  draw::SceneDrawContext context;
  std::unique_ptr<draw::SceneDrawer> drawer;
};

// What the draw thread owns; made and released on it.
struct GLDrawLoop::GL {
  GLPreviewContext context;
  GLFBufferFSAA target;
  GLImageDownload download;
  XMLParse::XMLNodePtr options;  // the render target's options ("opengl.FSAA")
  int32_t width = 0, height = 0;
  std::unique_ptr<Drawing> drawing;
};

// The upload object of one stream, with the timecode of its last frame and
// the time line of its frames against the output's rate.
struct GLDrawLoop::StreamUpload {
  CComPtr<IUnknown> keep;
  GLImageUpload upload;
  bool uploaded = false;
  K_TIMECODE timecode{};
  ConverterChannel rate;
  ConverterSlotQueue slots;
  // The output pictures of the last uploaded frame still to be shown, one
  // per upload (the stream is held meanwhile: neither taken nor waited
  // for), and the one shown now: 0 the first field picture of an
  // interlaced frame, 2 the latest (the second field, or the frame).
  std::deque<int32_t> hold;
  int32_t which = 2;
  // A frame in a pixel format the upload does not take, converted.
  std::vector<uint8_t> converted;

  // Puts the frame's picture up. The upload takes packed 4:2:2 and RGB;
  // other formats (the 4:2:0 most decoders deliver, v210, planar 4:2:2
  // and 4:4:4) go up as UYVY (YUV) or ARGB32 (RGB) of the same size,
  // converted on the CPU (the colour matrix stays: it follows the size).
  HRESULT Put(const K_VID_PROPS& props, const BYTE* data, INT bytes) {
    const HRESULT hr = upload.PutImage(props, data, bytes, GL_LINEAR, 1.0);
    if (hr != E_NOTIMPL) return hr;
    // A frame shorter than its format keeps the previous picture.
    const int64_t need = VidPropsImageSizeGet(&props, false);
    if (need <= 0 || bytes < need) return E_INVALIDARG;
    K_VID_PROPS up = props;
    up.fccType = FccIsRGB(static_cast<UINT32>(props.fccType), false) ? eKXCC_ARGB32 : eKXCC_UYVY;
    up.nRowBytes = VideoRowBytes(static_cast<UINT32>(up.fccType), props.nWidth);
    if (up.nRowBytes <= 0) return E_INVALIDARG;
    const size_t size = static_cast<size_t>(up.nRowBytes) * static_cast<size_t>(std::abs(props.nHeight));
    converted.resize(size);
    const HRESULT copied = video::CopyFrameCC(data, converted.data(), &props, &up, 1);
    if (FAILED(copied)) return copied;
    return upload.PutImage(up, converted.data(), static_cast<int64_t>(size), GL_LINEAR, 1.0);
  }
};

GLDrawLoop::GLDrawLoop() { started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

GLDrawLoop::~GLDrawLoop() {
  Stop();
  if (started_) CloseHandle(started_);
}

bool GLDrawLoop::Running() { return thread_.ThreadStateGet() == 1; }

HRESULT GLDrawLoop::Start(MixCycleHost* host) {
  if (!host) return E_POINTER;
  if (XMLParse::XMLNodePtr node = host->MixObjectNodeGet()) {
    const double steps = XMLParse::NodeAttributeDoubleGet(node.Get(), u"opengl.download_steps",
                                                          downloadSteps_.load(std::memory_order_relaxed));
    downloadSteps_.store(DownloadStepsClamp(steps, downloadSteps_.load(std::memory_order_relaxed)),
                         std::memory_order_release);
  }
  if (thread_.ThreadStateGet() == 1) {
    // Running already: a loop that skipped its cycle for want of an output
    // format waits for a wake, and a start (a play) is one.
    thread_.ThreadSignal(nullptr, -1);
    return S_FALSE;
  }
  host_ = host;
  budget_.Clear();
  ResetEvent(started_);
  startResult_.store(S_OK);
  HRESULT hr = thread_.ThreadStart(this, &GLDrawLoop::ThreadProc);
  if (FAILED(hr)) return hr;
  if (WaitForSingleObject(started_, 10000) != WAIT_OBJECT_0) {
    thread_.ThreadStop(INFINITE);
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  hr = startResult_.load();
  if (FAILED(hr)) {
    thread_.ThreadStop(INFINITE);
    return hr;
  }
  thread_.ThreadSignal(nullptr, -1);
  return S_OK;
}

HRESULT GLDrawLoop::Stop() {
  if (thread_.ThreadStateGet() == 0) return S_FALSE;
  thread_.ThreadStop(INFINITE, false, false);
  return S_OK;
}

double GLDrawLoop::SceneTimeSecondsGet(int32_t offset) const {
  return SceneTimeSeconds(counter_.load(std::memory_order_acquire), offset,
                          picturePeriod_.load(std::memory_order_acquire));
}

unsigned __stdcall GLDrawLoop::ThreadProc(void* self) { return static_cast<GLDrawLoop*>(self)->Run(); }

unsigned GLDrawLoop::Run() {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  auto gl = std::make_unique<GL>();
  HRESULT hr = gl->context.InitOnWindow(64, 64);
  if (SUCCEEDED(hr)) hr = gl->context.MakeCurrent();
  if (SUCCEEDED(hr)) hr = XMLParse::XMLNodeCreate(&gl->options);
  if (FAILED(hr)) {
    gl->context.ClosePreview();
    startResult_.store(hr);
    SetEvent(started_);
    caldre::runtime::detail::ThreadApartmentLeave(apartment);
    return 1;
  }
  gl->drawing = std::make_unique<Drawing>(&gl->context);
  gl->drawing->context.outputRebind = [target = &gl->target] { target->BindBuffer(true, false); };
  gl->drawing->context.eventFire = [this](const OLECHAR* event, const OLECHAR* parameter) {
    host_->MixEventFire(event, parameter);
  };
  gl_ = gl.get();
  startResult_.store(S_OK);
  SetEvent(started_);
  const HANDLE wake = thread_.ThreadWakeEvent();
  while (thread_.ThreadRunning()) {
    WaitForSingleObject(wake, INFINITE);
    if (!thread_.ThreadRunning()) break;
    const auto cycleStart = Clock::now();
    (void)cycleStart;
    const K_VID_PROPS format = host_->MixOutputFormatGet();
    // The render target for the format; a format it cannot take skips the
    // cycle and waits for a wake from outside.
    const int32_t width = format.nWidth, height = std::abs(format.nHeight);
    XMLParse::XMLNodePtr node = host_->MixObjectNodeGet();
    XMLParse::NodeAttributeIntSet(gl->options.Get(), u"opengl.FSAA", IntSetting(node.Get(), u"opengl.fsaa", 8));
    if (width < 1 || height < 1 || width > 16384 || height > 16384 ||
        FAILED(gl->target.Init(1, width, height, GL_LINEAR, GL_RGBA8, gl->options.Get())))
      continue;
    gl->width = width;
    gl->height = height;
    picturePeriod_.store(PicturePeriodGet(format), std::memory_order_release);
    bool restarted = false;
    const K_TIME time = timeLine_.Next(format, &restarted);
    if (restarted) meter_.Clear();
    // The frame, with a video buffer of the format's picture.
    CComPtr<IKFrame_I> frame;
    const int64_t bytes = VidPropsImageSizeGet(&format, false);
    CComPtr<IKXFrame> made;
    if (bytes > 0 && bytes < INT32_MAX && SUCCEEDED(RuntimeFrameCreate(static_cast<INT>(bytes), &made)) && made &&
        SUCCEEDED(made->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&frame))) && frame) {
      K_AV_PROPS av{};
      av.vidProps = format;
      av.audProps.nChannels = -1;
      frame->FrameAVPropsSet(&av);
    }
    Cycle(*gl, format, frame, time);
    thread_.ThreadSignal(nullptr, -1);
  }
  {
    KScenes::ElementPtr scene = host_->MixSceneGet();
    gl->drawing->Close(scene.Get());
  }
  gl_ = nullptr;
  for (auto& [picture, u] : uploads_) u->upload.Close();
  uploads_.clear();
  published_.clear();
  gl->download.Close();
  gl->target.ReleaseGL();
  gl->context.ClosePreview();
  gl.reset();
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

void GLDrawLoop::Upload(GL& gl, const K_VID_PROPS& format, K_TIME& time) {
  (void)gl;
  const auto start = Clock::now();
  std::vector<MixInput> inputs;
  host_->MixInputsGet(inputs);
  // Streams that left the list let go of their GL objects here, with the
  // context current.
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    bool listed = false;
    for (const MixInput& in : inputs) listed = listed || in.picture == it->first;
    if (listed) {
      ++it;
    } else {
      it->second->upload.Close();
      it = uploads_.erase(it);
    }
  }
  std::vector<StreamUpload*> slots;
  for (const MixInput& in : inputs) {
    std::unique_ptr<StreamUpload>& u = uploads_[in.picture];
    if (!u) u = std::make_unique<StreamUpload>();
    u->keep = in.keep;
    slots.push_back(u.get());
  }
  // Every stream's newest frame. The budget of this upload counts from the
  // starts of the last cycles (mix/cycle.h): a live stream that has no new
  // frame lets the file-like streams be waited for only within it and at
  // most two picture periods (not at all once it is spent); so does
  // "file.wait_limit". Otherwise file-like streams that had frames are
  // waited for until they deliver; live ones never (their previous picture
  // stays).
  const double period = PicturePeriodGet(format);
  const bool limited = host_->MixWaitLimitGet();
  const int64_t budget = budget_.Start(NowTicks(), period, host_->MixRateControlGet());
  const auto deadline = start + std::chrono::microseconds(budget / 10);
  const DWORD fieldLimit = static_cast<DWORD>(2 * (static_cast<int64_t>(std::llround(period)) / 10000));
  const HANDLE wake = thread_.ThreadWakeEvent();
  std::vector<bool> done(inputs.size(), false);
  // A frame that fills several pictures of the output's rate stays up for
  // them: its stream is held.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (slots[i]->hold.empty()) continue;
    slots[i]->which = slots[i]->hold.front();
    slots[i]->hold.pop_front();
    done[i] = true;
  }
  for (;;) {
    std::vector<HANDLE> waits;
    const bool timeLeft = Clock::now() < deadline;
    bool liveLate = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (done[i]) continue;
      StreamPicture* picture = inputs[i].picture;
      CComPtr<IKFrame_I> frame = picture->Take();
      // A frame that fills no picture of the output's rate is dropped
      // (its slot is free again) and the next one looked for.
      while (frame && !FrameShows(*slots[i], frame, format)) frame = picture->Take();
      if (frame) {
        done[i] = true;
        K_AV_PROPS av{};
        frame->FrameAVPropsGet(&av);
        INT bytes = 0;
        BYTE* video = nullptr;
        if (SUCCEEDED(frame->FrameVideoGetBytes(&bytes, &video)) && video &&
            SUCCEEDED(slots[i]->Put(av.vidProps, video, bytes)))
          slots[i]->uploaded = true;
        K_TIME t{};
        if (SUCCEEDED(frame->FrameTimeGet(&t))) slots[i]->timecode = t.tcFrame;
        continue;
      }
      if (!inputs[i].wait || !picture->HadFrame() || picture->Halted()) continue;
      if (picture->FileFeed()) waits.push_back(picture->FrameReadyEvent());
      else liveLate = true;
    }
    if (waits.empty()) break;
    if (limited) liveLate = true;
    DWORD ms = INFINITE;
    if (liveLate && timeLeft) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = static_cast<DWORD>(std::clamp<int64_t>(left, 0, fieldLimit));
    } else if (liveLate) {
      break;
    }
    waits.push_back(wake);
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, ms);
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) break;
    if (r == WAIT_OBJECT_0 + waits.size() - 1) {
      // A stop: the loop ends after this cycle; any other wake is kept.
      if (thread_.ThreadRunning()) SetEvent(wake);
      break;
    }
  }
  // This cycle's pictures in list order, and the output's timecode from
  // the stream at "timecode.source_idx".
  published_.clear();
  XMLParse::XMLNodePtr node = host_->MixObjectNodeGet();
  const int32_t source = IntSetting(node.Get(), u"timecode.source_idx", 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]->uploaded) continue;
    if (GLFBuffer* picture = slots[i]->upload.GetOutput(0, slots[i]->which))
      published_.push_back({picture, inputs[i].index, inputs[i].id});
    if (static_cast<int32_t>(i) == source) time.tcFrame = slots[i]->timecode;
  }
  host_->MixStatisticSet(u"mix.upload_input", MillisecondsSince(start));
}

bool GLDrawLoop::FrameShows(StreamUpload& upload, IKFrame_I* frame, const K_VID_PROPS& format) {
  K_AV_PROPS av{};
  K_TIME t{};
  if (FAILED(frame->FrameAVPropsGet(&av)) || FAILED(frame->FrameTimeGet(&t))) return true;
  // A frame without a span of its own cannot be placed: it is shown, once.
  if (t.rtEndTime <= t.rtStartTime) {
    upload.hold.clear();
    upload.which = 2;
    return true;
  }
  const K_VID_PROPS rate = UploadRateFormatGet(format);
  const int r = KConverterRC2::ConvertTimes(upload.rate, t, av.vidProps, rate, upload.slots, 1, 1.0);
  // The slots tell which pictures the frame fills; the upload shows the
  // first now and holds the stream for the others (at most 100: a stream
  // of one frame in four seconds at 25p).
  if (r == 0) {
    upload.hold.clear();
    upload.which = 2;
    bool first = true;
    for (const ConverterSlot& slot : upload.slots) {
      const int32_t which = slot.kind == eCSK_Field1 ? 0 : 2;
      if (first) upload.which = which;
      else if (upload.hold.size() < 100) upload.hold.push_back(which);
      first = false;
    }
  }
  if (r == 0 || upload.slots.size() > 16) upload.slots.clear();
  return r == 0;
}

void GLDrawLoop::StreamPicturesDraw() {
  if (published_.empty()) return;
  FlatDrawScope flat;
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glColor4f(1, 1, 1, 1);
  for (const Published& p : published_) {
    GLFBuffer* picture = p.picture;
    picture->Bind(true, GL_TEXTURE0);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(0, 1);
    glVertex2f(-1, 1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(1, 0);
    glVertex2f(1, -1);
    glEnd();
    picture->Bind(false, GL_TEXTURE0);
  }
}

HRESULT GLDrawLoop::SceneLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance) {
  (void)eye;
  if (!gl_ || !gl_->drawing || !gl_->drawing->drawer) return E_UNEXPECTED;
  return gl_->drawing->drawer->SceneLayerDraw(time, layer, viewDistance);
}

GLTexArray* GLDrawLoop::PublishedFind(const OLECHAR* id, int32_t index) const {
  // As the audio gains match: by identifier when both have one (without
  // case), else by position.
  for (const Published& p : published_) {
    if (id && *id && !p.id.empty()) {
      if (_wcsicmp(id, p.id.c_str()) == 0) return p.picture;
    } else if (p.index == index) {
      return p.picture;
    }
  }
  return nullptr;
}

HRESULT GLDrawLoop::DownloadStep(GL& gl, const K_VID_PROPS& format, BYTE* destination, int64_t bytes,
                                 K_TIME* timeOut) {
  // Without a destination, or before the first read, the staged picture's
  // read starts (a destination then gets it at once).
  if (readBack_.reads == 0 || !destination) {
    if (!readBack_.staged) return S_FALSE;
    const HRESULT hr = gl.download.Read(nullptr, 0);
    if (FAILED(hr)) return hr;
    readBack_.pending = readBack_.staging;
    ++readBack_.reads;
    if (!destination) return hr;
  }
  // A picture read in another layout (before a format change) is none of
  // this frame's.
  if (!SameLayout(gl.download.PboProps(), format)) return S_FALSE;
  const HRESULT hr = gl.download.CopyBuffered(destination, bytes, nullptr);
  if (hr == S_OK && timeOut) *timeOut = readBack_.pending;
  return hr;
}

HRESULT GLDrawLoop::Draw(GL& gl, const K_VID_PROPS& format) {
  XMLParse::XMLNodePtr node = host_->MixObjectNodeGet();
  gl.context.SetAspect(format.nAspectX > 0 && format.nAspectY > 0
                           ? static_cast<double>(format.nAspectX) / format.nAspectY
                           : static_cast<double>(gl.width) / gl.height);
  draw::ViewPassState state;
  state.context = &gl.context;
  state.output = &gl.target;
  draw::ViewSettings& v = state.settings;
  XMLParse::CoXMLNode* n = node.Get();
  v.drawBackground = BoolSetting(n, u"opengl.draw_bg", true);
  v.draw3D = BoolSetting(n, u"opengl.draw_3d", true);
  v.drawForeground = BoolSetting(n, u"opengl.draw_fg", true);
  v.viewAngle = DoubleSetting(n, u"opengl.view_angle", 45);
  v.viewNear = DoubleSetting(n, u"opengl.view_near", 0.1);
  v.viewFar = DoubleSetting(n, u"opengl.view_far", 100);
  v.lightDiffuse = static_cast<float>(DoubleSetting(n, u"opengl.light_diffuse", 0.9));
  v.lightSpecular = static_cast<float>(DoubleSetting(n, u"opengl.light_specular", 0.1));
  v.lightAmbient = static_cast<float>(DoubleSetting(n, u"opengl.light_ambient", 0.1));
  const int32_t debugItems = IntSetting(n, u"debug.def_items", 0);
  KScenes::ElementPtr scene = host_->MixSceneGet();
  state.scene = scene.Get();
  state.time = SceneTimeSecondsGet(0);
  if (Drawing* d = gl.drawing.get()) {
    d->context.picturePeriod = PicturePeriodGet(format) / 1e7;
    d->context.innerZOffset = DoubleSetting(n, u"opengl.inner_z_offset", 0.001);
    d->context.nextZOffset = DoubleSetting(n, u"opengl.next_z_offset", 0.001);
    d->context.properties = n;
    d->context.textureTargets.streams = [this](const OLECHAR* id, int32_t index) { return PublishedFind(id, index); };
    d->images.SceneTimeSet(state.time);
  }
  // The background pass draws the test picture under its layer.
  XMLParse::XMLNodePtr background;
  if (scene) background = XMLParse::NodeByPathGet(scene.Get(), u"background", nullptr, true);
  state.layerDraw = [&](KScenes::CoElement* layer, double t, int eye, double viewDistance) -> HRESULT {
    const bool isBackground = background && static_cast<XMLParse::CoXMLNode*>(layer) == background.Get();
    if ((debugItems & 1) && isBackground) TestPictureDraw();
    const HRESULT hr = host_->MixLayerDraw(layer, t, eye, viewDistance);
    if (hr == S_FALSE && isBackground) StreamPicturesDraw();
    return FAILED(hr) ? hr : S_OK;
  };
  // The frame-rate line after the foreground ("debug.show_fps"; the
  // composer's defaults switch it off).
  if (BoolSetting(n, u"debug.show_fps", true)) state.overlay = [this, &gl, &format] { OverlayDraw(gl, format); };
  meter_.Push(NowTicks());
  if (!scene) {
    // No scene: the background pass alone.
    if (FAILED(gl.target.BindBuffer(true, false))) return E_UNEXPECTED;
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (debugItems & 1) TestPictureDraw();
    StreamPicturesDraw();
    if (state.overlay) {
      gl.context.Setup2D(true);
      state.overlay();
      gl.context.Setup2D(false);
    }
    gl.target.BindBuffer(false, true);
    return S_OK;
  }
  return draw::ViewPassesDraw(state, counter_.load(std::memory_order_relaxed), 0);
}

void GLDrawLoop::OverlayDraw(GL& gl, const K_VID_PROPS& format) {
  Drawing* d = gl.drawing.get();
  if (!d) return;
  // "<stereo mode> <format name> fps:<draw rate>p" (or "i"): the rate over
  // every kept draw, so fields for interlaced output.
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.2f", meter_.RateGet(0));
  std::u16string text = Stereo3DModeName(format.eVideoFormat);
  text += u' ';
  text += VideoFormatNameGet(format.eVideoFormat, u"");
  text += u" fps:";
  for (const char* c = rate; *c; ++c) text += static_cast<char16_t>(*c);
  text += format.eInterlace == eKI_Progressive ? u"p" : u"i";
  XMLParse::XMLNodePtr font(u"k-font", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(font.Get(), u"bg_color", u"black(80)");
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glTranslated(-0.92 * gl.context.GetAspect(), 0.87, 0);
  glScaled(1.0 / 12, 1.0 / 12, 1);
  glColor4f(1, 1, 1, 1);
  draw::StringDraw(d->fonts, font.Get(), text, -1, nullptr, false);
  glPopMatrix();
}

void GLDrawLoop::SceneStep() {
  XMLParse::XMLNodePtr root = host_->MixRootNodeGet();
  const int32_t pauseChanges = IntSetting(root.Get(), u"pause_changes", 0);
  if ((host_->MixPausedGet() && pauseChanges != 0) || pauseChanges >= 2) return;
  counter_.fetch_add(1, std::memory_order_acq_rel);
}

void GLDrawLoop::Cycle(GL& gl, const K_VID_PROPS& format, IKFrame_I* frame, K_TIME time) {
  const auto start = Clock::now();
  int32_t first = -1, second = -1;
  const bool interlaced = FieldsGet(format, &first, &second);
  XMLParse::XMLNodePtr root = host_->MixRootNodeGet();
  const double smooth = DoubleSetting(root.Get(), u"opengl.interlace_smooth", 0);
  BYTE* video = nullptr;
  INT videoBytes = 0;
  if (frame && FAILED(frame->FrameVideoGetBytes(&videoBytes, &video))) video = nullptr;
  if (videoBytes <= 0) video = nullptr;
  const int32_t steps = downloadSteps_.load(std::memory_order_acquire);
  K_TIME out{};
  bool carried = false;  // the frame got a picture read back
  if (video) {
    if (steps >= 1) carried = DownloadStep(gl, format, video, videoBytes, &out) == S_OK;
    if (steps >= 2) DownloadStep(gl, format, nullptr, 0, nullptr);
  }
  HRESULT hr = S_OK;
  for (int pass = 0; pass < (interlaced ? 2 : 1); ++pass) {
    Upload(gl, format, time);
    Draw(gl, format);
    SceneStep();
    if (pass == 0 && BoolSetting(root.Get(), u"stop_changes", false)) {
      // Acts once.
      XMLParse::NodeAttributeRemove(root.Get(), u"stop_changes");
      KScenes::ElementPtr scene = host_->MixSceneGet();
      TimedChangesStop(scene.Get(), SceneTimeSecondsGet(-1));
    }
    if (video) {
      hr = gl.download.CopyFromGLMemory(&gl.target, nullptr, &format, pass == 0 ? first : second, smooth, &format);
      if (FAILED(hr)) break;
      readBack_.staged = true;
      readBack_.staging = time;
    }
  }
  if (FAILED(hr)) {
    host_->MixStatisticSet(u"mix.cycle", MillisecondsSince(start));
    return;
  }
  if (video) {
    if (steps <= 1) DownloadStep(gl, format, nullptr, 0, nullptr);
    if (steps == 0) carried = DownloadStep(gl, format, video, videoBytes, &out) == S_OK;
    // Before the first read-back (and the first after a format change)
    // the frame carries black in its format, with a zero time.
    if (!carried) video::FrameFillColor(&format, video, 0xFF000000u, 1.0);
  }
  if (frame) {
    frame->FrameTimeSet(&out);
    host_->MixFrameOut(frame);
  }
  host_->MixStatisticSet(u"mix.cycle", MillisecondsSince(start));
}

}  // namespace mix
