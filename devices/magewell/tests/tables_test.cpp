// The Magewell plug-in's tables and the line's format answers (no rig, no
// module).
#include <gtest/gtest.h>

#include <string>

#include <atlbase.h>

#include <typelib/types.h>

#include "mwline.h"
#include "mwtables.h"

namespace {

TEST(MwTables, FramePeriodsSnapToTheirStandards) {
  struct Case {
    int64_t in, out;
  } cases[] = {{166600, 166667}, {166700, 166667}, {166599, 166599}, {166833, 166833}, {166850, 166833},
               {199950, 200000}, {200050, 200000}, {200051, 200051}, {333350, 333333}, {333650, 333667},
               {400000, 400000}, {416666, 416667}, {417100, 417083}, {417201, 417201}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(mw::MagewellFramePeriodSnap(c.in), c.out) << c.in;
}

TEST(MwTables, InputNamesByKind) {
  struct Case {
    DWORD code;
    const char16_t* video;
    const char16_t* audio;
  } cases[] = {{0x000, u"None", u"None"},         {0x0FF, u"None", u"None"},           {0x100, u"HDMI", u"HDMI"},
               {0x101, u"HDMI", u"HDMI"},         {0x200, u"VGA", u"SDI"},             {0x400, u"SDI", u"Line-In"},
               {0x800, u"Component", u"Mic-In"},  {0x1000, u"Composite", u"###Err###"}, {0x2000, u"S-Video", u"###Err###"},
               {0x20FF, u"S-Video", u"###Err###"}, {0x2100, u"###Err###", u"###Err###"}, {0x300, u"###Err###", u"###Err###"},
               {0x4000, u"###Err###", u"###Err###"}};
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(mw::MagewellVideoInputName(c.code)), c.video) << std::hex << c.code;
    EXPECT_EQ(std::u16string(mw::MagewellAudioInputName(c.code)), c.audio) << std::hex << c.code;
  }
}

TEST(MwTables, PixelFormatsOfColourFormats) {
  EXPECT_EQ(mw::MagewellFrameFourcc(1), static_cast<UINT32>(eKXCC_ARGB32));
  EXPECT_EQ(mw::MagewellFrameFourcc(2), static_cast<UINT32>(eKXCC_UYVY));
  EXPECT_EQ(mw::MagewellFrameFourcc(3), static_cast<UINT32>(eKXCC_HDYC));
  EXPECT_EQ(mw::MagewellFrameFourcc(4), static_cast<UINT32>(eKXCC_HDYC));
  EXPECT_EQ(mw::MagewellFrameFourcc(0), 0u);
  EXPECT_EQ(mw::MagewellFrameFourcc(5), 0u);
  EXPECT_EQ(mw::MagewellCardFourcc(eKXCC_ARGB32), kMwFourccBGRA);
  EXPECT_EQ(mw::MagewellCardFourcc(eKXCC_RGB24), kMwFourccBGRA);
  EXPECT_EQ(mw::MagewellCardFourcc(eKXCC_HDYC), kMwFourccUYVY);
  EXPECT_EQ(mw::MagewellCardFourcc(0), kMwFourccUYVY);
}

TEST(MwTables, ChannelNames) {
  EXPECT_EQ(mw::MagewellChannelName("Pro Capture Quad HDMI", 1, 3), u"Magewell Pro Capture Quad HDMI 01-03");
  EXPECT_EQ(mw::MagewellChannelName("Eco", 12, 0), u"Magewell Eco 12-00");
}

// 3D formats (side by side, top and bottom) are refused; every 2D format,
// an unset record and every audio format are taken.
TEST(MwTables, OnlyThreeDimensionalFormatsAreRefused) {
  CComPtr<mw::KCaptureMW> line(new mw::KCaptureMW());
  K_VID_PROPS v{};
  EXPECT_TRUE(line->Capture_IsFormatSupported(&v));
  v.eVideoFormat = eKVF_HD1080_50i;
  EXPECT_TRUE(line->Capture_IsFormatSupported(&v));
  v.eVideoFormat = static_cast<eKVideoFormat>(eKVF_HD1080_50i | 0x200);
  EXPECT_FALSE(line->Capture_IsFormatSupported(&v));
  v.eVideoFormat = static_cast<eKVideoFormat>(eKVF_HD720_50p | 0x400);
  EXPECT_FALSE(line->Capture_IsFormatSupported(&v));
  v.eVideoFormat = eKVF_Disabled;
  EXPECT_TRUE(line->Capture_IsFormatSupported(&v));
  K_AUD_PROPS a{2, 44100, 24, 0};
  EXPECT_TRUE(line->Capture_IsFormatSupported(&a));
}

}  // namespace
