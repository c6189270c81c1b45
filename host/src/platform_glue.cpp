#include "platform_glue.h"

#include <windows.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace caldre::host {

namespace {

[[maybe_unused]] std::string Utf16ToUtf8(const char16_t* s) {
  std::string out;
  for (size_t i = 0; s[i]; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string GetSystemProgramDataDir() {
#if __has_include("win32/shell.h")
  WCHAR path[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path)))
    return WithSlash(Utf16ToUtf8(path));
#endif
  // The same rule the shell-folder service follows: CALDRE_PROGRAMDATA, else
  // $XDG_DATA_HOME/caldre/programdata.
  if (const char* root = std::getenv("CALDRE_PROGRAMDATA"); root && *root) return WithSlash(root);
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.local/share";
  else base = "/tmp";
  return WithSlash(base + "/caldre/programdata");
}

std::string EngineFolder() { return GetSystemProgramDataDir() + "Brisvane/Quellstage/engine/"; }

std::string ProgramPath() {
#if __has_include("win32/module.h")
  WCHAR path[4096] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  if (n > 0 && n < 4096) return Utf16ToUtf8(path);
#endif
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace caldre::host
