// The Magewell and Yuan plug-ins beside their anchors, over simulated cards:
//   - Magewell 1080p50: per frame, notify to the frame handed to the
//     framework (the card's capture into the frame included), beyond what a
//     bare client of the same rig costs (lock and unlock of the card's
//     buffers), beside memcpy of the 4,147,200-byte frame (target 1.5x);
//   - Yuan 1080p50: per frame, the preview copy and the pump's copy into its
//     frame, beyond the bare client, beside the same memcpy (target 2.5x);
//   - Yuan render: ReceiverFramePut of a 1080p frame with "input.buffers" 0
//     (the picture written into the frame on the caller's thread, the file
//     playing at its rate), beside the same memcpy (target 1.3x);
//   - the CPU a second of a running real-time 1080p50 capture takes per
//     vendor (marks depth, the plug-in's frames to one callback), beyond a
//     bare client's under the same rig, beside the CPU of 50 memcpys of the
//     frame a second, one each 20 ms (targets 1.5x Magewell, 2.5x Yuan).
// The per-frame rigs run free (time as fast as the parties go) at marks
// depth; each per-frame figure is given as wall time and as the process's
// CPU per frame (every thread), which the machine's load moves less.
// Frames come from the runtime module, found through a manifest beside the
// program.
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

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/transport.h>

#include "anchors.h"
#include "mwline.h"
#include "yncomponent.h"
#include "ynrender.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

constexpr size_t kFrameBytes = 1920 * 1080 * 2;  // 4,147,200

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::shared_ptr<simcard::Rig> Install(const std::string& clock, const std::string& vendor, const std::string& model) {
  const std::string json = R"({"clock": ")" + clock + R"(", "depth": "marks", "sources": [{"name": "s", "id": 1, "format": "HD1080_50p", "audio_channels": 8},
      {"name": "clip", "id": 2, "format": "HD1080_50p", "file": "clip.mov", "frames": 1000000}],
    "cards": [{"vendor": ")" + vendor + R"(", "model": ")" + model + R"(", "serial": "C",
               "connectors": [{"name": "h", "kind": "hdmi-in", "source": "s"}]}]})";
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  simcard::ProcessRigSet(rig);
  return rig;
}

using caldre::bench::ProcessCpuNs;

// The process's CPU (every thread: the card's, the plug-in's, the caller's)
// per frame, in microseconds.
void CpuPerFrame(benchmark::State& state, int64_t cpuNs) {
  state.counters["cpu_us_per_frame"] = static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(state.iterations());
}
// Counts the frames a capture line delivers.
struct Delivered {
  std::mutex lock;
  std::condition_variable cv;
  int64_t frames = 0;
  void Add() {
    std::lock_guard<std::mutex> g(lock);
    ++frames;
    cv.notify_all();
  }
  static HRESULT Callback(void* owner, IKXFrame* frame, INT32, const OLECHAR*) {
    if (frame) static_cast<Delivered*>(owner)->Add();
    return S_OK;
  }
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return frames >= n; });
  }
};

// A running Magewell capture of the rig's one channel.
struct MwCapture {
  XMLParse::XMLNodePtr props{u"k-props", nullptr, nullptr};
  CComPtr<mw::KCaptureMW> line{new mw::KCaptureMW()};
  Delivered delivered;
  MwCapture() {
    MWCaptureInitInstance();
    MWRefreshDevice();
    MWCAP_CHANNEL_INFO info{};
    MWGetChannelInfoByIndex(0, &info);
    line->ChannelInfoSet(info);
    line->CapturePropsSet(props);
    line->Capture_Open(props);
    K_AV_PROPS wanted{};
    line->Capture_Start(&wanted, &delivered, &Delivered::Callback);
  }
  ~MwCapture() {
    line->Capture_Close();
    MWCaptureExitInstance();
  }
};

// A running Yuan capture of the rig's card with 1080p50 selected.
struct YnCapture {
  XMLParse::XMLNodePtr props{u"k-props", nullptr, nullptr};
  CComPtr<yuan::KCaptureYN> line;
  Delivered delivered;
  YnCapture() {
    std::vector<CComPtr<yuan::KCaptureYN>> devices;
    yuan::KCaptureYN::EnumDevicesXML(props, &devices);
    if (devices.empty()) return;
    line = devices[0];
    line->Capture_Open(props);
    K_AV_PROPS wanted{};
    wanted.vidProps.eVideoFormat = eKVF_HD1080_50p;
    VidPropsComplete(&wanted.vidProps, true);
    wanted.audProps = K_AUD_PROPS{2, 48000, 16, 0};
    line->Capture_IsFormatSupported(&wanted.vidProps);
    line->Capture_IsFormatSupported(&wanted.audProps);
    line->Capture_Start(&wanted, &delivered, &Delivered::Callback);
  }
  ~YnCapture() {
    if (line) line->Capture_Close();
  }
};

// A bare client: locks and unlocks every buffer of the card's input.
struct BareClient {
  simcard::Connector* input;
  std::atomic<bool> stop{false};
  Delivered delivered;  // counted as the plug-ins' frames are
  std::thread thread;
  explicit BareClient(simcard::Rig& rig) : input(rig.FindConnector("C/h")) {
    simcard::ChannelConfig c;
    c.packing = simcard::Packing::UYVY;
    c.raster = simcard::RasterFind("HD1080_50p");
    c.slots = 6;
    c.audioChannels = 8;
    input->Start(c);
    thread = std::thread([this] {
      while (!stop.load(std::memory_order_relaxed)) {
        simcard::Slot* s = nullptr;
        if (input->Lock(100, &s) != simcard::Result::Ok) continue;
        input->Unlock(s);
        delivered.Add();
      }
    });
  }
  ~BareClient() {
    stop = true;
    thread.join();
    input->Stop();
  }
};

template <class Capture>
void PerFrame(benchmark::State& state, const char* vendor, const char* model) {
  ComEnter();
  auto rig = Install("free", vendor, model);
  Capture capture;
  int64_t next = 16;
  capture.delivered.WaitFor(next);
  const int64_t cpu = ProcessCpuNs();
  for (auto _ : state) capture.delivered.WaitFor(++next);
  CpuPerFrame(state, ProcessCpuNs() - cpu);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  simcard::ProcessRigSet(nullptr);
}

void BM_MagewellFrame1080p50(benchmark::State& state) { PerFrame<MwCapture>(state, "magewell", "Pro Capture"); }
BENCHMARK(BM_MagewellFrame1080p50)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_YuanFrame1080p50(benchmark::State& state) { PerFrame<YnCapture>(state, "yuan", "SC0710"); }
BENCHMARK(BM_YuanFrame1080p50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorBareLock1080p50(benchmark::State& state) {
  auto rig = Install("free", "test", "BARE");
  BareClient bare(*rig);
  int64_t next = 16;
  bare.delivered.WaitFor(next);
  const int64_t cpu = ProcessCpuNs();
  for (auto _ : state) bare.delivered.WaitFor(++next);
  CpuPerFrame(state, ProcessCpuNs() - cpu);
  simcard::ProcessRigSet(nullptr);
}
BENCHMARK(BM_AnchorBareLock1080p50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorMemcpyFrame(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, kFrameBytes); }
BENCHMARK(BM_AnchorMemcpyFrame)->Unit(benchmark::kMicrosecond);

// The Yuan render object's put of a 1080p frame, played on the caller's
// thread: the newest picture of a rig file source written into the frame.
void BM_YuanRenderPut1080p(benchmark::State& state) {
  ComEnter();
  auto rig = Install("realtime", "test", "NONE");
  CComObject<yuan::CCoKXRenderYN>* object = nullptr;
  CComObject<yuan::CCoKXRenderYN>::CreateInstance(&object);
  CComPtr<IKXDevice> device;
  object->QueryInterface(&device);
  CComQIPtr<IKXReceiver> receiver(device);
  device->DeviceSet(0, 0, CComBSTR(u"filename::clip.mov"));
  K_AV_PROPS format{};
  format.vidProps.eVideoFormat = eKVF_HD1080_50p;
  VidPropsComplete(&format.vidProps, true);
  format.vidProps.fccType = eKXCC_UYVY;
  format.vidProps.nRowBytes = 3840;
  format.audProps.nChannels = -1;
  std::vector<CComPtr<IKXFrame>> frames(4);
  for (auto& f : frames) KXFactoryGet()->KXFrameCreateFromMem(&format, nullptr, 0, nullptr, &f, nullptr);
  // Until the first picture came.
  for (int i = 0; i < 1000; ++i) {
    receiver->ReceiverFramePut(frames[0], 0, nullptr);
    INT cb = 0;
    BYTE* b = nullptr;
    frames[0]->KXVideoGetBytes(&cb, &b);
    if (b && b[1] != 0x10) break;
    Sleep(1);
  }
  size_t i = 0;
  for (auto _ : state) receiver->ReceiverFramePut(frames[i++ % frames.size()], 0, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  device->DeviceClose();
  receiver.Release();
  device.Release();
  simcard::ProcessRigSet(nullptr);
}
BENCHMARK(BM_YuanRenderPut1080p)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU of two seconds of a real-time 1080p50 capture at marks depth, per
// vendor and of the bare client; the anchor: 50 memcpys of the frame.
template <class Capture>
void CpuPerSecond(benchmark::State& state, const char* vendor, const char* model, bool plugin) {
  ComEnter();
  for (auto _ : state) {
    auto rig = Install("realtime", vendor, model);
    std::unique_ptr<Capture> capture;
    std::unique_ptr<BareClient> bare;
    if (plugin) capture = std::make_unique<Capture>();
    else bare = std::make_unique<BareClient>(*rig);
    Sleep(300);  // settled
    const int64_t cpu0 = ProcessCpuNs();
    const auto t0 = std::chrono::steady_clock::now();
    Sleep(2000);
    const double cpu = static_cast<double>(ProcessCpuNs() - cpu0) / 1e6;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_ms_per_s"] = cpu / wall;
    if (capture) state.counters["frames"] = static_cast<double>(capture->delivered.frames);
    capture.reset();
    bare.reset();
    simcard::ProcessRigSet(nullptr);
  }
}
void BM_CpuMagewell1080p50(benchmark::State& state) { CpuPerSecond<MwCapture>(state, "magewell", "Pro Capture", true); }
void BM_CpuYuan1080p50(benchmark::State& state) { CpuPerSecond<YnCapture>(state, "yuan", "SC0710", true); }
void BM_AnchorCpuBareLock1080p50(benchmark::State& state) { CpuPerSecond<MwCapture>(state, "test", "BARE", false); }
BENCHMARK(BM_CpuMagewell1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuYuan1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorCpuBareLock1080p50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor of a running capture's share: 50 memcpys of the frame a
// second, one each 20 ms on other buffers than the last.
void BM_AnchorCpu50PacedMemcpys(benchmark::State& state) { caldre::bench::MemcpyPacedAnchor(state, kFrameBytes, 2); }
BENCHMARK(BM_AnchorCpu50PacedMemcpys)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 50 memcpys back to back on the same two buffers (all in the cache).
void BM_AnchorCpu50Memcpys(benchmark::State& state) {
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  int64_t cpu = 0;
  for (auto _ : state) {
    const int64_t cpu0 = ProcessCpuNs();
    for (int i = 0; i < 50; ++i) {
      a[static_cast<size_t>(i)] = static_cast<uint8_t>(i);  // fresh data each copy
      std::memcpy(b.data(), a.data(), kFrameBytes);
      benchmark::DoNotOptimize(b.data());
      benchmark::ClobberMemory();
    }
    cpu += ProcessCpuNs() - cpu0;
  }
  state.counters["cpu_ms_per_s"] = static_cast<double>(cpu) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnchorCpu50Memcpys)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
