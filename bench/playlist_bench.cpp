// The playlist's output interval across entry switches: three 1080p25
// H.264 entries (the media fixture hd1080.mov, 1 s each) played in a row,
// paced by the playlist's sender as any client sees them; the interval
// between consecutive frames at a receiver that answers at once, its p99
// beside the anchor from the same run: the 40 ms period itself, kept by a
// clock_nanosleep grid (the least a paced loop can do). Needs
// CALDRE_MEDIA_DIR (the tests' media folder).
//
// The frame path: one 1080p UYVY frame with 40 ms of stereo sound through
// a playing entry's delivery into the list's output (restamping, the audio
// tracks, the levels, the proxy part and a sender channel that answers at
// once; no format conversion), fresh frames of a pool of eight each time,
// beside the anchor from the same run: memcpy of the frame's picture
// between buffers of a pool of eight (the path copies no picture).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <benchmark/benchmark.h>

#include "anchors.h"
#include "mediacheck.h"
#include "signals.h"

#include <typelib/classes.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "playlist.h"
#include <runtime/runtimeobj.h>

namespace {

constexpr int64_t kPeriodNs = 40000000;
constexpr int kEntries = 3, kFramesPerEntry = 25;

class ATL_NO_VTABLE CArrivals : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CArrivals)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override {
    {
      std::lock_guard<std::mutex> g(lock);
      at.push_back(caldre::bench::MonotonicNowNs());
    }
    count.Add();
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  std::mutex lock;
  std::vector<int64_t> at;
  caldre::test::Counter count;
};

void Report(benchmark::State& state, std::vector<int64_t>& intervals, const char* prefix) {
  if (intervals.empty()) return;
  double sum = 0;
  for (int64_t v : intervals) sum += static_cast<double>(v);
  state.counters[std::string(prefix) + "mean_ms"] = sum / static_cast<double>(intervals.size()) / 1e6;
  std::sort(intervals.begin(), intervals.end());
  const size_t i = std::min(intervals.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(intervals.size())));
  state.counters[std::string(prefix) + "p99_ms"] = static_cast<double>(intervals[i]) / 1e6;
  state.counters[std::string(prefix) + "max_ms"] = static_cast<double>(intervals.back()) / 1e6;
  state.counters["intervals"] = static_cast<double>(intervals.size());
}

void BM_PlaylistIntervalAcrossSwitches(benchmark::State& state) {
  const std::string media = caldre::test::MediaFile("hd1080.mov");
  const CComBSTR path(std::u16string(media.begin(), media.end()).c_str());
  std::vector<int64_t> intervals;
  for (auto _ : state) {
    CComPtr<IKPlaylist> list;
    if (FAILED(CoCreateInstance(CLSID_KPlaylist, nullptr, CLSCTX_ALL, __uuidof(IKPlaylist),
                                reinterpret_cast<void**>(&list)))) {
      state.SkipWithError("no playlist class");
      return;
    }
    for (int e = 0; e < kEntries; ++e)
      if (FAILED(list->PlaylistAdd(nullptr, path, nullptr, nullptr, nullptr))) {
        state.SkipWithError("hd1080.mov does not open (CALDRE_MEDIA_DIR)");
        return;
      }
    CComObject<CArrivals>* arrivals = nullptr;
    CComObject<CArrivals>::CreateInstance(&arrivals);
    CComPtr<IUnknown> hold(arrivals->GetUnknown());
    // A receiver that does not pace (its channel says so): the sender paces.
    CComQIPtr<IKSender_I>(list)->SenderChannelAdd(hold, CComBSTR(u"out"), CComBSTR(u"rate_control=false"), nullptr);
    CComQIPtr<IKFile> file(list);
    file->FilePlayStart();
    arrivals->count.WaitFor(kEntries * kFramesPerEntry, 60);
    file->FilePlayStop(0);
    CComQIPtr<IKObject>(list)->ObjectClose();
    std::lock_guard<std::mutex> g(arrivals->lock);
    // The first frames come as the first entry opens: from the fifth on.
    for (size_t k = 5; k < arrivals->at.size(); ++k) intervals.push_back(arrivals->at[k] - arrivals->at[k - 1]);
  }
  Report(state, intervals, "");
}
BENCHMARK(BM_PlaylistIntervalAcrossSwitches)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the 40 ms period kept by clock_nanosleep to absolute due
// times, its intervals.
void BM_AnchorPeriodGrid(benchmark::State& state) {
  std::vector<int64_t> intervals;
  for (auto _ : state) {
    const int64_t first = caldre::bench::MonotonicNowNs() + kPeriodNs;
    std::vector<int64_t> late = caldre::bench::ClockNanosleepGrid(first, kPeriodNs, kEntries * kFramesPerEntry);
    for (size_t k = 1; k < late.size(); ++k) intervals.push_back(kPeriodNs + late[k] - late[k - 1]);
  }
  Report(state, intervals, "");
}
BENCHMARK(BM_AnchorPeriodGrid)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kWidth = 1920, kHeight = 1080, kSamples = 1920;

class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override {
    ++frames;
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  std::atomic<int64_t> frames{0};
};

void BM_PlaylistFramePath(benchmark::State& state) {
  IKXFactory* runtime = KXFactoryGet();
  CComObject<playlist::CKPlaylist>* made = nullptr;
  if (!runtime || FAILED(CComObject<playlist::CKPlaylist>::CreateInstance(&made))) {
    state.SkipWithError("no runtime or source factory (manifest)");
    return;
  }
  CComPtr<IUnknown> list(made->GetUnknown());
  CComQIPtr<IKProps>(list)->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  CComObject<CSink>* sink = nullptr;
  CComObject<CSink>::CreateInstance(&sink);
  CComPtr<IUnknown> hold(sink->GetUnknown());
  CComQIPtr<IKSender_I>(list)->SenderChannelAdd(hold, CComBSTR(u"out"), CComBSTR(u"rate_control=false"), nullptr);
  std::vector<CComPtr<IKFrame_I>> pool;
  for (int i = 0; i < 8; ++i) {
    K_AV_PROPS p{};
    p.vidProps.fccType = eKXCC_UYVY;
    p.vidProps.nWidth = kWidth;
    p.vidProps.nHeight = kHeight;
    p.vidProps.nRowBytes = kWidth * 2;
    p.vidProps.dblRate = 25.0;
    p.vidProps.nAspectX = 16;
    p.vidProps.nAspectY = 9;
    p.audProps.nChannels = 2;
    p.audProps.nSamplesPerSec = 48000;
    p.audProps.nBitsPerSample = 16;
    std::vector<int16_t> sound(static_cast<size_t>(kSamples) * 2);
    for (size_t k = 0; k < sound.size(); ++k) sound[k] = static_cast<int16_t>((k * 37 + i * 11) % 20000 - 10000);
    CComPtr<IKXFrame> f;
    runtime->KXFrameCreateFromMem(&p, nullptr, kSamples, reinterpret_cast<const BYTE*>(sound.data()), &f, nullptr);
    INT cb = 0;
    BYTE* bytes = nullptr;
    if (f) f->KXVideoGetBytes(&cb, &bytes);
    if (!bytes) {
      state.SkipWithError("no frame");
      return;
    }
    std::memset(bytes, 0x40 + i, static_cast<size_t>(cb));
    pool.emplace_back(CComQIPtr<IKFrame_I>(f));
  }
  // A playing run: what an entry's receiver hands on.
  auto run = std::make_shared<playlist::Run>();
  run->phase = playlist::Run::kCurrent;
  CComBSTR channel(u"entry");
  int64_t n = 0;
  for (auto _ : state) {
    IKFrame_I* frame = pool[static_cast<size_t>(n % 8)];
    K_TIME t{};
    t.rtStartTime = n * 400000;
    t.rtEndTime = t.rtStartTime + 400000;
    frame->FrameTimeSet(&t);
    made->RunFrame(run, channel, frame);
    ++n;
  }
  state.counters["delivered"] = static_cast<double>(sink->frames.load());
  CComQIPtr<IKObject>(list)->ObjectClose();
}
BENCHMARK(BM_PlaylistFramePath)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Anchor_MemcpyFrame(benchmark::State& state) {
  caldre::bench::MemcpyAnchorPooled(state, static_cast<size_t>(kWidth) * kHeight * 2);
}
BENCHMARK(BM_Anchor_MemcpyFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/caldre-bench-XXXXXX";
  const bool made = ::mkdtemp(dir.data()) != nullptr;
  if (made) ::setenv("CALDRE_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (made) std::filesystem::remove_all(dir, ec);
  return 0;
}
