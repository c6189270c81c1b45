// The composer's GL draw thread and its mix cycle.
#include "mix/drawloop.h"

#include <chrono>
#include <cmath>

#include <draw/passes.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <render/glcontext.h>
#include <render/gldownload.h>
#include <render/gltexture.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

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

}  // namespace

// What the draw thread owns; made and released on it.
struct GLDrawLoop::GL {
  GLPreviewContext context;
  GLFBufferFSAA target;
  GLImageDownload download;
  XMLParse::XMLNodePtr options;  // the render target's options ("opengl.FSAA")
  int32_t width = 0, height = 0;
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
  if (thread_.ThreadStateGet() == 1) return S_FALSE;
  host_ = host;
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
  gl->download.Close();
  gl->target.ReleaseGL();
  gl->context.ClosePreview();
  gl.reset();
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
  return 0;
}

HRESULT GLDrawLoop::DownloadStep(GL& gl, const K_VID_PROPS& format, BYTE* destination, int64_t bytes,
                                 K_TIME* timeOut) {
  (void)format;
  if (readBack_.reads > 0 && destination) {
    const HRESULT hr = gl.download.CopyBuffered(destination, bytes, nullptr);
    if (hr == S_OK && timeOut) *timeOut = readBack_.pending;
    return hr;
  }
  if (!readBack_.staged) return S_FALSE;
  const HRESULT hr = gl.download.Read(destination, destination ? bytes : 0);
  if (FAILED(hr)) return hr;
  readBack_.pending = readBack_.staging;
  ++readBack_.reads;
  if (destination && timeOut) *timeOut = readBack_.pending;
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
  // The background pass draws the test picture under its layer.
  XMLParse::XMLNodePtr background;
  if (scene) background = XMLParse::NodeByPathGet(scene.Get(), u"background", nullptr, true);
  state.layerDraw = [&](KScenes::CoElement* layer, double t, int eye, double viewDistance) -> HRESULT {
    if ((debugItems & 1) && background && static_cast<XMLParse::CoXMLNode*>(layer) == background.Get())
      TestPictureDraw();
    return host_->MixLayerDraw(layer, t, eye, viewDistance);
  };
  meter_.Push(NowTicks());
  if (!scene) {
    // No scene: the background pass alone.
    if (FAILED(gl.target.BindBuffer(true, false))) return E_UNEXPECTED;
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (debugItems & 1) TestPictureDraw();
    gl.target.BindBuffer(false, true);
    return S_OK;
  }
  return draw::ViewPassesDraw(state, counter_.load(std::memory_order_relaxed), 0);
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
  if (video) {
    if (steps >= 1) DownloadStep(gl, format, video, videoBytes, &out);
    if (steps >= 2) DownloadStep(gl, format, nullptr, 0, nullptr);
  }
  HRESULT hr = S_OK;
  for (int pass = 0; pass < (interlaced ? 2 : 1); ++pass) {
    Draw(gl, format);
    SceneStep();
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
    if (steps == 0) DownloadStep(gl, format, video, videoBytes, &out);
  }
  if (frame) {
    frame->FrameTimeSet(&out);
    host_->MixFrameOut(frame);
  }
  host_->MixStatisticSet(u"mix.cycle", MillisecondsSince(start));
}

}  // namespace mix
