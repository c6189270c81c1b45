// Activation: class objects from registered class objects, from the
// activation context in effect (manifest), then from the registry; program
// identifiers; unloading of modules that can go.
//
// A module is loaded once per path with LoadLibraryExW and kept in a table
// until CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK.
// Module paths come only from a manifest or from the registry.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <objbase.h>

#include "internal.h"
#include "manifest.h"

namespace {

using caldre::com::detail::ApartmentInitialized;
using caldre::com::detail::CoTaskStrDup;
using caldre::com::detail::EffectiveManifest;
using caldre::com::GuidToString;
using caldre::com::detail::ParseGuid;
using caldre::com::detail::StrLen16;

constexpr DWORD kServerContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                  CLSCTX_REMOTE_SERVER | CLSCTX_INPROC_SERVER16 | CLSCTX_INPROC_HANDLER16;

// --- registry reads ---------------------------------------------------------

// The default value of HKEY_CLASSES_ROOT\<subkey> as text. REGDB_E_KEYMISSING
// when the key is missing, REGDB_E_INVALIDVALUE when it has no text value.
HRESULT ReadClassesDefault(const std::u16string& subkey, std::u16string* out) {
  HKEY key = nullptr;
  LSTATUS s = RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (s != ERROR_SUCCESS) return s == ERROR_FILE_NOT_FOUND || s == ERROR_PATH_NOT_FOUND ? REGDB_E_KEYMISSING
                                                                                         : REGDB_E_READREGDB;
  DWORD type = 0, size = 0;
  s = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
  HRESULT hr = S_OK;
  if (s != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    hr = s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND ? REGDB_E_INVALIDVALUE : REGDB_E_READREGDB;
  } else {
    std::u16string text((size + 1) / sizeof(char16_t), u'\0');
    s = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
    if (s != ERROR_SUCCESS) {
      hr = REGDB_E_READREGDB;
    } else {
      text.resize(size / sizeof(char16_t));
      while (!text.empty() && text.back() == 0) text.pop_back();
      *out = std::move(text);
    }
  }
  RegCloseKey(key);
  return hr;
}

// --- loaded modules ---------------------------------------------------------

struct LoadedModule {
  std::u16string path;
  HMODULE handle = nullptr;
  LPFNGETCLASSOBJECT getClassObject = nullptr;
  LPFNCANUNLOADNOW canUnloadNow = nullptr;
  int busy = 0;  // calls into DllGetClassObject in progress (guarded by the table lock)
};

class ModuleTable {
 public:
  // The module of path, loaded on first use, marked busy until Done.
  HRESULT Acquire(const std::u16string& path, std::shared_ptr<LoadedModule>* out) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (auto m = Find(path)) {
      ++m->busy;
      *out = m;
      return S_OK;
    }
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (!h) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_MOD_NOT_FOUND || err == 0)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      return HRESULT_FROM_WIN32(err);
    }
    // The same file under another spelling of its path, or a module whose
    // start-up activated a class of its own: one entry per loaded module.
    for (auto& m : modules_) {
      if (m->handle == h) {
        FreeLibrary(h);
        ++m->busy;
        *out = m;
        return S_OK;
      }
    }
    auto m = std::make_shared<LoadedModule>();
    m->path = path;
    m->handle = h;
    m->getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(h, "DllGetClassObject"));
    m->canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(h, "DllCanUnloadNow"));
    if (!m->getClassObject) {
      FreeLibrary(h);
      return CO_E_ERRORINDLL;
    }
    m->busy = 1;
    modules_.push_back(m);
    *out = std::move(m);
    return S_OK;
  }

  void Done(LoadedModule* m) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    --m->busy;
  }

  void FreeUnused() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (size_t i = 0; i < modules_.size();) {
      LoadedModule& m = *modules_[i];
      if (m.busy == 0 && m.canUnloadNow && m.canUnloadNow() == S_OK) {
        FreeLibrary(m.handle);
        modules_.erase(modules_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

 private:
  std::shared_ptr<LoadedModule> Find(const std::u16string& path) {
    for (auto& m : modules_)
      if (m->path == path) return m;
    return nullptr;
  }

  std::recursive_mutex lock_;
  std::vector<std::shared_ptr<LoadedModule>> modules_;
};

ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;  // lives as long as the process
  return *table;
}

// --- registered class objects -----------------------------------------------

struct RegisteredClass {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;  // one reference
  DWORD contexts;
  DWORD flags;
  bool suspended;
  bool used;
};

class ClassObjectTable {
 public:
  DWORD Add(REFCLSID clsid, IUnknown* object, DWORD contexts, DWORD flags) {
    // A multiple-use class object registered for a local server serves
    // in-process requests as well.
    if ((flags & REGCLS_MULTIPLEUSE) && (contexts & CLSCTX_LOCAL_SERVER)) contexts |= CLSCTX_INPROC_SERVER;
    object->AddRef();
    std::lock_guard<std::mutex> guard(lock_);
    if (++next_ == 0) ++next_;
    entries_.push_back(RegisteredClass{next_, clsid, object, contexts, flags, (flags & REGCLS_SUSPENDED) != 0, false});
    return next_;
  }

  IUnknown* Remove(DWORD cookie) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const RegisteredClass& e) { return e.cookie == cookie; });
    if (it == entries_.end()) return nullptr;
    IUnknown* object = it->object;
    entries_.erase(it);
    return object;
  }

  void Resume() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& e : entries_) e.suspended = false;
  }

  // A new reference to the class object for clsid and one of contexts.
  IUnknown* Find(REFCLSID clsid, DWORD contexts) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& e : entries_) {
      if (e.suspended || e.used || !(e.contexts & contexts) || !IsEqualGUID(e.clsid, clsid)) continue;
      if ((e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) e.used = true;  // single use
      e.object->AddRef();
      return e.object;
    }
    return nullptr;
  }

 private:
  std::mutex lock_;
  DWORD next_ = 0;
  std::vector<RegisteredClass> entries_;
};

ClassObjectTable& ClassObjects() {
  static ClassObjectTable* table = new ClassObjectTable;  // lives as long as the process
  return *table;
}

// --- lookup -----------------------------------------------------------------

// The module file of an in-process class: the manifest in effect first, then
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32.
HRESULT FindInprocServer(REFCLSID clsid, std::u16string* modulePath) {
  if (auto manifest = EffectiveManifest()) {
    if (const auto* c = manifest->FindClass(clsid)) {
      *modulePath = c->modulePath;
      return S_OK;
    }
  }
  std::u16string path;
  HRESULT hr = ReadClassesDefault(u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32", &path);
  if (hr == REGDB_E_KEYMISSING || hr == REGDB_E_INVALIDVALUE || (SUCCEEDED(hr) && path.empty()))
    return REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return hr;
  *modulePath = caldre::com::detail::NormalizeSeparators(std::move(path));
  return S_OK;
}

}  // namespace

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID /*pvReserved*/, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!(dwClsContext & kServerContexts)) return E_INVALIDARG;
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;

  if (IUnknown* registered = ClassObjects().Find(rclsid, dwClsContext)) {
    HRESULT hr = registered->QueryInterface(riid, ppv);
    registered->Release();
    return hr;
  }
  // Every server context is served in process.
  std::u16string path;
  HRESULT hr = FindInprocServer(rclsid, &path);
  if (FAILED(hr)) return hr;
  std::shared_ptr<LoadedModule> module;
  hr = Modules().Acquire(path, &module);
  if (FAILED(hr)) return hr;
  hr = module->getClassObject(rclsid, riid, ppv);
  Modules().Done(module.get());
  return hr;
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}

STDAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister) {
  if (lpdwRegister) *lpdwRegister = 0;
  if (!pUnk || !lpdwRegister || !(dwClsContext & kServerContexts)) return E_INVALIDARG;
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;
  *lpdwRegister = ClassObjects().Add(rclsid, pUnk, dwClsContext, flags);
  return S_OK;
}

STDAPI CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* object = ClassObjects().Remove(dwRegister);
  if (!object) return CO_E_OBJNOTREG;
  object->Release();
  return S_OK;
}

STDAPI CoResumeClassObjects() {
  ClassObjects().Resume();
  return S_OK;
}

// Modules are unloaded at once: the unload delay of Windows is not kept.
STDAPI_(void) CoFreeUnusedLibrariesEx(DWORD, DWORD) { Modules().FreeUnused(); }

STDAPI_(void) CoFreeUnusedLibraries() { Modules().FreeUnused(); }

STDAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  std::u16string_view progid(lpszProgID, StrLen16(lpszProgID));
  if (progid.empty() || progid.find(u'\\') != std::u16string_view::npos) return CO_E_CLASSSTRING;
  if (auto manifest = EffectiveManifest()) {
    if (const auto* c = manifest->FindProgId(progid)) {
      *lpclsid = c->clsid;
      return S_OK;
    }
  }
  std::u16string text;
  HRESULT hr = ReadClassesDefault(std::u16string(progid) + u"\\CLSID", &text);
  if (hr == REGDB_E_KEYMISSING || hr == REGDB_E_INVALIDVALUE) return CO_E_CLASSSTRING;
  if (FAILED(hr)) return hr;
  return ParseGuid(text, lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

STDAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string progid;
  if (auto manifest = EffectiveManifest()) {
    if (const auto* c = manifest->FindClass(clsid); c && !c->progid.empty()) progid = c->progid;
  }
  if (progid.empty()) {
    HRESULT hr = ReadClassesDefault(u"CLSID\\" + GuidToString(clsid) + u"\\ProgID", &progid);
    if (hr == REGDB_E_KEYMISSING || hr == REGDB_E_INVALIDVALUE || (SUCCEEDED(hr) && progid.empty()))
      return REGDB_E_CLASSNOTREG;
    if (FAILED(hr)) return hr;
  }
  *lplpszProgID = CoTaskStrDup(progid);
  return *lplpszProgID ? S_OK : E_OUTOFMEMORY;
}
