// Modules over dlopen/dlsym/dladdr. An HMODULE is the module's mapped base
// address; see module.h for the search rules and the entry-point calls.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using DllMainProc = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// One reference per LoadLibrary / GetModuleHandleExW that took one; the table
// holds a single dlopen reference for all of them.
struct Entry {
  void* handle = nullptr;
  long refs = 0;
  DllMainProc entryPoint = nullptr;  // set when DLL_PROCESS_ATTACH was delivered
};

struct Loader {
  std::recursive_mutex lock;  // the loader lock; entry points may load again
  std::map<void*, Entry> modules;
};

Loader& loader() {
  static Loader* l = new Loader;  // never destroyed: modules may be freed during exit
  return *l;
}

const std::string& ExePath() {
  static const std::string path = [] {
    std::string p(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", p.data(), p.size());
    p.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return p;
  }();
  return path;
}

const std::string& ExeDir() {
  static const std::string dir = [] {
    const std::string& p = ExePath();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
  }();
  return dir;
}

// The base of the module that holds addr, or null.
void* BaseOf(const void* addr, std::string* path) {
  Dl_info info{};
  if (!addr || dladdr(addr, &info) == 0 || !info.dli_fbase) return nullptr;
  if (path) path->assign(info.dli_fname ? info.dli_fname : "");
  return info.dli_fbase;
}

void* MainBase() {
  static void* base = BaseOf(reinterpret_cast<const void*>(getauxval(AT_PHDR)), nullptr);
  return base;
}

// The file of a module base; false when h is no module base.
bool ModulePath(HMODULE h, std::string* path) {
  std::string p;
  void* base = BaseOf(h, &p);
  if (!base || base != static_cast<void*>(h)) return false;
  if (base == MainBase() || p.empty()) {
    *path = ExePath();
  } else if (p[0] != '/') {
    char* real = realpath(p.c_str(), nullptr);
    *path = real ? real : p;
    std::free(real);
  } else {
    *path = p;
  }
  return true;
}

void* BaseOfHandle(void* handle) {
  struct link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
  if (lm->l_ld) return BaseOf(lm->l_ld, nullptr);
  return reinterpret_cast<void*>(lm->l_addr);
}

// A symbol that the module itself defines (dlsym also searches the
// libraries it depends on).
void* OwnSymbol(void* handle, void* base, const char* name) {
  void* sym = dlsym(handle, name);
  if (!sym || BaseOf(sym, nullptr) != base) return nullptr;
  return sym;
}

std::string ToPath(LPCWSTR name) {
  std::string s = caldre::Utf16ToUtf8(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// ".so" for a file name without an extension.
void AddExtension(std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (path.find('.', start) == std::string::npos) path += ".so";
}

DWORD ErrorFromDlerror(const char* message) {
  std::string m = message ? message : "";
  if (m.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (m.find("ELF") != std::string::npos || m.find("too short") != std::string::npos ||
      m.find("ET_DYN") != std::string::npos || m.find("executable") != std::string::npos)
    return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;
}

enum class FileKind { Missing, Elf, Other };

FileKind Probe(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (!S_ISREG(st.st_mode)) return FileKind::Other;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileKind::Other;
  unsigned char magic[4] = {};
  ssize_t n = read(fd, magic, sizeof(magic));
  close(fd);
  return (n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) ? FileKind::Elf : FileKind::Other;
}

// The file system is case-sensitive, Windows' is not: when the exact file
// is missing, the folder is searched for a file name that differs only in
// letter case (the first in sorted order when there are several). Folder
// names must match exactly.
std::string FindIgnoringCase(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::u16string want = caldre::Utf8ToUtf16(path.substr(slash + 1));
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> found;
  while (struct dirent* e = readdir(d)) {
    if (_wcsicmp(caldre::Utf8ToUtf16(e->d_name).c_str(), want.c_str()) == 0) found.emplace_back(e->d_name);
  }
  closedir(d);
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  return (dir == "/" ? dir : dir + "/") + found.front();
}

// Maps one file (a path, or a bare name for the system's search) and takes
// a reference. Runs DllMain when this load mapped the module.
HMODULE LoadOne(const std::string& file) {
  Loader& l = loader();
  std::lock_guard guard(l.lock);
  void* before = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    DWORD err = ErrorFromDlerror(dlerror());
    if (before) dlclose(before);
    SetLastError(err);
    return nullptr;
  }
  if (before) dlclose(before);
  void* base = BaseOfHandle(handle);
  if (!base) {
    dlclose(handle);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto it = l.modules.find(base);
  if (it != l.modules.end()) {
    ++it->second.refs;
    dlclose(handle);  // the table already holds one
    return static_cast<HMODULE>(base);
  }
  Entry& e = l.modules[base];
  e.handle = handle;
  e.refs = 1;
  if (!before) {
    auto entry = reinterpret_cast<DllMainProc>(OwnSymbol(handle, base, "DllMain"));
    if (entry) {
      e.entryPoint = entry;
      if (!entry(static_cast<HINSTANCE>(base), DLL_PROCESS_ATTACH, nullptr)) {
        l.modules.erase(base);
        dlclose(handle);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
      }
    }
  }
  return static_cast<HMODULE>(base);
}

// A loaded module by name: its base, or null.
//
// The callback of dl_iterate_phdr runs under the loader's write lock, and
// dladdr takes the loader's main lock, which a concurrent dlopen holds while
// it waits for the write lock. So the callback only collects the candidates
// whose name matches (and the executable, which has no name there); their
// bases are found after the iteration.
struct FindByName {
  std::string name;
  bool byPath;
  std::u16string wideName;
  std::vector<const void*> matches;  // a program header of each match
  const void* exe = nullptr;         // the nameless entry's program header
};

bool NameMatches(const FindByName& f, const std::string& path) {
  if (f.byPath) return path == f.name;
  size_t slash = path.rfind('/');
  std::u16string file = caldre::Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
  return _wcsicmp(file.c_str(), f.wideName.c_str()) == 0;
}

int FindCallback(struct dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindByName*>(data);
  if (info->dlpi_phnum == 0) return 0;
  if (!info->dlpi_name || !info->dlpi_name[0]) {
    if (!f->exe) f->exe = info->dlpi_phdr;
  } else if (NameMatches(*f, info->dlpi_name)) {
    f->matches.push_back(info->dlpi_phdr);
  }
  return 0;
}

void* FindLoaded(LPCWSTR moduleName) {
  FindByName f;
  f.name = ToPath(moduleName);
  AddExtension(f.name);
  f.byPath = f.name.find('/') != std::string::npos;
  if (!f.byPath) f.wideName = caldre::Utf8ToUtf16(f.name);
  dl_iterate_phdr(FindCallback, &f);
  // The first match in the loader's order, as before; the executable is
  // first in that order and matched by its own path.
  if (f.exe && BaseOf(f.exe, nullptr) == MainBase() && NameMatches(f, ExePath())) return MainBase();
  for (const void* phdr : f.matches) {
    if (void* base = BaseOf(phdr, nullptr)) return base;
  }
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE hFile, DWORD flags) {
  constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                 LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                 LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (!fileName || !*fileName || hFile || (flags & ~(kSearchFlags | LOAD_WITH_ALTERED_SEARCH_PATH)) ||
      ((flags & LOAD_WITH_ALTERED_SEARCH_PATH) && (flags & kSearchFlags))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = ToPath(fileName);
  if ((flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) && name[0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  AddExtension(name);

  std::vector<std::string> candidates;
  bool systemSearch = false;
  if (name[0] == '/') {
    candidates.push_back(name);
  } else if (name.find('/') != std::string::npos) {
    candidates.push_back(ExeDir() + "/" + name);
  } else {
    candidates.push_back(ExeDir() + "/" + name);
    candidates.push_back(ExeDir() + "/libs/" + name);
    systemSearch = true;
  }
  for (std::string path : candidates) {
    FileKind kind = Probe(path);
    if (kind == FileKind::Missing) {
      path = FindIgnoringCase(path);
      kind = path.empty() ? FileKind::Missing : Probe(path);
    }
    switch (kind) {
      case FileKind::Missing: continue;
      case FileKind::Other: SetLastError(ERROR_BAD_EXE_FORMAT); return nullptr;
      case FileKind::Elf: return LoadOne(path);
    }
  }
  if (systemSearch) return LoadOne(name);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

BOOL FreeLibrary(HMODULE module) {
  Loader& l = loader();
  std::lock_guard guard(l.lock);
  auto it = l.modules.find(module);
  if (it == l.modules.end()) {
    std::string path;
    if (module && ModulePath(module, &path)) return TRUE;  // not ours to unload
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (--it->second.refs > 0) return TRUE;
  Entry e = it->second;
  if (e.entryPoint) e.entryPoint(module, DLL_PROCESS_DETACH, nullptr);
  l.modules.erase(module);
  dlclose(e.handle);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (!procName || (reinterpret_cast<uintptr_t>(procName) >> 16) == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* base = module ? static_cast<void*>(module) : MainBase();
  void* sym = nullptr;
  {
    Loader& l = loader();
    std::lock_guard guard(l.lock);
    auto it = l.modules.find(base);
    if (it != l.modules.end()) {
      sym = OwnSymbol(it->second.handle, base, procName);
    } else {
      std::string path;
      if (!ModulePath(static_cast<HMODULE>(base), &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      void* handle = base == MainBase() ? dlopen(nullptr, RTLD_NOW) : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (handle) {
        sym = OwnSymbol(handle, base, procName);
        dlclose(handle);
      }
    }
  }
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (!moduleName) return static_cast<HMODULE>(MainBase());
  void* base = FindLoaded(moduleName);
  if (!base) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(base);
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  if (module) *module = nullptr;
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (!module || (flags & ~kKnown) ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  void* base;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) base = BaseOf(moduleName, nullptr);
  else base = moduleName ? FindLoaded(moduleName) : MainBase();
  if (!base) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && base != MainBase()) {
    Loader& l = loader();
    std::lock_guard guard(l.lock);
    std::string path;
    if (!ModulePath(static_cast<HMODULE>(base), &path)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
      if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
    } else {
      auto it = l.modules.find(base);
      if (it != l.modules.end()) {
        ++it->second.refs;
      } else if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        Entry& e = l.modules[base];
        e.handle = h;
        e.refs = 1;
      }
    }
  }
  *module = static_cast<HMODULE>(base);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path;
  if (!module) {
    path = ExePath();
  } else if (!ModulePath(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string wide = caldre::Utf8ToUtf16(path);
  if (!fileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() < size) {
    std::memcpy(fileName, wide.data(), wide.size() * sizeof(char16_t));
    fileName[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
  }
  std::memcpy(fileName, wide.data(), (size - 1) * sizeof(char16_t));
  fileName[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
