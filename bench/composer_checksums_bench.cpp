// The checksum list of the output stage, beside its anchor in the same run:
// - KCSDeque::Save + KCSDeque::Load of 90,000 records (an hour at 25 frames
//   per second) through a file in a temporary folder;
// - fwrite + fread of the same 5,760,000 bytes through a file there (the
//   anchor);
// - the same written the durable way (a temporary file, fsync, rename) in
//   place of the plain fwrite: what a save that waited for the disk would
//   cost (the list's own save renames without waiting).
// Each iteration works on fresh records (other checksums), made outside the
// timed part.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <atlbase.h>
#include <win32/text.h>

#include "output/checksums.h"

namespace {

constexpr int kRecords = 90000;

const std::string& Folder() {
  static const std::string folder = [] {
    std::string dir = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/csbench.XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    return dir;
  }();
  return folder;
}

CComPtr<KCSDeque> Filled(uint64_t seed) {
  CComPtr<KCSDeque> list;
  KCSDequeCreate(&list);
  for (int i = 0; i < kRecords; ++i) {
    CComPtr<FrameCS> r;
    K_TIME t{};
    t.rtStartTime = i * 400000LL;
    t.rtEndTime = t.rtStartTime + 400000;
    FrameCSCreate(&t, (seed * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(i) * 0xBF58476D1CE4E5B9ull), 0, &r);
    list->CS_Add(r, 0, nullptr);
  }
  return list;
}

void BM_ChecksumList_SaveLoad_90000(benchmark::State& state) {
  const std::u16string path = caldre::Utf8ToUtf16(Folder() + "/list:fmt");
  uint64_t seed = 1;
  CComPtr<KCSDeque> list, back;
  for (auto _ : state) {
    state.PauseTiming();
    list.Release();  // the last iteration's lists go outside the timed part
    back.Release();
    list = Filled(++seed);
    KCSDequeCreate(&back);
    state.ResumeTiming();
    if (list->Save(path.c_str()) != kRecords) state.SkipWithError("save");
    if (back->Load(path.c_str()) != kRecords) state.SkipWithError("load");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kRecords} * 64 * 2);
}
BENCHMARK(BM_ChecksumList_SaveLoad_90000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void FwriteFread(benchmark::State& state, bool safe) {
  const std::string path = Folder() + "/anchor";
  std::vector<uint8_t> bytes(size_t{kRecords} * 64), in(bytes.size());
  uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ++seed;
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t v = (seed * 0x9E3779B97F4A7C15ull) ^ (i * 0xBF58476D1CE4E5B9ull);
      std::memcpy(&bytes[i], &v, 8);
    }
    state.ResumeTiming();
    const std::string target = safe ? path + ".new" : path;
    FILE* out = std::fopen(target.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) state.SkipWithError("fwrite");
    if (out && safe && (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0)) state.SkipWithError("fsync");
    if (out) std::fclose(out);
    if (safe && std::rename(target.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
    FILE* rd = std::fopen(path.c_str(), "rb");
    if (!rd || std::fread(in.data(), 1, in.size(), rd) != in.size()) state.SkipWithError("fread");
    if (rd) std::fclose(rd);
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kRecords} * 64 * 2);
}
void BM_ChecksumList_Anchor_FwriteFread(benchmark::State& state) { FwriteFread(state, false); }
void BM_ChecksumList_Info_FsyncRenameFread(benchmark::State& state) { FwriteFread(state, true); }
BENCHMARK(BM_ChecksumList_Info_FsyncRenameFread)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ChecksumList_Anchor_FwriteFread)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
