// The DirectShow subset beside a plain FFmpeg loop, in one run:
// - a 10 s 1080p25 H.264 + AAC MP4 through our splitter, decoders (UYVY,
//   16-bit PCM) and null renderers, beside a libavformat/libavcodec/
//   libswscale/libswresample loop making the same UYVY pictures and PCM with
//   the same decoder threads: wall time per picture;
// - seek to a random picture until its first sample reaches the sink, beside
//   av_seek_frame and decoding up to that picture: p50 and p99.
// The file is made by the ffmpeg command at the start (fresh each run); the
// graph comes through the host's manifest, copied beside this program.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <dshow.h>
#include <dshow/filter.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "anchors.h"
#include "command.h"
#include "ffmpegseek.h"
#include "scratch.h"

namespace {

constexpr int kPictures = 250;
std::string g_file;

CComPtr<IBaseFilter> Add(IGraphBuilder* g, REFCLSID clsid, const WCHAR* name) {
  CComPtr<IBaseFilter> f;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IBaseFilter),
                              reinterpret_cast<void**>(&f))) ||
      FAILED(g->AddFilter(f, name)))
    return nullptr;
  return f;
}

CComPtr<IPin> Pin(IBaseFilter* f, PIN_DIRECTION dir, const char16_t* prefix = nullptr) {
  CComPtr<IEnumPins> e;
  f->EnumPins(&e);
  for (;;) {
    CComPtr<IPin> p;
    if (e->Next(1, &p, nullptr) != S_OK) return nullptr;
    PIN_INFO info{};
    p->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    if (info.dir == dir && (!prefix || std::u16string(info.achName).rfind(prefix, 0) == 0)) return p;
  }
}

// A sink that notes when the first sample after a flush arrives.
class CFirstSink;
class CFirstSinkPin : public CBaseInputPin {
 public:
  CFirstSinkPin(CFirstSink* s, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock)
      : CBaseInputPin(unk, f, lock, u"In", PINDIR_INPUT), m_sink(s) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    return mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_UYVY ? S_OK : S_FALSE;
  }
  HRESULT OnReceive(IMediaSample* s) override;
  STDMETHODIMP BeginFlush() override;

 private:
  CFirstSink* m_sink;
};

class ATL_NO_VTABLE CFirstSink : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CFirstSink, &GUID_NULL>,
                                 public CBaseFilter<CFirstSink>,
                                 public IBaseFilterImpl<CFirstSink> {
 public:
  BEGIN_COM_MAP(CFirstSink)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  void FinalRelease() { m_pin.reset(); }
  HRESULT FilterStateChange(FILTER_STATE to, REFERENCE_TIME) {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = to == State_Stopped;
    cv.notify_all();
    return S_OK;
  }
  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    if (i != 0) return S_FALSE;
    *pin = m_pin.get();
    (*pin)->AddRef();
    return S_OK;
  }
  std::unique_ptr<CFirstSinkPin> m_pin;
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false, stopping = false;
  int64_t firstAt = 0, firstStart = 0;
  int firsts = 0;
};

// Takes the first picture after a flush, then holds the stream until the
// next flush or stop (the graph is idle between seeks).
HRESULT CFirstSinkPin::OnReceive(IMediaSample* s) {
  std::unique_lock<std::mutex> lock(m_sink->mutex);
  if (m_sink->armed) {
    REFERENCE_TIME a = 0, b = 0;
    s->GetTime(&a, &b);
    m_sink->armed = false;
    m_sink->firstAt = caldre::bench::MonotonicNowNs();
    m_sink->firstStart = a;
    ++m_sink->firsts;
    m_sink->cv.notify_all();
  }
  m_sink->cv.wait(lock, [&] { return m_sink->armed || m_sink->stopping; });
  return S_OK;
}
STDMETHODIMP CFirstSinkPin::BeginFlush() {
  CBasePin::BeginFlush();
  std::lock_guard<std::mutex> lock(m_sink->mutex);
  m_sink->armed = true;
  m_sink->cv.notify_all();
  return S_OK;
}

// --- the whole file -------------------------------------------------------------------

void BM_OursGraphH264Aac(benchmark::State& state) {
  for (auto _ : state) {
    CComPtr<IGraphBuilder> g;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphBuilder),
                     reinterpret_cast<void**>(&g));
    CComPtr<IBaseFilter> split = Add(g, CLSID_CaldreSplitter, u"splitter");
    CComQIPtr<IFileSourceFilter> fs(split);
    if (!fs || FAILED(fs->Load(caldre::Utf8ToUtf16(g_file).c_str(), nullptr))) {
      state.SkipWithError("the splitter did not open the file");
      return;
    }
    CComPtr<IBaseFilter> vdec = Add(g, CLSID_CaldreVideoDecoder, u"video decoder");
    CComPtr<IBaseFilter> adec = Add(g, CLSID_CaldreAudioDecoder, u"audio decoder");
    CComPtr<IBaseFilter> vren = Add(g, CLSID_VideoRenderer, u"video");
    CComPtr<IBaseFilter> aren = Add(g, CLSID_DSoundRender, u"audio");
    if (FAILED(g->ConnectDirect(Pin(split, PINDIR_OUTPUT, u"Video"), Pin(vdec, PINDIR_INPUT), nullptr)) ||
        FAILED(g->ConnectDirect(Pin(vdec, PINDIR_OUTPUT), Pin(vren, PINDIR_INPUT), nullptr)) ||
        FAILED(g->ConnectDirect(Pin(split, PINDIR_OUTPUT, u"Audio"), Pin(adec, PINDIR_INPUT), nullptr)) ||
        FAILED(g->ConnectDirect(Pin(adec, PINDIR_OUTPUT), Pin(aren, PINDIR_INPUT), nullptr))) {
      state.SkipWithError("the graph did not connect");
      return;
    }
    CComQIPtr<IMediaControl> control(g);
    CComQIPtr<IMediaEvent> events(g);
    const int64_t t0 = caldre::bench::MonotonicNowNs();
    control->Run();
    LONG code = 0;
    if (events->WaitForCompletion(120000, &code) != S_OK) {
      state.SkipWithError("the graph did not complete");
      return;
    }
    const int64_t ns = caldre::bench::MonotonicNowNs() - t0;
    control->Stop();
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.counters["ms_per_picture"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPictures,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same work in one loop: demux, decode both streams with the decoders'
// threads, pictures to UYVY through libswscale, audio to 16-bit PCM.
void BM_AnchorLoopH264Aac(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t t0 = caldre::bench::MonotonicNowNs();
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, g_file.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(ctx, nullptr) < 0) {
      state.SkipWithError("libavformat did not open the file");
      return;
    }
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVCodecContext* dec[2] = {};
    for (int i = 0; i < 2; ++i) {
      const AVStream* st = ctx->streams[i == 0 ? v : a];
      const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id);
      dec[i] = avcodec_alloc_context3(c);
      avcodec_parameters_to_context(dec[i], st->codecpar);
      dec[i]->thread_count = 0;  // as our decoders
      avcodec_open2(dec[i], c, nullptr);
    }
    const int w = dec[0]->width, h = dec[0]->height;
    std::vector<uint8_t> uyvy(static_cast<size_t>(w) * h * 2);
    std::vector<uint8_t> pcm(1 << 20);
    SwsContext* sws = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int pictures = 0;
    auto drain = [&](int i) {
      while (avcodec_receive_frame(dec[i], frame) >= 0) {
        if (i == 0) {
          sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_UYVY422,
                                     SWS_POINT, nullptr, nullptr, nullptr);
          uint8_t* dst[1] = {uyvy.data()};
          const int stride[1] = {w * 2};
          sws_scale(sws, frame->data, frame->linesize, 0, h, dst, stride);
          ++pictures;
        } else {
          if (!swr) {
            swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
            swr_init(swr);
          }
          uint8_t* out[1] = {pcm.data()};
          swr_convert(swr, out, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                      frame->nb_samples);
        }
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(ctx, pkt) >= 0) {
      const int i = pkt->stream_index == v ? 0 : pkt->stream_index == a ? 1 : -1;
      if (i >= 0) {
        avcodec_send_packet(dec[i], pkt);
        drain(i);
      }
      av_packet_unref(pkt);
    }
    for (int i = 0; i < 2; ++i) {
      avcodec_send_packet(dec[i], nullptr);
      drain(i);
    }
    const int64_t ns = caldre::bench::MonotonicNowNs() - t0;
    if (pictures != kPictures) state.SkipWithError("the loop lost pictures");
    sws_freeContext(sws);
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    for (auto* d : dec) avcodec_free_context(&d);
    avformat_close_input(&ctx);
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.counters["ms_per_picture"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPictures,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- seeks --------------------------------------------------------------------------

void BM_OursSeekH264(benchmark::State& state) {
  std::vector<int64_t> ns;
  unsigned seed = 1;
  for (auto _ : state) {
    CComPtr<IGraphBuilder> g;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphBuilder),
                     reinterpret_cast<void**>(&g));
    CComPtr<IBaseFilter> split = Add(g, CLSID_CaldreSplitter, u"splitter");
    CComQIPtr<IFileSourceFilter> fs(split);
    fs->Load(caldre::Utf8ToUtf16(g_file).c_str(), nullptr);
    CComPtr<IBaseFilter> vdec = Add(g, CLSID_CaldreVideoDecoder, u"video decoder");
    CComObject<CFirstSink>* sink = nullptr;
    CComObject<CFirstSink>::CreateInstance(&sink);
    CComPtr<IBaseFilter> sf(sink);
    sink->m_pin = std::make_unique<CFirstSinkPin>(sink, sink->GetUnknown(), sink, &sink->m_stateLock);
    g->AddFilter(sf, u"sink");
    if (FAILED(g->ConnectDirect(Pin(split, PINDIR_OUTPUT, u"Video"), Pin(vdec, PINDIR_INPUT), nullptr)) ||
        FAILED(g->ConnectDirect(Pin(vdec, PINDIR_OUTPUT), sink->m_pin.get(), nullptr))) {
      state.SkipWithError("the graph did not connect");
      return;
    }
    CComQIPtr<IMediaControl> control(g);
    CComQIPtr<IMediaSeeking> seeking(Pin(vdec, PINDIR_OUTPUT));
    control->Pause();
    int firsts = 0;
    for (int n : caldre::bench::Targets(kPictures, 40, seed++)) {
      // From a paused, idle graph (the sink holds the stream after one picture).
      control->Pause();
      const int64_t t0 = caldre::bench::MonotonicNowNs();
      LONGLONG pos = int64_t{n} * 400000;
      seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      control->Run();
      std::unique_lock<std::mutex> lock(sink->mutex);
      if (!sink->cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink->firsts > firsts; })) {
        state.SkipWithError("no picture after a seek");
        return;
      }
      firsts = sink->firsts;
      if (sink->firstStart != 0) {
        state.SkipWithError("the first picture was not the target");
        return;
      }
      ns.push_back(sink->firstAt - t0);
    }
    control->Stop();
  }
  caldre::bench::Percentiles(state, ns);
}

// The same seeks by libavformat and libavcodec, with the decoder's threads
// as ours.
void BM_AnchorSeekH264(benchmark::State& state) { caldre::bench::AnchorSeek(state, g_file, kPictures, 0); }

BENCHMARK(BM_OursGraphH264Aac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnchorLoopH264Aac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OursSeekH264)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorSeekH264)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  caldre::bench::BenchScratch scratch;
  if (!scratch.Ok()) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_file = scratch.Path() + "/h264_aac_1080p25.mp4";
  // A fresh file: 10 s of 1080p25 H.264 (GOP 50) with AAC stereo.
  // clang-format off
  const std::vector<std::string> make = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25",
      "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "10", "-c:v", "libx264", "-preset", "veryfast",
      "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", g_file};
  // clang-format on
  if (!caldre::bench::RunCommand(make, nullptr, nullptr)) {
    std::fprintf(stderr, "dshow_bench: ffmpeg could not make the file\n");
    return 1;
  }
  caldre::bench::RunBenchmarks(&argc, argv);
  return 0;
}
