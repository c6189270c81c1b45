// The DekTec plug-in beside its anchors, each pair in one run, 1080p50 UYVY
// (4,147,200 bytes a frame) over the simulated card core:
//  - capture: a matrix callback's work from its entry to the frame handed
//    to the framework's callback. The card's own work is the same with and
//    without the plug-in, so the figure is the time per frame of a
//    free-running capture through the plug-in less that of the same card
//    with a callback that does nothing (both in one run), beside a memcpy
//    of the frame;
//  - playout: ReceiverFramePut ("input.buffers" 0) and the callback's fill
//    of the row, the same way (less a free-running output whose callback
//    touches its row only), beside a memcpy of the frame;
//  - CPU per second of a running capture (real-time clock, marks depth,
//    one reader taking every frame on its own thread) beside the card core
//    alone (a bare Lock/Unlock consumer) and 50 memcpys of the frame.
// Frames come from the runtime module, found through a manifest beside the
// program; pictures differ from frame to frame.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <dektec/dtapi.h>
#include <proptree/xmlnode.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "anchors.h"
#include "capture.h"
#include "capturecount.h"
#include "component.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

constexpr size_t kFrameBytes = 1920 * 1080 * 2;
constexpr int kFramesPerIteration = 50;

using caldre::bench::ComEnter;

std::shared_ptr<simcard::Rig> Install(const std::string& clock, const std::string& depth, bool source) {
  const std::string json = R"({"clock": ")" + clock + R"(", "depth": ")" + depth +
                           R"(", "sources": [{"name": "cam", "id": 3, "format": "HD1080_50p", "audio_channels": 4}],
    "cards": [{"vendor": "dektec", "model": "DTA-2154", "serial": "100", "connectors": [
      {"name": "in", "kind": "sdi-in")" + std::string(source ? R"(, "source": "cam")" : "") +
                           R"(}, {"name": "out", "kind": "sdi-out"}]}]})";
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(json, &error).release());
  simcard::ProcessRigSet(rig);
  return rig;
}

// Frames per second, and the process's CPU per frame (every thread: the
// card's, the plug-in's, the caller's) in microseconds.
void CpuPerFrame(benchmark::State& state, int64_t cpuNs) {
  const int64_t frames = state.iterations() * kFramesPerIteration;
  state.SetItemsProcessed(frames);
  state.counters["cpu_us_per_frame"] = static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(frames);
}

// Frames counted by a callback; a waiter for a count.
struct Count {
  std::mutex m;
  std::condition_variable cv;
  int64_t n = 0;
  void Add() {
    std::lock_guard<std::mutex> g(m);
    ++n;
    cv.notify_all();
  }
  void WaitFor(int64_t target) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return n >= target; });
  }
  int64_t Get() {
    std::lock_guard<std::mutex> g(m);
    return n;
  }
};

// --- capture ---------------------------------------------------------------------------

HRESULT CountFrame(void* owner, IKXFrame*, INT32, const OLECHAR*) {
  static_cast<Count*>(owner)->Add();
  return S_OK;
}

// The plug-in's capture device on the input, started with a callback.
CComPtr<dt::KCaptureDT> CaptureStarted(void* owner, CaptureFrameCallback callback) {
  ComEnter();
  XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
  CComPtr<dt::KCaptureDT> device(new dt::KCaptureDT(u"bench", 100, 1, 0));
  device->CapturePropsSet(props);
  device->Capture_Start(nullptr, owner, callback);
  return device;
}

// The plug-in's capture device on a free-running 1080p50 input: time per
// frame, the frame handed to a callback that counts it.
void BM_Capture1080p50_ThroughThePlugin(benchmark::State& state) {
  auto rig = Install("free", "full", true);
  Count count;
  CComPtr<dt::KCaptureDT> device = CaptureStarted(&count, &CountFrame);
  count.WaitFor(10);  // past the start's restart
  const int64_t cpu = caldre::bench::ProcessCpuNs();
  for (auto _ : state) count.WaitFor(count.Get() + kFramesPerIteration);
  CpuPerFrame(state, caldre::bench::ProcessCpuNs() - cpu);
  device->Capture_Close();
}
BENCHMARK(BM_Capture1080p50_ThroughThePlugin)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Noop {
  Count count;
  static void Call(Dtapi::DtMxData* data, void* opaque) {
    if (data->m_Rows[0].m_CurFrame->m_Status == Dtapi::DTAPI_OK) static_cast<Noop*>(opaque)->count.Add();
  }
};

Dtapi::DtMxRowConfig BenchRow(bool output) {
  Dtapi::DtMxRowConfig c;
  c.m_Enable = true;
  c.m_VideoEnable = true;
  c.m_VidPixelFormat = Dtapi::DTAPI_PXFMT_UYVY422_8B;
  c.m_AudioEnable = true;
  c.m_AudioDeEmbedAll = !output;
  if (output)
    for (int g = 0; g < 4; ++g) c.AudioGroupAdd(Dtapi::DtMxAudioConfig{g, false, 0});
  return c;
}

// A matrix process of the card library alone on port `port` at 1080p50,
// its callback given: frames per second and CPU per frame.
void CardAlone(benchmark::State& state, int port, bool output, Dtapi::DtMxCallbackFunc call, void* opaque,
               Count& count) {
  Dtapi::DtDevice d;
  d.AttachToSerial(100);
  int value = 0, sub = 0;
  Dtapi::DtapiVidStd2IoStd(Dtapi::DTAPI_VIDSTD_1080P50, value, sub);
  d.SetIoConfig(port, Dtapi::DTAPI_IOCONFIG_IOSTD, value, sub);
  Dtapi::DtMxPort p;
  p.AddPhysicalPort(&d, port);
  Dtapi::DtMxProcess process;
  output ? process.AttachRowToOutput(0, p) : process.AttachRowToInput(0, p);
  process.SetRowConfig(0, BenchRow(output));
  process.AddMatrixCbFunc(call, opaque);
  process.Start();
  count.WaitFor(10);
  const int64_t cpu = caldre::bench::ProcessCpuNs();
  for (auto _ : state) count.WaitFor(count.Get() + kFramesPerIteration);
  CpuPerFrame(state, caldre::bench::ProcessCpuNs() - cpu);
  process.Stop();
}

// The anchor of the card's own share: the same input with a callback that
// does nothing.
void BM_Capture1080p50_CardAlone(benchmark::State& state) {
  auto rig = Install("free", "full", true);
  Noop noop;
  CardAlone(state, 1, false, &Noop::Call, &noop, noop.count);
}
BENCHMARK(BM_Capture1080p50_CardAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Anchor_MemcpyFrame(benchmark::State& state) { caldre::bench::MemcpyAnchor(state, kFrameBytes); }
BENCHMARK(BM_Anchor_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- playout ---------------------------------------------------------------------------

// Frames of different pictures, 1080p50 UYVY with 4 channels.
std::vector<CComPtr<IKXFrame>> FrameRing(int count) {
  std::vector<CComPtr<IKXFrame>> ring;
  const simcard::Raster& r = *simcard::RasterFind("HD1080_50p");
  simcard::Layout l;
  l.width = r.width;
  l.height = r.height;
  simcard::PictureGenerator gen(l, 3, 0);
  for (int i = 0; i < count; ++i) {
    K_AV_PROPS p{};
    p.vidProps.eVideoFormat = eKVF_HD1080_50p;
    p.vidProps.fccType = eKXCC_UYVY;
    VidPropsComplete(&p.vidProps, true);
    p.audProps = K_AUD_PROPS{4, 48000, 32, 0};
    std::vector<int32_t> audio(960 * 4, i);
    CComPtr<IKXFrame> f;
    KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 960, reinterpret_cast<const BYTE*>(audio.data()), &f, nullptr);
    INT cb = 0;
    BYTE* bytes = nullptr;
    f->KXVideoGetBytes(&cb, &bytes);
    gen.Write(bytes, i, simcard::Depth::Full);
    ring.push_back(f);
  }
  return ring;
}

// The output object on a free-running port: each put waits for the card
// to take the previous frame (the port runs as fast as frames come). Two
// frames in turn: each put is of another picture than the last, and both
// stay in the cache as the anchor's buffers do (eight in turn, which do not,
// cost about 0.6 of a memcpy more a frame: docs/dektec.md).
void BM_Playout1080p50_ThroughThePlugin(benchmark::State& state) {
  ComEnter();
  auto rig = Install("free", "full", false);
  std::vector<CComPtr<IKXFrame>> ring = FrameRing(2);
  CComObject<dt::CCoKXRenderDT>* o = nullptr;
  CComObject<dt::CCoKXRenderDT>::CreateInstance(&o);
  CComPtr<IKXReceiver> out(o);
  CComQIPtr<IKXProps>(out)->PropsSet(CComBSTR(u"input.buffers"), CComBSTR(u"0"));
  size_t next = 0;
  for (int i = 0; i < 10; ++i) out->ReceiverFramePut(ring[next++ % ring.size()], -1, nullptr);
  const int64_t cpu = caldre::bench::ProcessCpuNs();
  for (auto _ : state)
    for (int i = 0; i < kFramesPerIteration; ++i) out->ReceiverFramePut(ring[next++ % ring.size()], -1, nullptr);
  CpuPerFrame(state, caldre::bench::ProcessCpuNs() - cpu);
  CComQIPtr<IKXDevice>(out)->DeviceClose();
}
BENCHMARK(BM_Playout1080p50_ThroughThePlugin)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Touch {
  Count count;
  static void Call(Dtapi::DtMxData* data, void* opaque) {
    data->m_Rows[0].m_CurFrame->m_Video[0].m_Planes[0].m_pBuf[0] = 0x80;  // drawn: the port does not wait
    static_cast<Touch*>(opaque)->count.Add();
  }
};

// The anchor of the card's own share: the same output with a callback that
// only marks its row drawn.
void BM_Playout1080p50_CardAlone(benchmark::State& state) {
  auto rig = Install("free", "full", false);
  Touch touch;
  CardAlone(state, 2, true, &Touch::Call, &touch, touch.count);
}
BENCHMARK(BM_Playout1080p50_CardAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- CPU of a running capture --------------------------------------------------------------

// One reader on its own thread takes every frame the callback hands over.
struct Reader {
  std::mutex m;
  std::condition_variable cv;
  std::deque<CComPtr<IKXFrame>> queue;
  bool stop = false;
  int64_t taken = 0;
  std::thread thread;
  Reader() {
    thread = std::thread([this] {
      std::unique_lock<std::mutex> g(m);
      for (;;) {
        cv.wait(g, [&] { return stop || !queue.empty(); });
        if (stop) return;
        CComPtr<IKXFrame> f = std::move(queue.front());
        queue.pop_front();
        ++taken;
        g.unlock();
        f.Release();
        g.lock();
      }
    });
  }
  ~Reader() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  static HRESULT Put(void* owner, IKXFrame* frame, INT32, const OLECHAR*) {
    auto* r = static_cast<Reader*>(owner);
    {
      std::lock_guard<std::mutex> g(r->m);
      r->queue.emplace_back(frame);
    }
    r->cv.notify_all();
    return S_OK;
  }
};

constexpr int kCpuSeconds = 2;

// CPU per second of capture through the plug-in (ns of CPU per second).
void BM_CaptureCpu1080p50_ThroughThePlugin(benchmark::State& state) {
  auto rig = Install("realtime", "marks", true);
  Reader reader;
  CComPtr<dt::KCaptureDT> device = CaptureStarted(&reader, &Reader::Put);
  Sleep(300);  // past the start's restart
  int64_t cpu = 0;
  for (auto _ : state) {
    const int64_t before = caldre::bench::ProcessCpuNs();
    Sleep(kCpuSeconds * 1000);
    cpu += caldre::bench::ProcessCpuNs() - before;
  }
  device->Capture_Close();
  state.counters["cpu_ms_per_s"] = static_cast<double>(cpu) / 1e6 / (static_cast<double>(state.iterations()) * kCpuSeconds);
}
BENCHMARK(BM_CaptureCpu1080p50_ThroughThePlugin)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: the card core alone with a bare Lock/Unlock consumer.
void BM_CaptureCpu1080p50_CoreAlone(benchmark::State& state) {
  auto rig = Install("realtime", "marks", true);
  simcard::Connector& in = *rig->FindConnector("100/in");
  simcard::ChannelConfig c;
  c.raster = simcard::RasterFind("HD1080_50p");
  c.depth = simcard::Depth::Marks;
  in.Start(c);
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load()) {
      simcard::Slot* s = nullptr;
      if (in.Lock(100, &s) == simcard::Result::Ok) in.Unlock(s);
    }
  });
  Sleep(300);
  int64_t cpu = 0;
  for (auto _ : state) {
    const int64_t before = caldre::bench::ProcessCpuNs();
    Sleep(kCpuSeconds * 1000);
    cpu += caldre::bench::ProcessCpuNs() - before;
  }
  stop = true;
  consumer.join();
  in.Stop();
  state.counters["cpu_ms_per_s"] = static_cast<double>(cpu) / 1e6 / (static_cast<double>(state.iterations()) * kCpuSeconds);
}
BENCHMARK(BM_CaptureCpu1080p50_CoreAlone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor of the plug-in's share: 50 memcpys of the frame a second, one
// every 20 ms as the frames come, each from and to other buffers than the
// last (the card's and the frames' buffers are not in the cache either when
// a frame comes); CPU per second.
void BM_Anchor_Memcpy50PerSecond(benchmark::State& state) {
  caldre::bench::MemcpyPacedAnchor(state, kFrameBytes, kCpuSeconds);
}
BENCHMARK(BM_Anchor_Memcpy50PerSecond)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 50 memcpys back to back on the same two buffers.
void BM_Anchor_Memcpy50Frames(benchmark::State& state) {
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  int64_t cpu = 0;
  for (auto _ : state) {
    const int64_t before = caldre::bench::ProcessCpuNs();
    for (int i = 0; i < 50; ++i) {
      a[static_cast<size_t>(i)] = static_cast<uint8_t>(i);  // fresh data each copy
      std::memcpy(b.data(), a.data(), kFrameBytes);
      benchmark::DoNotOptimize(b.data());
      benchmark::ClobberMemory();
    }
    cpu += caldre::bench::ProcessCpuNs() - before;
  }
  state.counters["cpu_ms_per_s"] = static_cast<double>(cpu) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Anchor_Memcpy50Frames)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
