// The graph file layout (little-endian; texts are a 32-bit count of UTF-16
// characters and the characters, no terminator):
//
//   "CDSG", version 1 (u32)
//   filter count (u32, at most 256), per filter:
//     class identifier (16 bytes), name (text, under 128 characters),
//     source file (text; empty for filters that read no file),
//     data size (u32, at most 1 MiB) and the filter's IPersistStream data
//   connection count (u32, at most 1024), per connection:
//     output filter index (u32), output pin id (text), input filter index
//     (u32), input pin id (text), media type: major type, subtype, format
//     type (16 bytes each), fixed-size flag, temporal flag, sample size
//     (u32 each), format size (u32, at most 1 MiB) and the format block
//
// Reading checks every count, length and index against these limits and the
// bytes present; a filter class that is not registered as a filter is not
// created.
#include "graphfile.h"

#include <cstring>

#include <dshow/registry.h>

namespace caldre::dshow {
namespace {

constexpr uint32_t kMagic = 0x47534443;  // "CDSG"
constexpr uint32_t kVersion = 1;

class Writer {
 public:
  explicit Writer(IStream* s) : s_(s) {}
  HRESULT hr = S_OK;
  void Bytes(const void* p, size_t n) {
    if (FAILED(hr) || n == 0) return;
    ULONG put = 0;
    hr = s_->Write(p, static_cast<ULONG>(n), &put);
    if (SUCCEEDED(hr) && put != n) hr = STG_E_MEDIUMFULL;
  }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void Guid(const GUID& g) { Bytes(&g, 16); }
  void Text(const std::u16string& t) {
    U32(static_cast<uint32_t>(t.size()));
    Bytes(t.data(), t.size() * 2);
  }

 private:
  IStream* s_;
};

class Reader {
 public:
  explicit Reader(IStream* s) : s_(s) {}
  HRESULT hr = S_OK;
  bool Bytes(void* p, size_t n) {
    if (FAILED(hr)) return false;
    if (n == 0) return true;
    ULONG got = 0;
    hr = s_->Read(p, static_cast<ULONG>(n), &got);
    if (SUCCEEDED(hr) && got != n) hr = VFW_E_INVALID_FILE_FORMAT;
    return SUCCEEDED(hr);
  }
  uint32_t U32() {
    uint32_t v = 0;
    Bytes(&v, 4);
    return v;
  }
  GUID Guid() {
    GUID g{};
    Bytes(&g, 16);
    return g;
  }
  // A count read and checked against its limit.
  uint32_t Count(uint32_t limit) {
    const uint32_t v = U32();
    if (SUCCEEDED(hr) && v > limit) hr = VFW_E_INVALID_FILE_FORMAT;
    return SUCCEEDED(hr) ? v : 0;
  }
  std::u16string Text(uint32_t limit) {
    const uint32_t n = Count(limit);
    std::u16string t(n, u'\0');
    if (!Bytes(t.data(), size_t{n} * 2)) return {};
    if (t.find(u'\0') != std::u16string::npos) hr = VFW_E_INVALID_FILE_FORMAT;
    return t;
  }

 private:
  IStream* s_;
};

std::u16string PinId(IPin* pin) {
  LPWSTR id = nullptr;
  std::u16string r;
  if (SUCCEEDED(pin->QueryId(&id)) && id) {
    r = id;
    CoTaskMemFree(id);
  }
  return r;
}

bool Same(IUnknown* a, IUnknown* b) {
  CComPtr<IUnknown> ua, ub;
  if (a) a->QueryInterface(&ua);
  if (b) b->QueryInterface(&ub);
  return ua.p == ub.p;
}

}  // namespace

HRESULT GraphFileSave(IStream* stream, const std::vector<GraphFileFilter>& filters) {
  if (filters.size() > kGraphFileMaxFilters) return E_OUTOFMEMORY;
  Writer w(stream);
  w.U32(kMagic);
  w.U32(kVersion);
  w.U32(static_cast<uint32_t>(filters.size()));
  for (const auto& f : filters) {
    CLSID clsid{};
    f.filter->GetClassID(&clsid);
    w.Guid(clsid);
    w.Text(f.name);
    std::u16string file;
    CComQIPtr<IFileSourceFilter> fs(f.filter);
    if (fs) {
      LPOLESTR name = nullptr;
      if (SUCCEEDED(fs->GetCurFile(&name, nullptr)) && name) {
        file = name;
        CoTaskMemFree(name);
      }
    }
    w.Text(file.size() <= kGraphFileMaxText ? file : std::u16string());
    // The filter's own state, when it keeps one.
    std::vector<uint8_t> data;
    CComQIPtr<IPersistStream> ps(f.filter);
    if (ps) {
      CComPtr<IStream> mem;
      if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &mem)) && SUCCEEDED(ps->Save(mem, FALSE))) {
        STATSTG st{};
        mem->Stat(&st, STATFLAG_NONAME);
        if (st.cbSize.QuadPart <= kGraphFileMaxBlock) {
          data.resize(static_cast<size_t>(st.cbSize.QuadPart));
          LARGE_INTEGER zero{};
          mem->Seek(zero, STREAM_SEEK_SET, nullptr);
          ULONG got = 0;
          if (!data.empty()) mem->Read(data.data(), static_cast<ULONG>(data.size()), &got);
          data.resize(got);
        }
      }
    }
    w.U32(static_cast<uint32_t>(data.size()));
    w.Bytes(data.data(), data.size());
  }
  // Connections, from each output pin.
  struct Conn {
    uint32_t from, to;
    std::u16string outId, inId;
    CMediaType mt;
  };
  std::vector<Conn> conns;
  for (uint32_t i = 0; i < filters.size(); ++i) {
    CComPtr<IEnumPins> e;
    if (FAILED(filters[i].filter->EnumPins(&e)) || !e) continue;
    for (;;) {
      CComPtr<IPin> p;
      ULONG got = 0;
      if (e->Next(1, &p, &got) != S_OK) break;
      PIN_DIRECTION d;
      if (FAILED(p->QueryDirection(&d)) || d != PINDIR_OUTPUT) continue;
      CComPtr<IPin> peer;
      if (FAILED(p->ConnectedTo(&peer))) continue;
      PIN_INFO info{};
      if (FAILED(peer->QueryPinInfo(&info))) continue;
      CComPtr<IBaseFilter> to;
      to.Attach(info.pFilter);
      for (uint32_t j = 0; j < filters.size(); ++j) {
        if (!Same(filters[j].filter, to)) continue;
        Conn c{i, j, PinId(p), PinId(peer), {}};
        p->ConnectionMediaType(&c.mt);
        conns.push_back(std::move(c));
        break;
      }
    }
  }
  if (conns.size() > kGraphFileMaxConnections) return E_OUTOFMEMORY;
  w.U32(static_cast<uint32_t>(conns.size()));
  for (const auto& c : conns) {
    w.U32(c.from);
    w.Text(c.outId);
    w.U32(c.to);
    w.Text(c.inId);
    w.Guid(c.mt.majortype);
    w.Guid(c.mt.subtype);
    w.Guid(c.mt.formattype);
    w.U32(c.mt.bFixedSizeSamples ? 1 : 0);
    w.U32(c.mt.bTemporalCompression ? 1 : 0);
    w.U32(c.mt.lSampleSize);
    const uint32_t n = c.mt.pbFormat && c.mt.cbFormat <= kGraphFileMaxBlock ? c.mt.cbFormat : 0;
    w.U32(n);
    w.Bytes(c.mt.pbFormat, n);
  }
  return w.hr;
}

HRESULT GraphFileLoad(IStream* stream, IFilterGraph* graph, std::vector<CComPtr<IBaseFilter>>* added) {
  Reader r(stream);
  if (r.U32() != kMagic || r.U32() != kVersion) return SUCCEEDED(r.hr) ? VFW_E_INVALID_FILE_FORMAT : r.hr;
  const uint32_t count = r.Count(kGraphFileMaxFilters);
  if (FAILED(r.hr)) return r.hr;
  std::vector<CComPtr<IBaseFilter>> filters;
  for (uint32_t i = 0; i < count; ++i) {
    const CLSID clsid = r.Guid();
    const std::u16string name = r.Text(MAX_FILTER_NAME - 1);
    const std::u16string file = r.Text(kGraphFileMaxText);
    const uint32_t size = r.Count(kGraphFileMaxBlock);
    std::vector<uint8_t> data(size);
    r.Bytes(data.data(), size);
    if (FAILED(r.hr)) return r.hr;
    CComPtr<IBaseFilter> f;
    HRESULT hr = FilterCreate(clsid, &f);
    if (FAILED(hr)) return hr;
    if (size) {
      CComQIPtr<IPersistStream> ps(f);
      if (!ps) return VFW_E_INVALID_FILE_FORMAT;
      CComPtr<IStream> mem;
      hr = CreateStreamOnHGlobal(nullptr, TRUE, &mem);
      if (SUCCEEDED(hr)) hr = mem->Write(data.data(), size, nullptr);
      LARGE_INTEGER zero{};
      if (SUCCEEDED(hr)) hr = mem->Seek(zero, STREAM_SEEK_SET, nullptr);
      if (SUCCEEDED(hr)) hr = ps->Load(mem);
      if (FAILED(hr)) return hr;
    }
    hr = graph->AddFilter(f, name.empty() ? nullptr : name.c_str());
    if (FAILED(hr)) return hr;
    added->push_back(f);
    if (!file.empty()) {
      CComQIPtr<IFileSourceFilter> fs(f);
      if (!fs) return VFW_E_INVALID_FILE_FORMAT;
      hr = fs->Load(file.c_str(), nullptr);
      if (FAILED(hr)) return hr;
    }
    filters.push_back(f);
  }
  const uint32_t conns = r.Count(kGraphFileMaxConnections);
  if (FAILED(r.hr)) return r.hr;
  for (uint32_t i = 0; i < conns; ++i) {
    const uint32_t from = r.U32();
    const std::u16string outId = r.Text(MAX_PIN_NAME);
    const uint32_t to = r.U32();
    const std::u16string inId = r.Text(MAX_PIN_NAME);
    CMediaType mt;
    mt.majortype = r.Guid();
    mt.subtype = r.Guid();
    mt.formattype = r.Guid();
    mt.bFixedSizeSamples = r.U32() != 0;
    mt.bTemporalCompression = r.U32() != 0;
    mt.lSampleSize = r.U32();
    const uint32_t n = r.Count(kGraphFileMaxBlock);
    std::vector<uint8_t> block(n);
    r.Bytes(block.data(), n);
    if (FAILED(r.hr)) return r.hr;
    if (from >= filters.size() || to >= filters.size()) return VFW_E_INVALID_FILE_FORMAT;
    if (!mt.FormatSet(block.data(), n)) return E_OUTOFMEMORY;
    CComPtr<IPin> out, in;
    if (FAILED(filters[from]->FindPin(outId.c_str(), &out)) || FAILED(filters[to]->FindPin(inId.c_str(), &in)))
      return VFW_E_INVALID_FILE_FORMAT;
    const HRESULT hr = graph->ConnectDirect(out, in, &mt);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace caldre::dshow
