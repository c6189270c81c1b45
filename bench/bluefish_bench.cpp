// The Bluefish444 plug-in beside its anchors, over simulated cards:
//   - the newest captured buffer to the frame at the callback (its HANC,
//     VANC and picture transfers, the audio decode, the frame), UYVY 1080p50
//     and 2160p50, beyond what a bare client of the card library costs that
//     waits for each sync and takes each buffer's information, beside memcpy
//     of the frame (target 2.3x);
//   - a put to the picture's transfer done by the playout thread, UYVY
//     1080p50, FIFO and frame store, beyond a bare client that waits for each
//     output sync and queues a buffer, beside memcpy (target 1.3x);
//   - the key and the fill conversion of a 1080p ARGB32 picture beside memcpy
//     of it (target 2x);
//   - the CPU a second of a running real-time 1080p50 capture takes beyond the
//     card library and core's own under a bare client that takes and
//     transfers each frame (target 1.2x), and without a signal (target 1 % of
//     a core).
// The per-frame rigs run free (time as fast as the parties go) at marks
// depth, so the core's own byte work stays small; the CPU rigs run in real
// time at full depth. Frames come from the runtime module, found through a
// manifest beside the program.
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

#include <bluefish/bfc.h>
#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "anchors.h"
#include "bftables.h"
#include "capture.h"
#include "capturecount.h"
#include "render.h"
#include "simcard/process.h"
#include "simcard/rig.h"

namespace {

using caldre::bench::ComEnter;

std::shared_ptr<simcard::Rig> Install(const std::string& clock, const std::string& depth, const char* format,
                                      bool source) {
  const std::string json = R"({"clock": ")" + clock + R"(", "depth": ")" + depth +
                           R"(", "sources": [{"name": "s", "id": 1, "format": ")" + format +
                           R"("}], "cards": [{"vendor": "bluefish", "model": "B", "serial": "BENCH", "connectors": [
      {"name": "in0", "kind": "sdi-in")" +
                           (source ? R"(, "source": "s")" : "") + R"(}, {"name": "out0", "kind": "sdi-out"},
      {"name": "out1", "kind": "sdi-out"}, {"name": "out2", "kind": "sdi-out"}, {"name": "out3", "kind": "sdi-out"}]}]})";
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  simcard::ProcessRigSet(rig);
  return rig;
}

const char* FormatName(int64_t f) { return f == eKVF_4K_UHD_50p ? "4K_UHD_50p" : "HD1080_50p"; }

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
  CComPtr<bf::KCaptureBF> line{new bf::KCaptureBF(u"bench", 0, 0, 0, props, u"BENCH#0RNDI")};
  Delivered delivered;
  Capture() {
    line->Capture_Open(props);
    K_AV_PROPS wanted{};
    line->Capture_Start(&wanted, &delivered, &Delivered::Callback);
  }
  ~Capture() { line->Capture_Close(); }
};

// A bare capture client: waits for each sync and takes the newest buffer's
// information (with `transfer`, its picture too).
struct BareCapture {
  BfcHandle h = bfcFactory();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> frames{0};
  std::thread thread;
  explicit BareCapture(bool transfer) {
    bfcAttach(h, 1);
    bfcSetCardProperty32(h, 45, 2);
    bfcSetCardProperty32(h, 34, kBfcMemoryCbYCrY);
    uint32_t fields = 0;
    bfcWaitVideoInputSync(h, 1, fields);
    bfcVideoCaptureStart(h);
    thread = std::thread([this, transfer] {
      std::vector<uint8_t> picture(3840 * 2 * 2160);
      while (!stop.load(std::memory_order_relaxed)) {
        uint32_t fields = 0;
        bfcWaitVideoInputSync(h, 1, fields);
        BfcFrameInfo info{};
        if (bfcGetCaptureVideoFrameInfoEx(h, nullptr, info, 0, nullptr) != kBfcOk || info.bufferId < 0) continue;
        if (transfer) bfcDmaReadFromCardAsync(h, picture.data(), picture.size(), nullptr, 0x1000 | info.bufferId, 0);
        frames.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~BareCapture() {
    stop = true;
    thread.join();
    bfcDestroy(h);
  }
};

// Per frame: the newest buffer to the frame at the callback.
void BM_CaptureFrame(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "marks", FormatName(state.range(0)), true);
  Capture capture;
  int64_t next = 16;
  capture.delivered.WaitFor(next);
  for (auto _ : state) capture.delivered.WaitFor(++next);
  state.SetBytesProcessed(state.iterations() * FrameBytes(state.range(0)));
}
BENCHMARK(BM_CaptureFrame)->Arg(eKVF_HD1080_50p)->Arg(eKVF_4K_UHD_50p)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorBareFrameInfo(benchmark::State& state) {
  auto rig = Install("free", "marks", FormatName(state.range(0)), true);
  BareCapture bare(false);
  int64_t next = 16;
  for (auto _ : state) {
    ++next;
    while (bare.frames.load(std::memory_order_relaxed) < next) std::this_thread::yield();
  }
}
BENCHMARK(BM_AnchorBareFrameInfo)
    ->Arg(eKVF_HD1080_50p)
    ->Arg(eKVF_4K_UHD_50p)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_AnchorMemcpyFrame(benchmark::State& state) {
  caldre::bench::MemcpyAnchor(state, static_cast<size_t>(FrameBytes(state.range(0))));
}
BENCHMARK(BM_AnchorMemcpyFrame)->Arg(eKVF_HD1080_50p)->Arg(eKVF_4K_UHD_50p)->Unit(benchmark::kMicrosecond);

// Per frame: a put to its picture transfer done (the playout thread takes
// each frame in turn; a put waits until the thread took the previous one).
void BM_FramePut(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "marks", "HD1080_50p", false);
  XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeIntSet(props.Get(), u"renderer_mode", static_cast<int>(state.range(0)));
  // The queue paces itself by its free buffers, not by naps.
  XMLParse::NodeAttributeIntSet(props.Get(), u"output.buffers", 8);
  CComPtr<bf::KRenderBF> out(new bf::KRenderBF(u"bench", 0, 0, 0, props, u"BENCH#0RND"));
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_50p;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  format.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  std::vector<CComPtr<IKXFrame>> frames(4);
  for (auto& f : frames) KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 960, nullptr, &f, nullptr);
  out->Render_DeviceOpen(&format, props);
  size_t i = 0;
  for (auto _ : state) out->Render_FramePut(frames[i++ % frames.size()], props);
  out->Render_Close();
  state.SetBytesProcessed(state.iterations() * FrameBytes(eKVF_HD1080_50p));
}
BENCHMARK(BM_FramePut)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A bare playout client: waits for each output sync and queues a buffer.
void BM_AnchorBarePresent(benchmark::State& state) {
  auto rig = Install("free", "marks", "HD1080_50p", false);
  BfcHandle h = bfcFactory();
  bfcAttach(h, 1);
  bfcSetCardProperty32(h, 44, 0);
  bfcSetCardProperty32(h, 139, kBfcModeHd1080p50);
  bfcSetCardProperty32(h, 6, kBfcMemoryCbYCrY);
  bfcSetCardProperty32(h, 56, 4);
  bfcVideoPlaybackStart(h, 0, 0);
  for (auto _ : state) {
    uint32_t fields = 0, id = 0, underruns = 0, unique = 0;
    void* address = nullptr;
    bfcWaitVideoOutputSync(h, 1, fields);
    if (bfcVideoPlaybackAllocate(h, &address, id, underruns, 0) == kBfcOk)
      bfcVideoPlaybackPresent(h, unique, id | 0x1000, 1, 0, 0);
  }
  bfcDestroy(h);
}
BENCHMARK(BM_AnchorBarePresent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The key and the fill of a 1080p ARGB32 picture (a fresh copy each time).
void KeyingConversion(benchmark::State& state, bool key) {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> source(static_cast<size_t>(w) * h * 4), work(source.size());
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), source.data(), work.size());
    state.ResumeTiming();
    if (key) bf::BFKeyPicture(work.data(), w, h, w * 4);
    else bf::BFFillPicture(work.data(), work.size());
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
void BM_KeyPicture(benchmark::State& state) { KeyingConversion(state, true); }
void BM_FillPicture(benchmark::State& state) { KeyingConversion(state, false); }
BENCHMARK(BM_KeyPicture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillPicture)->Unit(benchmark::kMicrosecond);
void BM_AnchorMemcpyArgb(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, 1920u * 1080 * 4); }
BENCHMARK(BM_AnchorMemcpyArgb)->Unit(benchmark::kMicrosecond);

// CPU of a second of real-time 1080p50 capture (full depth), of the bare
// client, and of a capture without a signal.
void CpuPerSecond(benchmark::State& state, bool plugin, bool signal) {
  ComEnter();
  for (auto _ : state) {
    auto rig = Install("realtime", "full", "HD1080_50p", signal);
    std::unique_ptr<Capture> capture;
    std::unique_ptr<BareCapture> bare;
    if (plugin) capture = std::make_unique<Capture>();
    else bare = std::make_unique<BareCapture>(true);
    caldre::bench::CpuPercentCounter(state, 200);
    capture.reset();
    bare.reset();
    simcard::ProcessRigSet(nullptr);
  }
}
void BM_CpuCapture1080p50(benchmark::State& state) { CpuPerSecond(state, true, true); }
void BM_AnchorCpuBareCapture1080p50(benchmark::State& state) { CpuPerSecond(state, false, true); }
void BM_CpuCaptureNoSignal(benchmark::State& state) { CpuPerSecond(state, true, false); }
BENCHMARK(BM_CpuCapture1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorCpuBareCapture1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuCaptureNoSignal)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
