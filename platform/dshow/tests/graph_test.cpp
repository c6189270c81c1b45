// Graphs over the media fixtures: built by hand and by RenderFile, played
// into null renderers and into a test sink that reads every picture's
// barcode and every audio block's sample counter; seeking, events, unique
// names, bad input, device enumeration and monikers, DMO decoders, graph
// files. Classes are created through the manifest beside the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dmodshow.h>
#include <dshow.h>
#include <dshow/filter.h>
#include <dshow/registry.h>
#include <dshow/seeking.h>
#include <mmreg.h>

#include "mediacheck.h"
#include "testsupport.h"

namespace {

using caldre::test::MediaFile;

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

std::u16string W(const std::string& s) { return caldre::Utf8ToUtf16(s); }

// ---------------------------------------------------------------------------
// The test sink: one input pin of video (UYVY, v210, RGB32 or ARGB32) or
// integer PCM; it reads each sample and reports EC_COMPLETE at the end.

struct Received {
  int64_t barcode = -1;  // pictures
  int64_t counter = -1;  // audio: sample number of channel 0's first sample
  int samples = 0;       // audio: samples in the block
  REFERENCE_TIME start = 0, stop = 0;
  bool timed = false;
};

class CTestSink;

class CTestSinkPin : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink* s, IUnknown* unk, IBaseFilter* f, CComAutoCriticalSection* lock, bool audio)
      : CBaseInputPin(unk, f, lock, audio ? u"Audio" : u"Video", PINDIR_INPUT), m_sink(s), m_audio(audio) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    if (m_audio) return mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM ? S_OK : S_FALSE;
    return mt->majortype == MEDIATYPE_Video && (mt->subtype == MEDIASUBTYPE_UYVY || mt->subtype == MEDIASUBTYPE_v210 ||
                                                mt->subtype == MEDIASUBTYPE_RGB32 || mt->subtype == MEDIASUBTYPE_ARGB32)
               ? S_OK
               : S_FALSE;
  }
  HRESULT OnReceive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;

 private:
  CTestSink* m_sink;
  bool m_audio;
};

class ATL_NO_VTABLE CTestSink : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CTestSink, &GUID_NULL>,
                                public CBaseFilter<CTestSink>,
                                public IBaseFilterImpl<CTestSink>,
                                public IAMFilterMiscFlags,
                                public CSeekingForward {
 public:
  BEGIN_COM_MAP(CTestSink)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  COM_INTERFACE_ENTRY(IAMFilterMiscFlags)
  COM_INTERFACE_ENTRY(IMediaSeeking)
  END_COM_MAP()

  static CComPtr<IBaseFilter> Make(bool audio, CTestSink** self) {
    CComObject<CTestSink>* s = nullptr;
    CComObject<CTestSink>::CreateInstance(&s);
    CComPtr<IBaseFilter> f(s);
    s->m_pin = std::make_unique<CTestSinkPin>(s, s->GetUnknown(), s, &s->m_stateLock, audio);
    *self = s;
    return f;
  }
  void FinalRelease() { m_pin.reset(); }
  HRESULT PinAt(LONG i, IPin** pin) {
    *pin = nullptr;
    if (i != 0) return S_FALSE;
    *pin = m_pin.get();
    (*pin)->AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  IPin* Pin() { return m_pin.get(); }

  void Record(IMediaSample* s) {
    Received r;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    r.timed = SUCCEEDED(s->GetTime(&r.start, &r.stop));
    const AM_MEDIA_TYPE& mt = m_pin->ConnectionType();
    if (mt.majortype == MEDIATYPE_Video) {
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
      const int w = vih->bmiHeader.biWidth, h = std::abs(vih->bmiHeader.biHeight);
      uint32_t fcc = caldre::test::kFccUYVY;
      int row = w * 2;
      if (mt.subtype == MEDIASUBTYPE_v210) fcc = caldre::test::kFccV210, row = (w + 47) / 48 * 128;
      if (mt.subtype == MEDIASUBTYPE_RGB32 || mt.subtype == MEDIASUBTYPE_ARGB32)
        fcc = caldre::test::kFccARGB32, row = w * 4;
      r.barcode = caldre::test::MediaBarcode(p, fcc, w, h, row);
    } else {
      const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
      r.samples = s->GetActualDataLength() / wf->nBlockAlign;
      if (wf->wBitsPerSample == 16) r.counter = caldre::test::MediaCounterStart(p, r.samples, wf->nChannels, 16);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(r);
  }
  void Ended() { NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this))); }
  void Flushed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_flushes;
  }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_received);
  }
  int Flushes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flushes;
  }
  // Every other call answers "not yet" when asked to.
  void NotYetSet(bool on) { m_notYet = on; }
  bool NotYet() { return m_notYet && (m_calls++ % 2 == 0); }

  CComPtr<IMediaSeeking> Upstream() override { return UpstreamSeeking(m_pin.get()); }

 private:
  std::unique_ptr<CTestSinkPin> m_pin;
  std::mutex m_mutex;
  std::vector<Received> m_received;
  int m_flushes = 0;
  std::atomic<bool> m_notYet{false};
  std::atomic<int> m_calls{0};
};

HRESULT CTestSinkPin::OnReceive(IMediaSample* sample) {
  if (m_sink->NotYet()) return VFW_E_ENUM_OUT_OF_SYNC;  // the engine's "not yet": the same sample comes again
  m_sink->Record(sample);
  return S_OK;
}
STDMETHODIMP CTestSinkPin::EndOfStream() {
  if (!Flushing()) m_sink->Ended();
  return S_OK;
}
STDMETHODIMP CTestSinkPin::BeginFlush() {
  m_sink->Flushed();
  return CBasePin::BeginFlush();
}

// ---------------------------------------------------------------------------
// Helpers

CComPtr<IGraphBuilder> NewGraph() {
  CComPtr<IGraphBuilder> g;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphBuilder),
                             reinterpret_cast<void**>(&g)),
            S_OK);
  return g;
}

CComPtr<IBaseFilter> AddByClass(IGraphBuilder* g, REFCLSID clsid, const WCHAR* name) {
  CComPtr<IBaseFilter> f;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IBaseFilter), reinterpret_cast<void**>(&f)),
            S_OK);
  if (f) {
    EXPECT_EQ(g->AddFilter(f, name), S_OK);
  }
  return f;
}

std::vector<CComPtr<IPin>> PinsOf(IBaseFilter* f, PIN_DIRECTION dir) {
  std::vector<CComPtr<IPin>> v;
  CComPtr<IEnumPins> e;
  f->EnumPins(&e);
  for (;;) {
    CComPtr<IPin> p;
    ULONG n = 0;
    if (e->Next(1, &p, &n) != S_OK) break;
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == dir) v.push_back(p);
  }
  return v;
}

std::u16string PinName(IPin* p) {
  PIN_INFO info{};
  p->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  return info.achName;
}

CComPtr<IPin> PinNamed(IBaseFilter* f, const char* prefix) {
  for (auto& p : PinsOf(f, PINDIR_OUTPUT))
    if (PinName(p).rfind(W(prefix), 0) == 0) return p;
  return nullptr;
}

std::vector<std::u16string> FilterNames(IGraphBuilder* g) {
  std::vector<std::u16string> names;
  CComPtr<IEnumFilters> e;
  g->EnumFilters(&e);
  for (;;) {
    CComPtr<IBaseFilter> f;
    ULONG n = 0;
    if (e->Next(1, &f, &n) != S_OK) break;
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    names.push_back(info.achName);
  }
  return names;
}

// Runs until the graph reports its one EC_COMPLETE.
LONG PlayToEnd(IGraphBuilder* g) {
  CComQIPtr<IMediaControl> control(g);
  CComQIPtr<IMediaEvent> events(g);
  EXPECT_EQ(control->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(60000, &code), S_OK);
  control->Stop();
  return code;
}

// A file by hand: async source, the named splitter, the named decoder for
// the video pin, the test sink.
struct VideoChain {
  CComPtr<IGraphBuilder> graph;
  CTestSink* sink = nullptr;
  CComPtr<IBaseFilter> sinkFilter, splitter;
};

VideoChain VideoByHand(const char* file, REFCLSID splitterClass, REFCLSID decoderClass) {
  VideoChain c;
  c.graph = NewGraph();
  CComPtr<IBaseFilter> src = AddByClass(c.graph, CLSID_AsyncReader, u"source");
  CComQIPtr<IFileSourceFilter> fs(src);
  EXPECT_EQ(fs->Load(W(MediaFile(file)).c_str(), nullptr), S_OK);
  c.splitter = AddByClass(c.graph, splitterClass, u"splitter");
  CComPtr<IBaseFilter> dec = AddByClass(c.graph, decoderClass, u"decoder");
  c.sinkFilter = CTestSink::Make(false, &c.sink);
  EXPECT_EQ(c.graph->AddFilter(c.sinkFilter, u"sink"), S_OK);
  EXPECT_EQ(c.graph->ConnectDirect(PinsOf(src, PINDIR_OUTPUT)[0], PinsOf(c.splitter, PINDIR_INPUT)[0], nullptr), S_OK);
  CComPtr<IPin> video = PinNamed(c.splitter, "Video");
  EXPECT_TRUE(video);
  if (!video) return c;
  EXPECT_EQ(c.graph->ConnectDirect(video, PinsOf(dec, PINDIR_INPUT)[0], nullptr), S_OK);
  EXPECT_EQ(c.graph->ConnectDirect(PinsOf(dec, PINDIR_OUTPUT)[0], c.sink->Pin(), nullptr), S_OK);
  return c;
}

// Pictures numbered from `first`, one a frame, a frame apart; the first
// starts soon after the segment start (a stream may start after the
// container: MPEG program streams delay their video, ASF by its milliseconds).
void ExpectFrames(const std::vector<Received>& got, int64_t first, int64_t count, REFERENCE_TIME period) {
  ASSERT_EQ(static_cast<int64_t>(got.size()), count);
  EXPECT_GE(got[0].start, 0);
  EXPECT_LT(got[0].start, 2 * period);
  for (int64_t i = 0; i < count; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)].barcode, first + i) << "picture " << i;
    EXPECT_EQ(got[static_cast<size_t>(i)].start - got[0].start, i * period) << "picture " << i;
  }
}

class DshowGraph : public ::testing::Test {
 protected:
  ComApartment com;
};

// ---------------------------------------------------------------------------
// Graphs by hand

TEST_F(DshowGraph, ByHandEveryPictureInOrder) {
  struct Case {
    const char* file;
    const CLSID* splitter;
    const CLSID* decoder;
    int64_t frames;
    GUID subtype;
  };
  const Case cases[] = {
      {"mpeg4.avi", &CLSID_AviSplitter, &CLSID_AVIDec, 50, MEDIASUBTYPE_UYVY},
      {"h264.mp4", &CLSID_CaldreSplitter, &CLSID_CaldreVideoDecoder, 100, MEDIASUBTYPE_UYVY},
      {"ps.mpg", &CLSID_MPEG2Demultiplexer, &CLSID_CaldreVideoDecoder, 50, MEDIASUBTYPE_UYVY},
      {"dv.avi", &CLSID_AviSplitter, &CLSID_DVVideoCodec, 25, MEDIASUBTYPE_UYVY},
      {"prores.mov", &CLSID_CaldreSplitter, &CLSID_CaldreVideoDecoder, 50, MEDIASUBTYPE_v210},
      {"rgb.mov", &CLSID_CaldreSplitter, &CLSID_CaldreVideoDecoder, 25, MEDIASUBTYPE_ARGB32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    VideoChain chain = VideoByHand(c.file, *c.splitter, *c.decoder);
    ASSERT_TRUE(chain.sink);
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(chain.sink->Pin()->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt.subtype, c.subtype);
    MediaTypeFree(&mt);
    EXPECT_EQ(PlayToEnd(chain.graph), EC_COMPLETE);
    ExpectFrames(chain.sink->Take(), 0, c.frames, 400000);
  }
}

// A sample the sink cannot take yet is offered again until taken: none is
// lost, none comes twice.
TEST_F(DshowGraph, NotYetIsRetriedNeverDropped) {
  VideoChain c = VideoByHand("mpeg4.avi", CLSID_AviSplitter, CLSID_AVIDec);
  ASSERT_TRUE(c.sink);
  c.sink->NotYetSet(true);
  EXPECT_EQ(PlayToEnd(c.graph), EC_COMPLETE);
  ExpectFrames(c.sink->Take(), 0, 50, 400000);
}

TEST_F(DshowGraph, WaveAudioCountsOnWithoutGaps) {
  CComPtr<IGraphBuilder> g = NewGraph();
  CComPtr<IBaseFilter> src = AddByClass(g, CLSID_AsyncReader, nullptr);
  CComQIPtr<IFileSourceFilter> fs(src);
  ASSERT_EQ(fs->Load(W(MediaFile("tone.wav")).c_str(), nullptr), S_OK);
  CComPtr<IBaseFilter> parser = AddByClass(g, CLSID_WAVEParser, nullptr);
  CTestSink* sink = nullptr;
  CComPtr<IBaseFilter> sf = CTestSink::Make(true, &sink);
  ASSERT_EQ(g->AddFilter(sf, u"sink"), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinsOf(src, PINDIR_OUTPUT)[0], PinsOf(parser, PINDIR_INPUT)[0], nullptr), S_OK);
  // PCM needs no decoder: the parser's pin goes straight to the sink.
  ASSERT_EQ(g->ConnectDirect(PinsOf(parser, PINDIR_OUTPUT)[0], sink->Pin(), nullptr), S_OK);
  EXPECT_EQ(PlayToEnd(g), EC_COMPLETE);
  int64_t expect = 0;
  for (const Received& r : sink->Take()) {
    ASSERT_EQ(r.counter, expect % 65536);
    expect += r.samples;
  }
  EXPECT_EQ(expect, 3 * 48000);
}

// The splitter's pins: a transport stream names each "<kind> PID 0x%04X Pr %d".
TEST_F(DshowGraph, TransportStreamPinNames) {
  CComPtr<IGraphBuilder> g = NewGraph();
  CComPtr<IBaseFilter> s = AddByClass(g, CLSID_CaldreSplitter, nullptr);
  CComQIPtr<IFileSourceFilter> fs(s);
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->Load(W(MediaFile("two.ts")).c_str(), nullptr), S_OK);
  std::vector<std::string> names;
  for (auto& p : PinsOf(s, PINDIR_OUTPUT)) names.push_back(caldre::Utf16ToUtf8(PinName(p)));
  ASSERT_EQ(names.size(), 4u);
  int programs[3] = {};
  for (const auto& n : names) {
    unsigned pid = 0;
    int pr = 0;
    char kind[16] = {};
    ASSERT_EQ(sscanf(n.c_str(), "%15s PID 0x%04X Pr %d", kind, &pid, &pr), 3) << n;
    EXPECT_TRUE(std::string(kind) == "Video" || std::string(kind) == "Audio") << n;
    ASSERT_TRUE(pr == 1 || pr == 2) << n;
    ++programs[pr];
  }
  EXPECT_EQ(programs[1], 2);
  EXPECT_EQ(programs[2], 2);
  // A raw DV file is one interleaved pin.
  CComPtr<IBaseFilter> dv = AddByClass(g, CLSID_CaldreSplitter, u"dv");
  CComQIPtr<IFileSourceFilter> dvfs(dv);
  ASSERT_EQ(dvfs->Load(W(MediaFile("raw.dv")).c_str(), nullptr), S_OK);
  auto outs = PinsOf(dv, PINDIR_OUTPUT);
  ASSERT_EQ(outs.size(), 1u);
  CComPtr<IEnumMediaTypes> e;
  outs[0]->EnumMediaTypes(&e);
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(e->Next(1, &mt, nullptr), S_OK);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Interleaved);
  MediaTypeDelete(mt);
}

// ---------------------------------------------------------------------------
// RenderFile

TEST_F(DshowGraph, RenderFilePlaysEveryFixture) {
  struct Case {
    const char* file;
    int videoRenderers, audioRenderers;
  };
  const Case cases[] = {
      {"h264.mp4", 1, 1},
      {"tone.wav", 0, 1},
      {"tone.mp3", 0, 1},
      {"mpeg4.avi", 1, 1},
      {"dv.avi", 1, 1},
      {"raw.dv", 1, 1},
      {"ps.mpg", 1, 1},
      {"two.ts", 2, 2},
      {"wmv.asf", 1, 1},
      {"pcm.asf", 1, 1},
      {"mp2.asf", 1, 1},
      {"h264.mov", 1, 1},
      {"ch40.wav", 0, 1},
      // Broken and misnamed files play what they hold.
      {"truncated.mp4", 1, 1},
      {"truncated.ts", 2, 2},
      {"renamed.mp3", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CComPtr<IGraphBuilder> g = NewGraph();
    ASSERT_EQ(g->RenderFile(W(MediaFile(c.file)).c_str(), nullptr), S_OK);
    int video = 0, audio = 0;
    CComPtr<IEnumFilters> e;
    g->EnumFilters(&e);
    for (;;) {
      CComPtr<IBaseFilter> f;
      if (e->Next(1, &f, nullptr) != S_OK) break;
      CLSID id{};
      f->GetClassID(&id);
      if (id == CLSID_VideoRenderer) ++video;
      if (id == CLSID_DSoundRender) ++audio;
    }
    EXPECT_EQ(video, c.videoRenderers);
    EXPECT_EQ(audio, c.audioRenderers);
    EXPECT_EQ(PlayToEnd(g), EC_COMPLETE);
  }
}

TEST_F(DshowGraph, BadFilesLeaveNothingBehind) {
  struct Case {
    const char* file;
    HRESULT hr;  // S_OK: any failure
  };
  const Case cases[] = {
      {"missing.mp4", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"text.mp4", S_OK},
      {"empty.mov", S_OK},
      {"list.ffconcat", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CComPtr<IGraphBuilder> g = NewGraph();
    const HRESULT hr = g->RenderFile(W(MediaFile(c.file)).c_str(), nullptr);
    EXPECT_TRUE(FAILED(hr));
    if (c.hr != S_OK) {
      EXPECT_EQ(hr, c.hr);
    }
    EXPECT_TRUE(FilterNames(g).empty());
  }
  // A splitter that is its own source answers the open's error.
  CComPtr<IGraphBuilder> g = NewGraph();
  CComPtr<IBaseFilter> s = AddByClass(g, CLSID_CaldreSplitter, nullptr);
  CComQIPtr<IFileSourceFilter> fs(s);
  EXPECT_EQ(fs->Load(W(MediaFile("text.mp4")).c_str(), nullptr), VFW_E_UNKNOWN_FILE_TYPE);
  EXPECT_TRUE(PinsOf(s, PINDIR_OUTPUT).empty());
}

// ---------------------------------------------------------------------------
// Seeking

TEST_F(DshowGraph, SeekStartsAtTheTargetPicture) {
  VideoChain c = VideoByHand("h264.mp4", CLSID_CaldreSplitter, CLSID_CaldreVideoDecoder);
  CComQIPtr<IMediaControl> control(c.graph);
  CComQIPtr<IMediaSeeking> seeking(c.graph);
  CComQIPtr<IMediaEvent> events(c.graph);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 40000000);
  // Before running, then while running: the first picture delivered after
  // each seek is the target (key frames before it are decoded and dropped).
  for (int64_t target : {37, 5, 88}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(control->Pause(), S_OK);
    LONGLONG pos = target * 400000;
    ASSERT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    c.sink->Take();
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(60000, &code), S_OK);
    ExpectFrames(c.sink->Take(), target, 100 - target, 400000);
  }
  control->Stop();
  EXPECT_GE(c.sink->Flushes(), 2);
}

// Seeks and stops racing the streaming threads (the thread sanitizer's
// case): every seek ends with the graph consistent and playable.
TEST_F(DshowGraph, SeekAndStopRaceTheStreamingThread) {
  CComPtr<IGraphBuilder> g = NewGraph();
  ASSERT_EQ(g->RenderFile(W(MediaFile("h264.mp4")).c_str(), nullptr), S_OK);
  CComQIPtr<IMediaControl> control(g);
  CComQIPtr<IMediaSeeking> seeking(g);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(control->Run(), S_OK);
    LONGLONG pos = (i * 7919 % 100) * 400000;
    EXPECT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    if (i % 3 == 0) {
      EXPECT_EQ(control->Pause(), S_OK);
    }
    EXPECT_EQ(control->Stop(), S_OK);
  }
  LONGLONG zero = 0;
  seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  EXPECT_EQ(PlayToEnd(g), EC_COMPLETE);
}

// ---------------------------------------------------------------------------
// Events, names, clock

TEST_F(DshowGraph, EventHandleIsSetWhileEventsWait) {
  CComPtr<IGraphBuilder> g = NewGraph();
  CComQIPtr<IMediaEventEx> ev(g);
  CComQIPtr<IMediaEventSink> sink(g);
  OAEVENT h = 0;
  ASSERT_EQ(ev->GetEventHandle(&h), S_OK);
  HANDLE handle = reinterpret_cast<HANDLE>(h);
  EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(sink->Notify(EC_ERRORABORT, E_FAIL, 0), S_OK);
  ASSERT_EQ(sink->Notify(EC_PAUSED, S_OK, 0), S_OK);
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_EQ(p1, E_FAIL);
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);  // one more waits
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_PAUSED);
  EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  // An interface parameter is held while queued and freed by FreeEventParams.
  CComPtr<IBaseFilter> f = AddByClass(g, CLSID_NullRenderer, nullptr);
  CComPtr<IPin> pin = PinsOf(f, PINDIR_INPUT)[0];
  ASSERT_EQ(sink->Notify(EC_REPAINT, reinterpret_cast<LONG_PTR>(pin.p), 0), S_OK);
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(reinterpret_cast<IPin*>(p1), pin.p);
  EXPECT_EQ(ev->FreeEventParams(code, p1, p2), S_OK);
}

// EC_COMPLETE reaches the application once every renderer sent it.
TEST_F(DshowGraph, CompleteOnceEveryRendererEnded) {
  CComPtr<IGraphBuilder> g = NewGraph();
  ASSERT_EQ(g->RenderFile(W(MediaFile("mpeg4.avi")).c_str(), nullptr), S_OK);
  CComQIPtr<IMediaEvent> ev(g);
  CComQIPtr<IMediaControl> control(g);
  ASSERT_EQ(control->Run(), S_OK);
  int completes = 0;
  for (;;) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    const HRESULT hr = ev->GetEvent(&code, &p1, &p2, completes ? 300 : 60000);
    if (hr != S_OK) break;
    if (code == EC_COMPLETE) ++completes;
    ev->FreeEventParams(code, p1, p2);
  }
  EXPECT_EQ(completes, 1);
  control->Stop();
}

TEST_F(DshowGraph, UniqueNamesAndMembership) {
  CComPtr<IGraphBuilder> g = NewGraph();
  CComPtr<IBaseFilter> a, b;
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_ALL, __uuidof(IBaseFilter), reinterpret_cast<void**>(&a));
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_ALL, __uuidof(IBaseFilter), reinterpret_cast<void**>(&b));
  EXPECT_EQ(g->AddFilter(a, u"Korvane KSink"), S_OK);
  EXPECT_EQ(g->AddFilter(b, u"Korvane KSink"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(g->AddFilter(a, u"again"), VFW_E_DUPLICATE_NAME);
  FILTER_INFO info{};
  b->QueryFilterInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"Korvane KSink 0001");
  EXPECT_TRUE(info.pGraph != nullptr);
  info.pGraph->Release();
  CComPtr<IBaseFilter> found;
  EXPECT_EQ(g->FindFilterByName(u"Korvane KSink 0001", &found), S_OK);
  EXPECT_TRUE(found.IsEqualObject(b));
  found.Release();
  EXPECT_EQ(g->FindFilterByName(u"korvane ksink", &found), VFW_E_NOT_FOUND);
  // An enumerator falls out of sync when the set changes.
  CComPtr<IEnumFilters> e;
  g->EnumFilters(&e);
  EXPECT_EQ(g->RemoveFilter(a), S_OK);
  CComPtr<IBaseFilter> x;
  EXPECT_EQ(e->Next(1, &x, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  e->Reset();
  EXPECT_EQ(e->Next(1, &x, nullptr), S_OK);
  // Every filter has the graph's clock once it runs; the system clock counts on.
  CComQIPtr<IMediaFilter> mf(g);
  ASSERT_TRUE(mf);
  CComQIPtr<IMediaControl>(g)->Pause();
  CComPtr<IReferenceClock> gc, fc;
  mf->GetSyncSource(&gc);
  ASSERT_TRUE(gc);
  b->GetSyncSource(&fc);
  EXPECT_TRUE(fc.IsEqualObject(gc));
  REFERENCE_TIME t1 = 0, t2 = 0;
  gc->GetTime(&t1);
  gc->GetTime(&t2);
  EXPECT_GE(t2, t1);
  CComQIPtr<IMediaControl>(g)->Stop();
}

// ---------------------------------------------------------------------------
// Devices, monikers, DMOs

TEST_F(DshowGraph, LegacyCategoryListsTheFilters) {
  CComPtr<ICreateDevEnum> de;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ICreateDevEnum),
                             reinterpret_cast<void**>(&de)),
            S_OK);
  CComPtr<IEnumMoniker> e;
  ASSERT_EQ(de->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &e, 0), S_OK);
  std::vector<std::u16string> names;
  std::u16string aviDisplay;
  for (;;) {
    CComPtr<IMoniker> m;
    if (e->Next(1, &m, nullptr) != S_OK) break;
    CComPtr<IPropertyBag> bag;
    ASSERT_EQ(m->BindToStorage(nullptr, nullptr, __uuidof(IPropertyBag), reinterpret_cast<void**>(&bag)), S_OK);
    CComVariant v;
    ASSERT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
    names.push_back(v.bstrVal);
    if (names.back() == u"AVI Splitter") {
      LPOLESTR d = nullptr;
      m->GetDisplayName(nullptr, nullptr, &d);
      aviDisplay = d;
      CoTaskMemFree(d);
    }
  }
  for (const char* n : {"Wave Parser", "AVI Splitter", "MPEG-2 Demultiplexer", "DV Splitter", "AVI Decompressor",
                        "MPEG Audio Decoder", "ACM Wrapper", "WM ASF Reader", "MPEG-I Stream Splitter"})
    EXPECT_NE(std::find(names.begin(), names.end(), W(n)), names.end()) << n;
  EXPECT_EQ(aviDisplay, u"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{1B544C20-FD0B-11CE-8C63-00AA0044B51E}");
  // The display name parses back (through the "device" program identifier)
  // and binds to that filter.
  CComPtr<IBindCtx> ctx;
  CreateBindCtx(0, &ctx);
  CComPtr<IMoniker> m;
  ULONG eaten = 0;
  ASSERT_EQ(MkParseDisplayName(ctx, aviDisplay.c_str(), &eaten, &m), S_OK);
  EXPECT_EQ(eaten, aviDisplay.size());
  CComPtr<IBaseFilter> f;
  ASSERT_EQ(m->BindToObject(ctx, nullptr, __uuidof(IBaseFilter), reinterpret_cast<void**>(&f)), S_OK);
  CLSID id{};
  f->GetClassID(&id);
  EXPECT_EQ(id, CLSID_AviSplitter);
  m.Release();
  EXPECT_EQ(MkParseDisplayName(ctx, u"@nosuchprogid:x", &eaten, &m), MK_E_SYNTAX);
  EXPECT_EQ(MkParseDisplayName(ctx, u"C:\\file.avi", &eaten, &m), MK_E_SYNTAX);
  // Empty categories answer S_FALSE.
  e.Release();
  EXPECT_EQ(de->CreateClassEnumerator(CLSID_VideoCompressorCategory, &e, 0), S_FALSE);
  EXPECT_EQ(e, nullptr);
}

TEST_F(DshowGraph, CaptureCategoryListsRegistryInstances) {
  // An instance as a virtual capture source registers it: under the user's
  // classes, with its class, name, filter data and own values.
  const std::u16string key = u"Software\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\Test_Source";
  CRegKey k;
  ASSERT_EQ(k.Create(HKEY_CURRENT_USER, key.c_str()), ERROR_SUCCESS);
  k.SetStringValue(u"CLSID", u"{C1F400A4-3F08-11D3-9F0B-006008039E37}");
  k.SetStringValue(u"FriendlyName", u"Test/Source");
  k.SetDWORDValue(u"KV_PID", 1234);
  const BYTE filterData[8] = {2, 0, 0, 0, 0, 0, 0x20, 0};
  k.SetValue(u"FilterData", REG_BINARY, filterData, sizeof filterData);
  k.Close();
  CComPtr<ICreateDevEnum> de;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, __uuidof(ICreateDevEnum),
                             reinterpret_cast<void**>(&de)),
            S_OK);
  CComPtr<IEnumMoniker> e;
  ASSERT_EQ(de->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0), S_OK);
  CComPtr<IMoniker> m;
  ASSERT_EQ(e->Next(1, &m, nullptr), S_OK);
  LPOLESTR d = nullptr;
  m->GetDisplayName(nullptr, nullptr, &d);
  EXPECT_EQ(std::u16string(d), u"@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Test_Source");
  CoTaskMemFree(d);
  CComPtr<IPropertyBag> bag;
  ASSERT_EQ(m->BindToStorage(nullptr, nullptr, __uuidof(IPropertyBag), reinterpret_cast<void**>(&bag)), S_OK);
  CComVariant name, pid;
  ASSERT_EQ(bag->Read(u"FriendlyName", &name, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name.bstrVal), u"Test/Source");
  ASSERT_EQ(bag->Read(u"KV_PID", &pid, nullptr), S_OK);
  EXPECT_EQ(pid.lVal, 1234);
  CComPtr<IBaseFilter> f;
  ASSERT_EQ(m->BindToObject(nullptr, nullptr, __uuidof(IBaseFilter), reinterpret_cast<void**>(&f)), S_OK);
  // Its merit keeps it out of automatic building, and out of a listing
  // above "do not use".
  e.Release();
  EXPECT_EQ(de->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, CDEF_MERIT_ABOVE_DO_NOT_USE), S_FALSE);
  // Classes from data: registered filters only.
  EXPECT_TRUE(DshowFilterClassRegistered(CLSID_NullRenderer));
  EXPECT_TRUE(DshowFilterClassRegistered(CLSID_AviSplitter));
  EXPECT_FALSE(DshowFilterClassRegistered(CLSID_FilterGraph));
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

TEST_F(DshowGraph, DmoDecoderThroughTheWrapper) {
  CComPtr<IGraphBuilder> g = NewGraph();
  CComPtr<IBaseFilter> s = AddByClass(g, CLSID_WMAsfReader, u"WM ASF Reader");
  CComQIPtr<IFileSourceFilter> fs(s);
  ASSERT_EQ(fs->Load(W(MediaFile("wmv.asf")).c_str(), nullptr), S_OK);
  CComPtr<IPin> video = PinNamed(s, "Video");
  ASSERT_TRUE(video);
  CComPtr<IEnumMediaTypes> types;
  video->EnumMediaTypes(&types);
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
  DMO_PARTIAL_MEDIATYPE in{mt->majortype, mt->subtype};
  MediaTypeDelete(mt);
  CComPtr<IEnumDMO> dmos;
  ASSERT_EQ(DMOEnum(DMOCATEGORY_VIDEO_DECODER, 0, 1, &in, 0, nullptr, &dmos), S_OK);
  CLSID dmo{};
  LPWSTR name = nullptr;
  ASSERT_EQ(dmos->Next(1, &dmo, &name, nullptr), S_OK);
  CoTaskMemFree(name);
  DMO_PARTIAL_MEDIATYPE none{MEDIATYPE_Video, MediaSubtypeFromFourcc(FourccOf('Z', 'Z', 'Z', 'Z'))};
  CComPtr<IEnumDMO> empty;
  ASSERT_EQ(DMOEnum(DMOCATEGORY_VIDEO_DECODER, 0, 1, &none, 0, nullptr, &empty), S_OK);
  EXPECT_EQ(empty->Next(1, &dmo, nullptr, nullptr), S_FALSE);
  // PCM needs no decoder: the ASF path connects such pins straight on.
  DMO_PARTIAL_MEDIATYPE pcm{MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
  empty.Release();
  ASSERT_EQ(DMOEnum(DMOCATEGORY_AUDIO_DECODER, 0, 1, &pcm, 0, nullptr, &empty), S_OK);
  CLSID audio{};
  EXPECT_EQ(empty->Next(1, &audio, nullptr, nullptr), S_FALSE);

  CComPtr<IBaseFilter> wrapper = AddByClass(g, CLSID_DMOWrapperFilter, u"WM Video Decoder");
  EXPECT_TRUE(PinsOf(wrapper, PINDIR_INPUT).empty());
  CComQIPtr<IDMOWrapperFilter> w(wrapper);
  ASSERT_EQ(w->Init(dmo, DMOCATEGORY_VIDEO_DECODER), S_OK);
  ASSERT_EQ(g->ConnectDirect(video, PinsOf(wrapper, PINDIR_INPUT)[0], nullptr), S_OK);
  CTestSink* sink = nullptr;
  CComPtr<IBaseFilter> sf = CTestSink::Make(false, &sink);
  g->AddFilter(sf, u"sink");
  ASSERT_EQ(g->ConnectDirect(PinsOf(wrapper, PINDIR_OUTPUT)[0], sink->Pin(), nullptr), S_OK);
  EXPECT_EQ(PlayToEnd(g), EC_COMPLETE);
  ExpectFrames(sink->Take(), 0, 50, 400000);
}

// ---------------------------------------------------------------------------
// Graph files

TEST_F(DshowGraph, GraphFileSavedAndLoaded) {
  const std::u16string path = W(caldre::test::MakeTempDir("grf") + "/saved.grf");
  {
    CComPtr<IGraphBuilder> g = NewGraph();
    ASSERT_EQ(g->RenderFile(W(MediaFile("mpeg4.avi")).c_str(), nullptr), S_OK);
    CComPtr<IStorage> stg;
    ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stg), S_OK);
    CComPtr<IStream> stream;
    ASSERT_EQ(stg->CreateStream(u"ActiveMovieGraph", STGM_WRITE | STGM_CREATE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
              S_OK);
    CComQIPtr<IPersistStream> ps(g);
    EXPECT_EQ(ps->IsDirty(), S_OK);
    ASSERT_EQ(ps->Save(stream, TRUE), S_OK);
    EXPECT_EQ(ps->IsDirty(), S_FALSE);
    ASSERT_EQ(stg->Commit(0), S_OK);
  }
  CComPtr<IGraphBuilder> g = NewGraph();
  CComPtr<IStorage> stg;
  ASSERT_EQ(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg), S_OK);
  CComPtr<IStream> stream;
  ASSERT_EQ(stg->OpenStream(u"ActiveMovieGraph", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream), S_OK);
  CComQIPtr<IPersistStream> ps(g);
  ASSERT_EQ(ps->Load(stream), S_OK);
  const auto names = FilterNames(g);
  EXPECT_NE(std::find(names.begin(), names.end(), u"AVI Splitter"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"Video Renderer"), names.end());
  EXPECT_EQ(PlayToEnd(g), EC_COMPLETE);

  // Broken files: cut, a count past its limit, an unregistered class.
  STATSTG st{};
  stream->Stat(&st, STATFLAG_NONAME);
  std::vector<uint8_t> bytes(static_cast<size_t>(st.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
  auto loadBytes = [&](const std::vector<uint8_t>& b) {
    CComPtr<IGraphBuilder> fresh = NewGraph();
    CComPtr<IStream> s;
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    s->Write(b.data(), static_cast<ULONG>(b.size()), nullptr);
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    const HRESULT hr = CComQIPtr<IPersistStream>(fresh)->Load(s);
    EXPECT_TRUE(FilterNames(fresh).empty());
    return hr;
  };
  EXPECT_EQ(loadBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2))),
            VFW_E_INVALID_FILE_FORMAT);
  std::vector<uint8_t> many = bytes;
  const uint32_t huge = 0x7FFFFFFF;
  std::memcpy(many.data() + 8, &huge, 4);
  EXPECT_EQ(loadBytes(many), VFW_E_INVALID_FILE_FORMAT);
  std::vector<uint8_t> foreign = bytes;
  std::memcpy(foreign.data() + 12, &CLSID_FilterGraph, 16);  // the first filter's class
  EXPECT_EQ(loadBytes(foreign), E_ACCESSDENIED);
  EXPECT_EQ(loadBytes({'n', 'o', 'p', 'e'}), VFW_E_INVALID_FILE_FORMAT);
}

}  // namespace
