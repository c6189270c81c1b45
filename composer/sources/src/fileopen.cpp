// Opening a source into a reader slot: the choice of reader and decoder, the
// reader's start and first seek, the source's information and timecodes.
#include <cmath>

#include <directshow/decodeparser.h>
#include <object/usage.h>
#include <proptree/mediaprops.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <video/stillimage.h>

#include "fileinit.h"
#include "kfile.h"
#include "sources/filesource.h"

namespace {

bool SchemeIs(const OLECHAR* name, const OLECHAR* scheme) { return name && UrlSchemeSplit(name, scheme); }

bool NetworkScheme(const OLECHAR* name) {
  for (const OLECHAR* scheme : {u"rtmp", u"udp", u"rtsp", u"srt"})
    if (SchemeIs(name, scheme)) return true;
  return false;
}

// The work item of UpdateFile_Thread.
struct UpdateWork {
  CComPtr<IUnknown> keep;  // the object lives while the item does
  CCoKFile* object;
  int32_t slot;
  bool openAnew;
};

}  // namespace

bool CCoKFile::FileReaderConvertFormatGet() {
  return FilePropBool(u"kxreader.convert_format", true) || ReaderKindGet() == kReaderImage;
}

HRESULT CCoKFile::UpdateFile_I(int32_t slot, const OLECHAR* path, bool rewind, double position, bool tryLock,
                               const char* caller, bool openAnew) {
  // 1, 2.
  CRWSynchroLiteRW& objectLock = StateLock();
  bool tried = false;
  if (tryLock) {
    if (!objectLock.LockWrite(false, caller)) return kFileBusy;
    tried = true;
  }
  const eKState state = StateGet();
  if (state > eKS_Stopped && slot <= SlotCounterGet()) {
    if (tried) objectLock.UnlockWrite();
    return kFileTooLate;
  }
  // 3, 4.
  const CComBSTR source = path ? CComBSTR(path) : SourceNameGet(true);
  SynchroGuard guard(objectLock, true, "UpdateFile_I");
  if (tried) objectLock.UnlockWrite();
  // Asked again under the lock: a switch may have made the slot current
  // while this call waited for it.
  if (StateGet() > eKS_Stopped && slot <= SlotCounterGet()) return kFileTooLate;
  // A closing object opens nothing: its close stops the readers.
  if (m_closing.load()) return kFileWrongState;
  // 5.
  if (!source.m_str || !*source.m_str) return E_INVALIDARG;
  CAtomicPtr<IKPacker_I>& holder = m_slots[((slot % 2) + 2) % 2];
  const double rate = m_rate.load();
  // 6. The slot holds this source already: rewind it, or refresh what is known.
  if (!openAnew) {
    CComPtr<IKPacker_I> reader;
    reader.Attach(holder.AtomicPtrGet());
    CComQIPtr<IKFile> file(reader);
    CComBSTR held;
    if (file && SUCCEEDED(file->FileNameGet(&held)) && held.m_str && std::u16string_view(held.m_str) == source.m_str) {
      if (rewind || m_updateRequest.load() < 0)
        return InitFile(reader, FilePropDouble(u"preroll-in", 1.0), position, rate);
      SynchroGuard props(PropsLock(), true);
      UpdateFileInfo(reader);
      return S_FALSE;
    }
  }
  // 7 .. 11. A new reader.
  XMLParse::XMLNodePtr params(u"decode", nullptr, nullptr);
  const OLECHAR* decoder = nullptr;
  std::u16string paramText;
  const int kind = video::FileKindFromName(source);
  const bool objectSource = SchemeIs(source, u"ondaxis") || SchemeIs(source, u"od");
  if (objectSource || (kind != video::kFileKindOther && !FilePropBool(u"image.force_ffmpeg", false))) {
    // 8, 9. Other objects' frames and still pictures have readers of their
    // own, which work on this object's property tree.
    CComPtr<IKPacker_I> old;
    old.Attach(holder.AtomicPtrDetach());
    if (old) old->PackerStop();
    old.Release();
    ExternalProcessRelease(slot, 1000);
    CComPtr<IUnknown> reader;
    CComPtr<IUnknown> settings;
    PropsNodeGet()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&settings));
    const HRESULT hr =
        FileReaderCreate(objectSource ? u"object" : u"image", settings, false, nullptr, nullptr, nullptr, &reader);
    m_watchdog->state.store(3);
    m_readerKind.store(objectSource ? kReaderObject : kReaderImage);
    if (FAILED(hr)) return hr;
    CComQIPtr<IKPacker_I> packer(reader);
    if (!packer) return E_NOINTERFACE;
    holder.AtomicPtrAssign(packer);
  } else {
    // 10. The decoder.
    static constexpr const OLECHAR* kDecoders[] = {u"auto", u"ffmpeg", u"dshow", nullptr};
    int choice = 0;
    XMLParse::NodeAttributeEnumGet(m_fileNode.Get(), u"decode", kDecoders, &choice);
    if (DecoderModuleAvailability() < 1) choice = 2;
    decoder = u"ffmpeg";
    if (choice != 1) {
      // The decoder table chooses the family; a graph gets the rule's
      // lists and parameters, the file's properties over them.
      XMLParse::XMLNodePtr rule = DecodeParser().Find(source);
      if (rule) {
        const std::u16string family = XMLParse::NodeAttributeStringGet(rule.Get(), u"Decode", u"ffmpeg");
        if (choice == 2 || family == u"dshow") decoder = u"dshow";
        if (DecoderModuleAvailability() < 1 || std::u16string_view(decoder) == u"dshow") {
          const std::u16string parameters = XMLParse::NodeAttributeStringGet(rule.Get(), u"Parameters");
          if (!parameters.empty())
            XMLParse::NodeAttributesParse(params.Get(), parameters.c_str(), nullptr, true, eKUT_Update, true);
          rule->NodeAttributesCopy(params.Get(), eKUT_AddNew, nullptr, nullptr, nullptr);
          {
            SynchroGuard props(PropsLock(), false);
            m_fileNode->NodeAttributesCopy(params.Get(), eKUT_Update, nullptr, nullptr, nullptr);
          }
          XMLParse::NodeAttributeStringSet(params.Get(), u"file-type", rule->NodeNameCopy().c_str());
          decoder = u"dshow";
        }
      }
    }
    if (FilePropText(u"videodecoder").size()) XMLParse::NodeAttributeBoolSet(params.Get(), u"fcc-first", false);
    if (FilePropText(u"audiodecoder").size()) XMLParse::NodeAttributeBoolSet(params.Get(), u"tag-first", false);
    // 11.
    for (const OLECHAR* name : {u"scaling_quality", u"audio.variable_rate", u"audio.stretching"}) {
      bool found = false;
      const std::u16string v = XMLParse::NodeAttributeStringGet(m_objectNode.Get(), name, nullptr, &found);
      if (found) XMLParse::NodeAttributeStringSet(params.Get(), name, v.c_str());
    }
    const HRESULT created = ReaderCreate_I(slot, decoder);
    if (FAILED(created)) return created;
    {
      SynchroGuard props(PropsLock(), false);
      m_fileNode->NodeAttributesCopy(params.Get(), eKUT_Update, nullptr, nullptr, nullptr);
    }
    XMLParse::NodeAttributesSave(params.Get(), &paramText);
    m_readerKind.store(NetworkScheme(source) ? kReaderNetwork : kReaderDecoder);
    if (std::u16string_view(decoder) == u"ffmpeg" && ObjectPropBool(u"external_process", true)) WatchDogStart();
  }
  // 12. The reader opens the source.
  auto open = [&](const std::u16string& text) -> HRESULT {
    CComPtr<IKPacker_I> reader;
    reader.Attach(holder.AtomicPtrGet());
    CComQIPtr<IKFile> file(reader);
    if (!file) return E_UNEXPECTED;
    file->FileNameSet(source, CComBSTR(text.c_str()));  // its failure shows in the start that follows
    return InitFile(reader, FilePropDouble(u"preroll-in", 1.0), position, rate);
  };
  HRESULT hr = open(paramText);
  if (SUCCEEDED(hr)) return hr;
  // 13. A failed open falls back to the other decoder when that is allowed.
  const int32_t readerKind = ReaderKindGet();
  if (DecoderModuleAvailability() == 0 || (!FilePropBool(u"decode.fallback", false) && readerKind != kReaderImage)) {
    CComPtr<IKPacker_I> failed;
    failed.Attach(holder.AtomicPtrDetach());
    if (failed) failed->PackerStop();
    failed.Release();
    ExternalProcessRelease(slot, 1000);
    return hr;
  }
  const bool fromDshow = decoder && std::u16string_view(decoder) == u"dshow";
  const OLECHAR* other = decoder && !fromDshow ? u"dshow" : u"ffmpeg";
  const HRESULT created = ReaderCreate_I(slot, other);
  if (FAILED(created)) return created;
  XMLParse::XMLNodePtr second(u"decode", nullptr, nullptr);
  {
    SynchroGuard props(PropsLock(), false);
    m_fileNode->NodeAttributesCopy(second.Get(), eKUT_Update, nullptr, nullptr, nullptr);
  }
  std::u16string secondText;
  XMLParse::NodeAttributesSave(second.Get(), &secondText);
  hr = open(secondText);
  if (SUCCEEDED(hr) && readerKind == kReaderImage) {
    bool found = false;
    const std::u16string duration =
        XMLParse::NodeAttributeStringGet(m_fileNode.Get(), u"img.default_duration", nullptr, &found);
    if (found && !duration.empty()) XMLParse::NodeAttributeStringSet(m_fileNode.Get(), u"out", duration.c_str());
  }
  return hr;
}

HRESULT CCoKFile::ReaderCreate_I(int32_t slot, const OLECHAR* decoder) {
  CAtomicPtr<IKPacker_I>& holder = m_slots[((slot % 2) + 2) % 2];
  // 1, 2.
  CComPtr<IKPacker_I> existing;
  existing.Attach(holder.AtomicPtrGet());
  if (existing) existing->PackerStop();
  ExternalProcessRelease(slot, 1000);
  std::u16string kept;
  if (CComQIPtr<IKProps> props = existing) {
    CComBSTR value;
    if (props->PropsGet(CComBSTR(u"decode"), &value) == S_OK && value.m_str) kept = value.m_str;
  }
  const bool dshow = DecoderModuleAvailability() < 1 || (decoder && std::u16string_view(decoder) != u"ffmpeg");
  // 3, 4. A reader of the same decoder is kept.
  if (existing && kept == (dshow ? u"dshow" : u"ffmpeg")) return S_FALSE;
  existing.Release();
  holder.AtomicPtrClear();
  CComPtr<IUnknown> reader;
  HRESULT hr;
  if (dshow) {
    hr = FileReaderCreate(u"dshow", nullptr, false, nullptr, nullptr, nullptr, &reader);
  } else {
    const CComBSTR name = SourceNameGet(true);
    const OLECHAR* extension = name.m_str ? PathExtensionFind(name.m_str) : u"";
    if (_wcsicmp(extension, u".sbe") == 0) XMLParse::NodeAttributeBoolSet(m_objectNode.Get(), u"external_process", false);
    const bool external = ObjectPropBool(u"external_process", true) && !m_serverPath.empty();
    hr = FileReaderCreate(u"ffmpeg", nullptr, external, m_serverPath.c_str(), &m_servers[((slot % 2) + 2) % 2],
                          &m_serverLock.Section(), &reader);
  }
  if (FAILED(hr)) return hr;
  CComQIPtr<IKPacker_I> packer(reader);
  if (!packer) return E_NOINTERFACE;
  holder.AtomicPtrAssign(packer);
  return S_OK;
}

HRESULT CCoKFile::UpdateFileInfo(IUnknown* reader) {
  CComQIPtr<IKPacker_I> packer(reader);
  CComQIPtr<IKProps> props(reader);
  if (!packer || !props) return E_NOINTERFACE;
  // 1. The source's formats.
  K_VID_PROPS video{};
  K_AUD_PROPS audio{};
  HRESULT audioRead = S_OK;
  if (CComQIPtr<IKFormat> format = reader) {
    format->FormatVideoGet(eKFT_Input, &video, nullptr, nullptr);
    audioRead = format->FormatAudioGet(eKFT_Input, &audio, nullptr, nullptr);
  }
  {
    SynchroGuard g(this->lock, true);
    this->input.vidProps = video;
    if (SUCCEEDED(audioRead)) this->input.audProps = audio;
  }
  if (SUCCEEDED(audioRead)) AudioInputFormatSet(&audio);
  // 2. The reader's "info".
  CComBSTR tree;
  if (props->PropsGet(CComBSTR(u""), &tree) == S_OK && tree.Length() > 0) {
    XMLParse::XMLNodePtr parsed(u"kfile-xxx", nullptr, nullptr);
    if (parsed && SUCCEEDED(XMLParse::NodeParseText(parsed.Get(), tree.m_str))) {
      if (XMLParse::XMLNodePtr info = XMLParse::NodeByPathGet(parsed.Get(), u"info", nullptr, false)) {
        XMLParse::XMLNodePtr mine = XMLParse::NodeByPathGet(m_fileNode.Get(), u"info", nullptr, true);
        if (mine) info->NodeCopyTo(mine.Get(), true, eKUT_ClearDest, nullptr);
      }
    }
  }
  // 3. The start timecode: the user's, else the file's.
  std::u16string start = FilePropText(u"start_timecode");
  const bool user = !start.empty();
  if (!user) {
    start = FilePropText(u"info::start_timecode");
    XMLParse::NodeAttributeStringSet(m_fileNode.Get(), u"start_timecode", u"");
  }
  // 4, 5.
  CComQIPtr<IKFile> file(reader);
  CComBSTR name;
  if (file) file->FileNameGet(&name);
  XMLParse::NodeAttributeStringSet(m_fileNode.Get(), u"info::path", name.m_str ? name.m_str : u"");
  StartTimecodeSet(start.c_str(), user, -1);
  // 6. In and out given as timecodes.
  for (const auto& [from, to] : {std::pair{u"tc_in", u"in"}, std::pair{u"tc_out", u"out"}}) {
    const std::u16string text = FilePropText(from);
    if (text.empty()) continue;
    const K_TIMECODE tc = TimecodeFromString(text.c_str(), TimecodeRateGet(), -1);
    if (static_cast<int32_t>(tc.eTCFlags) < 0) continue;
    XMLParse::NodeAttributeDoubleSet(m_fileNode.Get(), to, TimecodeToPosition(&tc, 0.0));
  }
  return S_OK;
}

void CCoKFile::TimecodePropsResolve(XMLParse::CoXMLNode* props, double rate) {
  if (!props) return;
  if (!(rate > 0) || !std::isfinite(rate)) rate = 25.0;
  const std::u16string start = XMLParse::NodeAttributeStringGet(props, u"tc_start", u"");
  if (!start.empty()) {
    StartTimecodeSet(start.c_str(), false, -1);
    for (const auto& [from, to] : {std::pair{u"tc_in", u"in"}, std::pair{u"tc_out", u"out"}}) {
      const std::u16string text = FilePropText(from);
      if (text.empty()) continue;
      const K_TIMECODE tc = TimecodeFromString(text.c_str(), rate, -1);
      if (static_cast<int32_t>(tc.eTCFlags) < 0) continue;
      XMLParse::NodeAttributeDoubleSet(m_fileNode.Get(), to, TimecodeToPosition(&tc, 0.0));
    }
    return;
  }
  for (const OLECHAR* name : {u"in", u"out", u"duration"}) {
    const std::u16string text = XMLParse::NodeAttributeStringGet(props, name, u"");
    if (text.find(u':') == std::u16string::npos) continue;
    const K_TIMECODE tc = TimecodeFromString(text.c_str(), rate, 1);
    const int64_t units = TimecodeToTime(&tc, rate, 1);
    if (units < 0) continue;
    XMLParse::NodeAttributeDoubleSet(props, name, static_cast<double>(units) / 1e7);
  }
}

// --- the reader's start -----------------------------------------------------------------

HRESULT CCoKFile::InitFile(IUnknown* reader, double preroll, double position, double rate) {
  // 1.
  CComQIPtr<IKObject_I> internal(reader);
  CComQIPtr<IKFile> file(reader);
  CComQIPtr<IKPacker_I> packer(reader);
  if (!internal || !file || !packer) return E_NOINTERFACE;
  CComBSTR name;
  file->FileNameGet(&name);
  // 2. The object's conversion formats, when the reader converts.
  if (CComQIPtr<IKFormat> format = reader) {
    if (FileReaderConvertFormatGet()) {
      K_AV_PROPS convert = FormatRecordGet(eKFT_Convert);
      format->FormatVideoSet(eKFT_Convert, &convert.vidProps);
      K_VID_PROPS labels{};
      XMLParse::VideoFormatExtrasFromNode(m_fileNode.Get(), &labels);
      if (static_cast<int>(labels.eScaleType) > 4) labels.eScaleType = static_cast<eKScaleType>(1);
      format->FormatVideoSet(eKFT_Override, &labels);
      K_AUD_PROPS audio = AudioFormatByType(*this, eKFT_Convert);
      format->FormatAudioSet(eKFT_Convert, &audio);
    }
  }
  // 3. The reader opens its source.
  HRESULT hr = packer->PackerStart(nullptr);
  if (FAILED(hr)) {
    const OLECHAR* extension = name.m_str ? PathExtensionFind(name.m_str) : u"";
    if (extension && *extension == u'.') ++extension;
    UsageEventPost(u"openfailed", nullptr, u"Feature", extension, nullptr, false);
    return hr;
  }
  // 4.
  file->FileRateSet(rate);
  {
    // 5 .. 8.
    SynchroGuard guard(StateLock(), true, "InitFile");
    XMLParse::XMLNodePtr next = NodeChildGetOrCreate(m_fileNode.Get(), u"next", false, nullptr);
    XMLParse::CoXMLNode* node = next ? next.Get() : m_fileNode.Get();
    double scratch = 0, duration = 0;
    const HRESULT known = file->FileInOutGet(&scratch, &scratch, &duration);
    XMLParse::NodeAttributeDoubleSet(node, u"duration", SUCCEEDED(known) ? duration : 3600.0);
    if (!next) UpdateFileInfo(reader);
    const double start = position >= 0 ? position : m_pendingPosition.load();
    const double seek = FileStartSeek(reader, preroll, start, rate);
    if (seek >= 0) m_position.store(seek);
    m_pendingPosition.store(-1.0);
  }
  // 9.
  return file->FilePlayStart();
}

double CCoKFile::FileStartSeek(IUnknown* reader, double preroll, double position, double rate) {
  SynchroGuard guard(StateLock(), false);
  XMLParse::XMLNodePtr next = NodeChildGetOrCreate(m_fileNode.Get(), u"next", false, nullptr);
  XMLParse::CoXMLNode* node = next ? next.Get() : m_fileNode.Get();
  const double in = XMLParse::NodeAttributeDoubleGet(node, u"in", 0.0);
  const double out = XMLParse::NodeAttributeDoubleGet(node, u"out", 0.0);
  double seek, result;
  if (rate >= 0 || position >= 0) {
    seek = position > 0 ? std::max(position, in) : in;
    result = seek;
  } else {
    seek = in < out && out > 0 ? out : -0.001;
    result = seek >= 0 ? seek : XMLParse::NodeAttributeDoubleGet(node, u"duration", 0.0);
  }
  if (CComQIPtr<IKFile> file = reader) file->FilePosSet(seek, std::fabs(preroll));
  return result;
}

// --- the worker of a prepared slot ---------------------------------------------------------

DWORD WINAPI CCoKFile::UpdateFile_Thread(LPVOID context) {
  auto* work = static_cast<UpdateWork*>(context);
  CCoKFile* self = work->object;
  SetEvent(self->m_updateStarted);
  {
    CritSecGuard g(self->m_updateLock.Section());
    if (self->StateGet() > eKS_Closed)
      self->UpdateFile_I(work->slot, nullptr, true, -1.0, false, "UpdateFile_Thread", work->openAnew);
  }
  delete work;
  return 0;
}

bool CCoKFile::UpdateNext_I(bool tryLock, bool asynchronous, bool openAnew) {
  const int32_t slot = SlotCounterGet() + 1;
  if (asynchronous) {
    auto* work = new (std::nothrow) UpdateWork{CComPtr<IUnknown>(GetUnknown()), this, slot, openAnew};
    if (!work) return false;
    ResetEvent(m_updateStarted);
    if (!QueueUserWorkItem(&UpdateFile_Thread, work, 0)) {
      delete work;
      return false;
    }
    WaitForSingleObject(m_updateStarted, INFINITE);
    return true;
  }
  CritSecGuard g(m_updateLock.Section());
  UpdateFile_I(slot, nullptr, true, -1.0, tryLock, "UpdateNext_I", openAnew);
  int32_t taken = -1;
  m_updateRequest.compare_exchange_strong(taken, 0);
  return true;
}
