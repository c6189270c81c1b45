// The file chain: table, automatic and ASF paths, start and close.
#include "directshow/filechain.h"

#include <cwctype>
#include <mmreg.h>

#include <dshow/mediatype.h>
#include <proptree/nodepath.h>
#include <runtime/clock.h>
#include <runtime/pixelformats.h>
#include <transport/ksink.h>

#include "directshow/decodeparser.h"
#include "directshow/graphutil.h"
#include "directshow/pinsel.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

namespace {

constexpr int kGraphAttempts = 64;
constexpr DWORD kCloseWait = 500;

const WCHAR* const kStepNames[] = {u"Create", u"Insert", u"Connect", u"Render", u"Misc", u"QI"};

std::u16string Lower(std::u16string text) {
  for (auto& c : text) c = static_cast<char16_t>(std::towlower(c));
  return text;
}

bool ContainsNoCase(const std::u16string& text, const std::u16string& part) {
  return !part.empty() && Lower(text).find(Lower(part)) != std::u16string::npos;
}

std::u16string Text(CoXMLNode* node, const OLECHAR* name, bool* found = nullptr) {
  bool have = false;
  std::u16string value = XMLParse::NodeAttributeStringGet(node, name, nullptr, &have);
  if (found) *found = have;
  return value;
}

std::u16string Join(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + u"," + b;
}

std::u16string PinName(IPin* pin) {
  PIN_INFO info{};
  if (!pin || FAILED(pin->QueryPinInfo(&info))) return {};
  if (info.pFilter) info.pFilter->Release();
  return info.achName;
}

void Append(std::vector<CComPtr<IPin>>& to, const CPinSelection& from) {
  for (size_t i = 0; i < from.Count(); ++i) to.push_back(from.At(i));
}

std::vector<CComPtr<IPin>> Pins(const CPinSelection& from) {
  std::vector<CComPtr<IPin>> pins;
  Append(pins, from);
  return pins;
}

// The format tag of a compressed audio type (0 when PCM, extensible, or
// without a wave header).
WORD CompressedTag(const AM_MEDIA_TYPE* type) {
  if (!type || type->majortype != MEDIATYPE_Audio || type->formattype != FORMAT_WaveFormatEx ||
      type->cbFormat < sizeof(WAVEFORMATEX) || !type->pbFormat)
    return 0;
  WORD tag = 0;
  std::memcpy(&tag, type->pbFormat, sizeof tag);
  return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE ? 0 : tag;
}

bool IsPcm(const AM_MEDIA_TYPE* type) {
  if (!type || type->majortype != MEDIATYPE_Audio) return false;
  if (type->formattype == FORMAT_WaveFormatEx && type->cbFormat >= sizeof(WAVEFORMATEX) && type->pbFormat) {
    WORD tag = 0;
    std::memcpy(&tag, type->pbFormat, sizeof tag);
    return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE;
  }
  return false;
}

}  // namespace

// ---- step reports ---------------------------------------------------------------

HRESULT CChainBuilder::StepReport(int step, HRESULT hr, const ChainStepInfo& info) {
  if (hr != S_OK) StepFailed(step, hr, info);
  return hr;
}

HRESULT CChainBuilder::GuidText(REFGUID id, WCHAR* buffer) {
  if (!buffer) return E_INVALIDARG;
  return StringFromGUID2(id, buffer, 129) ? S_OK : E_FAIL;
}

HRESULT CKFileChain::StepReport(int step, HRESULT hr, const ChainStepInfo& info) {
  if (hr != 0) {
    WCHAR text[512];
    StepErrorText(this, step, hr, info, text, 512);
    // The text is for a debugger's eyes only.
  }
  return CChainBuilder::StepReport(step, hr, info);
}

void CKFileChain::StepErrorText(CChainBuilder* builder, int step, HRESULT hr, const ChainStepInfo& info,
                                WCHAR* buffer, size_t capacity) {
  if (!buffer || !capacity) return;
  buffer[0] = 0;
  size_t used = 0;
  auto put = [&](const WCHAR* piece) {
    for (size_t i = 0; piece && piece[i] && used + 1 < capacity; ++i) buffer[used++] = piece[i];
    buffer[used] = 0;
  };
  WCHAR head[96];
  swprintf(head, 96, u"Graph building error, %ws=0x%X", step >= 0 && step <= 5 ? kStepNames[step] : u"???",
           static_cast<unsigned>(hr));
  put(head);
  if (used + 1 >= capacity) return;
  auto nameOf = [&](const WCHAR* name, REFGUID clsid, WCHAR* scratch) -> const WCHAR* {
    if (name && *name) return name;
    if (clsid != GUID_NULL && builder && SUCCEEDED(builder->GuidText(clsid, scratch))) return scratch;
    return u"???";
  };
  WCHAR scratch[130];
  switch (step) {
    case eCS_Create: case eCS_Insert: case eCS_Render: case eCS_Misc: case eCS_QI:
      put(u", filter: ");
      put(nameOf(info.name, info.clsid, scratch));
      break;
    case eCS_Connect:
      put(u", filters: ");
      put(info.name && *info.name ? info.name : u"???");
      put(u" -> ");
      put(info.secondName && *info.secondName ? info.secondName : u"???");
      break;
    default:
      break;
  }
}

// ---- open, build, start, close ----------------------------------------------------

CKFileChain::~CKFileChain() {
  m_video.Release();
  m_audio.clear();
  m_file.clear();
  m_decode.Clear();
  m_sink.Release();
  m_decoder.Release();
  m_control.Stop(0);
  m_graph.Release();
}

HRESULT CKFileChain::Open(CThreadEventReceiver* receiver) {
  if (!m_decode) return E_UNEXPECTED;
  const HRESULT hr = BuildChain();
  if (FAILED(hr)) {
    GraphChainClose();
    return hr;
  }
  return StartGraph(receiver);
}

HRESULT CKFileChain::BuildChain() {
  HRESULT hr = CreateFileChain_new(m_file.c_str());
  if (FAILED(hr)) {
    if (hr != E_NOTIMPL) GraphChainClose();
    hr = CreateFileChain_auto(m_file.c_str());
    if (FAILED(hr)) return hr;
  }
  CComPtr<IBaseFilter> sink;
  hr = CCoKSink::Create(&sink, m_decode);
  if (FAILED(hr)) return hr;
  std::vector<CComPtr<IUnknown>> audio;
  for (auto& pin : m_audio) audio.push_back(CComPtr<IUnknown>(pin.p));
  return ConnectSink(sink, m_video, audio, false);
}

HRESULT CKFileChain::StartGraph(CThreadEventReceiver* receiver) {
  m_control.Stop(INFINITE);
  const HRESULT hr = m_control.Start(receiver, m_graph);
  if (FAILED(hr)) {
    GraphChainClose();
    return hr;
  }
  if (XMLParse::NodeAttributeBoolGet(m_decode.Get(), u"register-graph", false)) RegisterGraph();
  return hr;
}

HRESULT CKFileChain::CreateGraph(bool withThread) {
  m_graph.Release();
  return CoCreateInstance(withThread ? CLSID_FilterGraph : CLSID_FilterGraphNoThread, nullptr, CLSCTX_INPROC_SERVER,
                          __uuidof(IGraphBuilder), reinterpret_cast<void**>(&m_graph));
}

void CKFileChain::GraphChainClose() {
  m_video.Release();
  m_audio.clear();
  if (!m_control.IsIdle() && m_graph) {
    CComQIPtr<IMediaControl> control(m_graph);
    if (control) control->Stop();
  }
  m_control.Stop(kCloseWait);
  if (m_rotCookie) {
    CComPtr<IRunningObjectTable> table;
    if (SUCCEEDED(GetRunningObjectTable(0, &table)) && table) table->Revoke(m_rotCookie);
    m_rotCookie = 0;
  }
  m_sink.Release();
  m_decoder.Release();
  if (m_graph) {
    FilterList filters;
    ListGraphFilters(m_graph, filters);
    for (auto& filter : filters) {
      FilterDisconnectAll(filter);
      m_graph->RemoveFilter(filter);
    }
    m_graph.Release();
  }
}

HRESULT CKFileChain::RegisterGraph() {
  WCHAR name[261];
  swprintf(name, 261, u"FilterGraph %08x pid %08x",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(static_cast<IUnknown*>(m_graph.p))),
           static_cast<unsigned>(GetCurrentProcessId()));
  CComPtr<IRunningObjectTable> table;
  HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  CComPtr<IMoniker> moniker;
  hr = CreateItemMoniker(u"!", name, &moniker);
  if (FAILED(hr)) return hr;
  DWORD cookie = 0;
  hr = table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, m_graph, moniker, &cookie);
  if (SUCCEEDED(hr)) m_rotCookie = cookie;
  return hr;
}

// ---- filters ------------------------------------------------------------------

HRESULT CKFileChain::AddFilter(IBaseFilter* filter, const WCHAR* name, bool unique) {
  if (!m_graph || !filter || !name) return E_INVALIDARG;
  const HRESULT hr = m_graph->AddFilter(filter, name);
  if (hr == VFW_S_DUPLICATE_NAME && unique) {
    m_graph->RemoveFilter(filter);
    return VFW_E_DUPLICATE_NAME;
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CKFileChain::AddFilterByClass(REFCLSID clsid, const WCHAR* name, IBaseFilter** out) {
  if (out) *out = nullptr;
  CComPtr<IBaseFilter> filter;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IBaseFilter),
                                reinterpret_cast<void**>(&filter));
  if (FAILED(hr)) return hr;
  hr = AddFilter(filter, name);
  if (FAILED(hr)) return hr;
  if (out) *out = filter.Detach();
  return S_OK;
}

// Creates a system filter, adds it under the text name of its class and
// reports Create, Insert and QI.
HRESULT CKFileChain::AddSystemFilter(REFCLSID clsid, const WCHAR* name, IBaseFilter** out) {
  CComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
  ChainStepInfo info;
  info.filter = object;
  info.name = name;
  info.clsid = clsid;
  hr = StepReport(eCS_Create, hr, info);
  if (FAILED(hr)) return hr;
  CComQIPtr<IBaseFilter> filter(object);
  hr = filter ? AddFilter(filter, name) : E_NOINTERFACE;
  hr = StepReport(eCS_Insert, hr, info);
  if (FAILED(hr)) return hr;
  hr = StepReport(eCS_QI, filter ? S_OK : E_NOINTERFACE, info);
  if (FAILED(hr)) return hr;
  *out = filter.Detach();
  return S_OK;
}

HRESULT CKFileChain::TryCreateFilter(const std::u16string& list, IBaseFilter** out, std::u16string* role,
                                     IPin* upstream, bool intelligent, const WCHAR* file) {
  if (out) *out = nullptr;
  TscCounter perf{};
  PerfTimerStart(perf, "CKFileChain::TryCreateFilter");
  const std::u16string roleName = role ? *role : u"";
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(u',', start);
    if (comma == std::u16string::npos) comma = list.size();
    std::u16string item = list.substr(start, comma - start);
    start = comma + 1;
    const size_t first = item.find_first_not_of(u" \r\n\t");
    if (first == std::u16string::npos) continue;
    item = item.substr(first, item.find_last_not_of(u" \r\n\t") - first + 1);
    // 1. Create.
    std::u16string filterName = roleName;
    CComPtr<IBaseFilter> filter;
    if (FAILED(DecodeParser().CreateFilterByName(item.c_str(), &filter, &filterName)) || !filter) continue;
    // 2. Configure; 3. add.
    ApplyFilterParameters(this, filter);
    if (FAILED(AddFilter(filter, filterName.c_str()))) continue;
    bool taken = false;
    if (!upstream) {
      taken = true;
    } else if (CComQIPtr<IFileSourceFilter> source = filter; source && file) {
      // 5. A file source reads the file itself and is not connected.
      if (FAILED(source->Load(file, nullptr))) {
        m_graph->RemoveFilter(filter);
        continue;
      }
      taken = true;
    } else {
      CPinSelDir inputs(PINDIR_INPUT);
      if (inputs.Select(filter) != S_OK) {
        taken = true;  // 6. no input pins: taken unconnected
      } else {
        TscCounter connectPerf{};
        PerfTimerStart(connectPerf, "CKFileChain::TryCreateFilter() - CONNECT");
        IPin* in = inputs.At(0);
        if (intelligent) m_graph->Connect(upstream, in);
        else m_graph->ConnectDirect(upstream, in, nullptr);
        CComPtr<IPin> peer;
        if (SUCCEEDED(upstream->ConnectedTo(&peer)) && peer) {
          ApplyFilterParameters(this, filter);
          taken = true;
        } else {
          m_graph->RemoveFilter(filter);
          continue;
        }
      }
    }
    if (taken) {
      // The final name the graph gave.
      FILTER_INFO info{};
      if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        if (info.pGraph) info.pGraph->Release();
        if (role) *role = info.achName;
      } else if (role) {
        *role = filterName;
      }
      if (out) *out = filter.Detach();
      return S_OK;
    }
  }
  return E_FAIL;
}

// ---- the table path ---------------------------------------------------------------

HRESULT CKFileChain::TrimRendered(IPin* pin, IBaseFilter** kept) {
  FilterList ends;
  CollectEndFilters(pin, false, ends);
  if (ends.empty()) return E_UNEXPECTED;
  CComPtr<IBaseFilter> first;
  HRESULT hr = GetConnectedFilter(pin, &first);
  if (FAILED(hr)) return hr;
  // Everything upstream of the first end filter (the end filter too) but
  // not upstream of the kept filter leaves the graph.
  FilterChainRemoveUnshared(m_graph, ends[0], first);
  *kept = first.Detach();
  return S_OK;
}

HRESULT CKFileChain::CreateFileChain_new(const WCHAR* file) {
  TscCounter perf{};
  PerfTimerStart(perf, "CKFileChain::CreateFileChain_new");
  CoXMLNode* decode = m_decode.Get();
  bool have = false;
  const std::u16string fileType = Text(decode, u"file-type", &have);
  if (!have) return E_NOTIMPL;
  // 2. ASF.
  if (fileType == u"ASF-Int" || (fileType == u"ASF" && !XMLParse::NodeAttributeHave(decode, u"splitter"))) {
    const HRESULT hr = CreateGraph(true);
    if (FAILED(hr)) return hr;
    return CreateFileChain_asf(file);
  }
  // 3. The working node.
  XMLNodePtr fccNode = DecodeParser().Child(u"FCC");
  XMLNodePtr acmNode = DecodeParser().Child(u"ACM");
  XMLNodePtr work(u"decode", nullptr, nullptr);
  if (!decode || decode->AttributeCount() == 0) return E_NOTIMPL;
  decode->NodeCopyTo(work.Get(), false, eKUT_Update, nullptr);
  bool haveSplitter = false, haveVideo = false, haveAudio = false;
  std::u16string splitterList = Text(work.Get(), u"splitter", &haveSplitter);
  Text(work.Get(), u"videodecoder", &haveVideo);
  Text(work.Get(), u"audiodecoder", &haveAudio);
  if (!haveSplitter && !haveVideo && !haveAudio) return E_NOTIMPL;
  // 4. The graph.
  HRESULT hr = S_OK;
  for (int attempt = 0; !m_graph && attempt < kGraphAttempts; ++attempt) {
    hr = CreateGraph(true);
    if (FAILED(hr)) Sleep(1);
  }
  if (FAILED(hr)) return hr;
  if (!m_graph) return E_UNEXPECTED;
  // 5. The source.
  CComPtr<IBaseFilter> source;
  {
    WCHAR name[130];
    GuidToText(CLSID_AsyncReader, name, 130);
    hr = AddSystemFilter(CLSID_AsyncReader, name, &source);
    if (FAILED(hr)) return hr;
    CComQIPtr<IFileSourceFilter> load(source);
    if (!load) return E_UNEXPECTED;
    if (FAILED(load->Load(file, nullptr))) {
      m_graph->RemoveFilter(source);
      source.Release();
    }
  }
  // 6.
  std::vector<CComPtr<IPin>> sourcePins;
  if (source) {
    CPinSelDir outs(PINDIR_OUTPUT);
    if (outs.Select(source) != S_OK) return E_UNEXPECTED;
    sourcePins = Pins(outs);
  }
  // 7. The splitter.
  CComPtr<IBaseFilter> splitter;
  std::u16string role = u"splitter";
  hr = TryCreateFilter(splitterList, &splitter, &role, sourcePins.empty() ? nullptr : sourcePins[0].p, false, file);
  if (FAILED(hr) && !source) return hr;
  if (splitter && !source && !CComQIPtr<IFileSourceFilter>(splitter)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // 8. A splitter that read the file itself replaces the source.
  if (splitter && source && FilterHasConnectedPin(source) != S_OK) {
    m_graph->RemoveFilter(source);
    source.Release();
  }
  // 9. The splitter's outputs.
  std::vector<CComPtr<IPin>> videoPins, audioPins, dvPins;
  if (splitter) {
    CPinSelOutFreeWithType v(&MEDIATYPE_Video, nullptr), a(&MEDIATYPE_Audio, nullptr), d(&MEDIATYPE_Interleaved, nullptr);
    v.Select(splitter);
    a.Select(splitter);
    d.Select(splitter);
    videoPins = Pins(v);
    audioPins = Pins(a);
    dvPins = Pins(d);
    sourcePins.clear();
  }
  // 10. DV.
  if (!dvPins.empty()) {
    XMLNodePtr dv = DecodeParser().Child(u"DV");
    std::u16string list;
    if (dv) {
      XMLNodePtr replaced(u"decode", nullptr, nullptr);
      dv->NodeCopyTo(replaced.Get(), false, eKUT_Update, nullptr);
      work = replaced;
      list = Text(work.Get(), u"splitter");
    } else {
      bool found = false;
      list = Text(decode, u"dv-splitter", &found);
      if (!found) {
        XMLNodePtr table = DecodeParser().Child(u"dv-splitter");
        if (table) list = Text(table.Get(), u"value", &found);
        if (!found) {
          WCHAR id[64];
          StringFromGUID2(CLSID_DVSplitter, id, 64);
          list = std::u16string(id) + u", Korvane DV Splitter";
        }
      }
    }
    CComPtr<IBaseFilter> dvSplitter;
    std::u16string dvRole = u"dv-splitter";
    hr = TryCreateFilter(list, &dvSplitter, &dvRole, dvPins[0], false, nullptr);
    if (FAILED(hr)) return hr;
    CPinSelOutFreeWithType v(&MEDIATYPE_Video, nullptr), a(&MEDIATYPE_Audio, nullptr);
    if (v.Select(dvSplitter) == S_OK) videoPins = Pins(v);
    if (a.Select(dvSplitter) == S_OK) audioPins = Pins(a);
  }
  // 11.
  std::u16string videoList = Text(work.Get(), u"videodecoder");
  const std::u16string audioDecoders = Text(work.Get(), u"audiodecoder");
  bool multichannel = XMLParse::NodeAttributeBoolGet(decode, u"MultichannelAudio", false);
  XMLParse::NodeAttributeIntSet(decode, u"audio-tracks", static_cast<int32_t>(audioPins.size()));
  XMLParse::NodeAttributeIntSet(decode, u"video-tracks", static_cast<int32_t>(videoPins.size()));
  int audioTrack = XMLParse::NodeAttributeIntGet(decode, u"audio-track", 0);
  int videoTrack = XMLParse::NodeAttributeIntGet(decode, u"video-track", 0);
  // 12. Transport streams: the streams by pin name.
  if (ContainsNoCase(fileType, u"TS")) {
    std::u16string program = Text(decode, u"program");
    const std::u16string videoPid = Text(decode, u"video-pid");
    const std::u16string audioPid = Text(decode, u"audio-pid");
    std::u16string names;
    auto addName = [&](const std::u16string& name) { names = names.empty() ? name : names + u"|" + name; };
    auto programFrom = [&](const std::u16string& name) {
      const size_t at = Lower(name).find(u"pr");
      if (at != std::u16string::npos) program = name.substr(at);
    };
    int countdown = videoTrack, chosen = -1;
    for (size_t i = 0; i < videoPins.size(); ++i) {
      const std::u16string name = PinName(videoPins[i]);
      addName(name);
      const bool last = i + 1 == videoPins.size();
      if (!program.empty()) {
        if (!ContainsNoCase(name, program)) continue;
        if (!videoPid.empty()) {
          if (ContainsNoCase(name, videoPid)) chosen = static_cast<int>(i);
        } else if (countdown-- == 0) {
          chosen = static_cast<int>(i);
        }
        if (chosen < 0) chosen = static_cast<int>(i);
      } else if (!videoPid.empty() && ContainsNoCase(name, videoPid)) {
        chosen = static_cast<int>(i);
        programFrom(name);
      } else if (videoPid.empty() || last) {
        const int read = countdown--;
        if (read <= 0 || last) {
          chosen = static_cast<int>(i);
          programFrom(name);
        }
      }
    }
    videoTrack = chosen;
    countdown = audioTrack;
    int audioChosen = -1;
    for (size_t i = 0; i < audioPins.size(); ++i) {
      const std::u16string name = PinName(audioPins[i]);
      addName(name);
      if (!program.empty() && ContainsNoCase(name, program)) {
        if (!audioPid.empty()) {
          if (ContainsNoCase(name, audioPid)) audioChosen = static_cast<int>(i);
        } else if (countdown-- == 0) {
          audioChosen = static_cast<int>(i);
        }
        if (audioChosen < 0) audioChosen = static_cast<int>(i);
      } else if (!audioPid.empty() && ContainsNoCase(name, audioPid)) {
        audioChosen = static_cast<int>(i);
      }
    }
    if (audioChosen >= 0) audioTrack = audioChosen;
    if (ContainsNoCase(names, u"PID") || ContainsNoCase(names, u"Pr"))
      XMLParse::NodeAttributeStringSet(decode, u"pmt", names.c_str());
  }
  // 13.
  int videoIndex = videoPins.empty() ? 0 : std::min<int>(videoTrack, static_cast<int>(videoPins.size()) - 1);
  if (videoIndex < 0) videoIndex = 0;
  int audioIndex = audioPins.empty() ? 0 : std::min<int>(audioTrack, static_cast<int>(audioPins.size()) - 1);
  if (audioIndex < 0) {
    multichannel = true;
    audioIndex = 0;
  }
  // 14. Video.
  IPin* chosenVideo = videoPins.empty() ? nullptr : videoPins[videoIndex].p;
  if (chosenVideo) {
    CMediaTypeList types;
    PinMediaTypesGet(chosenVideo, types);
    if (types.Count()) {
      const AM_MEDIA_TYPE* type = types.At(0);
      const DWORD fcc = type->subtype.Data1;
      if (FourccUncompressedIndex(fcc) >= 0 || type->subtype == MEDIASUBTYPE_RGB32 ||
          type->subtype == MEDIASUBTYPE_ARGB32 || type->subtype == MEDIASUBTYPE_RGB24) {
        m_video = chosenVideo;
      } else {
        WCHAR fccText[5];
        std::u16string key = FourccToText(fcc, fccText);
        if (key.empty()) {
          if (type->subtype == MEDIASUBTYPE_MPEG2_VIDEO || type->subtype == MEDIASUBTYPE_MPEG1Video) key = u"MPG2";
          else if (type->subtype == MEDIASUBTYPE_H264 || type->subtype == MEDIASUBTYPE_AVC1) key = u"H264";
        }
        key = Lower(key);
        std::u16string fccList;
        bool first = true;
        if (!key.empty()) {
          bool found = false;
          fccList = Text(work.Get(), key.c_str(), &found);
          if (!found && fccNode) {
            fccList = Text(fccNode.Get(), key.c_str(), &found);
            first = XMLParse::NodeAttributeBoolGet(work.Get(), u"fcc-first", true);
          }
        }
        videoList = first ? Join(fccList, videoList) : Join(videoList, fccList);
      }
    }
  }
  // 15.
  if (!m_video && !videoList.empty() && (!videoPins.empty() || !sourcePins.empty())) {
    IPin* from = chosenVideo ? chosenVideo : sourcePins[0].p;
    CComPtr<IBaseFilter> decoder;
    std::u16string videoRole = u"videodecoder";
    if (TryCreateFilter(videoList, &decoder, &videoRole, from, !chosenVideo, nullptr) == S_OK) {
      CPinSelOutFreeWithType v(&MEDIATYPE_Video, nullptr);
      if (v.Select(decoder) != S_OK) return E_UNEXPECTED;
      videoPins = Pins(v);
      m_video = videoPins[0];
    }
  }
  // 16. The system's choice, trimmed to the first filter after the pin.
  if (!m_video && chosenVideo) {
    hr = m_graph->Render(chosenVideo);
    if (FAILED(hr)) return hr;
    CComPtr<IBaseFilter> kept;
    hr = TrimRendered(chosenVideo, &kept);
    if (FAILED(hr)) return hr;
    CPinSelOutFreeWithType v(&MEDIATYPE_Video, nullptr);
    if (v.Select(kept) != S_OK) return E_UNEXPECTED;
    m_video = v.At(0);
  }
  // Audio decoder list of one pin: format-tag decoders first (or after).
  auto audioListFor = [&](IPin* pin, bool tagAlwaysFirst) {
    std::u16string list = audioDecoders;
    CMediaTypeList types;
    PinMediaTypesGet(pin, types);
    if (types.Count() && types.At(0)->majortype == MEDIATYPE_Audio) {
      const WORD tag = CompressedTag(types.At(0));
      if (tag) {
        WCHAR key[16];
        swprintf(key, 16, u"%u", static_cast<unsigned>(tag));
        bool found = false;
        std::u16string tagList = Text(work.Get(), key, &found);
        if (!found && acmNode) tagList = Text(acmNode.Get(), key, &found);
        const bool first = tagAlwaysFirst || XMLParse::NodeAttributeBoolGet(work.Get(), u"tag-first", true);
        list = first ? Join(tagList, list) : Join(list, tagList);
      }
    }
    return list;
  };
  auto pinIsPcm = [](IPin* pin) {
    CMediaTypeList types;
    PinMediaTypesGet(pin, types);
    return types.Count() && IsPcm(types.At(0));
  };
  // 17. Every audio stream.
  if (multichannel && audioPins.size() >= 2) {
    for (auto& pin : audioPins) {
      if (pinIsPcm(pin)) {
        m_audio.push_back(pin);
        continue;
      }
      CComPtr<IPin> output;
      CComPtr<IBaseFilter> decoder;
      std::u16string audioRole = u"audiodecoder";
      if (TryCreateFilter(audioListFor(pin, false), &decoder, &audioRole, pin, false, nullptr) == S_OK) {
        output = GetPin(decoder, &MEDIATYPE_Audio);
        if (!output) RemoveFilterAndReconnect(decoder, false);
      }
      if (!output && SUCCEEDED(m_graph->Render(pin))) {
        CComPtr<IBaseFilter> kept;
        hr = TrimRendered(pin, &kept);
        if (FAILED(hr)) return hr;
        output = GetPin(kept, &MEDIATYPE_Audio);
        if (!output) RemoveFilterAndReconnect(kept, false);
      }
      if (output) m_audio.push_back(output);
    }
  } else {
    // 18. One stream.
    IPin* chosenAudio = audioPins.empty() ? nullptr : audioPins[audioIndex].p;
    std::u16string list = audioDecoders;
    CComPtr<IPin> output;
    if (chosenAudio) {
      if (pinIsPcm(chosenAudio)) output = chosenAudio;
      else list = audioListFor(chosenAudio, true);
    }
    if (!output && !list.empty() && (chosenAudio || !sourcePins.empty())) {
      CComPtr<IBaseFilter> decoder;
      std::u16string audioRole = u"audiodecoder";
      if (TryCreateFilter(list, &decoder, &audioRole, chosenAudio ? chosenAudio : sourcePins[0].p, !chosenAudio,
                          nullptr) == S_OK) {
        CPinSelOutFreeWithType a(&MEDIATYPE_Audio, nullptr);
        if (a.Select(decoder) != S_OK) return E_UNEXPECTED;
        output = a.At(0);
      }
    }
    if (!output && chosenAudio && SUCCEEDED(m_graph->Render(chosenAudio))) {
      CComPtr<IBaseFilter> kept;
      hr = TrimRendered(chosenAudio, &kept);
      if (FAILED(hr)) return hr;
      CPinSelOutFreeWithType a(&MEDIATYPE_Audio, nullptr);
      if (a.Select(kept) != S_OK) return E_UNEXPECTED;
      output = a.At(0);
    }
    if (output) m_audio.push_back(output);
  }
  // 19.
  return !m_video && m_audio.empty() ? E_UNEXPECTED : S_OK;
}

// ---- the automatic path -----------------------------------------------------------

HRESULT CKFileChain::CreateFileChain_auto(const WCHAR* file) {
  TscCounter perf{};
  PerfTimerStart(perf, "CKFileChain::CreateFileChain_auto");
  HRESULT hr;
  if (!m_graph) {
    hr = CreateGraph(true);
    if (FAILED(hr)) return hr;
  }
  hr = LoadGraphFile(m_graph, file);
  if (FAILED(hr)) return hr;
  FilterList ends;
  hr = GetEdgeFilters(m_graph, PINDIR_INPUT, ends);
  if (FAILED(hr)) return hr;
  if (ends.empty()) return E_UNEXPECTED;
  CComPtr<IPin> video;
  std::vector<CComPtr<IPin>> audio;
  for (auto& filter : ends) {
    CPinSelDir outputs(PINDIR_OUTPUT);
    if (outputs.Select(filter) == S_OK) continue;
    bool removed = false;
    if (!video) {
      CPinSelConnectedWithType in(PINDIR_INPUT, &MEDIATYPE_Video, nullptr);
      if (in.Select(filter) == S_OK) {
        CComPtr<IPin> peer;
        if (SUCCEEDED(PinDisconnect(m_graph, in.At(0), &peer))) video = peer;
        RemoveFilterAndReconnect(filter, false);
        removed = true;
      }
    }
    if (!removed) {
      CPinSelConnectedWithType in(PINDIR_INPUT, &MEDIATYPE_Audio, nullptr);
      if (in.Select(filter) == S_OK) {
        CComPtr<IPin> peer;
        if (SUCCEEDED(PinDisconnect(m_graph, in.At(0), &peer))) audio.push_back(peer);
        RemoveFilterAndReconnect(filter, false);
        removed = true;
      }
    }
    if (!removed && (CComQIPtr<IBasicVideo>(filter) || CComQIPtr<IBasicAudio>(filter))) m_graph->RemoveFilter(filter);
  }
  m_video = video;
  m_audio = audio;
  return !m_video && m_audio.empty() ? E_UNEXPECTED : S_OK;
}

// ---- the ASF path -------------------------------------------------------------------

HRESULT CKFileChain::CreateFileChain_asf(const WCHAR* file) {
  CComPtr<IBaseFilter> reader;
  HRESULT hr = AddSystemFilter(CLSID_WMAsfReader, u"WM ASF Reader", &reader);
  if (FAILED(hr)) return hr;
  CComQIPtr<IFileSourceFilter> source(reader);
  if (!source) return E_NOINTERFACE;
  hr = source->Load(file, nullptr);
  if (FAILED(hr)) return hr;
  auto connect = [&](IBaseFilter* to, const WCHAR*) -> HRESULT {
    int count = 0;
    const HRESULT r = ConnectFilters(reader, to, &count);
    return ConnectReported(reader, to, r, count);
  };
  auto appendAudio = [&](IBaseFilter* from) {
    CPinSelOutFreeWithType a(&MEDIATYPE_Audio, nullptr);
    if (a.Select(from) == S_OK) Append(m_audio, a);
  };
  // 3. Audio.
  {
    CPinSelOutFreeWithType a(&MEDIATYPE_Audio, nullptr);
    if (a.Select(reader) == S_OK) {
      CMediaTypeList types;
      PinMediaTypesGet(a.At(0), types);
      if (types.Count()) {
        CComPtr<IBaseFilter> decoder;
        if (SUCCEEDED(FindDmoDecoder(types.At(0), &decoder)) && decoder) {
          if (AddFilter(decoder, u"WM Audio Decoder") == S_OK) {
            hr = connect(decoder, u"WM Audio Decoder");
            if (FAILED(hr)) return hr;
            appendAudio(decoder);
          }
        } else if (CompressedTag(types.At(0)) || !IsPcm(types.At(0))) {
          WCHAR name[130];
          GuidToText(CLSID_ACMWrapper, name, 130);
          CComPtr<IBaseFilter> acm;
          hr = AddSystemFilter(CLSID_ACMWrapper, name, &acm);
          if (FAILED(hr)) return hr;
          hr = connect(acm, name);
          if (FAILED(hr)) return hr;
          appendAudio(acm);
        } else {
          appendAudio(reader);
        }
      }
    }
  }
  // 4. Video.
  {
    CPinSelOutFreeWithType v(&MEDIATYPE_Video, nullptr);
    if (v.Select(reader) == S_OK) {
      CMediaTypeList types;
      PinMediaTypesGet(v.At(0), types);
      if (!types.Count()) return E_FAIL;
      CComPtr<IBaseFilter> decoder;
      hr = FindDmoDecoder(types.At(0), &decoder);
      if (FAILED(hr)) return hr;
      hr = AddFilter(decoder, u"WM Video Decoder");
      if (FAILED(hr)) return hr;
      hr = connect(decoder, u"WM Video Decoder");
      if (FAILED(hr)) return hr;
      CPinSelOutFreeWithType out(&MEDIATYPE_Video, nullptr);
      if (out.Select(decoder) == S_OK) m_video = out.At(0);
    }
  }
  return S_OK;
}
