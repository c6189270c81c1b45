// The transport beside its anchors, each pair in one run:
//  - the packer part's deliveries of a producer paced at 40 ms (1080p UYVY
//    on "v", 48 kHz stereo on "a"): p99 deviation of the receiver's arrival
//    intervals beside clock_nanosleep's p99 lateness at the same period;
//  - CRingBuffer write + peek + skip of 3,840-byte and 64 KiB blocks through
//    a 1 MiB ring beside memcpy of the same bytes in and out;
//  - ObjectStatistics::Update of a 1080p50 frame with audio, as a share of
//    the 20 ms period, and its 128-sample window statistics beside libgsl.
#include <benchmark/benchmark.h>

#include <gsl/gsl_statistics_double.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <ipp/signal.h>
#include <object/propsimpl.h>
#include <proptree/nodepath.h>
#include <runtime/ringbuffer.h>
#include <runtime/runtimeobj.h>
#include <transport/packer.h>
#include <transport/sender.h>
#include <transport/statistics.h>

#include "anchors.h"

namespace {

using caldre::bench::MonotonicNowNs;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

CComPtr<IKFrame_I> Frame(const K_AV_PROPS& p, LONGLONG start, LONGLONG end, int flags, int samples) {
  CComPtr<IKXFrame> f;
  std::vector<BYTE> audio(size_t(samples) * 4, 0);
  KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, samples, samples ? audio.data() : nullptr, &f, nullptr);
  K_TIME t{};
  t.rtStartTime = start;
  t.rtEndTime = end;
  t.eFFlags = static_cast<eKFrameFlags>(flags);
  if (f) f->KXTimeSet(&t);
  return CComQIPtr<IKFrame_I>(f);
}

// The sender benchmarks' frame: a small UYVY picture of one 25 fps period, so
// that what is measured is the hand-over, not the bytes.
CComPtr<IKFrame_I> SmallFrame() {
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = 64;
  p.vidProps.nHeight = 8;
  p.vidProps.dblRate = 25;
  return Frame(p, 0, 400000, 0, 0);
}

class ATL_NO_VTABLE CBenchPacker : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CBenchPacker, IKPropsDual>,
                                   public IKPackerImpl<CBenchPacker> {
 public:
  BEGIN_COM_MAP(CBenchPacker)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  END_COM_MAP()
};

class ATL_NO_VTABLE CArrivals : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CArrivals)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  std::vector<int64_t> at;
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override {
    at.push_back(MonotonicNowNs());
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
};

constexpr int64_t kPeriodNs = 40000000;  // 400,000 units of 100 ns
constexpr int kPeriods = 150;  // 6 s each: enough periods for a p99 that is not the maximum

// The producer paces on clock_nanosleep's absolute grid, pushes the audio
// of the period on "a" and the picture on "v"; the receiver stamps every
// delivery. The deviation of each arrival interval from the period.
void BM_PackerSlotJitter(benchmark::State& state) {
  ComEnter();
  K_AV_PROPS video{}, audio{};
  video.vidProps.fccType = eKXCC_UYVY;
  video.vidProps.nWidth = 1920;
  video.vidProps.nHeight = 1080;
  video.vidProps.dblRate = 25;
  video.vidProps.eInterlace = eKI_Progressive;
  audio.audProps = {2, 48000, 16, 0};
  std::vector<CComPtr<IKFrame_I>> pictures, sounds;
  for (int i = 0; i < kPeriods; ++i) {
    pictures.push_back(Frame(video, i * 400000LL, (i + 1) * 400000LL, i == 0 ? eKFF_Break : 0, 0));
    sounds.push_back(Frame(audio, i * 400000LL, (i + 1) * 400000LL, i == 0 ? eKFF_Break : 0, 1920));
  }
  std::vector<int64_t> deviation;
  for (auto _ : state) {
    CComObject<CBenchPacker>* packer = nullptr;
    CComObject<CBenchPacker>::CreateInstance(&packer);
    CComPtr<IKPacker_I> keep(packer);
    CComObject<CArrivals>* arrivals = nullptr;
    CComObject<CArrivals>::CreateInstance(&arrivals);
    CComPtr<IKReceiver_I> receiver(arrivals);
    packer->PackerStart(receiver);
    CComBSTR v(u"v"), a(u"a");
    // The channels announce their formats first, as a source does.
    K_AV_PROPS av = audio, vv = video;
    packer->PackerFormatCheck(a, nullptr, &av);
    packer->PackerFormatCheck(v, nullptr, &vv);
    int64_t due = MonotonicNowNs() + kPeriodNs;
    for (int i = 0; i < kPeriods; ++i, due += kPeriodNs) {
      timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      packer->MediaReceive(a, nullptr, sounds[i]);
      packer->MediaReceive(v, nullptr, pictures[i]);
    }
    packer->PackerStop();
    for (size_t k = 1; k < arrivals->at.size(); ++k) {
      const int64_t d = arrivals->at[k] - arrivals->at[k - 1] - kPeriodNs;
      deviation.push_back(d < 0 ? -d : d);
    }
  }
  caldre::bench::ReportLateness(state, deviation);
}
BENCHMARK(BM_PackerSlotJitter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sender's fan-out: one frame to 1, 4 or 16 channels whose receivers
// return at once (each on its channel's delivery thread), per channel,
// beside one condition-variable round trip between two threads.
class ATL_NO_VTABLE CBenchSender : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CBenchSender, IKPropsDual>,
                                   public IKSenderImpl<CBenchSender> {
 public:
  BEGIN_COM_MAP(CBenchSender)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY(IKSource)
  END_COM_MAP()
  void FinalRelease() { SenderDisconnectAll(); }
};

class ATL_NO_VTABLE CAtOnce : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CAtOnce)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override { return S_OK; }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
};

void BM_SenderFanOut(benchmark::State& state) {
  ComEnter();
  CComObject<CBenchSender>* raw = nullptr;
  CComObject<CBenchSender>::CreateInstance(&raw);
  CComPtr<CComObject<CBenchSender>> sender(raw);
  sender->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  std::vector<CComPtr<IUnknown>> receivers;
  const int channels = static_cast<int>(state.range(0));
  for (int i = 0; i < channels; ++i) {
    CComObject<CAtOnce>* r = nullptr;
    CComObject<CAtOnce>::CreateInstance(&r);
    receivers.emplace_back(r->GetUnknown());
    OLECHAR id[16] = u"ch";
    id[2] = static_cast<OLECHAR>(u'a' + i);
    sender->SenderChannelAdd(r->GetUnknown(), CComBSTR(id), CComBSTR(u"rate_control=0"), nullptr);
  }
  CComPtr<IKFrame_I> frame = SmallFrame();
  for (auto _ : state) sender->Sender_SendMedia(sender->GetUnknown(), frame, 1, 0);
  state.counters["per_channel_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * channels,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SenderFanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Throughput through one channel: frames per second sent to one receiver
// that returns at once (a hand-off with an answer per frame), beside the
// same frame pointers moved between two threads by Boost's lock-free
// single-producer queue, streaming and as a hand-off answered through a
// C++20 atomic wait.
void BM_SenderOneChannel(benchmark::State& state) {
  ComEnter();
  CComObject<CBenchSender>* raw = nullptr;
  CComObject<CBenchSender>::CreateInstance(&raw);
  CComPtr<CComObject<CBenchSender>> sender(raw);
  sender->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
  CComObject<CAtOnce>* r = nullptr;
  CComObject<CAtOnce>::CreateInstance(&r);
  CComPtr<IUnknown> receiver(r->GetUnknown());
  sender->SenderChannelAdd(receiver, CComBSTR(u"one"), CComBSTR(u"rate_control=0"), nullptr);
  CComPtr<IKFrame_I> frame = SmallFrame();
  for (auto _ : state) sender->Sender_SendMedia(sender->GetUnknown(), frame, 1, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderOneChannel)->UseRealTime();

void BM_AnchorSpscStreaming(benchmark::State& state) {
  boost::lockfree::spsc_queue<void*, boost::lockfree::capacity<1024>> queue;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> taken{0};
  std::thread consumer([&] {
    void* item = nullptr;
    while (!stop.load(std::memory_order_acquire) || queue.read_available()) {
      if (queue.pop(item)) taken.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int dummy = 0;
  for (auto _ : state)
    while (!queue.push(&dummy)) {
    }
  stop.store(true, std::memory_order_release);
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorSpscStreaming)->UseRealTime();

void BM_AnchorSpscHandoff(benchmark::State& state) {
  boost::lockfree::spsc_queue<void*, boost::lockfree::capacity<16>> queue;
  std::atomic<int> posted{0}, answered{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    void* item = nullptr;
    int n = 0;
    for (;;) {
      posted.wait(n, std::memory_order_acquire);  // sleeps until the next hand-off
      if (stop.load(std::memory_order_acquire)) return;
      while (queue.pop(item)) {
        answered.store(++n, std::memory_order_release);
        answered.notify_one();
      }
    }
  });
  int dummy = 0, sent = 0;
  for (auto _ : state) {
    queue.push(&dummy);
    posted.store(++sent, std::memory_order_release);
    posted.notify_one();
    int seen = answered.load(std::memory_order_acquire);
    while (seen != sent) {
      answered.wait(seen, std::memory_order_acquire);
      seen = answered.load(std::memory_order_acquire);
    }
  }
  stop.store(true, std::memory_order_release);
  posted.store(-1, std::memory_order_release);
  posted.notify_one();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorSpscHandoff)->UseRealTime();

void BM_AnchorCondVarRoundTrip(benchmark::State& state) { caldre::bench::CondVarRoundTrip(state); }
BENCHMARK(BM_AnchorCondVarRoundTrip)->UseRealTime();

void BM_ClockNanosleepLateness(benchmark::State& state) {
  std::vector<int64_t> late = caldre::bench::ClockNanosleepLateness(state, kPeriodNs, kPeriods);
  caldre::bench::ReportLateness(state, late);
}
BENCHMARK(BM_ClockNanosleepLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the ring ---------------------------------------------------------------

void BM_RingWritePeekSkip(benchmark::State& state) {
  const uint32_t block = static_cast<uint32_t>(state.range(0));
  CRingBuffer* ring = new CRingBuffer;
  ring->AddRef();
  ring->Resize(1 << 20);
  std::vector<BYTE> in(block, 7), out(block);
  for (auto _ : state) {
    ring->WriteData(in.data(), block);
    ring->Peek(out.data(), block);
    ring->Skip(block);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * block);
  ring->Release();
}
BENCHMARK(BM_RingWritePeekSkip)->Arg(3840)->Arg(65536);

void BM_MemcpyInAndOut(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<BYTE> store(1 << 20), in(block, 7), out(block);
  size_t at = 0;
  for (auto _ : state) {
    if (at + block > store.size()) at = 0;
    std::memcpy(store.data() + at, in.data(), block);
    std::memcpy(out.data(), store.data() + at, block);
    at += block;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * block);
}
BENCHMARK(BM_MemcpyInAndOut)->Arg(3840)->Arg(65536);

// --- statistics -------------------------------------------------------------

void BM_ObjectStatisticsUpdate(benchmark::State& state) {
  ComEnter();
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_UYVY;
  p.vidProps.nWidth = 1920;
  p.vidProps.nHeight = 1080;
  p.vidProps.dblRate = 50;
  p.vidProps.eInterlace = eKI_Progressive;
  p.audProps = {2, 48000, 16, 0};
  std::vector<CComPtr<IKFrame_I>> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(Frame(p, i * 200000LL, (i + 1) * 200000LL, i ? 0 : eKFF_Break, 960));
  XMLParse::XMLNodePtr root(u"k-props", nullptr, nullptr);
  XMLParse::XMLNodePtr node = XMLParse::NodeByPathGet(root.Get(), u"stat", nullptr, true);
  ObjectStatistics stats;
  size_t i = 0;
  const int64_t start = MonotonicNowNs();
  for (auto _ : state) {
    stats.Update(frames[i % frames.size()], node);
    ++i;
  }
  const double perUpdateNs = double(MonotonicNowNs() - start) / double(state.iterations());
  state.counters["share_of_20ms_pct"] = perUpdateNs / 20e6 * 100.0;
}
BENCHMARK(BM_ObjectStatisticsUpdate)->Unit(benchmark::kMicrosecond);

std::vector<double> Window() {
  std::vector<double> v(128);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 400000 + std::sin(0.1 * double(i)) * 5000;
  return v;
}

void BM_WindowStatistics(benchmark::State& state) {
  const std::vector<double> v = Window();
  for (auto _ : state) {
    double mean, sd, lo, hi;
    ipps::MeanStdDev64f(v.data(), v.size(), &mean, &sd);
    ipps::MinMax64f(v.data(), v.size(), &lo, &hi);
    benchmark::DoNotOptimize(mean + sd + lo + hi);
  }
}
BENCHMARK(BM_WindowStatistics);

void BM_GslWindowStatistics(benchmark::State& state) {
  const std::vector<double> v = Window();
  for (auto _ : state) {
    const double mean = gsl_stats_mean(v.data(), 1, v.size());
    const double sd = gsl_stats_sd_m(v.data(), 1, v.size(), mean);
    double lo, hi;
    gsl_stats_minmax(&lo, &hi, v.data(), 1, v.size());
    benchmark::DoNotOptimize(mean + sd + lo + hi);
  }
}
BENCHMARK(BM_GslWindowStatistics);

}  // namespace

BENCHMARK_MAIN();
