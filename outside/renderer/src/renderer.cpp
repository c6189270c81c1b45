// The renderer: device kinds, formats, the start and close steps and the
// frame path to the line.
#include "renderer.h"

#include <algorithm>

#include <proptree/services.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <transport/proxy.h>
#include <video/framegeometry.h>

namespace renderer {

namespace {

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

HRESULT NameOut(const std::u16string& text, BSTR* out) {
  if (!out) return S_OK;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

bool KindIs(BSTR kind, const OLECHAR* name) { return Text(kind) == name; }

// The property of a line a kind lists the options of.
const OLECHAR* KindProperty(BSTR kind) {
  if (KindIs(kind, kKindLineOut)) return u"line-out";
  if (KindIs(kind, kKindKeying)) return u"keying";
  return nullptr;
}

bool VideoChosen(const K_VID_PROPS& v) { return v.eVideoFormat != 0 && VidPropsCheck(&v, true); }
bool AudioChosen(const K_AUD_PROPS& a) { return a.nChannels != 0 || a.nSamplesPerSec != 0 || a.nBitsPerSample != 0; }

// A frame that did not reach the line because its queue was full is
// dropped; any other refusal is the line's failure.
bool LineFailed(HRESULT hr) { return FAILED(hr) && hr != E_OUTOFMEMORY && hr != VFW_E_ENUM_OUT_OF_SYNC; }

constexpr OLECHAR kDevicePrefix[] = u"device::";

}  // namespace

CRenderer::CRenderer() { InitializeSRWLock(&m_lineLock); }

HRESULT CRenderer::FinalConstruct() {
  return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
}

void CRenderer::FinalRelease() {
  m_running = false;
  ReceiverPull().PullStop();
  ReceiverClearMap();
  LineRelease();
  m_pUnkMarshaler.Release();
}

// --- the lines ------------------------------------------------------------------

const std::vector<LineEntry>& CRenderer::LinesLocked() {
  if (!m_linesListed) {
    m_lines = LinesEnumerate();
    m_linesListed = true;
  }
  return m_lines;
}

std::vector<std::u16string> CRenderer::KindList(const OLECHAR* kind, bool* known) {
  std::vector<std::u16string> list;
  *known = true;
  const std::u16string k(kind ? kind : u"");
  if (k == kKindLines) {
    std::vector<LineEntry> lines;
    {
      CritSecGuard g(m_lock.Section());
      lines = LinesLocked();
    }
    for (const LineEntry& e : lines) list.push_back(e.name);
    return list;
  }
  const OLECHAR* property = k == kKindLineOut ? u"line-out" : k == kKindKeying ? u"keying" : nullptr;
  if (!property) {
    *known = false;
    return list;
  }
  Line line = LineGet();
  return PropertyOptions(line.props, property);
}

CRenderer::Line CRenderer::LineGet() {
  CritSecGuard g(m_lock.Section());
  return m_line;
}

void CRenderer::FormatListsBuild(FormatLists& lists, IKXFormat* format) {
  lists = FormatLists{};
  lists.built = true;
  if (!format) return;
  INT n = 0;
  if (SUCCEEDED(format->FormatVideoGetCount(eKFT_Output, &n)))
    for (INT i = 0; i < n; ++i) {
      K_VID_PROPS v{};
      CComBSTR name;
      if (format->FormatVideoGetByIndex(eKFT_Output, i, &v, &name) != S_OK) continue;
      lists.video.push_back(v);
      lists.videoNames.push_back(name);
    }
  n = 0;
  if (SUCCEEDED(format->FormatAudioGetCount(eKFT_Output, &n)))
    for (INT i = 0; i < n; ++i) {
      K_AUD_PROPS a{};
      CComBSTR name;
      if (format->FormatAudioGetByIndex(eKFT_Output, i, &a, &name) != S_OK) continue;
      lists.audio.push_back(a);
      lists.audioNames.push_back(name);
    }
}

HRESULT CRenderer::LineChoose(const LineEntry* entry, BSTR params) {
  Line fresh;
  if (entry) {
    fresh.entry = *entry;
    // The same class keeps its object: one object serves all its lines.
    Line current = LineGet();
    if (current.device && IsEqualCLSID(current.entry.clsid, entry->clsid)) {
      fresh.device = current.device;
    } else {
      const HRESULT hr = PlayoutCreate(entry->clsid, &fresh.device);
      if (FAILED(hr) || !fresh.device) return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
    }
    fresh.device.QueryInterface(&fresh.receiver);
    fresh.device.QueryInterface(&fresh.props);
    fresh.device.QueryInterface(&fresh.format);
    if (!fresh.receiver) return E_NOINTERFACE;
  }
  SRWGuard line(&m_lineLock, true);  // no put runs meanwhile
  Line old = LineGet();
  if (old.device) old.device->DeviceClose();
  if (fresh.device) {
    const HRESULT hr = fresh.device->DeviceSet(0, fresh.entry.index, params);
    if (FAILED(hr)) return hr;
  }
  FormatLists lists;
  FormatListsBuild(lists, fresh.format);
  CritSecGuard g(m_lock.Section());
  m_line = fresh;
  m_lineChosen = entry != nullptr;
  m_lineParams = params;
  m_lists = std::move(lists);
  m_video = K_VID_PROPS{};
  m_audio = K_AUD_PROPS{};
  m_firstSeen = false;
  return S_OK;
}

void CRenderer::LineRelease() {
  SRWGuard line(&m_lineLock, true);
  Line old;
  {
    CritSecGuard g(m_lock.Section());
    old = m_line;
    m_line.device.Release();
    m_line.receiver.Release();
    m_line.props.Release();
    m_line.format.Release();
  }
  if (old.device) old.device->DeviceClose();
}

HRESULT CRenderer::LineReopen() {
  LineEntry entry;
  CComBSTR params;
  CComPtr<IKXDevice> held;
  K_VID_PROPS video;
  K_AUD_PROPS audio;
  {
    CritSecGuard g(m_lock.Section());
    if (!m_lineChosen) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
    entry = m_line.entry;
    params = m_lineParams;
    held = m_line.device;
    video = m_video;
    audio = m_audio;
  }
  // Chosen and held: opened again (a close stopped it).
  if (held) return held->DeviceSet(0, entry.index, params);
  // Let go at a close: made anew, with the formats chosen before.
  const HRESULT hr = LineChoose(&entry, params);
  if (FAILED(hr)) return hr;
  CritSecGuard g(m_lock.Section());
  m_video = video;
  m_audio = audio;
  return S_OK;
}

// --- IKDevice ------------------------------------------------------------------

STDMETHODIMP CRenderer::DeviceGetCount(INT nTypesEnum, BSTR bsKind, INT* pnCount) {
  if (!pnCount) return E_POINTER;
  *pnCount = 0;
  if (nTypesEnum != 0) {  // the kinds themselves
    *pnCount = 3;
    return S_OK;
  }
  bool known = false;
  const std::vector<std::u16string> list = KindList(bsKind, &known);
  if (!known) return E_INVALIDARG;
  *pnCount = static_cast<INT>(list.size());
  return S_OK;
}

STDMETHODIMP CRenderer::DeviceGetByIndex(INT nTypesEnum, BSTR bsKind, INT nIndex, BSTR* pbsName,
                                         BSTR* pbsXMLDescription) {
  if (pbsXMLDescription) *pbsXMLDescription = nullptr;
  if (nTypesEnum != 0) {
    static const OLECHAR* const kinds[] = {kKindLines, kKindLineOut, kKindKeying};
    if (nIndex < 0 || nIndex >= 3) return E_INVALIDARG;
    return NameOut(kinds[nIndex], pbsName);
  }
  bool known = false;
  const std::vector<std::u16string> list = KindList(bsKind, &known);
  if (!known) return E_INVALIDARG;
  if (nIndex < 0 || nIndex >= static_cast<INT>(list.size())) return E_INVALIDARG;
  return NameOut(list[static_cast<size_t>(nIndex)], pbsName);
}

STDMETHODIMP CRenderer::DeviceSet(BSTR bsKind, BSTR bsName, BSTR bsParams) {
  const std::u16string name = Text(bsName);
  if (KindIs(bsKind, kKindLines)) {
    if (name.empty()) return LineChoose(nullptr, nullptr);  // nothing chosen
    LineEntry entry;
    bool found = false;
    {
      CritSecGuard g(m_lock.Section());
      for (const LineEntry& e : LinesLocked())
        if (e.name == name) {
          entry = e;
          found = true;
          break;
        }
    }
    if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return LineChoose(&entry, bsParams);
  }
  const OLECHAR* property = KindProperty(bsKind);
  if (!property) return E_INVALIDARG;
  if (name.empty()) return S_FALSE;
  Line line = LineGet();
  if (!line.props) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
  const std::vector<std::u16string> options = PropertyOptions(line.props, property);
  if (std::find(options.begin(), options.end(), name) == options.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  const HRESULT hr = line.props->PropsSet(CComBSTR(property), bsName);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CRenderer::DeviceGet(BSTR bsKind, BSTR* pbsName, BSTR* pbsXMLDescription) {
  if (pbsXMLDescription) *pbsXMLDescription = nullptr;
  if (!pbsName) return E_POINTER;
  *pbsName = nullptr;
  Line line = LineGet();
  bool chosen;
  {
    CritSecGuard g(m_lock.Section());
    chosen = m_lineChosen;
  }
  if (KindIs(bsKind, kKindLines)) return NameOut(chosen ? line.entry.name : std::u16string(), pbsName);
  const OLECHAR* property = KindProperty(bsKind);
  if (!property) return E_INVALIDARG;
  if (!line.props) return NameOut(std::u16string(), pbsName);
  CComBSTR value;
  line.props->PropsGet(CComBSTR(property), &value);
  return NameOut(Text(value), pbsName);
}

// --- IKFormat ------------------------------------------------------------------

STDMETHODIMP CRenderer::FormatVideoGetCount(eKFormatType eType, INT* pnCount) {
  if (eType < 0 || eType > 3) return E_INVALIDARG;
  if (!pnCount) return E_POINTER;
  CritSecGuard g(m_lock.Section());
  *pnCount = eType == eKFT_Output || eType == eKFT_Convert ? static_cast<INT>(m_lists.video.size()) : 0;
  return S_OK;
}

STDMETHODIMP CRenderer::FormatVideoGetByIndex(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps,
                                              BSTR* pbsName) {
  if (eType < 0 || eType > 3) return E_INVALIDARG;
  CritSecGuard g(m_lock.Section());
  if ((eType != eKFT_Output && eType != eKFT_Convert) || nIndex < 0 ||
      nIndex >= static_cast<INT>(m_lists.video.size()))
    return S_FALSE;
  if (pVidProps) *pVidProps = m_lists.video[static_cast<size_t>(nIndex)];
  if (pbsName) return m_lists.videoNames[static_cast<size_t>(nIndex)].CopyTo(pbsName);
  return S_OK;
}

STDMETHODIMP CRenderer::FormatVideoSet(eKFormatType eType, const K_VID_PROPS* pVidProps) {
  if (eType != eKFT_Output && eType != eKFT_Convert) return E_INVALIDARG;
  // The list's "<Auto/Not Specified>" entry (a record with nothing set)
  // takes the choice back: the frames' own format is played.
  if (pVidProps && VidPropsIsSet(pVidProps) && !VidPropsCheck(pVidProps, true)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (pVidProps && pVidProps->fccType != 0 && !FourccIsAccepted(pVidProps->fccType)) return VFW_E_TYPE_NOT_ACCEPTED;
  CritSecGuard g(m_lock.Section());
  m_video = pVidProps ? *pVidProps : K_VID_PROPS{};
  return S_OK;
}

STDMETHODIMP CRenderer::FormatVideoGet(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) {
  if (eType < 0 || eType > 3) return E_INVALIDARG;
  CritSecGuard g(m_lock.Section());
  K_VID_PROPS record = eType == eKFT_Input ? m_input.vidProps : eType == eKFT_Override ? K_VID_PROPS{} : m_video;
  if (pVidProps) *pVidProps = record;
  int index = -1;
  for (size_t i = 0; i < m_lists.video.size(); ++i)
    if (VideoPropsEqual(&m_lists.video[i], &record, 0, 0)) {
      index = static_cast<int>(i);
      break;
    }
  if (pnIndex) *pnIndex = index;
  if (pbsName) {
    OLECHAR text[128];
    *pbsName = SysAllocString(index >= 0 ? m_lists.videoNames[static_cast<size_t>(index)].m_str
                                         : VideoFormatDisplayName(&record, text));
  }
  return VideoChosen(record) ? S_OK : S_FALSE;
}

STDMETHODIMP CRenderer::FormatAudioGetCount(eKFormatType eType, INT* pnCount) {
  if (eType < 0 || eType > 3) return E_INVALIDARG;
  if (!pnCount) return E_POINTER;
  CritSecGuard g(m_lock.Section());
  *pnCount = eType == eKFT_Output || eType == eKFT_Convert ? static_cast<INT>(m_lists.audio.size()) : 0;
  return S_OK;
}

STDMETHODIMP CRenderer::FormatAudioGetByIndex(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps,
                                              BSTR* pbsName) {
  if (eType < 0 || eType > 3) return E_INVALIDARG;
  CritSecGuard g(m_lock.Section());
  if ((eType != eKFT_Output && eType != eKFT_Convert) || nIndex < 0 ||
      nIndex >= static_cast<INT>(m_lists.audio.size()))
    return S_FALSE;
  if (pAudProps) *pAudProps = m_lists.audio[static_cast<size_t>(nIndex)];
  if (pbsName) return m_lists.audioNames[static_cast<size_t>(nIndex)].CopyTo(pbsName);
  return S_OK;
}

STDMETHODIMP CRenderer::FormatAudioSet(eKFormatType eType, const K_AUD_PROPS* pAudProps) {
  if (eType != eKFT_Output && eType != eKFT_Convert) return E_INVALIDARG;
  if (pAudProps && pAudProps->nChannels >= 0 && AudioChosen(*pAudProps) && !AudPropsCheck(pAudProps, true))
    return VFW_E_TYPE_NOT_ACCEPTED;
  CritSecGuard g(m_lock.Section());
  m_audio = pAudProps ? *pAudProps : K_AUD_PROPS{};
  return S_OK;
}

STDMETHODIMP CRenderer::FormatAudioGet(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) {
  if (eType < 0 || eType > 3 || eType == eKFT_Override) return E_INVALIDARG;
  CritSecGuard g(m_lock.Section());
  const K_AUD_PROPS record = eType == eKFT_Input ? m_input.audProps : m_audio;
  if (pAudProps) *pAudProps = record;
  int index = -1;
  for (size_t i = 0; i < m_lists.audio.size(); ++i) {
    const K_AUD_PROPS& a = m_lists.audio[i];
    if (a.nChannels == record.nChannels && a.nSamplesPerSec == record.nSamplesPerSec &&
        a.nBitsPerSample == record.nBitsPerSample) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (pnIndex) *pnIndex = index;
  if (pbsName) {
    OLECHAR text[128];
    *pbsName = SysAllocString(index >= 0 ? m_lists.audioNames[static_cast<size_t>(index)].m_str
                                         : AudioFormatDisplayName(&record, text));
  }
  return AudioChosen(record) ? S_OK : S_FALSE;
}

// --- properties ---------------------------------------------------------------

// "device::<name>" is the chosen line's own property <name>.
HRESULT CRenderer::PropsClassTargetGet(CComBSTR& name, PropsOp, REFIID iid, void** out) {
  *out = nullptr;
  const std::u16string n = Text(name);
  const size_t prefix = std::char_traits<OLECHAR>::length(kDevicePrefix);
  if (n.size() <= prefix || n.compare(0, prefix, kDevicePrefix) != 0) return S_FALSE;
  Line line = LineGet();
  if (!line.device) return S_FALSE;
  if (FAILED(line.device->QueryInterface(iid, out)) || !*out) return S_FALSE;
  name = n.substr(prefix).c_str();
  return S_OK;
}

// --- start, close and the frame path ---------------------------------------------

HRESULT CRenderer::OnObjectStart(IUnknown* source, CComBSTR&, eKState& state) {
  if (!source) return E_INVALIDARG;
  CComPtr<IKSender_I> sender;
  CComPtr<IKSource> pulled;
  source->QueryInterface(__uuidof(IKSender_I), reinterpret_cast<void**>(&sender));
  source->QueryInterface(__uuidof(IKSource), reinterpret_cast<void**>(&pulled));
  if (!sender && !pulled) return E_NOINTERFACE;
  HRESULT hr = LineReopen();
  if (FAILED(hr)) return hr;
  {
    CritSecGuard g(m_lock.Section());
    if (!m_line.receiver) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
    m_firstSeen = false;
  }
  m_running = true;
  CComBSTR channel;
  hr = ReceiverChannelAdd(source, &channel, CComBSTR(u"rate_control=1"));
  if (FAILED(hr)) {
    m_running = false;
    return hr;
  }
  {
    CritSecGuard g(m_lock.Section());
    m_channel = channel;
  }
  state = eKS_Running;
  return S_OK;
}

HRESULT CRenderer::OnObjectClose() {
  m_running = false;
  ReceiverPull().PullStop();
  ReceiverClearMap();
  LineRelease();  // waits for a put in progress
  return S_OK;
}

void CRenderer::Count(const OLECHAR* name) {
  if (XMLParse::XMLNodePtr stat = StatisticsNodeGet()) XMLParse::PropsCounterAdd(stat.Get(), name, int64_t{1});
}

HRESULT CRenderer::ReceiverFrameIntake(BSTR, IKFrame_I* frameIn) {
  if (!frameIn) return E_INVALIDARG;
  if (!m_running.load()) return VFW_E_NOT_RUNNING;
  CComPtr<IKFrame_I> frame(frameIn);
  const K_AV_PROPS input = KXFrameAVPropsGet(frame);
  K_AV_PROPS target{};
  {
    CritSecGuard g(m_lock.Section());
    m_input = input;
    if (!m_firstSeen) {
      m_first = input;
      m_firstSeen = true;
    }
    target.vidProps = VideoChosen(m_video) ? m_video : m_first.vidProps;
    target.audProps = AudioChosen(m_audio) ? m_audio : m_first.audProps;
  }
  XMLParse::XMLNodePtr root = PropsRootGet();
  // The crop, then the conversion (which scales the cut to the line's size).
  if (root) {
    CComPtr<IKFrame_I> cropped;
    uint32_t refused = 0;
    if (SUCCEEDED(video::FrameGeometryApply(frame, nullptr, &cropped, root.Get(), video::eGS_Crop, &refused)) &&
        cropped && cropped != frame) {
      video::FrameAudioCarry(frame, cropped);  // the cut holds the picture only
      frame = cropped;
    }
    if (refused) Count(u"render.crop_refused");
  }
  std::deque<CComPtr<IKFrame_I>> converted;
  const HRESULT conv = FormatConvert(m_convertPart, m_converter, root, frame, &target, converted, false, 1.0, false);
  if (FAILED(conv)) Count(u"render.convert_failed");
  if (conv != S_OK || converted.empty()) converted.assign(1, frame);
  HRESULT result = S_OK;
  for (CComPtr<IKFrame_I>& f : converted) {
    CComPtr<IKFrame_I> processed;
    if (SUCCEEDED(PluginChainRun(GetUnknown(), f, &processed)) && processed) f = processed;
    CComQIPtr<IKXFrame> out(f);
    if (!out) continue;
    SRWGuard line(&m_lineLock, false);
    if (!m_running.load()) return VFW_E_NOT_RUNNING;
    CComPtr<IKXReceiver> receiver;
    {
      CritSecGuard g(m_lock.Section());
      receiver = m_line.receiver;
    }
    if (!receiver) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
    const HRESULT hr = receiver->ReceiverFramePut(out, -1, nullptr);
    if (SUCCEEDED(hr)) {
      ++m_framesPut;
      Count(u"render.frames");
      continue;
    }
    if (!LineFailed(hr)) {
      Count(u"render.dropped");
      continue;
    }
    Count(u"render.failed");
    if (StateGet() != eKS_Error) {
      StateSet(eKS_Error);
      this->ObjectEventFire(u"", u"error", u"line failed", GetUnknown(), false);
    }
    result = hr;
  }
  return result;
}

}  // namespace renderer
