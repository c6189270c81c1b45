// Reading a DWORD setting: RegQueryValueExW on an open key (one indexed
// SQLite lookup under the hive lock) beside its anchor, a lookup of the same
// name in a std::unordered_map. Runs on a registry folder of its own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>
#include <windows.h>

namespace {

HKEY g_key = nullptr;

void BM_RegQueryValueExW_Dword(benchmark::State& state) {
  DWORD value = 0;
  for (auto _ : state) {
    DWORD type = 0, cb = sizeof value;
    LONG err = RegQueryValueExW(g_key, u"watch_dog.check_time", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
    if (err != ERROR_SUCCESS) state.SkipWithError("RegQueryValueExW failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegQueryValueExW_Dword);

void BM_Anchor_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::u16string, DWORD> settings;
  for (int i = 0; i < 32; ++i) settings[u"setting." + std::u16string(1, static_cast<char16_t>(u'a' + i))] = i;
  settings[u"watch_dog.check_time"] = 1000;
  const std::u16string name = u"watch_dog.check_time";
  for (auto _ : state) {
    auto it = settings.find(name);
    DWORD value = it == settings.end() ? 0 : it->second;
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_UnorderedMapLookup);

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/caldre-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 2;
  ::setenv("CALDRE_REGISTRY_DIR", dir.c_str(), 1);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvane\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &g_key,
                      nullptr) != ERROR_SUCCESS)
    return 3;
  for (DWORD i = 0; i < 32; ++i) {
    std::u16string name = u"setting." + std::u16string(1, static_cast<char16_t>(u'a' + i));
    RegSetValueExW(g_key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
  }
  DWORD v = 1000;
  RegSetValueExW(g_key, u"watch_dog.check_time", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RegCloseKey(g_key);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
