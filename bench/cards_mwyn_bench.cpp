// The Magewell and Yuan plug-ins beside their anchors, over simulated cards:
//   - Magewell 1080p50: per frame, notify to the frame handed to the
//     framework (the card's capture into the frame included), beyond what a
//     bare client of the same rig costs (lock and unlock of the card's
//     buffers), beside memcpy of the 4,147,200-byte frame (target 1.5x);
//   - Yuan 1080p50: per frame, the preview copy and the pump's copy into its
//     frame, beyond the bare client, beside the same memcpy (target 2.5x);
//   - Yuan render: ReceiverFramePut of a 1080p frame with "input.buffers" 0
//     (the picture written into the frame on the caller's thread), beside
//     the same memcpy (target 1.3x);
//   - the CPU a second of a running real-time 1080p50 capture takes per
//     vendor (marks depth, the plug-in's frames to one callback), beyond a
//     bare client's under the same rig, beside the CPU of 50 memcpys of the
//     frame (targets 1.5x Magewell, 2.5x Yuan).
// The per-frame rigs run free (time as fast as the parties go) at marks
// depth. Frames come from the runtime module, found through a manifest
// beside the program.
#include <sys/resource.h>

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

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the frames a capture line delivers.
struct Delivered {
  std::mutex lock;
  std::condition_variable cv;
  int64_t frames = 0;
  static HRESULT Callback(void* owner, IKXFrame* frame, INT32, const OLECHAR*) {
    auto* d = static_cast<Delivered*>(owner);
    if (frame) {
      std::lock_guard<std::mutex> g(d->lock);
      ++d->frames;
      d->cv.notify_all();
    }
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
  std::atomic<int64_t> frames{0};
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
        frames.fetch_add(1, std::memory_order_relaxed);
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
  for (auto _ : state) capture.delivered.WaitFor(++next);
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
  for (auto _ : state) {
    ++next;
    while (bare.frames.load(std::memory_order_relaxed) < next) std::this_thread::yield();
  }
  simcard::ProcessRigSet(nullptr);
}
BENCHMARK(BM_AnchorBareLock1080p50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AnchorMemcpyFrame(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, kFrameBytes); }
BENCHMARK(BM_AnchorMemcpyFrame)->Unit(benchmark::kMicrosecond);

// The Yuan render object's put of a 1080p frame, played on the caller's
// thread: the newest picture of a rig file source written into the frame.
void BM_YuanRenderPut1080p(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "test", "NONE");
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
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    Sleep(2000);
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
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

void BM_AnchorCpu50Memcpys(benchmark::State& state) {
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < 50; ++i) {
      a[static_cast<size_t>(i)] = static_cast<uint8_t>(i);  // fresh data each copy
      std::memcpy(b.data(), a.data(), kFrameBytes);
      benchmark::DoNotOptimize(b.data());
      benchmark::ClobberMemory();
    }
    state.counters["cpu_percent_of_a_core"] = 100.0 * (CpuSeconds() - cpu0);
  }
}
BENCHMARK(BM_AnchorCpu50Memcpys)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
