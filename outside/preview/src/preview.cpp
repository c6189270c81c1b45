// The preview: its interface, properties, start and close, and the frame
// path to the window, the sound and the output channels.
#include "preview.h"

#include <cmath>
#include <string>

#include <proptree/services.h>
#include <runtime/frameaccess.h>
#include <transport/common.h>

namespace preview {

namespace {

std::u16string Text(const OLECHAR* s) { return s ? std::u16string(s) : std::u16string(); }

// Only the main channel ("" or none) is a preview's.
bool MainChannel(BSTR channel) { return !channel || SysStringLen(channel) == 0; }

constexpr HRESULT kNoChannel = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
// X window ids have at most 29 bits; a negative handle other than -1 is none of ours.
constexpr LONGLONG kNoWindow = -1;

}  // namespace

HRESULT CPreview::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  // The preview passes frames on at the pace they come: no pacing of its own.
  if (XMLParse::XMLNodePtr root = PropsRootGet()) {
    XMLParse::NodeAttributeIntSet(root.Get(), u"rate_control", 0);
    XMLParse::NodeAttributeIntSet(root.Get(), u"audio.buffer_size_msec", 200);
  }
  return S_OK;
}

void CPreview::FinalRelease() {
  m_running = false;
  ReceiverPull().PullStop();
  ReceiverClearMap();
  SenderDisconnectAll();
  m_window.Close();
  m_sound.Close();
  m_pUnkMarshaler.Release();
}

void CPreview::Count(const OLECHAR* name, int64_t by) {
  if (XMLParse::XMLNodePtr stat = StatisticsNodeGet()) XMLParse::PropsCounterAdd(stat.Get(), name, by);
}

// --- IKPreview ---------------------------------------------------------------------

STDMETHODIMP CPreview::PreviewEnable(BSTR _bsChannelID, INT _bAudio, INT _bVideo) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  m_audio = _bAudio != 0;
  m_video = _bVideo != 0;
  m_window.VideoEnable(_bVideo != 0);
  return S_OK;
}

STDMETHODIMP CPreview::PreviewWindowSet(BSTR _bsChannelID, LONGLONG _llParentWindow) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  if (_llParentWindow == 0 || _llParentWindow == kNoWindow) return m_window.ParentSet(0);
  if (_llParentWindow < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  return m_window.ParentSet(static_cast<uint64_t>(_llParentWindow));
}

STDMETHODIMP CPreview::PreviewWindowSetVB6(BSTR _bsChannelID, LONG _lParentWindow) {
  // Widened with its sign: X window ids fit in 31 bits, so nothing is lost.
  return PreviewWindowSet(_bsChannelID, static_cast<LONGLONG>(_lParentWindow));
}

STDMETHODIMP CPreview::PreviewFullScreen(BSTR _bsChannelID, INT _bFullScreen, INT _nDisplay) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  return m_window.FullScreenSet(_bFullScreen != 0, _nDisplay);
}

STDMETHODIMP CPreview::PreviewIsFullScreen(BSTR _bsChannelID, INT* _pbFullScreen, INT* _pnDisplay) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  bool on = false;
  int monitor = 0;
  m_window.FullScreenGet(&on, &monitor);
  if (_pbFullScreen) *_pbFullScreen = on ? 1 : 0;
  if (_pnDisplay) *_pnDisplay = monitor;
  return S_OK;
}

STDMETHODIMP CPreview::PreviewAudioVolumeSet(BSTR _bsChannelID, INT _nChannel, DOUBLE _dblAttenuation) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  return m_sound.AttenuationSet(_nChannel, _dblAttenuation);
}

STDMETHODIMP CPreview::PreviewAudioVolumeGet(BSTR _bsChannelID, INT _nChannel, DOUBLE* _pdblAttenuation) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  return m_sound.AttenuationGet(_nChannel, _pdblAttenuation);
}

STDMETHODIMP CPreview::PreviewSetCursor(BSTR _bsChannelID, eKCursorType _eCursor) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  m_window.CursorSet(_eCursor != eKCT_NOCURSOR);
  return S_OK;
}

STDMETHODIMP CPreview::PreviewIsEnabled(BSTR _bsChannelID, INT* _pbAudio, INT* _pbVideo) {
  if (!MainChannel(_bsChannelID)) return kNoChannel;
  if (_pbAudio) *_pbAudio = m_audio.load() ? 1 : 0;
  if (_pbVideo) *_pbVideo = m_video.load() ? 1 : 0;
  return S_OK;
}

// --- properties ---------------------------------------------------------------------

STDMETHODIMP CPreview::PropsGet(BSTR _bsPropName, BSTR* _pbsPropValue) {
  if (Text(_bsPropName) == u"audio_renderer.list") {
    if (!_pbsPropValue) return E_POINTER;
    const std::u16string list = SoundEndpointsText(SoundEndpoints());
    *_pbsPropValue = SysAllocStringLen(list.data(), static_cast<UINT>(list.size()));
    return *_pbsPropValue ? S_OK : E_OUTOFMEMORY;
  }
  return IKPropsImpl<CPreview, IKPropsDual>::PropsGet(_bsPropName, _pbsPropValue);
}

void CPreview::PictureOptionsApply() {
  XMLParse::XMLNodePtr root = PropsRootGet();
  if (!root) return;
  PictureOptions options;
  double crop[4];
  if (CropParse(XMLParse::NodeAttributeStringGet(root.Get(), u"preview.crop", nullptr, nullptr), crop))
    std::copy(crop, crop + 4, options.crop);
  options.keepAspect = XMLParse::NodeAttributeBoolGet(root.Get(), u"maintain_ar", true);
  options.deinterlace = XMLParse::NodeAttributeBoolGet(root.Get(), u"deinterlace", true);
  m_window.OptionsSet(options);
}

// A change reaches the part it is for. A value refused (a crop that does
// not parse, an endpoint not listed, channels that are not numbers) is
// taken back: the previous value stays.
HRESULT CPreview::PropsChangedHook(const OLECHAR* name, const OLECHAR* value, const OLECHAR* previous) {
  const std::u16string n = Text(name);
  const std::u16string v = Text(value);
  HRESULT hr = S_OK;
  if (n == u"preview.crop") {
    double crop[4];
    if (!v.empty() && !CropParse(v, crop)) hr = E_INVALIDARG;
    else PictureOptionsApply();
  } else if (n == u"maintain_ar" || n == u"deinterlace") {
    PictureOptionsApply();
  } else if (n == u"preview.drop_frames") {
    XMLParse::XMLNodePtr root = PropsRootGet();
    m_window.DropWhileDrawing(root && XMLParse::NodeAttributeBoolGet(root.Get(), u"preview.drop_frames", false));
  } else if (n == u"audio_renderer") {
    hr = m_sound.EndpointSet(v);
    if (hr == S_FALSE) hr = S_OK;
  } else if (n == u"preview.audio_channels") {
    hr = m_sound.ChannelsSet(v);
    if (hr == S_FALSE) hr = S_OK;
  } else if (n == u"audio.buffer_size_msec") {
    int ms = 0;
    try {
      ms = std::stoi(std::string(v.begin(), v.end()));
    } catch (...) {
      hr = E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) m_sound.BufferSet(ms);
  } else {
    return E_NOTIMPL;  // kept as set
  }
  if (FAILED(hr))
    if (XMLParse::XMLNodePtr root = PropsRootGet())
      XMLParse::NodeAttributeStringSet(root.Get(), name, previous ? previous : u"", true);
  return hr;
}

// --- start, close and the frame path ----------------------------------------------

STDMETHODIMP CPreview::MediaReceive(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) {
  const HRESULT hr = IKReceiverImpl<CPreview>::MediaReceive(_bsChannelID, _pSender, _pFrame);
  if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return hr;
  CComQIPtr<IKSender_I> sender(_pSender);
  if (!sender) return E_NOINTERFACE;
  return ReceiverFrameIntake(_bsChannelID, _pFrame);
}

HRESULT CPreview::OnObjectStart(IUnknown* source, CComBSTR&, eKState& state) {
  m_running = true;
  if (source) {
    // "preview.pull": the source is read by a kept pull reader.
    XMLParse::XMLNodePtr root = PropsRootGet();
    const bool pull = root && XMLParse::NodeAttributeBoolGet(root.Get(), u"preview.pull", false);
    if (root) XMLParse::NodeAttributeBoolSet(root.Get(), u"pull_mode", pull);
    ReceiverClearMap();
    ReceiverPull().PullStop();
    const HRESULT hr = ReceiverChannelAdd(source, nullptr, CComBSTR(u"rate_control=0"));
    if (FAILED(hr)) {
      m_running = false;
      return hr;
    }
  }
  state = eKS_Running;
  return S_OK;
}

HRESULT CPreview::OnObjectClose() {
  m_running = false;
  ReceiverPull().PullStop();
  ReceiverClearMap();
  m_window.Close();
  m_sound.Close();
  return S_OK;
}

HRESULT CPreview::ReceiverFrameIntake(BSTR, IKFrame_I* frameIn) {
  if (!frameIn) return E_INVALIDARG;
  CComPtr<IKFrame_I> frame(frameIn);
  CComPtr<IKFrame_I> processed;
  if (SUCCEEDED(PluginChainRun(GetUnknown(), frame, &processed)) && processed) frame = processed;
  Count(u"preview.frames");
  if (m_video.load()) m_window.FramePut(frame);
  // A sender takes a preview that was handed sound for its pace (the sound
  // endpoint waits for room); sound that no stream played paced nothing,
  // and the answer says so, so the source keeps its own clock instead of
  // running as fast as it can.
  bool unpaced = false;
  INT samples = 0;
  BYTE* audio = nullptr;
  const K_AV_PROPS props = KXFrameAVPropsGet(frame, &samples, nullptr, &audio);
  if (audio && samples > 0) {
    if (m_audio.load()) {
      K_TIME time{};
      frame->FrameTimeGet(&time);
      const bool live = (static_cast<INT32>(time.eFFlags) & eKFF_Live) != 0;
      const HRESULT played = m_sound.Play(audio, samples, props.audProps, live);
      if (played != S_OK) Count(u"preview.audio_dropped");
      unpaced = played == PreviewSound::kSoundNoStream;
    } else {
      unpaced = true;
    }
  }
  // Unchanged to the preview's own output channels and readers, unpaced.
  // (Its "rate_control" is 0: the source's pace, not a clock of its own.)
  const HRESULT sent = Sender_SendMedia(GetUnknown(), frame, 1, 0);
  return sent == S_OK && unpaced ? VFW_S_AUDIO_NOT_RENDERED : sent;
}

}  // namespace preview
