// The Tellwick plug-in beside its anchors, over simulated cards:
//   - a buffer event to the frame at the callback (1080p50 UYVY; 1080i50,
//     two field copies), beyond what a bare client of the same rig costs
//     (one that waits on the buffer events and takes nothing), beside
//     memcpy of the frame (targets 1.3x, 1.5x);
//   - Render_FramePut to the bytes in channel memory (1080p50 UYVY): the
//     CPU a frame of a running real-time playout takes, beyond a bare
//     client of the write channels (waits on event A, writes nothing),
//     beside memcpy of the frame, hot and at the card's pace on buffers
//     not in the cache (target 1.3x);
//   - the CPU a second of a running real-time 1080p50 capture takes (full
//     depth), beside the card library and core's own under the bare client
//     (target 1.2x), and without a signal (target 1 % of a core).
// Per-frame capture figures run the rig free at marks depth (time as fast
// as the parties go); CPU figures in real time at full depth. Frames come
// from the runtime module, found through a manifest beside the program.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <objbase.h>

#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <tellwick/qzcore.h>

#include "anchors.h"
#include "capture.h"
#include "capturecount.h"
#include "render.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

using caldre::bench::ComEnter;

std::shared_ptr<simcard::Rig> Install(const std::string& clock, const std::string& depth, const char* format, bool source) {
  const std::string json = R"({"clock": ")" + clock + R"(", "depth": ")" + depth + R"(", "sources": [{"name": "s", "id": 1, "format": ")" +
                           format + R"(", "audio_channels": 2}], "cards": [{"vendor": "tellwick", "model": "QZ", "serial": "Q", "connectors": [
      {"name": "in0", "kind": "sdi-in")" + (source ? R"(, "source": "s")" : "") + R"(}, {"name": "out0", "kind": "sdi-out"}]}]})";
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  simcard::ProcessRigSet(rig);
  return rig;
}

const char* FormatName(int64_t f) { return f == eKVF_HD1080_50p ? "HD1080_50p" : "HD1080_50i"; }
uint32_t MaskOf(int64_t f) { return f == eKVF_HD1080_50p ? kQzStandard1080p50 : kQzStandard1080i50; }

int64_t FrameBytes(int64_t format) {
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(format);
  VidPropsComplete(&v, true);
  return static_cast<int64_t>(v.nWidth) * 2 * std::abs(v.nHeight);
}

using caldre::bench::Delivered;

// A running capture line on in0 of the process rig.
struct Capture {
  XMLParse::XMLNodePtr props{u"k-props", nullptr, nullptr};
  CComPtr<qz::KCaptureQZ2> line{new qz::KCaptureQZ2(0, 0)};
  Delivered delivered;
  explicit Capture(int64_t format) {
    line->CapturePropsSet(props);
    line->Capture_Open(props);
    K_AV_PROPS wanted{};
    wanted.vidProps.eVideoFormat = static_cast<eKVideoFormat>(format);
    line->Capture_Start(&wanted, &delivered, &Delivered::Callback);
  }
  ~Capture() { line->Capture_Close(); }
};

// A bare client of the library: the read channels of in0, one thread
// waiting on the video buffer events and taking nothing.
struct BareReader {
  QZCHANNEL video = 0, audio = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> frames{0};
  std::thread thread;
  explicit BareReader(int64_t format) {
    qzInitEx(0x20001);
    qzOpenDevice(0);
    QzVideoChannelSettings vs{};
    qzGetVideoInputChannelSettings(0, &vs);
    vs.standard = MaskOf(format);
    QzAudioChannelSettings as{};
    as.sampleRate = 48000;
    as.bitsPerSample = 16;
    as.channels = 2;
    video = qzInitVideoChannelForRead(0, &vs);
    audio = qzInitAudioChannelForRead(0, &as);
    QzChannelMemory m{};
    qzGetMemory(video, &m);
    qzStart(video);
    qzStart(audio);
    const bool interlaced = format != eKVF_HD1080_50p;
    thread = std::thread([this, m, interlaced] {
      HANDLE events[2] = {m.event0, m.event1};
      int fields = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const DWORD w = WaitForMultipleObjects(2, events, FALSE, 100);
        if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) continue;
        if (!interlaced || ++fields % 2 == 0) frames.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~BareReader() {
    stop = true;
    thread.join();
    qzReleaseChannel(video);
    qzReleaseChannel(audio);
    qzCloseDevice(0);
    qzClose();
  }
};

// Per frame: a buffer event to the frame at the callback.
void BM_CaptureFrame(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "marks", FormatName(state.range(0)), true);
  Capture capture(state.range(0));
  int64_t next = 16;
  capture.delivered.WaitFor(next);
  for (auto _ : state) capture.delivered.WaitFor(++next);
  state.SetBytesProcessed(state.iterations() * FrameBytes(state.range(0)));
}
BENCHMARK(BM_CaptureFrame)->Arg(eKVF_HD1080_50p)->Arg(eKVF_HD1080_50i)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorBareEvents(benchmark::State& state) {
  auto rig = Install("free", "marks", FormatName(state.range(0)), true);
  BareReader bare(state.range(0));
  int64_t next = 16;
  for (auto _ : state) {
    ++next;
    while (bare.frames.load(std::memory_order_relaxed) < next) std::this_thread::yield();
  }
}
BENCHMARK(BM_AnchorBareEvents)->Arg(eKVF_HD1080_50p)->Arg(eKVF_HD1080_50i)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorMemcpyFrame(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, static_cast<size_t>(FrameBytes(state.range(0)))); }
BENCHMARK(BM_AnchorMemcpyFrame)->Arg(eKVF_HD1080_50p)->Arg(eKVF_HD1080_50i)->Unit(benchmark::kMicrosecond);

// CPU a frame of a real-time 1080p50 playout: frames put as the card takes
// them (the put waits for the card), or a bare client of the same channels.
void PlayoutCpuPerFrame(benchmark::State& state, bool plugin) {
  ComEnter();
  for (auto _ : state) {
    auto rig = Install("realtime", "full", "HD1080_50p", false);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> frames{0};
    std::thread worker;
    XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
    CComPtr<qz::KRenderQZ2> out;
    QZCHANNEL video = 0, audio = 0;
    if (plugin) {
      qz::KRenderQZ2* raw = nullptr;
      qz::KRenderQZ2::Create(0, 0, props, &raw);
      out.Attach(raw);
      out->Render_Open(props);
      K_AV_PROPS format{};
      format.vidProps.eVideoFormat = eKVF_HD1080_50p;
      VidPropsComplete(&format.vidProps, true);
      format.vidProps.fccType = eKXCC_UYVY;
      format.audProps = K_AUD_PROPS{2, 48000, 16, 0};
      std::vector<CComPtr<IKXFrame>> made(4);
      for (auto& f : made) KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 960, nullptr, &f, nullptr);
      worker = std::thread([&, made] {
        for (size_t i = 0; !stop.load(); ++i)
          if (SUCCEEDED(out->Render_FramePut(made[i % made.size()], props))) frames.fetch_add(1);
      });
    } else {
      qzInitEx(0x20001);
      qzOpenDevice(0);
      QzVideoOutputSettings vs{};
      vs.syncType = 2;
      vs.pixelFormat = kQzPixelYuv422;
      vs.standard = kQzStandard1080p50;
      QzAudioOutputSettings as{};
      as.sampleRate = 48000;
      as.bitsPerSample = 16;
      as.stereoPairs = 1;
      video = qzInitVideoChannelForWrite(0, &vs);
      audio = qzInitAudioChannelForWrite(0, &as);
      QzChannelMemory m{};
      qzGetMemory(video, &m);
      // Written once: the card takes real pages, as it does behind the
      // plug-in (untouched memory would read as the zero page).
      if (m.buffer) std::memset(m.buffer, 0x10, m.size);
      qzStart(video);
      qzStart(audio);
      worker = std::thread([&, m] {
        HANDLE events[2] = {m.event0, m.event1};
        while (!stop.load())
          if (WaitForMultipleObjects(2, events, FALSE, 100) < WAIT_OBJECT_0 + 2) frames.fetch_add(1);
      });
    }
    Sleep(300);  // settled
    const int64_t frames0 = frames.load();
    const double cpu = caldre::bench::CpuOver(2000).cpu;
    const int64_t taken = frames.load() - frames0;
    stop = true;
    worker.join();
    if (out) out->Render_Close();
    out.Release();
    if (video) {
      qzReleaseChannel(video);
      qzReleaseChannel(audio);
      qzCloseDevice(0);
      qzClose();
    }
    state.counters["cpu_us_per_frame"] = taken > 0 ? cpu * 1e6 / static_cast<double>(taken) : 0;
    state.counters["frames"] = static_cast<double>(taken);
    simcard::ProcessRigSet(nullptr);
  }
}
void BM_PlayoutCpuPerFrame1080p50(benchmark::State& state) { PlayoutCpuPerFrame(state, true); }
void BM_AnchorCpuBareWriter1080p50(benchmark::State& state) { PlayoutCpuPerFrame(state, false); }
// The anchor of the plug-in's share: a memcpy of the frame every 20 ms,
// CPU per copy (the same 100 copies as the 2 s of playout).
void BM_AnchorCpuPacedMemcpy1080p50(benchmark::State& state) {
  for (auto _ : state)
    state.counters["cpu_us_per_frame"] =
        caldre::bench::PacedMemcpyCpuUs(static_cast<size_t>(FrameBytes(eKVF_HD1080_50p)), 100, 20);
}
BENCHMARK(BM_PlayoutCpuPerFrame1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorCpuBareWriter1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorCpuPacedMemcpy1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU of a second of real-time 1080p50 capture (full depth), of the bare
// client, and of a capture without a signal.
void CpuPerSecond(benchmark::State& state, bool plugin, bool signal) {
  ComEnter();
  for (auto _ : state) {
    auto rig = Install("realtime", "full", "HD1080_50p", signal);
    std::unique_ptr<Capture> capture;
    std::unique_ptr<BareReader> bare;
    if (plugin) capture = std::make_unique<Capture>(eKVF_HD1080_50p);
    else bare = std::make_unique<BareReader>(eKVF_HD1080_50p);
    caldre::bench::CpuPercentCounter(state, 300);
    capture.reset();
    bare.reset();
    simcard::ProcessRigSet(nullptr);
  }
}
void BM_CpuCapture1080p50(benchmark::State& state) { CpuPerSecond(state, true, true); }
void BM_AnchorCpuBareReader1080p50(benchmark::State& state) { CpuPerSecond(state, false, true); }
void BM_CpuCaptureNoSignal(benchmark::State& state) { CpuPerSecond(state, true, false); }
BENCHMARK(BM_CpuCapture1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorCpuBareReader1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuCaptureNoSignal)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
