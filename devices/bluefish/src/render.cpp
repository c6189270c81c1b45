// KRenderBF: the output channels of Bluefish444 cards.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <devices/anc.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <win32/text.h>

#include "bfanc.h"

namespace bf {

namespace {

constexpr HRESULT kChannelInUse = HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE);  // 0x80070964
constexpr HRESULT kFormatRefused = static_cast<HRESULT>(0x80040248L);
constexpr DWORD kSlotWaitMs = 1000;

bool AudioValid(const K_AUD_PROPS& a) {
  const int b = a.nBitsPerSample;
  return a.nChannels >= 1 && a.nChannels <= 32 && a.nSamplesPerSec > 800 &&
         (b == 16 || b == 20 || b == 24 || b == 32 || b == -32);
}

bool PropBool(const XMLParse::XMLNodePtr& props, const OLECHAR* name, bool fallback) {
  return props ? XMLParse::AttributeBoolGet(props.Get(), name, fallback) : fallback;
}

std::u16string PropText(const XMLParse::XMLNodePtr& props, const OLECHAR* name, bool* found = nullptr) {
  if (found) *found = false;
  return props ? XMLParse::AttributeStringGetByPath(props.Get(), name, nullptr, found) : std::u16string();
}

}  // namespace

// What a playout thread keeps for its run.
struct KRenderBF::Playout {
  BfcHandle handle = nullptr;
  XMLParse::XMLNodePtr props;
  XMLParse::XMLNodePtr stat;
  int keyingMode = 0;
  bool keyingActive = false;
  bool bypassArmed = false;
  uint32_t videoMode = 0;
  uint32_t width = 0;
  uint32_t frameBytes = 0;  // the card's picture in its memory format
  BF_VIDEO_MODE_INFO mode;
  BfcHancEncode record{};
  CComPtr<KAudioBuffer2> audio;
  std::vector<uint8_t> peek;
  int cycle = 0;
  double period = 40.0;  // ms
};

KRenderBF::KRenderBF(const std::u16string& name, int cardIndex, int channel, int cardType, XMLParse::XMLNodePtr props,
                     const std::u16string& lockId)
    : cardIndex_(cardIndex), channel_(channel), cardType_(cardType), lockId_(lockId), tree_(std::move(props)) {
  LineNameSet(name.c_str());
  LineStateSet(kDeviceStopped);
  handle_ = bfcFactory();
  slotFree_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  frameReady_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

KRenderBF::~KRenderBF() {
  Render_Close();
  for (BfcSync& s : syncs_)
    if (s) bfcSyncInfoDelete(handle_, s), s = nullptr;
  if (vanc_) bfFree(vancSize_, vanc_), vanc_ = nullptr;
  if (hanc_) bfFree(kBfcHancBytes, hanc_), hanc_ = nullptr;
  if (handle_) bfcDestroy(handle_);
  handle_ = nullptr;
  pending_.Release();
  CloseHandle(slotFree_);
  CloseHandle(frameReady_);
  locker_.Release();
}

XMLParse::XMLNodePtr KRenderBF::PropsNode() {
  CritSecGuard g(LineLock());
  return tree_;
}

int KRenderBF::Render_IsBusy() { return BFLockTest(lockId_, channel_) ? 1 : 0; }

bool KRenderBF::Render_EnumFormats(int index, K_VID_PROPS* out) {
  static const uint32_t kMemory[3] = {kBfcMemoryCbYCrY, kBfcMemoryBgra, kBfcMemoryV210};
  if (!out || index < 0 || index >= 43 * 3) return false;
  const int format = BFSupportedFormats[index / 3];
  const uint32_t memory = kMemory[index % 3];
  eKXCC fcc = memory == kBfcMemoryBgra               ? eKXCC_ARGB32
              : memory == kBfcMemoryV210             ? eKXCC_v210
              : VideoFormatSizeClassGet(format) != 0 ? eKXCC_HDYC
                                                     : eKXCC_UYVY;
  *out = VideoFormatPropsGet(format, fcc);
  return true;
}

HRESULT KRenderBF::Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (!name) return S_OK;
  if (_wcsicmp(name, u"genlock_source") == 0) {
    CritSecGuard g(LineLock());
    if (!handle_ || LineStateGet() < kDeviceRunning) return S_OK;  // set at the next open
    if (value && _wcsicmp(value, u"auto") == 0) {
      if (!keyingActive_ && cardType_ == 35) BFAutoGenlock();
      return S_OK;
    }
    return bfcSetCardProperty32(handle_, 35, BFGenlockCode(value)) == kBfcOk ? S_OK : E_FAIL;
  }
  if (std::u16string_view(name) == u"keying") {
    int mode = 0;
    if (BFKeyingMode(value, &mode)) keyingMode_.store(mode);
    // The next frame opens the output again with the new keying.
    if (LineStateGet() == kDeviceRunning) Render_Close();
  }
  return S_OK;
}

HRESULT KRenderBF::Render_PropsGet(const OLECHAR*, BSTR* value) {
  if (!value) return E_POINTER;
  *value = SysAllocString(u"");
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT KRenderBF::Render_Open(XMLParse::XMLNodePtr) {
  CritSecGuard g(LineLock());
  // The channel's lock held by another process or object; the lock this
  // device holds itself does not make it busy to itself.
  if (!locker_ && BFLockTest(lockId_, channel_)) {
    LineStateSet(kDeviceClosed);
    return kChannelInUse;
  }
  return S_OK;
}

HRESULT KRenderBF::Render_Stop() {
  if (LineStateGet() > kDeviceStopped || LineStateGet() == kDeviceError) Render_Close();
  return S_OK;
}

HRESULT KRenderBF::Render_Start(const K_AV_PROPS* format, IKXFrame*) { return Render_DeviceOpen(format, PropsNode()); }

bool KRenderBF::Render_FormatCheck(const K_AV_PROPS* format, K_AV_PROPS* out) {
  bool ok = false;
  uint32_t mode = kBfcModeInvalid;
  if (format && BFFormatSupported(format->vidProps.eVideoFormat))
    mode = BFFormatToVideoMode(format->vidProps.eVideoFormat);
  if (mode != kBfcModeInvalid) {
    // Asked of this device's own card and channel.
    BfcHandle probe = bfcFactory();
    if (probe && bfcAttach(probe, cardIndex_ + 1) == kBfcOk) {
      bfcSetCardProperty32(probe, 44, BFOutputChannelId(channel_));
      uint32_t playable = mode, channels = 0;
      bfcQueryCardProperty32(probe, 141, playable);
      if (playable == 0 && bfcQueryCardProperty32(probe, 113, channels) == kBfcOk && (channels & 0xF) > 3 &&
          (channel_ == 0 || channel_ == 4)) {
        BfcMultiLink links{};
        for (int k = 0; k < 4; ++k)
          links.links[k][0] = static_cast<uint32_t>(cardIndex_ + 1),
          links.links[k][1] = BFOutputChannelId(channel_ + k);
        if (bfcSetMultiLinkMode(probe, &links) == kBfcOk) {
          playable = mode;
          bfcQueryCardProperty32(probe, 141, playable);
        }
      }
      ok = playable != 0;
      bfcDetach(probe);
    }
    if (probe) bfcDestroy(probe);
  }
  if (out && format) {
    *out = *format;
    if (!ok) out->vidProps.eVideoFormat = eKVF_PAL;
  }
  return ok;
}

HRESULT KRenderBF::Render_DeviceOpen(const K_AV_PROPS* format, XMLParse::XMLNodePtr props) {
  CritSecGuard g(LineLock());
  // A playout thread that ended by itself left the channel claimed: this
  // put closes it and fails; the next frame opens it again.
  if (LineStateGet() == kDeviceError) {
    CloseLocked();
    return E_FAIL;
  }
  if (LineStateGet() <= kDeviceClosed && Render_Open(props) == kChannelInUse) return kChannelInUse;
  if (!format) return E_INVALIDARG;
  if (LineStateGet() > 2) return S_FALSE;
  if (!Render_FormatCheck(format, nullptr)) return kFormatRefused;
  tree_ = props;
  if (!BFLockAcquire(lockId_, channel_, locker_)) return kChannelInUse;
  const int mode = tree_ ? XMLParse::AttributeIntGet(tree_.Get(), u"renderer_mode", 0) : 0;
  // Only the two playout loops exist: another mode opens nothing (the
  // channel is not left claimed without a thread).
  if (mode != 0 && mode != 1) {
    locker_.Release();
    return E_INVALIDARG;
  }
  rendererMode_ = mode;
  const HRESULT hr = BFOutputOpen(*format);
  if (FAILED(hr)) {
    locker_.Release();  // a failed open holds nothing: the next frame can open it
    return hr;
  }
  accept_.store(true);
  eraseCountdown_ = 0;
  LineStateSet(kDeviceRunning);
  if (FAILED(thread_.ThreadStart(this, &KRenderBF::ThreadProcedure))) {
    CloseLocked();
    return E_FAIL;
  }
  thread_.ThreadSignal(nullptr, -1);
  return S_OK;
}

HRESULT KRenderBF::Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) {
  if (!frame) return E_INVALIDARG;
  if (LineStateGet() == kDeviceError) {
    Render_Close();
    return E_FAIL;
  }
  if (!accept_.exchange(true)) return E_FAIL;
  KX_FRAME_INFO info{};
  if (FAILED(frame->KXAllGet(&info))) return E_INVALIDARG;
  {
    CritSecGuard g(LineLock());
    if (LineStateGet() == kDeviceRunning && !VideoPropsEqual(&info.avProps.vidProps, &opened_.vidProps, 3, 0)) {
      // A frame of another format: the output opens again for it and the
      // frame is played.
      CloseLocked();
      const HRESULT hr = Render_DeviceOpen(&info.avProps, props ? props : tree_);
      if (FAILED(hr)) return hr;
    }
  }
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD waited = GetTickCount() - start;
    if (waited >= kSlotWaitMs || WaitForSingleObject(slotFree_, kSlotWaitMs - waited) != WAIT_OBJECT_0) return S_FALSE;
    CritSecGuard g(slotLock_.Section());
    if (pending_ == frame) return S_OK;
    if (pending_) continue;  // another caller filled the slot meanwhile
    pending_ = frame;
    ResetEvent(slotFree_);
    SetEvent(frameReady_);
    return S_OK;
  }
}

HRESULT KRenderBF::CloseLocked() {
  const LONG state = LineStateGet();
  if (state == kDeviceClosed || state == kDeviceStopped) return S_FALSE;
  accept_.store(false);
  thread_.ThreadStop(INFINITE, false, true);
  if (handle_) {
    bfcVideoPlaybackStop(handle_, 0, 0);
    if (keyingActive_) bfcSetCardProperty32(handle_, 124, 0);
  }
  locker_.Release();
  if (handle_) {
    if (bypassArmed_) bfcSetCardProperty32(handle_, 74, 0x80000000u);
    bfcSetCardProperty32(handle_, 124, 0);
    uint32_t readBack = 0;
    bfcQueryCardProperty32(handle_, 124, readBack);
    bfcSetCardProperty32(handle_, 0, 0);
    bfcSetCardProperty32(handle_, 2, 2);
    bfcSetCardProperty32(handle_, 41, 1);
    for (BfcSync& s : syncs_)
      if (s) bfcSyncInfoDelete(handle_, s), s = nullptr;
    bfcDetach(handle_);
    bfcDestroy(handle_);
    handle_ = nullptr;
  }
  bypassArmed_ = false;
  {
    // What waits in the slot belongs to the closed run.
    CritSecGuard s(slotLock_.Section());
    pending_.Release();
    SetEvent(slotFree_);
  }
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KRenderBF::Render_Close() {
  CritSecGuard g(LineLock());
  return CloseLocked();
}

// --- the channel set-up -------------------------------------------------------------

HRESULT KRenderBF::BFOutputOpen(const K_AV_PROPS& format) {
  videoMode_ = kBfcModeHd1080i50;
  memoryFormat_ = kBfcMemoryCbYCrY;
  if (format.vidProps.eVideoFormat != 0) videoMode_ = BFFormatToVideoMode(format.vidProps.eVideoFormat);
  memoryFormat_ = BFPixelFormatToMemoryFormat(format.vidProps.fccType, kBfcMemoryCbYCrY);
  opened_ = K_AV_PROPS{};
  opened_.vidProps.eVideoFormat = format.vidProps.eVideoFormat;
  opened_.vidProps.fccType = format.vidProps.fccType;
  opened_.audProps = AudioValid(format.audProps) ? format.audProps : K_AUD_PROPS{4, 48000, 16, 0};
  if (format.vidProps.eVideoFormat == 0) return kFormatRefused;
  VidPropsComplete(&opened_.vidProps, true);
  if (handle_) bfcDetach(handle_);
  else handle_ = bfcFactory();
  if (!handle_ || bfcAttach(handle_, cardIndex_ + 1) != kBfcOk || FAILED(InitOutputChannel(channel_))) return E_FAIL;
  const int keying = keyingMode_.load();
  keyingActive_ = keying > 0;
  if (tree_) {
    if (keying == 1) {
      BFInternalKeyerSetup(keyingActive_);
    } else if (keying == 2) {
      bfcSetCardProperty32(handle_, 0, 1);
      bfcSetCardProperty32(handle_, 2, 0);
    } else if (keying == 0) {
      bfcSetCardProperty32(handle_, 0, 0);
      bfcSetCardProperty32(handle_, 2, 2);
    }
  }
  bypassArmed_ = false;
  if (!tree_) return S_OK;
  const std::u16string genlock = PropText(tree_, u"genlock_source");
  if (_wcsicmp(genlock.c_str(), u"auto") == 0) {
    if (cardType_ == 35) BFAutoGenlock();
  } else if (bfcSetCardProperty32(handle_, 35, BFGenlockCode(genlock.c_str())) != kBfcOk) {
    return E_FAIL;
  }
  const bool a = PropBool(tree_, u"bypass_A.enable", false), b = PropBool(tree_, u"bypass_B.enable", false);
  if (!a && !b) return S_OK;
  bfcSetCardProperty32(handle_, 58, a ? 1 : 0);
  bfcSetCardProperty32(handle_, 59, b ? 1 : 0);
  bypassArmed_ = true;
  return S_OK;
}

bool KRenderBF::RouteMultiLinkOutputChannel(int channel) {
  uint32_t playable = videoMode_, channels = 0;
  if (bfcQueryCardProperty32(handle_, 141, playable) != kBfcOk || playable != 0 || videoMode_ <= 1073) return false;
  if (bfcQueryCardProperty32(handle_, 113, channels) != kBfcOk || (channels & 0xF) <= 3) return false;
  // Link lists exist for channel indexes 0 and 4; any other channel routes
  // nothing here (and the format check refuses modes that need them).
  if (channel != 0 && channel != 4) return true;
  BfcMultiLink links{};
  for (int k = 0; k < 4; ++k)
    links.links[k][0] = static_cast<uint32_t>(cardIndex_ + 1), links.links[k][1] = BFOutputChannelId(channel + k);
  if (bfcSetMultiLinkMode(handle_, &links) != kBfcOk) return false;
  uint32_t fields = 0;
  bfcWaitVideoOutputSync(handle_, 1, fields);
  for (int i = channel; i < channel + 4; ++i)
    if (bfcSetCardProperty32(handle_, 71, BFOutputRouteWord(i)) != kBfcOk) break;
  return true;
}

void KRenderBF::UpdateModeAndFormat() {
  const bool sd = videoMode_ == kBfcModePal || videoMode_ == kBfcModeNtsc;
  uint32_t value = 0;
  if (sd) {
    if (bfcSetCardProperty32(handle_, 134, 1) != kBfcOk || bfcQueryCardProperty32(handle_, 134, value) != kBfcOk ||
        value != 1)
      return;
  } else {
    bfcSetCardProperty32(handle_, 134, 0);
  }
  if (bfcSetCardProperty32(handle_, 139, videoMode_) != kBfcOk ||
      bfcQueryCardProperty32(handle_, 139, value) != kBfcOk || value != videoMode_)
    return;
  if (bfcSetCardProperty32(handle_, 8, 1) != kBfcOk) return;
  if (bfcSetCardProperty32(handle_, 6, memoryFormat_) != kBfcOk) return;
  bfcSetCardProperty32(handle_, 56, rendererMode_ == 1 ? 0 : 4);
}

HRESULT KRenderBF::InitOutputChannel(int channel) {
  if (bfcSetCardProperty32(handle_, 44, BFOutputChannelId(channel)) != kBfcOk) return E_FAIL;
  bfcVideoPlaybackStop(handle_, 0, 0);
  const bool multiLink = RouteMultiLinkOutputChannel(channel);
  if (!multiLink) bfcSetCardProperty32(handle_, 71, BFOutputRouteWord(channel));
  if (bfcSetCardProperty32(handle_, 47, 125) != kBfcOk) return E_FAIL;
  if (!multiLink && bfcSetCardProperty32(handle_, 71, 0x30001100u | BFOutputRouteSource(channel)) != kBfcOk)
    return E_FAIL;
  UpdateModeAndFormat();
  if (bfcSetCardProperty32(handle_, 41, 0) != kBfcOk) return E_FAIL;
  if (vanc_) bfFree(vancSize_, vanc_), vanc_ = nullptr;
  bfcGetVideoWidth(videoMode_, videoWidth_);
  bfcGetVideoHeight(videoMode_, 1, videoHeight_);
  if (!hanc_) hanc_ = bfAlloc(kBfcHancBytes);
  uint32_t rowBytes = 0, lines = 0, samples = 0;
  if (bfcGetVancInfo(videoMode_, 1, 3, rowBytes, lines, samples, vancSize_) != kBfcOk) vancSize_ = 0;
  if (!vanc_ && vancSize_) vanc_ = static_cast<uint32_t*>(bfAlloc(vancSize_));
  for (BfcSync& s : syncs_)
    if (!s) s = bfcSyncInfoCreate(handle_);
  return S_OK;
}

HRESULT KRenderBF::BFInternalKeyerSetup(bool keying) {
  if (!keying) return E_FAIL;
  uint32_t id = 30;
  bfcQueryCardProperty32(handle_, 44, id);
  uint32_t input = 0, genlock = 0, route = 0;
  switch (id) {
    case 0: input = 2, genlock = 0x20000, route = 0x30000F05; break;
    case 1: input = 3, genlock = 0x10000, route = 0x30001006; break;
    case 6: input = 4, genlock = 0x1000000, route = 0x30001607; break;
    case 7: input = 5, genlock = 0x1100000, route = 0x30001708; break;
    default: return E_FAIL;
  }
  if (bfcSetCardProperty32(handle_, 45, input) != kBfcOk) return E_FAIL;
  bfcVideoCaptureStop(handle_);
  uint32_t mode = 0;
  if (bfcSetCardProperty32(handle_, 71, route) != kBfcOk || bfcSetCardProperty32(handle_, 33, 1) != kBfcOk ||
      bfcSetCardProperty32(handle_, 34, memoryFormat_) != kBfcOk || bfcSetCardProperty32(handle_, 57, 0) != kBfcOk ||
      bfcQueryCardProperty32(handle_, 140, mode) != kBfcOk)
    return E_FAIL;
  const std::u16string genlockText = PropText(tree_, u"genlock_source");
  if (!tree_ || _wcsicmp(genlockText.c_str(), u"auto") == 0) bfcSetCardProperty32(handle_, 35, genlock);
  uint32_t word = 0x1;
  if (_wcsicmp(PropText(tree_, u"keying_over_black").c_str(), u"true") == 0) word |= 0x2;
  if (PropBool(tree_, u"keying_use_input_ancillary", true)) {
    if (bfcSetCardProperty32(handle_, 47, 0) != kBfcOk) return E_FAIL;
    word |= 0x4;
  }
  bfcSetCardProperty32(handle_, 124, word);
  uint32_t readBack = 0;
  bfcQueryCardProperty32(handle_, 124, readBack);
  bfcSetCardProperty32(handle_, 0, 0);
  bfcSetCardProperty32(handle_, 2, 2);
  return S_OK;
}

void KRenderBF::BFAutoGenlock() {
  uint32_t code = 0;
  if (bfcQueryCardProperty32(handle_, 35, code) != kBfcOk) return;
  const uint32_t upper = code >> 16;
  if (upper != 0x1 && upper != 0x2) bfcSetCardProperty32(handle_, 35, 0x100000);
}

// --- the playout threads -------------------------------------------------------------

unsigned __stdcall KRenderBF::ThreadProcedure(void* self) {
  auto* device = static_cast<KRenderBF*>(self);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  // What the open set up (the open started the thread and a close waits
  // for it before it changes any of it).
  Playout p;
  p.handle = device->handle_;
  p.props = device->tree_;
  p.keyingMode = device->keyingMode_.load();
  p.keyingActive = device->keyingActive_;
  p.bypassArmed = device->bypassArmed_;
  p.videoMode = device->videoMode_;
  p.width = device->videoWidth_;
  bfcGetVideoBytesPerFrame(p.videoMode, 1, device->memoryFormat_, p.frameBytes);
  BFVideoModeInfo(p.videoMode, &p.mode);
  p.period = p.mode.rate ? 1000.0 / p.mode.rate : 40.0;
  for (int& dbn : p.record.audioGroupDbn) dbn = -1;
  p.record.hancBuffer = device->hanc_;
  p.record.videoMode = p.videoMode;
  KAudioBuffer2* buffer = nullptr;
  if (SUCCEEDED(AudioBufferCreate(&buffer))) p.audio.Attach(buffer);
  const K_AUD_PROPS start{4, 48000, 16, 0};
  if (p.audio) AudioBufferFormatSet(p.audio, &start);
  if (p.props) {
    p.stat = XMLParse::NodeByPathFind(p.props.Get(), u"stat", true);
    if (p.stat) p.stat->NodeClear(true);
  }
  if (device->rendererMode_ == 0) device->RunThreadFIFO(p);
  else if (device->rendererMode_ == 1) device->RunThreadFrameStore(p);
  // Ended by itself (not by a stop): the device is broken until its next
  // put closes it.
  if (device->thread_.ThreadRunning()) device->LineStateSet(kDeviceError);
  CoUninitialize();
  return 0;
}

CComPtr<IKXFrame> KRenderBF::SlotTake() {
  CritSecGuard g(slotLock_.Section());
  SetEvent(slotFree_);
  CComPtr<IKXFrame> frame;
  frame.Attach(pending_.Detach());
  return frame;
}

bool KRenderBF::OutputSync(Playout& p) {
  uint32_t fields = 0;
  if (bfcWaitVideoOutputSync(p.handle, 1, fields) == kBfcOk) return true;
  WaitForSingleObject(thread_.ThreadWakeEvent(), static_cast<DWORD>(std::lround(p.period)));
  return false;
}

void KRenderBF::TimecodePrint(Playout& p, IKXFrame* frame, const K_TIME& time) {
  if (p.keyingActive || !PropBool(p.props, u"show_timecode", false)) return;
  const std::u16string text = BFTimecodeText(u"Rendered", time.tcFrame);
  KX_RECT rect{0.0, 0.0, 0.5, 0.2, eKXRT_Relative};
  frame->KXPrint(CComBSTR(text.c_str()), 1.0, &rect, eKXTF_TopLeft, CComBSTR(u""));
}

void KRenderBF::RunThreadFIFO(Playout& p) {
  CComPtr<IKXFrame> held;
  int startCountdown = 1;
  int64_t id = -1;
  bool error = false;
  uint32_t lastUnderruns = 0;
  const bool vancEnabled = PropBool(p.props, u"output.vanc", true);
  while (thread_.ThreadRunning()) {
    if (error) {
      if (id >= 0) bfcVideoPlaybackRelease(p.handle, static_cast<uint32_t>(id));
      id = -1;
      error = false;
    }
    if (id >= 0) {
      OutputSync(p);
      uint32_t unique = 0;
      if (bfcVideoPlaybackPresent(p.handle, unique, static_cast<uint32_t>(id) | 0x1000, 1, 0, 0) != kBfcOk) continue;
    }
    if (startCountdown > 0 && --startCountdown == 0) bfcVideoPlaybackStart(p.handle, 0, 0);
    if (p.bypassArmed) bfcSetCardProperty32(p.handle, 74, 0x40000028);
    uint32_t queued = 0;
    bfcQueryCardProperty32(p.handle, 30, queued);
    const uint32_t limit =
        p.props ? static_cast<uint32_t>(XMLParse::AttributeIntGet(p.props.Get(), u"output.buffers", 0)) : 3;
    if (queued > limit) {
      // The queue drains only at a boundary: wait for the next one (not a
      // 1 ms poll, which never lets a card whose clock moves with its
      // client's waits drain it).
      id = -1;
      OutputSync(p);
      continue;
    }
    void* address = nullptr;
    uint32_t buffer = 0, underruns = 0;
    if (bfcVideoPlaybackAllocate(p.handle, &address, buffer, underruns, 0) != kBfcOk) {
      uint32_t fields = 0;
      bfcWaitVideoOutputSync(p.handle, 1, fields);
      break;
    }
    id = buffer;
    if (underruns != lastUnderruns) {
      lastUnderruns = underruns;
      if (p.stat) XMLParse::NodeAttributeIntSet(p.stat.Get(), u"dropped_frames[]", static_cast<int32_t>(underruns));
    }
    if (!held) held = SlotTake();
    if (!held) {
      // No frame: the buffer goes back unused (it holds an old picture) and
      // the card shows its last frame again at the next boundary.
      bfcVideoPlaybackRelease(p.handle, static_cast<uint32_t>(id));
      id = -1;
      OutputSync(p);
      continue;
    }
    K_TIME time{};
    held->KXTimeGet(&time);
    TimecodePrint(p, held, time);
    const uint32_t code = static_cast<uint32_t>(id) & 0xFFF;
    if (vancEnabled) {
      BFVancBuild(p, held);
      bfcDmaWriteToCardAsync(p.handle, vanc_, vancSize_, syncs_[2], code | 0x31000, 0);
    }
    KX_FRAME_INFO info{};
    held->KXAllGet(&info);
    const uint64_t bytes = std::min<uint64_t>(info.cbVideo > 0 ? static_cast<uint64_t>(info.cbVideo) : 0, p.frameBytes);
    if (!info.lpVideo ||
        bfcDmaWriteToCardAsync(p.handle, reinterpret_cast<const void*>(static_cast<uintptr_t>(info.lpVideo)), bytes,
                               syncs_[1], code | 0x1000, 0) != kBfcOk) {
      bfcVideoPlaybackRelease(p.handle, static_cast<uint32_t>(id));
      id = -1;
      continue;
    }
    const int samples = BFHancEncode(p, info, time);
    if (bfcDmaWriteToCardAsync(p.handle, hanc_, kBfcHancBytes, syncs_[0], code | 0x41000, 0) != kBfcOk) {
      bfcVideoPlaybackRelease(p.handle, static_cast<uint32_t>(id));
      id = -1;
      continue;
    }
    AudioComplete(p, samples, info);
    ++p.cycle;
    if (bfcSyncInfoWait(p.handle, syncs_[0], 50) < 1 || bfcSyncInfoWait(p.handle, syncs_[1], 50) < 1 ||
        (vancEnabled && bfcSyncInfoWait(p.handle, syncs_[2], 50) < 1))
      error = true;
    held.Release();
  }
  bfcSetCardProperty32(p.handle, 41, 1);
  bfcVideoPlaybackStop(p.handle, 0, 0);
  uint32_t fields = 0;
  bfcWaitVideoOutputSync(p.handle, 1, fields);
}

void KRenderBF::RunThreadFrameStore(Playout& p) {
  uint32_t index = 0;
  CComPtr<IKXFrame> keyCopy;
  HANDLE waits[2] = {frameReady_, thread_.ThreadWakeEvent()};
  while (thread_.ThreadRunning()) {
    // No boundary came (a removed card, a clock that did not move): the
    // store chosen last has not been sent yet, so nothing replaces it.
    if (!OutputSync(p)) continue;
    CComPtr<IKXFrame> held;
    while (!(held = SlotTake())) {
      WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (!thread_.ThreadRunning()) break;
    }
    if (!held) break;
    K_TIME time{};
    held->KXTimeGet(&time);
    TimecodePrint(p, held, time);
    if (p.bypassArmed) bfcSetCardProperty32(p.handle, 74, 0x40000028);
    KX_FRAME_INFO info{};
    held->KXAllGet(&info);
    const bool vancEnabled = PropBool(p.props, u"output.vanc", true) && videoHeight_ <= 2048;
    if (info.avProps.vidProps.fccType == eKXCC_ARGB32) {
      if (info.avProps.vidProps.nHeight > 0) {
        // Bottom-up rows: the card takes the top row first.
        K_AV_PROPS upright = info.avProps;
        upright.vidProps.nHeight = -upright.vidProps.nHeight;
        CComPtr<IKXFrame> converted;
        if (SUCCEEDED(held->KXConvert(&upright, &converted, nullptr, nullptr, nullptr)) && converted) {
          held = converted;
          held->KXAllGet(&info);
        }
      }
      if (p.keyingMode == -1 || p.keyingMode == -2) {
        keyCopy.Release();
        CComPtr<IKXFrame> copy;
        if (SUCCEEDED(held->KXClone(&copy, eKFC_Video, eKXCC_ARGB32)) && copy) {
          KX_FRAME_INFO c{};
          copy->KXAllGet(&c);
          uint8_t* pixels = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c.lpVideo));
          K_VID_PROPS v = c.avProps.vidProps;
          if (v.nRowBytes == 0 || v.nHeight == 0) VidPropsComplete(&v, false);
          const int rows = std::abs(v.nHeight);
          const int64_t bytes = static_cast<int64_t>(rows) * v.nRowBytes;
          if (pixels && v.nRowBytes > 0 && bytes <= c.cbVideo) {
            if (p.keyingMode == -2) BFKeyPicture(pixels, v.nWidth, rows, v.nRowBytes);
            else BFFillPicture(pixels, static_cast<size_t>(bytes));
            keyCopy = copy;
            info.lpVideo = c.lpVideo;
            info.cbVideo = c.cbVideo;
          }
        }
      }
    }
    const uint32_t picture = index | (vancEnabled ? 0x1000 : 0x6000);
    bool shown = true;
    if (vancEnabled) {
      BFVancBuild(p, held);
      shown &= bfcDmaWriteToCardAsync(p.handle, vanc_, vancSize_, syncs_[2], index | 0x31000, 0) == kBfcOk;
    }
    const uint64_t bytes = std::min<uint64_t>(info.cbVideo > 0 ? static_cast<uint64_t>(info.cbVideo) : 0, p.frameBytes);
    shown &= info.lpVideo &&
             bfcDmaWriteToCardAsync(p.handle, reinterpret_cast<const void*>(static_cast<uintptr_t>(info.lpVideo)),
                                    bytes, syncs_[0], picture, 0) == kBfcOk;
    const int samples = BFHancEncode(p, info, time);
    shown &= bfcDmaWriteToCardAsync(p.handle, hanc_, kBfcHancBytes, syncs_[1],
                                    index | (vancEnabled ? 0x41000 : 0x46000), 0) == kBfcOk;
    AudioComplete(p, samples, info);
    ++p.cycle;
    shown &= bfcSyncInfoWait(p.handle, syncs_[0], 30) >= 1 && bfcSyncInfoWait(p.handle, syncs_[1], 30) >= 1 &&
             (!vancEnabled || bfcSyncInfoWait(p.handle, syncs_[2], 30) >= 1);
    // A store whose transfer failed or came late would show a torn
    // picture: the card goes on showing the previous store.
    if (shown) bfcRenderBufferUpdate(p.handle, picture);
    else if (p.stat) XMLParse::PropsCounterAdd(p.stat.Get(), u"render.dropped", 1);
    index = (index + 1) % 4;
  }
  bfcVideoPlaybackStop(p.handle, 0, 0);
  uint32_t fields = 0;
  bfcWaitVideoOutputSync(p.handle, 1, fields);
}

// --- HANC --------------------------------------------------------------------------------

int KRenderBF::BFHancEncode(Playout& p, const KX_FRAME_INFO& info, const K_TIME& time) {
  // The drop-frame flag of the words is the frame timecode's own (a
  // non-drop timecode at 29.97 stays non-drop).
  const bool drop = (static_cast<uint32_t>(time.tcFrame.eTCFlags) & 0x1) != 0;
  const uint64_t word = LtcWordMake(time.tcFrame, static_cast<int>(p.mode.rate), drop, false, false);
  p.record.rp188Vitc = p.record.rp188Ltc = p.record.sdVitc = word;
  p.record.ltc = LtcWordMake(time.tcFrame, static_cast<int>(p.mode.rate), drop, true, false);
  K_AUD_PROPS held{};
  if (p.audio) AudioBufferFormatGet(p.audio, &held);
  int sampleCount = 0;
  const void* samples = nullptr;
  uint32_t sampleType = 8;
  int channels = std::max(held.nChannels, 0);
  if (p.keyingActive && _wcsicmp(PropText(p.props, u"keying_use_input_ancillary").c_str(), u"input") == 0) return 0;
  const K_AUD_PROPS& a = info.avProps.audProps;
  if (p.audio && AudioValid(a) && (static_cast<INT32>(info.mTime.eFFlags) & eKFF_Pause) != eKFF_Pause) {
    if (a.nChannels >= 4 && a.nChannels != held.nChannels) {
      K_AUD_PROPS wider = held;
      wider.nChannels = a.nChannels;
      AudioBufferFormatSet(p.audio, &wider);
      AudioBufferFormatGet(p.audio, &held);
    }
    if (info.lpAudio && info.cbAudio > 0)
      AudioBufferPut(p.audio, &a, reinterpret_cast<const void*>(static_cast<uintptr_t>(info.lpAudio)), info.cbAudio);
    sampleCount = static_cast<int>(p.mode.cadence[p.cycle % 5]);
    const int64_t have = AudioBufferSamplesGet(p.audio);
    const int64_t frameBytes = static_cast<int64_t>(held.nChannels) * ((std::abs(held.nBitsPerSample) + 7) / 8);
    if (have < sampleCount) AudioBufferPut(p.audio, &held, nullptr, (sampleCount - have) * frameBytes);
    p.peek.resize(static_cast<size_t>(sampleCount * frameBytes));
    AudioBufferGetConverted(p.audio, nullptr, p.peek.data(), sampleCount);
    samples = p.peek.data();
    if (info.lAudioSamples != 0) {
      sampleType = held.nBitsPerSample == 24 ? 128 : 8;
      channels = held.nChannels;
    }
  }
  uint32_t flags = 0;
  if (channels > 0) {
    flags = 0x1 | 0x4;
    if (channels > 4) flags |= 0x8;
    if (channels > 8) flags |= 0x10;
    if (channels > 12) flags |= 0x20;
  }
  bfcEncodeHancFrameEx(p.handle, cardType_, &p.record, samples, static_cast<uint32_t>(channels),
                       static_cast<uint32_t>(sampleCount), sampleType, flags);
  return sampleCount;
}

void KRenderBF::AudioComplete(Playout& p, int samples, const KX_FRAME_INFO& info) {
  const K_AUD_PROPS& a = info.avProps.audProps;
  const bool valid = AudioValid(a);
  if (valid && p.audio && samples > 0) AudioBufferDiscard(p.audio, samples);
  if (!p.stat) return;
  XMLParse::NodeAttributeIntSet(p.stat.Get(), u"audio_samples", samples);
  const int64_t sync = valid ? std::llround(samples * 1e7 / a.nSamplesPerSec) : 0;
  XMLParse::NodeAttributeInt64Set(p.stat.Get(), u"audio_sync", &sync);
}

// --- VANC ----------------------------------------------------------------------------------

int KRenderBF::BFVancBuild(Playout& p, IKXFrame* frame) {
  uint32_t lines = 0;
  bfcGetVancHeight(p.videoMode, 1, lines);
  if (!vanc_) return 1;
  bfcUtilsInitVancBuffer(cardType_, p.videoMode, p.width, lines, vanc_);
  if (!frame) return 1;
  K_AV_PROPS props{};
  frame->KXAVPropsGet(&props, nullptr);
  K_TIME time{};
  frame->KXTimeGet(&time);
  if (static_cast<INT32>(time.eFFlags) & eKFF_Break) eraseCountdown_ = 2;
  uint32_t pairs = 0;
  std::vector<uint8_t> cdp;
  uint16_t counter = 0;
  BFOutputCaptionData(frame, &pairs, &cdp, nullptr, &counter, -1);
  int offset = p.props ? XMLParse::AttributeIntGet(p.props.Get(), u"cc_offset_dword", 0) : 0;
  const BFVancTarget target{vanc_, vancSize_ / 4, cardType_, BFFormatSd(opened_.vidProps) ? 2 : 0, p.width};
  const int format = props.vidProps.eVideoFormat;
  if (pairs != 0 || !cdp.empty()) {
    if (eraseCountdown_ > 0) {
      const uint8_t command = eraseCountdown_ == 2 ? 0x2E : 0x2C;
      offset = BFVancInsertC608(target, 2, 0x94, command, offset);
      const uint8_t erase[4] = {0x94, command, 0x80, 0x80};
      const std::vector<uint8_t> built = BFCdpBuild(erase, static_cast<uint16_t>(counter + 1), format, nullptr);
      BFVancInsertCdp(target, 2, built.data(), built.size(), offset);
    } else {
      if (pairs != 0) {
        uint8_t b[4];
        std::memcpy(b, &pairs, 4);
        offset = BFVancInsertC608(target, 2, b[0], b[1], offset);
      }
      if (cdp.size() > 4) BFVancInsertCdp(target, 2, cdp.data() + 4, cdp.size() - 4, offset);
    }
  }
  if (PropBool(p.props, u"output.anc_packets", false)) {
    const int vancLines = static_cast<int>(lines);
    const int h = std::abs(props.vidProps.nHeight);
    const bool interlaced = BFFormatInterlaced(props.vidProps);
    std::vector<AncPacketBytes> packets;
    for (int l = 7, limit = vancLines; l < limit; ++l) {
      const std::u16string text = FrameStringGet(frame, caldre::FormatW(u"ANC.Line.%d", l).c_str());
      if (!text.empty() && AncLinePacketsParse(text.c_str(), &packets)) {
        const int v = BFVancOutputLine(l, props.vidProps, vancLines);
        int running = 0;
        for (const AncPacketBytes& packet : packets)
          running = BFVancInsertPacket(target, v, packet.did, packet.second, packet.data.data(), packet.data.size(),
                                       packet.offset >= 0 ? packet.offset : running);
      }
      if (l == vancLines - 1 && interlaced) {
        l = vancLines + h / 2;
        limit += l;
      }
    }
  }
  if (eraseCountdown_ > 0) --eraseCountdown_;
  return 0;
}

}  // namespace bf
