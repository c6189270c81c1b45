// The device framework beside its anchors, each pair in one run:
//  - the playout object's ReceiverFramePut through a queue of 4 to a device
//    that answers at once, per frame, beside the condition-variable round
//    trip (anchors.h);
//  - the capture object's frame callback to 1, 4 and 16 readers, each
//    taking on its own thread, per frame, beside as many condition-variable
//    wake-ups acknowledged the same way;
//  - a 1080p UYVY frame from the device's callback to a reader's take
//    beside a memcpy of the frame's bytes.
// Frames come from the runtime module, found through a manifest beside the
// program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <runtime/runtimeobj.h>

#include "anchors.h"
#include "benchlines.h"

namespace {

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

// --- a line pair that does nothing but hand frames on ----------------------------

class ATL_NO_VTABLE CBenchCapture : public CComObjectRootEx<CComMultiThreadModel>,
                                    public KXDeviceBase_Capture<CBenchCapture, KBenchCapture> {
 public:
  BEGIN_COM_MAP(CBenchCapture)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  END_COM_MAP()
  ~CBenchCapture() { CaptureObjectDestroy(); }
};

class ATL_NO_VTABLE CBenchRender : public CComObjectRootEx<CComMultiThreadModel>,
                                   public KXDeviceBase_Render<CBenchRender, KBenchRender> {
 public:
  BEGIN_COM_MAP(CBenchRender)
  COM_INTERFACE_ENTRY(IKXReceiver)
  END_COM_MAP()
  ~CBenchRender() { RenderObjectDestroy(); }
};

// --- playout ---------------------------------------------------------------------

void BM_PlayoutPutQueue4(benchmark::State& state) {
  ComEnter();
  CComObject<CBenchRender>* o = nullptr;
  CComObject<CBenchRender>::CreateInstance(&o);
  CComPtr<CComObject<CBenchRender>> held(o);
  CComPtr<KBenchRender> line(new KBenchRender);
  o->DeviceListAdd(line);
  XMLParse::NodeAttributeIntSet(o->PropsNodeGet().Get(), u"input.buffers", 4);
  CComPtr<IKXFrame> frame = BenchFrame(64, 8);
  for (auto _ : state) benchmark::DoNotOptimize(o->ReceiverFramePut(frame, 0, nullptr));
  o->DeviceClose();
}
BENCHMARK(BM_PlayoutPutQueue4)->UseRealTime();

void BM_Anchor_CondVarRoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(BM_Anchor_CondVarRoundTrip)->UseRealTime();

// --- capture: the callback to N readers ----------------------------------------------

// N reader threads take every frame; the producer waits until all of them
// took the frame it handed over (the same acknowledgement as the anchor's).
void CaptureToReaders(benchmark::State& state, int width, int height) {
  ComEnter();
  const int readers = static_cast<int>(state.range(0));
  CComObject<CBenchCapture>* o = nullptr;
  CComObject<CBenchCapture>::CreateInstance(&o);
  CComPtr<CComObject<CBenchCapture>> held(o);
  CComPtr<KBenchCapture> line(new KBenchCapture);
  line->CapturePropsSet(o->PropsNodeGet());
  o->DeviceListAdd(line);
  o->CaptureSelectFirst();
  std::vector<LONGLONG> ids(readers, 0);
  for (auto& id : ids) o->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"buffers=4"));
  o->DeviceOpen(nullptr, nullptr);
  std::atomic<int64_t> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      while (!stop.load(std::memory_order_acquire)) {
        CComPtr<IKXFrame> f;
        if (o->SourceFrameGetByFlags(&ids[r], &f, -1, nullptr) == S_OK) taken.fetch_add(1);
      }
    });
  CComPtr<IKXFrame> frame = BenchFrame(width, height);
  int64_t want = 0;
  for (auto _ : state) {
    line->Deliver(frame);
    want += readers;
    while (taken.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  stop = true;
  for (auto& id : ids) {
    LONGLONG gone = id;
    o->SourceFrameGetByFlags(&gone, nullptr, 0, CComBSTR(u"remove_reader"));  // ends a waiting get
  }
  for (auto& t : threads) t.join();
  o->DeviceClose();
}

void BM_CaptureToReaders(benchmark::State& state) { CaptureToReaders(state, 64, 8); }
BENCHMARK(BM_CaptureToReaders)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// The anchor: N threads each woken through its own mutex and condition
// variable, acknowledging the same way.
void BM_Anchor_CondVarWakeUps(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    int64_t generation = 0;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < n; ++i) slots.push_back(std::make_unique<Slot>());
  std::atomic<int64_t> acknowledged{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      Slot& s = *slots[i];
      int64_t seen = 0;
      for (;;) {
        std::unique_lock lock(s.m);
        s.cv.wait(lock, [&] { return s.generation != seen || stop.load(); });
        if (stop.load()) return;
        seen = s.generation;
        lock.unlock();
        acknowledged.fetch_add(1);
      }
    });
  int64_t want = 0;
  for (auto _ : state) {
    for (auto& s : slots) {
      std::lock_guard lock(s->m);
      ++s->generation;
      s->cv.notify_one();
    }
    want += n;
    while (acknowledged.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  stop = true;
  for (auto& s : slots) {
    std::lock_guard lock(s->m);
    s->cv.notify_one();
  }
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Anchor_CondVarWakeUps)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// --- a 1080p frame from the callback to the take ------------------------------------

void BM_Capture1080pToTake(benchmark::State& state) { CaptureToReaders(state, 1920, 1080); }
BENCHMARK(BM_Capture1080pToTake)->Arg(1)->UseRealTime();

void BM_Anchor_Memcpy1080p(benchmark::State& state) {
  const size_t bytes = size_t(1920) * 1080 * 2;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Anchor_Memcpy1080p)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
