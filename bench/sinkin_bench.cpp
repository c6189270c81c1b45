// The sink input beside its anchors, each pair in one run:
//  - samples through a running sink's Receive to a receiver that returns at
//    once (one frame made per sample: the picture or block copied once),
//    time per sample beside memcpy of the sample's bytes between buffers of
//    a pool (fresh data each iteration on both sides): 1080p UYVY (target
//    at most 1.3x) and 20 ms of 8-channel 24-bit 48 kHz audio (at most 4x;
//    beside the plain copy and the copy in the sink's paused-timing loop);
//  - the A/V packer's slots at 40 ms (25p) and 20 ms (50p), 1080p and
//    stereo from a producer that puts each period's frame and audio at its
//    due time plus or minus up to 5 ms: the p99 deviation of the output
//    callback's intervals from the period beside the same deviation of a
//    clock_nanosleep loop on the grid with a jittering producer thread
//    alive, at the same period and count (target at most 1.5x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <dshow.h>
#include <dshow/mediatype.h>
#include <mmreg.h>
#include <objbase.h>

#include <proptree/nodepath.h>
#include <runtime/runtimeobj.h>
#include <transport/avpacker.h>
#include <transport/ksink.h>
#include <transport/sinkin.h>

#include "anchors.h"

namespace {

using caldre::bench::MonotonicNowNs;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

class ATL_NO_VTABLE CAtOnce : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CAtOnce)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  std::atomic<int64_t> frames{0};
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override {
    ++frames;
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
};

// The upstream end of a connection: an output pin that takes what it is given.
class ATL_NO_VTABLE COutPin : public CComObjectRootEx<CComMultiThreadModel>, public IPin {
 public:
  BEGIN_COM_MAP(COutPin)
  COM_INTERFACE_ENTRY(IPin)
  END_COM_MAP()
  STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect() override { return S_OK; }
  STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryDirection(PIN_DIRECTION* d) override {
    *d = PINDIR_OUTPUT;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return S_OK; }
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
};

CMediaType VideoType() {
  CMediaType mt;
  MediaTypeInit(&mt, MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
  VIDEOINFOHEADER v{};
  v.AvgTimePerFrame = 400000;
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = 1920;
  v.bmiHeader.biHeight = 1080;
  v.bmiHeader.biBitCount = 16;
  v.bmiHeader.biCompression = MEDIASUBTYPE_UYVY.Data1;
  v.bmiHeader.biSizeImage = 1920 * 1080 * 2;
  mt.formattype = FORMAT_VideoInfo;
  mt.FormatSet(&v, sizeof v);
  return mt;
}

CMediaType AudioType(int channels, int bits) {
  CMediaType mt;
  MediaTypeInit(&mt, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.nChannels = static_cast<WORD>(channels);
  x.Format.nSamplesPerSec = 48000;
  x.Format.wBitsPerSample = static_cast<WORD>(bits);
  x.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  x.Format.nAvgBytesPerSec = 48000 * x.Format.nBlockAlign;
  x.Format.cbSize = 22;
  x.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
  x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.FormatSet(&x, sizeof x);
  return mt;
}

// A running sink with one connected pin (index 0 video, 1 the first audio
// pin) and its pool of eight samples of `bytes`, each filled differently.
struct RunningSink {
  CComPtr<IBaseFilter> filter;
  CComPtr<IPin> pin;
  CComPtr<IMemAllocator> allocator;
  CComPtr<CComObject<CAtOnce>> receiver;
  bool ok = false;

  RunningSink(int index, const CMediaType& type, LONG bytes) {
    ComEnter();
    SinkInputInstall();
    if (FAILED(CCoKSink::Create(&filter, {}))) return;
    CComObject<CAtOnce>* r = nullptr;
    CComObject<CAtOnce>::CreateInstance(&r);
    receiver = r;
    CComQIPtr<IKSinkDS>(filter)->SinkReceiverSet(receiver->GetUnknown(), nullptr, FALSE);
    CComPtr<IEnumPins> pins;
    filter->EnumPins(&pins);
    for (int i = 0; i <= index; ++i) {
      pin.Release();
      if (pins->Next(1, &pin, nullptr) != S_OK) return;
    }
    CComObject<COutPin>* o = nullptr;
    CComObject<COutPin>::CreateInstance(&o);
    CComPtr<IPin> upstream(o);
    if (pin->ReceiveConnection(upstream, &type) != S_OK) return;
    CComQIPtr<IMemInputPin> input(pin);
    input->GetAllocator(&allocator);
    ALLOCATOR_PROPERTIES want{8, bytes, 1, 0}, got{};
    allocator->SetProperties(&want, &got);
    input->NotifyAllocator(allocator, FALSE);
    if (FAILED(allocator->Commit()) || FAILED(filter->Run(0))) return;
    ok = true;
  }
  bool Ready(benchmark::State& state) {
    if (!ok) state.SkipWithError("the sink did not run");
    return ok;
  }
  // The next sample of the pool written afresh: sample n of `span` each.
  CComPtr<IMediaSample> SampleWrite(int64_t n, LONG bytes, REFERENCE_TIME span) {
    CComPtr<IMediaSample> s;
    allocator->GetBuffer(&s, nullptr, nullptr, 0);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memset(p, static_cast<int>(n & 0x7F), static_cast<size_t>(bytes));
    s->SetActualDataLength(bytes);
    REFERENCE_TIME start = n * span, stop = start + span;
    s->SetTime(&start, &stop);
    return s;
  }
  ~RunningSink() {
    if (filter) filter->Stop();
    if (allocator) allocator->Decommit();
  }
};

void SamplesThroughReceive(benchmark::State& state, int index, const CMediaType& type, LONG bytes,
                           REFERENCE_TIME span) {
  RunningSink sink(index, type, bytes);
  if (!sink.Ready(state)) return;
  CComQIPtr<IMemInputPin> input(sink.pin);
  // Fresh data each sample: the samples of the pool take turns, and each is
  // written before it goes (outside the timing).
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CComPtr<IMediaSample> s = sink.SampleWrite(n, bytes, span);
    state.ResumeTiming();
    input->Receive(s);
    ++n;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["frames"] = static_cast<double>(sink.receiver->frames.load());
}

constexpr LONG kPictureBytes = 1920 * 1080 * 2;
constexpr LONG kAudioBytes = 960 * 8 * 3;  // 20 ms, 8 channels, 24 bits

void BM_SinkVideoSample(benchmark::State& state) { SamplesThroughReceive(state, 0, VideoType(), kPictureBytes, 400000); }
BENCHMARK(BM_SinkVideoSample)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_MemcpyPicture(benchmark::State& state) { caldre::bench::MemcpyAnchorPooled(state, kPictureBytes); }
BENCHMARK(BM_MemcpyPicture)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SinkAudioSample(benchmark::State& state) { SamplesThroughReceive(state, 1, AudioType(8, 24), kAudioBytes, 200000); }
BENCHMARK(BM_SinkAudioSample)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_MemcpyAudioBlock(benchmark::State& state) { caldre::bench::MemcpyAnchorPooled(state, kAudioBytes); }
BENCHMARK(BM_MemcpyAudioBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same copy with the sink's loop around it: the source written afresh
// while the timing is paused, then the timing resumed for the copy alone.
// For a block of a few microseconds the pause and resume's own clock reads
// are a share of what either side measures, so this is the anchor the
// audio sample compares with in one run.
void BM_MemcpyAudioBlockPaused(benchmark::State& state) {
  constexpr int kPool = 8;
  std::vector<std::vector<uint8_t>> from(kPool, std::vector<uint8_t>(kAudioBytes, 1)),
      to(kPool, std::vector<uint8_t>(kAudioBytes, 2));
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(from[n % kPool].data(), static_cast<int>(n & 0x7F), kAudioBytes);
    state.ResumeTiming();
    std::memcpy(to[n % kPool].data(), from[n % kPool].data(), kAudioBytes);
    benchmark::ClobberMemory();
    ++n;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kAudioBytes));
}
BENCHMARK(BM_MemcpyAudioBlockPaused)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The audio sample without the pause and resume per sample: each iteration
// writes the pool's eight samples afresh (outside the timing), then times
// their eight Receives with two reads of the steady clock; the time shown is
// per sample. The anchor below times eight plain copies of freshly written
// blocks the same way, so neither pays a clock read per block.
constexpr int kBatch = 8;

void BM_SinkAudioSampleBatch(benchmark::State& state) {
  RunningSink sink(1, AudioType(8, 24), kAudioBytes);
  if (!sink.Ready(state)) return;
  CComQIPtr<IMemInputPin> input(sink.pin);
  int64_t n = 0;
  for (auto _ : state) {
    CComPtr<IMediaSample> batch[kBatch];
    for (auto& s : batch) s = sink.SampleWrite(n++, kAudioBytes, 200000);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& s : batch) input->Receive(s);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kBatch);
  }
  state.counters["frames"] = static_cast<double>(sink.receiver->frames.load());
}
BENCHMARK(BM_SinkAudioSampleBatch)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_MemcpyAudioBlockBatch(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> from(kBatch, std::vector<uint8_t>(kAudioBytes, 1)),
      to(kBatch, std::vector<uint8_t>(kAudioBytes, 2));
  int64_t n = 0;
  for (auto _ : state) {
    for (auto& f : from) std::memset(f.data(), static_cast<int>(n++ & 0x7F), kAudioBytes);
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) std::memcpy(to[k].data(), from[k].data(), kAudioBytes);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kBatch);
  }
}
BENCHMARK(BM_MemcpyAudioBlockBatch)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- the A/V packer's slots ---------------------------------------------------

struct Arrivals {
  std::mutex lock;
  std::vector<int64_t> at;
  static HRESULT Out(void* user, IKXFrame* frame, int64_t, const OLECHAR*) {
    if (!frame) return S_OK;
    K_AV_PROPS props{};
    INT samples = 0;
    frame->KXAVPropsGet(&props, &samples);
    if (props.vidProps.eVideoFormat == eKVF_Disabled || !props.vidProps.nWidth) return S_OK;  // audio alone
    auto* self = static_cast<Arrivals*>(user);
    std::lock_guard<std::mutex> g(self->lock);
    self->at.push_back(MonotonicNowNs());
    return S_OK;
  }
};

constexpr int kSeconds = 20;  // 500 periods at 40 ms, 1000 at 20 ms: a p99 five and ten values below the maximum

void BM_PackerSlotJitter(benchmark::State& state) {
  ComEnter();
  const int64_t periodNs = state.range(0) * 1000000;
  const int periods = static_cast<int>(kSeconds * 1000000000LL / periodNs);
  const double rate = 1e9 / static_cast<double>(periodNs);
  K_AV_PROPS props{};
  props.vidProps.fccType = eKXCC_UYVY;
  props.vidProps.nWidth = 1920;
  props.vidProps.nHeight = 1080;
  props.vidProps.dblRate = rate;
  props.vidProps.eInterlace = eKI_Progressive;
  std::vector<BYTE> picture(kPictureBytes, 16);
  const int perPeriod = static_cast<int>(48000 * periodNs / 1000000000);
  std::vector<int16_t> pcm(static_cast<size_t>(perPeriod) * 2, 0);
  const K_AUD_PROPS stereo{2, 48000, 16, 0};
  std::vector<int64_t> deviation;
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> jitter(-5000000, 5000000);
  for (auto _ : state) {
    // Fresh frames: each period's picture is made (and copied) as a source would.
    Arrivals arrivals;
    XMLParse::XMLNodePtr node(u"props", nullptr, nullptr);
    KXPacker2 packer;
    packer.Init(&Arrivals::Out, &arrivals, node);
    const int64_t start = MonotonicNowNs() + periodNs;
    for (int i = 0; i < periods + 8; ++i) {
      const int64_t due = start + i * periodNs + jitter(random);
      timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      picture[static_cast<size_t>(i) % picture.size()] = static_cast<BYTE>(i);
      CComPtr<IKXFrame> frame;
      KXFactoryGet()->KXFrameCreateFromMem(&props, picture.data(), 0, nullptr, &frame, CComBSTR(u""));
      K_TIME t{};
      t.rtStartTime = i * (periodNs / 100);
      t.rtEndTime = (i + 1) * (periodNs / 100);
      if (frame) frame->KXTimeSet(&t);
      packer.PutVideo(frame, 0.0, KXPacker2::kUnset);
      packer.PutAudioInterleaved(100000, stereo, reinterpret_cast<BYTE*>(pcm.data()),
                                 static_cast<int32_t>(pcm.size() * 2), KXPacker2::kUnset);
    }
    packer.Reset();
    std::lock_guard<std::mutex> g(arrivals.lock);
    // The first few slots settle the queue; the rest are measured.
    for (size_t k = 5; k < arrivals.at.size() && deviation.size() < static_cast<size_t>(periods); ++k) {
      const int64_t d = arrivals.at[k] - arrivals.at[k - 1] - periodNs;
      deviation.push_back(d < 0 ? -d : d);
    }
  }
  caldre::bench::ReportLateness(state, deviation);
}
BENCHMARK(BM_PackerSlotJitter)->Arg(40)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the paced thread sleeps to each absolute due time on the grid
// while a second thread, the producer, wakes at each period's due time plus
// or minus up to 5 ms and takes the lock the paced thread takes too; the
// deviation of the paced thread's wake intervals from the period, as the
// packer's figure is taken.
void BM_ClockNanosleepIntervals(benchmark::State& state) {
  const int64_t periodNs = state.range(0) * 1000000;
  const int periods = static_cast<int>(kSeconds * 1000000000LL / periodNs);
  std::vector<int64_t> deviation;
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> jitter(-5000000, 5000000);
  for (auto _ : state) {
    std::mutex lock;
    int64_t produced = 0;
    const int64_t start = MonotonicNowNs() + periodNs;
    std::thread producer([&] {
      for (int i = 0; i < periods + 8; ++i) {
        const int64_t due = start + i * periodNs + jitter(random);
        timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        std::lock_guard<std::mutex> g(lock);
        ++produced;
      }
    });
    std::vector<int64_t> wakes;
    wakes.reserve(static_cast<size_t>(periods) + 6);
    int64_t due = start + periodNs / 2;
    for (int i = 0; i < periods + 6; ++i, due += periodNs) {
      timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      std::lock_guard<std::mutex> g(lock);
      benchmark::DoNotOptimize(produced);
      wakes.push_back(MonotonicNowNs());
    }
    producer.join();
    for (size_t k = 5; k < wakes.size() && deviation.size() < static_cast<size_t>(periods); ++k) {
      const int64_t d = wakes[k] - wakes[k - 1] - periodNs;
      deviation.push_back(d < 0 ? -d : d);
    }
  }
  caldre::bench::ReportLateness(state, deviation);
}
BENCHMARK(BM_ClockNanosleepIntervals)->Arg(40)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
