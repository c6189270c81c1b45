// The proxy part on frames of the runtime module: pass-through and
// conversion through the runtime's converter (with its statistics), live
// pacing of converted frames, ends and flushes from the packer's source
// only, the internal-receiver mode, and the output path's refusals.
#include <gtest/gtest.h>

#include <thread>

#include "mediaobject.h"

using namespace ttest;

namespace {

class ATL_NO_VTABLE CProxyOwner : public CMediaObjectBase<CProxyOwner> {};
using Proxy = CComPtr<CComObject<CProxyOwner>>;

CComPtr<IKFrame_I> Picture(int number, int width = 64, int flags = 0) {
  K_AV_PROPS p{};
  p.vidProps = Video(width, 8);
  return MakeFrame(p, number * 400000LL, (number + 1) * 400000LL, flags, number);
}

class ProxyPart : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    proxy = CProxyOwner::Make();
    out = CRecorder::Make();
    ASSERT_EQ(proxy->SenderChannelAdd(out->GetUnknown(), CComBSTR(u"out"), nullptr, nullptr), S_OK);
    ASSERT_EQ(proxy->PackerStart(nullptr), S_OK);
  }
  Proxy proxy;
  CComPtr<CComObject<CRecorder>> out;
};

// Conversion by "kxconverter.enabled" and the conversion format.
TEST_F(ProxyPart, PassThroughAndConversion) {
  struct Case {
    const char16_t* enabled;
    int convertWidth;  // 0: no conversion format
    int arrivedWidth;
    bool converted;
  } cases[] = {
      {u"0", 32, 64, false},  // not enabled: no conversion tried
      {u"1", 0, 64, false},   // nothing to convert to
      {u"1", 64, 64, false},  // the frame's own format
      {u"1", 32, 32, true},
  };
  int n = 0;
  for (auto& c : cases) {
    proxy->Set(u"kxconverter.enabled", c.enabled);
    K_VID_PROPS v = c.convertWidth ? Video(c.convertWidth, 8) : K_VID_PROPS{};
    proxy->FormatVideoSet(eKFT_Convert, &v);
    ASSERT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, Picture(n)), S_OK);
    auto got = out->Calls(Received::kFrame);
    ASSERT_EQ(got.size(), size_t(n + 1));
    EXPECT_EQ(got.back().props.vidProps.nWidth, c.arrivedWidth) << n;
    if (c.converted) {
      EXPECT_NE(proxy->Stat(u"kxconvert.video").find(u"->"), std::u16string::npos);
      EXPECT_EQ(proxy->Stat(u"kxconvert.deq"), u"1");
    } else {
      EXPECT_EQ(proxy->Stat(u"kxconvert.time"), u"no_conversion") << n;
      EXPECT_EQ(proxy->Stat(u"kxconvert.deq"), u"<none>") << n;
    }
    ++n;
  }
  // The output format as a receiver's list sees it.
  K_VID_PROPS v{};
  EXPECT_EQ(proxy->SenderFormatGet(&v, nullptr), S_OK);
}

// Live converted frames are paced on the slot timer; the first re-bases.
TEST_F(ProxyPart, LivePacing) {
  proxy->Set(u"kxconverter.enabled", u"1");
  K_VID_PROPS v = Video(32, 8);
  proxy->FormatVideoSet(eKFT_Convert, &v);
  ASSERT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, Picture(0, 64, eKFF_Live)), S_OK);
  EXPECT_EQ(proxy->Stat(u"kxconvert.rc_sync_last"), u"0.000");
  EXPECT_NE(proxy->Stat(u"kxconvert.rc_wait"), u"<none>");
  // A non-live converted frame resets the timer and drops the pacing figures.
  ASSERT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, Picture(1)), S_OK);
  EXPECT_EQ(proxy->Stat(u"kxconvert.rc_wait"), u"<none>");
  EXPECT_EQ(out->frames.Get(), 2);
}

// Ends and flushes come only from the packer's source; they reach the
// sender's receivers.
TEST_F(ProxyPart, EndsAndFlushesFromTheSource) {
  auto source = CRecorder::Make();
  auto stranger = CRecorder::Make();
  ASSERT_EQ(proxy->PackerSourceSet(FALSE, nullptr, source->GetUnknown(), nullptr), S_OK);
  EXPECT_EQ(proxy->MediaEnd(CComBSTR(u"in"), stranger->GetUnknown(), 0), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(proxy->MediaFlush(CComBSTR(u"in"), stranger->GetUnknown(), TRUE), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(out->ends.Get(), 0);
  EXPECT_EQ(proxy->MediaFlush(CComBSTR(u"in"), source->GetUnknown(), TRUE), S_OK);
  EXPECT_EQ(out->flushes.Get(), 1);
  EXPECT_EQ(proxy->MediaEnd(CComBSTR(u"in"), source->GetUnknown(), 0), S_OK);
  EXPECT_EQ(out->ends.Get(), 1);
}

// A receiver attached to the packer: conversion then needs
// "internal.convert_frame"; a null receiver leaves the mode.
TEST_F(ProxyPart, InternalReceiverMode) {
  EXPECT_EQ(proxy->PackerStart(nullptr), S_OK);
  EXPECT_EQ(proxy->ProxyInternalModeGet(), 0);
  auto packed = CRecorder::Make();
  ASSERT_EQ(proxy->PackerReceiverSet(packed->GetUnknown(), FALSE), S_OK);
  EXPECT_EQ(proxy->ProxyInternalModeGet(), 1);
  proxy->Set(u"kxconverter.enabled", u"1");
  K_VID_PROPS v = Video(32, 8);
  proxy->FormatVideoSet(eKFT_Convert, &v);
  ASSERT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, Picture(0)), S_OK);
  EXPECT_EQ(out->Calls(Received::kFrame).back().props.vidProps.nWidth, 64);
  proxy->Set(u"internal.convert_frame", u"1");
  ASSERT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, Picture(1)), S_OK);
  EXPECT_EQ(out->Calls(Received::kFrame).back().props.vidProps.nWidth, 32);
}

TEST_F(ProxyPart, OutputPathRefusals) {
  EXPECT_EQ(proxy->ProxyFramePut(CComBSTR(u"in"), nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, nullptr), E_UNEXPECTED);
  ASSERT_EQ(proxy->PackerStop(), S_OK);
  EXPECT_EQ(proxy->MediaReceive(CComBSTR(u"in"), nullptr, Picture(0)), VFW_E_NOT_RUNNING);
  EXPECT_EQ(out->frames.Get(), 0);
  EXPECT_FALSE(proxy->ProxyConverterStop());  // no converter part: nothing ran
}

}  // namespace
