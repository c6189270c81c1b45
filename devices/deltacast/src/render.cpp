// KXRendererDC: the transmit channels of DELTACAST boards.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <devices/anc.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <video/fill.h>
#include <win32/text.h>

#include "dcformats.h"

namespace dc {

namespace {

constexpr HRESULT kFormatRefused = static_cast<HRESULT>(0x80040248L);
constexpr HRESULT kKeyMismatch = static_cast<HRESULT>(0x80040200L);

const std::vector<K_VID_PROPS>& OutputVideoFormats() {
  static const std::vector<K_VID_PROPS> list = [] {
    std::vector<K_VID_PROPS> v;
    for (int f = 0; f <= 93; ++f) {
      K_VID_PROPS p{};
      p.eVideoFormat = static_cast<eKVideoFormat>(f);
      if (VidPropsComplete(&p, true) != 0) v.push_back(p);
    }
    K_VID_PROPS disabled{};
    disabled.eVideoFormat = eKVF_Disabled;
    v.push_back(disabled);
    return v;
  }();
  return list;
}

}  // namespace

KXRendererDC::KXRendererDC(const std::u16string& name, ULONG boardIndex, int txIndex, XMLParse::XMLNodePtr props,
                           ULONG boardType)
    : boardIndex_(boardIndex), tx_(txIndex), boardType_(boardType), tree_(std::move(props)) {
  LineNameSet(name.c_str());
  LineStateSet(kDeviceStopped);
}

KXRendererDC::~KXRendererDC() {
  Render_Close();
  AudioExtractReset(audio_);
}

bool KXRendererDC::Render_EnumFormats(int index, K_VID_PROPS* out) {
  const std::vector<K_VID_PROPS>& list = OutputVideoFormats();
  if (index < 0 || index >= static_cast<int>(list.size()) || !out) return false;
  *out = list[static_cast<size_t>(index)];
  return true;
}

bool KXRendererDC::Render_EnumFormats(int index, K_AUD_PROPS* out) {
  static const K_AUD_PROPS kList[] = {{2, 48000, 16, 0}, {8, 48000, 16, 0}, {16, 48000, 16, 0}, {2, 48000, 32, 0},
                                      {8, 48000, 32, 0}, {16, 48000, 32, 0}, {-1, 0, 0, 0}};
  if (index < 0 || index >= static_cast<int>(std::size(kList)) || !out) return false;
  *out = kList[index];
  return true;
}

HRESULT KXRendererDC::Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) {
  if (!name || std::u16string_view(name) != u"keying") return S_OK;
  bool close = false;
  {
    CritSecGuard g(LineLock());
    int mode = 0, source = 0;
    if (KeyingFromText(value, &mode, &source)) keyingMode_ = mode, keySource_ = source;
    close = LineStateGet() == kDeviceRunning;
  }
  // The output thread opens the channel again for its next frame.
  if (close) Render_Close();
  return S_OK;
}

HRESULT KXRendererDC::Render_PropsGet(const OLECHAR*, BSTR* value) {
  if (value) *value = nullptr;
  return S_FALSE;
}

HRESULT KXRendererDC::Render_Open(XMLParse::XMLNodePtr) { return S_OK; }

HRESULT KXRendererDC::Render_Close() {
  CritSecGuard g(LineLock());
  if (LineStateGet() > kDeviceClosed) LineStateSet(kDeviceStopped);
  if (stream_) {
    VHD_StopStream(stream_);
    VHD_CloseStreamHandle(stream_);
    stream_ = nullptr;
  }
  if (board_) VHD_CloseBoardHandle(board_), board_ = nullptr;
  return S_OK;
}

bool KXRendererDC::Render_FormatCheck(const K_VID_PROPS& format) { return RenderFormatSupported(format.eVideoFormat); }

std::u16string KXRendererDC::Prop(const OLECHAR* name, bool* found) {
  return tree_ ? XMLParse::NodeAttributeStringGet(tree_.Get(), name, nullptr, found) : std::u16string();
}

void KXRendererDC::Count(const OLECHAR* name) {
  if (tree_) XMLParse::PropsCounterAdd(tree_.Get(), name, 1);
}

int KXRendererDC::GenlockId() {
  if (!tree_) return 0;
  bool found = false;
  const int id = XMLParse::NodeAttributeIntGet(tree_.Get(), u"genlock::genlock-id", 0, &found);
  if (found) return id;
  // The chosen option of "genlock" carries its id.
  XMLParse::XMLNodePtr option = XMLParse::AttributeValuesFromSelect(tree_.Get(), u"genlock", nullptr);
  return option ? XMLParse::NodeAttributeIntGet(option.Get(), u"genlock-id", 0) : 0;
}

void KXRendererDC::GenlockWait(ULONG mask, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 10) {
    ULONG status = 0;
    if (VHD_GetBoardProperty(board_, kVhdBoardGenlockStatus, &status) != kVhdOk || !(status & mask)) return;
    Sleep(10);
  }
}

void KXRendererDC::ClockDivisorSet(ULONG divisor) {
  VHD_SetBoardProperty(board_, kVhdBoardClockDivisor, divisor);
  ULONG readBack = 0;
  VHD_GetBoardProperty(board_, kVhdBoardClockDivisor, &readBack);
}

void KXRendererDC::BypassRelaysSet() {
  ULONG count = 0;
  if (VHD_GetBoardCapability(board_, kVhdBoardRelayCount, &count) != kVhdOk) return;
  const unsigned marked = RelaysFromText(Prop(u"bypass.relays_list").c_str());
  static const ULONG kRelays[] = {kVhdBoardRelay0, kVhdBoardRelay1, kVhdBoardRelay2, kVhdBoardRelay3};
  for (ULONG i = 0; i < 4 && i < count; ++i) VHD_SetBoardProperty(board_, kRelays[i], (marked >> i) & 1);
}

HRESULT KXRendererDC::KeyerRouteSet(int mode, int audio, ULONG divisor, ULONG standard) {
  const ULONG n = static_cast<ULONG>(tx_);
  if (mode == 1) {
    VHD_SetBoardProperty(board_, kVhdBoardGenlockSource, 3);
    GenlockWait(0x1, 1000);
    ULONG genlockStandard = standard;
    if (VHD_GetBoardProperty(board_, kVhdBoardGenlockStandard, &genlockStandard) != kVhdOk) genlockStandard = standard;
    VHD_SetBoardProperty(board_, kVhdBoardGenlockStandard, genlockStandard);
  } else {
    VHD_SetBoardProperty(board_, kVhdBoardGenlockSource, n + 1);
    GenlockWait(0x1, 1000);
  }
  ULONG rxStandard = 49;
  if (VHD_GetBoardProperty(board_, kVhdBoardRxStandard0 + n, &rxStandard) != kVhdOk) rxStandard = 49;
  ULONG rxDivisor = 0;
  VHD_GetBoardProperty(board_, RxDivisorProperty(static_cast<int>(n)), &rxDivisor);
  divisor_ = rxDivisor;
  if (mode != 1 && rxStandard != standard) return kKeyMismatch;
  VHD_SetBoardProperty(board_, kVhdBoardClockDivisor, divisor);
  if (mode == 2) {
    VHD_SetBoardProperty(board_, 0x03000001, n == 0 ? 1 : 0);
    VHD_SetBoardProperty(board_, 0x03000002, n != 0 ? 1 : 0);
    VHD_SetBoardProperty(board_, 0x03000003, n + 2);
  } else {
    VHD_SetBoardProperty(board_, 0x03000001, n);
    VHD_SetBoardProperty(board_, 0x03000002, n + 2);
    VHD_SetBoardProperty(board_, 0x03000003, n + 2);
    if (mode == 1) {
      VHD_SetBoardProperty(board_, 0x03000004, 3);
      VHD_SetBoardProperty(board_, 0x03000005, 5);
      VHD_SetBoardProperty(board_, 0x03000006 + n, n + 3);
    }
  }
  if (mode == 0 || mode == 2) {
    VHD_SetBoardProperty(board_, 0x03000004 + n, 6);
    if (audio == 1) VHD_SetBoardProperty(board_, 0x03000006 + n, n + 3);
    if (audio == -1) VHD_SetBoardProperty(board_, 0x03000006 + n, n + 1);
  }
  VHD_SetBoardProperty(board_, 0x03000009, 0);
  VHD_SetBoardProperty(board_, 0x0300000A, 1020);
  VHD_SetBoardProperty(board_, 0x0300000B, 1023);
  divisor_ = divisor;
  return S_OK;
}

HRESULT KXRendererDC::St2110TransmitOpen() {
  IpPortSetup(board_, ip_);
  ULONG r = VHD_OpenStreamHandle(board_, 2, kVhdModeIp, nullptr, &stream_, nullptr);
  if (r != kVhdOk) return ResultToHr(r);
  VHD_SetStreamProperty(stream_, kVhdStreamIpMulticast, Ipv4FromText(ip_.ipAddressMulticast));
  VHD_SetStreamProperty(stream_, kVhdStreamIpSourcePort, static_cast<ULONG>(ip_.udpPort));
  VHD_SetStreamProperty(stream_, kVhdStreamIpDestinationPort, static_cast<ULONG>(ip_.udpPort));
  VHD_SetStreamProperty(stream_, kVhdStreamIpSsrc, 0x12345600);
  VHD_SetStreamProperty(stream_, kVhdStreamPreload, 2);
  VHD_SetStreamProperty(stream_, kVhdStreamIpStandard, standard_);
  for (ULONG p = 1; p <= 3; ++p) VHD_SetStreamProperty(stream_, kVhdStreamIpStandard + p, 0);
  r = VHD_StartStream(stream_);
  return ResultToHr(r);
}

HRESULT KXRendererDC::Render_DeviceOpen(const K_AV_PROPS* format, IKXFrame* frame) {
  CritSecGuard g(LineLock());  // re-entrant: the fill's reopen holds it already
  if (LineStateGet() >= kDeviceRunning) return S_FALSE;
  if (board_) Render_Close();
  K_AV_PROPS f = format ? *format : K_AV_PROPS{};
  VidPropsComplete(&f.vidProps, true);
  if (!Render_FormatCheck(f.vidProps)) {
    if (f.vidProps.eVideoFormat != 0) return kFormatRefused;
    f.vidProps = K_VID_PROPS{};
    f.vidProps.eVideoFormat = eKVF_PAL;
    VidPropsComplete(&f.vidProps, true);
  }
  ULONG r = VHD_OpenBoardHandle(boardIndex_, &board_, nullptr, 0);
  if (r != kVhdOk) return ResultToHr(r);
  // A failure closes the channel (the line lock is re-entrant).
  auto fail = [&](HRESULT hr) {
    Render_Close();
    return hr;
  };
  const bool preferPsf = tree_ && XMLParse::NodeAttributeBoolGet(tree_.Get(), u"prefer-psf", false);
  standard_ = RenderStandardFromFormat(f.vidProps.eVideoFormat, &divisor_, &dualStream_, preferPsf);
  if (BoardIsIp(boardType_)) {
    const HRESULT hr = St2110TransmitOpen();
    if (FAILED(hr)) return fail(hr);
  } else {
    BypassRelaysSet();
    ULONG type = 0;
    VHD_GetBoardProperty(board_, TxChannelTypeProperty(tx_), &type);
    if (!(type == 1 || type == 2 || type == 3 || type == 8)) return fail(E_INVALIDARG);
    if (keyingMode_ == 2) {
      VHD_SetBoardProperty(board_, kVhdBoardRelay0, 0);
      VHD_SetBoardProperty(board_, kVhdBoardRelay1, 0);
    }
    const int genlock = GenlockId();
    if (keyingMode_ < 0) {
      ClockDivisorSet(divisor_);
      VHD_SetBoardProperty(board_, kVhdBoardGenlockSource, static_cast<ULONG>(genlock));
      if (genlock != 0) {
        GenlockWait(0x1, 3000);
        ULONG genlockStandard = 0;
        VHD_GetBoardProperty(board_, kVhdBoardGenlockStandard, &genlockStandard);
        VHD_SetBoardProperty(board_, kVhdBoardGenlockStandard, genlockStandard);
        ClockDivisorSet(divisor_);
        GenlockWait(0x3, 3000);
      }
    } else {
      const HRESULT hr = KeyerRouteSet(keyingMode_, keySource_, divisor_, standard_);
      if (FAILED(hr)) return fail(hr);
    }
    AudioExtractReset(audio_);
    if (f.audProps.nChannels >= 0) {
      const ULONG samples = VHD_GetNbSamples(standard_, divisor_, 0, 0);
      audio_.channelMode = 1;
      audio_.bufferFormat = 1;
      audio_.blockSize = VHD_GetBlockSize(1, 1);
      audio_.fullSize = samples * audio_.blockSize;
    }
    r = VHD_OpenStreamHandle(board_, static_cast<ULONG>(TxStreamType(tx_, dualStream_)), kVhdModeSdi, nullptr, &stream_, nullptr);
    if (r != kVhdOk) return fail(ResultToHr(r));
    const bool fourK = FormatIs4K(f.vidProps);
    if (keyingMode_ >= 0) {
      VHD_SetStreamProperty(stream_, kVhdStreamGenlocked, 1);
      VHD_SetStreamProperty(stream_, kVhdStreamLayout, kVhdLayoutKeyed);
      VHD_SetStreamProperty(stream_, kVhdStreamStandard, standard_);
      VHD_SetBoardProperty(board_, kVhdBoardKeyerEnable, 1);
    } else {
      if (genlock > 0) VHD_SetStreamProperty(stream_, kVhdStreamGenlocked, 1);
      if (fourK) {
        ULONG txCount = 0;
        VHD_GetBoardProperty(board_, kVhdBoardTxCount, &txCount);
        const int streamType = TxStreamType(tx_, dualStream_);
        ULONG link = 0;
        if (txCount >= 4 && (streamType == 2 || streamType == 33) && (type == 2 || type == 3))
          link = f.vidProps.dblRate > 30.0 ? 6 : 5;
        VHD_SetStreamProperty(stream_, kVhdStreamInterface, link);
      }
      bool found = false;
      int depth = tree_ ? XMLParse::NodeAttributeIntGet(tree_.Get(), u"buffer-max", 0, &found) : 0;
      if (!found) depth = fourK ? 4 : 1;
      int preload = tree_ ? XMLParse::NodeAttributeIntGet(tree_.Get(), u"buffer-preload", 0, &found) : 0;
      if (!found) preload = fourK ? 2 : 0;
      for (int pass = 0; pass < 2; ++pass) {
        VHD_SetStreamProperty(stream_, kVhdStreamBufferDepth, static_cast<ULONG>(depth));
        VHD_SetStreamProperty(stream_, kVhdStreamPreload, static_cast<ULONG>(preload));
        if (pass == 0) VHD_SetStreamProperty(stream_, kVhdStreamStandard, standard_);
      }
      if (fourK) VHD_SetStreamProperty(stream_, kVhdStreamTxDelay, 200);
    }
    VHD_SetStreamProperty(stream_, kVhdStreamTransfer, 0);
    const UINT32 fcc = f.vidProps.fccType;
    const bool tenBit = fcc == eKXCC_v210 || fcc == eKXCC_r210 || (tree_ && XMLParse::NodeAttributeBoolGet(tree_.Get(), u"output.10bit", false));
    if (tenBit) {
      VHD_SetStreamProperty(stream_, kVhdStreamLayout, kVhdLayoutPlanar10);
      const int colors = ColorsFromText(Prop(u"v_colors").c_str());
      const std::u16string frameColors = FrameStringGet(frame, u"v_colors");
      const ULONG colorimetry = colors ? (colors == 2 ? 1 : 0) : (frameColors == u"BT2020" ? 1 : 0);
      VHD_SetStreamProperty(stream_, kVhdStreamColorimetry, colorimetry);
      const std::u16string hdr = Prop(u"v_hdr");
      ULONG transfer;
      if (_wcsicmp(hdr.c_str(), u"PQ") == 0) transfer = 2;
      else if (_wcsicmp(hdr.c_str(), u"HLG") == 0) transfer = 1;
      else {
        const std::u16string frameHdr = FrameStringGet(frame, u"v_hdr");
        transfer = frameHdr == u"PQ" ? 2 : frameHdr == u"HLG" ? 1 : !frameHdr.empty() ? 0 : (colorimetry == 1 ? 2 : 0);
      }
      VHD_SetStreamProperty(stream_, kVhdStreamTransfer, transfer);
    }
    r = VHD_StartStream(stream_);
    if (r != kVhdOk) return fail(ResultToHr(r));
  }
  av_props_.vidProps = f.vidProps;
  av_props_.audProps = format ? f.audProps : K_AUD_PROPS{-1, 0, 0, 0};
  lockedVideo_ = tree_ ? XMLParse::NodeAttributeBoolGet(tree_.Get(), u"deltacast.locked_video", true) : 1;
  if (LineStateGet() <= kDeviceStopped) LineStateSet(kDeviceRunning);
  return S_OK;
}

// --- the slot fill ----------------------------------------------------------------------------

HRESULT KXRendererDC::Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr) {
  if (!frame) return E_INVALIDARG;
  CritSecGuard g(LineLock());
  KX_FRAME_INFO info{};
  if (FAILED(frame->KXAllGet(&info))) return E_INVALIDARG;
  if (info.avProps.vidProps.eVideoFormat != av_props_.vidProps.eVideoFormat) {
    // A frame of another format reopens the channel and is then played.
    LineStateSet(kDeviceStopped);
    const HRESULT hr = Render_DeviceOpen(&info.avProps, frame);
    if (FAILED(hr)) return hr;
  }
  return FillSlot(frame, false);
}

HRESULT KXRendererDC::FillSlot(IKXFrame* frame, bool reopened) {
  KX_FRAME_INFO info{};
  frame->KXAllGet(&info);
  if ((static_cast<INT32>(info.mTime.eFFlags) & eKFF_Pause) == eKFF_Pause && info.lpAudio && info.cbAudio > 0)
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(info.lpAudio)), 0, static_cast<size_t>(info.cbAudio));
  if (!stream_) return ResultToHr(kVhdInvalidHandle);
  ULONG layout = 0;
  VHD_GetStreamProperty(stream_, kVhdStreamLayout, &layout);
  CComQIPtr<IKXFrameGPU> gpu(frame);
  KX_VID_PTR planes{};
  bool planar = false;
  if (layout == kVhdLayoutPlanar10 && gpu) {
    // The planar path runs for every picture of a 10-bit output: the
    // frame's picture is asked for in planar 4:2:2 of the chosen colours.
    int colour = ColorsFromText(Prop(u"v_colors").c_str());
    if (!colour) {
      const std::u16string frameColors = FrameStringGet(frame, u"v_colors");
      const std::u16string frameHdr = FrameStringGet(frame, u"v_hdr");
      if (!frameColors.empty()) {
        ULONG value = 0;
        const bool read = VHD_GetStreamProperty(stream_, kVhdStreamColorimetry, &value) == kVhdOk;
        if (!reopened && ((frameColors == u"BT2020" && read && value != 1) || (frameColors == u"BT709" && value != 0))) {
          LineStateSet(kDeviceStopped);
          const HRESULT hr = Render_DeviceOpen(&info.avProps, frame);
          return FAILED(hr) ? hr : FillSlot(frame, true);
        }
        colour = frameColors == u"BT2020" ? 2 : frameColors == u"BT709" ? 1 : 3;
      } else if (!frameHdr.empty()) {
        ULONG value = 0;
        VHD_GetStreamProperty(stream_, kVhdStreamTransfer, &value);
        if (!reopened && ((frameHdr == u"PQ" && value != 2) || (frameHdr == u"HLG" && value != 1))) {
          LineStateSet(kDeviceStopped);
          const HRESULT hr = Render_DeviceOpen(&info.avProps, frame);
          return FAILED(hr) ? hr : FillSlot(frame, true);
        }
        colour = (frameHdr == u"PQ" || frameHdr == u"HLG") ? 2 : 1;
      } else {
        const K_VID_PROPS& v = info.avProps.vidProps;
        const int h = std::abs(v.nHeight);
        if (FormatIs4K(v)) colour = 2;
        else if (v.nWidth == 720 && (h == 480 || h == 486 || h == 576)) colour = 3;
        else colour = FormatIsSD(v) ? 3 : 1;
      }
    }
    const UINT32 flag = colour == 2 ? ePX_BT2020 : colour == 3 ? ePX_BT601 : ePX_BT709;
    K_VID_PROPS locked{};
    if (SUCCEEDED(gpu->KXVideoLock(eKXLT_Read, static_cast<eKXCC>(ePX_YUV10_422_PLANE | flag), &locked, &planes, nullptr))) {
      planar = planes.lpVideoPlanes[0] != 0;
      info.avProps.vidProps = locked;
    }
  }
  if (!planar && !(info.lpVideo && info.cbVideo > 1)) return S_OK;
  K_AV_PROPS slotFormat = info.avProps;
  if (!planar) VidPropsComplete(&slotFormat.vidProps, false);
  if (slotFormat.vidProps.eVideoFormat == 0) {
    slotFormat.vidProps.eVideoFormat = eKVF_PAL;
    VidPropsComplete(&slotFormat.vidProps, true);
  }
  if (FormatIsSD(slotFormat.vidProps)) {
    if (slotFormat.vidProps.eVideoFormat == eKVF_NTSC_2398) slotFormat.vidProps.eVideoFormat = eKVF_NTSC;
    const int f = slotFormat.vidProps.eVideoFormat;
    slotFormat.vidProps.eInterlace = (f == eKVF_NTSC || f == eKVF_NTSC_16x9) ? eKI_Field2First : eKI_Field1First;
  }
  auto unlockPlanes = [&] {
    if (planar) gpu->KXVideoUnlock();
  };
  HANDLE slot = nullptr;
  ULONG r = VHD_LockSlotHandle(stream_, &slot);
  if (r == kVhdTimeout) {
    unlockPlanes();
    Count(u"stat::render.dropped");
    return S_OK;
  }
  if (r != kVhdOk) {
    unlockPlanes();
    return ResultToHr(r);
  }
  // A slot that cannot be filled goes back unsent.
  auto giveBack = [&](HRESULT hr) {
    unlockPlanes();
    VHD_ReleaseSlotHandle(slot);
    return hr;
  };
  BYTE* buffer = nullptr;
  ULONG size = 0;
  r = VHD_GetSlotBuffer(slot, 0, &buffer, &size);
  if (r != kVhdOk) return giveBack(ResultToHr(r));
  if (size == 701280) {
    const UINT32 black = video::FillColorConvert(eKXCC_UYVY, 0, nullptr, -1);
    for (ULONG at = 699840; at + 4 <= size; at += 4) std::memcpy(buffer + at, &black, 4);
  }
  if (planar) {
    const int64_t w = slotFormat.vidProps.nWidth, h = std::abs(slotFormat.vidProps.nHeight);
    const int64_t needed = (w + 2 * (w / 2)) * h * 2;
    if (needed != static_cast<int64_t>(size)) return giveBack(S_FALSE);
    const int64_t offsets[3] = {0, 2 * w * h, 2 * w * h + 2 * (w / 2) * h};
    const int64_t pitches[3] = {2 * w, w, w};
    for (int p = 0; p < 3; ++p) {
      const int64_t lineBytes = 2 * static_cast<int64_t>(planes.szVideoPlanes[p].cx);
      const int64_t rows = std::min<int64_t>(planes.szVideoPlanes[p].cy, h);
      const int64_t pitch = planes.cbVideoRowBytes[p];
      const uint8_t* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(planes.lpVideoPlanes[p]));
      if (!src || rows <= 0) continue;
      if (pitch < 0) src += (rows - 1) * pitch;
      LinesCopy(src, pitch, buffer + offsets[p], pitches[p], std::min(lineBytes, pitches[p]), rows);
    }
    gpu->KXVideoUnlock();
    planar = false;
  } else {
    FrameToCardCopy(slotFormat.vidProps, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(info.lpVideo)),
                    static_cast<uint64_t>(info.cbVideo), buffer, size, keyingMode_ >= 0, dualStream_ ? 0 : -1);
  }
  if (dualStream_) {
    BYTE* second = nullptr;
    ULONG secondSize = 0;
    r = VHD_GetSlotBuffer(slot, 1, &second, &secondSize);
    if (r != kVhdOk) return giveBack(ResultToHr(r));
    if (info.lpVideo)
      FrameToCardCopy(av_props_.vidProps.eVideoFormat == slotFormat.vidProps.eVideoFormat ? slotFormat.vidProps : av_props_.vidProps,
                      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(info.lpVideo)), static_cast<uint64_t>(info.cbVideo),
                      second, secondSize, keyingMode_ >= 0, 1);
  }
  if (info.lpAudio && info.cbAudio > 1 && audio_.fullSize > 0) {
    ULONG counter = 0;
    if (VHD_GetStreamProperty(stream_, kVhdStreamSlotCounter, &counter) != kVhdOk) counter = 0;
    const int n = static_cast<int>(VHD_GetNbSamples(standard_, divisor_, 0, counter));
    const K_AUD_PROPS& a = slotFormat.audProps;
    int m = AudioEmbedPrepare(audio_, a, reinterpret_cast<const void*>(static_cast<uintptr_t>(info.lpAudio)), info.cbAudio, n);
    if (VHD_SlotEmbedAudio(slot, &audio_.info) != kVhdOk) {
      const int64_t silence =
          AudioFormatValid(a) ? static_cast<int64_t>(n - m) * a.nChannels * ((std::abs(a.nBitsPerSample) + 7) / 8) : 0;
      m = AudioEmbedPrepare(audio_, a, nullptr, silence, n);
      VHD_SlotEmbedAudio(slot, &audio_.info);
    }
    if (audio_.buffer) AudioBufferDiscard(audio_.buffer, m);
  }
  const K_TIMECODE& tc = info.mTime.tcFrame;
  bool tcFound = false;
  const std::u16string tcType = Prop(u"tc-type", &tcFound);
  const int type = TimecodeTypeFromText(tcFound ? tcType.c_str() : nullptr, FormatIsSD(slotFormat.vidProps));
  if (!(static_cast<uint32_t>(tc.eTCFlags) & 0x80000000u)) {
    VHD_TIMECODE record{};
    record.source = static_cast<uint32_t>(type);
    record.size = 0xFFFFFFFF;
    record.hours = static_cast<uint8_t>(tc.nHours);
    record.minutes = static_cast<uint8_t>(tc.nMinutes);
    record.seconds = static_cast<uint8_t>(tc.nSeconds);
    record.frames = static_cast<uint8_t>(tc.nFrames);
    record.type = type == 3 ? 0 : static_cast<uint8_t>(type);
    VHD_SlotEmbedTimecode(slot, &record);
  }
  if (tree_ && XMLParse::AttributeBoolGet(tree_.Get(), u"output.vanc", 0) > 0) {
    CaptionsInsert(slot, frame);
    AncLinesInsert(slot, frame);
  }
  VHD_UnlockSlotHandle(slot);
  return S_OK;
}

// --- captions and ancillary packets ----------------------------------------------------

int KXRendererDC::AncPacketInsert(HANDLE slot, uint8_t did, int second, const uint8_t* data, size_t length, int line,
                                  int count) {
  for (const AncChunk& c : AncPacketChunks(did, second, data, length)) {
    VHD_ANCPACKET* p = nullptr;
    if (VHD_SlotAncAllocatePacket(slot, static_cast<BYTE>(c.count), &p) != kVhdOk || !p) continue;
    p->did = c.did;
    p->sdid = c.second;
    p->dataCount = static_cast<uint8_t>(c.count);
    p->flags = 0;
    for (int i = 0; i < c.count; ++i) p->userData[i] = AncUserWord(c.data[i]);
    VHD_SlotAncInsertPacket(slot, line, 0, -1, p);
    count += c.count;
  }
  return count;
}

void KXRendererDC::CdpInsert(HANDLE slot, const uint8_t* cdp, size_t bytes) {
  if (bytes < 3) return;
  const size_t length = std::min<size_t>(cdp[2], bytes);
  const int line = tree_ ? XMLParse::NodeAttributeIntGet(tree_.Get(), u"cc_line_sdi", 0) : 0;
  VHD_ANCPACKET* p = nullptr;
  if (length == 0 || VHD_SlotAncAllocatePacket(slot, static_cast<BYTE>(length), &p) != kVhdOk || !p) return;
  p->did = 0x61;
  p->sdid = 0x01;
  p->dataCount = static_cast<uint8_t>(length);
  p->flags = 0;
  for (size_t i = 0; i < length; ++i) p->userData[i] = AncUserWord(cdp[i]);
  VHD_SlotAncInsertPacket(slot, line, 0, -1, p);
}

void KXRendererDC::CaptionsInsert(HANDLE slot, IKXFrame* frame) {
  const uint8_t* bytes = nullptr;
  size_t count = 0;
  if (FrameDataBytesGet(frame, u"C608", &bytes, &count) && count == 4) {
    const uint8_t d[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    if (standard_ == 7) {
      uint8_t record[kVhdCaptionRecordBytes] = {};
      const uint32_t kind = 4;
      std::memcpy(record + 12, &kind, 4);
      record[16] = d[0], record[17] = d[1], record[18] = d[0], record[19] = d[1];
      VHD_SlotEmbedClosedCaptions(slot, record);
    }
    for (int j = 0; j < 2; ++j) {
      VHD_ANCPACKET* p = nullptr;
      if (VHD_SlotAncAllocatePacket(slot, 3, &p) != kVhdOk || !p) continue;
      p->did = 0x61;
      p->sdid = 0x02;
      p->dataCount = 3;
      p->flags = 0;
      p->userData[0] = AncUserWord(j == 0 ? 0x80 : 0x00);
      p->userData[1] = AncUserWord(d[2 * j]);
      p->userData[2] = AncUserWord(d[2 * j + 1]);
      VHD_SlotAncInsertPacket(slot, j == 0 ? 5 : 7, 0, -1, p);
    }
  }
  if (FrameDataBytesGet(frame, u"GA94", &bytes, &count) && count > 11 && std::memcmp(bytes, "GA94", 4) == 0) {
    ++cdpCounter_;
    const std::vector<uint8_t> cdp = CdpBuild(bytes + 5, count - 5, cdpCounter_, av_props_.vidProps.eVideoFormat, nullptr);
    CdpInsert(slot, cdp.data(), cdp.size());
  }
  if (FrameDataBytesGet(frame, u"C708", &bytes, &count) && count > 11 && std::memcmp(bytes, "ccdp", 4) == 0) {
    ++cdpCounter_;
    CdpInsert(slot, bytes + 4, count - 4);
  }
}

void KXRendererDC::AncLinesInsert(HANDLE slot, IKXFrame* frame) {
  std::vector<AncPacketBytes> packets;
  for (int n = 0; n < 50; ++n) {
    const std::u16string text = FrameStringGet(frame, caldre::FormatW(u"ANC.Line.%d", n).c_str());
    if (text.empty() || !AncLinePacketsParse(text.c_str(), &packets)) continue;
    for (const AncPacketBytes& p : packets) AncPacketInsert(slot, p.did, p.second, p.data.data(), p.data.size(), n, 0);
  }
}

}  // namespace dc
