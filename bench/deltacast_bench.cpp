// The DELTACAST plug-in beside its anchors, over simulated cards:
//   - a received slot to the frame at the callback (1080p50, 2160p50 UYVY;
//     1080i50 woven), beyond what a bare lock/unlock client of the same rig
//     costs, beside memcpy of the frame (targets 1.3x, 1.6x woven);
//   - Render_FramePut into a transmit slot (1080p50, 1080i50), beyond a bare
//     acquire/submit client, beside memcpy (targets 1.3x, 1.6x);
//   - the CPU a second of a running real-time 1080p50 capture takes, beside
//     the card library and core's own under a bare lock/unlock client (target
//     1.2x), and without a signal (target 1 % of a core).
// The rigs run free (time as fast as the parties go) at marks depth for the
// per-frame figures, so the core's own byte work stays small, and in real
// time at full depth for the CPU figures. Frames come from the runtime
// module, found through a manifest beside the program.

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

#include <deltacast/vhd.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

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
                           format + R"("}], "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "connectors": [
      {"name": "rx0", "kind": "sdi-in")" + (source ? R"(, "source": "s")" : "") + R"(}, {"name": "tx0", "kind": "sdi-out"}]}]})";
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  simcard::ProcessRigSet(rig);
  return rig;
}

using caldre::bench::Delivered;

// A running capture line on rx0 of the process rig.
struct Capture {
  XMLParse::XMLNodePtr props{u"k-props", nullptr, nullptr};
  CComPtr<dc::KCaptureDC> line{new dc::KCaptureDC(6, u"bench", 0, 0)};
  Delivered delivered;
  Capture() {
    line->CapturePropsSet(props);
    line->Capture_Open(props);
    K_AV_PROPS wanted{};
    line->Capture_Start(&wanted, &delivered, &Delivered::Callback);
  }
  ~Capture() { line->Capture_Close(); }
};

// A bare client: locks and unlocks every slot of rx0 on its own thread.
struct BareClient {
  HANDLE board = nullptr, stream = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> frames{0};
  std::thread thread;
  explicit BareClient(bool input) {
    VHD_OpenBoardHandle(0, &board, nullptr, 0);
    VHD_OpenStreamHandle(board, input ? 0 : 2, kVhdModeSdi, nullptr, &stream, nullptr);
    if (!input) VHD_SetStreamProperty(stream, kVhdStreamStandard, 10);
    VHD_StartStream(stream);
    thread = std::thread([this, input] {
      while (!stop.load(std::memory_order_relaxed)) {
        HANDLE slot = nullptr;
        if (VHD_LockSlotHandle(stream, &slot) != kVhdOk) continue;
        if (!input) {
          BYTE* b = nullptr;
          ULONG size = 0;
          VHD_GetSlotBuffer(slot, 0, &b, &size);
        }
        VHD_UnlockSlotHandle(slot);
        frames.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~BareClient() {
    stop = true;
    thread.join();
    VHD_CloseStreamHandle(stream);
    VHD_CloseBoardHandle(board);
  }
};

const char* FormatName(int64_t f) {
  return f == eKVF_HD1080_50p ? "HD1080_50p" : f == eKVF_4K_UHD_50p ? "4K_UHD_50p" : "HD1080_50i";
}

int64_t FrameBytes(int64_t format) {
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(format);
  VidPropsComplete(&v, true);
  return static_cast<int64_t>(v.nWidth) * 2 * std::abs(v.nHeight);
}

// Per frame: slot to frame at the callback.
void BM_CaptureFrame(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "marks", FormatName(state.range(0)), true);
  Capture capture;
  int64_t next = 16;
  capture.delivered.WaitFor(next);
  for (auto _ : state) capture.delivered.WaitFor(++next);
  state.SetBytesProcessed(state.iterations() * FrameBytes(state.range(0)));
}
BENCHMARK(BM_CaptureFrame)->Arg(eKVF_HD1080_50p)->Arg(eKVF_4K_UHD_50p)->Arg(eKVF_HD1080_50i)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorBareLock(benchmark::State& state) {
  auto rig = Install("free", "marks", FormatName(state.range(0)), true);
  BareClient bare(true);
  int64_t next = 16;
  for (auto _ : state) {
    ++next;
    while (bare.frames.load(std::memory_order_relaxed) < next) std::this_thread::yield();
  }
}
BENCHMARK(BM_AnchorBareLock)->Arg(eKVF_HD1080_50p)->Arg(eKVF_4K_UHD_50p)->Arg(eKVF_HD1080_50i)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorMemcpyFrame(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, static_cast<size_t>(FrameBytes(state.range(0)))); }
BENCHMARK(BM_AnchorMemcpyFrame)->Arg(eKVF_HD1080_50p)->Arg(eKVF_4K_UHD_50p)->Arg(eKVF_HD1080_50i)->Unit(benchmark::kMicrosecond);

// Per frame: Render_FramePut into a transmit slot.
void BM_FramePut(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "marks", FormatName(state.range(0)), false);
  XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
  CComPtr<dc::KXRendererDC> out(new dc::KXRendererDC(u"bench", 0, 0, props, 6));
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = static_cast<eKVideoFormat>(state.range(0));
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  format.audProps.nChannels = -1;
  std::vector<CComPtr<IKXFrame>> frames(4);
  for (auto& f : frames) KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &f, nullptr);
  out->Render_Start(&format, frames[0]);
  size_t i = 0;
  for (auto _ : state) out->Render_FramePut(frames[i++ % frames.size()], props);
  out->Render_Close();
  state.SetBytesProcessed(state.iterations() * FrameBytes(state.range(0)));
}
BENCHMARK(BM_FramePut)->Arg(eKVF_HD1080_50p)->Arg(eKVF_HD1080_50i)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorBareSubmit(benchmark::State& state) {
  auto rig = Install("free", "marks", FormatName(state.range(0)), false);
  HANDLE board = nullptr, stream = nullptr;
  VHD_OpenBoardHandle(0, &board, nullptr, 0);
  VHD_OpenStreamHandle(board, 2, kVhdModeSdi, nullptr, &stream, nullptr);
  ULONG divisor = 0;
  VHD_SetStreamProperty(stream, kVhdStreamStandard, VhdFormatStandard(static_cast<int>(state.range(0)), &divisor));
  VHD_StartStream(stream);
  for (auto _ : state) {
    HANDLE slot = nullptr;
    if (VHD_LockSlotHandle(stream, &slot) == kVhdOk) VHD_UnlockSlotHandle(slot);
  }
  VHD_CloseStreamHandle(stream);
  VHD_CloseBoardHandle(board);
}
BENCHMARK(BM_AnchorBareSubmit)->Arg(eKVF_HD1080_50p)->Arg(eKVF_HD1080_50i)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU of a second of real-time 1080p50 capture (full depth), of the bare
// client, and of a capture without a signal.
void CpuPerSecond(benchmark::State& state, bool plugin, bool signal) {
  ComEnter();
  for (auto _ : state) {
    auto rig = Install("realtime", "full", "HD1080_50p", signal);
    std::unique_ptr<Capture> capture;
    std::unique_ptr<BareClient> bare;
    if (plugin) capture = std::make_unique<Capture>();
    else bare = std::make_unique<BareClient>(true);
    caldre::bench::CpuPercentCounter(state, 200);
    capture.reset();
    bare.reset();
    simcard::ProcessRigSet(nullptr);
  }
}
void BM_CpuCapture1080p50(benchmark::State& state) { CpuPerSecond(state, true, true); }
void BM_AnchorCpuBareLock1080p50(benchmark::State& state) { CpuPerSecond(state, false, true); }
void BM_CpuCaptureNoSignal(benchmark::State& state) { CpuPerSecond(state, true, false); }
BENCHMARK(BM_CpuCapture1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorCpuBareLock1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuCaptureNoSignal)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
