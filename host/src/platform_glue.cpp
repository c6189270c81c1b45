#include "platform_glue.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "errors.h"

namespace caldre::host {

std::u16string Utf8ToUtf16(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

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
