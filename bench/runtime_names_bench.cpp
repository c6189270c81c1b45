// Finding a property by name: the framework's name map (hash of the name,
// index probe, comparison of the stored name) beside its anchor, a
// std::unordered_map<std::u16string, int> lookup of the same names. Both are
// filled with the same property-like names and asked for them in the same
// scattered order; sizes 16, 256 and 4096 entries.
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/namemap.h"

namespace {

std::vector<std::u16string> Names(int n) {
  static const char16_t* const kStems[] = {u"object::statistics.", u"watch_dog.", u"packer.buffer_", u"deq.thread_",
                                           u"dst.", u"file::stat.", u"audio::track.", u"device::"};
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) {
    const std::string number = std::to_string(i * 7919 % 100003);
    names.push_back(kStems[i % 8] + std::u16string(number.begin(), number.end()) + u"_value");
  }
  return names;
}

// The lookup order: every name once, scattered.
std::vector<int> Order(int n) {
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(static_cast<int>((static_cast<int64_t>(i) * 104729) % n));
  return order;
}

template <bool Fold>
void BM_NameMap_Find(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto names = Names(n);
  const auto order = Order(n);
  NameMap<int> map(Fold);
  for (int i = 0; i < n; ++i) map.NamedMapAdd(names[i].c_str(), i);
  size_t k = 0;
  for (auto _ : state) {
    const int32_t pos = map.NameMapFindSz(names[order[k]].c_str());
    benchmark::DoNotOptimize(pos);
    if (++k == order.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_NameMap_Find, true)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(BM_NameMap_Find, false)->Arg(16)->Arg(256)->Arg(4096);

void BM_Anchor_UnorderedMap_Find(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto names = Names(n);
  const auto order = Order(n);
  std::unordered_map<std::u16string, int> map;
  for (int i = 0; i < n; ++i) map.emplace(names[i], i);
  size_t k = 0;
  for (auto _ : state) {
    // The caller holds a plain wide string, as with the name map.
    const char16_t* name = names[order[k]].c_str();
    auto it = map.find(std::u16string(name));
    const int pos = it == map.end() ? -1 : it->second;
    benchmark::DoNotOptimize(pos);
    if (++k == order.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_UnorderedMap_Find)->Arg(16)->Arg(256)->Arg(4096);

void BM_Anchor_UnorderedMap_FindKey(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto names = Names(n);
  const auto order = Order(n);
  std::unordered_map<std::u16string, int> map;
  for (int i = 0; i < n; ++i) map.emplace(names[i], i);
  size_t k = 0;
  for (auto _ : state) {
    // A key object at hand: no string is built per lookup.
    auto it = map.find(names[order[k]]);
    const int pos = it == map.end() ? -1 : it->second;
    benchmark::DoNotOptimize(pos);
    if (++k == order.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_UnorderedMap_FindKey)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
