// Creating framework objects from a module found by file name.
#include "runtime/modules.h"

#include <map>
#include <string>
#include <vector>

#include <caldrecom.h>
#include <objbase.h>
#include <oleauto.h>

#include "runtime/paths.h"
#include "runtime/synchro.h"

namespace {

using std::u16string;

bool IsSep(OLECHAR c) { return c == u'/' || c == u'\\'; }

u16string LowerCopy(const OLECHAR* text) {
  u16string s(text);
  CharLowerW(s.data());
  return s;
}

bool EqualNoCase(const u16string& a, const u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }

bool EndsWithNoCase(const u16string& s, const char16_t* tail) {
  const u16string t(tail);
  return s.size() >= t.size() && lstrcmpiW(s.c_str() + (s.size() - t.size()), t.c_str()) == 0;
}

bool StartsWithNoCase(const u16string& s, const char16_t* head) {
  const u16string h(head);
  return s.size() >= h.size() && _wcsnicmp(s.c_str(), h.c_str(), h.size()) == 0;
}

// The folder part of a path, without the trailing separator.
u16string FolderOf(const u16string& path) {
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  if (i == 0) return u16string();
  return path.substr(0, i == 1 ? 1 : i - 1);
}

u16string Join(const u16string& folder, const u16string& name) {
  if (folder.empty()) return name;
  if (IsSep(folder.back())) return folder + name;
  return folder + u"/" + name;
}

bool IsFile(const u16string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

u16string OwnModulePath(HMODULE* handle) {
  OLECHAR buffer[4096];
  ModuleFileNameGet(buffer, 4096, handle);
  return buffer;
}

HMODULE LoadCandidate(const u16string& path) {
  SetLastError(0);
  HMODULE h = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (!h && GetLastError() == ERROR_INVALID_PARAMETER) h = LoadLibraryW(path.c_str());
  return h;
}

// The host manifest's module files (full paths), read from the file next to
// the executable. Only the name attributes of <file> elements are taken.
std::vector<u16string> ManifestModuleFiles() {
  std::vector<u16string> files;
  const u16string manifest = caldre::com::DefaultManifestPath();
  if (manifest.empty()) return files;
  HANDLE f = CreateFileW(manifest.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return files;
  std::string bytes;
  char chunk[8192];
  DWORD got = 0;
  while (bytes.size() < (16u << 20) && ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    bytes.append(chunk, got);
  }
  CloseHandle(f);

  u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text.assign(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  } else {
    size_t skip = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    text = caldre::com::Utf8ToUtf16(std::string_view(bytes).substr(skip));
  }

  const u16string folder = FolderOf(manifest);
  for (size_t at = text.find(u'<'); at != u16string::npos; at = text.find(u'<', at + 1)) {
    size_t end = text.find(u'>', at);
    if (end == u16string::npos) break;
    // The element name, without a namespace prefix.
    size_t nameEnd = at + 1;
    while (nameEnd < end && text[nameEnd] != u' ' && text[nameEnd] != u'\t' && text[nameEnd] != u'\r' &&
           text[nameEnd] != u'\n' && text[nameEnd] != u'/')
      ++nameEnd;
    u16string element = text.substr(at + 1, nameEnd - at - 1);
    const size_t colon = element.find(u':');
    if (colon != u16string::npos) element.erase(0, colon + 1);
    if (element != u"file") continue;
    // Its name attribute.
    for (size_t p = nameEnd; p < end;) {
      while (p < end && (text[p] == u' ' || text[p] == u'\t' || text[p] == u'\r' || text[p] == u'\n')) ++p;
      const size_t eq = text.find(u'=', p);
      if (eq == u16string::npos || eq >= end) break;
      u16string attr = text.substr(p, eq - p);
      while (!attr.empty() && (attr.back() == u' ' || attr.back() == u'\t')) attr.pop_back();
      size_t q = eq + 1;
      while (q < end && (text[q] == u' ' || text[q] == u'\t')) ++q;
      if (q >= end || (text[q] != u'"' && text[q] != u'\'')) break;
      const size_t close = text.find(text[q], q + 1);
      if (close == u16string::npos || close > end) break;
      if (attr == u"name") {
        u16string value = text.substr(q + 1, close - q - 1);
        for (OLECHAR& c : value)
          if (c == u'\\') c = u'/';
        files.push_back(!value.empty() && value[0] == u'/' ? value : Join(folder, value));
        break;
      }
      p = close + 1;
    }
  }
  return files;
}

struct LoadedModule {
  HMODULE handle;
  u16string path;
};

// The loaded-module table and its lock: one per module, made on first use.
struct ModuleTable {
  CAutoCritSec lock;
  std::map<u16string, LoadedModule> modules;
};
ModuleTable& Table() {
  static ModuleTable table;
  return table;
}

// Finds and loads the module; null when none loads.
HMODULE FindModule(const OLECHAR* moduleName, const OLECHAR* folder, u16string* loadedPath) {
  HMODULE own = nullptr;
  const u16string ownPath = OwnModulePath(&own);
  const u16string ownFolder = FolderOf(ownPath);

  StringList names;
  ModuleCandidateNames(moduleName, names);

  auto tryPath = [&](const u16string& path) -> HMODULE {
    if (!ownPath.empty() && EqualNoCase(path, ownPath)) {
      *loadedPath = ownPath;
      return own;
    }
    if (!IsFile(path)) return nullptr;
    HMODULE h = LoadCandidate(path);
    if (h) {
      OLECHAR full[4096];
      const DWORD n = GetModuleFileNameW(h, full, 4096);
      *loadedPath = n > 0 && n < 4096 ? u16string(full) : path;
    }
    return h;
  };
  auto tryFolder = [&](const u16string& dir) -> HMODULE {
    for (int32_t i = 0; i + 1 < names.count; ++i) {
      if (HMODULE h = tryPath(Join(dir, names.items[i]))) return h;
    }
    return nullptr;
  };

  // A full path is used as it is.
  if (PathIsAbsolute(moduleName)) return tryPath(moduleName);

  if (HMODULE h = tryFolder(ownFolder)) return h;

  const std::vector<u16string> listed = ManifestModuleFiles();
  for (int32_t i = 0; i + 1 < names.count; ++i) {
    for (const u16string& file : listed) {
      const u16string fileName = PathFileNameGet(file.c_str());
      if (EqualNoCase(fileName, names.items[i])) {
        if (HMODULE h = tryPath(file)) return h;
      }
    }
  }

  if (folder && *folder) {
    u16string dir = folder;
    if (!PathIsAbsolute(folder)) dir = Join(ownFolder, dir);
    if (HMODULE h = tryFolder(dir)) return h;
  }
  return nullptr;
}

}  // namespace

void ModuleCandidateNames(const OLECHAR* moduleName, StringList& names) {
  StringListInit(names);
  if (!moduleName || !*moduleName) return;
  const u16string name = moduleName;
  u16string stem = name;
  if (EndsWithNoCase(stem, u".dll")) stem.resize(stem.size() - 4);
  else if (EndsWithNoCase(stem, u".so")) stem.resize(stem.size() - 3);
  if (EndsWithNoCase(stem, u".x64")) stem.resize(stem.size() - 4);

  auto add = [&](const u16string& candidate) {
    for (int32_t i = 0; i + 1 < names.count; ++i)
      if (candidate == names.items[i]) return;
    StringListAdd(names, candidate.c_str());
  };
  auto addForms = [&](const u16string& prefix) {
    add(prefix + name);
    add(prefix + stem + u".so");
    add(prefix + stem + u".x64.so");
  };
  addForms(u16string());
  if (!StartsWithNoCase(name, kModuleMakerPrefix)) addForms(kModuleMakerPrefix);
}

HRESULT CreateObjectFromModuleIID(const OLECHAR* moduleName, REFCLSID clsid, REFIID iid, void** out,
                                  const OLECHAR* folder, BSTR* loadedPathOut) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!moduleName || !*moduleName) return E_INVALIDARG;
  const u16string key = LowerCopy(moduleName);

  HMODULE module = nullptr;
  {
    ModuleTable& table = Table();
    CritSecGuard guard(table.lock.Section());
    u16string path;
    auto found = table.modules.find(key);
    if (found != table.modules.end()) {
      module = found->second.handle;
      path = found->second.path;
    } else {
      module = FindModule(moduleName, folder, &path);
      if (!module) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      table.modules.emplace(key, LoadedModule{module, path});
    }
    if (loadedPathOut) *loadedPathOut = SysAllocString(path.c_str());
  }

  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(clsid, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  return hr;
}

int FolderFilesList(const OLECHAR* pathOrPattern, StringList& list, int maximum) {
  auto size = [&] { return list.count > 0 ? list.count - 1 : 0; };
  if (list.count == 0) StringListInit(list);
  if (!pathOrPattern || !*pathOrPattern) return size();

  u16string input(pathOrPattern);
  if (input.size() > 259) input.resize(259);
  u16string folder = input;
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    size_t i = folder.size();
    while (i > 1 && !IsSep(folder[i - 1])) --i;
    folder.resize(i > 1 ? i : 0);
    attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
  }
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return size();

  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(input.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    u16string all = input;
    if (!all.empty() && IsSep(all.back())) all += u"*.*";
    else if (all.empty() || all.back() != u'*') all += u"/*.*";
    search = FindFirstFileW(all.c_str(), &data);
  }
  if (search == INVALID_HANDLE_VALUE) return size();
  if (folder.empty() || !IsSep(folder.back())) folder += u"/";
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    StringListAdd(list, (folder + data.cFileName).c_str());
    if (maximum > 0 && size() >= maximum) break;
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return size();
}

void PathInsertBeforeExtension(CComBSTR& holder, const OLECHAR* text) {
  if (!text || !*text || holder.Length() == 0) return;
  const OLECHAR* path = holder.m_str;
  const OLECHAR* ext = PathExtensionFind(path);
  u16string result(path, static_cast<size_t>(ext - path));
  result += text;
  result += ext;
  holder = result.c_str();
}

void PathInsertBeforeFileName(CComBSTR& holder, const OLECHAR* text) {
  if (!text || !*text || holder.Length() == 0) return;
  const OLECHAR* path = holder.m_str;
  const OLECHAR* name = PathFileNameGet(path);
  u16string result(path, static_cast<size_t>(name - path));
  result += text;
  result += name;
  holder = result.c_str();
}
