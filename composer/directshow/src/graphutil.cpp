// Filter-graph helpers.
#include "directshow/graphutil.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>

#include <dmodshow.h>
#include <dmoreg.h>
#include <dshow/mediatype.h>
#include <evcode.h>
#include <runtime/filtercorrector.h>
#include <transport/common.h>

#include "directshow/pinsel.h"

namespace {

void TextCopy(WCHAR* buffer, size_t length, const WCHAR* text) {
  if (!buffer || !length) return;
  size_t n = 0;
  while (text && text[n] && n + 1 < length) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
}

std::atomic<bool> g_warmedUp{false};

}  // namespace

bool FilterListContains(const FilterList& list, IUnknown* filter) {
  for (const auto& held : list)
    if (ComObjectsEqual(held, filter)) return true;
  return false;
}

// ---- pin collection, holders, events, states -------------------------------

HRESULT PinsCollect(const PinFilter& filter, IEnumPins* pins, std::vector<CComPtr<IPin>>& out) {
  if (!pins) return E_INVALIDARG;
  out.clear();
  HRESULT hr = pins->Reset();
  if (FAILED(hr)) return hr;
  while (hr == S_OK) {
    CComPtr<IPin> pin;
    ULONG got = 0;
    hr = pins->Next(1, &pin, &got);
    if (hr != S_OK || !pin) break;
    const HRESULT verdict = filter ? filter(pin) : 0;
    if (verdict == 0) {
      try {
        out.push_back(pin);
      } catch (...) {
        hr = E_OUTOFMEMORY;
      }
    } else if (verdict != 1) {
      hr = verdict < 0 ? verdict : E_FAIL;
    }
  }
  if (FAILED(hr)) {
    out.clear();
    return hr;
  }
  return S_OK;
}

HRESULT GraphMediaControlSet(GraphControlHolder& holder, IUnknown* graph) {
  OwnerWordClaim claim(holder.owner);
  if (!claim.Owned()) return E_FAIL;
  CComCritSecLock<CComAutoCriticalSection> lock(holder.lock);
  holder.control.Release();
  if (!graph) return E_INVALIDARG;
  graph->QueryInterface(__uuidof(IMediaControl), reinterpret_cast<void**>(&holder.control));
  return holder.control ? S_OK : E_NOINTERFACE;
}

HRESULT GraphMediaEventSet(GraphEventHolder& holder, IUnknown* graph) {
  OwnerWordClaim claim(holder.owner);
  if (!claim.Owned()) return E_FAIL;
  holder.events.Release();
  if (!graph) return E_INVALIDARG;
  graph->QueryInterface(__uuidof(IMediaEventEx), reinterpret_cast<void**>(&holder.events));
  return holder.events ? S_OK : E_NOINTERFACE;
}

void GraphEventParamsClear(LONG code, LONG_PTR* param1, LONG_PTR* param2) {
  bool first = false, second = false;
  switch (code) {
    case EC_REPAINT: case EC_WINDOW_DESTROYED: case EC_DISPLAY_CHANGED: case EC_NOTIFY_WINDOW:
    case EC_STREAM_CONTROL_STOPPED: case EC_STREAM_CONTROL_STARTED: case EC_END_OF_SEGMENT:
    case EC_SEGMENT_STARTED: case EC_DEVICE_LOST:
      first = true;
      break;
    case EC_FULLSCREEN_LOST: case EC_ACTIVATE:
      second = true;
      break;
    case EC_OLE_EVENT:
      first = second = true;
      break;
    default:
      break;
  }
  if (first && param1) *param1 = 0;
  if (second && param2) *param2 = 0;
}

HRESULT GraphStateCheck(IMediaControl* control, OAFilterState wanted, LONG timeout) {
  if (!control) return E_POINTER;
  OAFilterState state = State_Stopped;
  const HRESULT hr = control->GetState(timeout, &state);
  if (hr == S_OK) return state == wanted ? S_OK : VFW_E_WRONG_STATE;
  if (hr == VFW_S_CANT_CUE && state == wanted) return VFW_S_CANT_CUE;
  if (hr == VFW_S_STATE_INTERMEDIATE) return timeout ? VFW_E_TIME_EXPIRED : VFW_S_STATE_INTERMEDIATE;
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT MediaTypeListAppend(std::vector<AM_MEDIA_TYPE*>& list, const AM_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  AM_MEDIA_TYPE* copy = MediaTypeCreateCopy(type);
  if (!copy) return E_OUTOFMEMORY;
  try {
    list.push_back(copy);
  } catch (...) {
    MediaTypeDelete(copy);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---- categories and filters --------------------------------------------------

HRESULT EnumCategory(REFCLSID category, IEnumMoniker** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ICreateDevEnum),
                                reinterpret_cast<void**>(&devices));
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  CComPtr<IEnumMoniker> monikers;
  hr = devices->CreateClassEnumerator(category, &monikers, 0);
  if (hr != S_OK || !monikers) return FAILED(hr) ? hr : E_FAIL;
  hr = monikers->Reset();
  if (FAILED(hr)) return hr;
  *out = monikers.Detach();
  return S_OK;
}

HRESULT CompressorWarmUp(bool force) {
  if (!force && g_warmedUp.exchange(true)) return S_OK;
  g_warmedUp.store(true);
  HRESULT result = S_OK;
  for (const GUID* category : {&CLSID_VideoCompressorCategory, &CLSID_AudioCompressorCategory}) {
    CComPtr<IEnumMoniker> monikers;
    HRESULT hr = EnumCategory(*category, &monikers);
    // An empty category has nothing to warm up: no error (else no decoder
    // table could ever be built where no compressor is installed).
    if (hr == E_FAIL && !monikers) hr = S_OK;
    if (monikers)
      for (;;) {
        CComPtr<IMoniker> moniker;
        if (monikers->Next(1, &moniker, nullptr) != S_OK) break;
      }
    if (category == &CLSID_VideoCompressorCategory) {
      if (FAILED(hr)) return hr;
    } else {
      result = hr;
    }
  }
  return result;
}

HRESULT GetFriendlyName(IMoniker* moniker, WCHAR* buffer, size_t length) {
  if (!moniker || !buffer || !length) return E_INVALIDARG;
  buffer[0] = 0;
  CComPtr<IPropertyBag> bag;
  HRESULT hr = moniker->BindToStorage(nullptr, nullptr, __uuidof(IPropertyBag), reinterpret_cast<void**>(&bag));
  if (FAILED(hr)) return hr;
  if (!bag) return E_FAIL;
  CComVariant value;
  hr = bag->Read(u"FriendlyName", &value, nullptr);
  if (FAILED(hr)) return hr;
  if (value.vt != VT_BSTR || !value.bstrVal) return E_FAIL;
  TextCopy(buffer, length, value.bstrVal);
  return S_OK;
}

HRESULT GetDisplayName(IMoniker* moniker, WCHAR* buffer, size_t length) {
  if (!moniker || !buffer || !length) return E_INVALIDARG;
  buffer[0] = 0;
  LPOLESTR name = nullptr;
  HRESULT hr = moniker->GetDisplayName(nullptr, nullptr, &name);
  if (FAILED(hr)) return hr;
  if (!name) return E_FAIL;
  TextCopy(buffer, length, name);
  CoTaskMemFree(name);
  return S_OK;
}

HRESULT GetAllFilters(REFCLSID category, FilterNameBlock** out, CFilterDataCorrector* corrector) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = CompressorWarmUp();
  if (FAILED(hr)) return hr;
  CComPtr<IEnumMoniker> monikers;
  hr = EnumCategory(category, &monikers);
  if (FAILED(hr)) return hr;
  CFilterDataCorrector defaults;
  if (!corrector) corrector = &defaults;
  std::vector<std::pair<std::u16string, std::u16string>> found;
  for (;;) {
    CComPtr<IMoniker> moniker;
    hr = monikers->Next(1, &moniker, nullptr);
    if (hr != S_OK || !moniker) break;
    WCHAR friendly[256], display[256];
    if (FAILED(GetFriendlyName(moniker, friendly, 256)) || FAILED(GetDisplayName(moniker, display, 256))) continue;
    if (!corrector->Accept(display, friendly, 256)) continue;
    try {
      found.emplace_back(friendly, display);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  if (FAILED(hr)) return hr;
  if (hr != S_FALSE && hr != S_OK) return E_FAIL;
  size_t texts = 0;
  for (const auto& [f, d] : found) texts += (f.size() + d.size() + 2) * sizeof(WCHAR);
  const size_t head = offsetof(FilterNameBlock, items) + std::max<size_t>(found.size(), 1) * sizeof(FilterNameBlock::Pair);
  auto* block = static_cast<FilterNameBlock*>(CoTaskMemAlloc(head + texts));
  if (!block) return E_OUTOFMEMORY;
  block->count = found.size();
  auto* text = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(block) + head);
  for (size_t i = 0; i < found.size(); ++i) {
    for (int which = 0; which < 2; ++which) {
      const std::u16string& s = which ? found[i].second : found[i].first;
      std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
      (which ? block->items[i].displayName : block->items[i].friendlyName) = text;
      text += s.size() + 1;
    }
  }
  *out = block;
  return S_OK;
}

HRESULT GetFilter(const WCHAR* displayName, IBaseFilter** out) {
  if (!displayName) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  // Names from data bind only as device monikers.
  if (std::u16string_view(displayName).substr(0, 8) != u"@device:") return E_FAIL;
  HRESULT hr = CompressorWarmUp();
  if (FAILED(hr)) return hr;
  CComPtr<IBindCtx> context;
  hr = CreateBindCtx(0, &context);
  if (FAILED(hr)) return hr;
  ULONG eaten = 0;
  CComPtr<IMoniker> moniker;
  hr = MkParseDisplayName(context, displayName, &eaten, &moniker);
  if (FAILED(hr)) return hr;
  if (!moniker || eaten != std::char_traits<char16_t>::length(displayName)) return E_FAIL;
  hr = moniker->BindToObject(context, nullptr, __uuidof(IBaseFilter), reinterpret_cast<void**>(out));
  if (SUCCEEDED(hr) && hr != S_OK) {
    if (*out) (*out)->Release();
    *out = nullptr;
    return E_FAIL;
  }
  return hr;
}

// ---- graph queries and edits -------------------------------------------------

HRESULT PinFilterGet(IPin* pin, IBaseFilter** out) {
  if (!pin) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  PIN_INFO info{};
  HRESULT hr = pin->QueryPinInfo(&info);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  if (!info.pFilter) return E_FAIL;
  hr = info.pFilter->QueryInterface(__uuidof(IBaseFilter), reinterpret_cast<void**>(out));
  info.pFilter->Release();
  return hr;
}

HRESULT FilterConnectedPinsTest(IBaseFilter* filter, bool output) {
  if (!filter) return E_INVALIDARG;
  CPinSelConnect connected(true);
  HRESULT hr = connected.Select(filter);
  if (hr != S_OK) return hr;
  for (size_t i = 0; i < connected.Count() && hr == S_OK; ++i) {
    PIN_DIRECTION dir = PINDIR_INPUT;
    hr = KnownResult(connected.At(i)->QueryDirection(&dir));
    if (FAILED(hr)) return hr;
    hr = (dir == PINDIR_OUTPUT) == output ? S_OK : S_FALSE;
  }
  return hr;
}

HRESULT GetFilterGraph(IBaseFilter* filter, IFilterGraph** out) {
  if (!filter || !out) return E_POINTER;
  *out = nullptr;
  FILTER_INFO info{};
  const HRESULT hr = filter->QueryFilterInfo(&info);
  if (FAILED(hr)) return hr;
  if (!info.pGraph) return VFW_E_NOT_IN_GRAPH;
  *out = info.pGraph;
  return S_OK;
}

HRESULT GetCommonGraph(IBaseFilter* a, IBaseFilter* b, IFilterGraph** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IFilterGraph> ga, gb;
  HRESULT hr = GetFilterGraph(a, &ga);
  if (FAILED(hr)) return hr;
  hr = GetFilterGraph(b, &gb);
  if (FAILED(hr)) return hr;
  if (!ComObjectsEqual(ga, gb)) return E_FAIL;
  *out = ga.Detach();
  return S_OK;
}

HRESULT GetPinGraph(IPin* pin, IFilterGraph** graph, IBaseFilter** filter) {
  if (!pin || !graph) return E_POINTER;
  *graph = nullptr;
  if (filter) *filter = nullptr;
  PIN_INFO info{};
  HRESULT hr = pin->QueryPinInfo(&info);
  if (FAILED(hr)) return hr;
  CComPtr<IBaseFilter> owner;
  owner.Attach(info.pFilter);
  if (!owner) return E_FAIL;
  hr = GetFilterGraph(owner, graph);
  if (FAILED(hr)) return hr;
  if (filter) *filter = owner.Detach();
  return S_OK;
}

CComPtr<IPin> GetPin(IBaseFilter* filter, const GUID* major) {
  if (!filter) return nullptr;
  if (major) {
    CPinSelOutFreeWithType free(major, nullptr);
    if (free.Select(filter) == S_OK) return free.At(0);
    return nullptr;
  }
  CPinSelForConnect free(PINDIR_OUTPUT);
  if (free.Select(filter) == S_OK) return free.At(0);
  return nullptr;
}

HRESULT GetConnectedFilter(IPin* pin, IBaseFilter** out) {
  if (!pin || !out) return E_POINTER;
  *out = nullptr;
  CComPtr<IPin> peer;
  const HRESULT hr = pin->ConnectedTo(&peer);
  if (FAILED(hr)) return hr;
  if (!peer) return VFW_E_NOT_CONNECTED;
  return PinFilterGet(peer, out);
}

HRESULT GetNeighbourFilters(IBaseFilter* filter, PIN_DIRECTION direction, FilterList& out) {
  out.clear();
  CPinSelDir pins(direction);
  HRESULT hr = pins.Select(filter);
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < pins.Count(); ++i) {
    CComPtr<IBaseFilter> next;
    hr = GetConnectedFilter(pins.At(i), &next);
    if (hr == VFW_E_NOT_CONNECTED) continue;
    if (FAILED(hr)) {
      out.clear();
      return hr;
    }
    if (!FilterListContains(out, next)) out.push_back(next);
  }
  return out.empty() ? S_FALSE : S_OK;
}

HRESULT ListGraphFilters(IFilterGraph* graph, FilterList& out) {
  out.clear();
  if (!graph) return E_POINTER;
  CComPtr<IEnumFilters> filters;
  HRESULT hr = graph->EnumFilters(&filters);
  if (FAILED(hr)) return hr;
  if (!filters) return E_FAIL;
  hr = filters->Reset();
  if (FAILED(hr)) return hr;
  for (;;) {
    CComPtr<IBaseFilter> filter;
    hr = filters->Next(1, &filter, nullptr);
    if (hr != S_OK || !filter) break;
    out.push_back(filter);
  }
  if (FAILED(hr)) {
    out.clear();
    return hr;
  }
  return out.empty() ? S_FALSE : S_OK;
}

HRESULT GetEdgeFilters(IFilterGraph* graph, PIN_DIRECTION direction, FilterList& out) {
  out.clear();
  FilterList all;
  HRESULT hr = ListGraphFilters(graph, all);
  if (FAILED(hr)) return hr;
  for (auto& filter : all)
    if (FilterConnectedPinsTest(filter, direction == PINDIR_OUTPUT) == S_OK) out.push_back(filter);
  return out.empty() ? S_FALSE : S_OK;
}

HRESULT CollectUpstreamFilters(IBaseFilter* filter, FilterList& list) {
  if (!filter) return E_POINTER;
  FilterList upstream;
  GetNeighbourFilters(filter, PINDIR_INPUT, upstream);
  bool added = false;
  for (auto& f : upstream)
    if (!FilterListContains(list, f)) {
      list.push_back(f);
      added = true;
    }
  if (added) {
    const FilterList snapshot = list;
    for (auto& f : snapshot) CollectUpstreamFilters(f, list);
  }
  return list.empty() ? S_FALSE : S_OK;
}

void FilterChainRemoveUnshared(IFilterGraph* graph, IBaseFilter* first, IBaseFilter* second) {
  if (!graph || !first) return;
  FilterList removed{first}, kept;
  CollectUpstreamFilters(first, removed);
  if (second) {
    kept.push_back(second);
    CollectUpstreamFilters(second, kept);
  }
  for (auto& filter : removed)
    if (!FilterListContains(kept, filter)) graph->RemoveFilter(filter);
}

HRESULT CollectEndFilters(IPin* pin, bool includeOpen, FilterList& out) {
  out.clear();
  if (!pin) return E_POINTER;
  PIN_DIRECTION direction = PINDIR_OUTPUT;
  HRESULT hr = pin->QueryDirection(&direction);
  if (FAILED(hr)) return hr;
  CComPtr<IBaseFilter> first;
  hr = GetConnectedFilter(pin, &first);
  if (FAILED(hr)) return hr;
  // Following an output pin leads downstream (through input pins' filters'
  // outputs); following an input pin leads upstream.
  const PIN_DIRECTION follow = direction;
  FilterList work{first};
  for (size_t i = 0; i < work.size(); ++i) {
    FilterList next;
    GetNeighbourFilters(work[i], follow, next);
    for (auto& f : next)
      if (!FilterListContains(work, f)) work.push_back(f);
    if (next.empty()) {
      CPinSelDir pins(follow);
      const bool none = pins.Select(work[i]) != S_OK;
      if (none || includeOpen) out.push_back(work[i]);
    }
  }
  return out.empty() ? S_FALSE : S_OK;
}

HRESULT RemoveFilterAndReconnect(IBaseFilter* filter, bool skipTypeCheck) {
  CComPtr<IFilterGraph> graph;
  HRESULT hr = GetFilterGraph(filter, &graph);
  if (FAILED(hr)) return hr;
  CPinSelStd inputs(PINDIR_INPUT, true), outputs(PINDIR_OUTPUT, true);
  hr = inputs.Select(filter);
  if (FAILED(hr)) return hr;
  hr = outputs.Select(filter);
  if (FAILED(hr)) return hr;
  if (!inputs.Count() || !outputs.Count()) return graph->RemoveFilter(filter);
  if (inputs.Count() > 1 && outputs.Count() > 1) return E_FAIL;
  IPin* in = inputs.At(0);
  IPin* outPin = outputs.At(0);
  AM_MEDIA_TYPE inType{}, outType{};
  hr = in->ConnectionMediaType(&inType);
  if (FAILED(hr)) return hr;
  if (!skipTypeCheck) {
    hr = outPin->ConnectionMediaType(&outType);
    const bool equal = SUCCEEDED(hr) && MediaTypeEqual(inType, outType);
    MediaTypeFree(&outType);
    if (!equal) {
      MediaTypeFree(&inType);
      return E_FAIL;
    }
  }
  CComPtr<IPin> upstream, downstream;
  in->ConnectedTo(&upstream);
  outPin->ConnectedTo(&downstream);
  hr = graph->RemoveFilter(filter);
  if (SUCCEEDED(hr) && upstream && downstream)
    hr = graph->ConnectDirect(upstream, downstream, skipTypeCheck ? nullptr : &inType);
  MediaTypeFree(&inType);
  return hr;
}

HRESULT LoadGraphFile(IGraphBuilder* graph, const WCHAR* name) {
  if (!graph || !name) return E_INVALIDARG;
  const std::u16string_view text(name);
  const bool grf = text.size() >= 4 && _wcsicmp(std::u16string(text.substr(text.size() - 4)).c_str(), u".grf") == 0;
  if (!grf) return graph->RenderFile(name, nullptr);
  CComQIPtr<IPersistStream> persist(graph);
  if (!persist) return E_NOINTERFACE;
  CComPtr<IStorage> storage;
  HRESULT hr = StgOpenStorage(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage);
  if (FAILED(hr)) return hr;
  CComPtr<IStream> stream;
  hr = storage->OpenStream(u"ActiveMovieGraph", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
  if (FAILED(hr)) return hr;
  return persist->Load(stream);
}

bool IsLiveSource(IUnknown* object, const WCHAR* const* schemes, std::u16string* scheme) {
  if (!object) return false;
  CComQIPtr<IFilterGraph> graph(object);
  if (!graph) {
    CComQIPtr<IBaseFilter> filter(object);
    CComPtr<IBaseFilter> owner;
    if (!filter) {
      CComQIPtr<IPin> pin(object);
      PIN_INFO info{};
      if (!pin || FAILED(pin->QueryPinInfo(&info)) || !info.pFilter) return false;
      owner.Attach(info.pFilter);
      filter = owner;
    }
    if (FAILED(GetFilterGraph(filter, &graph))) return false;
  }
  FilterList candidates;
  if (GetEdgeFilters(graph, PINDIR_OUTPUT, candidates) != S_OK) ListGraphFilters(graph, candidates);
  for (auto& candidate : candidates) {
    if (schemes || scheme) {
      if (CComQIPtr<IFileSourceFilter> source = candidate.p) {
        LPOLESTR file = nullptr;
        if (SUCCEEDED(source->GetCurFile(&file, nullptr)) && file) {
          std::u16string name(file);
          CoTaskMemFree(file);
          const size_t at = name.find(u"://");
          if (at != std::u16string::npos) {
            std::u16string s = name.substr(0, at);
            for (auto& c : s) c = static_cast<char16_t>(std::towlower(c));
            bool live = false;
            if (!schemes) {
              live = s != u"file";
            } else {
              for (const WCHAR* const* p = schemes; *p; ++p)
                if (s == *p) live = true;
            }
            if (live) {
              if (scheme) *scheme = s;
              return true;
            }
          }
        }
      }
    }
    CPinSelForConnect capture(PINDIR_OUTPUT);
    CPinSelDir outputs(PINDIR_OUTPUT);
    if (outputs.Select(candidate) == S_OK)
      for (size_t i = 0; i < outputs.Count(); ++i)
        if (PinCategoryTest(outputs.At(i), PIN_CATEGORY_CAPTURE) == 0) return true;
  }
  return false;
}

HRESULT FindDmoDecoder(const AM_MEDIA_TYPE* type, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!type) return E_POINTER;
  const bool video = type->majortype == MEDIATYPE_Video;
  if (!video && type->majortype != MEDIATYPE_Audio) return E_INVALIDARG;
  const GUID& category = video ? DMOCATEGORY_VIDEO_DECODER : DMOCATEGORY_AUDIO_DECODER;
  DMO_PARTIAL_MEDIATYPE wanted{type->majortype, type->subtype};
  CComPtr<IEnumDMO> dmos;
  HRESULT hr = DMOEnum(category, 0, 1, &wanted, 0, nullptr, &dmos);
  if (FAILED(hr)) return hr;
  if (!dmos) return VFW_E_NOT_FOUND;
  for (;;) {
    CLSID clsid{};
    LPWSTR name = nullptr;
    DWORD got = 0;
    if (dmos->Next(1, &clsid, &name, &got) != S_OK || !got) break;
    if (name) CoTaskMemFree(name);
    CComPtr<IBaseFilter> wrapper;
    hr = CoCreateInstance(CLSID_DMOWrapperFilter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IBaseFilter),
                          reinterpret_cast<void**>(&wrapper));
    if (FAILED(hr)) return hr;
    CComQIPtr<IDMOWrapperFilter> init(wrapper);
    if (init && SUCCEEDED(init->Init(clsid, category))) {
      *out = wrapper.Detach();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// ---- texts -------------------------------------------------------------------

namespace {

struct GuidName {
  const GUID* id;
  const WCHAR* name;
};

// The names of identifiers the graph code writes as filter names and in
// its diagnostics.
const GuidName kGuidNames[] = {
    {&MEDIATYPE_Video, u"MEDIATYPE_Video"},
    {&MEDIATYPE_Audio, u"MEDIATYPE_Audio"},
    {&MEDIATYPE_Interleaved, u"MEDIATYPE_Interleaved"},
    {&MEDIATYPE_Stream, u"MEDIATYPE_Stream"},
    {&FORMAT_VideoInfo, u"FORMAT_VideoInfo"},
    {&FORMAT_WaveFormatEx, u"FORMAT_WaveFormatEx"},
    {&CLSID_AsyncReader, u"Async Reader"},
    {&CLSID_ACMWrapper, u"ACM wrapper"},
    {&CLSID_WMAsfReader, u"WM ASF Reader"},
    {&CLSID_DVSplitter, u"DV Splitter"},
    {&CLSID_AviSplitter, u"AVI Splitter"},
    {&CLSID_NullRenderer, u"Null Renderer"},
};

const GUID kTagBase = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

bool Printable(BYTE c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

const WCHAR* GuidToText(REFGUID id, WCHAR* buffer, size_t length) {
  if (!buffer || !length) return u"";
  for (const GuidName& entry : kGuidNames)
    if (*entry.id == id) {
      TextCopy(buffer, length, entry.name);
      return buffer;
    }
  WCHAR text[64];
  if (std::memcmp(&id.Data2, &kTagBase.Data2, 12) == 0) {
    const DWORD value = id.Data1;
    const BYTE* b = reinterpret_cast<const BYTE*>(&id.Data1);
    if (value <= 0xFFFE) {
      swprintf(text, 64, u"TAG_0x%X%ws", static_cast<unsigned>(value), value == 0x55 ? u"(MP3)" : u"");
    } else if (Printable(b[0]) && Printable(b[1]) && Printable(b[2]) && Printable(b[3])) {
      swprintf(text, 64, u"FCC_%c%c%c%c", b[0], b[1], b[2], b[3]);
    } else {
      StringFromGUID2(id, text, 64);
    }
  } else {
    StringFromGUID2(id, text, 64);
  }
  TextCopy(buffer, length, text);
  return buffer;
}

const WCHAR* FourccToText(DWORD code, WCHAR (&buffer)[5]) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&code);
  buffer[0] = 0;
  if (Printable(b[0]) && Printable(b[1]) && Printable(b[2]) && Printable(b[3])) {
    for (int i = 0; i < 4; ++i) buffer[i] = b[i];
    buffer[4] = 0;
  }
  return buffer;
}
