// UTF-8 -> UTF-16 conversion of 1 MB of text against glibc's iconv doing the
// same decoding of the same text (ASCII only, and mixed with accented Latin,
// symbols and CJK), and the formatter on a typical log line against
// snprintf.
#include <iconv.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>

namespace {

constexpr size_t kTextBytes = 1 << 20;

// kind 0: ASCII only; kind 1: mostly ASCII with accented Latin, symbols and
// a little CJK, as in names and captions.
const std::string& Text(int kind) {
  static std::string texts[2];
  std::string& t = texts[kind];
  if (t.empty()) {
    const char* pieces0[] = {"Playlist item 12 started at 00:01:02.040, ", "clip.mxf 1920x1080i50 ", "audio 8ch 48 kHz\n"};
    const char* pieces1[] = {"Caf\xC3\xA9 am Stra\xC3\x9F" "enrand ", "Prix 12 \xE2\x82\xAC, ", "S\xC3\xA3o Paulo \xE2\x80\x94 ",
                             "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "plain ASCII words to make up most of the text\n"};
    size_t i = 0;
    while (t.size() < kTextBytes) {
      if (kind == 0) t += pieces0[i++ % 3];
      else t += pieces1[i++ % 5];
    }
    t.resize(kTextBytes);
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();  // whole sequences
    if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
  }
  return t;
}

void BM_Utf8ToUtf16_MultiByteToWideChar(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::vector<char16_t> out(text.size());
  for (auto _ : state) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Utf8ToUtf16_Anchor_Iconv(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::vector<char16_t> out(text.size());
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* o = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size() * sizeof(char16_t);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (r == static_cast<size_t>(-1) || inLeft != 0) {
      state.SkipWithError("iconv did not convert the whole text");
      break;
    }
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Utf8ToUtf16_MultiByteToWideChar)->Arg(0)->Arg(1)->ArgName("mixed");
BENCHMARK(BM_Utf8ToUtf16_Anchor_Iconv)->Arg(0)->Arg(1)->ArgName("mixed");

// A log line as the engine writes them.
void BM_LogLine_snwprintf(benchmark::State& state) {
  char16_t buf[512];
  int64_t frame = 123456789;
  for (auto _ : state) {
    int n = _snwprintf(buf, 512, u"%ws %02d:%02d:%02d.%03d [%hs] frame %I64d dropped %u rate %.3f 0x%08X", u"Composer",
                       12, 34, 56, 789, "Render", frame++, 3u, 29.97, 0xBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_LogLine_snprintf_narrow_ours(benchmark::State& state) {
  char buf[512];
  int64_t frame = 123456789;
  for (auto _ : state) {
    int n = _snprintf(buf, 512, "%s %02d:%02d:%02d.%03d [%s] frame %I64d dropped %u rate %.3f 0x%08X", "Composer", 12,
                      34, 56, 789, "Render", frame++, 3u, 29.97, 0xBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_LogLine_Anchor_libc_snprintf(benchmark::State& state) {
  char buf[512];
  long long frame = 123456789;
  for (auto _ : state) {
    int n = std::snprintf(buf, 512, "%s %02d:%02d:%02d.%03d [%s] frame %lld dropped %u rate %.3f 0x%08X", "Composer",
                          12, 34, 56, 789, "Render", frame++, 3u, 29.97, 0xBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}

// The same line without the floating-point field, which both sides hand to
// the C library's own conversion.
void BM_IntLine_snprintf_narrow_ours(benchmark::State& state) {
  char buf[512];
  int64_t frame = 123456789;
  for (auto _ : state) {
    int n = _snprintf(buf, 512, "%s %02d:%02d:%02d.%03d [%s] frame %I64d dropped %u 0x%08X", "Composer", 12, 34, 56,
                      789, "Render", frame++, 3u, 0xBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}

void BM_IntLine_Anchor_libc_snprintf(benchmark::State& state) {
  char buf[512];
  long long frame = 123456789;
  for (auto _ : state) {
    int n = std::snprintf(buf, 512, "%s %02d:%02d:%02d.%03d [%s] frame %lld dropped %u 0x%08X", "Composer", 12, 34, 56,
                          789, "Render", frame++, 3u, 0xBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}

BENCHMARK(BM_LogLine_snwprintf);
BENCHMARK(BM_LogLine_snprintf_narrow_ours);
BENCHMARK(BM_LogLine_Anchor_libc_snprintf);
BENCHMARK(BM_IntLine_snprintf_narrow_ours);
BENCHMARK(BM_IntLine_Anchor_libc_snprintf);

}  // namespace

BENCHMARK_MAIN();
