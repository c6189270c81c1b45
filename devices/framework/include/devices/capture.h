// The capture object of a device plug-in: KXDeviceBase_Capture<CoClass,
// Device> turns a vendor capture class (Device, derived from KCaptureBase)
// into a framework object that the live input lists lines on, selects one,
// sets formats on and pulls frames from. Its parts, in order of bases:
//   IKXDeviceImpl_Capture   the device choice (IKXDevice, IKCallback), the
//                           object lock, the selected line, the device list
//   IKSourceImpl            the pull source with its readers (transport);
//                           capture starts with a reader's first request and
//                           stops with the last reader
//   IKPropsImpl<IKXProps>   properties; unchanged values answer S_FALSE,
//                           every other set reaches Capture_OnPropsSet
//   IKXFormatCaptureImpl    the format part (IKXFormat)
// The frame path: the device's thread calls CaptureFrameReceive, which
// queues the frame for every reader (Source_PutFrame).
//
// A concrete class derives from KXDeviceBase_Capture and adds its COM map
// (IKXProps, IKXObject, IKXSource_I, IKXDevice, IKXFormat, IMarshal), its
// final construction (registry defaults, the vendor's enumeration filling
// the device list through DeviceListAdd, CaptureSelectFirst) and its final
// release (DeviceClose first).
//
// Locks. The object lock (re-entrant) serialises every call into a device;
// DeviceSet, the source hooks and the format apply close and open devices
// while holding it. The format lock guards the format records and lists.
// When both are held the object lock is taken first (a list build asks the
// device for every candidate under the object lock, then fills the list
// under the format lock); no path takes the object lock while it holds the
// format lock. The frame callback takes neither: it reads the audio choice
// (atomic) and writes the frames' format under a lock of its own, so a
// device's Capture_Close may join its thread from under the object lock.
#pragma once

#include <atomic>
#include <concepts>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <vfwmsgs.h>
#include <windows.h>

#include <object/propsimpl.h>
#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <runtime/mediaformat.h>
#include <runtime/synchro.h>
#include <transport/format.h>
#include <transport/source.h>
#include <typelib/devices.h>
#include <typelib/events.h>

#include "devices/contract.h"

// --- helpers (capture.cpp) ---------------------------------------------------

// Reads an attribute list ("name=value name2='v w'") into `node`, replacing
// attributes of the same names; with `paths` a name may be a "::" path.
// The text is read into a scratch node first: a text with something other
// than blanks that yields no attribute is refused with E_INVALIDARG and the
// node is left as it was. S_OK (also for a null or blank text).
HRESULT DeviceAttributesApply(XMLParse::CoXMLNode* node, const OLECHAR* text, bool paths);
// Whether the wanted format differs from the device's: video by
// VideoPropsEqual, audio by channels, bits and rate (an unset wanted field
// matches only an unset field). False when neither wanted part is valid.
bool CaptureFormatsDiffer(const K_AV_PROPS& wanted, const K_AV_PROPS& device);
// The pixel formats a conversion or override may name (NV12 only with the
// runtime's "gpu_pipeline").
bool CapturePixelFormatAllowed(UINT32 fcc);
// A video record carries some setting (rate, format, pixel format, aspect,
// size or scan).
bool VideoPropsAnySet(const K_VID_PROPS& v);
// RGB kinds and r210 are stored bottom-up (negative height).
bool VideoFourccBottomUp(UINT32 fcc);
// The device text of DeviceGet(19): <device video='name' audio_enabled='true'/>.
HRESULT DeviceDescriptionText(const OLECHAR* video, bool audioEnabled, BSTR* out);

// A line seen through the contract: a vendor class that overrides one of an
// operation's overloads hides the others from calls through its own type.
template <class Device>
KCaptureBase<Device>* ContractOf(Device* device) {
  return device;
}
template <class Device>
KRenderBase<Device>* RenderContractOf(Device* device) {
  return device;
}

inline constexpr HRESULT kDeviceBusy = HRESULT_FROM_WIN32(ERROR_BUSY);                  // 0x800700AA
inline constexpr HRESULT kDeviceBadIndex = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);     // 0x80070585
inline constexpr HRESULT kDeviceNoneSelected = HRESULT_FROM_WIN32(4306L /*ERROR_EMPTY*/);  // 0x800710D2

// --- the device choice ---------------------------------------------------------

template <class CoClass, class Device>
class ATL_NO_VTABLE IKXDeviceImpl_Capture : public IKXDevice, public IKCallback {
 public:
  IKXDeviceImpl_Capture() { InitializeSRWLock(&m_selectedLock); }
  IKXDeviceImpl_Capture(const IKXDeviceImpl_Capture&) = delete;
  IKXDeviceImpl_Capture& operator=(const IKXDeviceImpl_Capture&) = delete;

  // --- IKXDevice -----------------------------------------------------------

  STDMETHOD(DeviceGetCount)(INT _nType, INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    CritSecGuard g(m_objectLock.Section());
    *_pnCount = _nType == 0 ? static_cast<INT>(m_devices.size()) : _nType == 1 ? 2 : 0;
    return S_OK;
  }

  STDMETHOD(DeviceGetByIndex)(INT _nType, INT _nIndex, BSTR* _pbsName, INT* _pnBusy) override {
    CritSecGuard g(m_objectLock.Section());
    if (_nType == 1) {
      if (_nIndex < 0 || _nIndex > 1) return kDeviceBadIndex;
      return NameOut(_nIndex == 0 ? kFromVideo : kNoAudio, _pbsName);
    }
    if (_nType != 0) return E_INVALIDARG;
    if (_nIndex < 0 || _nIndex >= static_cast<INT>(m_devices.size())) return kDeviceBadIndex;
    Device* entry = m_devices[_nIndex];
    if (_pnBusy) *_pnBusy = entry == SelectedRaw() ? -1 : entry->Capture_IsBusy();
    return NameOut(m_names[_nIndex], _pbsName);
  }

  STDMETHOD(DeviceSet)(INT _nType, INT _nIndex, BSTR _bsParams) override {
    CritSecGuard g(m_objectLock.Section());
    if (_nType == 1) {
      if (_nIndex < 0 || _nIndex > 1) return kDeviceBadIndex;
      m_bAudioEnabled.store(_nIndex == 0, std::memory_order_release);
      if (CComPtr<Device> selected = DeviceSelectedGet())
        selected->Capture_OnPropsSet(u"_audio_enabled_", _nIndex == 0 ? u"true" : u"false");
      return S_OK;
    }
    if (_nType != 0) return E_INVALIDARG;
    if (_nIndex < 0 || _nIndex >= static_cast<INT>(m_devices.size())) return kDeviceBadIndex;
    XMLParse::XMLNodePtr root = Owner()->PropsNodeGet();
    HRESULT hr = DeviceAttributesApply(root.Get(), _bsParams, false);
    if (FAILED(hr)) return hr;
    CComPtr<Device> entry = m_devices[_nIndex];
    CComPtr<Device> previous = DeviceSelectedGet();
    if (entry == previous) return S_FALSE;
    if (entry->Capture_IsBusy()) return kDeviceBusy;
    LONG previousState = kDeviceClosed;
    if (previous) {
      previousState = previous->Capture_StateGet();
      if (previousState > 0) DeviceClose();
    }
    hr = entry->Capture_Open(root);
    if (FAILED(hr)) return hr;
    m_bAudioEnabled.store(true, std::memory_order_release);
    {
      SRWGuard s(m_selectedLock, true);
      Device* previousRaw = m_pSelected.Detach();
      m_pSelected.Attach(entry.Detach());
      entry.Attach(previousRaw);
    }
    if (previousState >= 2) return DeviceStart_I(nullptr, false);
    return S_OK;
  }

  STDMETHOD(DeviceGet)(INT _nType, INT* _pnIndex, BSTR* _pbsName) override {
    CComPtr<Device> selected = DeviceSelectedGet();
    if (!selected) {
      if (_pnIndex) *_pnIndex = -1;
      return S_OK;
    }
    const bool audio = AudioEnabledGet();
    if (_nType == 1) {
      if (_pnIndex) *_pnIndex = audio ? 0 : 1;
      return NameOut(audio ? kFromVideo : kNoAudio, _pbsName);
    }
    int position = -1;
    CComBSTR name;
    {
      CritSecGuard g(m_objectLock.Section());
      for (size_t i = 0; i < m_devices.size(); ++i)
        if (m_devices[i] == selected) {
          position = static_cast<int>(i);
          name = m_names[i];
          break;
        }
    }
    if (_nType == 19) return _pbsName ? DeviceDescriptionText(name, audio, _pbsName) : S_OK;
    if (_pnIndex) *_pnIndex = position;
    return NameOut(name, _pbsName);
  }

  STDMETHOD(DeviceShowProps)(LONGLONG) override { return E_NOTIMPL; }

  STDMETHOD(DeviceOpen)(BSTR _bsConfig, BSTR _bsParams) override {
    CritSecGuard g(m_objectLock.Section());
    XMLParse::XMLNodePtr config(u"config", nullptr, nullptr);
    if (!config) return E_OUTOFMEMORY;
    HRESULT hr = DeviceAttributesApply(config.Get(), _bsConfig, true);
    if (FAILED(hr)) return hr;
    const std::u16string video = XMLParse::NodeAttributeStringGet(config.Get(), u"video", nullptr, nullptr);
    if (video.empty()) {
      XMLParse::XMLNodePtr root = Owner()->PropsNodeGet();
      hr = DeviceAttributesApply(root.Get(), _bsParams, false);
      if (FAILED(hr)) return hr;
    } else {
      int position = -1;
      for (size_t i = 0; i < m_names.size() && position < 0; ++i)
        if (m_names[i] && video == std::u16string_view(m_names[i].m_str, m_names[i].Length()))
          position = static_cast<int>(i);
      if (position < 0) return E_INVALIDARG;
      hr = DeviceSet(0, position, _bsParams);
      if (FAILED(hr)) return hr;
    }
    return DeviceStart_I(config.Get(), true);
  }

  STDMETHOD(DeviceClose)() override {
    CritSecGuard g(m_objectLock.Section());
    CComPtr<Device> selected = DeviceSelectedGet();
    if (!selected) return S_FALSE;
    // A put waiting for a first reader runs on the very thread the close
    // joins: release it for the time of the close.
    Owner()->SourcePutRelease(true);
    const HRESULT hr = selected->Capture_Close();
    Owner()->SourcePutRelease(false);
    return hr;
  }

  STDMETHOD(DeviceGetInternal)(BSTR, IUnknown**) override { return E_NOTIMPL; }

  // --- IKCallback -----------------------------------------------------------

  STDMETHOD(OnEvent)(LONGLONG, BSTR, BSTR, BSTR, IUnknown*) override {
    return DeviceSelectedGet() ? E_NOTIMPL : S_FALSE;
  }
  STDMETHOD(OnFrame)(LONGLONG, BSTR, IUnknown*) override { return DeviceSelectedGet() ? E_NOTIMPL : S_FALSE; }

  // --- the part's own operations -------------------------------------------

  // Adds a line of the vendor's enumeration under its name; S_FALSE (not
  // added) for a name already listed, E_INVALIDARG for a null device or a
  // line without a name.
  HRESULT DeviceListAdd(Device* device) {
    if (!device) return E_INVALIDARG;
    CComBSTR name;
    device->Capture_NameGet(&name.m_str);
    if (!name.Length()) return E_INVALIDARG;
    CritSecGuard g(m_objectLock.Section());
    for (const CComBSTR& listed : m_names)
      if (listed == name) return S_FALSE;
    m_names.push_back(name);
    m_devices.emplace_back(device);
    return S_OK;
  }
  // Selects the first line that DeviceSet(0, i) accepts; S_OK whether or not
  // one did (the final construction's step).
  HRESULT CaptureSelectFirst() {
    CritSecGuard g(m_objectLock.Section());
    for (size_t i = 0; i < m_devices.size(); ++i)
      if (SUCCEEDED(DeviceSet(0, static_cast<INT>(i), nullptr))) break;
    return S_OK;
  }
  int DeviceListCount() {
    CritSecGuard g(m_objectLock.Section());
    return static_cast<int>(m_devices.size());
  }
  CComPtr<Device> DeviceSelectedGet() {
    SRWGuard s(m_selectedLock, false);
    return m_pSelected;
  }
  bool AudioEnabledGet() const { return m_bAudioEnabled.load(std::memory_order_acquire); }
  CRITICAL_SECTION& CaptureObjectLock() { return m_objectLock.Section(); }

  // A reader asks for frames: starts the selected line unless it runs.
  // 0x800710D2 without a line; DeviceOpen's failure.
  HRESULT CaptureStartIfIdle() {
    CritSecGuard g(m_objectLock.Section());
    CComPtr<Device> selected = DeviceSelectedGet();
    if (!selected) return kDeviceNoneSelected;
    if (selected->Capture_StateGet() <= 2) return DeviceStart_I(nullptr, false);
    return S_OK;
  }

  // Releases the device list and the selection (the final release).
  void DeviceListClear() {
    CritSecGuard g(m_objectLock.Section());
    CComPtr<Device> selected;
    {
      SRWGuard s(m_selectedLock, true);
      selected.Attach(m_pSelected.Detach());
    }
    m_devices.clear();
    m_names.clear();
  }

 protected:
  static constexpr OLECHAR kFromVideo[] = u"<From Video>";
  static constexpr OLECHAR kNoAudio[] = u"<No Audio>";

  CoClass* Owner() { return static_cast<CoClass*>(this); }
  Device* SelectedRaw() {
    SRWGuard s(m_selectedLock, false);
    return m_pSelected;
  }
  static HRESULT NameOut(const OLECHAR* name, BSTR* out) {
    if (!out) return S_OK;
    *out = SysAllocString(name ? name : u"");
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Starts the selected line with the wanted format. A client's DeviceOpen
  // (config given) takes the audio choice from its "audio_enabled" (true when
  // absent); the framework's own starts (a reader, a format change, a line
  // switch) keep the client's choice.
  HRESULT DeviceStart_I(XMLParse::CoXMLNode* config, bool client) {
    CComPtr<Device> selected = DeviceSelectedGet();
    if (!selected) return kDeviceNoneSelected;
    if (client)
      m_bAudioEnabled.store(XMLParse::NodeAttributeBoolGet(config, u"audio_enabled", true),
                            std::memory_order_release);
    K_AV_PROPS wanted = Owner()->CaptureWantedGet();
    if (!AudioEnabledGet()) wanted.audProps.nChannels = -1;
    Owner()->CaptureStarting();
    const HRESULT hr = selected->Capture_Start(&wanted, static_cast<void*>(Owner()), &CoClass::CaptureFrameReceive);
    return SUCCEEDED(hr) ? S_OK : kDeviceNoneSelected;
  }

  CAutoCritSec m_objectLock;
  SRWLOCK m_selectedLock;
  CComPtr<Device> m_pSelected;
  std::vector<CComBSTR> m_names;
  std::vector<CComPtr<Device>> m_devices;
  std::atomic<bool> m_bAudioEnabled{true};
};

// --- the format part -------------------------------------------------------------

// The four format slots (eKFormatType) with their lists. The input slot
// holds the client's request (what DeviceOpen hands to Capture_Start),
// kept apart from the format the frames arrive in: that one is taken from
// the first frame after every start (or from any frame with the control
// word "__Force_Update_FrameFormat_(NDI)__") and the output format is
// worked out from it, so the output follows the signal while the client's
// request stays what the client asked for.
template <class T, class Device>
class ATL_NO_VTABLE IKXFormatCaptureImpl : public IKXFormat, public FormatPart {
 public:
  IKXFormatCaptureImpl() { InitializeSRWLock(&m_frameFormatLock); }

  STDMETHOD(FormatVideoGetCount)(eKFormatType _eFormatType, INT* _pnCount) override {
    if (!TypeValid(_eFormatType)) return E_INVALIDARG;
    if (!_pnCount) return E_POINTER;
    VideoListEnsure(_eFormatType);
    SynchroGuard g(lock, false);
    *_pnCount = static_cast<INT>(videoLists[_eFormatType].size());
    return S_OK;
  }
  STDMETHOD(FormatAudioGetCount)(eKFormatType _eFormatType, INT* _pnCount) override {
    if (!TypeValid(_eFormatType)) return E_INVALIDARG;
    if (!_pnCount) return E_POINTER;
    AudioListEnsure(_eFormatType);
    SynchroGuard g(lock, false);
    *_pnCount = static_cast<INT>(audioLists[_eFormatType].size());
    return S_OK;
  }

  STDMETHOD(FormatVideoGetByIndex)(eKFormatType _eFormatType, INT _nIndex, K_VID_PROPS* _pVidProps,
                                   BSTR* _pbsName) override {
    if (!TypeValid(_eFormatType)) return E_INVALIDARG;
    if (ListEmpty(videoLists[_eFormatType])) VideoListEnsure(_eFormatType);
    SynchroGuard g(lock, false);
    return ByIndex(videoLists[_eFormatType], _nIndex, _pVidProps, _pbsName);
  }
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType _eFormatType, INT _nIndex, K_AUD_PROPS* _pAudProps,
                                   BSTR* _pbsName) override {
    if (!TypeValid(_eFormatType)) return E_INVALIDARG;
    if (ListEmpty(audioLists[_eFormatType])) AudioListEnsure(_eFormatType);
    SynchroGuard g(lock, false);
    return ByIndex(audioLists[_eFormatType], _nIndex, _pAudProps, _pbsName);
  }

  STDMETHOD(FormatVideoSet)(eKFormatType _eFormatType, const K_VID_PROPS* _pVidProps) override {
    const int type = _eFormatType;
    if (!TypeValid(type) || type == eKFT_Output) return E_INVALIDARG;
    if (_pVidProps && _pVidProps->fccType != 0 && type != eKFT_Input && !CapturePixelFormatAllowed(_pVidProps->fccType))
      return VFW_E_TYPE_NOT_ACCEPTED;
    K_VID_PROPS copy = _pVidProps ? *_pVidProps : K_VID_PROPS{};
    copy.nRowBytes = 0;
    if (_pVidProps && type != eKFT_Override && DefaultPixelFormat()) {
      if (VidPropsCheck(&copy, true)) {
        if (type == eKFT_Convert && copy.fccType == 0) {
          {
            SynchroGuard g(lock, false);
            copy.fccType = convert.vidProps.fccType;
          }
          const bool sd = VidPropsIsSD(&copy);
          if (sd && copy.fccType == eKXCC_HDYC) copy.fccType = eKXCC_UYVY;
          else if (!sd && copy.fccType == eKXCC_UYVY) copy.fccType = eKXCC_HDYC;
        }
        VidPropsComplete(&copy, false);
      } else if (VideoPropsAnySet(copy)) {
        SynchroGuard g(lock, false);
        K_VID_PROPS merged;
        VideoPropsMerge(&merged, &copy, &convert.vidProps);
        copy = merged;
      }
    }
    if (type == eKFT_Input && _pVidProps) {
      CritSecGuard o(Owner()->CaptureObjectLock());
      CComPtr<Device> device = Owner()->DeviceSelectedGet();
      if (device && !ContractOf(device.p)->Capture_IsFormatSupported(&copy)) return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (VideoFourccBottomUp(copy.fccType) && copy.nHeight > 0) copy.nHeight = -copy.nHeight;
    K_VID_PROPS previous;
    K_VID_PROPS value = copy;
    {
      SynchroGuard g(lock, true);
      K_VID_PROPS* stored = VideoSlot(type);
      previous = *stored;
      if (VidPropsCheck(&copy, true)) VideoPropsMerge(&value, &copy, stored);
      if (type != eKFT_Override && VideoPropsEqual(&value, stored, 0, 0) && VidPropsCheck(&value, true) &&
          value.eVideoFormat != 0) {
        stored->eScaleType = value.eScaleType;
        return S_FALSE;
      }
      *stored = value;
    }
    return SetFinish(type, VideoSlot(type), value, previous, _pVidProps != nullptr);
  }

  STDMETHOD(FormatAudioSet)(eKFormatType _eFormatType, const K_AUD_PROPS* _pAudProps) override {
    const int type = _eFormatType;
    if (!TypeValid(type) || type == eKFT_Output || type == eKFT_Override) return E_INVALIDARG;
    if (type == eKFT_Input && _pAudProps) {
      CritSecGuard o(Owner()->CaptureObjectLock());
      CComPtr<Device> device = Owner()->DeviceSelectedGet();
      if (device && !ContractOf(device.p)->Capture_IsFormatSupported(_pAudProps)) return S_FALSE;
    }
    K_AUD_PROPS value = _pAudProps ? *_pAudProps : K_AUD_PROPS{};
    K_AUD_PROPS previous;
    {
      SynchroGuard g(lock, true);
      K_AUD_PROPS* stored = AudioSlot(type);
      previous = *stored;
      const bool unset = value.nChannels < 1 && value.nSamplesPerSec < 1 && value.nBitsPerSample == 0;
      if (value.nChannels >= 0 && !unset && AudPropsCheck(stored, true)) {
        if (value.nTrackSplitBits == 0 && (value.nChannels == 0 || value.nChannels == stored->nChannels))
          value.nTrackSplitBits = stored->nTrackSplitBits;
        if (value.nChannels == 0) value.nChannels = stored->nChannels;
        if (value.nSamplesPerSec < 1) value.nSamplesPerSec = stored->nSamplesPerSec;
        if (value.nBitsPerSample == 0) value.nBitsPerSample = stored->nBitsPerSample;
      }
      if (value.nChannels >= 0 && value.nChannels == stored->nChannels &&
          value.nBitsPerSample == stored->nBitsPerSample && value.nSamplesPerSec == stored->nSamplesPerSec)
        return S_FALSE;
      *stored = value;
    }
    return SetFinish(type, AudioSlot(type), value, previous, _pAudProps != nullptr);
  }

  STDMETHOD(FormatVideoGet)(eKFormatType _eFormatType, K_VID_PROPS* _pVidProps, INT* _pnIndex,
                            BSTR* _pbsName) override {
    const int type = _eFormatType;
    if (!TypeValid(type)) return E_INVALIDARG;
    if (_pnIndex && type != eKFT_Override && ListEmpty(videoLists[type])) VideoListEnsure(type);
    K_VID_PROPS record;
    {
      SynchroGuard g(lock, true);
      record = type == eKFT_Output ? OutputCompute().vidProps : *VideoSlot(type);
      if (_pnIndex && type != eKFT_Override) *_pnIndex = IndexOf(videoLists[type], record);
    }
    if (_pVidProps) *_pVidProps = record;
    if (_pbsName) {
      OLECHAR text[128];
      *_pbsName = SysAllocString(VideoFormatDisplayName(&record, text));
      if (!*_pbsName) return E_OUTOFMEMORY;
    }
    return VidPropsCheck(&record, true) ? S_OK : S_FALSE;
  }

  STDMETHOD(FormatAudioGet)(eKFormatType _eFormatType, K_AUD_PROPS* _pAudProps, INT* _pnIndex,
                            BSTR* _pbsName) override {
    const int type = _eFormatType;
    if (!TypeValid(type) || type == eKFT_Override) return E_INVALIDARG;
    if (_pnIndex && ListEmpty(audioLists[type])) AudioListEnsure(type);
    K_AUD_PROPS record;
    {
      SynchroGuard g(lock, true);
      record = type == eKFT_Output ? OutputCompute().audProps : *AudioSlot(type);
      if (_pnIndex) *_pnIndex = IndexOf(audioLists[type], record);
    }
    if (_pAudProps) *_pAudProps = record;
    if (_pbsName) {
      OLECHAR text[128];
      *_pbsName = SysAllocString(AudioFormatDisplayName(&record, text));
      if (!*_pbsName) return E_OUTOFMEMORY;
    }
    return record.nChannels >= 0 && !AudPropsCheck(&record, true) ? S_FALSE : S_OK;
  }

  // --- the part's own operations -------------------------------------------

  // The client's request (handed to Capture_Start).
  K_AV_PROPS CaptureWantedGet() {
    SynchroGuard g(lock, false);
    return m_requested;
  }
  // The format the frames arrive in (empty before the first frame).
  K_AV_PROPS CaptureFrameFormatGet() {
    SRWGuard s(m_frameFormatLock, false);
    return m_frameFormat;
  }
  // Takes a frame's format: its valid parts replace the stored ones.
  void CaptureFrameFormatTake(const K_AV_PROPS& props) {
    SRWGuard s(m_frameFormatLock, true);
    if (VidPropsCheck(&props.vidProps, true)) m_frameFormat.vidProps = props.vidProps;
    if (AudPropsCheck(&props.audProps, true)) m_frameFormat.audProps = props.audProps;
  }
  // Whether the frames' video format is still to be taken.
  bool CaptureFrameFormatUnset() {
    SRWGuard s(m_frameFormatLock, false);
    return !VidPropsCheck(&m_frameFormat.vidProps, true);
  }
  // Before every start: the next frame fixes the format again.
  void CaptureStarting() {
    SRWGuard s(m_frameFormatLock, true);
    m_frameFormat = K_AV_PROPS{};
  }

  // The input lists (14.205): the device's own list, or the default
  // candidates the device accepts; the other slots take every candidate.
  void VideoListEnsure(int type) {
    if (!TypeValid(type)) return;
    CritSecGuard o(Owner()->CaptureObjectLock());
    CComPtr<Device> device = type == eKFT_Input ? Owner()->DeviceSelectedGet() : CComPtr<Device>();
    if constexpr (requires(Device* d, VideoFormatList& l) {
                    { d->Capture_EnumVideoFormats(l) } -> std::convertible_to<bool>;
                  }) {
      VideoFormatList own;  // handed over empty: the device fills it afresh every time
      if (device && device->Capture_EnumVideoFormats(own)) {
        SynchroGuard g(lock, true);
        videoLists[type].swap(own);
        return;
      }
    }
    VideoFormatListBuild(
        type, [&](const K_VID_PROPS& p) { return !device || ContractOf(device.p)->Capture_IsFormatSupported(&p); });
  }
  void AudioListEnsure(int type) {
    if (!TypeValid(type)) return;
    CritSecGuard o(Owner()->CaptureObjectLock());
    CComPtr<Device> device = type == eKFT_Input ? Owner()->DeviceSelectedGet() : CComPtr<Device>();
    AudioFormatList own;
    if (device && ContractOf(device.p)->Capture_EnumFormats(own)) {
      SynchroGuard g(lock, true);
      audioLists[type].swap(own);
      return;
    }
    AudioFormatListBuild(
        type, [&](const K_AUD_PROPS& p) { return !device || ContractOf(device.p)->Capture_IsFormatSupported(&p); });
  }

  int VideoFormatIndexFind(int type, const K_VID_PROPS* props, bool add) {
    if (!TypeValid(type)) return -1;
    if (!props) return 0;
    if (ListEmpty(videoLists[type])) VideoListEnsure(type);
    SynchroGuard g(lock, true);
    const int at = IndexOf(videoLists[type], *props);
    if (at >= 0 || !add) return at;
    videoLists[type].push_back(*props);
    return static_cast<int>(videoLists[type].size()) - 1;
  }
  int AudioFormatIndexFind(int type, const K_AUD_PROPS* props, bool add) {
    if (!TypeValid(type)) return -1;
    if (!props) return 0;
    if (ListEmpty(audioLists[type])) AudioListEnsure(type);
    SynchroGuard g(lock, true);
    const int at = IndexOf(audioLists[type], *props);
    if (at >= 0 || !add) return at;
    audioLists[type].push_back(*props);
    return static_cast<int>(audioLists[type].size()) - 1;
  }

 protected:
  T* Owner() { return static_cast<T*>(this); }
  static bool TypeValid(int type) { return type >= 0 && type <= 3; }
  template <class L>
  bool ListEmpty(const L& list) {
    SynchroGuard g(lock, false);
    return list.empty();
  }
  int FormatIndexFind(int type, const K_VID_PROPS& p) { return VideoFormatIndexFind(type, &p, true); }
  int FormatIndexFind(int type, const K_AUD_PROPS& p) { return AudioFormatIndexFind(type, &p, true); }
  // The last step of a set, after `value` was stored in `slot`: a given
  // format enters the slot's list. For the input the selected line is asked
  // again and restarted when its format differs (CaptureFormatApply); a
  // refusal or a failed restart puts `previous` back.
  template <class P>
  HRESULT SetFinish(int type, P* slot, const P& value, const P& previous, bool given) {
    if (type == eKFT_Input) {
      CritSecGuard o(Owner()->CaptureObjectLock());
      CComPtr<Device> device = Owner()->DeviceSelectedGet();
      if ((device && !ContractOf(device.p)->Capture_IsFormatSupported(&value)) || !Owner()->CaptureFormatApply()) {
        SynchroGuard g(lock, true);
        *slot = previous;
        return VFW_E_TYPE_NOT_ACCEPTED;
      }
    }
    if (given) FormatIndexFind(type, value);
    return S_OK;
  }
  K_VID_PROPS* VideoSlot(int type) {
    return type == eKFT_Input ? &m_requested.vidProps : type == eKFT_Convert ? &convert.vidProps : &override;
  }
  K_AUD_PROPS* AudioSlot(int type) { return type == eKFT_Input ? &m_requested.audProps : &convert.audProps; }
  static int IndexOf(const VideoFormatList& list, const K_VID_PROPS& p) {
    for (size_t i = 0; i < list.size(); ++i)
      if (VideoPropsEqual(&list[i], &p, 0, 0)) return static_cast<int>(i);
    return -1;
  }
  static int IndexOf(const AudioFormatList& list, const K_AUD_PROPS& p) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].nChannels == p.nChannels && list[i].nBitsPerSample == p.nBitsPerSample &&
          list[i].nSamplesPerSec == p.nSamplesPerSec)
        return static_cast<int>(i);
    return -1;
  }
  static HRESULT ByIndex(const VideoFormatList& list, int index, K_VID_PROPS* out, BSTR* name) {
    if (index < 0 || index >= static_cast<int>(list.size())) return S_FALSE;
    OLECHAR text[128];
    if (name && !(*name = SysAllocString(VideoFormatDisplayName(&list[index], text)))) return E_OUTOFMEMORY;
    if (out) *out = list[index];
    return S_OK;
  }
  static HRESULT ByIndex(const AudioFormatList& list, int index, K_AUD_PROPS* out, BSTR* name) {
    if (index < 0 || index >= static_cast<int>(list.size())) return S_FALSE;
    OLECHAR text[128];
    if (name && !(*name = SysAllocString(AudioFormatDisplayName(&list[index], text)))) return E_OUTOFMEMORY;
    if (out) *out = list[index];
    return S_OK;
  }
  // True unless "kxconverter.enabled" is on and "format.set_default_pixelformat" off.
  bool DefaultPixelFormat() {
    return !(OwnerPropBool(Owner(), u"kxconverter.enabled", false) &&
             !OwnerPropBool(Owner(), u"format.set_default_pixelformat", true));
  }
  // The output: the frames' format (the request where no frame told it yet)
  // with the override and the conversion applied. Under the format lock.
  K_AV_PROPS OutputCompute() {
    K_AV_PROPS source = CaptureFrameFormatGet();
    if (!VidPropsCheck(&source.vidProps, true)) source.vidProps = m_requested.vidProps;
    if (!AudPropsCheck(&source.audProps, true)) source.audProps = m_requested.audProps;
    input = source;
    K_AV_PROPS out{};
    OutputFormatUpdate(*this, nullptr, &out);
    return out;
  }

  K_AV_PROPS m_requested{};
  SRWLOCK m_frameFormatLock;
  K_AV_PROPS m_frameFormat{};
};

// --- the capture object ----------------------------------------------------------

template <class CoClass, class Device>
class ATL_NO_VTABLE KXDeviceBase_Capture : public IKXDeviceImpl_Capture<CoClass, Device>,
                                           public IKSourceImpl<CoClass>,
                                           public IKPropsImpl<CoClass, IKXProps>,
                                           public IKXFormatCaptureImpl<CoClass, Device> {
  using Choice = IKXDeviceImpl_Capture<CoClass, Device>;
  using Format = IKXFormatCaptureImpl<CoClass, Device>;

 public:
  // Readers stay until they leave: a put never disconnects one.
  static constexpr bool kSourceKeepsReaders = true;

  KXDeviceBase_Capture() { this->m_bPropsSkipUnchanged = true; }

  using Choice::CaptureObjectLock;
  using Choice::DeviceSelectedGet;
  using Format::CaptureWantedGet;
  using Format::CaptureStarting;

  // The frame callback handed to Capture_Start (owner: the object).
  static HRESULT CaptureFrameReceive(void* owner, IKXFrame* frame, INT32 /*value*/, const OLECHAR* text) {
    if (owner) static_cast<CoClass*>(owner)->CaptureFrameIntake(frame, text);
    return S_OK;
  }

  // --- hooks of the parts ----------------------------------------------------

  // Source: start on a reader's request; close with the last reader.
  HRESULT SourceBeforeWait() { return this->CaptureStartIfIdle(); }
  HRESULT SourceReaderGone(int left) {
    CritSecGuard g(CaptureObjectLock());
    if (left > 0) return S_FALSE;
    return this->DeviceClose();
  }
  // Properties: every stored value reaches the selected line.
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
    CritSecGuard g(CaptureObjectLock());
    CComPtr<Device> device = DeviceSelectedGet();
    if (!device) return S_OK;
    const HRESULT hr = device->Capture_OnPropsSet(name, value);
    return FAILED(hr) ? hr : S_OK;
  }

  // Compares the wanted format with the line's and restarts an open line
  // whose format differs; false when that restart failed.
  bool CaptureFormatApply() {
    CritSecGuard g(CaptureObjectLock());
    CComPtr<Device> device = DeviceSelectedGet();
    if (!device) return true;
    const K_AV_PROPS wanted = CaptureWantedGet();
    K_AV_PROPS current{};
    device->Capture_AVPropsGet(&current);
    if (!CaptureFormatsDiffer(wanted, current)) return true;
    if (device->Capture_StateGet() <= 0) return true;
    this->DeviceClose();
    return SUCCEEDED(this->DeviceStart_I(nullptr, false));
  }

  // What the callback does with one call (on the device's thread).
  void CaptureFrameIntake(IKXFrame* frame, const OLECHAR* text) {
    if (frame && !this->AudioEnabledGet()) {
      frame->KXAudioSet(nullptr, 0, nullptr);
    }
    if (text && _wcsicmp(text, kCaptureFlushWord) == 0) {
      this->SourceReadersFlush();
      m_bBreakNext.store(true, std::memory_order_release);
      return;
    }
    if (!frame) return;
    if (this->CaptureFrameFormatUnset() || (text && _wcsicmp(text, kCaptureForceFormatWord) == 0)) {
      K_AV_PROPS props{};
      if (SUCCEEDED(frame->KXAVPropsGet(&props, nullptr))) this->CaptureFrameFormatTake(props);
    }
    if (m_bBreakNext.exchange(false, std::memory_order_acq_rel)) {
      K_TIME t{};
      frame->KXTimeGet(&t);
      t.eFFlags = static_cast<eKFrameFlags>((static_cast<INT32>(t.eFFlags) & ~0x30) | eKFF_Break);
      frame->KXTimeSet(&t);
    }
    this->Source_PutFrame(frame, 0, -1);
  }

  // The final release's steps before the members go: the line closed, the
  // readers dropped, the list released.
  void CaptureObjectDestroy() {
    this->DeviceClose();
    this->SourceClose();
    this->DeviceListClear();
  }

 private:
  std::atomic<bool> m_bBreakNext{false};
};
