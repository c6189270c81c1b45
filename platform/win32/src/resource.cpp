// Module resources over the tables that caldre_add_resources compiles into
// each module; see resource.h.
//
// Lock order: the dynamic loader's lock comes before ours. A table registers
// from a static constructor, which runs under the loader's lock, so nothing
// here calls into the loader (dladdr, the module functions) while holding
// our lock.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <windows.h>

namespace {

struct Table {
  const CaldreResourceEntry* entries;
  size_t count;
};

struct Registry {
  std::shared_mutex lock;
  std::map<const void*, std::vector<Table>> modules;  // by module base
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: modules unregister during exit
  return *r;
}

// A name or type as asked: an integer, or a string compared ignoring case.
struct Key {
  const char16_t* text = nullptr;
  WORD id = 0;
};

Key KeyOf(LPCWSTR value) {
  Key k;
  if (IS_INTRESOURCE(value)) {
    k.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(value));
    return k;
  }
  // "#123" is the integer 123.
  if (value[0] == u'#' && value[1]) {
    unsigned long n = 0;
    const char16_t* p = value + 1;
    while (*p >= u'0' && *p <= u'9' && n <= 0xFFFF) n = n * 10 + static_cast<unsigned long>(*p++ - u'0');
    if (!*p && n <= 0xFFFF) {
      k.id = static_cast<WORD>(n);
      return k;
    }
  }
  k.text = value;
  return k;
}

bool Matches(const Key& k, const char16_t* text, WORD id) {
  if (k.text) return text && _wcsicmp(k.text, text) == 0;
  return !text && k.id == id;
}

const void* ModuleKey(HMODULE module) {
  return module ? static_cast<const void*>(module) : static_cast<const void*>(GetModuleHandleW(nullptr));
}

// The module that registered the entry, or null when it is not one of a
// registered table (the caller holds the lock).
const void* OwnerOf(Registry& r, const CaldreResourceEntry* entry) {
  for (const auto& [base, tables] : r.modules) {
    for (const Table& t : tables) {
      if (entry >= t.entries && entry < t.entries + t.count) return base;
    }
  }
  return nullptr;
}

// The entry behind a resource handle, checked against the module given.
const CaldreResourceEntry* EntryOf(HMODULE module, HRSRC resource, Registry& r) {
  const auto* entry = reinterpret_cast<const CaldreResourceEntry*>(resource);
  const void* owner = entry ? OwnerOf(r, entry) : nullptr;
  if (!owner || (module && owner != static_cast<const void*>(module))) return nullptr;
  return entry;
}

}  // namespace

extern "C" void CaldreResourceTableRegister(const CaldreResourceEntry* entries, size_t count) {
  Dl_info info{};
  if (!entries || dladdr(entries, &info) == 0 || !info.dli_fbase) return;
  Registry& r = registry();
  std::unique_lock hold(r.lock);
  r.modules[info.dli_fbase].push_back(Table{entries, count});
}

extern "C" void CaldreResourceTableUnregister(const CaldreResourceEntry* entries) {
  Registry& r = registry();
  std::unique_lock hold(r.lock);
  for (auto it = r.modules.begin(); it != r.modules.end(); ++it) {
    auto& tables = it->second;
    for (auto t = tables.begin(); t != tables.end(); ++t) {
      if (t->entries != entries) continue;
      tables.erase(t);
      if (tables.empty()) r.modules.erase(it);
      return;
    }
  }
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD /*wLanguage*/) {
  const void* base = ModuleKey(hModule);
  const Key type = KeyOf(lpType);
  const Key name = KeyOf(lpName);
  Registry& r = registry();
  DWORD error = ERROR_RESOURCE_DATA_NOT_FOUND;
  {
    std::shared_lock hold(r.lock);
    auto it = r.modules.find(base);
    if (it != r.modules.end()) {
      error = ERROR_RESOURCE_TYPE_NOT_FOUND;
      for (const Table& t : it->second) {
        for (size_t i = 0; i < t.count; ++i) {
          const CaldreResourceEntry& e = t.entries[i];
          if (!Matches(type, e.typeName, e.typeId)) continue;
          if (Matches(name, e.name, e.nameId))
            return reinterpret_cast<HRSRC>(const_cast<CaldreResourceEntry*>(&e));
          error = ERROR_RESOURCE_NAME_NOT_FOUND;
        }
      }
    }
  }
  SetLastError(error);
  return nullptr;
}

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  return FindResourceExW(hModule, lpType, lpName, 0);
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  Registry& r = registry();
  std::shared_lock hold(r.lock);
  const CaldreResourceEntry* e = EntryOf(hModule, hResInfo, r);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<void*>(e->data);
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  Registry& r = registry();
  std::shared_lock hold(r.lock);
  const CaldreResourceEntry* e = EntryOf(hModule, hResInfo, r);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return e->size;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }
