// Shell folders over the Linux folders that play their parts.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "fs_path.h"
#include "nametext.h"

namespace caldre::win32 {
namespace {

using namespace fspath;

std::string Home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/tmp";
}

std::string EnvDir(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

std::string XdgData() { return EnvDir("XDG_DATA_HOME", Home() + "/.local/share"); }

// The folder for a CSIDL value (flags removed); `system` is true for the
// folders every Windows machine has, which are made when missing.
bool FolderFor(int csidl, std::string* path, bool* system) {
  *system = true;
  switch (csidl) {
    case CSIDL_COMMON_APPDATA:
      *path = EnvDir("CALDRE_PROGRAMDATA", XdgData() + "/caldre/programdata");
      return true;
    case CSIDL_APPDATA:
      *path = EnvDir("XDG_CONFIG_HOME", Home() + "/.config");
      return true;
    case CSIDL_LOCAL_APPDATA:
      *path = XdgData();
      return true;
    case CSIDL_PERSONAL:
      *system = false;
      *path = Home() + "/Documents";
      return true;
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      *system = false;
      *path = Home() + "/Desktop";
      return true;
    default:
      return false;
  }
}

HRESULT FolderPath(int csidl, std::u16string* out) {
  const int base = csidl & ~CSIDL_FLAG_MASK;
  std::string path;
  bool system = false;
  if (!FolderFor(base, &path, &system)) return E_INVALIDARG;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path = ResolveCase(path);
  if (!(csidl & CSIDL_FLAG_DONT_VERIFY)) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!exists) {
      if (!system && !(csidl & CSIDL_FLAG_CREATE)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      DWORD err = MakeDirs(path, 0700);
      if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(err);
    }
  }
  *out = ToWide(path);
  return S_OK;
}

struct Known {
  const KNOWNFOLDERID* id;
  int csidl;
};
const Known kKnown[] = {
    {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA}, {&FOLDERID_RoamingAppData, CSIDL_APPDATA},
    {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA}, {&FOLDERID_Documents, CSIDL_PERSONAL},
    {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY},
};

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

HRESULT SHGetFolderPathW(HWND /*hwnd*/, int csidl, HANDLE /*hToken*/, DWORD /*dwFlags*/, LPWSTR pszPath) {
  if (!pszPath) return E_INVALIDARG;
  pszPath[0] = u'\0';
  std::u16string path;
  HRESULT hr = FolderPath(csidl, &path);
  if (FAILED(hr)) return hr;
  if (path.size() + 1 > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return S_OK;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE /*hToken*/, PWSTR* ppszPath) {
  if (!ppszPath) return E_INVALIDARG;
  *ppszPath = nullptr;
  int csidl = -1;
  for (const Known& k : kKnown)
    if (IsEqualGUID(*k.id, rfid)) csidl = k.csidl;
  if (csidl < 0) return E_INVALIDARG;
  if (dwFlags & KF_FLAG_CREATE) csidl |= CSIDL_FLAG_CREATE;
  if (dwFlags & KF_FLAG_DONT_VERIFY) csidl |= CSIDL_FLAG_DONT_VERIFY;
  std::u16string path;
  HRESULT hr = FolderPath(csidl, &path);
  if (FAILED(hr)) return hr;
  // Task memory: CoTaskMemFree releases it with free().
  auto* out = static_cast<char16_t*>(std::malloc((path.size() + 1) * sizeof(char16_t)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  *ppszPath = out;
  return S_OK;
}

int SHCreateDirectoryExW(HWND /*hwnd*/, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* /*psa*/) {
  DWORD err;
  std::string path;
  if (!pszPath || (pszPath[0] != u'/' && pszPath[0] != u'\\')) {
    err = ERROR_BAD_PATHNAME;
  } else if ((err = ToPosix(pszPath, &path)) == ERROR_SUCCESS) {
    err = MakeDirs(path);
  }
  if (err != ERROR_SUCCESS) SetLastError(err);
  return static_cast<int>(err);
}
