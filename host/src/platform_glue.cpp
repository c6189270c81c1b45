#include "platform_glue.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "errors.h"

namespace caldre::host {

std::string GetSystemProgramDataDir() {
  WCHAR path[MAX_PATH] = {};
  HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
    throw EngineError("The common application-data folder is not available: " + HResultMessage(hr) + " (" + code + ")");
  }
  std::string dir = Utf16ToUtf8(path);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string EngineFolder() { return GetSystemProgramDataDir() + "Brisvane/Quellstage/engine/"; }

std::string ProgramPath() {
  std::vector<WCHAR> path(4096);
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  return Utf16ToUtf8(path.data());
}

void ForceFolder(const std::string& path) {
  int rc = SHCreateDirectoryExW(nullptr, Utf8ToUtf16(path).c_str(), nullptr);
  if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS)
    throw EngineError("Cannot create folder \"" + path + "\" (error " + std::to_string(rc) + ")");
}

}  // namespace caldre::host
