// The shared helpers on frames of the runtime module: channel ids, COM
// identity, data-only frames, clones when needed and the same picture.
#include <gtest/gtest.h>

#include "transport/common.h"
#include "transporttest.h"

using namespace ttest;

namespace {

TEST(TransportCommon, ChannelIdsAndIdentity) {
  CComBSTR a(u"v"), b(u"v"), c(u"V"), empty(u"");
  EXPECT_TRUE(ChannelIdEqual(a, b));
  EXPECT_FALSE(ChannelIdEqual(a, c));  // case-sensitive
  EXPECT_TRUE(ChannelIdEqual(nullptr, empty));
  EXPECT_TRUE(ChannelIdIsEmpty(nullptr));
  auto r = CRecorder::Make();
  CComPtr<IUnknown> u;
  r->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&u));
  EXPECT_TRUE(ComObjectsEqual(static_cast<IKReceiver_I*>(r), u));
  EXPECT_FALSE(ComObjectsEqual(r, nullptr));
  EXPECT_TRUE(ComObjectsEqual(nullptr, nullptr));
}

TEST(TransportCommon, FramesOnTheRuntimeModule) {
  ComEnter();
  ASSERT_NE(KXFactoryGet(), nullptr);
  K_AV_PROPS p{};
  p.vidProps = Video(64, 8, 25.0, eKXCC_UYVY);
  auto f = MakeFrame(p, 0, 400000, 0, 1);
  CComQIPtr<IKXFrame> x(f);
  EXPECT_FALSE(FrameIsDataOnly(x));
  auto empty = MakeFrame(K_AV_PROPS{}, 0, 400000, 0, -1);
  EXPECT_TRUE(FrameIsDataOnly(CComQIPtr<IKXFrame>(empty)));
  // A local frame of the wanted format stays; a label is changed in place;
  // another format is a clone.
  CComPtr<IKXFrame> holder(x);
  EXPECT_EQ(FrameCloneIfNeeded(true, holder, eKFC_Reference, eKXCC_UYVY), S_OK);
  EXPECT_TRUE(ComObjectsEqual(holder, x));
  EXPECT_EQ(FrameCloneIfNeeded(true, holder, eKFC_Reference, eKXCC_HDYC), S_OK);
  EXPECT_TRUE(ComObjectsEqual(holder, x));
  K_AV_PROPS now{};
  holder->KXAVPropsGet(&now, nullptr);
  EXPECT_EQ(now.vidProps.fccType, eKXCC_HDYC);
  EXPECT_EQ(FrameCloneIfNeeded(true, holder, eKFC_Full, eKXCC_ARGB32), S_OK);
  EXPECT_FALSE(ComObjectsEqual(holder, x));
  holder->KXAVPropsGet(&now, nullptr);
  EXPECT_EQ(now.vidProps.fccType, eKXCC_ARGB32);
  // Reference clones share the picture; a full copy does not.
  CComPtr<IKXFrame> ref, copy;
  ASSERT_EQ(FrameClone(x, ref, eKFC_Reference, static_cast<eKXCC>(0)), S_OK);
  ASSERT_EQ(FrameClone(x, copy, eKFC_Full, static_cast<eKXCC>(0)), S_OK);
  EXPECT_TRUE(FrameSamePicture(x, ref));
  EXPECT_FALSE(FrameSamePicture(x, copy));
  EXPECT_TRUE(FrameSamePicture(nullptr, nullptr));
  EXPECT_FALSE(FrameSamePicture(x, nullptr));
}

}  // namespace
