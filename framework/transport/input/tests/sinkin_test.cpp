// The sink input: which types the pins take (short format blocks refused),
// the clock tracker, and samples pushed into the pins of a running sink
// reaching a recording receiver with their repaired times, counts and bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <dshow.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <dshow/mediatype.h>
#include <proptree/nodepath.h>
#include <transport/ksink.h>
#include <transport/sinkin.h>
#include <transport/common.h>
#include <runtime/runtimeobj.h>
#include <runtime/frameaccess.h>

#include <fstream>
#include <iterator>

#include "mediacheck.h"

namespace {

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

constexpr GUID Fourcc(const char* s) {
  GUID g = MEDIASUBTYPE_MJPG;
  g.Data1 = static_cast<unsigned long>(s[0]) | (static_cast<unsigned long>(s[1]) << 8) |
            (static_cast<unsigned long>(s[2]) << 16) | (static_cast<unsigned long>(s[3]) << 24);
  return g;
}

// A video type: VIDEOINFOHEADER (v2 false) or VIDEOINFOHEADER2, cut to `bytes`.
CMediaType VideoType(const GUID& sub, int w, int h, REFERENCE_TIME avg, bool v2 = false, ULONG bytes = 0,
                     DWORD aspectX = 0, DWORD aspectY = 0) {
  CMediaType mt;
  MediaTypeInit(&mt, MEDIATYPE_Video, sub);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof(bih);
  bih.biWidth = w;
  bih.biHeight = h;
  if (v2) {
    VIDEOINFOHEADER2 v{};
    v.AvgTimePerFrame = avg;
    v.dwPictAspectRatioX = aspectX;
    v.dwPictAspectRatioY = aspectY;
    v.bmiHeader = bih;
    mt.formattype = FORMAT_VideoInfo2;
    mt.FormatSet(&v, bytes ? bytes : sizeof(v));
  } else {
    VIDEOINFOHEADER v{};
    v.AvgTimePerFrame = avg;
    v.bmiHeader = bih;
    mt.formattype = FORMAT_VideoInfo;
    mt.FormatSet(&v, bytes ? bytes : sizeof(v));
  }
  return mt;
}

CMediaType AudioType(int channels, int rate, int bits, WORD tag = WAVE_FORMAT_PCM, ULONG bytes = 0,
                     const GUID* subFormat = nullptr) {
  CMediaType mt;
  MediaTypeInit(&mt, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  mt.formattype = FORMAT_WaveFormatEx;
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = tag;
  x.Format.nChannels = static_cast<WORD>(channels);
  x.Format.nSamplesPerSec = rate;
  x.Format.wBitsPerSample = static_cast<WORD>(bits);
  x.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  x.Format.nAvgBytesPerSec = rate * x.Format.nBlockAlign;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    x.Format.cbSize = 22;
    x.SubFormat = subFormat ? *subFormat : KSDATAFORMAT_SUBTYPE_PCM;
  }
  mt.FormatSet(&x, bytes ? bytes : (tag == WAVE_FORMAT_EXTENSIBLE ? sizeof(x) : sizeof(WAVEFORMATEX)));
  return mt;
}

TEST(SinkTypes, VideoDescriptionsAndFormats) {
  struct Case {
    const char* what;
    CMediaType type;
    INT32 row;  // -1: no description
    INT32 height;
  } cases[] = {
      {"YUY2 v2 1920x-1080", VideoType(Fourcc("YUY2"), 1920, -1080, 400000, true), 0, 1080},
      {"YUY2 odd width", VideoType(Fourcc("YUY2"), 1921, 1080, 400000, true), -1, 0},
      {"RGB32 top-down", VideoType(MEDIASUBTYPE_RGB32, 64, -36, 400000), 6, -36},
      {"v2 block of 111 bytes", VideoType(Fourcc("UYVY"), 64, 36, 400000, true, 111), -1, 0},
      {"v1 block of 87 bytes", VideoType(Fourcc("UYVY"), 64, 36, 400000, false, 87), -1, 0},
      {"unknown subtype", VideoType(Fourcc("H264"), 64, 36, 400000), -1, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SinkVideoDescription d;
    EXPECT_EQ(VideoTypeDescribe(&c.type, &d), c.row);
    EXPECT_EQ(d.height, c.height);
  }
  struct Props {
    const char* what;
    CMediaType type;
    double rate;
    eKInterlace interlace;
    int ax, ay;
  } props[] = {
      {"PAL", VideoType(Fourcc("UYVY"), 720, 576, 400000), 25.0, eKI_Field1First, 4, 3},
      {"HD 4:3 asked", VideoType(Fourcc("UYVY"), 1920, 1080, 400000, true, 0, 4, 3), 25.0, eKI_Progressive, 16, 9},
      {"1440x1080", VideoType(Fourcc("UYVY"), 1440, 1080, 333667), 1e7 / (1e7 / 29.97 * 1.001 / 1.001 * 1.0) , eKI_Progressive, 16, 9},
      {"no frame time", VideoType(Fourcc("UYVY"), 64, 36, 0), 0.0, eKI_Progressive, 16, 9},
  };
  for (Props& p : props) {
    SCOPED_TRACE(p.what);
    K_VID_PROPS v{};
    ASSERT_EQ(VidPropsFromMediaType(&p.type, &v, 0, nullptr), S_OK);
    EXPECT_NEAR(v.dblRate, p.rate, 0.01);
    EXPECT_EQ(v.eInterlace, p.interlace);
    EXPECT_EQ(v.nAspectX, p.ax);
    EXPECT_EQ(v.nAspectY, p.ay);
  }
}

TEST(SinkTypes, AudioChecksReadOnlyWhatTheBlockHolds) {
  const GUID floatSub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  struct Case {
    const char* what;
    CMediaType type;
    bool accepted;
  } cases[] = {
      {"48k 16 stereo", AudioType(2, 48000, 16), true},
      {"block of 16 bytes", AudioType(2, 48000, 16, WAVE_FORMAT_PCM, 16), false},
      {"extensible PCM", AudioType(8, 48000, 24, WAVE_FORMAT_EXTENSIBLE), true},
      {"extensible cut to 24 bytes", AudioType(2, 48000, 16, WAVE_FORMAT_EXTENSIBLE, 24), false},
      {"extensible float", AudioType(2, 48000, 32, WAVE_FORMAT_EXTENSIBLE, 0, &floatSub), false},
      {"33 channels", AudioType(33, 48000, 16), false},
      {"rate 0", AudioType(2, 0, 16), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ok = SUCCEEDED(AudioTypeCheck(&c.type, WAVE_FORMAT_PCM)) ||
                    SUCCEEDED(AudioTypeCheck(&c.type, WAVE_FORMAT_EXTENSIBLE));
    const bool isFloat = c.type.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE) &&
                         reinterpret_cast<WAVEFORMATEXTENSIBLE*>(c.type.pbFormat)->SubFormat == floatSub;
    EXPECT_EQ(ok && !isFloat, c.accepted);
    K_AUD_PROPS a{};
    if (c.accepted) {
      EXPECT_EQ(AudPropsFromMediaType(&c.type, &a), S_OK);
      EXPECT_GT(a.nChannels, 0);
    }
  }
  CMediaType tiny = AudioType(2, 48000, 16, WAVE_FORMAT_PCM, 10);
  K_AUD_PROPS a{};
  EXPECT_EQ(AudPropsFromMediaType(&tiny, &a), E_INVALIDARG);
}

TEST(SinkTypes, ClockTrackerWithoutClockSpanAddsNoRatio) {
  AudioClockTracker t(100);
  // No reference clock: every clock time is 0; never a division by 0.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.AddPoint(0, i * 100000), i + 1);
  EXPECT_EQ(t.RatioCount(), 0u);
  EXPECT_EQ(t.ClockToAudio(0), 0);  // fewer than 8 ratios: offset from the oldest point
  EXPECT_EQ(t.AddPoint(0, 100), -1);  // audio going back is refused
  t.Reset();
  // Audio running 1 % fast against the clock.
  for (int i = 0; i < 20; ++i) t.AddPoint(i * 100000, i * 101000);
  EXPECT_GE(t.RatioCount(), 8u);
  EXPECT_EQ(t.ClockToAudio(3000000), 3030000);
}

// ---- samples through the pins ------------------------------------------------

// A stand-in upstream output pin: only its direction is asked.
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

struct Got {
  std::u16string channel;
  K_TIME time;
  K_AV_PROPS props;
  std::vector<BYTE> audio;
  std::vector<BYTE> video;
};

class ATL_NO_VTABLE CRecorder : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CRecorder)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR channel, IUnknown*, IKFrame_I* frame) override {
    Got g;
    g.channel = channel ? channel : u"";
    INT cbA = 0, cbV = 0;
    BYTE *pa = nullptr, *pv = nullptr;
    frame->FrameAllGet(&g.time, &g.props, &cbA, &pa, &cbV, &pv);
    if (pa && cbA > 0) g.audio.assign(pa, pa + cbA);
    if (pv && cbV > 0) g.video.assign(pv, pv + cbV);
    std::lock_guard<std::mutex> l(lock);
    if (g.audio.empty() && g.video.empty()) ++announced;  // a format announcement
    else got.push_back(std::move(g));
    arrived.notify_all();
    return answer;
  }
  HRESULT answer = S_OK;
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  std::vector<Got> Take() {
    std::lock_guard<std::mutex> l(lock);
    return std::move(got);
  }
  // Waits (20 s at most) until `n` frames are held, and takes them.
  std::vector<Got> TakeAtLeast(size_t n) {
    std::unique_lock<std::mutex> l(lock);
    arrived.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
    return std::move(got);
  }
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Got> got;
  int announced = 0;
};

class SinkSamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ComApartment com;
    SinkInputInstall();
  }
  void SetUp() override {
    ASSERT_EQ(CCoKSink::Create(&filter, {}), S_OK);
    CComObject<CRecorder>* r = nullptr;
    CComObject<CRecorder>::CreateInstance(&r);
    recorder = r;
    CComObject<COutPin>* o = nullptr;
    CComObject<COutPin>::CreateInstance(&o);
    upstream = o;
    CComQIPtr<IKSinkDS>(filter)->SinkReceiverSet(recorder->GetUnknown(), nullptr, FALSE);
  }
  CComPtr<IPin> Pin(int index) {
    CComPtr<IEnumPins> pins;
    filter->EnumPins(&pins);
    CComPtr<IPin> pin;
    for (int i = 0; i <= index; ++i) {
      pin.Release();
      if (pins->Next(1, &pin, nullptr) != S_OK) return nullptr;
    }
    return pin;
  }
  void Prop(const char16_t* name, const char16_t* value) {
    CComQIPtr<IKProps> props(filter);
    props->PropsSet(CComBSTR(name), CComBSTR(value));
  }
  // The pin's own allocator, committed with buffers of `bytes`.
  CComPtr<IMemAllocator> Allocator(IPin* pin, LONG bytes) {
    CComQIPtr<IMemInputPin> input(pin);
    CComPtr<IMemAllocator> a;
    input->GetAllocator(&a);
    ALLOCATOR_PROPERTIES want{8, bytes, 1, 0}, got{};
    a->SetProperties(&want, &got);
    input->NotifyAllocator(a, FALSE);
    a->Commit();
    committed.push_back(a);
    return a;
  }
  // The stand-in upstream decommits what it committed, as an output pin does
  // when it stops.
  void TearDown() override {
    for (auto& a : committed) a->Decommit();
  }
  std::vector<CComPtr<IMemAllocator>> committed;
  HRESULT Push(IPin* pin, IMemAllocator* a, const void* data, LONG bytes, REFERENCE_TIME* start,
               REFERENCE_TIME* stop) {
    CComPtr<IMediaSample> s;
    if (FAILED(a->GetBuffer(&s, nullptr, nullptr, 0))) return E_FAIL;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memcpy(p, data, bytes);
    s->SetActualDataLength(bytes);
    s->SetTime(start, stop);
    return CComQIPtr<IMemInputPin>(pin)->Receive(s);
  }
  CComPtr<IBaseFilter> filter;
  CComPtr<CComObject<CRecorder>> recorder;
  CComPtr<IPin> upstream;
};

TEST_F(SinkSamples, VideoTimesBreaksShortSamplesAndAlpha) {
  CComPtr<IPin> video = Pin(0);
  CMediaType type = VideoType(MEDIASUBTYPE_RGB32, 6, 4, 0);  // no frame time
  ASSERT_EQ(video->ReceiveConnection(upstream, &type), S_OK);
  const LONG image = 6 * 4 * 4;
  auto a = Allocator(video, image);
  ASSERT_EQ(filter->Run(0), S_OK);
  std::vector<BYTE> pic(image, 7);
  struct Case {
    REFERENCE_TIME start, stop;
    LONG bytes;
    bool delivered;
    REFERENCE_TIME outStart, outStop;
    bool brk;
  } cases[] = {
      {0, 0, image, true, 0, 1, true},                  // no times, first after the segment
      {-500000, -400001, image, false, 0, 0, false},    // ends before -40 ms
      {-300000, -100000, image, false, 0, 0, false},    // both negative
      {-100000, 100000, image, true, 0, 100000, false},
      {400000, 800000, image - 1, false, 0, 0, false},  // one byte short of the picture
      {800000, 1200000, image, true, 800000, 1200000, false},
  };
  for (const Case& c : cases) {
    REFERENCE_TIME s = c.start, e = c.stop;
    EXPECT_EQ(Push(video, a, pic.data(), c.bytes, &s, &e), S_OK);
    auto got = recorder->Take();
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.start;
    if (!c.delivered) continue;
    EXPECT_EQ(got[0].channel, u"Video");
    EXPECT_EQ(got[0].time.rtStartTime, c.outStart);
    EXPECT_EQ(got[0].time.rtEndTime, c.outStop);
    EXPECT_EQ((got[0].time.eFFlags & eKFF_Break) != 0, c.brk);
    EXPECT_EQ(got[0].props.vidProps.nHeight, 4);
    // The rate falls back to 29.97 without a frame time in the type.
    if (c.outStop == 1) EXPECT_NEAR(got[0].props.vidProps.dblRate, 29.97, 0.01);
    ASSERT_EQ(got[0].video.size(), static_cast<size_t>(image));
    for (LONG i = 0; i < image; ++i) ASSERT_EQ(got[0].video[i], i % 4 == 3 ? 255 : 7) << i;
  }
  CComQIPtr<IKProps> props(filter);
  CComBSTR shortCount;
  props->PropsGet(CComBSTR(u"stat::sink.short_video"), &shortCount);
  EXPECT_EQ(std::u16string(shortCount ? shortCount.m_str : u""), u"1");
  filter->Stop();
  a->Decommit();
}

TEST_F(SinkSamples, AudioCountsPerPinAndSegments) {
  CComPtr<IPin> first = Pin(1);
  CMediaType type = AudioType(2, 48000, 16);
  ASSERT_EQ(first->ReceiveConnection(upstream, &type), S_OK);
  CComPtr<IPin> second = Pin(2);  // made by the first connection
  ASSERT_TRUE(second);
  CComObject<COutPin>* o = nullptr;
  CComObject<COutPin>::CreateInstance(&o);
  CComPtr<IPin> upstream2(o);
  CMediaType other = AudioType(2, 44100, 16);
  EXPECT_EQ(second->ReceiveConnection(upstream2, &other), VFW_E_TYPE_NOT_ACCEPTED);  // another rate
  ASSERT_EQ(second->ReceiveConnection(upstream2, &type), S_OK);
  const LONG block = 480 * 4;
  auto a1 = Allocator(first, block);
  auto a2 = Allocator(second, block);
  ASSERT_EQ(filter->Run(0), S_OK);
  std::vector<BYTE> pcm(block, 1);
  // Jittering sample times; both pins start at 0 and count on their own.
  const REFERENCE_TIME jitter[] = {0, 103000, 196000, 305000};
  for (int i = 0; i < 4; ++i) {
    REFERENCE_TIME s = jitter[i], e = s + 100000;
    ASSERT_EQ(Push(first, a1, pcm.data(), block, &s, &e), S_OK);
    s = jitter[i];
    e = s + 100000;
    ASSERT_EQ(Push(second, a2, pcm.data(), block, &s, &e), S_OK);
  }
  auto got = recorder->Take();
  ASSERT_EQ(got.size(), 8u);
  int n1 = 0, n2 = 0;
  for (const Got& g : got) {
    int& n = g.channel == u"Audio 1" ? n1 : n2;
    EXPECT_EQ(g.time.rtStartTime, n * 100000) << std::string(g.channel.begin(), g.channel.end());
    EXPECT_EQ(g.time.rtEndTime, (n + 1) * 100000);
    EXPECT_EQ(g.audio.size(), static_cast<size_t>(block));
    ++n;
  }
  EXPECT_EQ(n1, 4);
  EXPECT_EQ(n2, 4);
  // A new segment re-anchors the count.
  CComQIPtr<IPin>(first)->NewSegment(10000000, 20000000, 1.0);
  REFERENCE_TIME s = 0, e = 100000;
  ASSERT_EQ(Push(first, a1, pcm.data(), block, &s, &e), S_OK);
  got = recorder->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].time.rtStartTime, 10000000);
  EXPECT_TRUE(got[0].time.eFFlags & eKFF_Break);
  filter->Stop();
}

TEST_F(SinkSamples, AudioDelayLine) {
  Prop(u"audio.delay", u"0.01");
  CComPtr<IPin> pin = Pin(1);
  CMediaType type = AudioType(2, 48000, 16);
  ASSERT_EQ(pin->ReceiveConnection(upstream, &type), S_OK);
  const LONG block = 480 * 4;
  auto a = Allocator(pin, block);
  ASSERT_EQ(filter->Run(0), S_OK);
  for (int i = 1; i <= 3; ++i) {
    std::vector<BYTE> pcm(block, static_cast<BYTE>(i));
    REFERENCE_TIME s = 0, e = 0;
    ASSERT_EQ(Push(pin, a, pcm.data(), block, &s, &e), S_OK);
  }
  auto got = recorder->Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].audio, std::vector<BYTE>(block, 0));  // the delay's silence
  EXPECT_EQ(got[1].audio, std::vector<BYTE>(block, 1));
  EXPECT_EQ(got[2].audio, std::vector<BYTE>(block, 2));
  filter->Stop();
}

TEST_F(SinkSamples, PausedReceiveWaitsForRunStopOrFlush) {
  CComPtr<IPin> video = Pin(0);
  CMediaType type = VideoType(Fourcc("UYVY"), 8, 2, 400000);
  ASSERT_EQ(video->ReceiveConnection(upstream, &type), S_OK);
  auto a = Allocator(video, 32);
  std::vector<BYTE> pic(32, 16);
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    ASSERT_EQ(filter->Pause(), S_OK);
    auto done = std::async(std::launch::async, [&] {
      REFERENCE_TIME s = 0, e = 400000;
      return Push(video, a, pic.data(), 32, &s, &e);
    });
    // The sample is delivered, then waits.
    EXPECT_FALSE(recorder->TakeAtLeast(1).empty());
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    if (how == 0) filter->Run(0);
    if (how == 1) filter->Stop();
    if (how == 2) {
      video->BeginFlush();
      EXPECT_EQ(done.get(), S_OK);
      video->EndFlush();
      filter->Stop();
      continue;
    }
    EXPECT_EQ(done.get(), S_OK);
    if (how == 0) {
      // After the run the next frame starts a segment.
      REFERENCE_TIME s = 400000, e = 800000;
      ASSERT_EQ(Push(video, a, pic.data(), 32, &s, &e), S_OK);
      auto got = recorder->Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].time.eFFlags & eKFF_Break);
      filter->Stop();
    }
  }
}

// Three pins' streaming threads push while the filter runs, pauses, flushes
// a pin, rebinds its receiver and stops, with and without the packer (whose
// thread the stops reset): every frame reaches a receiver on its pin's
// channel, and nothing hangs.
TEST_F(SinkSamples, StreamingThreadsRaceStateChangesAndRebinding) {
  CComPtr<IPin> video = Pin(0);
  CMediaType vt = VideoType(Fourcc("UYVY"), 8, 2, 400000);
  ASSERT_EQ(video->ReceiveConnection(upstream, &vt), S_OK);
  CMediaType at = AudioType(2, 48000, 16);
  CComPtr<IPin> audio1 = Pin(1);
  ASSERT_EQ(audio1->ReceiveConnection(upstream, &at), S_OK);
  CComPtr<IPin> audio2 = Pin(2);
  ASSERT_EQ(audio2->ReceiveConnection(upstream, &at), S_OK);
  CComPtr<IMemAllocator> allocators[3] = {Allocator(video, 32), Allocator(audio1, 1920 * 4),
                                          Allocator(audio2, 1920 * 4)};
  IPin* pins[3] = {video, audio1, audio2};
  const LONG bytes[3] = {32, 1920 * 4, 1920 * 4};
  CComObject<CRecorder>* other = nullptr;
  CComObject<CRecorder>::CreateInstance(&other);
  CComPtr<CComObject<CRecorder>> second(other);
  std::atomic<bool> done{false};
  std::vector<std::thread> streams;
  for (int k = 0; k < 3; ++k)
    streams.emplace_back([&, k] {
      std::vector<BYTE> data(static_cast<size_t>(bytes[k]), 16);
      for (int64_t n = 0; !done.load(); ++n) {
        REFERENCE_TIME s = (n % 50) * 400000, e = s + 400000;
        Push(pins[k], allocators[k], data.data(), bytes[k], &s, &e);
      }
    });
  CComQIPtr<IKSinkDS> binding(filter);
  for (int round = 0; round < 24; ++round) {
    Prop(u"video.correct-fps", round % 2 ? u"true" : u"false");
    ASSERT_EQ(filter->Run(0), S_OK);
    std::this_thread::yield();
    binding->SinkReceiverSet((round % 3 ? second : recorder)->GetUnknown(), nullptr, FALSE);
    filter->Pause();
    pins[round % 3]->BeginFlush();
    pins[round % 3]->EndFlush();
    filter->Run(0);
    filter->Stop();
  }
  done = true;
  for (auto& t : streams) t.join();
  std::vector<Got> got = recorder->Take(), more = second->Take();
  got.insert(got.end(), more.begin(), more.end());
  for (const Got& g : got)
    EXPECT_TRUE(g.channel == u"Video" || g.channel == u"Audio 1" || g.channel == u"Audio 2") << std::string(g.channel.begin(), g.channel.end());
}

TEST_F(SinkSamples, RefusedStatesAndReceiveMultiple) {
  CComPtr<IPin> video = Pin(0);
  CComQIPtr<IMemInputPin> input(video);
  CMediaType type = VideoType(Fourcc("UYVY"), 8, 2, 400000);
  CComPtr<IMediaSample> none;
  {
    CComPtr<IMemAllocator> a;
    input->GetAllocator(&a);
    ALLOCATOR_PROPERTIES want{2, 32, 1, 0}, got{};
    a->SetProperties(&want, &got);
    a->Commit();
    a->GetBuffer(&none, nullptr, nullptr, 0);
    EXPECT_EQ(input->Receive(none), VFW_E_NOT_CONNECTED);
    none.Release();
    a->Decommit();
  }
  ASSERT_EQ(video->ReceiveConnection(upstream, &type), S_OK);
  auto a = Allocator(video, 32);
  CComPtr<IMediaSample> s[3];
  for (auto& x : s) {
    ASSERT_EQ(a->GetBuffer(&x, nullptr, nullptr, 0), S_OK);
    x->SetActualDataLength(32);
  }
  EXPECT_EQ(input->Receive(s[0]), VFW_E_WRONG_STATE);
  ASSERT_EQ(filter->Run(0), S_OK);
  IMediaSample* list[3] = {s[0], s[1], s[2]};
  LONG done = 0;
  EXPECT_EQ(input->ReceiveMultiple(list, 3, &done), S_OK);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(recorder->Take().size(), 3u);
  video->BeginFlush();
  EXPECT_EQ(input->Receive(s[0]), S_FALSE);
  video->EndFlush();
  // A sample carrying a type the pin refuses.
  CMediaType nv12 = VideoType(Fourcc("NV12"), 8, 2, 400000);
  s[1]->SetMediaType(&nv12);
  EXPECT_EQ(input->Receive(s[1]), VFW_E_INVALIDMEDIATYPE);
  filter->Stop();
  EXPECT_EQ(video->Disconnect(), S_OK);
  EXPECT_EQ(video->Disconnect(), S_FALSE);
}

std::vector<std::u16string> PinNames(IBaseFilter* filter) {
  std::vector<std::u16string> names;
  CComPtr<IEnumPins> pins;
  filter->EnumPins(&pins);
  for (CComPtr<IPin> pin; pins->Next(1, &pin, nullptr) == S_OK; pin.Release()) {
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    names.push_back(info.achName);
  }
  return names;
}

// Connecting the last audio pin adds one; a disconnect removes the last pin
// only when it and the one before it are both free at that moment (the pin
// disconnecting still counts as connected), one pin per disconnect.
TEST_F(SinkSamples, FreeAudioPinsAreTrimmedOnDisconnect) {
  CMediaType at = AudioType(2, 48000, 16);
  CComPtr<IPin> a1 = Pin(1);
  ASSERT_EQ(a1->ReceiveConnection(upstream, &at), S_OK);
  CComPtr<IPin> a2 = Pin(2);
  ASSERT_EQ(a2->ReceiveConnection(upstream, &at), S_OK);
  CComPtr<IPin> a3 = Pin(3);
  ASSERT_TRUE(a3);
  EXPECT_EQ(PinNames(filter), (std::vector<std::u16string>{u"Video", u"Audio 1", u"Audio 2", u"Audio 3"}));

  ASSERT_EQ(a2->Disconnect(), S_OK);  // Audio 2 counted as connected: nothing trimmed
  EXPECT_EQ(PinNames(filter).size(), 4u);
  ASSERT_EQ(a1->Disconnect(), S_OK);  // Audio 2 and 3 free: Audio 3 goes
  EXPECT_EQ(PinNames(filter), (std::vector<std::u16string>{u"Video", u"Audio 1", u"Audio 2"}));
  // The trimmed pin lives on for whoever holds it, with no filter.
  PIN_INFO info{};
  ASSERT_EQ(a3->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, nullptr);
  EXPECT_EQ(std::u16string(info.achName), u"Audio 3");
  EXPECT_EQ(a3->QueryAccept(&at), S_FALSE);
  EXPECT_EQ(a1->Disconnect(), S_FALSE);  // not connected: nothing more
  EXPECT_EQ(PinNames(filter).size(), 3u);

  // Connected again, the set grows by the count: a new "Audio 3".
  ASSERT_EQ(a2->ReceiveConnection(upstream, &at), S_OK);
  EXPECT_EQ(PinNames(filter), (std::vector<std::u16string>{u"Video", u"Audio 1", u"Audio 2", u"Audio 3"}));
  CComPtr<IPin> fresh = Pin(3);
  EXPECT_FALSE(ComObjectsEqual(fresh, a3));
  EXPECT_EQ(fresh->QueryAccept(&at), S_OK);
  // Running, a disconnect is refused before anything is trimmed.
  ASSERT_EQ(filter->Run(0), S_OK);
  EXPECT_EQ(a2->Disconnect(), VFW_E_NOT_STOPPED);
  filter->Stop();
  EXPECT_EQ(PinNames(filter).size(), 4u);
}

class ATL_NO_VTABLE CTestClock : public CComObjectRootEx<CComMultiThreadModel>, public IReferenceClock {
 public:
  BEGIN_COM_MAP(CTestClock)
  COM_INTERFACE_ENTRY(IReferenceClock)
  END_COM_MAP()
  STDMETHODIMP GetTime(REFERENCE_TIME* t) override {
    *t = 0;
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return E_NOTIMPL; }
};

ULONG Count(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// The filter's clock and a holder of the filter: the new one referenced,
// the old one released, the same one again unchanged.
TEST_F(SinkSamples, SyncSourceAndFilterHolderCounts) {
  CComObject<CTestClock>* made = nullptr;
  CComObject<CTestClock>::CreateInstance(&made);
  CComPtr<IReferenceClock> clock(made);
  const ULONG alone = Count(clock);
  EXPECT_EQ(filter->SetSyncSource(clock), S_OK);
  EXPECT_EQ(Count(clock), alone + 1);
  CComPtr<IReferenceClock> back;
  ASSERT_EQ(filter->GetSyncSource(&back), S_OK);
  EXPECT_EQ(back.p, clock.p);
  back.Release();
  EXPECT_EQ(filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(Count(clock), alone);
  ASSERT_EQ(filter->GetSyncSource(&back), S_OK);
  EXPECT_EQ(back.p, nullptr);

  CComPtr<IBaseFilter> holder;
  const ULONG held = Count(filter);
  SinkFilterRefAssign(holder, filter);
  EXPECT_EQ(Count(filter), held + 1);
  SinkFilterRefAssign(holder, filter);
  EXPECT_EQ(Count(filter), held + 1);
  SinkFilterRefAssign(holder, nullptr);
  EXPECT_EQ(Count(filter), held);
  EXPECT_EQ(holder.p, nullptr);
}

// The packer's callback: a frame goes to the receiver on "Video" with the
// filter as sender; whatever the receiver answers, and for no frame, S_OK.
TEST_F(SinkSamples, PackerCallbackDeliversAndAnswersOk) {
  K_AV_PROPS props{};
  props.vidProps.fccType = eKXCC_UYVY;
  props.vidProps.nWidth = 8;
  props.vidProps.nHeight = 2;
  props.vidProps.dblRate = 25;
  std::vector<BYTE> pic(32, 16);
  CComPtr<IKXFrame> frame;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&props, pic.data(), 0, nullptr, &frame, CComBSTR(u"")), S_OK);
  auto* sink = static_cast<CCoKSink*>(filter.p);
  EXPECT_EQ(SinkFrameDeliver(sink, nullptr, 0, nullptr), S_OK);
  recorder->answer = E_FAIL;
  EXPECT_EQ(SinkFrameDeliver(sink, frame, 7, nullptr), S_OK);
  std::vector<Got> got = recorder->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, u"Video");
  CComQIPtr<IKSinkDS>(filter)->SinkReceiverSet(nullptr, nullptr, FALSE);
  EXPECT_EQ(SinkFrameDeliver(sink, frame, 8, nullptr), S_OK);  // no receiver bound
}

TEST_F(SinkSamples, MjpegOnRequestDecodedToAPicture) {
  CComPtr<IPin> video = Pin(0);
  CMediaType type = VideoType(Fourcc("MJPG"), 320, 180, 400000);
  EXPECT_EQ(video->QueryAccept(&type), S_FALSE);  // only with "accept.mjpg"
  Prop(u"accept.mjpg", u"true");
  ASSERT_EQ(video->ReceiveConnection(upstream, &type), S_OK);
  std::ifstream in(caldre::test::MediaFile("frame.jpg"), std::ios::binary);
  std::vector<char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(jpeg.size(), 100u);
  auto a = Allocator(video, static_cast<LONG>(jpeg.size()));
  ASSERT_EQ(filter->Run(0), S_OK);
  REFERENCE_TIME s = 800000, e = 1200000;
  ASSERT_EQ(Push(video, a, jpeg.data(), static_cast<LONG>(jpeg.size()), &s, &e), S_OK);
  // A cut picture gives no frame and no error.
  s = 1200000, e = 1600000;
  EXPECT_EQ(Push(video, a, jpeg.data(), 64, &s, &e), S_OK);
  auto got = recorder->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].props.vidProps.nWidth, 320);
  EXPECT_EQ(std::abs(got[0].props.vidProps.nHeight), 180);
  EXPECT_EQ(got[0].time.rtStartTime, 800000);
  EXPECT_EQ(got[0].time.tcFrame.eTCFlags, eKTCF_Invalid);
  filter->Stop();
}

}  // namespace

TEST_F(SinkSamples, CorrectFpsGoesThroughThePacker) {
  Prop(u"video.correct-fps", u"true");
  CComPtr<IPin> video = Pin(0);
  CMediaType vt = VideoType(Fourcc("UYVY"), 8, 2, 400000);
  ASSERT_EQ(video->ReceiveConnection(upstream, &vt), S_OK);
  CComPtr<IPin> audio = Pin(1);
  CMediaType at = AudioType(2, 48000, 16);
  ASSERT_EQ(audio->ReceiveConnection(upstream, &at), S_OK);
  auto av = Allocator(video, 32);
  auto aa = Allocator(audio, 1920 * 4);
  ASSERT_EQ(filter->Run(0), S_OK);
  std::vector<BYTE> pic(32, 16);
  int64_t n = 0;
  for (int i = 0; i < 2; ++i) {
    REFERENCE_TIME s = i * 400000, e = s + 400000;
    ASSERT_EQ(Push(video, av, pic.data(), 32, &s, &e), S_OK);
    std::vector<int16_t> pcm;
    for (int k = 0; k < 1920; ++k, ++n) pcm.push_back(static_cast<int16_t>(n)), pcm.push_back(0);
    ASSERT_EQ(Push(audio, aa, pcm.data(), 1920 * 4, &s, &e), S_OK);
  }
  std::vector<Got> got = recorder->TakeAtLeast(2);
  filter->Stop();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].channel, u"Video");
  EXPECT_TRUE(got[0].time.eFFlags & eKFF_Break);
  EXPECT_EQ(got[0].time.rtStartTime, 0);
  EXPECT_EQ(got[0].time.rtEndTime, 400000);
  EXPECT_EQ(got[1].time.rtStartTime, 400000);
  EXPECT_EQ(got[0].props.bLocked, 1);
  // Exactly a slot's samples (the first slot may leave before audio came).
  for (const Got& g : got) EXPECT_TRUE(g.audio.empty() || g.audio.size() == 1920u * 4) << g.audio.size();
  EXPECT_EQ(recorder->announced, 0);  // no announcement on the packer's road
}

// ---- the A/V packer ------------------------------------------------------------

#include <transport/avpacker.h>
#include <runtime/runtimeobj.h>

namespace {

struct Slot {
  K_TIME time;
  std::vector<int16_t> channel0;  // the counter channel
  bool audio = false;
  int64_t syncIdx = -1;           // "kxpacker.sync_idx", -1 when absent
};

// Feeds the packer one video frame and its audio each time a slot leaves,
// two ahead, so the input keeps pace with the output whatever the machine's
// speed; stops feeding after `feed` frames (the source stalls).
class PackerRun {
 public:
  PackerRun(double rate, int feed, int want) : m_rate(rate), m_feed(feed), m_want(want) {
    XMLParse::XMLNodePtr node(u"props", nullptr, nullptr);
    m_node = node;
  }
  static HRESULT Out(void* user, IKXFrame* frame, int64_t, const OLECHAR*) {
    auto* self = static_cast<PackerRun*>(user);
    if (!frame) return S_OK;
    Slot s;
    K_AV_PROPS props{};
    INT samples = 0;
    frame->KXAVPropsGet(&props, &samples);
    frame->KXTimeGet(&s.time);
    INT size = -1;
    const int64_t idx = StoreValueGet(frame, u"kxpacker.sync_idx", &size, -1);
    if (size >= 0) s.syncIdx = idx;
    if (props.vidProps.eVideoFormat == eKVF_Disabled || !props.vidProps.nWidth) return S_OK;  // audio alone
    CComQIPtr<IKFrame_I> f(frame);
    INT cb = 0;
    BYTE* p = nullptr;
    if (f && SUCCEEDED(f->FrameAudioGetBytes(&cb, &p)) && p && props.audProps.nChannels == 2) {
      s.audio = true;
      for (INT i = 0; i + 4 <= cb; i += 4) s.channel0.push_back(*reinterpret_cast<int16_t*>(p + i));
    }
    std::lock_guard<std::mutex> l(self->m_lock);
    if (!(s.time.eFFlags & eKFF_Break) || self->m_slots.empty()) self->m_slots.push_back(std::move(s));
    self->m_changed.notify_all();
    return S_OK;
  }
  void Feed() {
    const double period = 1e7 / m_rate;
    CComPtr<IKXFrame> frame;
    K_AV_PROPS props{};
    props.vidProps.fccType = eKXCC_UYVY;
    props.vidProps.nWidth = 8;
    props.vidProps.nHeight = 2;
    props.vidProps.dblRate = m_rate;
    std::vector<BYTE> pic(32, 16);
    KXFactoryGet()->KXFrameCreateFromMem(&props, pic.data(), 0, nullptr, &frame, CComBSTR(u""));
    K_TIME t{};
    t.rtStartTime = std::llround(m_fed * period);
    t.rtEndTime = std::llround((m_fed + 1) * period);
    frame->KXTimeSet(&t);
    // The audio of this frame's span, its channel 0 a running counter.
    const int64_t upTo = t.rtEndTime * 48000 / 10000000;
    std::vector<int16_t> pcm;
    for (; m_sample < upTo; ++m_sample) {
      pcm.push_back(static_cast<int16_t>(m_sample));
      pcm.push_back(0);
    }
    K_AUD_PROPS a{2, 48000, 16, 0};
    m_packer.PutVideo(frame, 0.0, KXPacker2::kUnset);
    if (m_audio)
      m_packer.PutAudioInterleaved(100000, a, reinterpret_cast<BYTE*>(pcm.data()),
                                   static_cast<int32_t>(pcm.size() * 2), KXPacker2::kUnset);
    ++m_fed;
  }
  std::vector<Slot> Run() {
    m_packer.Init(&Out, this, m_node);
    Feed();
    Feed();
    std::unique_lock<std::mutex> l(m_lock);
    size_t seen = 0;
    while (m_slots.size() < static_cast<size_t>(m_want)) {
      if (!m_changed.wait_for(l, std::chrono::seconds(10), [&] { return m_slots.size() > seen; })) break;
      const size_t now = m_slots.size();
      l.unlock();
      for (; seen < now; ++seen)
        if (m_fed < m_feed) Feed();
      l.lock();
    }
    l.unlock();
    // The statistics as they stood (a reset removes the packer's).
    m_node.Get()->NodeCopyTo(m_stats.Get(), false, eKUT_Update, nullptr);
    m_packer.Reset();
    return m_slots;
  }
  KXPacker2 m_packer;
  XMLParse::XMLNodePtr m_node;
  XMLParse::XMLNodePtr m_stats{u"stats", nullptr, nullptr};
  double m_rate;
  int m_feed, m_want, m_fed = 0;
  bool m_audio = true;  // clear: pictures only
  int64_t m_sample = 0;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Slot> m_slots;
};

TEST(AVPacker, SlotsCarryExactlyTheirAudio) {
  static ComApartment com;
  struct Case {
    double rate;
    int64_t period;  // rounded
    size_t lo, hi;   // samples per slot
  } cases[] = {{30000.0 / 1001, 333667, 1601, 1602}, {25.0, 400000, 1920, 1920}, {50.0, 200000, 960, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    PackerRun run(c.rate, 1000, 40);
    auto slots = run.Run();
    ASSERT_GE(slots.size(), 40u);
    EXPECT_TRUE(slots[0].time.eFFlags & eKFF_Break);
    size_t total = 0;
    int64_t expectNext = -1;
    for (size_t i = 0; i < slots.size(); ++i) {
      SCOPED_TRACE(i);
      const Slot& s = slots[i];
      // Stamps on the slot grid, one after the other.
      const int64_t span = s.time.rtEndTime - s.time.rtStartTime;
      EXPECT_TRUE(span == c.period || span == c.period - 1) << span;
      if (i > 0 && !(s.time.eFFlags & eKFF_SkippedFrame)) EXPECT_EQ(s.time.rtStartTime, slots[i - 1].time.rtEndTime);
      // The first slot may leave before any audio came (the thread starts
      // with the first picture); every later one carries audio.
      if (i == 0 && !s.audio) continue;
      ASSERT_TRUE(s.audio);
      EXPECT_GE(s.channel0.size(), c.lo);
      EXPECT_LE(s.channel0.size(), c.hi);
      total += s.channel0.size();
      // Sample-exact: the counter runs on from slot to slot (silence only
      // where the packer says it had not enough).
      if (s.channel0.front() == 0 && s.channel0.back() == 0) continue;
      if (expectNext >= 0) EXPECT_EQ(static_cast<uint16_t>(s.channel0.front()), static_cast<uint16_t>(expectNext));
      for (size_t k = 1; k < s.channel0.size(); ++k)
        ASSERT_EQ(static_cast<uint16_t>(s.channel0[k] - s.channel0[k - 1]), 1u);
      expectNext = static_cast<uint16_t>(s.channel0.back() + 1);
    }
    // The counts add up to the duration of the slots that carried audio.
    int64_t duration = 0;
    for (const Slot& s : slots)
      if (s.audio) duration += s.time.rtEndTime - s.time.rtStartTime;
    EXPECT_NEAR(static_cast<double>(total), duration * 48000.0 / 1e7, 1.0);
  }
}

TEST(AVPacker, AStalledSourceIsRepeatedWithSilence) {
  PackerRun run(25.0, 4, 12);
  auto slots = run.Run();
  ASSERT_GE(slots.size(), 12u);
  int added = 0;
  for (size_t i = 4; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    if (!(slots[i].time.eFFlags & eKFF_AddedFrame)) continue;
    ++added;
    // Its slot's count: the audio still buffered, then silence.
    EXPECT_EQ(slots[i].channel0.size(), 1920u);
  }
  EXPECT_GE(added, 6);
  EXPECT_GT(XMLParse::NodeAttributeInt64Get(run.m_stats.Get(), u"stat::packer.dup_out", 0), 0);
  // The reset took the packer's statistics away.
  bool found = true;
  XMLParse::NodeAttributeStringGet(run.m_node.Get(), u"stat::packer.dup_out", nullptr, &found);
  EXPECT_FALSE(found);
}

TEST(AVPacker, OneShotCommandsAndLongLowDelay) {
  // A low-delay time above 214748 ms still acts (held in 64 bits).
  PackerRun run(25.0, 1000, 10);
  XMLParse::NodeAttributeDoubleSet(run.m_node.Get(), u"packer.ld_flush_till", 300000.0);
  XMLParse::NodeAttributeDoubleSet(run.m_node.Get(), u"packer.buffer_min", 40.0);  // one frame kept
  XMLParse::NodeAttributeStringSet(run.m_node.Get(), u"packer.flush_frames", u"");
  run.Run();
  EXPECT_GT(XMLParse::NodeAttributeInt64Get(run.m_stats.Get(), u"stat::packer.ld_skip", 0), 0);
  // The audio limits: the minimum at least 20 ms, the maximum 30 ms above "packer.buffer_max".
  EXPECT_DOUBLE_EQ(XMLParse::NodeAttributeDoubleGet(run.m_stats.Get(), u"stat::packer.audio_min", 0), 40.0);
  EXPECT_DOUBLE_EQ(XMLParse::NodeAttributeDoubleGet(run.m_stats.Get(), u"stat::packer.audio_max", 0), 130.0);
  bool found = true;
  XMLParse::NodeAttributeStringGet(run.m_node.Get(), u"packer.flush_frames", nullptr, &found);
  EXPECT_FALSE(found);  // taken once, removed
}

// "packer.av_sync": the first buffered audio sample against the queued time
// of the picture taken, in ms, written once the audio part has a start time.
TEST(AVPacker, AvSyncOnceTheAudioHasAStart) {
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio);
    PackerRun run(25.0, 1000, 8);
    run.m_audio = audio;
    ASSERT_GE(run.Run().size(), 8u);
    bool found = false;
    const double ms = XMLParse::NodeAttributeDoubleGet(run.m_stats.Get(), u"stat::packer.av_sync", 0, &found);
    EXPECT_EQ(found, audio);
    // Both times are on the packer's clock, the audio fed with its picture:
    // within a second either way (a 100-ns figure would be 10,000 times more).
    if (found) EXPECT_LT(std::fabs(ms), 1000.0) << ms;
  }
}

// "packer.sync": the first packer of the process stores its time as the sync
// point in the runtime object's named values, every later one reads it; each
// output frame then tells its place against it in thousandths of a slot.
TEST(AVPacker, SyncPointSharedByThePackersOfTheProcess) {
  StoreValueRemove(nullptr, u"packer.sync_point");
  PackerRun first(25.0, 1000, 6);
  XMLParse::NodeAttributeIntSet(first.m_node.Get(), u"packer.sync", 1);
  auto slots = first.Run();
  const int64_t point = StoreValueGet(nullptr, u"packer.sync_point", nullptr, 0);
  EXPECT_GT(point, 0);
  bool found = false;
  XMLParse::NodeAttributeDoubleGet(first.m_stats.Get(), u"stat::packer.sync_offset", 0, &found);
  EXPECT_TRUE(found);
  ASSERT_GE(slots.size(), 6u);
  for (size_t i = 1; i < slots.size(); ++i) {
    ASSERT_GE(slots[i].syncIdx, 0) << i;
    EXPECT_GT(slots[i].syncIdx, slots[i - 1].syncIdx);
  }
  PackerRun second(50.0, 1000, 4);
  XMLParse::NodeAttributeIntSet(second.m_node.Get(), u"packer.sync", 1);
  second.Run();
  EXPECT_EQ(StoreValueGet(nullptr, u"packer.sync_point", nullptr, 0), point);  // shared, not replaced
  StoreValueRemove(nullptr, u"packer.sync_point");
}

TEST(AVPacker, AFailedThreadStartIsTriedAgain) {
  PackerRun run(25.0, 1000, 5);
  KXPacker2::StartFailSet(true);
  run.m_packer.Init(&PackerRun::Out, &run, run.m_node);
  run.Feed();
  run.Feed();
  EXPECT_GE(run.m_packer.StartFailures(), 1);
  EXPECT_FALSE(run.m_packer.HasPeriod());  // the format stays unset
  KXPacker2::StartFailSet(false);
  auto slots = run.Run();  // the next puts start it
  EXPECT_GE(slots.size(), 5u);
}

}  // namespace
