// The graph reader through the sink input's real pins on a media fixture:
// frames at a recording receiver with their times, the sound sample-exact
// (the fixture's counter on channel 0 runs on without a gap), coalesced
// seeks giving a break at the new segment, and PackerStop leaving no thread
// behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <directshow/reader.h>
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

int ThreadCount() {
  int n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
  }
  return n;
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
    if (pv && cbV > 0) video.push_back({time, props.vidProps});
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
  const int threadsBefore = ThreadCount();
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
  // Nothing the run started is left running.
  for (int i = 0; i < 100 && ThreadCount() > threadsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(ThreadCount(), threadsBefore);
}

// Files of other rates through the automatic path: every picture on its
// slot of the file's rate, the counter channel sample-exact.
TEST_F(SinkRun, FixturesOfEachRatePlayWithExactTimesAndSound) {
  struct Case {
    const char* file;
    double rate;
    size_t frames, samples;  // at least, from the start
  } cases[] = {{"h264.mov", 25.0, 100, 192000}, {"df2997.mov", 30000.0 / 1001, 89, 142000}};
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

}  // namespace
