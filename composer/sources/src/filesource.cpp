// The file source object: construction, initialisation, properties, the
// object's start and close steps, its counts and its external audio.
#include "kfile.h"

#include <cstdio>
#include <mutex>

#include <audio/effects.h>
#include <audio/wasapi.h>
#include <directshow/decodeparser.h>
#include <object/runtimeobject.h>
#include <proptree/mediaprops.h>
#include <proptree/regconfig.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>

#include <object/previewredir.h>
#include "sources/filesource.h"

namespace {

// The kind name of the module's objects, for the runtime object's counts.
constexpr OLECHAR kKindTotal[] = u"kfile.total";
constexpr OLECHAR kKindOpen[] = u"kfile.open";

std::atomic<LONG> g_totalCount{0};
std::atomic<LONG> g_openCount{0};

// The decoder module's availability: -1 not yet probed, 0 absent, 1 present.
std::atomic<int> g_decoderModule{-1};
std::once_flag g_decoderProbe;

// A count on the runtime object (nothing without one).
void RuntimeCountSet(const OLECHAR* name, LONG value) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return;
  CComQIPtr<IKProps> props(runtime);
  if (!props) return;
  OLECHAR text[24];
  ::swprintf(text, 24, u"%d", static_cast<int>(value));
  props->PropsSet(CComBSTR(name), CComBSTR(text));
}

// Names moved out of the "object" node at initialisation, in this order.
constexpr const OLECHAR* kMoveToFile[] = {
    u"no_breaks", u"scale_type", u"img_stub", u"in_preroll", u"tc_preroll", u"force_mpeg_tc", u"seek_timecode",
    u"ts_program", u"audio_track", u"video_track", u"subtitle_track", u"decode", u"decode.fallback", u"bytes_seek",
    u"open_file.max_wait", u"open_url.max_wait", u"file.max_forward_rate", u"file.buffer_max", u"file.buffer_min",
    u"network.buffer_max", u"network.buffer_min", u"network.rate_control", u"img.default_duration", u"img.tone",
    u"duration", u"preview.pull", u"pull_mode", u"out_point.mode", u"read_file.max_wait", u"read_url.max_wait",
    u"kxreader.convert_format", u"output.10bit", nullptr};
constexpr const OLECHAR* kMoveToRoot[] = {
    u"loop", u"eof_stop", u"auto_start", u"preview.type", u"preview.show_cc", u"deinterlace", u"preview.drop_frames",
    u"preview.crop", u"active_frc", u"maintain_ar", u"pull_mode.cycles_before_disconnect", u"pull_mode.wait_till_get",
    nullptr};

bool NameIs(const OLECHAR* name, const OLECHAR* wanted) { return name && _wcsicmp(name, wanted) == 0; }
bool NameStarts(const OLECHAR* name, const OLECHAR* prefix) {
  return name && _wcsnicmp(name, prefix, std::char_traits<char16_t>::length(prefix)) == 0;
}

}  // namespace


int CCoKFile::DecoderModuleAvailability() { return g_decoderModule.load(std::memory_order_acquire); }

CCoKFile::CCoKFile() : m_converter(this), m_deq(this) {
  InitializeSRWLock(&m_nameLock);
  m_bPropsValuesThroughGet = true;
  m_fileNode = PropsNodeGet(u"file");
  m_objectNode = PropsNodeGet(u"object");
  m_updateStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_watchdog = std::make_shared<FileWatchdogControl>();
  m_watchdog->owner = this;
  DefaultsWrite();
}

CCoKFile::~CCoKFile() {
  if (m_updateStarted) CloseHandle(m_updateStarted);
}

void CCoKFile::DefaultsWrite() {
  XMLParse::CoXMLNode* o = m_objectNode.Get();
  using XMLParse::NodeAttributeBoolSet;
  using XMLParse::NodeAttributeDoubleSet;
  using XMLParse::NodeAttributeIntSet;
  using XMLParse::NodeAttributeStringSet;
  NodeAttributeBoolSet(o, u"imaudio.enabled", true);
  NodeAttributeStringSet(o, u"audio_channels", u"");
  NodeAttributeStringSet(o, u"audio_gain", u"");
  NodeAttributeStringSet(o, u"gpu.rgb_transform_matrix", u"");
  NodeAttributeIntSet(o, u"active_frc", 1);
  NodeAttributeBoolSet(o, u"on_frame.sync", false);
  NodeAttributeBoolSet(o, u"on_frame.data", false);
  NodeAttributeBoolSet(o, u"on_event.sync", false);
  NodeAttributeBoolSet(o, u"events.use_window", true);
  NodeAttributeStringSet(o, u"default_name", u"KFile");
  NodeAttributeStringSet(o, u"deinterlace", u"true");
  NodeAttributeStringSet(o, u"preview.audio_channels", u"");
  NodeAttributeStringSet(o, u"preview.type", u"dx9");
  NodeAttributeBoolSet(o, u"preview.show_cc", true);
  NodeAttributeStringSet(o, u"preview.drop_frames", u"false");
  NodeAttributeStringSet(o, u"preview.crop", u"0.0%,0.0%,0.0%,0.0%");
  NodeAttributeStringSet(o, u"preview.pull", u"false");
  NodeAttributeIntSet(o, u"default_tracks", 0);
  NodeAttributeIntSet(o, u"channels_per_track", 0);
  NodeAttributeBoolSet(o, u"internal.convert_frame", false);
  NodeAttributeIntSet(o, u"experimental.buffers", 0);
  NodeAttributeStringSet(o, u"img_stub", u"");
  NodeAttributeDoubleSet(o, u"img.default_duration", 3600.0);
  NodeAttributeStringSet(o, u"img.tone", u"");
  NodeAttributeIntSet(o, u"pause.fields", 2);
  NodeAttributeBoolSet(o, u"pause.use_reference", false);
  NodeAttributeBoolSet(o, u"external_access", true);
  NodeAttributeBoolSet(o, u"loop", false);
  NodeAttributeBoolSet(o, u"no_breaks", false);
  NodeAttributeBoolSet(o, u"auto_start", false);
  NodeAttributeIntSet(o, u"watch_dog.lock_maxtime", 10000);
  NodeAttributeIntSet(o, u"watch_dog.check_time", 100);
  NodeAttributeIntSet(o, u"watch_dog.frameget_maxtime", 5000);
  NodeAttributeBoolSet(o, u"external_process", true);
  NodeAttributeBoolSet(o, u"eof_stop", false);
  NodeAttributeIntSet(o, u"open_file.max_wait", 10000);
  NodeAttributeIntSet(o, u"open_url.max_wait", 15000);
  NodeAttributeIntSet(o, u"read_url.max_wait", 3000);
  NodeAttributeIntSet(o, u"read_file.max_wait", 3000);
  NodeAttributeStringSet(o, u"force_mpeg_tc", u"false");
  NodeAttributeStringSet(o, u"audio_track", u"0");
  NodeAttributeStringSet(o, u"video_track", u"0");
  NodeAttributeIntSet(o, u"subtitle_track", -1);
  NodeAttributeStringSet(o, u"afilter", u"");
  NodeAttributeIntSet(o, u"ts_program", 0);
  NodeAttributeDoubleSet(o, u"network.buffer_min", 1.0);
  NodeAttributeDoubleSet(o, u"network.buffer_max", 10.0);
  NodeAttributeBoolSet(o, u"network.rate_control", true);
  NodeAttributeDoubleSet(o, u"file.buffer_min", 0.0);
  NodeAttributeDoubleSet(o, u"file.buffer_max", 2.0);
  NodeAttributeStringSet(o, u"decode", u"auto");
  NodeAttributeStringSet(o, u"decode.fallback", u"false");
  NodeAttributeStringSet(o, u"scaling_quality", u"auto");
  NodeAttributeDoubleSet(o, u"file.max_forward_rate", 4.0);
  NodeAttributeDoubleSet(o, u"file.max_reverse_rate", 2.0);
  NodeAttributeStringSet(o, u"crop", u"");
  NodeAttributeStringSet(o, u"mirror", u"");
  NodeAttributeStringSet(o, u"rotate", u"");
  NodeAttributeBoolSet(o, u"overlay_rms", false);
  NodeAttributeDoubleSet(o, u"overlay_rms.pos", 0.1);
  NodeAttributeStringSet(o, u"overlay_rms.color", u"green");
  NodeAttributeBoolSet(o, u"overlay_waveform", false);
  NodeAttributeDoubleSet(o, u"overlay_waveform.pos", -0.3);
  NodeAttributeStringSet(o, u"overlay_waveform.color", u"");
  NodeAttributeStringSet(o, u"scale_type", u"default");
  NodeAttributeIntSet(o, u"pull_mode.cycles_before_disconnect", 10);
  NodeAttributeIntSet(o, u"pull_mode.wait_till_get", 200);
  NodeAttributeStringSet(o, u"out_point.mode", u"wait");
  NodeAttributeBoolSet(o, u"audio.variable_rate", true);
  NodeAttributeBoolSet(o, u"audio.lufs", false);
  NodeAttributeStringSet(o, u"audio.lufs_state", u"");
  NodeAttributeStringSet(o, u"audio.lufs_channels", u"");
  NodeAttributeBoolSet(o, u"audio.gain_normalization", false);
  NodeAttributeDoubleSet(o, u"gain_normalization.target_i", -23.0);
  NodeAttributeDoubleSet(o, u"gain_normalization.gating", -100.0);
  NodeAttributeStringSet(o, u"gain_normalization.loudness_type", u"rms");
  NodeAttributeIntSet(o, u"timecode.time_sync", 0);
  NodeAttributeStringSet(o, u"timecode.offset", u"");
  NodeAttributeBoolSet(o, u"kxreader.convert_format", true);
  NodeAttributeBoolSet(o, u"kxconverter.enabled", true);
  NodeAttributeBoolSet(o, u"format.set_default_pixelformat", true);
  NodeAttributeBoolSet(o, u"output.10bit", false);
  CKDelayImpl<CCoKFile>::DelayDefaultsSet(o);
}

HRESULT CCoKFile::FinalConstruct() {
  // 1. The free-threaded marshaler.
  {
    CComPtr<IUnknown> marshaler;
    const HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &marshaler);
    if (FAILED(hr)) return hr;
    CritSecGuard g(m_marshalerLock.Section());
    m_marshaler = marshaler;
  }
  // 2. Once per process: is the decoder module's reader there? (The other
  // objects wait for the one that probes.)
  std::call_once(g_decoderProbe, [] {
    CComPtr<IUnknown> probe;
    const HRESULT hr =
        CoCreateInstance(CLSID_KFileFFM_I, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&probe));
    g_decoderModule.store(SUCCEEDED(hr) && probe ? 1 : 0, std::memory_order_release);
  });
  // 4. The decoder table (built once per process).
  DecodeParser().Update(false, kFileRegistryKey);
  // 3. The server executable of out-of-process readers.
  m_serverPath = ServerPathGet();
  // 5. The stored defaults, written back.
  XMLParse::CoXMLNode* object = m_objectNode.Get();
  XMLParse::CoXMLNode* file = m_fileNode.Get();
  XMLParse::XMLNodePtr root = PropsNodeGet();
  XMLParse::LoadFromRegistry(object, HKEY_CURRENT_USER, kFileRegistryKey, true, false);
  // 6. The object name.
  ObjectNameSet(CComBSTR(XMLParse::NodeAttributeStringGet(object, u"default_name", u"KFile").c_str()));
  // 7. The source description's formats start empty.
  for (const OLECHAR* name : {u"interlace", u"aspect_ratio", u"external_audio", u"external_audio_offset"})
    XMLParse::NodeAttributeStringSet(file, name, u"");
  XMLParse::NodeAttributeStringSet(file, u"scale_type", u"default");
  // 8. Names that belong to the source description or to the root.
  XMLParse::NodeAttributesMove(object, file, kMoveToFile);
  XMLParse::NodeAttributesMove(object, root.Get(), kMoveToRoot);
  XMLParse::NodeAttributesMove(object, root.Get(), kPreviewNames);
  // 9, 10.
  m_activeFrc.store(XMLParse::NodeAttributeIntGet(root.Get(), u"active_frc", 1));
  XMLParse::NodeAttributeDoubleSet(object, u"playback_rate", 1.0);
  // 11. Every object of this system is internal.
  XMLParse::NodeAttributeBoolSet(root.Get(), u"auto_start", false);
  if (!m_transitionClone) XMLParse::NodeAttributeBoolSet(root.Get(), u"loop", false);
  XMLParse::NodeAttributeBoolSet(root.Get(), u"eof_stop", false);
  if (XMLParse::NodeAttributeIntGet(object, u"external_access", 0) < 2)
    XMLParse::NodeAttributeBoolSet(object, u"external_access", false);
  AudioTracksSetCount(0);
  // 12, 13.
  AudioProcessorDefaults(PropsNodeGet(u"audio").Get());
  PropsChangedHandler(nullptr, nullptr);
  AudioTracksSetCount(0);
  // 14.
  if (XMLParse::NodeAttributeBoolGet(object, u"external_audio.enabled", false)) ExternalAudioDevicesPublish();
  // The delay stage (the object runs without it when its module is absent).
  DelayCreate();
  CountTotal(+1);
  return S_OK;
}

void CCoKFile::FinalRelease() {
  WatchDogStop(1000);
  ObjectClose();
  m_fetch.releaseThread.ThreadStop(INFINITE, false, true);
  FetchReaderRelease(5000);
  ReadersTake();
  ReadersLetGo();
  m_converter.ConverterStop();
  m_deq.DeqBufferFlush(true, 3000);
  DelayClose();
  ExtAudioClear();
  PackerStop();
  SenderDisconnectAll();
  OpenCountRelease();
  CountTotal(-1);
  CritSecGuard g(m_marshalerLock.Section());
  m_marshaler.Release();
}

void CCoKFile::CountTotal(int delta) {
  if (delta > 0) {
    int32_t expected = 0;
    if (!m_totalMark.compare_exchange_strong(expected, 1)) return;
  } else {
    int32_t expected = 1;
    if (!m_totalMark.compare_exchange_strong(expected, 0)) return;
  }
  RuntimeCountSet(kKindTotal, g_totalCount.fetch_add(delta) + delta);
}

void CCoKFile::OpenCountAdd() {
  int32_t expected = 0;
  if (!m_openMark.compare_exchange_strong(expected, 1)) return;
  RuntimeCountSet(kKindOpen, g_openCount.fetch_add(1) + 1);
}

void CCoKFile::OpenCountRelease() {
  int32_t expected = 1;
  if (!m_openMark.compare_exchange_strong(expected, 0)) return;
  RuntimeCountSet(kKindOpen, g_openCount.fetch_sub(1) - 1);
}

// --- small reads ---------------------------------------------------------------------

bool CCoKFile::FilePropBool(const OLECHAR* name, bool fallback) {
  return XMLParse::NodeAttributeBoolGet(m_fileNode.Get(), name, fallback);
}
double CCoKFile::FilePropDouble(const OLECHAR* name, double fallback) {
  return XMLParse::NodeAttributeDoubleGet(m_fileNode.Get(), name, fallback);
}
std::u16string CCoKFile::FilePropText(const OLECHAR* name) {
  return XMLParse::NodeAttributeStringGet(m_fileNode.Get(), name, u"");
}
bool CCoKFile::ObjectPropBool(const OLECHAR* name, bool fallback) {
  return XMLParse::NodeAttributeBoolGet(m_objectNode.Get(), name, fallback);
}
int CCoKFile::ObjectPropInt(const OLECHAR* name, int fallback) {
  return XMLParse::NodeAttributeIntGet(m_objectNode.Get(), name, fallback);
}
bool CCoKFile::RootPropBool(const OLECHAR* name, bool fallback) {
  return XMLParse::NodeAttributeBoolGet(PropsNodeGet().Get(), name, fallback);
}

CComBSTR CCoKFile::SourceNameGet(bool fullPath) {
  SRWGuard g(m_nameLock, false);
  if (fullPath || !m_sourceName.m_str) return m_sourceName;
  return CComBSTR(PathFileNameGet(m_sourceName.m_str));
}
bool CCoKFile::SourceNameEmpty() {
  SRWGuard g(m_nameLock, false);
  return !m_sourceName.m_str || !*m_sourceName.m_str;
}
void CCoKFile::SourceNameSet(const OLECHAR* name) {
  CComBSTR copy(name);
  SRWGuard g(m_nameLock, true);
  m_sourceName.Attach(copy.Detach());
}

CComPtr<IKPacker_I> CCoKFile::SlotReaderGet(int32_t slot) {
  CComPtr<IKPacker_I> reader;
  reader.Attach(m_slots[((slot % 2) + 2) % 2].AtomicPtrGet());
  return reader;
}

DWORD CCoKFile::ServerProcessIdGet(int32_t slot) {
  CritSecGuard g(m_serverLock.Section());
  return m_servers[((slot % 2) + 2) % 2].processId;
}

void CCoKFile::EventFire(const OLECHAR* name, const OLECHAR* param, bool sync) {
  const CComBSTR channel = SourceNameGet(true);
  ObjectEventFire(channel.m_str ? channel.m_str : u"", name, param ? param : u"", GetUnknown(), sync);
}

double CCoKFile::TimecodeRateGet() {
  K_VID_PROPS v{};
  FormatVideoGet(eKFT_Input, &v, nullptr, nullptr);
  return v.dblRate;
}

double CCoKFile::TimecodePrerollGet() { return FilePropDouble(u"tc_preroll", 1.0); }

bool CCoKFile::AudioOutputFormatGet(K_AUD_PROPS* out) {
  K_AV_PROPS output = FormatRecordGet(eKFT_Output);
  if (out) *out = output.audProps;
  return true;
}

// --- properties ----------------------------------------------------------------------

STDMETHODIMP CCoKFile::PropsSet(BSTR _bsPropName, BSTR _bsPropValue) {
  if (_bsPropName && std::u16string_view(_bsPropName) == u"_fast_rewind_") {
    const std::u16string v = _bsPropValue ? _bsPropValue : u"";
    bool on = false;
    if (v == u"1" || _wcsicmp(v.c_str(), u"true") == 0 || _wcsicmp(v.c_str(), u"yes") == 0 ||
        _wcsicmp(v.c_str(), u"on") == 0) {
      on = true;
    } else if (v == u"0" || _wcsicmp(v.c_str(), u"false") == 0 || _wcsicmp(v.c_str(), u"off") == 0 ||
               _wcsicmp(v.c_str(), u"no") == 0) {
      on = false;
    } else {
      on = ::wcstod(v.c_str(), nullptr) > 0;
    }
    if (on) {
      m_fastRewind.store(1);
      m_updateRequest.store(1);
    } else {
      m_fastRewind.store(0);
    }
    return S_OK;
  }
  return IKPropsImpl<CCoKFile, IKPropsDual>::PropsSet(_bsPropName, _bsPropValue);
}

STDMETHODIMP CCoKFile::PropsGet(BSTR _bsPropName, BSTR* _pbsPropValue) {
  static constexpr const OLECHAR* kReaderNames[] = {
      u"file::info::kbps_avg",      u"file::info::kbps_avg_audio", u"file::info::kbps_avg_video",
      u"file::info::kbps_avg_data", u"file::info::buffer_video",   u"file::info::buffer_audio",
      u"file::info::cc_type",       u"file::buffer.audio",         u"file::buffer.video",
      u"file::buffer.data",         u"file::buffer.sub",           u"file::buffer.frames",
      u"file::ts_program",          u"file::info::splitter_name"};
  if (_bsPropName && _pbsPropValue) {
    // 1. The server processes of the two slots.
    if (NameIs(_bsPropName, u"object::kserver_pid") || NameIs(_bsPropName, u"object::kserver_pid.loop")) {
      const int32_t slot = SlotCounterGet() + (NameIs(_bsPropName, u"object::kserver_pid") ? 0 : 1);
      OLECHAR text[16];
      ::swprintf(text, 16, u"%u", static_cast<unsigned>(ServerProcessIdGet(slot)));
      *_pbsPropValue = SysAllocString(text);
      return *_pbsPropValue ? S_OK : E_OUTOFMEMORY;
    }
    // 2. The delay stage's names.
    const HRESULT delay = DelayPropsGet(_bsPropName, _pbsPropValue);
    if (delay != kDelayNotHandled) return delay;
    // 4. What the current reader knows.
    for (const OLECHAR* name : kReaderNames) {
      if (std::u16string_view(_bsPropName) != name) continue;
      CComPtr<IKPacker_I> reader = CurrentReaderGet();
      CComQIPtr<IKProps> props(reader);
      if (props) return props->PropsGet(CComBSTR(_bsPropName + 6), _pbsPropValue);
      break;
    }
    // 5. The start timecode falls back to the one the file carries.
    if (NameIs(_bsPropName, u"file::start_timecode")) {
      CComBSTR value;
      HRESULT hr = IKPropsImpl<CCoKFile, IKPropsDual>::PropsGet(_bsPropName, &value);
      if (hr == S_OK && value.Length() > 0) {
        *_pbsPropValue = value.Detach();
        return S_OK;
      }
      return PropsGet(CComBSTR(u"file::info::start_timecode"), _pbsPropValue);
    }
  }
  return IKPropsImpl<CCoKFile, IKPropsDual>::PropsGet(_bsPropName, _pbsPropValue);
}

HRESULT CCoKFile::PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out) {
  *out = nullptr;
  if (!name.m_str || (op != PropsOpSet && op != PropsOpGet)) return S_FALSE;
  const OLECHAR* n = name.m_str;
  const OLECHAR* rest = nullptr;
  if (NameStarts(n, u"file::ffm::")) {
    rest = n + 11;
  } else {
    for (const OLECHAR* prefix : {u"file::stat", u"file::splitter", u"file::adec", u"file::vdec"}) {
      const size_t length = std::char_traits<char16_t>::length(prefix);
      if (NameStarts(n, prefix) && (n[length] == 0 || n[length] == u':' || n[length] == u'.')) {
        rest = n + 6;
        break;
      }
    }
  }
  if (!rest) return S_FALSE;
  CComPtr<IKPacker_I> reader = CurrentReaderGet();
  if (!reader) return S_FALSE;
  CComPtr<IUnknown> target;
  if (FAILED(reader->QueryInterface(iid, reinterpret_cast<void**>(&target))) || !target) return S_FALSE;
  name = rest;
  *out = target.Detach();
  return S_OK;
}

HRESULT CCoKFile::PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) {
  (void)value;
  // 1. The delay stage sees every name first.
  if (name && *name) {
    const HRESULT delay = DelaySettingsForward(name, value);
    if (delay != kDelayNotHandled) return delay;
  } else {
    DelaySettingsForward(nullptr, nullptr);
  }
  XMLParse::XMLNodePtr root = PropsNodeGet();
  if (!name || !*name) {
    // 3. The whole tree (initialisation).
    m_activeFrc.store(XMLParse::NodeAttributeIntGet(root.Get(), u"active_frc", 1));
    m_internalReceiver.store(XMLParse::NodeAttributeIntGet(root.Get(), u"internal_receiver", 0));
    return S_OK;
  }
  // 2.
  if (std::u16string_view(name) == u"file::img_stub") {
    const std::u16string path = FilePropText(u"img_stub");
    bool same;
    {
      CritSecGuard g(m_frameLock.Section());
      same = (m_stubPath.m_str ? std::u16string_view(m_stubPath.m_str) : std::u16string_view()) == path;
    }
    if (!same) {
      CComPtr<IKXFrame> picture;
      if (!path.empty()) {
        if (IKXFactory* runtime = KXFactoryGet())
          runtime->KXFrameCreateFromFile(CComBSTR(path.c_str()), &picture, nullptr);
      }
      CComQIPtr<IKFrame_I> stub(picture);
      CritSecGuard g(m_frameLock.Section());
      m_stubFrame = stub;
      m_stubPath = path.c_str();
    }
  } else if (NameStarts(name, u"object::external_audio")) {
    if (ObjectPropBool(u"external_audio.enabled", false)) {
      if (!XMLParse::NodeByPathGet(m_objectNode.Get(), u"external_audio", nullptr, false))
        ExternalAudioDevicesPublish();
      const eKState state = StateGet();
      if (state == eKS_Paused || state == eKS_Running) ExternalAudioUpdate();
    } else {
      ExtAudioClear();
    }
  } else if (NameIs(name, u"internal_receiver")) {
    m_internalReceiver.store(XMLParse::NodeAttributeIntGet(root.Get(), u"internal_receiver", 0));
  } else if (NameIs(name, u"active_frc")) {
    m_activeFrc.store(XMLParse::NodeAttributeIntGet(root.Get(), u"active_frc", 1));
  } else if (NameIs(name, u"file::interlace") || NameIs(name, u"file::rate") || NameIs(name, u"file::aspect_ratio") ||
             NameIs(name, u"file::scale_type") || NameIs(name, u"file::format_3d")) {
    K_VID_PROPS v{};
    XMLParse::VideoPropsFromNode(m_fileNode.Get(), &v, 1);
    FormatVideoSet(eKFT_Override, &v);
  } else if (NameIs(name, u"file::start_timecode")) {
    std::u16string text = FilePropText(u"start_timecode");
    const bool user = !text.empty();
    if (text.empty()) text = FilePropText(u"info::start_timecode");
    StartTimecodeSet(text.c_str(), user, -1);
  } else if (NameIs(name, u"file::audio_track") || NameIs(name, u"file::video_track") ||
             NameIs(name, u"file::subtitle_track") || NameIs(name, u"file::ts_program") ||
             NameIs(name, u"file::external_audio") || NameIs(name, u"file::external_audio_offset") ||
             NameIs(name, u"file::right_eye_video") || NameIs(name, u"file::external_audio_track") ||
             NameIs(name, u"file::force_cc_file")) {
    // The selection is clamped to what the file has first, then the file
    // is opened again with it (the reader never sees an out-of-range track).
    struct Clamp {
      const OLECHAR* name;
      const OLECHAR* count;
      const OLECHAR* none;
    };
    static constexpr Clamp kClamps[] = {{u"file::audio_track", u"info::audio_tracks", u""},
                                        {u"file::video_track", u"info::video_tracks", u""},
                                        {u"file::subtitle_track", u"info::subtitle_tracks", u"-1"},
                                        {u"file::ts_program", u"info::ts_programs", u""}};
    for (const Clamp& c : kClamps) {
      if (!NameIs(name, c.name)) continue;
      bool haveCount = false;
      const int count = XMLParse::NodeAttributeIntGet(m_fileNode.Get(), c.count, 0, &haveCount);
      if (!haveCount) break;
      const std::u16string text = FilePropText(c.name + 6);
      const int wanted = static_cast<int>(::wcstol(text.c_str(), nullptr, 10));
      if (count < 1) {
        XMLParse::NodeAttributeStringSet(m_fileNode.Get(), c.name + 6, c.none);
      } else if (wanted >= count) {
        OLECHAR clamped[16];
        ::swprintf(clamped, 16, u"%d", count - 1);
        XMLParse::NodeAttributeStringSet(m_fileNode.Get(), c.name + 6, clamped);
      }
      break;
    }
    const CComBSTR source = SourceNameGet(true);
    CComBSTR scheme, rest;
    const bool udp = source.m_str && UrlSchemeSplit(source.m_str, u"udp", nullptr, nullptr);
    if (udp) {
      const std::u16string v = XMLParse::NodeAttributeStringGet(root.Get(), name, u"");
      CComQIPtr<IKProps> props(CurrentReaderGet());
      if (props) props->PropsSet(CComBSTR(name + 6), CComBSTR(v.c_str()));
    } else if (source.Length() > 0) {
      FileNameSet(source, CComBSTR(u"change_type=replace"));
    }
  } else if (NameStarts(name, u"file::") || NameIs(name, u"object::scaling_quality") ||
             NameIs(name, u"object::audio.variable_rate")) {
    const OLECHAR* rest = std::char_traits<char16_t>::find(name, std::char_traits<char16_t>::length(name), u':') + 2;
    const std::u16string v = XMLParse::NodeAttributeStringGet(root.Get(), name, u"");
    for (int32_t slot : {0, 1}) {
      CComQIPtr<IKProps> props(SlotReaderGet(slot));
      if (props) props->PropsSet(CComBSTR(rest), CComBSTR(v.c_str()));
    }
  } else if (NameIs(name, u"object::external_access")) {
    const eKState state = StateGet();
    if (state == eKS_Paused || state == eKS_Running) ExternalAccessSet(ObjectPropBool(u"external_access", false));
  }
  // 4. A paused picture is drawn again with new geometry.
  if ((NameIs(name, u"object::crop") || NameIs(name, u"object::mirror") || NameIs(name, u"object::rotate")) &&
      StateGet() == eKS_Paused)
    activeconv::PauseStateRequest(ProxyPause(), 0, activeconv::ePR_Interrupt);
  return S_OK;
}

// --- external audio ----------------------------------------------------------------

int CCoKFile::ExternalAudioDevicesPublish() {
  const int count = ExtAudioOptionsFill(m_objectNode.Get(), eWS_Capture_n_LoopbackDefault,
                                        u"external_audio");
  return count - 1;
}

HRESULT CCoKFile::ExternalAudioUpdate() {
  K_AUD_PROPS audio = FormatRecordGet(eKFT_Output).audProps;
  return ExtAudioSync(m_objectNode.Get(), u"external_audio", &audio);
}

// --- the object's start and close steps ------------------------------------------------

HRESULT CCoKFile::OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state) {
  // 1. A source name is needed.
  if (SourceNameEmpty()) return kFileWrongState;
  // 2.
  EventsReopen();
  m_eventsEnabled.store(true);
  m_slotCounter.store(0);
  // 3. The current name into slot 0.
  const HRESULT hr = UpdateFile_I(0, nullptr, true, -1.0, false, "OnObjectStart", false);
  if (FAILED(hr)) {
    state = eKS_Error;
    return hr;
  }
  // 4. The object's name: its own, else the source's file name, cleaned.
  if (name.Length() == 0) {
    const CComBSTR fileName = SourceNameGet(false);
    std::u16string text = fileName.m_str && *fileName.m_str ? fileName.m_str : u"KFile";
    for (OLECHAR& c : text)
      if (std::u16string_view(u" \n\r\t&;,<>?*'\"[]{}()#").find(c) != std::u16string_view::npos) c = u'-';
    while (!text.empty() && text.back() == u'-') text.pop_back();
    if (text.empty()) text = u"KFile";
    name = text.c_str();
  }
  // 5. Looping a file or an image: the next slot is prepared now.
  if (RootPropBool(u"loop", false) && ReaderKindGet() < kReaderObject) UpdateNext_I(false, false, false);
  // 6, 7, 8.
  SenderNameRegister(name, false);
  if (ObjectPropBool(u"external_access", false)) ExternalAccessSet(1);
  IKPackerImpl<CCoKFile>::PackerStart(source);
  // 10. The statistics of a new run.
  OutputStatistics().Reset(StatisticsNodeGet());
  // 11.
  state = eKS_Stopped;
  OpenCountAdd();
  WatchDogStart();
  return S_OK;
}

HRESULT CCoKFile::OnObjectClose() {
  // 1.
  LastFrameTimeClear();
  // 2. The frame-fetch reader lets go of its server.
  FetchReaderRelease(5000);
  // 3.
  m_deq.DeqBufferFlush(false, 3000);
  // 5. The source part's waits end; the file stops.
  SourceFlush(false);
  FilePlayStop(0.0);
  // 6.
  m_converter.ConverterStop();
  // 7.
  IKPackerImpl<CCoKFile>::PackerStop();
  PluginsRemove(nullptr);
  ExternalAccessSet(0);
  // 8. Both readers and their servers are taken out here and stopped once
  // the object lock is left (ObjectClose).
  ReadersTake();
  // 9.
  OpenCountRelease();
  TracksBuffersReset();
  DelayClose();
  m_deq.DeqBufferFlush(false, 3000);
  {
    CritSecGuard g(m_frameLock.Section());
    m_tcFiller.Reset();
    m_timeCorrector = KTimeCorrector{};
  }
  m_breakPending.store(false);
  return S_OK;
}

void CCoKFile::ReadersTake() {
  CComPtr<IKPacker_I> readers[2];
  ServerProcessInfo servers[2];
  SynchroGuard g(StateLock(), true, "OnObjectClose");
  for (int i = 0; i < 2; ++i) readers[i].Attach(m_slots[i].AtomicPtrDetach());
  {
    CritSecGuard s(m_serverLock.Section());
    for (int i = 0; i < 2; ++i) std::swap(servers[i], m_servers[i]);
  }
  CritSecGuard c(m_closedLock.Section());
  for (int i = 0; i < 2; ++i) {
    if (readers[i]) m_closedReaders.push_back(readers[i]);
    if (servers[i].processId || servers[i].process) m_closedServers.push_back(servers[i]);
  }
}

void CCoKFile::ReadersLetGo() {
  std::vector<CComPtr<IKPacker_I>> readers;
  std::vector<ServerProcessInfo> servers;
  {
    CritSecGuard c(m_closedLock.Section());
    readers.swap(m_closedReaders);
    servers.swap(m_closedServers);
  }
  for (auto& reader : readers) reader->PackerStop();
  readers.clear();
  for (auto& server : servers) ServerStop(server, 1000);
}

STDMETHODIMP CCoKFile::ObjectClose() {
  // The readers stop delivering before the object lock is taken: a reader
  // thread may be waiting for that lock at the end of its source, and the
  // close stops its reader's thread. An open or a switch already under the
  // lock finishes first (a reader is never started and stopped at once);
  // one that comes later sees the close and leaves the readers alone.
  m_closing.store(true);
  { SynchroGuard barrier(StateLock(), true, "ObjectClose"); }
  for (int32_t slot : {0, 1})
    if (CComPtr<IKPacker_I> reader = SlotReaderGet(slot)) reader->PackerStop();
  const HRESULT hr = IKObjectImpl<CCoKFile>::ObjectClose();
  ReadersLetGo();
  m_closing.store(false);
  return hr;
}

// --- creation ------------------------------------------------------------------------

HRESULT FileSourceCreate(REFIID riid, void** out, int flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<CCoKFile>* object = nullptr;
  try {
    object = new CComObject<CCoKFile>();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  object->CloneFlagSet((flags & kFileSourceTransitionClone) != 0);
  HRESULT hr = AtlConstructObject(object);
  if (FAILED(hr)) {
    delete object;
    return hr;
  }
  object->AddRef();
  hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}
