// FrameFlipMirror: a frame converted by the converter's picture side to the
// target format, mirrored by the props' "mirror".
#include <gtest/gtest.h>
#include <objbase.h>

#include <cstring>

#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "transport/frc.h"

namespace {

TEST(FrameFlipMirror, ConvertsToTheTargetAndMirrorsByTheProps) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IKXFactory* runtime = KXFactoryGet();
  ASSERT_NE(runtime, nullptr);
  K_AV_PROPS p{};
  p.vidProps.fccType = eKXCC_ARGB32, p.vidProps.nWidth = 48, p.vidProps.nHeight = -20, p.vidProps.dblRate = 25;
  CComPtr<IKXFrame> frame;
  ASSERT_EQ(runtime->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &frame, nullptr), S_OK);
  INT cb = 0;
  BYTE* bytes = nullptr;
  frame->KXVideoGetBytes(&cb, &bytes);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 48; ++x) {
      const uint32_t v = 0xFF000000u | uint32_t(x * 5) << 16 | uint32_t(y * 9) << 8 | 77;
      std::memcpy(bytes + (y * 48 + x) * 4, &v, 4);
    }
  K_VID_PROPS target = p.vidProps;
  target.nWidth = 24, target.nHeight = -10;
  target.nRowBytes = 24 * 4;

  KConverterRC2 converter;
  XMLParse::XMLNodePtr props;
  ASSERT_EQ(XMLParse::XMLNodeCreate(&props), S_OK);
  XMLParse::NodeAttributeStringSet(props.Get(), u"scaling_quality", u"2");
  CComPtr<IKFrame_I> plain, mirrored;
  ASSERT_EQ(FrameFlipMirror(&converter, frame, nullptr, &target, 2, &plain, props.Get()), S_OK);
  XMLParse::NodeAttributeStringSet(props.Get(), u"mirror", u"horz");
  ASSERT_EQ(FrameFlipMirror(&converter, frame, nullptr, &target, 2, &mirrored, props.Get()), S_OK);
  const K_AV_PROPS a = KXFrameAVPropsGet(plain), b = KXFrameAVPropsGet(mirrored);
  EXPECT_EQ(a.vidProps.nWidth, 24);
  EXPECT_EQ(std::abs(b.vidProps.nHeight), 10);
  BYTE* pa = nullptr;
  BYTE* pb = nullptr;
  plain->FrameVideoGetBytes(&cb, &pa);
  mirrored->FrameVideoGetBytes(&cb, &pb);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(std::memcmp(pa + (y * 24 + x) * 4, pb + (y * 24 + 23 - x) * 4, 4), 0);

  CComPtr<IKFrame_I> none;
  EXPECT_EQ(FrameFlipMirror(&converter, nullptr, nullptr, &target, 2, &none, props.Get()), E_POINTER);
  EXPECT_EQ(FrameFlipMirror(nullptr, frame, nullptr, &target, 2, &none, props.Get()), E_POINTER);
}

}  // namespace
