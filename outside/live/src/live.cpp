// The live input: device kinds, the line choice, formats, the start and
// close steps, the reader on the line and the frame path.
#include "live.h"

#include <algorithm>

#include <audio/wasapi.h>
#include <caldreaudio.h>
#include <object/propsutil.h>
#include <proptree/services.h>
#include <runtime/runtimeobj.h>
#include <runtime/frameaccess.h>
#include <runtime/valuetext.h>

namespace live {

namespace {

using FormatBase = IKFormatImpl<CLive, FormatTraitsDefault>;

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

HRESULT NameOut(const std::u16string& text, BSTR* out) {
  if (!out) return S_OK;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

constexpr const OLECHAR* kKinds[] = {kKindVideo, kKindVideoLineIn, kKindAudio, kKindExtAudio, kKindAudioLineIn};
constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
constexpr OLECHAR kLineIn[] = u"line-in";
constexpr OLECHAR kExtAudioKey[] = u"external_audio";
constexpr HRESULT kNoLine = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
constexpr HRESULT kNotListed = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The line's reader waits this long for a frame before it looks again at
// its run flag and its source (100 ns units: 100 ms).
constexpr LONGLONG kReaderWait = 1000000;

// The type-1 names of a line (its audio choice).
std::vector<std::u16string> AudioNames(IKXDevice* device) {
  std::vector<std::u16string> names;
  if (!device) return names;
  INT n = 0;
  if (FAILED(device->DeviceGetCount(1, &n))) return names;
  for (INT i = 0; i < n; ++i) {
    CComBSTR name;
    if (SUCCEEDED(device->DeviceGetByIndex(1, i, &name, nullptr))) names.push_back(Text(name));
  }
  return names;
}

// A get failure that only means "no frame yet" or "look again".
bool ReaderRetry(HRESULT hr) {
  return hr == S_FALSE || hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT) || hr == E_ABORT ||
         hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

void ReaderRemove(IKXSource_I* source, LONGLONG& reader) {
  if (source && reader > 0) source->SourceFrameGetByFlags(&reader, nullptr, 0, CComBSTR(u"remove_reader"));
  reader = 0;
}

// The endpoint behind an external-audio choice whose input ports can be
// listed: a capture endpoint of the list (the loopback entry has none).
CComPtr<IMMDevice> PortedEndpoint(const std::u16string& name) {
  if (name.empty() || name == kNone || name == kWSDefaultLoopbackName) return nullptr;
  KAudioWASAPI::DeviceList list;
  if (FAILED(KAudioWASAPI::DeviceListBuild(eWS_Capture, list))) return nullptr;
  const int i = KAudioWASAPI::DeviceFind(list, name.c_str());
  return i < 0 ? nullptr : list[static_cast<size_t>(i)].device;
}

}  // namespace

const std::vector<CLSID>& CaptureClasses() {
  static const std::vector<CLSID> classes = {CLSID_KXCaptureDC,      CLSID_KXCaptureBF,  CLSID_KXCaptureQZ2,
                                             CLSID_KXCaptureDT,      CLSID_KXCaptureMW,  CLSID_KXCaptureYN,
                                             CLSID_KXCaptureWindows, CLSID_KXCaptureTest};
  return classes;
}

// --- the reader ----------------------------------------------------------------

void CLinePull::PullThreadBody() {
  CComPtr<IKXSource_I> last;
  LONGLONG reader = 0;
  while (ThreadRunning()) {
    CComPtr<IUnknown> held = PullSourceGet();
    CComQIPtr<IKXSource_I> source(held);
    if (source != last) {
      ReaderRemove(last, reader);
      last = source;
    }
    if (!source) {
      WaitForSingleObject(ThreadWakeEvent(), INFINITE);
      continue;
    }
    if (reader == 0) {
      // A new reader: every frame in order, a few queued behind the one taken.
      const HRESULT hr = source->SourceFrameGetByFlags(&reader, nullptr, 0, CComBSTR(u"buffers=8"));
      if (FAILED(hr) || reader == 0) {
        owner_->LineFailed(FAILED(hr) ? hr : E_UNEXPECTED);
        PullSourceSet(nullptr);
        continue;
      }
    }
    CComPtr<IKXFrame> frame;
    const HRESULT hr = source->SourceFrameGetByFlags(&reader, &frame, kReaderWait, nullptr);
    if (hr == S_OK && frame) {
      owner_->LineFrameIntake(frame);
      continue;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) reader = 0;  // the source let the reader go
    if (ReaderRetry(hr)) continue;
    // The line ended or broke: the source is let go until a new one comes.
    if (PullSourceGet() == held) {
      owner_->LineFailed(FAILED(hr) ? hr : E_UNEXPECTED);
      PullSourceSet(nullptr);
    }
  }
  ReaderRemove(last, reader);
}

// --- construction --------------------------------------------------------------

CLive::CLive() : m_pull(this), m_converter(this) {}

HRESULT CLive::FinalConstruct() {
  m_objectNode = PropsNodeGet(u"object");  // the packer starts stopped: frames are refused until a start
  {
    // The preview object, created under the host's manifest.
    ActCtxScope context;
    CComPtr<IKObject> preview;
    CoCreateInstance(CLSID_KPreview, nullptr, CLSCTX_ALL, __uuidof(IKObject), reinterpret_cast<void**>(&preview));
    m_preview = preview;
  }
  return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
}

void CLive::FinalRelease() {
  m_running = false;
  m_pull.PullStop();
  ProxyConverterStop();
  PackerStop();
  SenderDisconnectAll();
  ExtAudioClear();
  Line old;
  {
    CritSecGuard g(m_lineLock.Section());
    old = m_line;
    m_line = Line{};
    m_container.Release();
  }
  if (old.device) old.device->DeviceClose();
  if (m_preview) m_preview->ObjectClose();
  m_preview.Release();
  m_pUnkMarshaler.Release();
}

// --- the preview -------------------------------------------------------------------

HRESULT CLive::PreviewTargetGet(IKPreview** out) {
  if (!m_preview) return E_NOINTERFACE;
  return m_preview->QueryInterface(__uuidof(IKPreview), reinterpret_cast<void**>(out));
}

HRESULT CLive::PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
  if (!m_preview) return S_OK;
  if (!name || !*name) {  // the whole tree was set: the preview's settings it holds go on
    PropsApplyToObject(PropsNodeGet(), m_preview, kPreviewNames, nullptr, false, true);
    return S_OK;
  }
  if (!PreviewNameIs(name)) return S_OK;
  CComQIPtr<IKProps> props(m_preview);
  return props ? props->PropsSet(CComBSTR(name), CComBSTR(value ? value : u"")) : S_OK;
}

// The preview follows the input: pulling from it with "preview.pull", else
// fed as the sender's "_preview_" channel at the input's own pace.
void CLive::PreviewStart() {
  if (!m_preview) return;
  if (OwnerPropBool(this, u"preview.pull", false)) {
    m_preview->ObjectStart(GetUnknown());
    return;
  }
  CComQIPtr<IKReceiver_I> receiver(m_preview);
  if (receiver) SenderChannelAddDirect(receiver, CComBSTR(u"_preview_"), CComBSTR(u"rate_control=0"), nullptr);
}

void CLive::PreviewClose() {
  SenderChannelRemove(CComBSTR(u"_preview_"));
  if (m_preview) m_preview->ObjectClose();
}

void CLive::Count(const OLECHAR* name) {
  if (XMLParse::XMLNodePtr stat = StatisticsNodeGet()) XMLParse::PropsCounterAdd(stat.Get(), name, 1);
}

// --- the lines -------------------------------------------------------------------

const std::vector<DeviceLineEntry>& CLive::LinesLocked() {
  if (!m_linesListed) {
    m_lines = DeviceLinesEnumerate(CaptureClasses());
    m_linesListed = true;
  }
  return m_lines;
}

CLive::Line CLive::LineGet() {
  CritSecGuard g(m_lineLock.Section());
  return m_line;
}

std::vector<std::u16string> CLive::KindList(const std::u16string& kind, bool* known) {
  std::vector<std::u16string> list;
  *known = true;
  if (kind == kKindVideo) {
    CritSecGuard g(m_lineLock.Section());
    for (const DeviceLineEntry& e : LinesLocked()) list.push_back(e.name);
    return list;
  }
  if (kind == kKindVideoLineIn) return DeviceLinePropertyOptions(LineGet().props, kLineIn);
  if (kind == kKindAudio) return AudioNames(LineGet().device);
  if (kind == kKindExtAudio) {
    list.push_back(kNone);
    KAudioWASAPI::DeviceNamesGet(eWS_Capture_n_LoopbackDefault, list);  // none when the server is gone
    return list;
  }
  if (kind == kKindAudioLineIn) {
    std::vector<caldre::audio::EndpointPort> ports;
    if (CComPtr<IMMDevice> endpoint = PortedEndpoint(ExtAudioChoice()))
      caldre::audio::EndpointPortsGet(endpoint, &ports, nullptr);
    for (const auto& p : ports) list.push_back(p.description);
    return list;
  }
  *known = false;
  return list;
}

HRESULT CLive::LineMake(const DeviceLineEntry& entry, BSTR params, const Line* reuse, Line* out) {
  out->entry = entry;
  // The same class keeps its object: one object serves all its lines.
  if (reuse && reuse->device && IsEqualCLSID(reuse->entry.clsid, entry.clsid)) {
    out->device = reuse->device;
  } else {
    const HRESULT hr = DeviceLineObjectCreate(entry.clsid, &out->device);
    if (FAILED(hr) || !out->device) return FAILED(hr) ? hr : kNoLine;
  }
  out->device.QueryInterface(&out->props);
  out->device.QueryInterface(&out->format);
  CComPtr<IKXSource_I> source;
  if (FAILED(out->device.QueryInterface(&source)) || !source) return E_NOINTERFACE;
  out->source = source;
  const HRESULT hr = out->device->DeviceSet(0, entry.index, params);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CLive::LineRun(const Line& line) {
  const HRESULT hr = line.device->DeviceOpen(nullptr, nullptr);
  if (FAILED(hr)) return hr;
  m_pull.PullStart(line.source, u"live");
  return S_OK;
}

HRESULT CLive::LineChoose(const DeviceLineEntry* entry, BSTR params) {
  CritSecGuard change(m_changeLock.Section());
  Line old = LineGet();
  Line fresh;
  if (entry) {
    const bool sameObject = old.device && IsEqualCLSID(old.entry.clsid, entry->clsid);
    if (sameObject) m_pull.PullSourceSet(nullptr);  // the reader leaves the object before its line changes
    const HRESULT hr = LineMake(*entry, params, &old, &fresh);
    if (FAILED(hr)) {
      // The class's object closed its running line before the new one
      // failed to open: the input has no line left.
      if (sameObject && m_running.load()) LineFailed(hr);
      return hr;
    }
    AudioApply(fresh.device);
    if (m_running.load()) {
      const HRESULT run = LineRun(fresh);
      if (FAILED(run)) {
        LineFailed(run);
        return run;
      }
    }
  } else {
    m_pull.PullSourceSet(nullptr);
  }
  {
    CritSecGuard g(m_lineLock.Section());
    m_line = fresh;
    m_lineChosen = entry != nullptr;
    m_lineParams = params;
  }
  // The old line goes once the reader has the new one (or none).
  if (old.device && old.device != fresh.device) old.device->DeviceClose();
  return S_OK;
}

void CLive::AudioApply(IKXDevice* device) {
  std::u16string choice;
  {
    CritSecGuard g(m_lineLock.Section());
    choice = m_audioChoice;
  }
  if (choice.empty() || !device) return;
  const std::vector<std::u16string> names = AudioNames(device);
  auto it = std::find(names.begin(), names.end(), choice);
  if (it != names.end()) device->DeviceSet(1, static_cast<INT>(it - names.begin()), nullptr);
}

HRESULT CLive::AudioChoose(const std::u16string& name) {
  if (name.empty() || name == kNone) return S_FALSE;
  Line line = LineGet();
  if (!line.device) return kNoLine;
  const std::vector<std::u16string> names = AudioNames(line.device);
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return kNotListed;
  const HRESULT hr = line.device->DeviceSet(1, static_cast<INT>(it - names.begin()), nullptr);
  if (FAILED(hr)) return hr;
  CritSecGuard g(m_lineLock.Section());
  m_audioChoice = name;
  return S_OK;
}

std::u16string CLive::ExtAudioChoice() { return XMLParse::NodeAttributeStringGet(m_objectNode.Get(), kExtAudioKey); }

HRESULT CLive::ExtAudioChoose(const std::u16string& name) {
  std::u16string chosen;
  if (!name.empty() && name != kNone) {
    bool known = false;
    const std::vector<std::u16string> list = KindList(kKindExtAudio, &known);
    if (std::find(list.begin() + 1, list.end(), name) == list.end()) return kNotListed;
    chosen = name;
  }
  XMLParse::NodeAttributeStringSet(m_objectNode.Get(), kExtAudioKey, chosen.c_str());
  if (m_running.load()) {
    K_AUD_PROPS audio = FormatRecordGet(eKFT_Output).audProps;
    ExtAudioSync(m_objectNode.Get(), kExtAudioKey, audio.nChannels > 0 ? &audio : nullptr);
  }
  return S_OK;
}

// --- IKDevice ----------------------------------------------------------------------

STDMETHODIMP CLive::DeviceGetCount(INT nTypesEnum, BSTR bsKind, INT* pnCount) {
  if (!pnCount) return E_POINTER;
  *pnCount = 0;
  if (nTypesEnum != 0) {  // the kinds themselves
    *pnCount = kKindCount;
    return S_OK;
  }
  bool known = false;
  const std::vector<std::u16string> list = KindList(Text(bsKind), &known);
  if (!known) return E_INVALIDARG;
  *pnCount = static_cast<INT>(list.size());
  return S_OK;
}

STDMETHODIMP CLive::DeviceGetByIndex(INT nTypesEnum, BSTR bsKind, INT nIndex, BSTR* pbsName, BSTR* pbsXMLDescription) {
  if (pbsXMLDescription) *pbsXMLDescription = nullptr;
  if (nTypesEnum != 0) {
    if (nIndex < 0 || nIndex >= kKindCount) return E_INVALIDARG;
    return NameOut(kKinds[nIndex], pbsName);
  }
  bool known = false;
  const std::vector<std::u16string> list = KindList(Text(bsKind), &known);
  if (!known) return E_INVALIDARG;
  if (nIndex < 0 || nIndex >= static_cast<INT>(list.size())) return E_INVALIDARG;
  return NameOut(list[static_cast<size_t>(nIndex)], pbsName);
}

STDMETHODIMP CLive::DeviceSet(BSTR bsKind, BSTR bsName, BSTR bsParams) {
  const std::u16string kind = Text(bsKind);
  const std::u16string name = Text(bsName);
  if (kind == kKindVideo) {
    if (name.empty() || name == kNone) return LineChoose(nullptr, nullptr);  // nothing chosen
    DeviceLineEntry entry;
    bool found = false;
    {
      CritSecGuard g(m_lineLock.Section());
      for (const DeviceLineEntry& e : LinesLocked())
        if (e.name == name) {
          entry = e;
          found = true;
          break;
        }
    }
    if (!found) return kNotListed;
    return LineChoose(&entry, bsParams);
  }
  if (kind == kKindVideoLineIn) return name.empty() || name == kNone ? S_FALSE : PropsSet(CComBSTR(kLineIn), bsName);
  if (kind == kKindAudio) return AudioChoose(name);
  if (kind == kKindExtAudio) return ExtAudioChoose(name);
  if (kind == kKindAudioLineIn) return AudioLineInChoose(name);
  return E_INVALIDARG;
}

HRESULT CLive::AudioLineInChoose(const std::u16string& name) {
  if (name.empty() || name == kNone) return S_FALSE;
  CComPtr<IMMDevice> endpoint = PortedEndpoint(ExtAudioChoice());
  if (!endpoint) return kNotListed;
  std::vector<caldre::audio::EndpointPort> ports;
  const HRESULT hr = caldre::audio::EndpointPortsGet(endpoint, &ports, nullptr);
  if (FAILED(hr)) return hr;
  // The first port of that name, as the list shows them in order.
  for (const auto& p : ports)
    if (p.description == name) return caldre::audio::EndpointPortSet(endpoint, p.name);
  return kNotListed;
}

std::u16string CLive::AudioLineInChoice() {
  CComPtr<IMMDevice> endpoint = PortedEndpoint(ExtAudioChoice());
  if (!endpoint) return {};
  std::vector<caldre::audio::EndpointPort> ports;
  std::string active;
  if (FAILED(caldre::audio::EndpointPortsGet(endpoint, &ports, &active))) return {};
  for (const auto& p : ports)
    if (p.name == active) return p.description;
  return {};
}

STDMETHODIMP CLive::DeviceGet(BSTR bsKind, BSTR* pbsName, BSTR* pbsXMLDescription) {
  if (pbsXMLDescription) *pbsXMLDescription = nullptr;
  if (!pbsName) return E_POINTER;
  *pbsName = nullptr;
  const std::u16string kind = Text(bsKind);
  Line line;
  bool chosen;
  {
    CritSecGuard g(m_lineLock.Section());
    line = m_line;
    chosen = m_lineChosen;
  }
  if (kind == kKindVideo) return NameOut(chosen ? line.entry.name : std::u16string(), pbsName);
  if (kind == kKindVideoLineIn) {
    CComBSTR value;
    if (line.props) line.props->PropsGet(CComBSTR(kLineIn), &value);
    return NameOut(Text(value), pbsName);
  }
  if (kind == kKindAudio) {
    CComBSTR value;
    if (line.device) line.device->DeviceGet(1, nullptr, &value);
    return NameOut(Text(value), pbsName);
  }
  if (kind == kKindExtAudio) {
    const std::u16string value = ExtAudioChoice();
    return NameOut(value.empty() ? std::u16string(kNone) : value, pbsName);
  }
  if (kind == kKindAudioLineIn) return NameOut(AudioLineInChoice(), pbsName);
  return E_INVALIDARG;
}

// --- IKProps ---------------------------------------------------------------------------

STDMETHODIMP CLive::PropsSet(BSTR bsName, BSTR bsValue) {
  if (Text(bsName) == kLineIn) {
    Line line = LineGet();
    if (!line.props) return kNoLine;
    const std::vector<std::u16string> options = DeviceLinePropertyOptions(line.props, kLineIn);
    if (std::find(options.begin(), options.end(), Text(bsValue)) == options.end()) return kNotListed;
    const HRESULT hr = line.props->PropsSet(bsName, bsValue);
    return FAILED(hr) ? hr : S_OK;
  }
  return IKPropsImpl<CLive, IKPropsDual>::PropsSet(bsName, bsValue);
}

STDMETHODIMP CLive::PropsGet(BSTR bsName, BSTR* pbsValue) {
  if (Text(bsName) == kLineIn) {
    if (!pbsValue) return E_POINTER;
    *pbsValue = nullptr;
    Line line = LineGet();
    if (!line.props) return NameOut(std::u16string(), pbsValue);
    return line.props->PropsGet(bsName, pbsValue);
  }
  return IKPropsImpl<CLive, IKPropsDual>::PropsGet(bsName, pbsValue);
}

// --- IKFormat --------------------------------------------------------------------------

STDMETHODIMP CLive::FormatVideoGetCount(eKFormatType eType, INT* pnCount) {
  if (eType != eKFT_Input) return FormatBase::FormatVideoGetCount(eType, pnCount);
  if (!pnCount) return E_POINTER;
  *pnCount = 0;
  Line line = LineGet();
  return line.format ? line.format->FormatVideoGetCount(eType, pnCount) : S_OK;
}

STDMETHODIMP CLive::FormatVideoGetByIndex(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) {
  if (eType != eKFT_Input) return FormatBase::FormatVideoGetByIndex(eType, nIndex, pVidProps, pbsName);
  Line line = LineGet();
  return line.format ? line.format->FormatVideoGetByIndex(eType, nIndex, pVidProps, pbsName) : S_FALSE;
}

STDMETHODIMP CLive::FormatVideoSet(eKFormatType eType, const K_VID_PROPS* pVidProps) {
  if (eType != eKFT_Input) return FormatBase::FormatVideoSet(eType, pVidProps);
  Line line = LineGet();
  return line.format ? line.format->FormatVideoSet(eType, pVidProps) : kNoLine;
}

STDMETHODIMP CLive::FormatVideoGet(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) {
  if (eType != eKFT_Input) return FormatBase::FormatVideoGet(eType, pVidProps, pnIndex, pbsName);
  Line line = LineGet();
  if (line.format) return line.format->FormatVideoGet(eType, pVidProps, pnIndex, pbsName);
  if (pVidProps) *pVidProps = K_VID_PROPS{};
  if (pnIndex) *pnIndex = -1;
  if (pbsName) *pbsName = nullptr;
  return S_FALSE;
}

STDMETHODIMP CLive::FormatAudioGetCount(eKFormatType eType, INT* pnCount) {
  if (eType != eKFT_Input) return FormatBase::FormatAudioGetCount(eType, pnCount);
  if (!pnCount) return E_POINTER;
  *pnCount = 0;
  Line line = LineGet();
  return line.format ? line.format->FormatAudioGetCount(eType, pnCount) : S_OK;
}

STDMETHODIMP CLive::FormatAudioGetByIndex(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) {
  if (eType != eKFT_Input) return FormatBase::FormatAudioGetByIndex(eType, nIndex, pAudProps, pbsName);
  Line line = LineGet();
  return line.format ? line.format->FormatAudioGetByIndex(eType, nIndex, pAudProps, pbsName) : S_FALSE;
}

STDMETHODIMP CLive::FormatAudioSet(eKFormatType eType, const K_AUD_PROPS* pAudProps) {
  if (eType != eKFT_Input) return FormatBase::FormatAudioSet(eType, pAudProps);
  Line line = LineGet();
  return line.format ? line.format->FormatAudioSet(eType, pAudProps) : kNoLine;
}

STDMETHODIMP CLive::FormatAudioGet(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) {
  if (eType != eKFT_Input) return FormatBase::FormatAudioGet(eType, pAudProps, pnIndex, pbsName);
  Line line = LineGet();
  if (line.format) return line.format->FormatAudioGet(eType, pAudProps, pnIndex, pbsName);
  if (pAudProps) *pAudProps = K_AUD_PROPS{};
  if (pnIndex) *pnIndex = -1;
  if (pbsName) *pbsName = nullptr;
  return S_FALSE;
}

// --- IKContainerLink_I -----------------------------------------------------------------

STDMETHODIMP CLive::ContainerLinkSet(IUnknown* pContainer, INT bStream) {
  CritSecGuard g(m_lineLock.Section());
  m_container = pContainer;
  m_containerStream = pContainer && bStream != 0;
  return S_OK;
}

// --- start and close ------------------------------------------------------------------

HRESULT CLive::OnObjectStart(IUnknown*, CComBSTR& name, eKState& state) {
  CritSecGuard change(m_changeLock.Section());
  Line line;
  DeviceLineEntry entry;
  CComBSTR params;
  {
    CritSecGuard g(m_lineLock.Section());
    if (!m_lineChosen) return kNoLine;
    line = m_line;
    entry = m_line.entry;
    params = m_lineParams;
  }
  if (!line.device) {  // let go at a close: made anew
    const HRESULT hr = LineMake(entry, params, nullptr, &line);
    if (FAILED(hr)) return hr;
    AudioApply(line.device);
    CritSecGuard g(m_lineLock.Section());
    m_line = line;
  }
  // The line's frames enter through the packer's receiver step: its direct
  // pass keeps their times and a crop's size; only a conversion asked with
  // "internal.convert_frame" takes the active converter.
  ProxyInternalModeSet(1);
  PackerStart(nullptr);
  if (name.Length() > 0) SenderNameRegister(name, false);
  if (OwnerPropBool(this, u"external_access", false)) SenderExternalAccessSet(1);
  K_AUD_PROPS audio = FormatRecordGet(eKFT_Output).audProps;
  ExtAudioSync(m_objectNode.Get(), kExtAudioKey, audio.nChannels > 0 ? &audio : nullptr);
  m_running = true;
  const HRESULT hr = LineRun(line);
  if (FAILED(hr)) {
    m_running = false;
    return hr;
  }
  PreviewStart();
  state = eKS_Running;
  return S_OK;
}

HRESULT CLive::OnObjectClose() {
  CritSecGuard change(m_changeLock.Section());
  m_running = false;
  m_pull.PullStop();  // the reader leaves the line
  PreviewClose();
  ProxyConverterStop();
  PackerStop();
  SenderExternalAccessSet(0);
  ExtAudioClear();
  Line old;
  {
    CritSecGuard g(m_lineLock.Section());
    old = m_line;
    // The objects go; the choice stays for the next start.
    m_line.device.Release();
    m_line.props.Release();
    m_line.format.Release();
    m_line.source.Release();
  }
  if (old.device) old.device->DeviceClose();
  StateSet(eKS_Closed);  // a failed line is closed too
  return S_OK;
}

// --- the frame path -------------------------------------------------------------------

HRESULT CLive::LineFrameIntake(IKXFrame* frame) {
  if (!m_running.load()) return VFW_E_NOT_RUNNING;
  CComQIPtr<IKFrame_I> internal(frame);
  if (!internal) return E_NOINTERFACE;
  ++m_framesTaken;
  K_TIME time{};
  internal->FrameTimeGet(&time);
  time.eFFlags = static_cast<eKFrameFlags>(time.eFFlags | eKFF_Live);
  internal->FrameTimeSet(&time);
  ExtAudioProcessFrame(internal);
  K_AV_PROPS format{};
  LONGLONG audio = 0;
  INT bytes = 0;
  Audio_Process(internal, &format, &audio, &bytes);
  const HRESULT hr = MediaReceive(CComBSTR(u"live"), GetUnknown(), internal);
  if (FAILED(hr) && hr != VFW_E_NOT_RUNNING) Count(u"live.frames_failed");
  return hr;
}

HRESULT CLive::OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
  CritSecGuard g(ProxyOutputLock());
  CComPtr<IKFrame_I> out(frame);
  CComPtr<IKFrame_I> processed;
  if (SUCCEEDED(PluginChainRun(GetUnknown(), frame, &processed)) && processed) out = processed;
  // The object's current frame (ObjectFrameGet: frame grabs, the levels of
  // its output audio) and the client's frame callbacks.
  ObjectFrameFire(u"", out, false, true);
  if (m_packerReceiver.load()) IKPackerImpl<CLive>::MediaReceive(channel, sender, out);
  return Sender_SendMedia(GetUnknown(), out, 1, OwnerPropInt(this, u"internal_receiver", 0));
}

void CLive::LineFailed(HRESULT hr) {
  if (!m_running.load()) return;
  StateSet(eKS_Error);
  Count(u"live.line_failed");
  OLECHAR text[16];
  this->ObjectEventFire(u"", u"error", HexText(static_cast<uint32_t>(hr), text, 16), GetUnknown(), false);
}

// --- persistence -------------------------------------------------------------------------

HRESULT CLive::ObjectConfigSave(const OLECHAR*, XMLParse::CoXMLNode* target, const OLECHAR*, XMLParse::CoXMLNode*) {
  if (!target) return E_POINTER;
  XMLParse::XMLNodePtr device = XMLParse::NodeByPathGet(target, u"device", nullptr, true);
  if (!device) return E_OUTOFMEMORY;
  for (const OLECHAR* kind : {kKindVideo, kKindAudio, kKindExtAudio}) {
    CComBSTR value;
    DeviceGet(CComBSTR(kind), &value, nullptr);
    XMLParse::NodeAttributeStringSet(device.Get(), kind, value.m_str ? value.m_str : u"");
  }
  CComBSTR lineIn;
  DeviceGet(CComBSTR(kKindVideoLineIn), &lineIn, nullptr);
  XMLParse::NodeAttributeStringSet(device.Get(), kLineIn, lineIn.m_str ? lineIn.m_str : u"");
  return S_OK;
}

HRESULT CLive::ObjectConfigLoad(const OLECHAR*, XMLParse::CoXMLNode* loaded, const OLECHAR*, XMLParse::CoXMLNode*) {
  if (!loaded) return E_POINTER;
  XMLParse::XMLNodePtr device = XMLParse::NodeByPathGet(loaded, u"device", nullptr, false);
  if (!device) return E_INVALIDARG;
  auto value = [&](const OLECHAR* name) {
    return CComBSTR(XMLParse::NodeAttributeStringGet(device.Get(), name).c_str());
  };
  HRESULT hr = DeviceSet(CComBSTR(kKindVideo), value(kKindVideo), nullptr);
  if (FAILED(hr)) return hr;
  // What the line does not offer is left as it is: the line is the choice.
  const CComBSTR lineIn = value(kLineIn);
  if (lineIn.Length() > 0) DeviceSet(CComBSTR(kKindVideoLineIn), lineIn, nullptr);
  const CComBSTR audio = value(kKindAudio);
  if (audio.Length() > 0) DeviceSet(CComBSTR(kKindAudio), audio, nullptr);
  hr = DeviceSet(CComBSTR(kKindExtAudio), value(kKindExtAudio), nullptr);
  return FAILED(hr) && hr != kNotListed ? hr : S_OK;
}

}  // namespace live
