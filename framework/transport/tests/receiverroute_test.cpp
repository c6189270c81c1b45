// A media object's receiver step end to end: producer frames into the proxy
// part (IKProxyImpl2), whose ProxyFramePut takes the direct pass with the
// delivered-frame geometry or hands the frame to the active converter
// (pause handling, intake, paced output) through ProxyConverterIntake; the
// object's output is a recording receiver on its sender part.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "transport/activeconverter.h"
#include "mediaobject.h"

using namespace ttest;

namespace {

class ATL_NO_VTABLE CMediaObject : public CMediaObjectBase<CMediaObject> {
 public:
  CMediaObject() : converter(this) {}
  void FinalRelease() {
    converter.ConverterStop();
    MediaObjectStop();
  }

  // The proxy part's hooks: the converter's road and its control.
  HRESULT ProxyConverterIntake(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return converter.ConverterIntake(ProxyPause(), channel, sender, frame, [](IUnknown*) { return true; });
  }
  bool ActiveConverterStop() { return converter.ConverterStop(); }
  bool ActiveConverterRunning() { return converter.Running(); }
  int ActiveConverterFlush(BOOL begin, bool clear) {
    const bool running = converter.Running();
    converter.ConverterFlush(begin != FALSE, clear);
    return running ? 1 : 0;
  }
  HRESULT FileRateGet(double* r) {
    *r = rate;
    return S_OK;
  }

  // The converter's hooks: the format part, the object's output step.
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(*this, in, out); }
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return OutputStep(channel, sender, frame);
  }
  HANDLE ConverterStoppedEvent() { return PackerStoppedEvent(); }
  void ConverterPauseDone(BSTR) { pauseDone.Add(); }

  double rate = 1.0;
  Counter pauseDone;
  CActiveAVConverter<CMediaObject> converter;
};
using Media = CComPtr<CComObject<CMediaObject>>;

CComPtr<IKFrame_I> Picture(int number, int flags = 0) {
  K_AV_PROPS p{};
  p.vidProps = Video(64, 8);
  p.audProps = Audio(2);
  return MakeFrame(p, number * 400000LL, (number + 1) * 400000LL, flags, number, 1920, number * 1920LL);
}

class ReceiverRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    object = CMediaObject::Make();
    object->Set(u"active_frc", u"1");
    out = CRecorder::Make();
    ASSERT_EQ(object->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), nullptr, nullptr), S_OK);
    ASSERT_EQ(object->PackerStart(nullptr), S_OK);
  }
  HRESULT Push(int number, int flags = 0) { return object->MediaReceive(CComBSTR(u"in"), nullptr, Picture(number, flags)); }
  Media object;
  CComPtr<CComObject<CRecorder>> out;
};

TEST_F(ReceiverRoute, DirectPassOrTheConverter) {
  struct Case {
    const char* name;
    LONG internalMode;
    bool convertFrame;
    double rate;
    bool converter;
  };
  const Case cases[] = {
      {"packed output", 1, false, 1.0, false},
      {"not packed", 0, false, 1.0, true},
      {"convert_frame, same format, rate 1", 1, true, 1.0, false},
      {"convert_frame at rate 2", 1, true, 2.0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object->ProxyInternalModeSet(c.internalMode);
    object->rate = c.rate;
    object->Set(u"internal.convert_frame", c.convertFrame ? u"true" : u"false");
    XMLParse::NodeAttributeRemove(object->StatisticsNodeGet().Get(), u"active_frc");
    ASSERT_GE(Push(n, n == 0 ? eKFF_Break : 0), 0);
    ++n;
    ASSERT_TRUE(out->frames.WaitFor(n));
    EXPECT_EQ(object->Stat(u"active_frc") != u"<none>", c.converter);
    if (!c.converter) EXPECT_FALSE(object->converter.Running());  // the direct pass stops the worker
  }
  EXPECT_EQ(out->Calls(Received::kFrame).back().number, n - 1);
}

TEST_F(ReceiverRoute, GeometryOnBothRoads) {
  // The same crop and mirror give the same picture whether the frame takes
  // the direct pass or the converter.
  object->Set(u"crop", u"8 2");
  object->Set(u"flip", u"horz");
  object->ProxyInternalModeSet(1);
  ASSERT_GE(Push(0, eKFF_Break), 0);
  object->ProxyInternalModeSet(0);
  ASSERT_GE(Push(1), 0);
  ASSERT_TRUE(out->frames.WaitFor(2));
  const auto calls = out->Calls(Received::kFrame);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.props.vidProps.nWidth, 48);
    EXPECT_EQ(std::abs(c.props.vidProps.nHeight), 4);
  }
}

TEST_F(ReceiverRoute, RefusedGeometryIsCounted) {
  // v210 does not turn: the frame passes as it is and the step is counted.
  object->Set(u"rotate", u"left");
  object->ProxyInternalModeSet(1);
  K_AV_PROPS p{};
  p.vidProps = Video(48, 8, 25.0, eKXCC_v210);
  ASSERT_GE(object->MediaReceive(CComBSTR(u"in"), nullptr, MakeFrame(p, 0, 400000, eKFF_Break, 5)), 0);
  ASSERT_TRUE(out->frames.WaitFor(1));
  EXPECT_EQ(out->Calls(Received::kFrame)[0].props.vidProps.nWidth, 48);
  EXPECT_EQ(object->Stat(u"video.geometry_refused"), u"1");
}

TEST_F(ReceiverRoute, PauseThroughTheObject) {
  ASSERT_GE(Push(0, eKFF_Break), 0);
  ASSERT_TRUE(out->frames.WaitFor(1));
  // 0.4 s at 25 fps: 10 pause frames, then "pause-done" and the held frame.
  ASSERT_EQ(activeconv::PauseStateRequest(object->ProxyPause(), 0.4, activeconv::ePR_Pause), S_OK);
  ASSERT_GE(Push(1), 0);
  ASSERT_TRUE(out->frames.WaitFor(12));
  EXPECT_EQ(object->pauseDone.Get(), 1);
  int pauses = 0;
  for (const auto& c : out->Calls(Received::kFrame))
    if ((c.flags & 0x21) == 0x21) ++pauses;
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(object->ProxyPauseStateGet(), 0);
  // A flush from the source drops frames until a break.
  ASSERT_EQ(object->MediaFlush(CComBSTR(u"in"), nullptr, TRUE), S_OK);
  EXPECT_EQ(object->ProxyPauseStateGet(), 4);
  EXPECT_EQ(object->MediaReceive(CComBSTR(u"in"), nullptr, Picture(2)), S_FALSE);
  object->converter.ConverterFlush(false, false);
  EXPECT_GE(Push(3, eKFF_Break), 0);
  EXPECT_EQ(object->ProxyPauseStateGet(), 0);
}

TEST_F(ReceiverRoute, SwitchedOffAudioReadsSilentAndStoppedObjectsRefuse) {
  K_AUD_PROPS off{-1, 0, 0, 0};
  ASSERT_GE(object->FormatAudioSet(eKFT_Convert, &off), 0);
  object->ProxyInternalModeSet(1);
  ASSERT_GE(Push(0, eKFF_Break), 0);
  ASSERT_TRUE(out->frames.WaitFor(1));
  const auto calls = out->Calls(Received::kFrame);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(calls[0].props.ancData.audOutput.arrVUMeter[c], -100.0f);
    EXPECT_EQ(calls[0].props.ancData.audOutput.arrRMS[c], -100.0f);
  }
  // A format claiming more channels than the meters have: 32 are written,
  // nothing beyond them.
  CComPtr<IKFrame_I> wide = Picture(1);
  K_AV_PROPS w{};
  wide->FrameAVPropsGet(&w);
  w.audProps.nChannels = 40;
  float* lufs = reinterpret_cast<float*>(&w.ancData.audOutput.lufs);
  for (size_t i = 0; i < sizeof(LUFS_METERS) / sizeof(float); ++i) lufs[i] = 7.0f;
  CComQIPtr<IKXFrame> relabel(wide);
  ASSERT_EQ(relabel->KXAVPropsSet(&w, CComBSTR(u"override")), S_OK);  // the runtime's own check would refuse it
  ASSERT_EQ(object->ProxyFramePut(CComBSTR(u"in"), nullptr, wide), S_OK);
  K_AV_PROPS seen{};
  wide->FrameAVPropsGet(&seen);
  EXPECT_EQ(seen.ancData.audOutput.arrRMS[31], -100.0f);
  const float* after = reinterpret_cast<const float*>(&seen.ancData.audOutput.lufs);
  for (size_t i = 0; i < sizeof(LUFS_METERS) / sizeof(float); ++i) EXPECT_EQ(after[i], 7.0f) << i;
  ASSERT_EQ(object->PackerStop(), S_OK);
  EXPECT_EQ(object->ProxyFramePut(nullptr, nullptr, Picture(1)), VFW_E_NOT_RUNNING);
  EXPECT_EQ(object->ProxyFramePut(nullptr, nullptr, nullptr), E_UNEXPECTED);
}

}  // namespace
