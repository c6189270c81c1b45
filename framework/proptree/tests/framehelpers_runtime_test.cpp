// Frame helpers over the runtime object of the runtime module, loaded
// through a manifest beside the test program.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <objbase.h>

#include <cstring>
#include <vector>

#include "proptree/framehelpers.h"
#include "proptree/timecode.h"
#include "proptree/xmlnode.h"

using namespace XMLParse;

namespace {

constexpr eKXCC kUYVY = static_cast<eKXCC>(0x59565955);  // "UYVY"

K_AV_PROPS Format(int width, int height, int channels) {
  K_AV_PROPS p{};
  if (width) {
    p.vidProps.fccType = kUYVY;
    p.vidProps.nWidth = width;
    p.vidProps.nHeight = height;
    p.vidProps.dblRate = 25;
  }
  p.audProps = {channels, channels ? 48000 : 0, channels ? 16 : 0, 0};
  return p;
}

KX_FRAME_INFO Info(IKXFrame* f) {
  KX_FRAME_INFO info{};
  f->KXAllGet(&info);
  return info;
}

class RuntimeFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void SetUp() override {
    runtime_ = KXFactoryGet();
    ASSERT_NE(runtime_, nullptr);
  }

  // A frame of the format, 40 ms long from 1 s on, with a ramp of audio.
  CComPtr<IKXFrame> Make(const K_AV_PROPS& p, int samples) {
    std::vector<BYTE> audio(static_cast<size_t>(samples) * 4);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<BYTE>(i * 7);
    CComPtr<IKXFrame> f;
    EXPECT_EQ(runtime_->KXFrameCreateFromMem(&p, nullptr, samples, samples ? audio.data() : nullptr, &f, nullptr), S_OK);
    if (!f) return f;
    K_TIME t{};
    t.rtStartTime = 10000000;
    t.rtEndTime = 10400000;
    t.tcFrame.nSeconds = 1;
    f->KXTimeSet(&t);
    return f;
  }

  IKXFactory* runtime_ = nullptr;
};

TEST_F(RuntimeFrames, FormatCompletion) {
  const K_AV_PROPS target = Format(64, 36, 2);

  // A frame with its own video and audio is the frame itself, unchanged.
  CComPtr<IKXFrame> full = Make(Format(32, 18, 2), 1920);
  ASSERT_TRUE(full);
  CComPtr<IKXFrame> out;
  ASSERT_EQ(FrameFormatComplete(full.p, &target, &out), S_OK);
  EXPECT_EQ(out.p, full.p);
  EXPECT_EQ(Info(out).avProps.vidProps.nWidth, 32);
  EXPECT_EQ(Info(out).cbAudio, 1920 * 4);

  // Without audio: silence of the frame's own duration in the target format.
  CComPtr<IKXFrame> silent = Make(Format(32, 18, 0), 0);
  ASSERT_TRUE(silent);
  out.Release();
  ASSERT_EQ(FrameFormatComplete(silent.p, &target, &out), S_OK);
  EXPECT_EQ(out.p, silent.p);
  const KX_FRAME_INFO si = Info(out);
  EXPECT_EQ(si.avProps.audProps.nChannels, 2);
  EXPECT_EQ(si.avProps.audProps.nSamplesPerSec, 48000);
  EXPECT_EQ(si.cbAudio, 1920 * 2 * 2);  // 40 ms of 48 kHz, 2 channels, 16 bits
  EXPECT_EQ(si.avProps.vidProps.nWidth, 32);

  // Without video: a new frame of the target's video format that keeps the
  // frame's audio and times.
  CComPtr<IKXFrame> audioOnly = Make(Format(0, 0, 2), 960);
  ASSERT_TRUE(audioOnly);
  const KX_FRAME_INFO before = Info(audioOnly);
  std::vector<BYTE> sound(reinterpret_cast<const BYTE*>(static_cast<intptr_t>(before.lpAudio)),
                          reinterpret_cast<const BYTE*>(static_cast<intptr_t>(before.lpAudio)) + before.cbAudio);
  out.Release();
  ASSERT_EQ(FrameFormatComplete(audioOnly.p, &target, &out), S_OK);
  ASSERT_TRUE(out);
  EXPECT_NE(out.p, audioOnly.p);
  const KX_FRAME_INFO after = Info(out);
  EXPECT_EQ(after.avProps.vidProps.nWidth, 64);
  EXPECT_EQ(after.avProps.vidProps.nHeight, 36);
  EXPECT_GE(after.cbVideo, 4);
  EXPECT_EQ(after.mTime.rtStartTime, 10000000);
  EXPECT_EQ(after.mTime.rtEndTime, 10400000);
  EXPECT_EQ(after.mTime.tcFrame.nSeconds, 1);
  EXPECT_EQ(after.lAudioSamples, 960);
  ASSERT_EQ(after.cbAudio, before.cbAudio);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const BYTE*>(static_cast<intptr_t>(after.lpAudio)), sound.data(), sound.size()),
            0);

  // No target: nothing to do; no frame: nothing to complete.
  CComPtr<IKXFrame> none;
  EXPECT_EQ(FrameFormatComplete(full.p, static_cast<const K_AV_PROPS*>(nullptr), &none), S_FALSE);
  EXPECT_FALSE(none);
  EXPECT_EQ(FrameFormatComplete(static_cast<IUnknown*>(nullptr), &target, &none), E_UNEXPECTED);
  CComPtr<IUnknown> notAFrame;
  runtime_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&notAFrame));
  EXPECT_EQ(FrameFormatComplete(notAFrame.p, &target, &none), E_UNEXPECTED);
}

// Silence added to a frame without audio is as long as the frame, counted in
// samples rounded half away from zero: truncating leaves NTSC frames a sample
// short (about 30 samples a second of underrun at 29.97).
TEST_F(RuntimeFrames, SilenceOfNtscFrames) {
  struct Case {
    const char* what;
    LONGLONG period;
    INT32 rate;
    INT samples;
  };
  const Case cases[] = {
      {"29.97 at 48 kHz: 1,601.6", 333667, 48000, 1602},
      {"29.97 at 44.1 kHz: 1,471.47", 333667, 44100, 1471},
      {"59.94 at 48 kHz: 800.8", 166833, 48000, 801},
      {"59.94 at 44.1 kHz: 735.7", 166833, 44100, 736},
      {"23.976 at 48 kHz: 2,002.0", 417083, 48000, 2002},
      {"23.976 at 44.1 kHz: 1,839.3", 417083, 44100, 1839},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K_AV_PROPS target = Format(64, 36, 2);
    target.audProps.nSamplesPerSec = c.rate;
    CComPtr<IKXFrame> frame = Make(Format(32, 18, 0), 0);
    ASSERT_TRUE(frame);
    K_TIME t{};
    t.rtStartTime = 10000000;
    t.rtEndTime = 10000000 + c.period;
    frame->KXTimeSet(&t);
    CComPtr<IKXFrame> out;
    ASSERT_EQ(FrameFormatComplete(frame.p, &target, &out), S_OK);
    const KX_FRAME_INFO info = Info(out);
    EXPECT_EQ(info.avProps.audProps.nSamplesPerSec, c.rate);
    EXPECT_EQ(info.cbAudio, c.samples * 2 * 2);
  }
}

TEST_F(RuntimeFrames, CreationAndConversion) {
  CComPtr<IKXFrame> plain;
  ASSERT_EQ(FrameCreatePlain(4096, &plain), S_OK);
  ASSERT_TRUE(plain);
  EXPECT_GE(Info(plain).cbVideo, 4096);

  CComPtr<IKXFrame> source = Make(Format(64, 36, 0), 0);
  ASSERT_TRUE(source);
  K_AV_PROPS target = Format(32, 18, 0);
  CComPtr<IKXFrame> converted;
  INT rest = -1;
  ASSERT_EQ(FrameConvert(source.p, &target, &converted, &rest, nullptr, nullptr), S_OK);
  ASSERT_TRUE(converted);
  EXPECT_EQ(Info(converted).avProps.vidProps.nWidth, 32);
  EXPECT_EQ(FrameConvert(static_cast<IUnknown*>(nullptr), &target, &converted.p, &rest, nullptr, nullptr), E_NOINTERFACE);

  CComPtr<IKXFrame> missing;
  EXPECT_TRUE(FAILED(FrameCreateFromImageFile(u"/no/such/image.png", &missing, nullptr)));
  EXPECT_FALSE(missing);
}

TEST_F(RuntimeFrames, TimecodePolicyOnFrames) {
  XMLNodePtr props = XMLNodePtrFromText(u"timecode.time_sync=1", 1);
  TimecodeState state;
  CComPtr<IKXFrame> a = Make(Format(32, 18, 0), 0);
  CComPtr<IKXFrame> b = Make(Format(32, 18, 0), 0);
  ASSERT_TRUE(a && b);
  // A counter started at the time of day: consecutive numbers, made from time.
  EXPECT_EQ(FrameTimecodeApply(state, a.p, props.Get()), 1);
  EXPECT_EQ(FrameTimecodeApply(state, b.p, props.Get()), 1);
  const K_TIMECODE ta = Info(a).mTime.tcFrame, tb = Info(b).mTime.tcFrame;
  EXPECT_TRUE(static_cast<uint32_t>(ta.eTCFlags) & kTimecodeFromTime);
  EXPECT_EQ(static_cast<uint32_t>(ta.eTCFlags) & 0x80000000u, 0u);
  EXPECT_EQ(tb.nExtraCounter, ta.nExtraCounter + 1);

  // Mode 0 keeps a frame's own timecode and leaves the frame as it is.
  XMLNodePtr keep(u"k-props", nullptr, nullptr);
  CComPtr<IKXFrame> own = Make(Format(32, 18, 0), 0);
  K_TIME t = Info(own).mTime;
  t.tcFrame = K_TIMECODE{5, 6, 7, 8, static_cast<eKTimecodeFlags>(0x20), 0};
  own->KXTimeSet(&t);
  EXPECT_EQ(FrameTimecodeApply(state, own.p, keep.Get()), 0);
  EXPECT_EQ(Info(own).mTime.tcFrame.nHours, 5);
  EXPECT_EQ(static_cast<uint32_t>(Info(own).mTime.tcFrame.eTCFlags), 0x20u);
  EXPECT_EQ(state.tcNext, -1);
  // A frame without timecode gets one in mode 0 too.
  CComPtr<IKXFrame> bare = Make(Format(32, 18, 0), 0);
  t = Info(bare).mTime;
  t.tcFrame.eTCFlags = static_cast<eKTimecodeFlags>(0x80000000u);
  bare->KXTimeSet(&t);
  EXPECT_EQ(FrameTimecodeApply(state, bare.p, keep.Get()), 0);
  EXPECT_TRUE(static_cast<uint32_t>(Info(bare).mTime.tcFrame.eTCFlags) & kTimecodeFromTime);

  EXPECT_EQ(FrameTimecodeApply(state, a.p, nullptr), -1);
  EXPECT_EQ(FrameTimecodeApply(state, nullptr, keep.Get()), -1);
  CComPtr<IUnknown> notAFrame;
  runtime_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&notAFrame));
  EXPECT_EQ(FrameTimecodeApply(state, notAFrame.p, keep.Get()), -1);
}

}  // namespace
