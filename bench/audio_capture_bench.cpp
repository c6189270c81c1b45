// System audio capture beside a bare libpulse record stream, against a
// private PulseAudio daemon that the program starts (tests/support):
//
// - write->read latency, p50 and p99: markers played into a null sink are
//   found by our loopback capture (the capture stream, its thread and the
//   packet callback) and by a bare record stream on the same monitor with
//   the same fragment, both reading at once, so both see the same writes;
// - CPU per second of captured 48 kHz stereo: the process's CPU time while
//   only our inserter captures (capture thread, OnAudioData into the queue,
//   the statistics of every packet), beside the same while only the bare
//   stream reads (its main loop, peek and drop); and, to tell the parts
//   apart, our capture stream and thread alone.
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <caldreaudio.h>

#include "anchors.h"
#include "audio/inserter.h"
#include "proptree/nodepath.h"
#include "pulseserver.h"
#include "scratch.h"

namespace caldre::bench {
namespace {

constexpr int kRate = 48000;
constexpr int kFragmentFrames = 480;  // 10 ms, the capture's default period
constexpr int kMarkers = 120;
constexpr int kBlocksPerMarker = 4;  // a marker every 40 ms

const char* kScript =
    "load-module module-null-sink sink_name=bench_out rate=48000 channels=2 norewinds=1 "
    "sink_properties=device.description=Bench\n"
    "set-default-sink bench_out\n";

caldre::test::PulseServer& Server() {
  static caldre::test::PulseServer* server = [] {
    auto* s = new caldre::test::PulseServer(kScript);
    if (s->Started()) s->UseInEnvironment();
    return s;
  }();
  return *server;
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Detection times of the markers (by id), for one reader.
class Detections {
 public:
  // Scans interleaved float stereo for the first non-zero sample.
  void Scan(const float* samples, size_t count) {
    for (size_t i = 0; i < count; i += 2) {
      if (samples[i] != 0.0f) {
        const int id = static_cast<int>(samples[i] * 32768.0f + 0.5f);
        std::lock_guard<std::mutex> g(m_);
        if (!at_.count(id)) at_[id] = MonotonicNowNs();
        return;
      }
    }
  }
  bool Get(int id, int64_t* at) {
    std::lock_guard<std::mutex> g(m_);
    auto it = at_.find(id);
    if (it == at_.end()) return false;
    *at = it->second;
    return true;
  }

 private:
  std::mutex m_;
  std::map<int, int64_t> at_;
};

// A bare libpulse record stream on a source: threaded main loop, the
// fragment given, each fragment peeked, handed on and dropped.
class BareStream {
 public:
  using OnData = void (*)(void* user, const void* data, size_t bytes);

  BareStream(const char* source, OnData onData, void* user) : onData_(onData), user_(user) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bare");
    pa_context_set_state_callback(context_, [](pa_context*, void* l) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
    }, loop_);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    stream_ = pa_stream_new(context_, "bare", &spec, nullptr);
    pa_stream_set_read_callback(stream_, &BareStream::Read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentFrames * 8;
    ok_ = pa_stream_connect_record(stream_, source, &attr, PA_STREAM_ADJUST_LATENCY) == 0;
    pa_threaded_mainloop_unlock(loop_);
  }
  ~BareStream() {
    pa_threaded_mainloop_lock(loop_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  bool Ok() const { return ok_; }

 private:
  static void Read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<BareStream*>(self);
    const void* data;
    size_t bytes;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      if (data) me->onData_(me->user_, data, bytes);
      pa_stream_drop(s);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  OnData onData_;
  void* user_;
  bool ok_ = false;
};

// Our loopback capture, its packets scanned for markers.
struct Probe : public KCaptureWASAPI<Probe> {
  Detections* found = nullptr;
  ~Probe() override { CaptureClose(false); }
  static int Callback(void* user, const K_AUD_PROPS* format, const BYTE* data, UINT32 bytes) {
    if (format->nBitsPerSample == -32 && format->nChannels == 2) {
      static_cast<Probe*>(user)->found->Scan(reinterpret_cast<const float*>(data), bytes / 4);
    }
    return 1;
  }
};

// p50 and p99 in ms.
std::pair<double, double> Quantiles(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    const size_t i = std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())));
    return static_cast<double>(ns[i]) / 1e6;
  };
  return {at(0.50), at(0.99)};
}

void BM_LoopbackLatency(benchmark::State& state) {
  if (!Server().Started()) {
    state.SkipWithError(("no PulseAudio daemon: " + Server().Error()).c_str());
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (auto _ : state) {
    Detections ours, bare;
    Probe probe;
    probe.found = &ours;
    XMLParse::XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
    XMLParse::NodeByPathGet(node.Get(), u"stat", nullptr, true);
    if (FAILED(probe.CaptureStart(u"Bench (Loopback)", nullptr, node.Get(), &Probe::Callback, &probe))) {
      state.SkipWithError("the loopback capture did not open");
      break;
    }
    BareStream stream(
        "bench_out.monitor",
        [](void* user, const void* data, size_t bytes) {
          static_cast<Detections*>(user)->Scan(static_cast<const float*>(data), bytes / 4);
        },
        &bare);
    if (!stream.Ok()) {
      state.SkipWithError("the bare stream did not connect");
      break;
    }
    // The writer: 10 ms blocks, a marker (its id in both channels, the rest
    // silence) every fourth; the time a marker block was handed over.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = kFragmentFrames * 4 * 2;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* writer =
        pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "bench_out", "markers", &spec, nullptr, &attr, &error);
    if (!writer) {
      state.SkipWithError("the writer did not connect");
      break;
    }
    std::vector<int16_t> block(kFragmentFrames * 2);
    std::map<int, int64_t> written;
    for (int b = 0; b < kMarkers * kBlocksPerMarker + 20; ++b) {
      const bool marker = b % kBlocksPerMarker == 0 && b / kBlocksPerMarker < kMarkers;
      const int id = b / kBlocksPerMarker + 1;
      std::fill(block.begin(), block.end(), int16_t{0});
      if (marker) block[0] = block[1] = static_cast<int16_t>(id);
      pa_simple_write(writer, block.data(), block.size() * 2, &error);
      if (marker) written[id] = MonotonicNowNs();
    }
    pa_simple_drain(writer, &error);
    pa_simple_free(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    probe.CaptureClose(false);

    std::vector<int64_t> oursNs, bareNs;
    for (const auto& [id, at] : written) {
      int64_t a, b;
      if (ours.Get(id, &a) && bare.Get(id, &b)) {
        oursNs.push_back(a - at);
        bareNs.push_back(b - at);
      }
    }
    if (oursNs.size() < kMarkers / 2) {
      state.SkipWithError("too few markers seen by both readers");
      break;
    }
    const auto [o50, o99] = Quantiles(oursNs);
    const auto [b50, b99] = Quantiles(bareNs);
    state.counters["ours_p50_ms"] = o50;
    state.counters["ours_p99_ms"] = o99;
    state.counters["bare_p50_ms"] = b50;
    state.counters["bare_p99_ms"] = b99;
    state.counters["p50_ratio"] = o50 / b50;
    state.counters["p99_ratio"] = o99 / b99;
    state.counters["fragment_ms"] = 1000.0 * kFragmentFrames / kRate;
    state.counters["markers"] = static_cast<double>(oursNs.size());
  }
  CoUninitialize();
}
BENCHMARK(BM_LoopbackLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the process per second of captured audio, with only one of
// the two readers running (the null sink's monitor delivers silence all
// the time).
constexpr double kCaptureSeconds = 4.0;
std::atomic<long> g_barePackets{0};

// The process's CPU time in ms per second of audio while the reader that
// was started captures (after 300 ms to settle).
double CaptureCpuMsPerSecond() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 1000.0 * cpu / wall;
}

void BM_CaptureCpu_Inserter(benchmark::State& state) {
  if (!Server().Started()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (auto _ : state) {
    KAudioInserter* inserter = nullptr;
    KAudioInserter::CreateInstance(&inserter);
    XMLParse::XMLNodePtr node = XMLParse::XMLNodePtrCreate(u"object");
    XMLParse::NodeByPathGet(node.Get(), u"stat", nullptr, true);
    XMLParse::NodeAttributeIntSet(node.Get(), u"external_audio.delay", 40);
    if (FAILED(inserter->InserterStart(u"Bench (Loopback)", nullptr, node.Get()))) {
      state.SkipWithError("the inserter did not start");
      inserter->Release();
      break;
    }
    // The first insertion gives the queue its format (16-bit stereo frames);
    // from then on every packet is converted into it and trimmed.
    K_AUD_PROPS frameFormat{2, kRate, 16, 0};
    {
      AudioBufferLockGuard lock(&inserter->BufferGet());
      AudioBufferFormatChange(&inserter->BufferGet(), &frameFormat);
    }
    const double cpuMsPerSecond = CaptureCpuMsPerSecond();
    const TscCounter perf = inserter->PerfGet();
    inserter->Release();
    state.counters["discontinuities"] =
        XMLParse::NodeAttributeIntGet(node.Get(), u"stat::wasapi.discontinuity", 0);

    state.counters["cpu_ms_per_s"] = cpuMsPerSecond;
    state.counters["packets"] = perf.calls;
  }
  CoUninitialize();
}
BENCHMARK(BM_CaptureCpu_Inserter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stream and capture thread without the inserter's work and the
// statistics: what the endpoint layer and the thread cost alone.
void BM_CaptureCpu_StreamOnly(benchmark::State& state) {
  if (!Server().Started()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct Stream : public KCaptureWASAPI<Stream> {
    std::atomic<long> packets{0};
    ~Stream() override { CaptureClose(false); }
    static int Callback(void* user, const K_AUD_PROPS*, const BYTE*, UINT32) {
      ++static_cast<Stream*>(user)->packets;
      return 1;
    }
  };
  for (auto _ : state) {
    Stream stream;
    if (FAILED(stream.CaptureStart(u"Bench (Loopback)", nullptr, nullptr, &Stream::Callback, &stream))) {
      state.SkipWithError("the loopback capture did not open");
      break;
    }
    const double cpuMsPerSecond = CaptureCpuMsPerSecond();
    state.counters["cpu_ms_per_s"] = cpuMsPerSecond;
    state.counters["packets"] = static_cast<double>(stream.packets.load());
  }
  CoUninitialize();
}
BENCHMARK(BM_CaptureCpu_StreamOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureCpu_Anchor_BareStream(benchmark::State& state) {
  if (!Server().Started()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  for (auto _ : state) {
    std::atomic<int64_t> bytes{0};
    g_barePackets = 0;
    BareStream stream(
        "bench_out.monitor",
        [](void* user, const void* data, size_t n) {
          benchmark::DoNotOptimize(data);
          *static_cast<std::atomic<int64_t>*>(user) += static_cast<int64_t>(n);
          ++g_barePackets;
        },
        &bytes);
    if (!stream.Ok()) {
      state.SkipWithError("the bare stream did not connect");
      break;
    }
    const double cpuMsPerSecond = CaptureCpuMsPerSecond();
    state.counters["cpu_ms_per_s"] = cpuMsPerSecond;
    state.counters["captured_s"] = static_cast<double>(bytes.load()) / (kRate * 8.0);
    state.counters["packets"] = static_cast<double>(g_barePackets.load());
  }
}
BENCHMARK(BM_CaptureCpu_Anchor_BareStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace caldre::bench

int main(int argc, char** argv) {
  // A scratch folder of its own for the daemon.
  caldre::bench::BenchScratch scratch;
  if (!scratch.Ok()) return 2;
  ::setenv("CALDRE_REGISTRY_DIR", scratch.Path().c_str(), 1);
  caldre::bench::RunBenchmarks(&argc, argv);
  caldre::audio::ServerDisconnect();
  delete &caldre::bench::Server();
  return 0;
}
