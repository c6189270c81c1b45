// The running-object table, item monikers and bind contexts.
//
// One table per process. A registration with ROTFLAGS_REGISTRATIONKEEPSALIVE
// holds a reference to the object until it is revoked; a weak registration
// holds none, so its owner must revoke it before the object goes away.
// ROTFLAGS_ALLOWANYCLIENT is accepted: every client is in this process.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <atlcom.h>
#include <objbase.h>

#include "internal.h"

namespace {

using caldre::com::detail::CoTaskStrDup;
using caldre::com::detail::EqualsNoCase;
using caldre::com::detail::FoldAscii;
using caldre::com::detail::RefCounted;
using caldre::com::detail::StrLen16;

// {3B8E5D21-7C44-4F0B-A6E2-5D9C1F3A7B64}: gives the item of one of our item monikers.
constexpr IID kIidItemMonikerData = {0x3B8E5D21, 0x7C44, 0x4F0B, {0xA6, 0xE2, 0x5D, 0x9C, 0x1F, 0x3A, 0x7B, 0x64}};

typedef ATL::CComEnum<IEnumMoniker, &__uuidof(IEnumMoniker), IMoniker*, ATL::_CopyInterface<IMoniker>> EnumMonikers;
typedef ATL::CComEnum<IEnumString, &__uuidof(IEnumString), LPOLESTR, ATL::_Copy<LPOLESTR>> EnumStrings;

template <class Enum, class Itf, class T>
HRESULT MakeEnumerator(std::vector<T>& items, Itf** out) {
  ATL::CComObject<Enum>* e = nullptr;
  HRESULT hr = ATL::CComObject<Enum>::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  e->AddRef();
  hr = e->Init(items.data(), items.data() + items.size(), nullptr, ATL::AtlFlagCopy);
  if (SUCCEEDED(hr)) hr = e->QueryInterface(__uuidof(Itf), reinterpret_cast<void**>(out));
  e->Release();
  return hr;
}

class ItemMoniker final : public IMoniker, public RefCounted<ItemMoniker> {
 public:
  ItemMoniker(std::u16string delimiter, std::u16string item)
      : delimiter_(std::move(delimiter)), item_(std::move(item)) {}

  CALDRE_COM_REFCOUNTED

  const std::u16string& Item() const { return item_; }

  // Item names compare without regard to letter case, as item monikers do.
  DWORD HashValue() const {
    DWORD h = 0;
    for (char16_t c : item_) h = h * 37 + FoldAscii(c);
    return h;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IMoniker ||
        riid == kIidItemMonikerData) {
      *ppv = static_cast<IMoniker*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP GetClassID(CLSID* pClassID) override {
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_ItemMoniker;
    return S_OK;
  }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  // Without a moniker on its left an item moniker names an object of the
  // running-object table.
  STDMETHODIMP BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) override {
    if (!ppvResult) return E_POINTER;
    *ppvResult = nullptr;
    if (pmkToLeft) return E_NOTIMPL;
    ATL::CComPtr<IRunningObjectTable> rot;
    HRESULT hr = pbc ? pbc->GetRunningObjectTable(&rot) : GetRunningObjectTable(0, &rot);
    if (FAILED(hr)) return hr;
    ATL::CComPtr<IUnknown> object;
    if (rot->GetObject(this, &object) != S_OK) return MK_E_NOOBJECT;
    hr = object->QueryInterface(riidResult, ppvResult);
    if (SUCCEEDED(hr) && pbc) pbc->RegisterObjectBound(object);
    return hr;
  }
  STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppvObj) override {
    if (ppvObj) *ppvObj = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) override {
    if (!ppmkReduced) return E_POINTER;
    (void)ppmkToLeft;
    *ppmkReduced = this;
    AddRef();
    return MK_S_REDUCED_TO_SELF;
  }
  STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker** ppmkComposite) override {
    if (ppmkComposite) *ppmkComposite = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Enum(BOOL, IEnumMoniker** ppenumMoniker) override {
    if (!ppenumMoniker) return E_POINTER;
    *ppenumMoniker = nullptr;  // not a composite: nothing to enumerate
    return S_OK;
  }
  STDMETHODIMP IsEqual(IMoniker* pmkOtherMoniker) override {
    if (!pmkOtherMoniker) return E_INVALIDARG;
    IUnknown* data = nullptr;
    if (FAILED(pmkOtherMoniker->QueryInterface(kIidItemMonikerData, reinterpret_cast<void**>(&data)))) return S_FALSE;
    auto* other = static_cast<ItemMoniker*>(static_cast<IMoniker*>(data));
    const bool same = EqualsNoCase(item_, other->item_);
    data->Release();
    return same ? S_OK : S_FALSE;
  }
  STDMETHODIMP Hash(DWORD* pdwHash) override {
    if (!pdwHash) return E_POINTER;
    *pdwHash = HashValue();
    return S_OK;
  }
  STDMETHODIMP IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) override {
    if (pmkToLeft) return E_NOTIMPL;
    if (pmkNewlyRunning && IsEqual(pmkNewlyRunning) == S_OK) return S_OK;
    ATL::CComPtr<IRunningObjectTable> rot;
    HRESULT hr = pbc ? pbc->GetRunningObjectTable(&rot) : GetRunningObjectTable(0, &rot);
    if (FAILED(hr)) return hr;
    return rot->IsRunning(this);
  }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) override {
    if (!pFileTime) return E_POINTER;
    if (pmkToLeft) return E_NOTIMPL;
    ATL::CComPtr<IRunningObjectTable> rot;
    HRESULT hr = pbc ? pbc->GetRunningObjectTable(&rot) : GetRunningObjectTable(0, &rot);
    if (FAILED(hr)) return hr;
    return rot->GetTimeOfLastChange(this, pFileTime);
  }
  STDMETHODIMP Inverse(IMoniker** ppmk) override {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker** ppmkPrefix) override {
    if (ppmkPrefix) *ppmkPrefix = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP RelativePathTo(IMoniker*, IMoniker** ppmkRelPath) override {
    if (ppmkRelPath) *ppmkRelPath = nullptr;
    return E_NOTIMPL;
  }
  // The delimiter followed by the item: "!name".
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) override {
    if (!ppszDisplayName) return E_POINTER;
    *ppszDisplayName = CoTaskStrDup(delimiter_ + item_);
    return *ppszDisplayName ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* pchEaten, IMoniker** ppmkOut) override {
    if (pchEaten) *pchEaten = 0;
    if (ppmkOut) *ppmkOut = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP IsSystemMoniker(DWORD* pdwMksys) override {
    if (!pdwMksys) return E_POINTER;
    *pdwMksys = MKSYS_ITEMMONIKER;
    return S_OK;
  }

 private:
  ~ItemMoniker() = default;
  friend class RefCounted<ItemMoniker>;

  const std::u16string delimiter_;
  const std::u16string item_;
};

class RunningObjectTable final : public IRunningObjectTable {
 public:
  // The table lives as long as the process; references do not count.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IRunningObjectTable) {
      *ppv = static_cast<IRunningObjectTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  STDMETHODIMP Register(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) override {
    if (pdwRegister) *pdwRegister = 0;
    if (!punkObject || !pmkObjectName || !pdwRegister) return E_INVALIDARG;
    if (grfFlags & ~DWORD{ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT}) return E_INVALIDARG;
    const bool strong = (grfFlags & ROTFLAGS_REGISTRATIONKEEPSALIVE) != 0;
    const bool already = Find(pmkObjectName, nullptr);
    pmkObjectName->AddRef();
    if (strong) punkObject->AddRef();
    std::lock_guard<std::mutex> guard(lock_);
    if (++next_ == 0) ++next_;
    entries_.push_back(Entry{next_, pmkObjectName, punkObject, strong, false, FILETIME{}});
    *pdwRegister = next_;
    return already ? MK_S_MONIKERALREADYREGISTERED : S_OK;
  }

  STDMETHODIMP Revoke(DWORD dwRegister) override {
    Entry removed;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cookie == dwRegister; });
      if (it == entries_.end()) return E_INVALIDARG;
      removed = *it;
      entries_.erase(it);
    }
    // The references go outside the lock: releasing the object may run its
    // destructor, which may use the table.
    removed.moniker->Release();
    if (removed.strong) removed.object->Release();
    return S_OK;
  }

  STDMETHODIMP IsRunning(IMoniker* pmkObjectName) override {
    if (!pmkObjectName) return E_INVALIDARG;
    return Find(pmkObjectName, nullptr) ? S_OK : S_FALSE;
  }

  STDMETHODIMP GetObject(IMoniker* pmkObjectName, IUnknown** ppunkObject) override {
    if (!ppunkObject) return E_INVALIDARG;
    *ppunkObject = nullptr;
    if (!pmkObjectName) return E_INVALIDARG;
    Entry found;
    if (!Find(pmkObjectName, &found)) return MK_E_UNAVAILABLE;
    *ppunkObject = found.object;  // Find took a reference for the caller
    return S_OK;
  }

  STDMETHODIMP NoteChangeTime(DWORD dwRegister, FILETIME* pfiletime) override {
    if (!pfiletime) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    for (Entry& e : entries_) {
      if (e.cookie == dwRegister) {
        e.changeTime = *pfiletime;
        e.changeNoted = true;
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }

  STDMETHODIMP GetTimeOfLastChange(IMoniker* pmkObjectName, FILETIME* pfiletime) override {
    if (!pmkObjectName || !pfiletime) return E_INVALIDARG;
    for (const Entry& e : Snapshot()) {
      const bool match = e.moniker->IsEqual(pmkObjectName) == S_OK;
      e.moniker->Release();
      if (match && e.changeNoted) {
        *pfiletime = e.changeTime;
        return S_OK;
      }
    }
    return MK_E_UNAVAILABLE;
  }

  STDMETHODIMP EnumRunning(IEnumMoniker** ppenumMoniker) override {
    if (!ppenumMoniker) return E_INVALIDARG;
    *ppenumMoniker = nullptr;
    std::vector<IMoniker*> monikers;
    for (const Entry& e : Snapshot()) monikers.push_back(e.moniker);
    HRESULT hr = MakeEnumerator<EnumMonikers>(monikers, ppenumMoniker);
    for (IMoniker* m : monikers) m->Release();
    return hr;
  }

 private:
  struct Entry {
    DWORD cookie = 0;
    IMoniker* moniker = nullptr;
    IUnknown* object = nullptr;
    bool strong = false;
    bool changeNoted = false;
    FILETIME changeTime{};
  };

  // The entries with a reference to each moniker (the caller releases them).
  std::vector<Entry> Snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Entry> copy = entries_;
    for (Entry& e : copy) e.moniker->AddRef();
    return copy;
  }

  // Whether a registration's moniker equals pmk. With found, the first such
  // registration is returned with a reference to its object.
  bool Find(IMoniker* pmk, Entry* found) {
    // Our item monikers are compared under the lock; other monikers are asked
    // outside it, on a snapshot.
    IUnknown* data = nullptr;
    if (SUCCEEDED(pmk->QueryInterface(kIidItemMonikerData, reinterpret_cast<void**>(&data)))) {
      auto* item = static_cast<ItemMoniker*>(static_cast<IMoniker*>(data));
      bool hit = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Entry& e : entries_) {
          IUnknown* other = nullptr;
          if (FAILED(e.moniker->QueryInterface(kIidItemMonikerData, reinterpret_cast<void**>(&other)))) continue;
          auto* otherItem = static_cast<ItemMoniker*>(static_cast<IMoniker*>(other));
          const bool same = EqualsNoCase(item->Item(), otherItem->Item());
          other->Release();
          if (same) {
            if (found) {
              *found = e;
              found->object->AddRef();
            }
            hit = true;
            break;
          }
        }
      }
      data->Release();
      return hit;
    }
    bool hit = false;
    for (const Entry& e : Snapshot()) {
      if (!hit && e.moniker->IsEqual(pmk) == S_OK) {
        hit = true;
        if (found) {
          // The registration may have been revoked meanwhile: take the object
          // only while it is still listed.
          std::lock_guard<std::mutex> guard(lock_);
          auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.cookie == e.cookie; });
          if (it == entries_.end()) {
            hit = false;
          } else {
            *found = *it;
            found->object->AddRef();
          }
        }
      }
      e.moniker->Release();
    }
    return hit;
  }

  std::mutex lock_;
  DWORD next_ = 0;
  std::vector<Entry> entries_;
};

RunningObjectTable& Table() {
  static RunningObjectTable* table = new RunningObjectTable;  // lives as long as the process
  return *table;
}

class BindCtx final : public IBindCtx, public RefCounted<BindCtx> {
 public:
  CALDRE_COM_REFCOUNTED

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBindCtx) {
      *ppv = static_cast<IBindCtx*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP RegisterObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    bound_.push_back(punk);
    return S_OK;
  }
  STDMETHODIMP RevokeObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    ATL::CComPtr<IUnknown> removed;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (it->p == punk) {
        removed = std::move(*it);
        bound_.erase(it);
        return S_OK;
      }
    }
    return MK_E_NOTBOUND;
  }
  STDMETHODIMP ReleaseBoundObjects() override {
    std::vector<ATL::CComPtr<IUnknown>> drop;
    {
      std::lock_guard<std::mutex> guard(lock_);
      drop.swap(bound_);
    }
    return S_OK;
  }
  STDMETHODIMP SetBindOptions(BIND_OPTS* pbindopts) override {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    options_ = *pbindopts;
    options_.cbStruct = sizeof(BIND_OPTS);
    return S_OK;
  }
  STDMETHODIMP GetBindOptions(BIND_OPTS* pbindopts) override {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    *pbindopts = options_;
    return S_OK;
  }
  STDMETHODIMP GetRunningObjectTable(IRunningObjectTable** pprot) override { return ::GetRunningObjectTable(0, pprot); }
  STDMETHODIMP RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) override {
    if (!pszKey || !punk) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    params_[std::u16string(pszKey, StrLen16(pszKey))] = punk;
    return S_OK;
  }
  STDMETHODIMP GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) override {
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    if (!pszKey) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = params_.find(std::u16string(pszKey, StrLen16(pszKey)));
    if (it == params_.end()) return E_FAIL;
    return it->second.CopyTo(ppunk);
  }
  STDMETHODIMP EnumObjectParam(IEnumString** ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    std::vector<std::u16string> keys;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& kv : params_) keys.push_back(kv.first);
    }
    std::vector<LPOLESTR> items;
    for (auto& k : keys) items.push_back(k.data());
    return MakeEnumerator<EnumStrings>(items, ppenum);
  }
  STDMETHODIMP RevokeObjectParam(LPOLESTR pszKey) override {
    if (!pszKey) return E_INVALIDARG;
    ATL::CComPtr<IUnknown> removed;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = params_.find(std::u16string(pszKey, StrLen16(pszKey)));
    if (it == params_.end()) return S_FALSE;
    removed = std::move(it->second);
    params_.erase(it);
    return S_OK;
  }

 private:
  ~BindCtx() = default;
  friend class RefCounted<BindCtx>;

  std::mutex lock_;
  std::vector<ATL::CComPtr<IUnknown>> bound_;
  std::map<std::u16string, ATL::CComPtr<IUnknown>> params_;
  BIND_OPTS options_{sizeof(BIND_OPTS), 0, STGM_READWRITE, 0};
};

}  // namespace

STDAPI GetRunningObjectTable(DWORD reserved, LPRUNNINGOBJECTTABLE* pprot) {
  if (!pprot) return E_INVALIDARG;
  *pprot = nullptr;
  if (reserved != 0) return E_UNEXPECTED;
  *pprot = &Table();
  return S_OK;
}

STDAPI CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, LPMONIKER* ppmk) {
  if (!ppmk) return E_INVALIDARG;
  *ppmk = nullptr;
  if (!lpszItem) return E_INVALIDARG;
  std::u16string delim = lpszDelim ? std::u16string(lpszDelim, StrLen16(lpszDelim)) : std::u16string();
  *ppmk = new (std::nothrow) ItemMoniker(std::move(delim), std::u16string(lpszItem, StrLen16(lpszItem)));
  return *ppmk ? S_OK : E_OUTOFMEMORY;
}

STDAPI CreateBindCtx(DWORD reserved, LPBC* ppbc) {
  if (!ppbc) return E_INVALIDARG;
  *ppbc = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *ppbc = new (std::nothrow) BindCtx;
  return *ppbc ? S_OK : E_OUTOFMEMORY;
}
