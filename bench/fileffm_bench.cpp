// The FFmpeg file reader beside FFmpeg itself, in one run:
// - decode and deliver a 1080p25 H.264 file as NV12 (and a 1080p ProRes 422
//   HQ file as v210) to a receiver, beside `ffmpeg -threads N -i f -f null -`
//   with the same N: wall time and CPU time of the whole file;
// - seek to a random picture until it is delivered (H.264 with GOP 50 and
//   ProRes), beside libavformat's seek and libavcodec's decode up to that
//   picture in this process: p50 and p99 of the latency.
// The files are made by the ffmpeg command at the start (fresh each run);
// the reader is created by class identifier through the host's manifest,
// copied beside this program under its own name.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <objbase.h>
#include <oleauto.h>

#include <benchmark/benchmark.h>

#include <typelib/classes.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "anchors.h"
#include "ffmpegseek.h"
#include "command.h"
#include "scratch.h"

namespace {

constexpr int kThreads = 4;
std::string g_h264, g_prores;

int64_t CpuNs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
         (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
}

// A receiver that counts frames, notes the arrival of a break frame and the end.
class Counter final : public IKReceiver_I {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(IKReceiver_I))) {
      *ppv = static_cast<IKReceiver_I*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I* frame) override {
    K_TIME t{};
    frame->FrameTimeGet(&t);
    std::lock_guard<std::mutex> l(m_);
    ++frames_;
    if ((t.eFFlags & 0x31) == eKFF_Break) {  // a break, not a pause repeat at the end
      ++breaks_;
      breakAt_ = caldre::bench::MonotonicNowNs();
      breakStart_ = t.rtStartTime;
    }
    cv_.notify_all();
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override {
    std::lock_guard<std::mutex> l(m_);
    ++ends_;
    cv_.notify_all();
    return S_OK;
  }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  bool WaitEnd(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return ends_ >= n; });
  }
  bool WaitBreak(int n, int64_t* at, int64_t* start) {
    std::unique_lock<std::mutex> l(m_);
    const bool ok = cv_.wait_for(l, std::chrono::seconds(30), [&] { return breaks_ >= n; });
    *at = breakAt_;
    *start = breakStart_;
    return ok;
  }
  int Frames() {
    std::lock_guard<std::mutex> l(m_);
    return frames_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int frames_ = 0, breaks_ = 0, ends_ = 0;
  int64_t breakAt_ = 0, breakStart_ = 0;
};

CComPtr<IKPacker_I> Reader(const std::string& path, const std::u16string& params) {
  CComPtr<IKPacker_I> r;
  if (FAILED(
          CoCreateInstance(CLSID_KFileFFM_I, nullptr, CLSCTX_ALL, __uuidof(IKPacker_I), reinterpret_cast<void**>(&r))))
    return nullptr;
  CComQIPtr<IKFile> file(r);
  if (FAILED(file->FileNameSet(CComBSTR(std::u16string(path.begin(), path.end()).c_str()), CComBSTR(params.c_str()))) ||
      FAILED(r->PackerStart(nullptr)))
    return nullptr;
  return r;
}

// --- decode and deliver a whole file --------------------------------------------

void OursWholeFile(benchmark::State& state, const std::string& path, const char16_t* params) {
  int64_t wall = 0, cpu = 0;
  int frames = 0;
  for (auto _ : state) {
    const int64_t c0 = CpuNs(RUSAGE_SELF), t0 = caldre::bench::MonotonicNowNs();
    CComPtr<IKPacker_I> r = Reader(path, params);
    if (!r) {
      state.SkipWithError("the reader did not open the file");
      return;
    }
    Counter counter;
    r->PackerReceiverSet(&counter, FALSE);
    CComQIPtr<IKFile>(r)->FilePlayStart();
    counter.WaitEnd(1);
    r->PackerStop();
    r.Release();
    wall += caldre::bench::MonotonicNowNs() - t0;
    cpu += CpuNs(RUSAGE_SELF) - c0;
    frames = counter.Frames();
    state.SetIterationTime((caldre::bench::MonotonicNowNs() - t0) / 1e9);
  }
  state.counters["wall_ms"] = wall / 1e6 / state.iterations();
  state.counters["cpu_ms"] = cpu / 1e6 / state.iterations();
  state.counters["frames"] = frames;
}

void AnchorWholeFile(benchmark::State& state, const std::string& path) {
  int64_t wall = 0, cpu = 0;
  for (auto _ : state) {
    int64_t w = 0, c = 0;
    if (!caldre::bench::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-threads", std::to_string(kThreads), "-i", path, "-f", "null", "-"},
             &w, &c)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    wall += w;
    cpu += c;
    state.SetIterationTime(w / 1e9);
  }
  state.counters["wall_ms"] = wall / 1e6 / state.iterations();
  state.counters["cpu_ms"] = cpu / 1e6 / state.iterations();
}

void BM_OursH264ToNV12(benchmark::State& s) {
  OursWholeFile(s, g_h264, u"out_point.mode=eof decode.threads=4 audio_track=-1");
}
void BM_AnchorFfmpegNullH264(benchmark::State& s) { AnchorWholeFile(s, g_h264); }
void BM_OursProResToV210(benchmark::State& s) {
  OursWholeFile(s, g_prores, u"out_point.mode=eof decode.threads=4 output.10bit=true audio_track=-1");
}
void BM_AnchorFfmpegNullProRes(benchmark::State& s) { AnchorWholeFile(s, g_prores); }

// --- seek to a random picture until it is delivered ---------------------------------

void OursSeek(benchmark::State& state, const std::string& path, const char16_t* params, int pictures) {
  std::vector<int64_t> ns;
  unsigned seed = 1;
  for (auto _ : state) {
    CComPtr<IKPacker_I> r = Reader(path, params);
    if (!r) {
      state.SkipWithError("the reader did not open the file");
      return;
    }
    CComQIPtr<IKFile> file(r);
    Counter counter;
    r->PackerReceiverSet(&counter, FALSE);
    int breaks = 0;
    for (int n : caldre::bench::Targets(pictures, 40, seed++)) {
      // From a paused, idle reader (the picture it was making when the pause
      // came has gone out), as the anchor starts from an idle decoder.
      file->FilePlayPause(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const int64_t t0 = caldre::bench::MonotonicNowNs();
      file->FilePosSet(n * 0.04, 0);
      file->FilePlayStart();
      int64_t at = 0, start = 0;
      if (!counter.WaitBreak(++breaks, &at, &start)) {
        state.SkipWithError("no picture after a seek");
        return;
      }
      if (start / 400000 != n) {
        state.SkipWithError("the seek landed on another picture");
        return;
      }
      ns.push_back(at - t0);
    }
    r->PackerStop();
  }
  caldre::bench::Percentiles(state, ns);
}

void BM_OursSeekH264(benchmark::State& s) { OursSeek(s, g_h264, u"decode.threads=4 audio_track=-1", 250); }
void BM_AnchorSeekH264(benchmark::State& s) { caldre::bench::AnchorSeek(s, g_h264, 250, kThreads); }
void BM_OursSeekProRes(benchmark::State& s) {
  OursSeek(s, g_prores, u"decode.threads=4 audio_track=-1 output.10bit=true", 100);
}
void BM_AnchorSeekProRes(benchmark::State& s) { caldre::bench::AnchorSeek(s, g_prores, 100, kThreads); }

BENCHMARK(BM_OursH264ToNV12)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnchorFfmpegNullH264)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OursProResToV210)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnchorFfmpegNullProRes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OursSeekH264)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorSeekH264)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OursSeekProRes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorSeekProRes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;
  if (!scratch.Ok()) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_h264 = scratch.Path() + "/h264_1080p25.mp4";
  g_prores = scratch.Path() + "/prores_hq_1080p25.mov";
  // Fresh files: 10 s of 1080p25 H.264 with GOP 50, 4 s of ProRes 422 HQ.
  if (!caldre::bench::RunCommand({"ffmpeg",  "-nostdin", "-v",   "error",   "-y",      "-f",       "lavfi", "-i", "testsrc2=s=1920x1080:r=25",
            "-t",      "10",       "-c:v", "libx264", "-preset", "veryfast", "-g",    "50", "-pix_fmt",
            "yuv420p", g_h264},
           nullptr, nullptr) ||
      !caldre::bench::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-t", "4",
            "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", g_prores},
           nullptr, nullptr)) {
    std::fprintf(stderr, "fileffm_bench: ffmpeg could not make the files\n");
    return 1;
  }
  caldre::bench::RunBenchmarks(&argc, argv);
  return 0;
}
