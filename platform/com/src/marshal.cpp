// Marshalling inside the one apartment of the process.
//
// Marshalling an interface puts a small record into the stream: a tag, the
// interface identifier, the marshal flags and a token. The token names an
// entry of a process-wide table that holds the AddRef'd interface pointer.
// Unmarshalling normal data consumes the entry (a second unmarshal of the
// same data fails with CO_E_OBJNOTCONNECTED); table-marshalled data stays
// until CoReleaseMarshalData.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <objbase.h>

#include "internal.h"

namespace {

using caldre::com::detail::RefCounted;

constexpr uint32_t kRecordTag = 0x4D4C5243;  // "CRLM"

#pragma pack(push, 1)
struct Record {
  uint32_t tag;
  uint32_t flags;
  IID iid;
  uint64_t token;
};
#pragma pack(pop)

struct Entry {
  IUnknown* pointer;  // one reference, for the interface of the record
  DWORD flags;
};

class MarshalTable {
 public:
  uint64_t Add(IUnknown* pointer, DWORD flags) {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t token = ++next_;
    entries_.emplace(token, Entry{pointer, flags});
    return token;
  }

  // Takes the entry out of the table; its reference goes to the caller.
  bool Take(uint64_t token, Entry* out) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return false;
    *out = it->second;
    entries_.erase(it);
    return true;
  }

  // Gives a new reference to the entry's pointer, leaving the entry in place.
  bool Peek(uint64_t token, Entry* out) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return false;
    *out = it->second;
    out->pointer->AddRef();
    return true;
  }

 private:
  std::mutex lock_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Entry> entries_;
};

MarshalTable& Table() {
  static MarshalTable* table = new MarshalTable;  // lives as long as the process
  return *table;
}

HRESULT ReadRecord(IStream* pStm, Record* rec) {
  ULONG got = 0;
  HRESULT hr = pStm->Read(rec, sizeof *rec, &got);
  if (FAILED(hr)) return hr;
  if (got != sizeof *rec || rec->tag != kRecordTag) return RPC_E_INVALID_OBJREF;
  return S_OK;
}

HRESULT MarshalInto(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD mshlflags) {
  if (!pStm || !pUnk) return E_INVALIDARG;
  const DWORD kind = mshlflags & ~MSHLFLAGS_NOPING;
  if (kind != MSHLFLAGS_NORMAL && kind != MSHLFLAGS_TABLESTRONG && kind != MSHLFLAGS_TABLEWEAK)
    return E_INVALIDARG;
  IUnknown* itf = nullptr;
  HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  Record rec{kRecordTag, kind, riid, Table().Add(itf, kind)};
  ULONG put = 0;
  hr = pStm->Write(&rec, sizeof rec, &put);
  if (SUCCEEDED(hr) && put != sizeof rec) hr = STG_E_MEDIUMFULL;
  if (FAILED(hr)) {
    Entry e;
    if (Table().Take(rec.token, &e)) e.pointer->Release();
  }
  return hr;
}

HRESULT UnmarshalFrom(IStream* pStm, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!pStm) return E_INVALIDARG;
  Record rec;
  HRESULT hr = ReadRecord(pStm, &rec);
  if (FAILED(hr)) return hr;
  Entry e;
  const bool normal = rec.flags == MSHLFLAGS_NORMAL;
  if (!(normal ? Table().Take(rec.token, &e) : Table().Peek(rec.token, &e))) return CO_E_OBJNOTCONNECTED;
  const IID& wanted = riid == IID_NULL ? rec.iid : riid;
  hr = e.pointer->QueryInterface(wanted, ppv);
  e.pointer->Release();
  return hr;
}

HRESULT ReleaseData(IStream* pStm) {
  if (!pStm) return E_INVALIDARG;
  Record rec;
  HRESULT hr = ReadRecord(pStm, &rec);
  if (FAILED(hr)) return hr;
  Entry e;
  if (!Table().Take(rec.token, &e)) return CO_E_OBJNOTCONNECTED;
  e.pointer->Release();
  return S_OK;
}

// The free-threaded marshaler: an aggregatable object that answers IMarshal.
// Its inner unknown is handed to the outer object, which exposes IMarshal by
// delegating QueryInterface for it to this inner unknown.
class FreeThreadedMarshaler final : public IMarshal {
 public:
  explicit FreeThreadedMarshaler(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_) {}

  IUnknown* Inner() { return &inner_; }

  // IMarshal's IUnknown belongs to the controlling object.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

  STDMETHODIMP GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) override {
    if (!pCid) return E_POINTER;
    *pCid = CLSID_InProcFreeMarshaler;
    return S_OK;
  }
  STDMETHODIMP GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* pSize) override {
    if (!pSize) return E_POINTER;
    *pSize = sizeof(Record);
    return S_OK;
  }
  STDMETHODIMP MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD, void*, DWORD mshlflags) override {
    return MarshalInto(pStm, riid, static_cast<IUnknown*>(pv), mshlflags);
  }
  STDMETHODIMP UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override {
    return UnmarshalFrom(pStm, riid, ppv);
  }
  STDMETHODIMP ReleaseMarshalData(IStream* pStm) override { return ReleaseData(pStm); }
  STDMETHODIMP DisconnectObject(DWORD) override { return S_OK; }

 private:
  struct InnerUnknown final : public IUnknown {
    explicit InnerUnknown(FreeThreadedMarshaler* o) : owner(o) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
      }
      if (riid == IID_IMarshal) {
        *ppv = static_cast<IMarshal*>(owner);
        owner->AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
      ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (left == 0) delete owner;
      return left;
    }
    FreeThreadedMarshaler* owner;
    std::atomic<ULONG> refs{1};
  };

  ~FreeThreadedMarshaler() = default;

  InnerUnknown inner_;
  IUnknown* outer_;
};

}  // namespace

STDAPI CoMarshalInterface(LPSTREAM pStm, REFIID riid, LPUNKNOWN pUnk, DWORD, LPVOID, DWORD mshlflags) {
  return MarshalInto(pStm, riid, pUnk, mshlflags);
}

STDAPI CoUnmarshalInterface(LPSTREAM pStm, REFIID riid, LPVOID* ppv) { return UnmarshalFrom(pStm, riid, ppv); }

STDAPI CoReleaseMarshalData(LPSTREAM pStm) { return ReleaseData(pStm); }

STDAPI CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) {
  if (!ppStm) return E_INVALIDARG;
  *ppStm = nullptr;
  if (!pUnk) return E_INVALIDARG;
  IStream* stream = nullptr;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  hr = CoMarshalInterface(stream, riid, pUnk, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  *ppStm = stream;
  return S_OK;
}

STDAPI CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
  if (!pStm) {
    if (ppv) *ppv = nullptr;
    return E_INVALIDARG;
  }
  HRESULT hr = CoUnmarshalInterface(pStm, iid, ppv);
  pStm->Release();
  return hr;
}

STDAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal) {
  if (!ppunkMarshal) return E_INVALIDARG;
  auto* ftm = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
  *ppunkMarshal = ftm ? ftm->Inner() : nullptr;
  return ftm ? S_OK : E_OUTOFMEMORY;
}
