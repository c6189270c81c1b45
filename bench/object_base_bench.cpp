// The object base per frame and per event, each beside its anchor in the
// same run:
// - the plug-in chain's frame run (PluginsProcess) with 0, 1 and 3
//   pass-through plug-ins, beside a bare loop of as many virtual calls
//   (goal: under 20 us per frame);
// - an event from its raise to the last of 1 or 4 connected sinks through
//   the event thread and through the event window on a thread that pumps
//   (latency: one event at a time; throughput: a burst),
//   beside a condition-variable ping-pong between two threads and a
//   condition-variable producer/consumer queue;
// - a statistics counter (PropsCounterAdd) and typed property reads beside
//   a plain atomic increment (the budget) and a hash-map read; the counter
//   also beside the same work done plainly (a look-up by name in a hash map
//   under a lock, and an add).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "anchors.h"

#include "objtest.h"

using namespace objtest;

namespace {

// A plug-in that lets every frame pass unchanged.
class ATL_NO_VTABLE CPassPlugin : public CComObjectRootEx<CComMultiThreadModel>, public IKPlugin, public IKXProcess {
 public:
  BEGIN_COM_MAP(CPassPlugin)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKXProcess)
  END_COM_MAP()
  STDMETHODIMP OnMediaReceive(LONGLONG, IUnknown*, IKFrame*, IKFrame**) override { return S_OK; }
  STDMETHODIMP OnMediaEnd(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHODIMP OnMediaFlush(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHODIMP ProcessFrame(IKXFrame*, IKXFrame**, INT*, BSTR) override { return E_NOTIMPL; }
};

void BM_PluginsProcess(benchmark::State& state) {
  FakeRuntimeInstall();
  auto obj = CTestObject::Make();
  for (int i = 0; i < state.range(0); ++i) {
    CComObject<CPassPlugin>* p = nullptr;
    CComObject<CPassPlugin>::CreateInstance(&p);
    obj->PluginsAdd(p->GetUnknown(), i);
  }
  auto frame = CFakeFrame::Make(1);
  IUnknown* f = Unk(frame);
  for (auto _ : state) {
    CComPtr<ITestFrame_I> result;
    const HRESULT hr = obj->PluginsProcess(nullptr, f, &result);
    benchmark::DoNotOptimize(hr);
  }
  state.SetItemsProcessed(state.iterations());
  obj->PluginsRemove(nullptr);
}
BENCHMARK(BM_PluginsProcess)->Arg(0)->Arg(1)->Arg(3);

struct Callee {
  virtual ~Callee() = default;
  virtual HRESULT Call(void* frame, void** out) = 0;
};
struct PassCallee final : Callee {
  HRESULT Call(void*, void**) override { return S_OK; }
};

void BM_Anchor_VirtualCalls(benchmark::State& state) {
  std::vector<std::unique_ptr<Callee>> callees;
  for (int i = 0; i < state.range(0); ++i) callees.push_back(std::make_unique<PassCallee>());
  int frame = 0;
  for (auto _ : state) {
    HRESULT hr = S_OK;
    for (auto it = callees.rbegin(); it != callees.rend(); ++it) {
      void* out = nullptr;
      hr = (*it)->Call(&frame, &out);
      benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(hr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_VirtualCalls)->Arg(0)->Arg(1)->Arg(3);

// --- events ---------------------------------------------------------------------

// A sink that counts what reaches it and wakes a waiter at a target count.
class ATL_NO_VTABLE CCountSink : public CComObjectRootEx<CComMultiThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(CCountSink)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY_IID(__uuidof(IKEvents), IDispatch)
  END_COM_MAP()
  std::atomic<long> count{0};
  std::mutex* m = nullptr;
  std::condition_variable* cv = nullptr;
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    count.fetch_add(1, std::memory_order_release);
    if (m) {
      std::lock_guard<std::mutex> g(*m);
      cv->notify_all();
    }
    return S_OK;
  }
};

// A thread that pumps its messages (the event window's thread).
class PumpThread {
 public:
  PumpThread() {
    thread_ = std::thread([this] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      {
        std::lock_guard<std::mutex> g(m_);
        id_ = GetCurrentThreadId();
        cv_.notify_all();
      }
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!msg.hwnd && msg.message == WM_APP + 1) {
          auto* task = reinterpret_cast<std::function<void()>*>(msg.lParam);
          (*task)();
          delete task;
          std::lock_guard<std::mutex> g(m_);
          ++done_;
          cv_.notify_all();
          continue;
        }
        DispatchMessageW(&msg);
      }
    });
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return id_ != 0; });
  }
  ~PumpThread() {
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> g(m_);
    const int target = done_ + 1;
    PostThreadMessageW(id_, WM_APP + 1, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
    cv_.wait(g, [&] { return done_ >= target; });
  }

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  DWORD id_ = 0;
  int done_ = 0;
};

struct EventRig {
  TestObjectPtr obj;
  std::vector<CComPtr<CComObject<CCountSink>>> sinks;
  std::mutex m;
  std::condition_variable cv;
  std::unique_ptr<PumpThread> pump;

  // window: the sinks are advised on a thread that pumps, which then
  // holds the event window.
  EventRig(int sinkCount, bool window) {
    FakeRuntimeInstall();
    obj = CTestObject::Make();
    Set(obj, "events.use_window", window ? "true" : "false");
    if (window) pump = std::make_unique<PumpThread>();
    obj->ObjectStart(nullptr);
    CComQIPtr<IConnectionPointContainer> container(Unk(obj));
    CComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(__uuidof(IKEvents), &point);
    for (int i = 0; i < sinkCount; ++i) {
      CComObject<CCountSink>* s = nullptr;
      CComObject<CCountSink>::CreateInstance(&s);
      sinks.emplace_back(s);
      auto advise = [&] {
        DWORD cookie = 0;
        point->Advise(s->GetUnknown(), &cookie);
      };
      if (pump) pump->Run(advise);
      else advise();
    }
    sinks.back()->m = &m;  // the last sink is served last
    sinks.back()->cv = &cv;
  }
  ~EventRig() {
    obj->ObjectClose();
    obj.Release();  // the window goes before its thread
  }
  void WaitFor(long count) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return sinks.back()->count.load(std::memory_order_acquire) >= count; });
  }
};

void BM_EventLatency(benchmark::State& state) {
  EventRig rig(static_cast<int>(state.range(0)), false);
  long sent = 0;
  for (auto _ : state) {
    rig.obj->ObjectEventFire(u"c", u"e", u"p", nullptr, false);
    rig.WaitFor(++sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLatency)->Arg(1)->Arg(4)->UseRealTime();

void BM_EventLatencyWindow(benchmark::State& state) {
  EventRig rig(static_cast<int>(state.range(0)), true);
  long sent = 0;
  for (auto _ : state) {
    rig.obj->ObjectEventFire(u"c", u"e", u"p", nullptr, false);
    rig.WaitFor(++sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLatencyWindow)->Arg(1)->Arg(4)->UseRealTime();

void BM_EventThroughput(benchmark::State& state) {
  EventRig rig(static_cast<int>(state.range(0)), false);
  constexpr int kBurst = 512;  // below the queue's bound: nothing is dropped
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) rig.obj->ObjectEventFire(u"c", u"e", u"p", nullptr, false);
    sent += kBurst;
    rig.WaitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_EventThroughput)->Arg(1)->Arg(4)->UseRealTime();

void BM_EventThroughputWindow(benchmark::State& state) {
  EventRig rig(static_cast<int>(state.range(0)), true);
  constexpr int kBurst = 512;
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) rig.obj->ObjectEventFire(u"c", u"e", u"p", nullptr, false);
    sent += kBurst;
    rig.WaitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_EventThroughputWindow)->Arg(1)->Arg(4)->UseRealTime();

// Anchor: one value handed to another thread and one handed back, each with
// a mutex and a condition variable.
void BM_Anchor_CondVarPingPong(benchmark::State& state) {
  caldre::bench::CondVarRoundTrip(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_CondVarPingPong)->UseRealTime();

// Anchor: the same burst through a mutex-guarded deque to one consumer
// thread woken by a condition variable, which hands each item to the same
// number of sinks of the same kind with the same arguments (IDispatch
// calls); the last sink wakes the waiter as in ours. What ours does beyond
// this: copies of the three texts per item, the callbacks, the plug-in
// offer and the property read of each raise.
void BM_Anchor_CondVarQueue(benchmark::State& state) {
  std::vector<CComPtr<CComObject<CCountSink>>> sinks;
  std::mutex waitMutex;
  std::condition_variable waitCv;
  for (int i = 0; i < state.range(0); ++i) {
    CComObject<CCountSink>* s = nullptr;
    CComObject<CCountSink>::CreateInstance(&s);
    sinks.emplace_back(s);
  }
  sinks.back()->m = &waitMutex;
  sinks.back()->cv = &waitCv;
  CComBSTR channel(u"c"), name(u"e"), param(u"p");
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> queue;
  bool quit = false;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [&] { return quit || !queue.empty(); });
      if (quit) return;
      queue.pop_front();
      g.unlock();
      for (auto& sink : sinks) {
        VARIANTARG args[4];
        args[3].vt = VT_BSTR;
        args[3].bstrVal = channel;
        args[2].vt = VT_BSTR;
        args[2].bstrVal = name;
        args[1].vt = VT_BSTR;
        args[1].bstrVal = param;
        args[0].vt = VT_UNKNOWN;
        args[0].punkVal = nullptr;
        DISPPARAMS params{args, nullptr, 4, 0};
        VARIANT result;
        VariantInit(&result);
        sink->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        VariantClear(&result);
      }
      g.lock();
    }
  });
  constexpr int kBurst = 512;
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      std::lock_guard<std::mutex> g(m);
      queue.push_back(i);
      cv.notify_one();
    }
    sent += kBurst;
    std::unique_lock<std::mutex> g(waitMutex);
    waitCv.wait(g, [&] { return sinks.back()->count.load(std::memory_order_acquire) >= sent; });
  }
  {
    std::lock_guard<std::mutex> g(m);
    quit = true;
    cv.notify_all();
  }
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Anchor_CondVarQueue)->Arg(1)->Arg(4)->UseRealTime();

// --- counters and typed reads ---------------------------------------------------------

void BM_PropsCounterAdd(benchmark::State& state) {
  auto obj = CTestObject::Make();
  XMLNodePtr stat = obj->StatisticsNodeGet();
  const int one = 1;
  for (auto _ : state) benchmark::DoNotOptimize(PropsCounterAdd(stat.Get(), u"video.skipped", &one, true, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropsCounterAdd);

void BM_Anchor_AtomicIncrement(benchmark::State& state) {
  std::atomic<int> counter{0};
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_acq_rel));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_AtomicIncrement);

// The same work as the counter done plainly: a counter found by its name in a
// hash map (a transparent look-up, no key copied) under a lock, and added to.
void BM_Anchor_LockedHashMapCounter(benchmark::State& state) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const { return std::hash<std::u16string_view>{}(s); }
  };
  std::unordered_map<std::u16string, int64_t, Hash, std::equal_to<>> counters{
      {u"video.skipped", 0}, {u"video.dropped", 0}, {u"audio.skipped", 0}};
  std::mutex lock;
  const std::u16string_view name = u"video.skipped";
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    benchmark::DoNotOptimize(++counters.find(name)->second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_LockedHashMapCounter);

// The reads a frame run makes of its options: a boolean by name at the
// root and an integer by a "::" path.
void BM_TypedPropertyReads(benchmark::State& state) {
  auto obj = CTestObject::Make();
  Set(obj, "plugins.optimization", "true");
  Set(obj, "stat::packer.sync_skip", "7");
  XMLNodePtr root = obj->PropsRootGet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(XMLParse::NodeAttributeBoolGet(root.Get(), u"plugins.optimization", false));
    benchmark::DoNotOptimize(XMLParse::NodeAttributeIntGet(root.Get(), u"stat::packer.sync_skip", 0));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TypedPropertyReads);

void BM_Anchor_HashMapReads(benchmark::State& state) {
  std::unordered_map<std::u16string, std::u16string> map{{u"plugins.optimization", u"true"},
                                                         {u"stat::packer.sync_skip", u"7"}};
  for (auto _ : state) {
    const auto a = map.find(u"plugins.optimization");
    const auto b = map.find(u"stat::packer.sync_skip");
    benchmark::DoNotOptimize(a->second == u"true");
    benchmark::DoNotOptimize(b->second.size());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_Anchor_HashMapReads);

}  // namespace

BENCHMARK_MAIN();
