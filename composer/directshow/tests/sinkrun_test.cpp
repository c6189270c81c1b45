// The graph reader through the sink input's real pins on a media fixture:
// frames at a recording receiver with their times, the sound sample-exact
// (the fixture's counter on channel 0 runs on without a gap), coalesced
// seeks giving a break at the new segment, and PackerStop leaving no thread
// behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <directshow/filechain.h>
#include <dshow/filter.h>
#include <dshow/mediatype.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <directshow/reader.h>
#include <evcode.h>
#include <proptree/nodepath.h>
#include <transport/sinkin.h>
#include <typelib/internal.h>
#include <typelib/playlist.h>

#include "standin.h"
#include "mediacheck.h"
#include "testsupport.h"

namespace {

using caldre::test::MediaFile;

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

// The process's threads by id, with their names.
std::map<int, std::string> ThreadsNow() {
  std::map<int, std::string> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[std::atoi(task.path().filename().c_str())] = name;
  }
  return threads;
}

// The threads of `now` that were not in `before`, leaving out the
// platform's process-wide services (the thread pool's workers, which stay
// idle for a while, and the timer threads, started by their first user and
// kept): what a run started and left running.
std::vector<std::string> ThreadsLeft(const std::map<int, std::string>& before,
                                     const std::map<int, std::string>& now) {
  static const char* const services[] = {"caldre-pool", "caldre-timers", "caldre-timerq"};
  std::vector<std::string> left;
  for (const auto& [tid, name] : now) {
    if (before.count(tid)) continue;
    bool service = false;
    for (const char* s : services) service = service || name == s;
    if (!service) left.push_back(std::to_string(tid) + " " + name);
  }
  return left;
}

// Records what the reader's packer hands on: video frames' times and flags,
// and channel 0 of the audio as 16-bit values.
class ATL_NO_VTABLE COutRecorder : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(COutRecorder)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  struct Video {
    K_TIME time;
    K_VID_PROPS props;
  };
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I* frame) override {
    K_TIME time{};
    K_AV_PROPS props{};
    INT cbA = 0, cbV = 0;
    BYTE *pa = nullptr, *pv = nullptr;
    frame->FrameAllGet(&time, &props, &cbA, &pa, &cbV, &pv);
    std::lock_guard<std::mutex> l(lock);
    if (pv && cbV > 0) {
      video.push_back({time, props.vidProps});
      audioStart.push_back(counter.size());
      uint32_t w = 0;
      if (cbV >= 4) std::memcpy(&w, pv, 4);
      firstWord.push_back(w);
      audioPerVideo.push_back(pa && props.audProps.nChannels > 0 && props.audProps.nBitsPerSample == 16
                                  ? static_cast<size_t>(cbA / 2 / props.audProps.nChannels)
                                  : 0);
    }
    if (pa && cbA > 0 && props.audProps.nBitsPerSample == 16 && props.audProps.nChannels > 0) {
      const int step = props.audProps.nChannels;
      const auto* s = reinterpret_cast<const int16_t*>(pa);
      for (INT i = 0; i < cbA / 2; i += step) counter.push_back(s[i]);
      if (time.eFFlags & eKFF_Break) audioBreaks.push_back(counter.size());
    }
    changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  template <class Pred>
  bool WaitFor(Pred pred, int ms = 15000) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(); });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Video> video;
  std::vector<int16_t> counter;
  std::vector<size_t> audioBreaks;
  std::vector<size_t> audioPerVideo;  // samples carried by each video frame
  std::vector<size_t> audioStart;     // where in `counter` they begin
  std::vector<uint32_t> firstWord;    // the first four bytes of each picture
};

class SinkRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { static ComApartment com; }
  void SetUp() override { SinkInputInstall(); }
  void TearDown() override { StandInPinsInstall(); }
};

// A graph reader of a fixture with its parameters, started into a recorder
// and playing.
struct ReaderRun {
  CComPtr<IUnknown> reader;
  CComQIPtr<IKPacker_I> packer;
  CComQIPtr<IKFile> file;
  CComPtr<IUnknown> hold;
  COutRecorder* r = nullptr;
  HRESULT Start(const char* name, const char16_t* parameters) {
    HRESULT hr = FileReaderDSCreate(&reader);
    if (FAILED(hr)) return hr;
    packer = reader;
    file = reader;
    CComObject<COutRecorder>* made = nullptr;
    CComObject<COutRecorder>::CreateInstance(&made);
    r = made;
    hold = made->GetUnknown();
    hr = file->FileNameSet(CComBSTR(caldre::Utf8ToUtf16(MediaFile(name)).c_str()), CComBSTR(parameters));
    if (FAILED(hr)) return hr;
    hr = packer->PackerStart(hold);
    return FAILED(hr) ? hr : file->FilePlayStart();
  }
};

TEST_F(SinkRun, ReaderPlaysThroughTheSinkWithTimesSoundAndSeeks) {
  // A thread made and joined first: the sanitizers' runtimes start a thread
  // of their own when a program makes its first, which is no thread of the
  // reader's (seen when this test runs first).
  std::thread([] {}).join();
  const std::map<int, std::string> threadsBefore = ThreadsNow();
  {
    ReaderRun run;
    ASSERT_EQ(run.Start("mpeg4.avi", u"file-type='AVI' splitter='AVI Splitter' videodecoder='AVI Decompressor'"), S_OK);
    COutRecorder* r = run.r;
    CComQIPtr<IKFile>& file = run.file;
    CComQIPtr<IKPacker_I>& packer = run.packer;
    // The whole file: 50 frames at 25p and 96000 samples.
    EXPECT_TRUE(r->WaitFor([&] { return r->video.size() >= 50 && r->counter.size() >= 96000; }));
    {
      std::lock_guard<std::mutex> l(r->lock);
      ASSERT_GE(r->video.size(), 50u);
      for (size_t i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r->video[i].time.rtStartTime, static_cast<REFERENCE_TIME>(i) * 400000);
        EXPECT_EQ(r->video[i].props.nWidth, 320);
        EXPECT_EQ(std::abs(r->video[i].props.nHeight), 180);
        EXPECT_NEAR(r->video[i].props.dblRate, 25.0, 0.001);
      }
      // Sample-exact: the counter runs on by one.
      ASSERT_GE(r->counter.size(), 96000u);
      for (size_t i = 1; i < 96000; ++i)
        ASSERT_EQ(static_cast<uint16_t>(r->counter[i] - r->counter[i - 1]), 1u) << i;
      r->video.clear();
      r->audioBreaks.clear();
    }
    // Coalesced seeks: only the newest is used; the frames after it start a segment there.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(file->FilePosSet(0.04 * i, 0), S_OK);
    EXPECT_EQ(file->FilePosSet(1.0, 0), S_OK);
    EXPECT_TRUE(r->WaitFor([&] {
      for (auto& v : r->video)
        if ((v.time.eFFlags & eKFF_Break) && v.time.rtStartTime >= 10000000 - 400000) return true;
      return false;
    }));
    EXPECT_EQ(packer->PackerStop(), S_OK);
  }
  // Nothing the run started is left running. The reader joins its threads
  // before PackerStop returns; the kernel may list an ended thread a moment
  // longer, and no signal tells when it is gone, so the list is read again.
  std::vector<std::string> left = ThreadsLeft(threadsBefore, ThreadsNow());
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = ThreadsLeft(threadsBefore, ThreadsNow());
  }
  EXPECT_TRUE(left.empty()) << "left running: " << ::testing::PrintToString(left);
}

// Files of other rates through the automatic path: every picture on its
// slot of the file's rate, the counter channel sample-exact.
TEST_F(SinkRun, FixturesOfEachRatePlayWithExactTimesAndSound) {
  struct Case {
    const char* file;
    double rate;
    size_t frames, samples;  // at least, from the start
  } cases[] = {{"h264.mov", 25.0, 100, 192000},
               {"df2997.mov", 30000.0 / 1001, 89, 142000},
               {"h264_50p8.mov", 50.0, 100, 96000}};  // 8 channels
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ReaderRun run;
    ASSERT_EQ(run.Start(c.file, u""), S_OK);
    COutRecorder* r = run.r;
    EXPECT_TRUE(r->WaitFor([&] { return r->video.size() >= c.frames && r->counter.size() >= c.samples; }));
    {
      std::lock_guard<std::mutex> l(r->lock);
      ASSERT_GE(r->video.size(), c.frames);
      const double period = 1e7 / c.rate;
      for (size_t i = 0; i < c.frames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(static_cast<double>(r->video[i].time.rtStartTime), i * period, 1.0);
        EXPECT_NEAR(r->video[i].props.dblRate, c.rate, 0.001);
      }
      ASSERT_GE(r->counter.size(), c.samples);
      for (size_t i = 1; i < c.samples; ++i)
        ASSERT_EQ(static_cast<uint16_t>(r->counter[i] - r->counter[i - 1]), 1u) << i;
    }
    EXPECT_EQ(run.packer->PackerStop(), S_OK);
  }
}

class CEventsSeen : public CThreadEventReceiver {
 public:
  void OnGraphEventFreed(LONG code, LONG_PTR, LONG_PTR) override {
    std::lock_guard<std::mutex> g(lock);
    codes.push_back(code);
  }
  std::mutex lock;
  std::vector<LONG> codes;
};

// A chain opened on a fixture into a sink with "video.correct-fps" (a queue
// and an audio buffer that hold the whole file), bound to a recorder and
// running.
struct CorrectFpsRun {
  CKFileChain chain;
  CEventsSeen events;
  CComQIPtr<IKProps> props;
  CComQIPtr<IKSinkDS> binding;
  CComPtr<IUnknown> hold;
  COutRecorder* r = nullptr;
  HRESULT Start(const char* file) {
    chain.DecodeNodeSet(XMLParse::XMLNodePtr(u"decode", nullptr, nullptr));
    chain.FileNameSet(caldre::Utf8ToUtf16(MediaFile(file)));
    HRESULT hr = chain.Open(&events);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    props = chain.Sink();
    binding = chain.Sink();
    if (!props || !binding) return E_NOINTERFACE;
    if (props->PropsSet(CComBSTR(u"video.correct-fps"), CComBSTR(u"true")) != S_OK ||
        props->PropsSet(CComBSTR(u"packer.buffer_max"), CComBSTR(u"4000")) != S_OK)
      return E_FAIL;
    CComObject<COutRecorder>* made = nullptr;
    CComObject<COutRecorder>::CreateInstance(&made);
    hold = made->GetUnknown();
    r = made;
    hr = binding->SinkReceiverSet(static_cast<IKReceiver_I*>(r), nullptr, FALSE);
    return FAILED(hr) ? hr : chain.Control().StateSet(State_Running, 5000, false);
  }
  // "stat::packer.audio_not_enough": the frames the packer gave silence.
  int NotEnough() {
    CComBSTR silent;
    props->PropsGet(CComBSTR(u"stat::packer.audio_not_enough"), &silent);
    return silent ? std::stoi(std::string(silent.m_str, silent.m_str + silent.Length())) : 0;
  }
};

// "video.correct-fps" on a graph the chain built for a 50p file with 8
// channels: every frame leaves on a slot of the period (a slot the output
// thread missed on a loaded machine marks the next frame skipped) with
// exactly its slot's samples, the counter channel running on from frame to
// frame wherever the packer gave no silence. The queue and the audio buffer
// hold the whole file, so a decoder running ahead of the slots loses nothing.
TEST_F(SinkRun, CorrectFpsPutsAGraphDecodedFileOnItsSlots) {
  CorrectFpsRun run;
  ASSERT_EQ(run.Start("h264_50p8.mov"), S_OK);
  CKFileChain& chain = run.chain;
  COutRecorder* r = run.r;
  const size_t want = 80;  // of the 100 frames
  EXPECT_TRUE(r->WaitFor([&] { return r->video.size() >= want; }, 30000));
  const int notEnough = run.NotEnough();
  chain.StopGraph(500, true);
  {
    std::lock_guard<std::mutex> l(r->lock);
    ASSERT_GE(r->video.size(), want);
    EXPECT_TRUE(r->video[0].time.eFFlags & eKFF_Break);
    size_t audioFrom = 0;  // the first frame may leave before its audio came
    while (audioFrom < want && r->audioPerVideo[audioFrom] == 0) ++audioFrom;
    ASSERT_LT(audioFrom, size_t{3});
    int64_t lastSlot = 0;
    size_t breaks = 0;
    for (size_t i = 1; i < want; ++i) {
      SCOPED_TRACE(i);
      const K_TIME& t = r->video[i].time;
      const int64_t since = t.rtStartTime - r->video[0].time.rtStartTime;
      EXPECT_EQ(since % 200000, 0);  // on the grid
      const int64_t slot = since / 200000;
      if (t.eFFlags & eKFF_SkippedFrame) EXPECT_GT(slot, lastSlot + 1);
      else EXPECT_EQ(slot, lastSlot + 1);
      lastSlot = slot;
      EXPECT_EQ(t.rtEndTime - t.rtStartTime, 200000);
      EXPECT_FALSE(t.eFFlags & eKFF_AddedFrame);
      EXPECT_NEAR(r->video[i].props.dblRate, 50.0, 0.001);
      if (i < audioFrom) continue;
      EXPECT_EQ(r->audioPerVideo[i], 960u);
      // Within the frame the counter runs on; from the frame before it too,
      // unless one of them is the packer's silence.
      const size_t a = r->audioStart[i];
      const bool silence = r->counter[a] == 0 && r->counter[a + 959] == 0;
      if (!silence)
        for (size_t k = a + 1; k < a + 960; ++k)
          ASSERT_EQ(static_cast<uint16_t>(r->counter[k] - r->counter[k - 1]), 1u) << k - a;
      if (i > audioFrom && !silence && static_cast<uint16_t>(r->counter[a] - r->counter[a - 1]) != 1u) ++breaks;
    }
    // Silence only where the packer counted it; the counter broken from one
    // frame to the next no more often than that.
    EXPECT_LE(breaks, static_cast<size_t>(notEnough)) << "frames whose audio does not continue the one before";
  }
  chain.GraphChainClose();
}

// How much of a file's counter channel (sample k carries k mod 65536 -
// 32768) a recording holds, from the first sample on, each once and in
// order: the frames the packer filled with silence are left out, zeros
// after the file's end (the last frame's padding, silence) are allowed.
// `next` is the file's sample expected next; `wrong` the first place where
// something else came (none: npos); `silences` the silent frames.
struct CounterWalk {
  int64_t next = 0;
  size_t wrong = std::string::npos;
  int silences = 0;
};
CounterWalk WalkFileCounter(const COutRecorder& r, int64_t samples) {
  CounterWalk w;
  std::vector<bool> silence(r.counter.size(), false);
  for (size_t i = 0; i < r.video.size(); ++i) {
    const size_t a = r.audioStart[i], n = r.audioPerVideo[i];
    if (n == 0 || a + n > r.counter.size()) continue;
    bool zero = true;
    for (size_t k = a; k < a + n && zero; ++k) zero = r.counter[k] == 0;
    if (!zero) continue;
    ++w.silences;
    for (size_t k = a; k < a + n; ++k) silence[k] = true;
  }
  for (size_t k = 0; k < r.counter.size(); ++k) {
    if (silence[k]) continue;
    const int16_t want = w.next == samples ? 0 : static_cast<int16_t>(w.next % 65536 - 32768);
    if (r.counter[k] != want) {
      w.wrong = k;
      break;
    }
    if (w.next < samples) ++w.next;
  }
  return w;
}

// The whole of a graph-decoded file through the "video.correct-fps" packer
// is sample-exact: the counter channel of every frame that leaves (the
// audio-only frames before the first picture, then each slot's) is the
// file's samples 0 to n - 1, each once and in order, wherever the packer
// gave a frame silence. What a decoder running ahead gave before the first
// slot stays (a file's audio is no latency to trim), and the last partial
// frame's samples leave after the stream's end, padded with silence. The
// run is stopped only once the whole file came (or something else came in
// its place): a slot that finds no audio gives silence and keeps what the
// buffer holds, so a graph that falls behind on a loaded machine delays
// the sound's end by as many slots, and stopping after a count of frames
// would cut the delayed end off.
TEST_F(SinkRun, CorrectFpsCarriesEverySampleOfTheFile) {
  struct Case {
    const char* file;
    int64_t period;   // 100-ns units
    int64_t samples;  // of the file
  } cases[] = {{"h264_50p8.mov", 200000, 96000}, {"df2997.mov", 333667, 144000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CorrectFpsRun run;
    ASSERT_EQ(run.Start(c.file), S_OK);
    COutRecorder* r = run.r;
    EXPECT_TRUE(r->WaitFor(
        [&] {
          const CounterWalk w = WalkFileCounter(*r, c.samples);
          return w.next == c.samples || w.wrong != std::string::npos;
        },
        30000));
    // The recorder let go first: every frame it holds was filled (and any
    // silence counted) before the count is read.
    run.binding->SinkReceiverSet(nullptr, nullptr, FALSE);
    const int notEnough = run.NotEnough();
    run.chain.StopGraph(500, true);
    {
      std::lock_guard<std::mutex> l(r->lock);
      const double perFrame = c.period * 48000.0 / 1e7;
      for (size_t i = 0; i < r->video.size(); ++i) {
        const size_t a = r->audioStart[i], n = r->audioPerVideo[i];
        ASSERT_LE(a + n, r->counter.size());
        if (n == 0) continue;
        EXPECT_LE(std::fabs(static_cast<double>(n) - perFrame), 1.0) << "frame " << i;
      }
      const CounterWalk w = WalkFileCounter(*r, c.samples);
      if (w.wrong != std::string::npos)
        ADD_FAILURE() << "sample " << w.next << " of the file expected, " << r->counter[w.wrong] << " came at "
                      << w.wrong << " of " << r->counter.size();
      EXPECT_EQ(w.next, c.samples);
      EXPECT_LE(w.silences, notEnough);
    }
    run.chain.GraphChainClose();
  }
}

// A counting source on the platform's bases: one output pin of a type it
// was made with, its samples pushed by the test (the frame number in a
// picture's first four bytes, a running sample counter on audio channel 0).
class CCountPin : public CBaseOutputPin {
 public:
  CCountPin(IUnknown* owner, IBaseFilter* filter, CComAutoCriticalSection* lock, const WCHAR* name,
            const CMediaType& type, LONG bytes)
      : CBaseOutputPin(owner, filter, lock, name, PINDIR_OUTPUT), m_type(type), m_bytes(bytes) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT MediaTypeAt(LONG i, CMediaType* type) override {
    if (i) return S_FALSE;
    *type = m_type;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    ALLOCATOR_PROPERTIES want{std::max<LONG>(request->cBuffers, 8), std::max(request->cbBuffer, m_bytes), 1, 0}, got{};
    return allocator->SetProperties(&want, &got);
  }
  HRESULT Push(const void* data, LONG bytes, REFERENCE_TIME start, REFERENCE_TIME stop) {
    CComPtr<IMediaSample> sample;
    HRESULT hr = GetDeliveryBuffer(&sample);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    if (sample->GetSize() < bytes) return E_UNEXPECTED;
    std::memcpy(p, data, static_cast<size_t>(bytes));
    sample->SetActualDataLength(bytes);
    sample->SetTime(&start, &stop);
    return Deliver(sample);
  }

 private:
  CMediaType m_type;
  LONG m_bytes;
};

class ATL_NO_VTABLE CCountingSource : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CCountingSource, &GUID_NULL>,
                                      public CBaseFilter<CCountingSource>,
                                      public IBaseFilterImpl<CCountingSource> {
 public:
  BEGIN_COM_MAP(CCountingSource)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  CCountPin* Add(const WCHAR* name, const CMediaType& type, LONG bytes) {
    pins.emplace_back(new CCountPin(GetUnknown(), this, &m_stateLock, name, type, bytes));
    return pins.back().get();
  }
  HRESULT PinAt(LONG index, IPin** pin) {
    if (index < 0 || static_cast<size_t>(index) >= pins.size()) return S_FALSE;
    *pin = pins[index].get();
    (*pin)->AddRef();
    return S_OK;
  }
  std::vector<std::unique_ptr<CCountPin>> pins;
};

// The counting source into a sink with "video.correct-fps" at 29.97: every
// picture leaves once, in order, on its slot, with exactly its slot's
// samples (1601 and 1602 adding up to the exact duration) and the counter
// running on; the pictures' input times jitter by up to 3 ms and the audio
// comes in 20 ms blocks.
TEST_F(SinkRun, CountingSourceThroughTheCorrectFpsPacker) {
  CComPtr<IBaseFilter> sink;
  ASSERT_EQ(CCoKSink::Create(&sink, {}), S_OK);
  CComQIPtr<IKProps> props(sink);
  ASSERT_TRUE(props);
  props->PropsSet(CComBSTR(u"video.correct-fps"), CComBSTR(u"true"));
  props->PropsSet(CComBSTR(u"packer.buffer_max"), CComBSTR(u"4000"));
  CComObject<COutRecorder>* made = nullptr;
  CComObject<COutRecorder>::CreateInstance(&made);
  CComPtr<IUnknown> hold(made->GetUnknown());
  COutRecorder* r = made;
  CComQIPtr<IKSinkDS>(sink)->SinkReceiverSet(static_cast<IKReceiver_I*>(r), nullptr, FALSE);

  const REFERENCE_TIME period = 333667;
  CMediaType vt;
  MediaTypeInit(&vt, MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
  VIDEOINFOHEADER v{};
  v.AvgTimePerFrame = period;
  v.bmiHeader.biSize = sizeof(v.bmiHeader);
  v.bmiHeader.biWidth = 8;
  v.bmiHeader.biHeight = 2;
  v.bmiHeader.biBitCount = 16;
  v.bmiHeader.biCompression = MAKEFOURCC('U', 'Y', 'V', 'Y');
  v.bmiHeader.biSizeImage = 32;
  vt.formattype = FORMAT_VideoInfo;
  vt.FormatSet(&v, sizeof(v));
  CMediaType at;
  MediaTypeInit(&at, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = 2;
  w.nSamplesPerSec = 48000;
  w.wBitsPerSample = 16;
  w.nBlockAlign = 4;
  w.nAvgBytesPerSec = 192000;
  at.formattype = FORMAT_WaveFormatEx;
  at.FormatSet(&w, sizeof(w));

  CComObject<CCountingSource>* source = nullptr;
  CComObject<CCountingSource>::CreateInstance(&source);
  CComPtr<IBaseFilter> sourceHeld(source);
  CCountPin* video = source->Add(u"Video", vt, 32);
  CCountPin* audio = source->Add(u"Audio", at, 960 * 4);
  auto* self = static_cast<CCoKSink*>(static_cast<IBaseFilterImpl<CCoKSink>*>(sink.p));
  CComPtr<IPin> sinkVideo, sinkAudio;
  self->PinAt(0, &sinkVideo);
  self->PinAt(1, &sinkAudio);
  ASSERT_EQ(video->Connect(sinkVideo, &vt), S_OK);
  ASSERT_EQ(audio->Connect(sinkAudio, &at), S_OK);
  ASSERT_EQ(sink->Run(0), S_OK);
  ASSERT_EQ(sourceHeld->Run(0), S_OK);
  ASSERT_EQ(video->Active(), S_OK);  // the pins' allocators committed, as a streaming filter's are
  ASSERT_EQ(audio->Active(), S_OK);

  const int frames = 60;
  int64_t sample = 0;
  auto feed = [&](int i) {
    std::vector<BYTE> pic(32, 16);
    const uint32_t number = static_cast<uint32_t>(i);
    std::memcpy(pic.data(), &number, 4);
    const REFERENCE_TIME jitter = ((i * 5) % 7 - 3) * 10000;  // -3..3 ms
    const REFERENCE_TIME start = i * period + (i ? jitter : 0);
    ASSERT_EQ(video->Push(pic.data(), 32, start, start + period), S_OK);
    // The audio up to this picture's end, in 20 ms blocks.
    const int64_t upTo = (i + 1) * period * 48000 / 10000000;
    while (sample + 960 <= upTo + 960) {
      std::vector<int16_t> pcm;
      for (int k = 0; k < 960; ++k, ++sample) pcm.push_back(static_cast<int16_t>(sample)), pcm.push_back(0);
      const REFERENCE_TIME t = (sample - 960) * 10000000 / 48000;
      ASSERT_EQ(audio->Push(pcm.data(), 960 * 4, t, t + 200000), S_OK);
    }
  };
  // The first slot aligns the buffer to the minimum and one frame: the rest
  // comes after it, ahead of the slots.
  feed(0);
  feed(1);
  ASSERT_TRUE(r->WaitFor([&] { return !r->video.empty(); }, 10000));
  for (int i = 2; i < frames; ++i) feed(i);
  const size_t want = 50;
  EXPECT_TRUE(r->WaitFor([&] { return r->video.size() >= want; }, 30000));
  CComBSTR silent;
  props->PropsGet(CComBSTR(u"stat::packer.audio_not_enough"), &silent);
  video->Inactive();
  audio->Inactive();
  sourceHeld->Stop();
  sink->Stop();
  // Connected pins hold each other and the sink holds the recorder: both
  // are let go, so that nothing outlives the test.
  video->Disconnect();
  audio->Disconnect();
  sinkVideo->Disconnect();
  sinkAudio->Disconnect();
  CComQIPtr<IKSinkDS>(sink)->SinkReceiverSet(nullptr, nullptr, FALSE);
  std::lock_guard<std::mutex> l(r->lock);
  ASSERT_GE(r->video.size(), want);
  EXPECT_TRUE(r->video[0].time.eFFlags & eKFF_Break);
  size_t audioFrom = 0;
  while (audioFrom < want && r->audioPerVideo[audioFrom] == 0) ++audioFrom;
  ASSERT_LT(audioFrom, size_t{3});
  size_t breaks = 0, total = 0;
  int64_t span = 0;
  for (size_t i = 0; i < want; ++i) {
    SCOPED_TRACE(i);
    const K_TIME& t = r->video[i].time;
    // Each picture once and in order: lost, repeated and reordered ones show here.
    EXPECT_EQ(r->firstWord[i], i);
    EXPECT_FALSE(t.eFFlags & eKFF_AddedFrame);
    if (i > 0 && !(t.eFFlags & eKFF_SkippedFrame)) EXPECT_EQ(t.rtStartTime, r->video[i - 1].time.rtEndTime);
    const int64_t slot = t.rtEndTime - t.rtStartTime;
    EXPECT_TRUE(slot == period || slot == period - 1) << slot;
    if (i < audioFrom) continue;
    const size_t n = r->audioPerVideo[i];
    EXPECT_TRUE(n == 1601 || n == 1602) << n;
    total += n;
    span += slot;
    const size_t a = r->audioStart[i];
    const bool silence = r->counter[a] == 0 && r->counter[a + n - 1] == 0;
    if (!silence)
      for (size_t k = a + 1; k < a + n; ++k)
        ASSERT_EQ(static_cast<uint16_t>(r->counter[k] - r->counter[k - 1]), 1u) << k - a;
    if (i > audioFrom && !silence && static_cast<uint16_t>(r->counter[a] - r->counter[a - 1]) != 1u) ++breaks;
  }
  EXPECT_NEAR(static_cast<double>(total), span * 48000.0 / 1e7, 1.0);
  // The audio came ahead of the slots: silence at most around the first
  // slot's alignment, and the counter broken no more often than that.
  const int notEnough = silent ? std::stoi(std::string(silent.m_str, silent.m_str + silent.Length())) : 0;
  EXPECT_LE(notEnough, 2);
  EXPECT_LE(breaks, static_cast<size_t>(notEnough));
}

}  // namespace
