// KRenderDT: the output ports of DekTec cards.
#include "render.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>

#include "dtformats.h"

namespace dt {

using namespace Dtapi;

namespace {

constexpr uint32_t kOutputFourccs[] = {eKXCC_HDYC, eKXCC_UYVY, eKXCC_v210};

// The format a port starts at for a frame: the frame's when it has a
// standard, else 525 lines.
K_VID_PROPS StartFormat(const K_VID_PROPS& wanted) {
  K_VID_PROPS w = wanted;
  if (w.eVideoFormat == 0) VidPropsComplete(&w, false);
  K_VID_PROPS v{};
  v.eVideoFormat = DTVideoStandardFromFormat(w.eVideoFormat) >= 0 ? w.eVideoFormat : eKVF_NTSC;
  v.fccType = eKXCC_UYVY;
  VidPropsComplete(&v, true);
  return v;
}

}  // namespace

KRenderDT::KRenderDT(const std::u16string& name, int64_t serial, int port, int indexOnCard, XMLParse::XMLNodePtr props)
    : serial_(serial),
      port_(port),
      indexOnCard_(indexOnCard),
      lockText_(DTLockText(serial)),
      node_(std::move(props)),
      slotFree_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  InitializeSRWLock(&claimLock_);
  LineNameSet(name.c_str());
  LineStateSet(kDeviceStopped);
  AudioBufferCreate(&audio_.p);
}

KRenderDT::~KRenderDT() {
  Render_Close();
  LineStateSet(kDeviceClosed);
  if (device_.IsAttached()) device_.Detach();
  if (slotFree_) CloseHandle(slotFree_);
}

bool KRenderDT::Render_EnumFormats(int index, K_VID_PROPS* out) {
  if (!out || index < 0 || index >= static_cast<int>(std::size(kOutputFourccs))) return false;
  K_AV_PROPS current{};
  Render_AVPropsGet(&current);
  K_VID_PROPS v{};
  v.eVideoFormat = current.vidProps.eVideoFormat != 0 ? current.vidProps.eVideoFormat : eKVF_NTSC;
  v.fccType = static_cast<eKXCC>(kOutputFourccs[index]);
  VidPropsComplete(&v, true);
  *out = v;
  return true;
}

HRESULT KRenderDT::Render_PropsGet(const OLECHAR*, BSTR* value) {
  if (value) *value = nullptr;
  return S_OK;
}

K_AV_PROPS* KRenderDT::Render_AVPropsGet(K_AV_PROPS* out) { return published_.CopyTo(out); }

bool KRenderDT::ClaimHeld() {
  SRWGuard g(claimLock_, false);
  return claim_ != nullptr;
}

void KRenderDT::ClaimGiveBack() {
  CComPtr<DTLocker> gone;
  {
    SRWGuard g(claimLock_, true);
    gone.Attach(claim_.Detach());
  }
}

// --- the format check -----------------------------------------------------------------------

bool KRenderDT::Render_FormatCheck(const K_AV_PROPS* wanted, K_AV_PROPS* suggestion) {
  if (!wanted) return false;
  if (suggestion) *suggestion = *wanted;
  K_VID_PROPS v = wanted->vidProps;
  if (v.eVideoFormat == 0) VidPropsComplete(&v, false);
  const bool listed = std::find(std::begin(kOutputFourccs), std::end(kOutputFourccs), v.fccType) != std::end(kOutputFourccs);
  if (listed && v.eVideoFormat != 0) return true;
  if (suggestion) {
    suggestion->vidProps = K_VID_PROPS{};
    suggestion->vidProps.eVideoFormat = v.eVideoFormat;
    suggestion->vidProps.fccType = eKXCC_HDYC;
    VidPropsComplete(&suggestion->vidProps, true);
    if (suggestion->vidProps.eVideoFormat == 0) {
      suggestion->vidProps.eVideoFormat = eKVF_HD1080_24p;
      VidPropsComplete(&suggestion->vidProps, true);
    }
  }
  return false;
}

// --- open, put, close --------------------------------------------------------------------------

HRESULT KRenderDT::Render_Open(XMLParse::XMLNodePtr) {
  CritSecGuard g(LineLock());
  LineStateSet(kDeviceStopped);
  return S_OK;
}

HRESULT KRenderDT::Render_DeviceOpen(K_AV_PROPS* props, XMLParse::XMLNodePtr node) {
  if (!props) return E_INVALIDARG;
  CritSecGuard g(LineLock());
  if (LineStateGet() >= kDeviceRunning) return S_FALSE;
  // The claim: one the device holds already (a frame after DeviceOpen or a
  // failed restart) is kept.
  if (!ClaimHeld()) {
    CComPtr<DTLocker> claim;
    const HRESULT hr = DTLockTake(lockText_, indexOnCard_, std::addressof(claim));
    if (FAILED(hr)) return hr;
    SRWGuard s(claimLock_, true);
    claim_ = claim;
  }
  // From here every failure gives the port back.
  auto fail = [&] {
    ClaimGiveBack();
    return E_FAIL;
  };
  if (!device_.IsAttached()) {
    if (device_.AttachToSerial(serial_) != DTAPI_OK) return fail();
    if (mxPort_.AddPhysicalPort(&device_, port_, 0, 0) != DTAPI_OK) {
      device_.Detach();
      return fail();
    }
  }
  matrix_.Stop();
  matrix_.Reset();
  // The matrix is stopped: the callback's state is ours to set.
  stat_ = node ? XMLParse::NodeByPathGet(node.Get(), u"stat", nullptr, true) : XMLParse::XMLNodePtr();
  current_ = K_AV_PROPS{};
  current_.vidProps = StartFormat(props->vidProps);
  current_.audProps = K_AUD_PROPS{4, 48000, 32, 0};
  *props = current_;
  restartPending_ = false;
  published_.Set(current_);
  int value = -1, subValue = -1;
  if (DtapiVidStd2IoStd(DTVideoStandardFromFormat(current_.vidProps.eVideoFormat), value, subValue) != DTAPI_OK)
    value = subValue = -1;
  if (device_.SetIoConfig(port_, DTAPI_IOCONFIG_IOSTD, value, subValue, -1, -1) != DTAPI_OK) return fail();
  if (FAILED(RowSetup())) return fail();
  // Playing before the matrix starts: a restart its first callback starts
  // waits for this lock and must find the device playing.
  LineStateSet(kDeviceRunning);
  if (matrix_.Start() != DTAPI_OK) {
    LineStateSet(kDeviceStopped);
    return fail();
  }
  return S_OK;
}

HRESULT KRenderDT::RowSetup() {
  if (matrix_.AttachRowToOutput(0, mxPort_, 0) != DTAPI_OK) return E_FAIL;
  DtMxRowConfig c = DTRowConfigBase();
  for (int i = 0; i < 4; ++i) c.AudioGroupAdd(DtMxAudioConfig{i, false, 0});
  if (matrix_.SetRowConfig(0, c) != DTAPI_OK) return E_FAIL;
  if (matrix_.AddMatrixCbFunc(&KRenderDT::OnMatrixFrame, this) != DTAPI_OK) return E_FAIL;
  return S_OK;
}

HRESULT KRenderDT::Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr) {
  if (!frame) return E_INVALIDARG;
  WaitForSingleObject(slotFree_, kSlotWaitMs);
  std::lock_guard<std::mutex> g(slotLock_);
  // Closed while the put waited: the frame must not play at the next open.
  if (LineStateGet() < kDeviceRunning) return S_FALSE;
  if (slot_ != frame) {
    if (slot_) StatCount(stat_, u"render.replaced");
    slot_ = frame;
  }
  ResetEvent(slotFree_);
  return S_OK;
}

HRESULT KRenderDT::Render_Close() {
  HRESULT hr = S_OK;
  {
    CritSecGuard g(LineLock());
    if (LineStateGet() < kDeviceRunning) hr = S_FALSE;
    // Also after a failed restart or a Render_Open of a playing device: the
    // row stops and the port is given back.
    matrix_.Stop();
    matrix_.Reset();
    if (audio_) {
      AudioBufferLockGuard a(audio_);
      AudioBufferReset(audio_, false);
    }
    ClaimGiveBack();
    if (LineStateGet() >= kDeviceStopped) LineStateSet(kDeviceStopped);
    // The slot empties and a waiting put wakes.
    {
      std::lock_guard<std::mutex> s(slotLock_);
      slot_.Release();
    }
    SetEvent(slotFree_);
  }
  restarts_.WaitIdle();
  return hr;
}

HRESULT KRenderDT::Render_Stop() {
  if (LineStateGet() > kDeviceStopped) Render_Close();
  LineStateSet(kDeviceClosed);
  return S_OK;
}

// A restart after the frames' format changed: gives up when the device no
// longer plays; a row that cannot be set up leaves it open (1), so that the
// next frame opens it again (keeping the claim).
void KRenderDT::Restart(int value, int subValue) {
  CritSecGuard g(LineLock());
  if (LineStateGet() != kDeviceRunning) {
    restartPending_ = false;
    return;
  }
  matrix_.Stop();
  matrix_.Reset();
  device_.SetIoConfig(port_, DTAPI_IOCONFIG_IOSTD, value, subValue, -1, -1);
  restartPending_ = false;
  if (FAILED(RowSetup()) || matrix_.Start() != DTAPI_OK) LineStateSet(kDeviceStopped);
}

// --- the matrix callback ----------------------------------------------------------------------

void KRenderDT::OnMatrixFrame(DtMxData* data, void* opaque) {
  if (opaque) static_cast<KRenderDT*>(opaque)->MatrixFrame(data);
}

void KRenderDT::MatrixFrame(DtMxData* data) {
  // The row is being restarted: its frame waits in the slot.
  if (restartPending_.load(std::memory_order_acquire)) return;
  // 1. The slot's frame (the slot is left empty).
  CComPtr<IKXFrame> frame;
  {
    std::lock_guard<std::mutex> g(slotLock_);
    frame.Attach(slot_.Detach());
    SetEvent(slotFree_);
  }
  if (!frame) return;
  // 2. Its format.
  K_AV_PROPS p{};
  frame->KXAVPropsGet(&p, nullptr);
  p.audProps.nBitsPerSample = std::abs(p.audProps.nBitsPerSample);
  VidPropsComplete(&p.vidProps, false);
  // 3. A pixel format the port does not take is converted (a break).
  K_AV_PROPS suggestion{};
  if (!Render_FormatCheck(&p, &suggestion)) {
    K_TIME t{};
    frame->KXTimeGet(&t);
    t.eFFlags = static_cast<eKFrameFlags>((static_cast<INT32>(t.eFFlags) & ~0x30) | eKFF_Break);
    frame->KXTimeSet(&t);
    CComPtr<IKXFrame> converted;
    frame->KXConvert(&suggestion, &converted, nullptr, nullptr, nullptr);
    if (!converted) {
      StatCount(stat_, u"render.unconverted");
      return;
    }
    frame = converted;
  }
  // 4. Everything of the frame.
  KX_FRAME_INFO info{};
  if (FAILED(frame->KXAllGet(&info))) return;
  K_AV_PROPS& props = info.avProps;
  props.audProps.nBitsPerSample = std::abs(props.audProps.nBitsPerSample);
  // 5. A format without a standard (4K) does not play.
  const int vidStd = DTVideoStandardFromFormat(props.vidProps.eVideoFormat);
  if (vidStd < 0) {
    StatCount(stat_, u"render.no_standard");
    return;
  }
  if (props.vidProps.eVideoFormat == current_.vidProps.eVideoFormat) {
    // 6. Played.
    current_ = props;
    published_.Set(current_);
    DtMxFrame* f = data && data->m_NumRows > 0 && data->m_Rows ? data->m_Rows[0].m_CurFrame : nullptr;
    if (f && f->m_Status == DTAPI_OK) {
      DTVideoFieldsFill(f->m_Video, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(info.lpVideo)), info.cbVideo,
                        props);
      DTAudioEmbed(f->m_Audio, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(info.lpAudio)),
                   info.lAudioSamples, info.cbAudio, props.audProps, audio_);
    }
    return;
  }
  // 7. Another format: the row restarts, and the frame plays after it.
  current_ = props;
  published_.Set(current_);
  int value = 0, subValue = 0;
  if (DtapiVidStd2IoStd(vidStd, value, subValue) != DTAPI_OK) return;
  {
    std::lock_guard<std::mutex> g(slotLock_);
    if (!slot_) {
      slot_ = frame;
      ResetEvent(slotFree_);
    }
  }
  restartPending_ = true;
  if (!restarts_.Launch(this, [this, value, subValue] { Restart(value, subValue); })) restartPending_ = false;
}

}  // namespace dt
