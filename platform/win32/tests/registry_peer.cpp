// A second process for the registry tests. It works on HKEY_CURRENT_USER of
// the registry folder it inherits (CALDRE_REGISTRY_DIR) and reports through
// its exit code: 0 success, 1 a value differs, otherwise 100 + the failing
// call's error code (clipped).
//
//   registry_peer set <key> <name> <dword>
//   registry_peer expect <key> <name> <dword>
//   registry_peer fill <key> <prefix> <count>     values and subkeys <prefix><i>
//   registry_peer deletetree <key>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

std::u16string Wide(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

int Fail(const char* what, LONG err) {
  std::fprintf(stderr, "registry_peer: %s failed with %ld\n", what, static_cast<long>(err));
  return 100 + static_cast<int>(err > 100 ? 100 : err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  const std::u16string key = Wide(argv[2]);
  HKEY h = nullptr;
  if (cmd == "set" && argc == 5) {
    LONG err = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (err != ERROR_SUCCESS) return Fail("create", err);
    DWORD v = static_cast<DWORD>(std::strtoul(argv[4], nullptr, 0));
    err = RegSetValueExW(h, Wide(argv[3]).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
    return err == ERROR_SUCCESS ? 0 : Fail("set", err);
  }
  if (cmd == "expect" && argc == 5) {
    LONG err = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h);
    if (err != ERROR_SUCCESS) return Fail("open", err);
    DWORD v = 0, type = 0, cb = sizeof v;
    err = RegQueryValueExW(h, Wide(argv[3]).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb);
    RegCloseKey(h);
    if (err != ERROR_SUCCESS) return Fail("query", err);
    return type == REG_DWORD && cb == 4 && v == static_cast<DWORD>(std::strtoul(argv[4], nullptr, 0)) ? 0 : 1;
  }
  if (cmd == "fill" && argc == 5) {
    LONG err = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (err != ERROR_SUCCESS) return Fail("create", err);
    const int count = std::atoi(argv[4]);
    for (DWORD i = 0; i < static_cast<DWORD>(count); ++i) {
      std::u16string name = Wide(argv[3]) + Wide(std::to_string(i).c_str());
      if ((err = RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i)) !=
          ERROR_SUCCESS)
        return Fail("set", err);
      HKEY sub = nullptr;
      if ((err = RegCreateKeyExW(h, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr)) !=
          ERROR_SUCCESS)
        return Fail("create subkey", err);
      RegCloseKey(sub);
    }
    RegCloseKey(h);
    return 0;
  }
  if (cmd == "deletetree") {
    LONG err = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    return err == ERROR_SUCCESS ? 0 : Fail("delete", err);
  }
  return 2;
}
