// KWriter (writer.h).
#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>

namespace writer {
namespace {

namespace ff = caldre::ffmpeg;

std::u16string Wide(const std::string& s) { return caldre::Utf8ToUtf16(s); }

}  // namespace

// --- attribute lists ----------------------------------------------------------------

Pairs AttributeListParse(const OLECHAR* list) {
  Pairs out;
  if (!list || !*list) return out;
  XMLNodePtr node(u"p", nullptr, nullptr);
  XMLParse::NodeAttributesParse(node.Get(), list, nullptr, false, eKUT_Update, false);
  INT n = 0;
  node->AttributesGetCount(&n);
  for (INT i = 0; i < n; ++i) {
    CComBSTR name, value;
    if (node->AttributesGetByIndex(i, &name, &value) == S_OK) out.emplace_back(Narrow(name), Narrow(value));
  }
  return out;
}

std::u16string AttributeListText(const Pairs& pairs) {
  std::u16string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += u' ';
    out += Wide(p.first);
    out += u'=';
    XMLParse::AttributeValueQuotedWrite(out, Wide(p.second).c_str());
  }
  return out;
}

// --- checks --------------------------------------------------------------------------

bool WriterVideoRecordValid(const K_VID_PROPS* p) {
  if (!p) return true;
  const K_VID_PROPS zero{};
  if (std::memcmp(p, &zero, sizeof zero) == 0 || p->eVideoFormat == eKVF_Disabled) return true;
  if (!std::isfinite(p->dblRate) || p->dblRate < 0 || p->dblRate > 1000) return false;
  if (p->dblRate == 0 && !(p->eVideoFormat > 0 && VideoFormatRowGet(p->eVideoFormat))) return false;
  const int64_t w = p->nWidth, h = std::llabs(static_cast<int64_t>(p->nHeight));
  if (w < 0 || w > 16384 || h > 16384) return false;
  if ((w == 0) != (h == 0)) return false;
  return true;
}

bool WriterAudioRecordValid(const K_AUD_PROPS* a) {
  if (!a || a->nChannels < 0) return true;
  if (a->nChannels > 32) return false;
  if (a->nSamplesPerSec != 0 && (a->nSamplesPerSec < 8000 || a->nSamplesPerSec > 384000)) return false;
  const int b = a->nBitsPerSample;
  return b == 0 || b == 16 || b == 20 || b == 24 || b == 32 || b == -32;
}

HRESULT OutputFileOpen(const std::u16string& path, int* fd, std::string* error) {
  *fd = -1;
  auto say = [&](const std::string& t) {
    if (error) *error = t;
  };
  if (path.find(u'\0') != std::u16string::npos) {
    say("the output path holds a NUL");
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  }
  const std::string p = caldre::Utf16ToUtf8(path);
  if (p.empty() || p[0] != '/' || p.size() >= 4096) {
    say("the output path must be an absolute local path: \"" + p + "\"");
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  }
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0) {
      say("the output path may not climb (\"..\"): \"" + p + "\"");
      return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    }
    start = end + 1;
  }
  if (p.back() == '/') {
    say("the output path names a folder: \"" + p + "\"");
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  }
  const std::string folder = p.substr(0, p.rfind('/'));
  struct stat st {};
  if (stat(folder.empty() ? "/" : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    say("the output folder does not exist: \"" + (folder.empty() ? std::string("/") : folder) + "\"");
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  // Not following a link; not waiting on a pipe; a regular file only.
  const int f = open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (f < 0) {
    const int e = errno;
    say("the output file cannot be opened: \"" + p + "\" (" + std::strerror(e) + ")");
    if (e == ELOOP) return E_ACCESSDENIED;
    if (e == EISDIR) return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    if (e == ENOENT || e == ENOTDIR) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    return E_ACCESSDENIED;
  }
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    say("the output path is not a regular file: \"" + p + "\"");
    return E_ACCESSDENIED;
  }
  if (ftruncate(f, 0) != 0 || fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int e = errno;
    close(f);
    say("the output file cannot be written: \"" + p + "\" (" + std::strerror(e) + ")");
    return E_ACCESSDENIED;
  }
  *fd = f;
  return S_OK;
}

// --- CConfigAttributes -------------------------------------------------------------------

HRESULT CConfigAttributes::Make(CKWriter* writer, ConfigType type, const std::string& entry, IKAttributes** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CConfigAttributes>* a = nullptr;
  HRESULT hr = CComObject<CConfigAttributes>::CreateInstance(&a);
  if (FAILED(hr)) return hr;
  CComPtr<IKAttributes> keep(a);
  a->keep_ = writer->GetUnknown();
  a->writer_ = writer;
  a->type_ = type;
  a->entry_ = entry;
  *out = keep.Detach();
  return S_OK;
}

// --- CKWriter ------------------------------------------------------------------------------

CKWriter::CKWriter() = default;
CKWriter::~CKWriter() = default;

HRESULT CKWriter::FinalConstruct() {
  CComPtr<IUnknown> marshaler;
  const HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
  if (FAILED(hr)) return hr;
  CritSecGuard g(m_marshalerLock.Section());
  m_marshaler = marshaler;
  return S_OK;
}

void CKWriter::FinalRelease() {
  OnObjectClose();
  CritSecGuard g(m_marshalerLock.Section());
  m_marshaler.Release();
}

HRESULT WINAPI CKWriter::MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR) {
  auto* self = static_cast<CKWriter*>(pv);
  *ppv = nullptr;
  CritSecGuard g(self->m_marshalerLock.Section());
  if (!self->m_marshaler) return E_NOINTERFACE;
  return self->m_marshaler->QueryInterface(riid, ppv);
}

void CKWriter::Fire(const char16_t* event, const std::string& param) {
  const std::u16string p = Wide(param);
  ObjectEventFire(u"", event, p.c_str(), GetUnknown(), false);
}

HRESULT CKWriter::Refuse(HRESULT hr, const std::string& text) {
  Fire(u"error", text);
  return hr;
}

// --- IKWriter -------------------------------------------------------------------------------

STDMETHODIMP CKWriter::WriterNameSet(BSTR _bsFileName, BSTR _bsProps) {
  std::u16string path = _bsFileName ? std::u16string(_bsFileName, SysStringLen(_bsFileName)) : std::u16string();
  if (path.find(u'\0') != std::u16string::npos || path.size() >= 4096) return E_INVALIDARG;
  // The properties text: configuration names checked all together, the
  // others into the property tree; nothing changes when one is refused.
  const Pairs pairs = AttributeListParse(_bsProps);
  Pairs config, other;
  for (const auto& p : pairs) (WriterConfig::IsConfigName(p.first) ? config : other).push_back(p);
  {
    std::lock_guard<std::mutex> g(m_lock);
    std::string error;
    const HRESULT hr = m_config.Apply(config, &error);
    if (FAILED(hr)) return hr;
    m_path = std::move(path);
  }
  for (const auto& p : other)
    IKPropsImpl<CKWriter, IKPropsDual>::PropsSet(CComBSTR(Wide(p.first).c_str()), CComBSTR(Wide(p.second).c_str()));
  return S_OK;
}

STDMETHODIMP CKWriter::WriterNameGet(BSTR* _pbsFileName) {
  if (!_pbsFileName) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  *_pbsFileName = m_path.empty() ? nullptr : SysAllocStringLen(m_path.data(), static_cast<UINT>(m_path.size()));
  return (*_pbsFileName || m_path.empty()) ? S_OK : E_OUTOFMEMORY;
}

// --- IKConfig ---------------------------------------------------------------------------------

STDMETHODIMP CKWriter::ConfigGetCount(BSTR _bsType, INT* _pnCount) {
  if (!_pnCount) return E_POINTER;
  ConfigType type;
  if (!ConfigTypeParse(Narrow(_bsType), &type)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  *_pnCount = static_cast<INT>(m_config.Names(type).size());
  return S_OK;
}

STDMETHODIMP CKWriter::ConfigGetByIndex(BSTR _bsType, INT _nIndex, BSTR* _pbsName) {
  if (!_pbsName) return E_POINTER;
  ConfigType type;
  if (!ConfigTypeParse(Narrow(_bsType), &type)) return E_INVALIDARG;
  std::string name;
  {
    std::lock_guard<std::mutex> g(m_lock);
    name = m_config.NameAt(type, _nIndex);
  }
  if (name.empty()) {
    *_pbsName = nullptr;
    return E_INVALIDARG;
  }
  return BstrOut(name, _pbsName);
}

STDMETHODIMP CKWriter::ConfigSet(BSTR _bsType, BSTR _bsName, IKAttributes** _ppAttributes) {
  if (_ppAttributes) *_ppAttributes = nullptr;
  ConfigType type;
  if (!ConfigTypeParse(Narrow(_bsType), &type)) return E_INVALIDARG;
  std::string chosen;
  {
    std::lock_guard<std::mutex> g(m_lock);
    std::string error;
    const HRESULT hr = m_config.Choose(type, Narrow(_bsName), &error);
    if (FAILED(hr)) return hr;
    chosen = m_config.Chosen(type);
  }
  if (!_ppAttributes) return S_OK;
  return CConfigAttributes::Make(this, type, chosen, _ppAttributes);
}

STDMETHODIMP CKWriter::ConfigGet(BSTR _bsType, BSTR* _pbsName, IKAttributes** _ppAttributes) {
  if (_ppAttributes) *_ppAttributes = nullptr;
  ConfigType type;
  if (!ConfigTypeParse(Narrow(_bsType), &type)) return E_INVALIDARG;
  std::string chosen;
  {
    std::lock_guard<std::mutex> g(m_lock);
    chosen = m_config.Chosen(type);
  }
  if (_pbsName) {
    const HRESULT hr = BstrOut(chosen, _pbsName);
    if (FAILED(hr)) return hr;
  }
  if (chosen.empty()) return S_FALSE;  // nothing chosen (no video encoder for an audio container)
  if (!_ppAttributes) return S_OK;
  return CConfigAttributes::Make(this, type, chosen, _ppAttributes);
}

STDMETHODIMP CKWriter::ConfigGetAll(LONG _bAttributesLine, BSTR* _pbsConfig) {
  if (!_pbsConfig) return E_POINTER;
  Pairs all;
  {
    std::lock_guard<std::mutex> g(m_lock);
    all = m_config.All();
  }
  std::u16string text;
  if (_bAttributesLine) {
    text = AttributeListText(all);
  } else {
    for (const auto& p : all) {
      text += AttributeListText({p});
      text += u'\n';
    }
  }
  *_pbsConfig = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *_pbsConfig ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKWriter::AttrSet(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!WriterConfig::IsConfigName(name)) return E_INVALIDARG;
  return m_config.Set(name, value);
}
HRESULT CKWriter::AttrApply(const Pairs& pairs) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.Apply(pairs);
}
bool CKWriter::AttrGet(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.Get(name, value);
}
HRESULT CKWriter::AttrRemove(const std::string& name) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.Remove(name);
}
HRESULT CKWriter::AttrRemoveAll() {
  std::lock_guard<std::mutex> g(m_lock);
  for (ConfigType t : {ConfigType::Video, ConfigType::Audio}) m_config.AttributesClear(t, m_config.Chosen(t));
  return S_OK;
}
Pairs CKWriter::AttrList() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.All();
}
std::vector<std::string> CKWriter::AttrNames() {
  std::vector<std::string> names = {"format", "format::video", "format::audio", "format::extensions"};
  for (ConfigType t : {ConfigType::Video, ConfigType::Audio})
    for (const std::string& n : WriterConfig::AttributeNames(t)) names.push_back(std::string(ConfigTypeName(t)) + "::" + n);
  return names;
}

HRESULT CKWriter::EntrySet(ConfigType type, const std::string& entry, const std::string& name,
                           const std::string& value) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.AttributeSet(type, entry, name, value);
}
HRESULT CKWriter::EntryApply(ConfigType type, const std::string& entry, const Pairs& pairs) {
  std::lock_guard<std::mutex> g(m_lock);
  WriterConfig next = m_config;
  for (const auto& p : pairs) {
    const HRESULT hr = next.AttributeSet(type, entry, p.first, p.second);
    if (FAILED(hr)) return hr;
  }
  m_config = std::move(next);
  return S_OK;
}
bool CKWriter::EntryGet(ConfigType type, const std::string& entry, const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.AttributeGet(type, entry, name, value);
}
HRESULT CKWriter::EntryRemove(ConfigType type, const std::string& entry, const std::string& name) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.AttributeRemove(type, entry, name);
}
HRESULT CKWriter::EntryRemoveAll(ConfigType type, const std::string& entry) {
  std::lock_guard<std::mutex> g(m_lock);
  m_config.AttributesClear(type, entry);
  return S_OK;
}
Pairs CKWriter::EntryList(ConfigType type, const std::string& entry) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config.Attributes(type, entry);
}

// --- IKFormat ------------------------------------------------------------------------------------

STDMETHODIMP CKWriter::FormatVideoSet(eKFormatType _eType, const K_VID_PROPS* _pVidProps) {
  if (_eType == eKFT_Convert && !WriterVideoRecordValid(_pVidProps)) return E_INVALIDARG;
  return IKFormatImpl<CKWriter, WriterFormatTraits>::FormatVideoSet(_eType, _pVidProps);
}

STDMETHODIMP CKWriter::FormatAudioSet(eKFormatType _eType, const K_AUD_PROPS* _pAudProps) {
  if (_eType == eKFT_Convert && !WriterAudioRecordValid(_pAudProps)) return E_INVALIDARG;
  return IKFormatImpl<CKWriter, WriterFormatTraits>::FormatAudioSet(_eType, _pAudProps);
}

// --- IKProps ---------------------------------------------------------------------------------------

STDMETHODIMP CKWriter::PropsSet(BSTR _bsPropName, BSTR _bsPropValue) {
  const std::string name = Narrow(_bsPropName);
  if (WriterConfig::IsConfigName(name)) return AttrSet(name, Narrow(_bsPropValue));
  return IKPropsImpl<CKWriter, IKPropsDual>::PropsSet(_bsPropName, _bsPropValue);
}

STDMETHODIMP CKWriter::PropsGet(BSTR _bsPropName, BSTR* _pbsPropValue) {
  const std::string name = Narrow(_bsPropName);
  if (WriterConfig::IsConfigName(name)) {
    if (!_pbsPropValue) return E_POINTER;
    std::string value;
    if (!AttrGet(name, &value)) {
      *_pbsPropValue = nullptr;
      return S_FALSE;
    }
    return BstrOut(value, _pbsPropValue);
  }
  return IKPropsImpl<CKWriter, IKPropsDual>::PropsGet(_bsPropName, _pbsPropValue);
}

STDMETHODIMP CKWriter::PropsRemove(BSTR _bsPropName) {
  const std::string name = Narrow(_bsPropName);
  if (WriterConfig::IsConfigName(name)) return AttrRemove(name);
  return IKPropsImpl<CKWriter, IKPropsDual>::PropsRemove(_bsPropName);
}

RecordingFigures CKWriter::FiguresGet() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_recording ? m_recording->Figures() : m_lastFigures;
}

void CKWriter::StatisticsRender() {
  IKPluginsImpl<CKWriter, IKPlugins_I>::StatisticsRender();
  const RecordingFigures f = FiguresGet();
  XMLNodePtr root = PropsRootGet();
  if (!root) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", f.seconds);
  XMLParse::NodeAttributeStringSet(root.Get(), u"stat::total::video_len", Wide(text).c_str(), true);
  XMLParse::NodeAttributeStringSet(root.Get(), u"stat::total::frames", Wide(std::to_string(f.frames)).c_str(), true);
  XMLParse::NodeAttributeStringSet(root.Get(), u"stat::total::samples", Wide(std::to_string(f.samples)).c_str(), true);
  XMLParse::NodeAttributeStringSet(root.Get(), u"stat::total::bytes", Wide(std::to_string(f.bytes)).c_str(), true);
  XMLParse::NodeAttributeStringSet(root.Get(), u"stat::total::drops", Wide(std::to_string(f.drops)).c_str(), true);
}

// --- IKReceiver_I --------------------------------------------------------------------------------------

STDMETHODIMP CKWriter::MediaReceive(BSTR _bsChannelID, IUnknown*, IKFrame_I* _pFrame) {
  if (!_pFrame) return E_POINTER;
  std::shared_ptr<Recording> recording;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!ChannelIdEqual(_bsChannelID, m_channel)) return HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA);
    recording = m_recording;
  }
  return recording ? recording->Put(_pFrame) : HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA);
}

STDMETHODIMP CKWriter::MediaEnd(BSTR _bsChannelID, IUnknown*, INT _nFlags) {
  std::shared_ptr<Recording> recording;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!ChannelIdEqual(_bsChannelID, m_channel)) return S_OK;
    recording = m_recording;
  }
  // A source that lets go of its receivers ends the file; an end of
  // stream that keeps the connection does not.
  if (recording && _nFlags > 0) recording->End();
  return S_OK;
}

// --- start and close ---------------------------------------------------------------------------------------

bool CKWriter::ObjectSourceIsSender(IUnknown* source) {
  CComQIPtr<IKSender_I> sender(source);
  return sender != nullptr;
}

void CKWriter::RecordingReport(const char* event, const std::string& text) {
  if (std::strcmp(event, "error") == 0) {
    StateSet(eKS_Error);
    Fire(u"error", text);
    return;
  }
  std::string path;
  {
    std::lock_guard<std::mutex> g(m_lock);
    path = m_recordingPath;
  }
  if (StateGet() == eKS_Running) StateSet(eKS_Closed);
  Fire(u"stop", path);
}

HRESULT CKWriter::OnObjectStart(IUnknown* source, CComBSTR&, eKState& state) {
  if (!source) return Refuse(E_POINTER, "no source to write");
  CComQIPtr<IKSender_I> sender(source);
  if (!sender) return Refuse(E_NOINTERFACE, "the source sends no frames");
  // A live input (a device that is not a playlist) keeps its own pace; any
  // other source waits for the writer, so that every frame is written.
  CComQIPtr<IKDevice> device(source);
  CComQIPtr<IKPlaylist> playlist(source);
  const bool live = device && !playlist;

  std::u16string path;
  RecordingPlan plan;
  {
    std::lock_guard<std::mutex> g(m_lock);
    path = m_path;
    plan.container = m_config.Chosen(ConfigType::Container);
    plan.videoCodec = m_config.Chosen(ConfigType::Video);
    plan.audioCodec = m_config.Chosen(ConfigType::Audio);
    plan.videoOptions = m_config.EncoderOptions(ConfigType::Video);
    plan.audioOptions = m_config.EncoderOptions(ConfigType::Audio);
    m_config.Size(&plan.width, &plan.height);
  }
  const K_AV_PROPS convert = FormatAVPropsGet(eKFT_Convert);
  plan.video = convert.vidProps;
  plan.audio = convert.audProps;
  if (path.empty()) return Refuse(HRESULT_FROM_WIN32(ERROR_INVALID_NAME), "no file name set");
  // A recording that ended with its source is let go before the next one
  // (its thread may still be reporting its stop).
  OnObjectClose();
  int fd = -1;
  std::string error;
  HRESULT hr = OutputFileOpen(path, &fd, &error);
  if (FAILED(hr)) return Refuse(hr, error);
  std::unique_ptr<ff::Output> output;
  hr = ff::Output::Create(fd, plan.container, &output, &error);
  if (FAILED(hr)) return Refuse(hr, error);

  char id[48];
  std::snprintf(id, sizeof id, "writer-%p", static_cast<void*>(this));
  CComBSTR channel(Wide(id).c_str());
  auto plugins = [this](IKFrame_I* in, IKFrame_I** out) -> HRESULT {
    return PluginsProcess(GetUnknown(), in, out);
  };
  // The thread keeps the writer while it runs (its last report may come
  // after a close made from the writer's own event).
  auto report = [this, keep = CComPtr<IUnknown>(GetUnknown())](const char* e, const std::string& t) {
    RecordingReport(e, t);
  };
  auto recording = std::make_shared<Recording>(std::move(output), std::move(plan), plugins, std::move(report));
  hr = recording->Start();
  if (FAILED(hr)) return Refuse(hr, "the writing thread cannot start");
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_recording = recording;
    m_sender = sender;
    m_channel = channel;
    m_recordingPath = caldre::Utf16ToUtf8(path);
  }
  hr = sender->SenderChannelAdd(static_cast<IKReceiver_I*>(this), channel,
                                CComBSTR(live ? u"rate_control=0" : u"rate_control=1"), nullptr);
  if (FAILED(hr)) return Refuse(hr, "the source does not take the writer as a receiver");
  Fire(u"start", caldre::Utf16ToUtf8(path));
  state = eKS_Running;
  return S_OK;
}

HRESULT CKWriter::OnObjectClose() {
  std::shared_ptr<Recording> recording;
  CComPtr<IKSender_I> sender;
  CComBSTR channel;
  {
    std::lock_guard<std::mutex> g(m_lock);
    recording = m_recording;
    sender = m_sender;
    channel = m_channel;
  }
  // What is queued is written and the file closed before the source lets
  // go (a delivery waiting for room is refused first).
  if (recording) recording->Close();
  if (sender) sender->SenderChannelRemove(channel);
  std::lock_guard<std::mutex> g(m_lock);
  if (recording && m_recording == recording) {
    m_lastFigures = recording->Figures();
    m_recording.reset();
  }
  if (m_sender == sender) {
    m_sender.Release();
    m_channel.Empty();
  }
  return S_OK;
}

}  // namespace writer
