// The FFmpeg reader as the file object uses it: created by class identifier
// through a manifest beside the test program, fed the media fixtures, its
// frames recorded by a receiver. Pictures carry their frame number as a
// barcode and audio channel 0 its sample number, so every gap, repeat and
// seek shows in the numbers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <objbase.h>
#include <oleauto.h>

#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/frames.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "mediacheck.h"
#include "testsupport.h"

namespace {

using caldre::test::MediaFile;

constexpr HRESULT kUnknownFileType = static_cast<HRESULT>(0x80040240);
constexpr HRESULT kUnsupportedStream = static_cast<HRESULT>(0x80040265);
constexpr HRESULT kWrongState = static_cast<HRESULT>(0x80040227);
constexpr DWORD kSrmt = 0x544D5253;

// What the receiver keeps of one frame.
struct Got {
  K_TIME time{};
  K_AV_PROPS props{};
  int64_t barcode = -1;
  int64_t bottom = -1;  // the barcode of the bottom rows
  int samples = 0;
  int64_t counter = -2;  // first sample's number; -1 broken; -2 no audio
  bool hasSrmt = false;
  K_TIME srmt{};
};

// A receiver that records every frame and end.
class Recorder final : public IKReceiver_I {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(IKReceiver_I))) {
      *ppv = static_cast<IKReceiver_I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I* frame) override {
    Got g;
    INT cbAudio = 0, cbVideo = 0;
    BYTE *audio = nullptr, *video = nullptr;
    if (FAILED(frame->FrameAllGet(&g.time, &g.props, &cbAudio, &audio, &cbVideo, &video))) return E_FAIL;
    const K_VID_PROPS& v = g.props.vidProps;
    if (video) {
      g.barcode = caldre::test::MediaBarcode(video, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes);
      g.bottom = caldre::test::MediaBarcode(video, v.fccType, v.nWidth, std::abs(v.nHeight), v.nRowBytes,
                                            std::abs(v.nHeight) - 8);
    }
    const K_AUD_PROPS& a = g.props.audProps;
    if (audio && a.nChannels > 0) {
      const int bytes = a.nChannels * std::abs(a.nBitsPerSample) / 8;
      g.samples = cbAudio / bytes;
      g.counter = caldre::test::MediaCounterStart(audio, g.samples, a.nChannels, a.nBitsPerSample);
    }
    INT cb = 0;
    LONGLONG data = 0;
    if (frame->FrameDataGet(kSrmt, &cb, &data) == S_OK && cb == sizeof(K_TIME) && data) {
      g.hasSrmt = true;
      std::memcpy(&g.srmt, reinterpret_cast<const void*>(data), sizeof(K_TIME));
    }
    const HRESULT answer = answer_.load();
    {
      std::lock_guard<std::mutex> l(m_);
      frames_.push_back(g);
      cv_.notify_all();
    }
    // What the reader is told while this delivery is still under way.
    if (during_) std::exchange(during_, nullptr)();
    return answer;
  }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override {
    std::lock_guard<std::mutex> l(m_);
    ++ends_;
    cv_.notify_all();
    return S_OK;
  }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }

  bool WaitFrames(size_t n, int seconds = 30) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return frames_.size() >= n; });
  }
  bool WaitEnds(int n, int seconds = 30) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return ends_ >= n; });
  }
  // Waits until a frame matching `pred` arrived after `from`; its index or -1.
  template <class P>
  int WaitFor(size_t from, P pred, int seconds = 30) {
    std::unique_lock<std::mutex> l(m_);
    int found = -1;
    cv_.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (size_t i = from; i < frames_.size(); ++i)
        if (pred(frames_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Got> Frames() {
    std::lock_guard<std::mutex> l(m_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_);
    return frames_.size();
  }
  int Ends() {
    std::lock_guard<std::mutex> l(m_);
    return ends_;
  }
  std::atomic<HRESULT> answer_{S_OK};
  std::function<void()> during_;  // run once inside the next delivery (set before it starts)

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Got> frames_;
  int ends_ = 0;
};

class ReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void SetUp() override { ASSERT_FALSE(caldre::test::MediaDir().empty()) << "CALDRE_MEDIA_DIR is not set"; }

  // A reader with a name and parameters, opened (PackerStart) or not.
  CComPtr<IKPacker_I> Make(const std::string& path, const char16_t* params, HRESULT* opened = nullptr) {
    CComPtr<IKPacker_I> r;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KFileFFM_I, nullptr, CLSCTX_ALL, __uuidof(IKPacker_I),
                                     reinterpret_cast<void**>(&r)));
    if (!r) return r;
    CComQIPtr<IKFile> file(r);
    CComBSTR name(std::u16string(path.begin(), path.end()).c_str());
    EXPECT_EQ(S_OK, file->FileNameSet(name, CComBSTR(params)));
    const HRESULT hr = r->PackerStart(nullptr);
    if (opened) *opened = hr;
    return r;
  }
  // Opened, connected to a new recorder and started at `pos` (seconds; < 0: none).
  CComPtr<IKPacker_I> Play(const std::string& path, const char16_t* params, Recorder** rec, double pos = -1) {
    HRESULT hr = E_FAIL;
    CComPtr<IKPacker_I> r = Make(path, params, &hr);
    EXPECT_EQ(S_OK, hr) << path;
    if (FAILED(hr)) return nullptr;
    *rec = new Recorder();
    EXPECT_EQ(S_OK, r->PackerReceiverSet(*rec, FALSE));
    CComQIPtr<IKFile> file(r);
    if (pos >= 0) {
      EXPECT_EQ(S_OK, file->FilePosSet(pos, 0));
    }
    EXPECT_EQ(S_OK, file->FilePlayStart());
    return r;
  }
  static std::string Prop(IUnknown* r, const char16_t* name) {
    CComQIPtr<IKProps> p(r);
    CComBSTR v;
    if (!p || p->PropsGet(CComBSTR(name), &v) != S_OK || !v) return "<none>";
    std::u16string s(v, v.Length());
    return std::string(s.begin(), s.end());
  }
};

// --- every fixture plays frame- and sample-exact -----------------------------------

struct PlayCase {
  const char* file;
  const char16_t* params;
  int frames;          // pictures in the file
  double rate;         // frames per second
  uint32_t fcc;        // delivered pixel format
  int channels, bits;  // delivered audio (0: none)
  bool counter;        // channel 0 counts samples
  eKInterlace interlace;
  int64_t audioSamples = INT64_MAX;  // samples of audio the file holds
};

class PlayTable : public ReaderTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayTable, ContinuousBarcodesCountersAndTimes) {
  const PlayCase& c = GetParam();
  Recorder* rec = nullptr;
  std::u16string params = std::u16string(c.params) + u" out_point.mode=eof";
  CComPtr<IKPacker_I> r = Play(MediaFile(c.file), params.c_str(), &rec);
  ASSERT_TRUE(r);
  ASSERT_TRUE(rec->WaitEnds(1)) << c.file << ": no end after " << rec->Count() << " frames";
  const std::vector<Got> f = rec->Frames();
  ASSERT_EQ(static_cast<size_t>(c.frames), f.size()) << c.file;
  const double period = 1e7 / c.rate;
  int64_t sample = 0;
  for (int i = 0; i < c.frames; ++i) {
    const Got& g = f[i];
    SCOPED_TRACE(std::string(c.file) + " frame " + std::to_string(i));
    EXPECT_EQ(c.fcc, static_cast<uint32_t>(g.props.vidProps.fccType));
    EXPECT_EQ(i, g.barcode);
    EXPECT_EQ(i, g.bottom);
    EXPECT_NEAR(i * period, static_cast<double>(g.time.rtStartTime), 2.0);
    EXPECT_EQ(i == 0 ? eKFF_Break : i == c.frames - 1 ? eKFF_Last : 0, g.time.eFFlags & 0x33);
    EXPECT_EQ(c.interlace, g.props.vidProps.eInterlace);
    EXPECT_EQ(c.channels, g.props.audProps.nChannels);
    if (c.channels > 0) {
      EXPECT_EQ(c.bits, g.props.audProps.nBitsPerSample);
      // Each frame carries exactly its period's samples (48 kHz): the whole
      // or the next sample count, never drifting from the exact time line.
      const double exact = 48000.0 / c.rate;
      EXPECT_TRUE(g.samples == static_cast<int>(std::floor(exact)) || g.samples == static_cast<int>(std::ceil(exact)))
          << g.samples;
      EXPECT_NEAR((i + 1) * exact, static_cast<double>(sample + g.samples), 1.0);
      // The counter runs on unbroken while the file has audio.
      if (c.counter && sample + g.samples <= c.audioSamples) {
        EXPECT_EQ(sample % 65536, g.counter);
      }
      sample += g.samples;
    }
  }
  r->PackerStop();
  rec->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlayTable,
    ::testing::Values(
        PlayCase{"h264.mov", u"", 100, 25, caldre::test::kFccNV12, 2, 16, true, eKI_Progressive},
        PlayCase{"h264.mp4", u"", 100, 25, caldre::test::kFccNV12, 2, -32, false, eKI_Progressive},
        PlayCase{"odd.mov", u"", 25, 25, caldre::test::kFccUYVY, 2, -32, true, eKI_Progressive},
        PlayCase{"prores.mov", u"", 50, 25, caldre::test::kFccUYVY, 2, -32, true, eKI_Field1First},
        PlayCase{"prores.mov", u"output.10bit=true", 50, 25, caldre::test::kFccV210, 2, -32, true, eKI_Field1First},
        PlayCase{"dnxhr.mxf", u"", 50, 25, caldre::test::kFccUYVY, 8, -32, true, eKI_Progressive},
        PlayCase{"two.ts", u"", 75, 25, caldre::test::kFccNV12, 2, -32, false, eKI_Progressive},
        PlayCase{"df2997.mov", u"", 90, 30000.0 / 1001, caldre::test::kFccNV12, 2, 16, true, eKI_Progressive, 144000},
        PlayCase{"rgb.mov", u"", 25, 25, caldre::test::kFccARGB32, 0, 0, false, eKI_Progressive},
        PlayCase{"full.mp4", u"", 25, 25, caldre::test::kFccNV12, 0, 0, false, eKI_Progressive},
        PlayCase{"renamed.mp3", u"", 100, 25, caldre::test::kFccNV12, 2, 16, true, eKI_Progressive},
        PlayCase{"tall.mp4", u"", 10, 25, caldre::test::kFccNV12, 0, 0, false, eKI_Progressive},
        PlayCase{"tall.mov", u"output.10bit=true", 10, 25, caldre::test::kFccV210, 0, 0, false, eKI_Progressive},
        PlayCase{"tall.mov", u"", 10, 25, caldre::test::kFccUYVY, 0, 0, false, eKI_Progressive}));

TEST_F(ReaderTest, AudioAloneComesInFramesOfThePeriodWithTheCounterUnbroken) {
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile("tone.wav"), u"out_point.mode=eof", &rec);
  ASSERT_TRUE(r);
  ASSERT_TRUE(rec->WaitEnds(1));
  const std::vector<Got> f = rec->Frames();
  ASSERT_EQ(75u, f.size());  // 3 s at 25
  int64_t sample = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(1920, f[i].samples) << i;
    EXPECT_EQ(sample % 65536, f[i].counter) << i;
    EXPECT_EQ(16, f[i].props.audProps.nBitsPerSample);
    sample += f[i].samples;
  }
  EXPECT_EQ(eKFF_Last, f.back().time.eFFlags & eKFF_Last);
  // The reader's own names: PCM 16 stereo at 48 kHz is 1536 kbit/s.
  EXPECT_NEAR(1536, std::atof(Prop(r, u"info::kbps_avg_audio").c_str()), 40);
  EXPECT_EQ("0", Prop(r, u"info::kbps_avg_video"));
  EXPECT_EQ("75", Prop(r, u"stat::frames_delivered"));
  EXPECT_EQ("wav", Prop(r, u"info::format_name"));
  r->PackerStop();
  rec->Release();
}

TEST_F(ReaderTest, AnMp3PlaysInFramesOfThePeriodAndEnds) {
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile("tone.mp3"), u"out_point.mode=eof", &rec);
  ASSERT_TRUE(r);
  ASSERT_TRUE(rec->WaitEnds(1));
  const std::vector<Got> f = rec->Frames();
  // 3 s of sound (the encoder's padding may add a frame).
  ASSERT_GE(f.size(), 75u);
  ASSERT_LE(f.size(), 77u);
  for (const Got& g : f) {
    EXPECT_EQ(1920, g.samples);
    EXPECT_EQ(-32, g.props.audProps.nBitsPerSample);
    EXPECT_EQ(2, g.props.audProps.nChannels);
  }
  EXPECT_TRUE(f.back().time.eFFlags & eKFF_Last);
  EXPECT_EQ("mp3", Prop(r, u"info::format_name"));
  r->PackerStop();
  rec->Release();
}

TEST_F(ReaderTest, MoreThan32ChannelsArePlayedAs32AndInfoTellsTheTruth) {
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile("ch40.wav"), u"out_point.mode=eof", &rec);
  ASSERT_TRUE(r);
  ASSERT_TRUE(rec->WaitEnds(1));
  const std::vector<Got> f = rec->Frames();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(32, f[0].props.audProps.nChannels);
  EXPECT_EQ(0, f[0].counter);
  EXPECT_EQ("40", Prop(r, u"info::audio.0::channels"));
  r->PackerStop();
  rec->Release();
}

// --- frame-exact seeks --------------------------------------------------------------

struct SeekCase {
  const char* file;
  double rate;
  double target;  // seconds
  bool counter;
};

class SeekTable : public ReaderTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTable, TheFirstFrameIsTheOneWhoseSpanHoldsTheTarget) {
  const SeekCase& c = GetParam();
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile(c.file), u"", &rec, c.target);
  ASSERT_TRUE(r);
  ASSERT_TRUE(rec->WaitFrames(2));
  const std::vector<Got> f = rec->Frames();
  const int64_t expected = static_cast<int64_t>(std::floor(c.target * c.rate + 1e-6));
  EXPECT_EQ(expected, f[0].barcode) << c.file << " at " << c.target;
  EXPECT_EQ(expected + 1, f[1].barcode);
  EXPECT_EQ(eKFF_Break, f[0].time.eFFlags & 0x31);
  if (c.counter) {
    const int64_t first = static_cast<int64_t>(std::llround(f[0].time.rtStartTime * 48000.0 / 1e7));
    EXPECT_EQ(first % 65536, f[0].counter);
  }
  // A second seek while playing, backwards.
  CComQIPtr<IKFile> file(r);
  const size_t before = rec->Count();
  ASSERT_EQ(S_OK, file->FilePosSet(0.5, 0));
  const int i = rec->WaitFor(before, [](const Got& g) { return (g.time.eFFlags & eKFF_Break) != 0; });
  ASSERT_GE(i, 0);
  EXPECT_EQ(static_cast<int64_t>(std::floor(0.5 * c.rate + 1e-6)), rec->Frames()[i].barcode);
  r->PackerStop();
  rec->Release();
}

INSTANTIATE_TEST_SUITE_P(Files, SeekTable,
                         ::testing::Values(SeekCase{"h264.mov", 25, 2.0, true}, SeekCase{"h264.mov", 25, 1.23, true},
                                           SeekCase{"h264.mp4", 25, 3.88, false}, SeekCase{"prores.mov", 25, 1.5, true},
                                           SeekCase{"dnxhr.mxf", 25, 1.0, true}, SeekCase{"two.ts", 25, 2.2, false},
                                           SeekCase{"df2997.mov", 30000.0 / 1001, 2.0, true}));

// --- information, programs, timecodes ----------------------------------------------

TEST_F(ReaderTest, InfoNamesTheStreamsAndTheStartTimecode) {
  struct {
    const char* file;
    const char16_t* params;
    const char* format;
    const char* vcodec;
    const char* rate;
    const char* tc;
    const char* duration;
  } cases[] = {
      {"h264.mov", u"", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "25/1", "10:00:00:00", "4.000"},
      {"dnxhr.mxf", u"", "mxf", "dnxhd", "25/1", "01:02:03:04", "2.000"},
      {"two.ts", u"", "mpegts", "mpeg2video", "25/1", "01:00:00:00", nullptr},
      {"df2997.mov", u"", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "30000/1001", "00:59:59;28", nullptr},
      {"tone.wav", u"", "wav", "<none>", "<none>", "", "3.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    HRESULT hr = E_FAIL;
    CComPtr<IKPacker_I> r = Make(MediaFile(c.file), c.params, &hr);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(c.format, Prop(r, u"info::format_name"));
    EXPECT_EQ(c.vcodec, Prop(r, u"info::video.0::codec_name"));
    EXPECT_EQ(c.rate, Prop(r, u"info::video.0::r_frame_rate"));
    EXPECT_EQ(c.tc, Prop(r, u"info::start_timecode"));
    if (c.duration) {
      EXPECT_EQ(c.duration, Prop(r, u"info::duration"));
    }
    EXPECT_EQ("ffmpeg", Prop(r, u"decode"));
    // The whole tree, as the file object copies "info" from it.
    const std::string all = Prop(r, u"");
    EXPECT_NE(std::string::npos, all.find("<info")) << all.substr(0, 200);
    EXPECT_NE(std::string::npos, all.find("format_name=")) << all.substr(0, 200);
    EXPECT_EQ("false", Prop(r, u"info::network"));
    r->PackerStop();
  }
  HRESULT hr = E_FAIL;
  CComPtr<IKPacker_I> ts = Make(MediaFile("two.ts"), u"", &hr);
  EXPECT_EQ("2", Prop(ts, u"info::ts_programs"));
  EXPECT_EQ("1", Prop(ts, u"info::video_tracks"));
  ts->PackerStop();
  CComPtr<IKPacker_I> mxf = Make(MediaFile("dnxhr.mxf"), u"", &hr);
  EXPECT_EQ("8", Prop(mxf, u"info::audio.0::channels"));
  EXPECT_EQ("pcm_s24le", Prop(mxf, u"info::audio.0::codec_name"));
  mxf->PackerStop();
}

TEST_F(ReaderTest, FramesCarryTheSourceTimecode) {
  struct {
    const char* file;
    int h, m, s, f;
    bool drop;
    int frameIndex;
  } cases[] = {{"h264.mov", 10, 0, 1, 0, false, 25},
               {"df2997.mov", 1, 0, 0, 0, true, 2},  // 00:59:59;28 + 2 (minute 60 keeps ;00)
               {"two.ts", 1, 0, 0, 5, false, 5},
               {"dnxhr.mxf", 1, 2, 4, 4, false, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Recorder* rec = nullptr;
    CComPtr<IKPacker_I> r = Play(MediaFile(c.file), u"", &rec);
    ASSERT_TRUE(rec->WaitFrames(c.frameIndex + 1));
    const K_TIMECODE tc = rec->Frames()[c.frameIndex].time.tcFrame;
    EXPECT_EQ(c.h, tc.nHours);
    EXPECT_EQ(c.m, tc.nMinutes);
    EXPECT_EQ(c.s, tc.nSeconds);
    EXPECT_EQ(c.f, tc.nFrames);
    EXPECT_TRUE(tc.eTCFlags & eKTCF_SrcTC);
    EXPECT_EQ(c.drop, (tc.eTCFlags & eKTCF_DropFrame) != 0);
    r->PackerStop();
    rec->Release();
  }
}

TEST_F(ReaderTest, TheSecondProgramOfATransportStreamPlaysItsOwnPictures) {
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile("two.ts"), u"ts_program=1", &rec);
  ASSERT_TRUE(rec->WaitFrames(3));
  const std::vector<Got> f = rec->Frames();
  EXPECT_EQ(5000, f[0].barcode);
  EXPECT_EQ(5002, f[2].barcode);
  EXPECT_EQ("1", Prop(r, u"ts_program"));
  r->PackerStop();
  rec->Release();
}

// --- rates, out points, the end ----------------------------------------------------

TEST_F(ReaderTest, RateTwoTakesEveryOtherPictureOnAnOutputTimeLine) {
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile("h264.mov"), u"", &rec, 1.0);
  CComQIPtr<IKFile> file(r);
  ASSERT_TRUE(rec->WaitFrames(1));  // the seek's break is behind us
  ASSERT_EQ(S_OK, file->FileRateSet(2.0));
  const size_t from = rec->Count();
  ASSERT_TRUE(rec->WaitFrames(from + 6));
  const std::vector<Got> f = rec->Frames();
  // From the frame after the rate change (marked Break) the numbers step by 2.
  size_t k = from;
  while (k < f.size() && !(f[k].time.eFFlags & eKFF_Break)) ++k;
  ASSERT_LT(k + 3, f.size());
  EXPECT_EQ(f[k].barcode + 2, f[k + 1].barcode);
  EXPECT_EQ(f[k].barcode + 4, f[k + 2].barcode);
  EXPECT_TRUE(f[k + 1].hasSrmt);
  EXPECT_EQ(f[k + 1].time.rtStartTime + 400000, f[k + 2].time.rtStartTime);  // output periods
  EXPECT_EQ(f[k + 1].srmt.rtStartTime + 800000, f[k + 2].srmt.rtStartTime);  // source steps of two
  r->PackerStop();
  rec->Release();
}

TEST_F(ReaderTest, ReversePlayCountsDownAndIsMarked) {
  Recorder* rec = nullptr;
  CComPtr<IKPacker_I> r = Play(MediaFile("h264.mov"), u"out_point.mode=eof", &rec, 1.0);
  CComQIPtr<IKFile> file(r);
  ASSERT_TRUE(rec->WaitFrames(1));
  ASSERT_EQ(S_OK, file->FileRateSet(-1.0));
  ASSERT_EQ(S_OK, file->FilePosSet(1.0, 0));
  ASSERT_TRUE(rec->WaitEnds(1));
  std::vector<Got> f = rec->Frames();
  // The last frames count down to 0, each marked reverse, the last one Last.
  ASSERT_GE(f.size(), 25u);
  const Got& last = f.back();
  EXPECT_EQ(0, last.barcode);
  EXPECT_TRUE(last.time.eFFlags & eKFF_Last);
  for (size_t i = f.size() - 20; i < f.size(); ++i) {
    EXPECT_TRUE(f[i].time.eFFlags & eKFF_Reverse) << i;
    if (i + 1 < f.size()) {
      EXPECT_EQ(f[i].barcode - 1, f[i + 1].barcode) << i;
    }
  }
  r->PackerStop();
  rec->Release();
}

TEST_F(ReaderTest, OutPointModes) {
  // "loop": after the out point the in point again, marked Break.
  {
    Recorder* rec = nullptr;
    CComPtr<IKPacker_I> r = Play(MediaFile("h264.mov"), u"in=1 out=2 out_point.mode=loop", &rec);
    ASSERT_TRUE(rec->WaitFrames(60));
    const std::vector<Got> f = rec->Frames();
    EXPECT_EQ(25, f[0].barcode);
    EXPECT_EQ(49, f[24].barcode);
    EXPECT_TRUE(f[24].time.eFFlags & eKFF_Last);
    EXPECT_EQ(25, f[25].barcode);
    EXPECT_TRUE(f[25].time.eFFlags & eKFF_Break);
    EXPECT_EQ(49, f[49].barcode);
    r->PackerStop();
    rec->Release();
  }
  // "wait": the last frame again as pause + last, until a seek.
  {
    Recorder* rec = nullptr;
    CComPtr<IKPacker_I> r = Play(MediaFile("h264.mov"), u"out=0.4", &rec);
    ASSERT_TRUE(rec->WaitFrames(14));
    const std::vector<Got> f = rec->Frames();
    EXPECT_EQ(9, f[9].barcode);
    EXPECT_TRUE(f[9].time.eFFlags & eKFF_Last);
    for (size_t i = 10; i < 14; ++i) {
      EXPECT_EQ(9, f[i].barcode);
      EXPECT_EQ(eKFF_Last_Pause, f[i].time.eFFlags & 0x33);
    }
    EXPECT_EQ(0, rec->Ends());
    CComQIPtr<IKFile> file(r);
    const size_t before = rec->Count();
    ASSERT_EQ(S_OK, file->FilePosSet(0.2, 0));
    const int i = rec->WaitFor(before, [](const Got& g) { return g.barcode == 5; });
    EXPECT_GE(i, 0);
    r->PackerStop();
    rec->Release();
  }
}

TEST_F(ReaderTest, ARefusedDeliveryHoldsTheReaderUntilTheNextSeek) {
  HRESULT hr = E_FAIL;
  CComPtr<IKPacker_I> r = Make(MediaFile("h264.mov"), u"", &hr);
  ASSERT_EQ(S_OK, hr);
  Recorder* rec = new Recorder();
  rec->answer_ = HRESULT_FROM_WIN32(25);  // the receiver's source ended
  ASSERT_EQ(S_OK, r->PackerReceiverSet(rec, FALSE));
  CComQIPtr<IKFile> file(r);
  ASSERT_EQ(S_OK, file->FilePlayStart());
  ASSERT_TRUE(rec->WaitFrames(1));
  // The reader holds after the first frame: the next to arrive is the
  // picture of the seek, right after it.
  rec->answer_ = S_OK;
  ASSERT_EQ(S_OK, file->FilePosSet(3.0, 0));
  const int i = rec->WaitFor(1, [](const Got& g) { return g.barcode == 75; });
  EXPECT_EQ(1, i);
  EXPECT_EQ(0, rec->Frames()[0].barcode);
  r->PackerStop();
  rec->Release();
}

// A refusal answers the run its delivery belonged to: a start that came
// while the refused frame was still being delivered (a stop and a new start
// of the receiver meanwhile) has begun a new run, which the late answer
// must not hold. The next picture follows.
TEST_F(ReaderTest, ARefusalAnsweredAfterAStartDoesNotHoldTheNewRun) {
  for (const HRESULT refusal : {HRESULT_FROM_WIN32(25), static_cast<HRESULT>(0x80040226)}) {
    SCOPED_TRACE(refusal);
    HRESULT hr = E_FAIL;
    CComPtr<IKPacker_I> r = Make(MediaFile("h264.mov"), u"", &hr);
    ASSERT_EQ(S_OK, hr);
    Recorder* rec = new Recorder();
    CComQIPtr<IKFile> file(r);
    rec->answer_ = refusal;
    rec->during_ = [&] {
      rec->answer_ = S_OK;
      EXPECT_EQ(S_OK, file->FilePlayStart());
    };
    ASSERT_EQ(S_OK, r->PackerReceiverSet(rec, FALSE));
    ASSERT_EQ(S_OK, file->FilePlayStart());
    ASSERT_TRUE(rec->WaitFrames(3));
    const std::vector<Got> f = rec->Frames();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, f[i].barcode);
    r->PackerStop();
    rec->Release();
  }
}

TEST_F(ReaderTest, FileFrameGetGivesThePictureAtAPositionWithoutPlaying) {
  HRESULT hr = E_FAIL;
  CComPtr<IKPacker_I> r = Make(MediaFile("prores.mov"), u"output.10bit=true", &hr);
  ASSERT_EQ(S_OK, hr);
  CComQIPtr<IKFile> file(r);
  for (double pos : {1.0, 0.0, 1.96}) {
    CComPtr<IKFrame> frame;
    ASSERT_EQ(S_OK, file->FileFrameGet(pos, 0, &frame));
    CComQIPtr<IKFrame_I> fi(frame);
    K_AV_PROPS p{};
    INT cb = 0;
    BYTE* v = nullptr;
    ASSERT_EQ(S_OK, fi->FrameAllGet(nullptr, &p, nullptr, nullptr, &cb, &v));
    EXPECT_EQ(caldre::test::kFccV210, static_cast<uint32_t>(p.vidProps.fccType));
    EXPECT_EQ(
        static_cast<int64_t>(std::floor(pos * 25 + 1e-6)),
        caldre::test::MediaBarcode(v, p.vidProps.fccType, p.vidProps.nWidth, p.vidProps.nHeight, p.vidProps.nRowBytes));
  }
  r->PackerStop();
}

TEST_F(ReaderTest, TheFormatsOfInitFileWin) {
  CComPtr<IKPacker_I> r;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KFileFFM_I, nullptr, CLSCTX_ALL, __uuidof(IKPacker_I),
                                   reinterpret_cast<void**>(&r)));
  CComQIPtr<IKFile> file(r);
  CComQIPtr<IKFormat> format(r);
  const std::string path = MediaFile("h264.mov");
  ASSERT_EQ(S_OK, file->FileNameSet(CComBSTR(std::u16string(path.begin(), path.end()).c_str()), nullptr));
  K_VID_PROPS convert{};
  convert.fccType = eKXCC_UYVY;
  ASSERT_EQ(S_OK, format->FormatVideoSet(eKFT_Convert, &convert));
  K_VID_PROPS over{};
  over.eInterlace = eKI_Field2First;
  over.nAspectX = 4;
  over.nAspectY = 3;
  ASSERT_EQ(S_OK, format->FormatVideoSet(eKFT_Override, &over));
  K_AUD_PROPS audio{2, 48000, -32, 0};
  ASSERT_EQ(S_OK, format->FormatAudioSet(eKFT_Convert, &audio));
  ASSERT_EQ(S_OK, r->PackerStart(nullptr));
  K_VID_PROPS in{};
  ASSERT_EQ(S_OK, format->FormatVideoGet(eKFT_Input, &in, nullptr, nullptr));
  EXPECT_EQ(eKXCC_UYVY, in.fccType);
  EXPECT_EQ(eKI_Field2First, in.eInterlace);
  Recorder* rec = new Recorder();
  ASSERT_EQ(S_OK, r->PackerReceiverSet(rec, FALSE));
  ASSERT_EQ(S_OK, file->FilePlayStart());
  ASSERT_TRUE(rec->WaitFrames(3));
  const std::vector<Got> f = rec->Frames();
  EXPECT_EQ(caldre::test::kFccUYVY, static_cast<uint32_t>(f[2].props.vidProps.fccType));
  EXPECT_EQ(2, f[2].barcode);
  EXPECT_EQ(4, f[2].props.vidProps.nAspectX);
  EXPECT_EQ(-32, f[2].props.audProps.nBitsPerSample);
  r->PackerStop();
  rec->Release();
}

// --- bad input ----------------------------------------------------------------------

TEST_F(ReaderTest, BadInputGetsAClearResultAndATruthfulInfo) {
  struct {
    std::string name;
    const char16_t* params;
    HRESULT open;
    const char* videoTracks;  // what "info" tells
  } cases[] = {
      {MediaFile("missing.mov"), u"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "0"},
      {MediaFile("empty.mov"), u"", kUnknownFileType, "0"},
      {MediaFile("text.mp4"), u"", kUnknownFileType, "0"},
      {MediaFile("list.ffconcat"), u"", E_ACCESSDENIED, "0"},
      {MediaFile("list.m3u8"), u"", E_ACCESSDENIED, "0"},
      {MediaFile("wide.avi"), u"", kUnsupportedStream, "1"},
      {"http://127.0.0.1:9/x.mp4", u"", E_ACCESSDENIED, "0"},
      {"concat:" + MediaFile("h264.mov") + "|" + MediaFile("h264.mov"), u"", E_ACCESSDENIED, "0"},
      {"subfile,,start,0,end,0,,:" + MediaFile("h264.mov"), u"", E_ACCESSDENIED, "0"},
      {MediaFile("h264.mov"), u"video_track=-1 audio_track=-1", kUnsupportedStream, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT hr = S_OK;
    CComPtr<IKPacker_I> r = Make(c.name, c.params, &hr);
    EXPECT_EQ(c.open, hr);
    EXPECT_EQ(c.videoTracks, Prop(r, u"info::video_tracks"));
    CComQIPtr<IKFile> file(r);
    EXPECT_EQ(kWrongState, file->FilePlayStart());
  }
}

TEST_F(ReaderTest, TruncatedFilesPlayWhatTheyHoldAndEnd) {
  for (const char* name : {"truncated.mp4", "truncated.ts"}) {
    SCOPED_TRACE(name);
    HRESULT hr = E_FAIL;
    CComPtr<IKPacker_I> r = Make(MediaFile(name), u"out_point.mode=eof", &hr);
    if (FAILED(hr)) {  // a head that cannot be read is refused at open, clearly
      EXPECT_TRUE(hr == kUnknownFileType || hr == kUnsupportedStream) << std::hex << hr;
      continue;
    }
    Recorder* rec = new Recorder();
    ASSERT_EQ(S_OK, r->PackerReceiverSet(rec, FALSE));
    CComQIPtr<IKFile> file(r);
    ASSERT_EQ(S_OK, file->FilePlayStart());
    ASSERT_TRUE(rec->WaitEnds(1));
    const std::vector<Got> f = rec->Frames();
    ASSERT_GT(f.size(), 5u);
    // What arrives is in order, without repeats.
    for (size_t i = 1; i < f.size(); ++i)
      if (f[i].barcode >= 0 && f[i - 1].barcode >= 0) {
        EXPECT_GT(f[i].barcode, f[i - 1].barcode) << i;
      }
    EXPECT_TRUE(f.back().time.eFFlags & eKFF_Last);
    r->PackerStop();
    rec->Release();
  }
}

TEST_F(ReaderTest, BadArgumentsChangeNothing) {
  HRESULT hr = E_FAIL;
  CComPtr<IKPacker_I> r = Make(MediaFile("h264.mov"), u"", &hr);
  ASSERT_EQ(S_OK, hr);
  CComQIPtr<IKFile> file(r);
  EXPECT_EQ(E_INVALIDARG, file->FilePosSet(std::nan(""), 0));
  EXPECT_EQ(E_INVALIDARG, file->FilePosSet(INFINITY, 0));
  EXPECT_EQ(E_INVALIDARG, file->FileRateSet(std::nan("")));
  EXPECT_EQ(E_INVALIDARG, file->FileRateSet(0.0));
  EXPECT_EQ(E_INVALIDARG, file->FileInOutSet(std::nan(""), 1));
  double rate = 0;
  EXPECT_EQ(S_OK, file->FileRateGet(&rate));
  EXPECT_EQ(1.0, rate);
  EXPECT_EQ(S_OK, file->FileRateSet(100.0));  // clamped to the forward limit
  EXPECT_EQ(S_OK, file->FileRateGet(&rate));
  EXPECT_EQ(4.0, rate);
  // A name with a NUL inside, an empty name, a second name while open.
  CComBSTR nul(4, u"a\0bc");
  EXPECT_EQ(E_INVALIDARG, file->FileNameSet(nul, nullptr));
  EXPECT_EQ(E_INVALIDARG, file->FileNameSet(CComBSTR(u""), nullptr));
  EXPECT_EQ(kWrongState, file->FileNameSet(CComBSTR(u"other.mov"), nullptr));
  // Quotes in parameters are text.
  CComPtr<IKPacker_I> q;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KFileFFM_I, nullptr, CLSCTX_ALL, __uuidof(IKPacker_I),
                                   reinterpret_cast<void**>(&q)));
  CComQIPtr<IKFile> qf(q);
  const std::string path = MediaFile("h264.mov");
  EXPECT_EQ(S_OK, qf->FileNameSet(CComBSTR(std::u16string(path.begin(), path.end()).c_str()),
                                  CComBSTR(u"note=\"a \\\"quoted\\\" ; rm -rf /\" in=oops")));
  EXPECT_EQ(S_OK, q->PackerStart(nullptr));
  double in = -1, out = -1, duration = 0;
  EXPECT_EQ(S_OK, qf->FileInOutGet(&in, &out, &duration));
  EXPECT_EQ(0.0, in);
  EXPECT_NEAR(4.0, duration, 0.05);
  q->PackerStop();
  r->PackerStop();
}

TEST_F(ReaderTest, ADeadUrlIsCutByItsOpenWait) {
  // A UDP port on loopback where nothing is sent: the open waits for data
  // and is cut at "open_url.max_wait".
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);  // free again: FFmpeg binds it and hears nothing
  HRESULT hr = S_OK;
  const auto t0 = std::chrono::steady_clock::now();
  CComPtr<IKPacker_I> r =
      Make("udp://127.0.0.1:" + std::to_string(port), u"open_url.max_wait=300 read_url.max_wait=300", &hr);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), hr);
  EXPECT_LT(took, std::chrono::seconds(20));  // bounded (the limit only a broken build reaches)
}

// --- threads -----------------------------------------------------------------------

TEST_F(ReaderTest, SeeksRatesGrabsPropertiesAndCloseAtOnce) {
  for (int round = 0; round < 3; ++round) {
    Recorder* rec = nullptr;
    CComPtr<IKPacker_I> r = Play(MediaFile("h264.mov"), u"out_point.mode=loop", &rec);
    ASSERT_TRUE(r);
    CComQIPtr<IKFile> file(r);
    CComQIPtr<IKProps> props(r);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; !stop; ++i) file->FilePosSet((i * 7 % 40) / 10.0, 0);
    });
    threads.emplace_back([&] {
      const double rates[] = {1.0, 2.0, -1.0, 0.5};
      for (int i = 0; !stop; ++i) file->FileRateSet(rates[i % 4]);
    });
    threads.emplace_back([&] {
      while (!stop) {
        CComBSTR all;
        props->PropsGet(CComBSTR(u""), &all);
        CComBSTR kbps;
        props->PropsGet(CComBSTR(u"info::kbps_avg"), &kbps);
        props->PropsSet(CComBSTR(u"out_point.mode"), CComBSTR(u"loop"));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        CComPtr<IKFrame> frame;
        file->FileFrameGet(i % 4, 0, &frame);
      }
    });
    threads.emplace_back([&] {
      while (!stop) {
        file->FilePlayPause(0);
        file->FilePlayStart();
        double pos = 0;
        file->FilePosGet(&pos);
        eKState state;
        file->FileStateGet(&state, nullptr);
      }
    });
    const bool flowed = rec->WaitFrames(20, 120);
    // Close while everything runs; the calls after it answer, nothing hangs.
    EXPECT_EQ(S_OK, r->PackerStop());
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(flowed) << rec->Count() << " frames";
    r.Release();
    rec->Release();
  }
}

TEST_F(ReaderTest, ANetworkStreamIsMarkedAndHasNoDuration) {
  // The transport stream sent to a UDP port on loopback, over and over,
  // until the test has its frames.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  std::vector<char> ts;
  {
    FILE* f = std::fopen(MediaFile("two.ts").c_str(), "rb");
    ASSERT_TRUE(f);
    for (int c; (c = std::fgetc(f)) != EOF;) ts.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    for (int round = 0; !stop && round < 200; ++round)
      for (size_t at = 0, n = 0; !stop && at < ts.size(); at += 1316, ++n) {
        sendto(out, ts.data() + at, std::min<size_t>(1316, ts.size() - at), 0, reinterpret_cast<sockaddr*>(&a),
               sizeof a);
        if (n % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the producer's pace
      }
    close(out);
  });
  const std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Recorder* rec = nullptr;
  // InitFile seeks every reader to its start: a stream only marks a break.
  CComPtr<IKPacker_I> r = Play(url, u"open_url.max_wait=5000 read_url.max_wait=5000", &rec, 0.0);
  const bool got = r && rec->WaitFrames(10);
  stop = true;
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ("true", Prop(r, u"info::network"));
  EXPECT_EQ("mpegts", Prop(r, u"info::format_name"));
  const std::vector<Got> f = rec->Frames();
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(f[i].time.eFFlags & eKFF_Net) << i;
    if (i > 0 && f[i].barcode >= 0 && f[i - 1].barcode >= 0) {
      EXPECT_NE(f[i].barcode, f[i - 1].barcode);
    }
  }
  CComQIPtr<IKFile> file(r);
  double duration = -1;
  EXPECT_EQ(S_OK, file->FileInOutGet(nullptr, nullptr, &duration));
  EXPECT_EQ(0.0, duration);
  r->PackerStop();
  rec->Release();
}

// --- the one-packet decoder -----------------------------------------------------------

TEST_F(ReaderTest, TheDecoderTurnsOneMjpegPacketIntoAFrame) {
  FILE* f = std::fopen(MediaFile("frame.jpg").c_str(), "rb");
  ASSERT_TRUE(f);
  std::vector<BYTE> jpeg;
  for (int c; (c = std::fgetc(f)) != EOF;) jpeg.push_back(static_cast<BYTE>(c));
  std::fclose(f);
  CComPtr<IKXFactory> factory;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_ALL, __uuidof(IKXFactory),
                                   reinterpret_cast<void**>(&factory)));
  CComQIPtr<IKXBuffersAllocator> alloc(factory);
  K_STREAM_INFO s{};
  s.eMediaType = eKXMT_Video;
  s.nWidth = 320;
  s.nHeight = 180;
  s.dblRate = 25;
  CComBSTR codec(u"mjpeg");
  s.bsCodecNameOrTag = codec;
  K_PACKET_INFO p{};
  p.eFlags = eKXPF_KeyFrame;
  p.cbPacketData = static_cast<INT32>(jpeg.size());
  p.lpPacketData = reinterpret_cast<LONGLONG>(jpeg.data());
  p.llPts = p.llDts = 2800000;
  p.llDuration = 400000;
  p.nIndexInSegment = 1;
  CComPtr<IUnknown> packet;
  ASSERT_EQ(S_OK, alloc->KXBufferAllocPacket(&s, &p, &packet));
  CComPtr<IKXDecoder_I> decoder;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KXDecoderFFM, nullptr, CLSCTX_ALL, __uuidof(IKXDecoder_I),
                                   reinterpret_cast<void**>(&decoder)));
  for (const char16_t* range : {u"true", u"false"}) {
    CComQIPtr<IKXProps> props(decoder);
    ASSERT_EQ(S_OK, props->PropsSet(CComBSTR(u"yuv.convert_jpeg_range"), CComBSTR(range)));
    CComPtr<IKXFrame> frame;
    ASSERT_EQ(S_OK, decoder->DecodePacket(packet, -1, nullptr, &frame, CComBSTR(u"attach_packets=true")));
    K_AV_PROPS av{};
    ASSERT_EQ(S_OK, frame->KXAVPropsGet(&av, nullptr));
    EXPECT_EQ(eKXCC_UYVY, av.vidProps.fccType);
    INT cb = 0;
    BYTE* v = nullptr;
    ASSERT_EQ(S_OK, frame->KXVideoGetBytes(&cb, &v));
    EXPECT_EQ(7, caldre::test::MediaBarcode(v, av.vidProps.fccType, 320, 180, av.vidProps.nRowBytes));
    // The picture is full range (black 0): studio range makes it 16.
    const int black = caldre::test::MediaLuma(v, av.vidProps.fccType, 320, 180, av.vidProps.nRowBytes, 315, 8);
    EXPECT_NEAR(range[0] == u't' ? 16 : 0, black, 3);
    K_TIME t{};
    frame->KXTimeGet(&t);
    EXPECT_EQ(2800000, t.rtStartTime);
  }
  CComPtr<IKXFrame> none;
  EXPECT_EQ(E_NOINTERFACE, decoder->DecodePacket(factory, -1, nullptr, &none, nullptr));
}

}  // namespace
