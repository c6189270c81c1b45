// The active converter through a test object class: the object's format
// part and property tree, its receiver step with the pause handling, the
// converter, and a recording receiver as the object's output. Frames of the
// runtime module carry their number in the picture and a ramp as audio,
// so every output names its source frame and audio gaps show.
#include "transport/activeconverter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "transport/format.h"
#include "transporttest.h"

namespace {

using activeconv::ReceiverPauseState;
using ttest::Audio;
using ttest::CRecorder;
using ttest::MakeFrame;
using ttest::Received;
using ttest::Video;

// The object: what the composer and the file object give their converter.
class TestObject {
 public:
  TestObject() : converter(this) {
    ttest::ComEnter();
    XMLParse::XMLNodeCreate(&root);
    stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    XMLParse::NodeAttributeIntSet(root.Get(), u"active_frc", 1);
  }
  ~TestObject() {
    converter.ConverterStop();
    CloseHandle(stopped);
  }

  XMLParse::XMLNodePtr PropsNodeGet() { return root; }
  XMLParse::XMLNodePtr StatisticsNodeGet() { return XMLParse::NodeByPathGet(root.Get(), u"stat", nullptr, true); }
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(format, in, out); }
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    if (onPass) onPass(frame);
    return recorder->MediaReceive(channel, sender, frame);
  }
  HANDLE ConverterStoppedEvent() { return stopped; }
  HRESULT FileRateGet(double* r) {
    *r = rate;
    return S_OK;
  }
  void ConverterPauseDone(BSTR) { pauseDone.Add(); }

  // The receiver step of the object: pause handling, then the intake.
  HRESULT Receive(IKFrame_I* frame) {
    const HRESULT r = converter.ReceiverPauseStep(pause, channel, nullptr, frame, [](IUnknown*) { return true; });
    if (r != 0) return r;
    return converter.MediaReceive(channel, nullptr, frame);
  }

  void Set(const char16_t* name, const char16_t* value) { XMLParse::NodeAttributeStringSet(root.Get(), name, value); }
  // The mode, with every frame on the video road.
  void Force(const char16_t* mode) {
    Set(u"active_frc", mode);
    Set(u"active_frc.force", u"true");
  }
  std::u16string Stat(const char16_t* name) {
    return XMLParse::NodeAttributeStringGet(StatisticsNodeGet().Get(), name, u"<none>");
  }
  void OutputRate(double r) { format.override.dblRate = 0, format.convert.vidProps.dblRate = r; }

  XMLParse::XMLNodePtr root;
  HANDLE stopped;
  FormatPart format;
  double rate = 1.0;
  CComBSTR channel{u"v"};
  CComPtr<CComObject<CRecorder>> recorder = CRecorder::Make();
  ReceiverPauseState pause;
  ttest::Counter pauseDone;
  std::function<void(IKFrame_I*)> onPass;  // sees every frame the object hands on
  CActiveAVConverter<TestObject> converter;
};

K_AV_PROPS Props(double rate, bool audio = true, int width = 64, int height = 8) {
  K_AV_PROPS p{};
  p.vidProps = Video(width, height, rate);
  if (audio) p.audProps = Audio(2);
  return p;
}

// Input frame i of a stream of `rate` with its ramp audio.
CComPtr<IKFrame_I> Input(const K_AV_PROPS& p, int i, int samples = -1, int flags = -1) {
  const int64_t period = static_cast<int64_t>(1e7 / p.vidProps.dblRate + 0.5);
  if (samples < 0) samples = p.audProps.nChannels > 0 ? static_cast<int>(48000 / p.vidProps.dblRate + 0.5) : 0;
  if (flags < 0) flags = i == 0 ? eKFF_Break : 0;
  return MakeFrame(p, i * period, (i + 1) * period, flags, i, samples, static_cast<int64_t>(i) * samples);
}

std::vector<int> Numbers(const std::vector<Received>& calls) {
  std::vector<int> n;
  for (const auto& c : calls) n.push_back(c.number);
  return n;
}

TEST(ActiveConverter, RoadsAndTheirStatistics) {
  TestObject o;
  const K_AV_PROPS p = Props(25);
  ASSERT_EQ(o.Receive(Input(p, 0)), S_OK);
  EXPECT_EQ(o.Stat(u"active_frc"), u"no_conversion");
  EXPECT_EQ(o.Stat(u"active_frc.video"), u"<none>");
  // A crop forces the video road (mode 1 on the worker).
  o.Set(u"crop", u"0 0 0 0");
  ASSERT_EQ(o.Receive(Input(p, 1)), S_OK);
  EXPECT_EQ(o.Stat(u"active_frc"), u"1");
  EXPECT_NE(o.Stat(u"active_frc.video"), u"<none>");
  EXPECT_NE(o.Stat(u"video.convert_frame"), u"<none>");
  // "rotate" words other than right and left do nothing.
  o.Set(u"crop", u"");
  o.Set(u"rotate", u"up");
  ASSERT_EQ(o.Receive(Input(p, 2)), S_OK);
  EXPECT_EQ(o.Stat(u"active_frc"), u"no_conversion");
  EXPECT_EQ(o.Stat(u"video.convert_frame"), u"<none>");
  EXPECT_EQ(o.converter.ThreadState(), 0);  // the pass-through stopped the worker
  EXPECT_EQ(Numbers(o.recorder->Calls(Received::kFrame)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(o.converter.MediaReceive(nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST(ActiveConverter, AudioRoadsAndTheirStatistics) {
  // Frames whose picture needs nothing: "audio_convert" converts the audio
  // of each frame as it passes; frames without a picture take
  // "audio_only_convert", which cuts the audio into frames of the output
  // rate (29.97 when there is none), so every buffered sample leaves in
  // whole frames and the rest waits.
  struct Case {
    const char* name;
    bool video;
    const char16_t* road;
  };
  const Case cases[] = {{"picture", true, u"audio_convert"}, {"no picture", false, u"audio_only_convert"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestObject o;
    o.format.convert.audProps = Audio(1);
    const K_AV_PROPS p = Props(25, true, c.video ? 64 : 0, c.video ? 8 : 0);
    K_AV_PROPS in = p;
    if (!c.video) in.vidProps = K_VID_PROPS{};
    for (int i = 0; i < 4; ++i) {
      CComPtr<IKFrame_I> f = MakeFrame(in, i * 400000LL, (i + 1) * 400000LL, i == 0 ? eKFF_Break : 0, i, 1920, i * 1920LL);
      ASSERT_EQ(o.Receive(f), S_OK) << i;
    }
    EXPECT_EQ(o.Stat(u"active_frc"), c.road);
    EXPECT_NE(o.Stat(u"active_frc.audio"), u"<none>");
    EXPECT_EQ(o.Stat(u"active_frc.video"), u"<none>");
    EXPECT_EQ(o.converter.ThreadState(), 0);
    const auto calls = o.recorder->Calls(Received::kFrame);
    int64_t samples = 0;
    for (const auto& r : calls) {
      EXPECT_EQ(r.props.audProps.nChannels, 1);
      samples += static_cast<int64_t>(r.audio.size()) / 2;
    }
    if (c.video) {
      EXPECT_EQ(Numbers(calls), (std::vector<int>{0, 1, 2, 3}));
      EXPECT_EQ(samples, 4 * 1920);
    } else {
      // 7680 samples in frames of 1601 or 1602: four frames, the rest held.
      ASSERT_EQ(calls.size(), 4u);
      for (const auto& r : calls) EXPECT_NEAR(static_cast<double>(r.audio.size()) / 2, 1601.6, 0.6);
      EXPECT_EQ(calls[0].flags & eKFF_Break, eKFF_Break);
      for (size_t k = 1; k < calls.size(); ++k) EXPECT_NEAR(calls[k].start, calls[k - 1].end, 1) << k;
    }
  }
}

// Frames without a picture whose output has one: each output frame gets a
// picture of colour 0, never what its memory held before (the pool is
// first filled with pictures of 0xAB of the output's size).
TEST(ActiveConverter, AudioOnlyFramesGetPicturesOfColourZero) {
  struct Case {
    const char* name;
    eKXCC fcc;
    int width, height;
    // The bytes of colour 0 (black, alpha 0): a repeating pattern of the
    // first plane and, for planar formats, the value of the chroma planes.
    std::vector<BYTE> first;
    int chroma;
  };
  const Case cases[] = {
      {"UYVY", eKXCC_UYVY, 64, 8, {0x80, 0x10}, -1},
      {"v210 off the grid", eKXCC_v210, 50, 8, {}, -1},
      {"RGB32", eKXCC_RGB32, 64, 8, {0x00}, -1},
      {"I420, height 4k+2", eKXCC_I420, 64, 6, {0x10}, 0x80},
  };
  IKXFactory* runtime = KXFactoryGet();
  ASSERT_NE(runtime, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestObject o;
    o.format.convert.vidProps = Video(c.width, c.height, 25, c.fcc);
    K_AV_PROPS picture{};
    picture.vidProps = o.format.convert.vidProps;
    {
      std::vector<CComPtr<IKXFrame>> stale(8);
      for (auto& f : stale) {
        ASSERT_EQ(runtime->KXFrameCreateFromMem(&picture, nullptr, 0, nullptr, &f, CComBSTR(u"no_fill=true")), S_OK);
        INT bytes = 0;
        BYTE* v = nullptr;
        ASSERT_EQ(f->KXVideoGetBytes(&bytes, &v), S_OK);
        std::memset(v, 0xAB, static_cast<size_t>(bytes));
      }
    }  // back into the pool
    std::vector<std::vector<BYTE>> pictures;
    K_VID_PROPS seen{};
    o.onPass = [&](IKFrame_I* f) {
      K_AV_PROPS a{};
      INT bytes = 0;
      BYTE* v = nullptr;
      f->FrameAllGet(nullptr, &a, nullptr, nullptr, &bytes, &v);
      seen = a.vidProps;
      pictures.emplace_back(v, v + (v ? bytes : 0));
    };
    K_AV_PROPS in{};
    in.audProps = Audio(2);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(o.Receive(MakeFrame(in, i * 400000LL, (i + 1) * 400000LL, i == 0 ? eKFF_Break : 0, i, 1920, i * 1920LL)),
                S_OK);
    EXPECT_EQ(o.Stat(u"active_frc"), u"audio_only_convert");
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(seen.fccType, static_cast<UINT32>(c.fcc));
    EXPECT_EQ(seen.nWidth, c.width);
    const int64_t size = VidPropsImageSizeGet(&seen, true);
    for (const auto& p : pictures) {
      ASSERT_EQ(static_cast<int64_t>(p.size()), size);
      EXPECT_EQ(std::count(p.begin(), p.end(), BYTE{0xAB}), 0);
      if (c.fcc == eKXCC_v210) {
        // Every 32-bit word holds three 10-bit samples: black is Y 64, Cb and Cr 512.
        const int64_t row = VideoRowBytes(c.fcc, c.width);
        for (int y = 0; y < c.height; ++y) {
          uint32_t w[4];
          std::memcpy(w, p.data() + y * row, sizeof w);
          EXPECT_EQ(w[0], 512u | (64u << 10) | (512u << 20)) << y;  // Cb Y Cr
          EXPECT_EQ(w[1], 64u | (512u << 10) | (64u << 20)) << y;   // Y Cb Y
        }
        continue;
      }
      const int64_t luma = c.chroma < 0 ? size : int64_t{c.width} * c.height;
      for (int64_t k = 0; k < luma; ++k)
        if (p[size_t(k)] != c.first[size_t(k) % c.first.size()]) {
          ADD_FAILURE() << "byte " << k << " is " << int(p[size_t(k)]);
          break;
        }
      for (int64_t k = luma; k < size; ++k)
        if (p[size_t(k)] != c.chroma) {
          ADD_FAILURE() << "chroma byte " << k << " is " << int(p[size_t(k)]);
          break;
        }
    }
  }
}

TEST(ActiveConverter, ModeOutsideItsRangeIsClamped) {
  struct Case {
    const char16_t* set;
    const char16_t* runs;
  };
  const Case cases[] = {{u"7", u"2"}, {u"-3", u"0"}, {u"2147483647", u"2"}, {u"1", u"1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set, c.set + std::char_traits<char16_t>::length(c.set)));
    TestObject o;
    o.Force(c.set);
    const K_AV_PROPS p = Props(25);
    for (int i = 0; i < 3; ++i) ASSERT_GE(o.Receive(Input(p, i)), 0) << i;
    EXPECT_EQ(o.Stat(u"active_frc"), c.runs);
    ASSERT_TRUE(o.recorder->frames.WaitFor(3));
  }
}

// Modes 0 and 1 deliver exactly: the source number of every output, on a
// continuous output time line, each with one output period of audio.
TEST(ActiveConverter, RatesInModesZeroAndOne) {
  struct Case {
    const char* name;
    double in;
    bool inInterlaced;
    double out;
    bool outInterlaced;
    double speed;    // the file's playback rate ("audio.variable_rate" on when not 1)
    int frames;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"25p -> 50p", 25, false, 50, false, 1.0, 4, {0, 0, 1, 1, 2, 2, 3, 3}},
      {"50p -> 25p", 50, false, 25, false, 1.0, 8, {0, 2, 4, 6}},
      {"25p -> 25p", 25, false, 25, false, 1.0, 3, {0, 1, 2}},
      {"29.97 -> 25: every sixth frame dropped", 30000.0 / 1001, false, 25, false, 1.0, 12, {0, 1, 2, 4, 5, 6, 7, 8, 10, 11}},
      {"24 -> 25 played at 25/24 with its audio", 24, false, 25, false, 25.0 / 24, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"50i -> 25p", 25, true, 25, false, 1.0, 4, {0, 1, 2, 3}},
      {"50p -> 25i: two frames woven into one", 50, false, 25, true, 1.0, 6, {0, 2, 4}},
  };
  for (int mode : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      TestObject o;
      o.Force(mode ? u"1" : u"0");
      o.OutputRate(c.out);
      if (c.outInterlaced) o.format.convert.vidProps.eInterlace = eKI_Field1First;
      o.rate = c.speed;
      if (c.speed != 1.0) o.Set(u"audio.variable_rate", u"true");
      K_AV_PROPS p = Props(c.in);
      if (c.inInterlaced) p.vidProps.eInterlace = eKI_Field1First;
      for (int i = 0; i < c.frames; ++i) ASSERT_GE(o.Receive(Input(p, i)), 0) << i;
      if (mode == 1) o.recorder->frames.WaitFor(static_cast<int>(c.numbers.size()));
      const auto calls = o.recorder->Calls(Received::kFrame);
      EXPECT_EQ(Numbers(calls), c.numbers);
      const int64_t period = static_cast<int64_t>(1e7 / c.out + 0.5);
      for (size_t k = 1; k < calls.size(); ++k) {
        EXPECT_NEAR(calls[k].start - calls[k - 1].start, period, 1) << k;
        EXPECT_EQ(calls[k].props.vidProps.dblRate, c.out);
        // Resampled audio (a playback rate) may come up to 31 samples short
        // of a frame, which the next frames absorb.
        const double samples = static_cast<double>(calls[k].audio.size() / 4), due = std::round(48000 / c.out);
        if (c.speed == 1.0) EXPECT_EQ(samples, due) << k;
        else EXPECT_NEAR(samples, due, 31) << k;
      }
      EXPECT_EQ(o.Stat(u"audio.overflow"), u"<none>");
    }
  }
}

TEST(ActiveConverter, LiveSourcesAdaptTheMode) {
  // A live source that is not locked runs in mode 2 (the worker paces it),
  // a locked one in mode 1 (the producer waits for each frame to go out).
  struct Case {
    const char16_t* mode;
    bool locked;
    const char16_t* runs;
  };
  const Case cases[] = {{u"1", false, u"2"}, {u"2", true, u"1"}, {u"2", false, u"2"}};
  for (const Case& c : cases) {
    TestObject o;
    o.Force(c.mode);
    K_AV_PROPS p = Props(25);
    p.bLocked = c.locked;
    for (int i = 0; i < 3; ++i)
      ASSERT_GE(o.Receive(Input(p, i, -1, (i == 0 ? eKFF_Break : 0) | eKFF_Live)), 0);
    EXPECT_EQ(o.Stat(u"active_frc"), c.runs);
    ASSERT_TRUE(o.recorder->frames.WaitFor(1));
    for (const auto& r : o.recorder->Calls(Received::kFrame)) EXPECT_TRUE(r.flags & eKFF_Live);
  }
}

TEST(ActiveConverter, ModeTwoKeepsOrderAndRepeats) {
  TestObject o;
  o.Force(u"2");
  o.OutputRate(50);
  const K_AV_PROPS p = Props(25);
  for (int i = 0; i < 6; ++i) ASSERT_GE(o.Receive(Input(p, i)), 0);
  ASSERT_TRUE(o.recorder->frames.WaitFor(8));
  o.converter.ConverterStop();
  const auto calls = o.recorder->Calls(Received::kFrame);
  for (size_t k = 1; k < calls.size(); ++k) {
    EXPECT_GE(calls[k].number, calls[k - 1].number) << k;
    // A picture sent again is marked a repeat.
    if (calls[k].flags & eKFF_AddedFrame) EXPECT_EQ(calls[k].flags & eKFF_Dup, eKFF_Dup);
  }
}

TEST(ActiveConverter, AudioOfTheVideoRoad) {
  // 25 fps at 48 kHz: 1920 samples an output frame, the ramp continuous.
  TestObject o;
  o.Force(u"0");
  const K_AV_PROPS p = Props(25);
  for (int i = 0; i < 5; ++i) ASSERT_GE(o.Receive(Input(p, i)), 0);
  const auto calls = o.recorder->Calls(Received::kFrame);
  ASSERT_EQ(calls.size(), 5u);
  int64_t counter = 0;
  for (const auto& c : calls) {
    ASSERT_EQ(c.audio.size(), 1920u * 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(c.audio.data());
    for (int k = 0; k < 1920; k += 97) EXPECT_EQ(s[2 * k], ttest::RampSample(counter + k, 0)) << c.number;
    counter += 1920;
  }
  EXPECT_EQ(o.Stat(u"audio.not_enougth"), u"<none>");
}

TEST(ActiveConverter, AudioShortfallAndOverflow) {
  // 1800 samples a frame where 1920 are due: the audio ends with the frame
  // and the shortfall is counted.
  {
    TestObject o;
    o.Force(u"0");
    const K_AV_PROPS p = Props(25);
    for (int i = 0; i < 2; ++i) ASSERT_GE(o.Receive(Input(p, i, 1800)), 0);
    const auto calls = o.recorder->Calls(Received::kFrame);
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].audio.size(), 1920u * 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(calls[1].audio.data());
    EXPECT_EQ(s[0], 0);                                   // the start is not written
    EXPECT_EQ(s[2 * 120], ttest::RampSample(1800, 0));    // the taken audio ends with the frame
    EXPECT_NE(o.Stat(u"audio.not_enougth"), u"<none>");
  }
  // More audio than the frames take: the buffer is emptied beyond 3 input
  // periods (120 ms + 32 samples) and counted.
  {
    TestObject o;
    o.Force(u"0");
    const K_AV_PROPS p = Props(25);
    for (int i = 0; i < 6; ++i) ASSERT_GE(o.Receive(Input(p, i, 4000)), 0);
    EXPECT_NE(o.Stat(u"audio.overflow"), u"<none>");
    const std::u16string held = o.Stat(u"audio.buffer_msec");
    EXPECT_LE(std::stod(std::string(held.begin(), held.end())), 200.0);
  }
  // 29.97 into 25 at a restart pads 20 ms of silence (drop correction).
  {
    TestObject o;
    o.Force(u"0");
    o.OutputRate(25);
    ASSERT_GE(o.Receive(Input(Props(30000.0 / 1001), 0)), 0);
    EXPECT_EQ(o.Stat(u"audio.drop_correction"), u"1");
  }
}

TEST(ActiveConverter, PauseGivesFramesThenPauseDone) {
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    TestObject o;
    o.Force(mode ? u"1" : u"0");
    const K_AV_PROPS p = Props(25);
    ASSERT_GE(o.Receive(Input(p, 0)), 0);
    // 2 s at 25 fps: 50 pause frames (mode 0 paces them at the output
    // period; 0.4 s there keeps the test short: 10 frames).
    const double seconds = mode ? 2.0 : 0.4;
    const int expected = mode ? 50 : 10;
    ASSERT_EQ(activeconv::PauseStateRequest(o.pause, seconds, activeconv::ePR_Pause), S_OK);
    const int before = o.recorder->frames.Get();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(o.Receive(Input(p, 1)), S_OK);  // held during the pause, then passes
    // The pause lasts its time: its frames are paced at the output period
    // (a lower bound only; a busy machine may take longer).
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), seconds * 0.95);
    if (mode) o.recorder->frames.WaitFor(before + expected + 1);
    EXPECT_EQ(o.pauseDone.Get(), 1);
    const auto calls = o.recorder->Calls(Received::kFrame);
    int pauseFrames = 0;
    for (const auto& c : calls)
      if ((c.flags & 0x21) == 0x21 || (c.number == 1 && &c != &calls.back())) ++pauseFrames;
    EXPECT_EQ(pauseFrames, expected);
    EXPECT_EQ(calls.back().number, 1);
    EXPECT_EQ(o.pause.state.load(), 0);
  }
  // Bad requests change nothing.
  ReceiverPauseState s;
  EXPECT_EQ(activeconv::PauseStateRequest(s, -1, activeconv::ePR_Pause), E_INVALIDARG);
  EXPECT_EQ(activeconv::PauseStateRequest(s, 1e300, activeconv::ePR_Pause), E_INVALIDARG);
  EXPECT_EQ(activeconv::PauseStateRequest(s, 1, 3), E_INVALIDARG);
  EXPECT_EQ(s.state.load(), 0);
}

TEST(ActiveConverter, PauseOnOneFieldOfAnInterlacedPicture) {
  // "pause.fields" 2: pause frames show one field of the held picture (a
  // clone deinterlaced to field 1) with one output period of audio each;
  // the held frame itself is consumed.
  TestObject o;
  o.Set(u"active_frc", u"0");
  o.Set(u"pause.fields", u"2");
  K_AV_PROPS p = Props(25);
  p.vidProps.eInterlace = eKI_Field1First;
  ASSERT_GE(o.Receive(Input(p, 0)), 0);
  ASSERT_EQ(activeconv::PauseStateRequest(o.pause, 0.2, activeconv::ePR_Pause), S_OK);
  EXPECT_EQ(o.Receive(Input(p, 1)), S_FALSE);
  EXPECT_EQ(o.pauseDone.Get(), 1);
  const auto calls = o.recorder->Calls(Received::kFrame);
  ASSERT_EQ(calls.size(), 1u + 5u);
  for (size_t k = 1; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].audio.size(), 1920u * 4) << k;  // one output period of audio each
    EXPECT_EQ(calls[k].flags & 0x21, 0x21) << k;
    EXPECT_EQ(calls[k].number, 1) << k;
  }
}

TEST(ActiveConverter, FlushDropsUntilABreak) {
  TestObject o;
  const K_AV_PROPS p = Props(25);
  ASSERT_EQ(activeconv::PauseStateRequest(o.pause, 0, activeconv::ePR_Flush), S_OK);
  EXPECT_EQ(o.Receive(Input(p, 1, -1, 0)), S_FALSE);
  EXPECT_EQ(o.Receive(Input(p, 2, -1, eKFF_Break)), S_OK);
  EXPECT_EQ(Numbers(o.recorder->Calls(Received::kFrame)), (std::vector<int>{2}));
}

// Waits that must end: each runs on its own thread and must come back.
template <class F>
bool EndsWithin(F&& f, int seconds = 20) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

TEST(ActiveConverter, NoHangs) {
  const K_AV_PROPS p = Props(25);
  // A picture shorter than its format, then more frames in mode 1.
  {
    TestObject o;
    o.Force(u"1");
    o.Set(u"crop", u"4");
    ASSERT_GE(o.Receive(Input(p, 0)), 0);
    // A picture shorter than its format (the runtime gives it a new black
    // picture when the intake sets its format).
    CComPtr<IKXFrame> plain;
    ASSERT_EQ(KXFactoryGet()->KXFrameCreatePlain(16, &plain), S_OK);
    CComQIPtr<IKFrame_I> bad(plain);
    K_AV_PROPS q = p;
    q.audProps = K_AUD_PROPS{};
    ASSERT_EQ(plain->KXAVPropsSet(&q, CComBSTR(u"override")), S_OK);  // relabelled as it is
    K_TIME t{400000, 800000};
    bad->FrameTimeSet(&t);
    EXPECT_TRUE(EndsWithin([&] { o.Receive(bad); }));
    EXPECT_TRUE(EndsWithin([&] {
      for (int i = 2; i < 4; ++i) o.Receive(Input(p, i));
    }));
    EXPECT_GE(o.recorder->frames.Get(), 2);
  }
  // Conversions that fail (no route into IYU2) in mode 1: each is
  // answered, and the frames after them go out.
  {
    TestObject o;
    o.Force(u"1");
    o.format.convert.vidProps = Video(32, 8, 25, eKXCC_IYU2);
    HRESULT r = S_OK;
    EXPECT_TRUE(EndsWithin([&] { r = o.Receive(Input(p, 0)); }));
    EXPECT_TRUE(FAILED(r));
    EXPECT_TRUE(EndsWithin([&] { r = o.Receive(Input(p, 1)); }));
    EXPECT_TRUE(FAILED(r));
    o.format.convert.vidProps = Video(32, 8, 25);
    EXPECT_TRUE(EndsWithin([&] {
      for (int i = 2; i < 4; ++i) EXPECT_GE(o.Receive(Input(p, i)), 0) << i;
    }));
    EXPECT_TRUE(o.recorder->frames.WaitFor(2));
  }
  // A stop during mode 1's wait for the sent picture.
  {
    TestObject o;
    o.Force(u"1");
    o.recorder->block = true;
    auto producer = std::async(std::launch::async, [&] { return o.Receive(Input(p, 0)); });
    ASSERT_TRUE(o.recorder->entered.WaitFor(1));
    auto stopper = std::async(std::launch::async, [&] { o.converter.ConverterStop(); });
    EXPECT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    o.recorder->gate.Open();
    stopper.wait();
  }
  // A flush during a pause that has no end.
  {
    TestObject o;
    o.Set(u"active_frc", u"1");
    ASSERT_GE(o.Receive(Input(p, 0)), 0);
    ASSERT_EQ(activeconv::PauseStateRequest(o.pause, 0, activeconv::ePR_Pause), S_OK);
    auto producer = std::async(std::launch::async, [&] { return o.Receive(Input(p, 1)); });
    ASSERT_TRUE(o.recorder->frames.WaitFor(4));
    ASSERT_EQ(activeconv::PauseStateRequest(o.pause, 0, activeconv::ePR_Flush), S_OK);
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(producer.get(), HRESULT_FROM_WIN32(25));
  }
}

// The first frame on the video road has no picture (its format claims one,
// its buffer holds 4 bytes or none): it goes out once as a break without a
// picture, with its audio, and the worker neither waits for a picture nor
// sends that nothing again. The next picture starts with a break.
TEST(ActiveConverter, FirstFrameWithoutAPictureGoesOutOnceAsABreak) {
  for (const char16_t* mode : {u"0", u"1", u"2"}) {
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(std::string(mode[0] == u'0' ? "mode 0" : mode[0] == u'1' ? "mode 1" : "mode 2") +
                   (plain ? ", 4 bytes" : ", audio only"));
      TestObject o;
      o.Force(mode);
      const K_AV_PROPS p = Props(25);
      CComPtr<IKFrame_I> first;
      if (plain) {
        CComPtr<IKXFrame> f;
        ASSERT_EQ(KXFactoryGet()->KXFrameCreatePlain(4, &f), S_OK);
        K_AV_PROPS q = p;
        q.audProps = K_AUD_PROPS{};
        ASSERT_EQ(f->KXAVPropsSet(&q, CComBSTR(u"override")), S_OK);
        first = CComQIPtr<IKFrame_I>(f);
      } else {
        K_AV_PROPS a{};
        a.audProps = p.audProps;
        first = MakeFrame(a, 0, 400000, eKFF_Break, 0, 1920, 0);
        CComQIPtr<IKXFrame> relabel(first);
        ASSERT_TRUE(relabel);
        ASSERT_EQ(relabel->KXAVPropsSet(&p, CComBSTR(u"override")), S_OK);
      }
      ASSERT_TRUE(first);
      K_TIME t{};
      t.rtEndTime = 400000;
      t.eFFlags = eKFF_Break;
      first->FrameTimeSet(&t);
      {
        K_AV_PROPS a{};
        INT videoBytes = 0;
        first->FrameAllGet(nullptr, &a, nullptr, nullptr, &videoBytes, nullptr);
        ASSERT_TRUE(VidPropsCheck(&a.vidProps, true));
        ASSERT_LE(videoBytes, 4);
      }
      HRESULT r = E_FAIL;
      auto producer = std::async(std::launch::async, [&] { r = o.Receive(first); });
      if (producer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the producer still waits for the frame to go out";
        SetEvent(o.stopped);  // lets it go, so the test can end
      }
      producer.wait();
      EXPECT_EQ(r, S_OK);
      ASSERT_TRUE(o.recorder->frames.WaitFor(1));
      {
        const auto calls = o.recorder->Calls(Received::kFrame);
        EXPECT_EQ(calls[0].number, -1);  // no picture
        EXPECT_EQ(calls[0].flags & 0x31, eKFF_Break);
        EXPECT_EQ(calls[0].audio.size(), plain ? 0u : 1920u * 4);
      }
      for (int i = 1; i < 4; ++i) ASSERT_GE(o.Receive(Input(p, i, -1, 0)), 0) << i;
      ASSERT_TRUE(o.recorder->frames.WaitFor(4));
      o.converter.ConverterStop();
      const auto calls = o.recorder->Calls(Received::kFrame);
      int without = 0;
      for (const auto& c : calls) without += c.number == -1;
      EXPECT_EQ(without, 1);  // the nothing is not sent again
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[1].number, 1);
      EXPECT_EQ(calls[1].flags & 0x31, eKFF_Break);
      EXPECT_EQ(calls.back().number, 3);
    }
  }
}

TEST(ActiveConverter, BadInputEndsInAResultOrACountedDrop) {
  // Each row is a run of frames on the video road; every frame is answered
  // (a result or a drop), none hangs, and the output stays bounded.
  struct In {
    double rate;
    int64_t start, end;
    int channels = 2, bits = 16;
  };
  struct Case {
    const char* name;
    std::vector<In> frames;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t jump = 10000000000LL;  // 1000 s
  const Case cases[] = {
      {"rate 0", {{0, 0, 400000}, {0, 400000, 800000}}},
      {"negative rate", {{-25, 0, 400000}, {-25, 400000, 800000}}},
      {"NaN rate", {{nan, 0, 400000}, {nan, 400000, 800000}}},
      {"a rate of a frame a century", {{3e-10, 0, 400000}, {3e-10, 400000, 800000}}},
      {"zero durations", {{25, 0, 0}, {25, 0, 0}, {25, 400000, 400000}}},
      {"negative durations", {{25, 400000, 0}, {25, 800000, 400000}}},
      {"a jump forward", {{25, 0, 400000}, {25, 400000, 800000}, {25, jump, jump + 400000}, {25, jump + 400000, jump + 800000}}},
      {"a jump back", {{25, 4000000, 4400000}, {25, 0, 400000}, {25, 400000, 800000}}},
      {"40 channels claimed", {{25, 0, 400000, 40}, {25, 400000, 800000, 40}}},
      {"13-bit samples", {{25, 0, 400000, 2, 13}, {25, 400000, 800000, 2, 13}}},
  };
  for (int mode : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      TestObject o;
      o.Force(mode ? u"1" : u"0");
      EXPECT_TRUE(EndsWithin([&] {
        for (size_t i = 0; i < c.frames.size(); ++i) {
          const In& f = c.frames[i];
          // A frame of 2 channels of 16 bits whose format then claims the row's.
          CComPtr<IKFrame_I> frame = MakeFrame(Props(f.rate), f.start, f.end, i == 0 ? eKFF_Break : 0,
                                               static_cast<int>(i), 1920, static_cast<int64_t>(i) * 1920);
          if (!frame) return;
          K_AV_PROPS a{};
          frame->FrameAVPropsGet(&a);
          a.audProps.nChannels = f.channels;
          a.audProps.nBitsPerSample = f.bits;
          CComQIPtr<IKXFrame> relabel(frame);
          if (!relabel || FAILED(relabel->KXAVPropsSet(&a, CComBSTR(u"override")))) return;
          o.Receive(frame);
        }
      }));
      // No more than the output periods the inputs span, give or take the
      // rate converter's slots around a jump.
      o.converter.ConverterStop();
      EXPECT_LE(o.recorder->frames.Get(), static_cast<int>(2 * c.frames.size() + 2));
      const std::u16string held = o.Stat(u"audio.buffer_msec");
      if (held != u"<none>") EXPECT_LE(std::stod(std::string(held.begin(), held.end())), 200.0);
    }
  }
}

TEST(ActiveConverter, ProducerWorkerFlushAndStopAtOnce) {
  TestObject o;
  o.Force(u"2");
  o.OutputRate(50);
  const K_AV_PROPS p = Props(25);
  std::atomic<bool> done{false};
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) o.Receive(Input(p, i));
    done = true;
  });
  auto flusher = std::async(std::launch::async, [&] {
    for (int k = 0; k < 20 && !done; ++k) {
      o.converter.ConverterFlush(true, true);
      o.converter.ConverterFlush(false, false);
      if (k % 5 == 4) o.converter.ConverterStop();
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(producer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  flusher.wait();
  o.converter.ConverterStop();
}

}  // namespace
