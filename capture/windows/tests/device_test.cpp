// The capture device reached directly inside a component built into the
// test program: the overlay deadlines on an injected clock, and the frame
// stamps across a restart.
#include <stdlib.h>

#include <atomic>
#include <cstdio>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <runtime/frameaccess.h>
#include <runtime/runtimeobj.h>
#include <typelib/internal.h>

#include "capwintest.h"
#include "pulsetest.h"
#include "component.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace {

using caldre::capture::test::kQuadrant;
using caldre::capture::test::TestClient;
using caldre::capture::test::WindowSpec;
using caldre::capwin::CoKXCaptureWindows;
using caldre::capwin::KCaptureWindows;

std::atomic<DWORD> g_now{1000};
DWORD FakeClock() { return g_now.load(); }

using capwintest::Hex;

class CapwinDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(server_.Started()) << server_.Error();
    setenv("DISPLAY", server_.Display().c_str(), 1);
    WindowSpec w1;
    w1.x = 100;
    w1.y = 50;
    w1.title = "W1";
    w1.quadrants = true;
    w1_ = client_.Create(w1);
    client_.SetTestCursor(w1_);
    client_.MoveTo(200, 150);
    client_.Sync();
    CComObject<CoKXCaptureWindows>* o = nullptr;
    ASSERT_EQ(CComObject<CoKXCaptureWindows>::CreateInstance(&o), S_OK);
    object_ = o;
    device_ = object_->DeviceSelectedGet();
    ASSERT_TRUE(device_);
    device_->ClockSet(&FakeClock);
    Set(u"capture.frame_size", u"400x300");
    Set(u"capture.memory_format", u"ARGB");
    Set(u"capture.aspect_ratio", u"stretch");
    Set(u"capture.highlight_mouse", u"hide");
    Set(u"capture.audio_device", u"none");
  }
  void TearDown() override {
    if (object_) {
      LONGLONG reader = reader_;
      object_->SourceFrameGetByFlags(&reader, nullptr, 0, CComBSTR(u"remove_reader"));
    }
    device_.Release();
    object_.Release();
  }
  void Set(const OLECHAR* name, const std::u16string& value) {
    object_->PropsSet(CComBSTR(name), CComBSTR(value.c_str()));
  }
  template <class F>
  CComPtr<IKXFrame> PullUntil(F ok, int limit = 90) {
    for (int i = 0; i < limit; ++i) {
      CComPtr<IKXFrame> f;
      if (object_->SourceFrameGetByFlags(&reader_, &f, 50000000, nullptr) != S_OK || !f) return {};
      if (ok(f.p)) return f;
    }
    return {};
  }

  caldre::test::XvfbServer server_{1280, 720};
  TestClient client_{server_.Display()};
  xcb_window_t w1_ = 0;
  CComPtr<CComObject<CoKXCaptureWindows>> object_;
  CComPtr<KCaptureWindows> device_;
  LONGLONG reader_ = 0;
};

// "hide_inactive(2000)": the cursor shows while the mouse was active in the
// last 2 s of the device's clock, goes after that and comes back with the
// next movement.
TEST_F(CapwinDevice, CursorHidesWhenTheMouseRests) {
  g_now = 1000;
  Set(u"capture.show_mouse", u"hide_inactive(2000)");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  auto cursorAt = [](int x, int y) { return [x, y](IKXFrame* f) { return capwintest::PixelRGB32(f, x, y) == 0xFF00FFFFu; }; };
  ASSERT_TRUE(PullUntil(cursorAt(100, 100)));
  g_now = 2500;  // still inside the 2 s
  ASSERT_TRUE(PullUntil([](IKXFrame* f) { return capwintest::PixelRGB32(f, 100, 100) == 0xFF00FFFFu; }, 3));
  g_now = 10000;  // resting for longer
  ASSERT_TRUE(PullUntil([](IKXFrame* f) { return capwintest::PixelRGB32(f, 100, 100) == (0xFF000000u | kQuadrant[0]); }));
  client_.MoveTo(230, 170);  // activity: the deadline is armed again
  client_.Sync();
  ASSERT_TRUE(PullUntil(cursorAt(130, 120)));
}

// With the runtime's "gpu_pipeline" on, frames are over pooled textures of
// the shared device: GPU frames whose bytes are the texture's own.
TEST_F(CapwinDevice, TheGpuPipelineGivesFramesOverTextures) {
  CComQIPtr<IKProps> runtime(KXFactoryGet());
  ASSERT_TRUE(runtime);
  runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"true"));
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  CComPtr<IKXFrame> f = PullUntil([](IKXFrame* f) {
    return FrameGPUTypeGet(f) == 1 && capwintest::PixelRGB32(f, 10, 10) == (0xFF000000u | kQuadrant[0]);
  });
  runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"false"));
  ASSERT_TRUE(f);
  CComQIPtr<IKXFrameGPU> gpu(f);
  CComPtr<IUnknown> texture;
  ASSERT_EQ(gpu->KXVideoGetTexture(0, &texture, CComBSTR(u"dx11texture=true")), S_OK);
  EXPECT_TRUE(CComQIPtr<IDX11Texture>(texture));
}

// Stamps: start, end and timecode from the frame index; a restart numbers
// on from "frame_idx" + 1 and marks its first frame as a break.
TEST_F(CapwinDevice, RestartNumbersOnWithABreak) {
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  auto stamp = [](IKXFrame* f) {
    K_TIME t{};
    f->KXTimeGet(&t);
    return t;
  };
  CComPtr<IKXFrame> first = PullUntil([](IKXFrame*) { return true; });
  ASSERT_TRUE(first);
  EXPECT_NE(stamp(first).eFFlags & eKFF_Live, 0);
  // Later frames: start and end from the index at 30 frames per second,
  // the timecode from the same index.
  CComPtr<IKXFrame> second = PullUntil([](IKXFrame*) { return true; });
  ASSERT_TRUE(second);
  const K_TIME t = stamp(second);
  const int64_t index = (t.rtStartTime * 3 + 500000) / 1000000;
  EXPECT_GT(index, 0);
  EXPECT_EQ(t.rtStartTime, (index * 10000000 + 15) / 30);
  EXPECT_EQ(t.rtEndTime, ((index + 1) * 10000000 + 15) / 30);
  EXPECT_EQ(t.tcFrame.nFrames, index % 30);
  EXPECT_NE(t.eFFlags & eKFF_Live, 0);

  // The device's own restart (a new pixel format while running).
  Set(u"capture.memory_format", u"HDYC");
  CComPtr<IKXFrame> after = PullUntil([](IKXFrame* f) {
    K_AV_PROPS p{};
    f->KXAVPropsGet(&p, nullptr);
    return p.vidProps.fccType == eKXCC_HDYC;
  });
  ASSERT_TRUE(after);
  EXPECT_NE(stamp(after).eFFlags & eKFF_Break, 0);
  EXPECT_GT(stamp(after).rtStartTime, stamp(second).rtStartTime);
}

// The rate timer holds each frame until it is due: a reader that takes
// every frame sees about as many frames as the device made, never the
// thousands an unpaced pump would make meanwhile.
TEST_F(CapwinDevice, FramesAreHeldUntilTheyAreDue) {
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  ASSERT_TRUE(PullUntil([](IKXFrame*) { return true; }));
  const uint64_t before = device_->FramesMade();
  int pulled = 0;
  PullUntil([&](IKXFrame*) { return ++pulled == 20; });
  EXPECT_EQ(pulled, 20);
  EXPECT_LE(device_->FramesMade() - before, 2u * pulled + 10);
}

// A window that does not change and a pointer that rests: the turns make
// nothing new (no crop, overlay or packing), the last frame serves again,
// numbered on; a change brings a new picture.
TEST_F(CapwinDevice, IdleTurnsMakeNothingNew) {
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  ASSERT_TRUE(PullUntil([](IKXFrame*) { return true; }));
  const uint64_t made = device_->FramesMade();
  int64_t previous = -1;
  int pulled = 0;
  CComPtr<IKXFrame> f = PullUntil([&](IKXFrame* f) {
    K_TIME t{};
    f->KXTimeGet(&t);
    EXPECT_GT(t.rtStartTime, previous);
    previous = t.rtStartTime;
    return ++pulled == 15;
  });
  ASSERT_TRUE(f);
  EXPECT_LE(device_->FramesMade() - made, 2u);
  EXPECT_GT(device_->IdleTurns(), 5u);
  EXPECT_EQ(capwintest::PixelRGB32(f, 0, 0), 0xFF000000u | kQuadrant[0]);
  client_.Fill(w1_, 0, 0, 10, 10, 0x00FF00);
  client_.Sync();
  EXPECT_TRUE(PullUntil([](IKXFrame* f) { return capwintest::PixelRGB32(f, 5, 5) == 0xFF00FF00u; }));
}

// A new "capture.fps_limit" while the window rests: the frames served again
// carry the new rate, and their stamps follow its period.
TEST_F(CapwinDevice, ARestingWindowsFramesTakeANewRate) {
  auto rate = [](IKXFrame* f) {
    K_AV_PROPS p{};
    f->KXAVPropsGet(&p, nullptr);
    return p.vidProps.dblRate;
  };
  auto period = [](IKXFrame* f) {
    K_TIME t{};
    f->KXTimeGet(&t);
    return t.rtEndTime - t.rtStartTime;
  };
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  CComPtr<IKXFrame> f = PullUntil([](IKXFrame*) { return true; });
  ASSERT_TRUE(f);
  EXPECT_EQ(rate(f), 30.0);
  const uint64_t idle = device_->IdleTurns();
  Set(u"capture.fps_limit", u"50.0");
  f = PullUntil([&](IKXFrame* f) { return rate(f) == 50.0; });
  ASSERT_TRUE(f) << "the frames kept the old rate";
  EXPECT_EQ(period(f), 200000);
  for (int i = 0; i < 5; ++i) {
    f = PullUntil([](IKXFrame*) { return true; });
    ASSERT_TRUE(f);
    EXPECT_EQ(rate(f), 50.0);
    EXPECT_EQ(period(f), 200000);
  }
  EXPECT_GT(device_->IdleTurns(), idle) << "the window rested";
}

// A killed server: the capture ends, the last frame goes on, the window
// list answers E_FAIL, and closing returns.
TEST_F(CapwinDevice, AKilledServerEndsTheCaptureAndStopReturns) {
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  ASSERT_TRUE(PullUntil([](IKXFrame*) { return true; }));
  server_.Kill();
  EXPECT_TRUE(PullUntil([&](IKXFrame*) { return device_->WindowCaptureGet().CaptureEnded(); }));
  CComBSTR value;
  EXPECT_EQ(object_->PropsGet(CComBSTR(u"capture.follow_window_by_handle"), &value), E_FAIL);
  EXPECT_EQ(object_->DeviceClose(), S_OK);
}

// "no_signal.enabled": without a window nothing is delivered, not even the
// last frame again.
TEST_F(CapwinDevice, NoSignalDropsTheLastFrame) {
  Set(u"capture.show_mouse", u"hide");
  Set(u"no_signal.enabled", u"true");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  ASSERT_TRUE(PullUntil([](IKXFrame*) { return true; }));
  Set(u"capture.follow_window_by_handle", u"none");
  // Frames already queued drain; then nothing comes.
  HRESULT hr = S_OK;
  for (int i = 0; i < 40 && hr == S_OK; ++i) {
    CComPtr<IKXFrame> f;
    hr = object_->SourceFrameGetByFlags(&reader_, &f, 3000000, nullptr);
  }
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
}

// Sound: the loopback of the default output ("PC Sounds (Loopback)", the
// first option after "none") put into the frames by the audio inserter.
class CapwinSound : public CapwinDevice {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new caldre::test::PulseServer(
        "load-module module-null-sink sink_name=ci_out rate=48000 channels=2 norewinds=1 "
        "sink_properties=device.description=Speakers\n"
        "set-default-sink ci_out\n");
  }
  static void TearDownTestSuite() {
    caldre::audio::ServerDisconnect();
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pulse_ && pulse_->Started()) << (pulse_ ? pulse_->Error() : "");
    pulse_->UseInEnvironment();
    caldre::audio::ServerDisconnect();
    CapwinDevice::SetUp();
  }
  static caldre::test::PulseServer* pulse_;
};
caldre::test::PulseServer* CapwinSound::pulse_ = nullptr;

TEST_F(CapwinSound, TheDefaultOutputsSoundInTheFrames) {
  INT count = 0;
  ASSERT_EQ(object_->PropsOptionGetCount(CComBSTR(u"capture.audio_device"), &count), S_OK);
  std::vector<std::u16string> options;
  for (INT i = 0; i < count; ++i) {
    CComBSTR value;
    object_->PropsOptionGetByIndex(CComBSTR(u"capture.audio_device"), i, &value, nullptr);
    options.emplace_back(value.m_str, value.Length());
  }
  EXPECT_EQ(options, (std::vector<std::u16string>{u"none", u"PC Sounds (Loopback)", u"Speakers (Loopback)"}));

  std::vector<int16_t> tone;
  for (int i = 0; i < 48000 * 4; ++i) {
    const int16_t v = static_cast<int16_t>(8000 * ((i / 24) % 2 ? 1 : -1));
    tone.push_back(v);
    tone.push_back(v);
  }
  caldre::test::PulsePlayer player(*pulse_, "ci_out", tone);
  Set(u"capture.show_mouse", u"hide");
  Set(u"capture.audio_device", u"default");
  Set(u"capture.follow_window_by_handle", Hex(w1_));
  CComPtr<IKXFrame> f = PullUntil(
      [](IKXFrame* f) {
        K_AV_PROPS p{};
        INT samples = 0;
        f->KXAVPropsGet(&p, &samples);
        INT bytes = 0;
        BYTE* data = nullptr;
        f->KXAudioGetBytes(&bytes, &data);
        bool loud = false;
        for (INT i = 0; data && i + 1 < bytes; i += 2) loud = loud || std::abs(static_cast<int16_t>(data[i] | data[i + 1] << 8)) > 1000;
        return samples > 0 && p.audProps.nChannels == 2 && loud;
      },
      120);
  EXPECT_TRUE(f);
}

}  // namespace
