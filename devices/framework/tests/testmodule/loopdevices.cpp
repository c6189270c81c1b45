// The loopback lines and the test module's two classes.
#include "loopdevices.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/frameaccess.h>
#include <runtime/runtimeobj.h>

#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace devloop {

namespace {

// The channel of a line: the rig's own loopback carries PAL UYVY with two
// 16-bit channels; the process rig's "test" card follows the format it
// carries (an input the signal, an output the frame), 16 channels.
simcard::ChannelConfig LoopConfig(bool own, const simcard::Raster* raster) {
  simcard::ChannelConfig c;
  c.packing = simcard::Packing::UYVY;
  c.raster = own ? simcard::RasterFind(eKVF_PAL) : raster;
  c.slots = 4;
  c.audioChannels = own ? 2 : 16;
  c.audioBits = 16;
  c.sanitizerPoison = false;
  return c;
}

// The frame format of a raster: the format number completed, UYVY, the
// channel's audio as 16-bit samples at 48 kHz.
K_AV_PROPS RasterFormat(const simcard::Raster* raster, int channels) {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = static_cast<eKVideoFormat>(raster ? raster->format : eKVF_PAL);
  VidPropsComplete(&p.vidProps, true);
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nRowBytes = p.vidProps.nWidth * 2;
  p.audProps = K_AUD_PROPS{channels, 48000, 16, 0};
  return p;
}

std::u16string NodeText(const XMLParse::XMLNodePtr& node, const OLECHAR* name) {
  return node ? XMLParse::NodeAttributeStringGet(node.Get(), name, nullptr, nullptr) : std::u16string();
}

// The capture lines of the process rig started while no signal reached
// them. A playout line that starts brings its signal to them at once: their
// own threads, looking for it every few milliseconds, may come a boundary
// after its first frame, and that frame would be gone from the cable with
// nothing counting it.
std::mutex armedLock;
std::vector<KLoopCapture*> armed;

}  // namespace

std::shared_ptr<simcard::Rig> LoopRigAcquire() {
  if (std::shared_ptr<simcard::Rig> process = simcard::ProcessRig())
    if (simcard::Card* card = process->FindCard("LOOP"); card && card->vendor() == "test") return process;
  static std::mutex lock;
  static std::weak_ptr<simcard::Rig> current;
  std::lock_guard<std::mutex> g(lock);
  if (std::shared_ptr<simcard::Rig> rig = current.lock()) return rig;
  std::string connectors, cables;
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    connectors += std::string(i ? "," : "") + R"({"name": "out)" + n + R"(", "kind": "sdi-out"},)" + R"({"name": "in)" +
                  n + R"(", "kind": "sdi-in"})";
    cables += std::string(i ? "," : "") + R"({"from": "LOOP/out)" + n + R"(", "to": "LOOP/in)" + n +
              R"(", "latency_frames": 0})";
  }
  const std::string json = R"({"clock": "free", "cards": [{"vendor": "test", "model": "LOOP-4", "serial": "LOOP",
    "connectors": [)" + connectors +
                           R"(]}], "cables": [)" + cables + "]}";
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  if (!rig) OutputDebugStringA(error.c_str());
  current = rig;
  return rig;
}

bool LoopRigIsOwn(const std::shared_ptr<simcard::Rig>& rig) { return rig && rig != simcard::ProcessRig(); }

simcard::Connector* LoopInput(simcard::Rig* rig, int line) {
  return rig ? rig->FindConnector("LOOP/in" + std::to_string(line)) : nullptr;
}
simcard::Connector* LoopOutput(simcard::Rig* rig, int line) {
  return rig ? rig->FindConnector("LOOP/out" + std::to_string(line)) : nullptr;
}

K_AV_PROPS LoopFormat() {
  K_AV_PROPS p{};
  p.vidProps.eVideoFormat = eKVF_PAL;
  VidPropsComplete(&p.vidProps, true);
  p.vidProps.fccType = eKXCC_UYVY;
  p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  return p;
}

bool NumberListHas(const std::u16string& list, int value) {
  int current = 0;
  bool digits = false;
  for (size_t i = 0; i <= list.size(); ++i) {
    const OLECHAR c = i < list.size() ? list[i] : u',';
    if (c >= u'0' && c <= u'9') {
      current = current * 10 + (c - u'0');
      digits = true;
    } else {
      if (digits && current == value) return true;
      current = 0;
      digits = false;
    }
  }
  return false;
}

// --- capture -------------------------------------------------------------------

KLoopCapture::KLoopCapture(std::shared_ptr<simcard::Rig> rig, int line) : rig_(std::move(rig)), line_(line) {
  LineNameSet((u"Loop In " + std::u16string(1, static_cast<char16_t>(u'0' + line))).c_str());
}

KLoopCapture::~KLoopCapture() { Capture_Close(); }

std::u16string KLoopCapture::Prop(const OLECHAR* name) { return NodeText(CapturePropsGet(), name); }

int KLoopCapture::Capture_IsBusy() { return NumberListHas(Prop(u"loop.busy"), line_) ? 1 : 0; }

bool KLoopCapture::Capture_IsFormatSupported(const K_VID_PROPS* video) {
  const std::u16string formats = Prop(u"loop.video_formats");
  return formats.empty() || NumberListHas(formats, video->eVideoFormat);
}

bool KLoopCapture::Capture_EnumFormats(AudioFormatList& list) {
  const std::u16string count = Prop(u"loop.audio_formats");
  if (count.empty()) return false;
  const int n = std::stoi(std::string(count.begin(), count.end()));
  for (int i = 0; i < n; ++i) list.push_back(K_AUD_PROPS{2 * (i + 1), 48000, 16, 0});
  return true;
}

HRESULT KLoopCapture::Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  const std::u16string n(name ? name : u"");
  const bool on = value && value[0] == u'1';
  if (n == u"loop.flush") flush_ = on;
  if (n == u"loop.force_format") force_ = on;
  return S_OK;
}

HRESULT KLoopCapture::Capture_PropsGet(const OLECHAR*, BSTR*) { return E_NOTIMPL; }

HRESULT KLoopCapture::Capture_Open(XMLParse::XMLNodePtr props) {
  CritSecGuard g(LineLock());
  if (props) props_ = props;
  if (NumberListHas(NodeText(props_, u"loop.open_fail"), line_)) return E_ACCESSDENIED;
  if (!Input()) return E_FAIL;
  if (LineStateGet() <= kDeviceClosed) LineStateSet(kDeviceStopped);
  LineAVPropsSet(LoopFormat());
  return S_OK;
}

HRESULT KLoopCapture::Capture_Start(const K_AV_PROPS*, void* owner, CaptureFrameCallback callback) {
  CritSecGuard g(LineLock());
  const HRESULT prepared = CaptureStartPrepare(owner, callback);
  if (prepared != S_OK) return prepared;
  // A line of the process rig follows its signal: without one yet, the
  // thread starts the channel once it comes.
  const bool own = LoopRigIsOwn(rig_);
  if (Input()->Start(LoopConfig(own, nullptr)) != simcard::Result::Ok && own) return E_FAIL;
  stop_ = false;
  LineStateSet(kDeviceRunning);
  if (!own) {
    std::lock_guard<std::mutex> a(armedLock);
    armed.push_back(this);
  }
  thread_ = std::thread([this] { Run(); });
  return S_OK;
}

void KLoopCapture::SignalTake() {
  if (simcard::Connector* input = Input(); input && !input->Running()) input->Start(LoopConfig(false, nullptr));
}

void KLoopCapture::Run() {
  simcard::Connector* input = Input();
  IKXFactory* runtime = KXFactoryGet();
  while (!stop_.load(std::memory_order_acquire) && !input->Running()) {
    if (input->Start(LoopConfig(false, nullptr)) != simcard::Result::Ok) Sleep(5);
  }
  const simcard::ChannelConfig config = input->Config();
  const K_AV_PROPS format = RasterFormat(config.raster, config.audioChannels);
  const LONGLONG period = config.raster ? config.raster->FrameNs(1) / 100 : kPeriod;
  while (!stop_.load(std::memory_order_acquire)) {
    simcard::Slot* slot = nullptr;
    if (input->Lock(50, &slot) != simcard::Result::Ok || !slot) continue;
    CComPtr<IKXFrame> frame;
    if (runtime &&
        SUCCEEDED(
            runtime->KXFrameCreateFromMem(&format, slot->video[0], slot->audioSamples, slot->audio, &frame, nullptr)) &&
        frame) {
      int32_t number = 0;
      std::memcpy(&number, slot->video[0], sizeof number);
      K_TIME t{};
      t.rtStartTime = number * period;
      t.rtEndTime = t.rtStartTime + period;
      t.tcFrame = K_TIMECODE{slot->tc.hours, slot->tc.minutes, slot->tc.seconds, slot->tc.frames,
                             static_cast<eKTimecodeFlags>(slot->tc.flags), slot->tc.count};
      t.eFFlags = eKFF_Live;
      frame->KXTimeSet(&t);
      StoreValueSet(frame, kNumberItem, number, 0);
      const OLECHAR* word = flush_.exchange(false)   ? kCaptureFlushWord
                            : force_.exchange(false) ? kCaptureForceFormatWord
                                                     : nullptr;
      CaptureDeliver(frame, number, word);
    }
    input->Unlock(slot);
  }
}

HRESULT KLoopCapture::Capture_Stop() {
  {
    std::lock_guard<std::mutex> a(armedLock);
    armed.erase(std::remove(armed.begin(), armed.end(), this), armed.end());
  }
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  CritSecGuard g(LineLock());
  if (simcard::Connector* input = Input(); input && LineStateGet() == kDeviceRunning && input->Running()) input->Stop();
  if (LineStateGet() == kDeviceRunning) LineStateSet(kDeviceStopped);
  CaptureCallbackSet(nullptr, nullptr);
  return S_OK;
}

HRESULT KLoopCapture::Capture_Close() {
  Capture_Stop();
  CritSecGuard g(LineLock());
  LineStateSet(kDeviceClosed);
  return S_OK;
}

// --- playout ---------------------------------------------------------------------

KLoopRender::KLoopRender(std::shared_ptr<simcard::Rig> rig, int line) : rig_(std::move(rig)), line_(line) {
  LineNameSet((u"Loop Out " + std::u16string(1, static_cast<char16_t>(u'0' + line))).c_str());
  released_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

KLoopRender::~KLoopRender() {
  SetEvent(released_);
  Render_Close();
  CloseHandle(released_);
}

HRESULT KLoopRender::Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (name && std::u16string(name) == u"loop.hold") {
    const bool hold = value && (value[0] == u't' || value[0] == u'1');
    hold ? ResetEvent(released_) : SetEvent(released_);
  }
  return S_OK;
}

HRESULT KLoopRender::Render_PropsGet(const OLECHAR*, BSTR*) { return E_NOTIMPL; }

HRESULT KLoopRender::Render_Open(XMLParse::XMLNodePtr) {
  CritSecGuard g(LineLock());
  if (LineStateGet() < kDeviceStopped) LineStateSet(kDeviceStopped);
  return Output() ? S_OK : E_FAIL;
}

HRESULT KLoopRender::Render_Start(const K_AV_PROPS* format, IKXFrame*) {
  CritSecGuard g(LineLock());
  if (LineStateGet() >= kDeviceRunning) return S_FALSE;
  simcard::Connector* output = Output();
  const simcard::Raster* raster = format ? simcard::RasterFind(format->vidProps.eVideoFormat) : nullptr;
  if (!output || output->Start(LoopConfig(LoopRigIsOwn(rig_), raster)) != simcard::Result::Ok) return E_FAIL;
  if (format) av_props_ = *format;
  LineStateSet(kDeviceRunning);
  // Nothing is queued yet: the inputs this line reaches run before its
  // first frame is sent (an input of another line finds no signal and
  // keeps waiting).
  std::lock_guard<std::mutex> a(armedLock);
  for (KLoopCapture* capture : armed) capture->SignalTake();
  return S_OK;
}

HRESULT KLoopRender::Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) {
  WaitForSingleObject(released_, INFINITE);
  if (props) {
    const int retry = XMLParse::NodeAttributeIntGet(props.Get(), u"loop.retry", 0);
    if (retry > 0) {
      XMLParse::NodeAttributeIntSet(props.Get(), u"loop.retry", retry - 1);
      return VFW_E_ENUM_OUT_OF_SYNC;
    }
    K_TIME t{};
    frame->KXTimeGet(&t);
    const int abortAt = XMLParse::NodeAttributeIntGet(props.Get(), u"loop.abort_at", -1);
    if (abortAt >= 0 && t.rtStartTime / kPeriod == abortAt) return E_ABORT;
    const int fail = XMLParse::NodeAttributeIntGet(props.Get(), u"loop.fail", 0);
    if (fail < 0) return fail;
  }
  std::lock_guard<std::mutex> put(putLock_);
  simcard::Connector* output = Output();
  if (!output || LineStateGet() < kDeviceRunning) return VFW_E_NOT_RUNNING;
  simcard::Slot* slot = nullptr;
  if (output->Acquire(2000, &slot) != simcard::Result::Ok || !slot) return VFW_E_ENUM_OUT_OF_SYNC;
  INT cb = 0;
  BYTE* video = nullptr;
  frame->KXVideoGetBytes(&cb, &video);
  if (video && cb > 0) std::memcpy(slot->video[0], video, std::min<size_t>(static_cast<size_t>(cb), slot->videoBytes));
  K_AV_PROPS props2{};
  INT samples = 0;
  frame->KXAVPropsGet(&props2, &samples);
  INT ab = 0;
  BYTE* audio = nullptr;
  frame->KXAudioGetBytes(&ab, &audio);
  // The frame's timecode travels as the card's timecode (and as
  // ancillary timecode), so a card of another vendor reads it.
  K_TIME time{};
  frame->KXTimeGet(&time);
  if (!(static_cast<uint32_t>(time.tcFrame.eTCFlags) & 0x80000000u)) {
    const K_TIMECODE& tc = time.tcFrame;
    slot->tc = simcard::Timecode{tc.nHours, tc.nMinutes, tc.nSeconds, tc.nFrames, static_cast<int32_t>(tc.eTCFlags),
                                 tc.nExtraCounter};
    slot->anc.push_back(simcard::AtcPacket(9, slot->tc, 0));
  }
  slot->audioSamples = 0;
  const int channels = output->Config().audioChannels;
  if (audio && ab > 0 && props2.audProps.nChannels == channels && props2.audProps.nBitsPerSample == 16) {
    const size_t bytes = std::min<size_t>(static_cast<size_t>(ab), slot->audioCapacity);
    std::memcpy(slot->audio, audio, bytes);
    slot->audioSamples = static_cast<int>(bytes / (2 * static_cast<size_t>(channels)));
  }
  return output->Submit(slot) == simcard::Result::Ok ? S_OK : E_FAIL;
}

HRESULT KLoopRender::Render_Close() {
  {
    std::lock_guard<std::mutex> put(putLock_);
    CritSecGuard g(LineLock());
    if (LineStateGet() >= kDeviceRunning)
      if (simcard::Connector* output = Output()) output->Stop();
  }
  return KRenderBase<KLoopRender>::Render_Close();
}

// --- the COM classes -----------------------------------------------------------------

HRESULT CCoKXCaptureTest::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceTest");
  KXEventsOpen();
  std::shared_ptr<simcard::Rig> rig = LoopRigAcquire();
  if (!rig) return static_cast<HRESULT>(0x80040275L);
  for (int i = 0; i < kLines; ++i) {
    CComPtr<KLoopCapture> line(new KLoopCapture(rig, i));
    line->CapturePropsSet(PropsNodeGet());
    DeviceListAdd(line);
  }
  return CaptureSelectFirst();
}

void CCoKXCaptureTest::FinalRelease() {
  DeviceClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
}

eKState CCoKXCaptureTest::KXStateCurrent() {
  CComPtr<KLoopCapture> line = DeviceSelectedGet();
  const LONG state = line ? line->Capture_StateGet() : kDeviceClosed;
  return state == kDeviceRunning ? eKS_Running : state == kDeviceStopped ? eKS_Stopped : eKS_Closed;
}

CCoKXRenderTest::CCoKXRenderTest() { XMLParse::NodeAttributeIntSet(PropsRootGet().Get(), u"input.buffers", 1); }

HRESULT CCoKXRenderTest::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXRenderer\\KXDeviceTest");
  // The keying modes a renderer lists (the lines key nothing).
  const std::vector<std::u16string> keying = {u"disable", u"internal", u"external"};
  XMLParse::PropsInfoDefine(PropsNodeGet().Get(), u"keying", keying, nullptr, true);
  std::shared_ptr<simcard::Rig> rig = LoopRigAcquire();
  if (!rig) return static_cast<HRESULT>(0x80040275L);
  for (int i = 0; i < kLines; ++i) {
    CComPtr<KLoopRender> line(new KLoopRender(rig, i));
    DeviceListAdd(line);
  }
  return DeviceSet(0, 0, nullptr);
}

void CCoKXRenderTest::FinalRelease() {
  RenderObjectDestroy();
  m_pUnkMarshaler.Release();
}

}  // namespace devloop
