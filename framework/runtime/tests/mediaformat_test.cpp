// The standard video-format table, pixel geometry and the format records.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <uuids.h>

#include "runtime/frametime.h"
#include "runtime/mediaformat.h"
#include "runtime/valuetext.h"

namespace {

std::string N(const char16_t* s) {
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

K_VID_PROPS Props(INT32 format, eKXCC fcc, INT32 w, INT32 h, double rate, eKInterlace il = eKI_Default, SHORT ax = 0,
                  SHORT ay = 0) {
  K_VID_PROPS p{};
  p.eVideoFormat = static_cast<eKVideoFormat>(format);
  p.fccType = fcc;
  p.nWidth = w;
  p.nHeight = h;
  p.dblRate = rate;
  p.eInterlace = il;
  p.nAspectX = ax;
  p.nAspectY = ay;
  return p;
}

bool Same(const K_VID_PROPS& a, const K_VID_PROPS& b) {
  return a.eVideoFormat == b.eVideoFormat && a.fccType == b.fccType && a.nWidth == b.nWidth && a.nHeight == b.nHeight &&
         a.nRowBytes == b.nRowBytes && a.eInterlace == b.eInterlace && a.nAspectX == b.nAspectX &&
         a.nAspectY == b.nAspectY && a.dblRate == b.dblRate && a.eScaleType == b.eScaleType && a.eGPUFlags == b.eGPUFlags;
}

std::string Text(const K_VID_PROPS& p) {
  OLECHAR buf[kVidPropsTextSize];
  return std::to_string(p.eVideoFormat) + ":" + N(VidPropsText(&p, buf));
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

TEST(VideoFormatTable, RowsAreConsistent) {
  for (int i = 0; i < kVideoFormatCount; ++i) {
    const VideoFormatRow& row = VideoFormatTable[i];
    SCOPED_TRACE(N(row.szName));
    EXPECT_EQ(row.nIndex, i);
    EXPECT_EQ(N(row.szEnumName).rfind("eKVF_", 0), 0u);
    const bool standard = i != eKVF_Custom && i != eKVF_Disabled;
    EXPECT_EQ(row.nRateNum > 0, standard);
    EXPECT_EQ(row.nSizeClass >= 0, standard);
    EXPECT_EQ(row.nWidth > 0 && row.nHeight > 0 && row.nAspectX > 0 && row.nAspectY > 0, standard);
    EXPECT_EQ(row.eInterlace != eKI_Default, standard);
    EXPECT_EQ(row.nSizeClass == 0, row.nWidth == 720);  // SD rows select UYVY
    // Both names find the row again.
    EXPECT_EQ(VideoFormatFromName(row.szName, -1), i);
    EXPECT_EQ(VideoFormatFromName(row.szEnumName, -1), i);
    EXPECT_EQ(VideoFormatNameGet(i, u"x"), row.szName);
  }
  // A few rows in full.
  const VideoFormatRow& pal = VideoFormatTable[eKVF_PAL];
  EXPECT_EQ(N(pal.szName), "PAL");
  EXPECT_EQ(pal.nBlankingLines, 49);
  EXPECT_EQ(VideoFormatTable[eKVF_NTSC].nBlankingLines, 39);
  EXPECT_EQ(VideoFormatTable[eKVF_HD720_5994p].nBlankingLines, 30);
  EXPECT_EQ(VideoFormatTable[eKVF_HD1080_50i].nBlankingLines, 45);
  EXPECT_EQ(VideoFormatTable[eKVF_4K_UHD_50p].nSizeClass, 8);
  EXPECT_EQ(VideoFormatTable[eKVF_8K_DCI_60p].nSizeClass, 32);
  EXPECT_EQ(N(VideoFormatTable[eKVF_NTSC_2398].szEnumName), "eKVF_NTSC_2398p");
}

TEST(VideoFormatTable, Accessors) {
  EXPECT_DOUBLE_EQ(VideoFormatRateGet(eKVF_HD1080_5994i), 30000.0 / 1001);
  EXPECT_EQ(VideoFormatRateGet(95), 0);
  EXPECT_EQ(VideoFormatRateGet(eKVF_Custom), 0);
  // Only the low byte selects the row; full 3D doubles a side.
  struct Size {
    INT32 format;
    LONG cx, cy;
  };
  const Size sizes[] = {
      {eKVF_HD1080_25p, 1920, 1080},
      {eKVF_3D_SbS_1080_25p, 1920, 1080},
      {0x1000 | 0x200 | 11, 3840, 1080},
      {0x1000 | 0x400 | 11, 1920, 2160},
      {0x400 | 11, 1920, 1080},
      {95, 0, 0},
      {200, 0, 0},
  };
  for (const Size& s : sizes) {
    const SIZE got = VideoFormatSizeGet(s.format);
    EXPECT_EQ(got.cx, s.cx) << s.format;
    EXPECT_EQ(got.cy, s.cy) << s.format;
  }
  EXPECT_EQ(VideoFormatAspectGet(eKVF_2K_DCI_24p).cx, 256);
  EXPECT_EQ(VideoFormatAspectGet(eKVF_2K_24p).cy, 100);
  EXPECT_EQ(VideoFormatAspectGet(0x100 | 95).cx, 0);
  EXPECT_EQ(VideoFormatInterlaceGet(eKVF_3D_SbS_1080_50i), eKI_Field1First);
  EXPECT_EQ(VideoFormatInterlaceGet(95), eKI_Default);
  EXPECT_EQ(VideoFormatSizeClassGet(95), -1);
  EXPECT_EQ(VideoFormatBlankingGet(95), 0);
  EXPECT_EQ(VideoFormatIsNtsc(eKVF_NTSC_16x9), 3);
  EXPECT_EQ(VideoFormatNtscClass(eKVF_PAL), 0);
  EXPECT_EQ(VideoFormatIsNtsc(0x200 | 1), 0);
  EXPECT_EQ(N(VideoFormatNameGet(523, u"x")), "HD1080-25p");
  EXPECT_EQ(N(VideoFormatNameGet(95, u"x")), "x");
  EXPECT_EQ(N(VideoFormatNameGet(200, u"x")), "x");
  EXPECT_EQ(VideoFormatFromName(u"hd1080-25p", -1), -1);  // exact comparison
  EXPECT_EQ(VideoFormatFromName(nullptr, 7), 7);
}

// ---------------------------------------------------------------------------
// Detection and completion over the whole table
// ---------------------------------------------------------------------------

TEST(VideoFormatTable, EveryStandardRowDetectsAsItself) {
  for (INT32 i = 1; i < eKVF_Disabled; ++i) {
    const VideoFormatRow& row = VideoFormatTable[i];
    K_VID_PROPS p = Props(0, eKXCC_UYVY, row.nWidth, row.nHeight, static_cast<double>(row.nRateNum) / row.nRateDen,
                          row.eInterlace, static_cast<SHORT>(row.nAspectX), static_cast<SHORT>(row.nAspectY));
    EXPECT_EQ(VideoFormatDetect(&p, true), i) << N(row.szName);
    EXPECT_EQ(VideoFormatDetect(&p, false), i) << N(row.szName);
    // Completing the bare size and rate finds the same row.
    p.eVideoFormat = eKVF_Custom;
    EXPECT_EQ(VidPropsComplete(&p, false), i) << N(row.szName);
  }
}

TEST(VideoFormatTable, CompletingAFormatAloneGivesItsStandardRecord) {
  for (INT32 i = 1; i < eKVF_Disabled; ++i) {
    const VideoFormatRow& row = VideoFormatTable[i];
    K_VID_PROPS p{};
    p.eVideoFormat = static_cast<eKVideoFormat>(i);
    EXPECT_EQ(VidPropsComplete(&p, true), i);
    const K_VID_PROPS expected = VideoFormatPropsGet(i, eKXCC_Default);
    EXPECT_TRUE(Same(p, expected)) << Text(p) << " vs " << Text(expected);
    EXPECT_EQ(p.fccType, row.nSizeClass == 0 ? eKXCC_UYVY : eKXCC_HDYC) << N(row.szName);
    EXPECT_EQ(p.nRowBytes, row.nWidth * 2) << N(row.szName);
    EXPECT_TRUE(VidPropsCheck(&p, true));
  }
}

TEST(VideoFormatDetect, EdgeCases) {
  struct Case {
    const char* what;
    K_VID_PROPS props;
    bool noBlanking;
    INT32 format;
  };
  const double ntsc = 30000.0 / 1001;
  const Case cases[] = {
      {"1080 at 25, field order open: interlaced first", Props(0, eKXCC_Default, 1920, 1080, 25), true, eKVF_HD1080_50i},
      {"1080 at 25 progressive", Props(0, eKXCC_Default, 1920, 1080, 25, eKI_Progressive), true, eKVF_HD1080_25p},
      {"UHD at 25, field order open: progressive first", Props(0, eKXCC_Default, 3840, 2160, 25), true, eKVF_4K_UHD_25p},
      {"UHD at 25 field 1 first", Props(0, eKXCC_Default, 3840, 2160, 25, eKI_Field1First), true, eKVF_4K_UHD_50i},
      {"NTSC 16:9 by aspect", Props(0, eKXCC_Default, 720, 486, ntsc, eKI_Default, 16, 9), true, eKVF_NTSC_16x9},
      {"NTSC without aspect: 720/486 > 1.4", Props(0, eKXCC_Default, 720, 486, ntsc), true, eKVF_NTSC_16x9},
      {"NTSC 480 lines 4:3", Props(0, eKXCC_Default, 720, 480, ntsc, eKI_Default, 4, 3), true, eKVF_NTSC},
      {"NTSC 23.98", Props(0, eKXCC_Default, 720, 486, 24000.0 / 1001), true, eKVF_NTSC_2398},
      {"NTSC 500 lines with blanking", Props(0, eKXCC_Default, 720, 500, ntsc, eKI_Default, 4, 3), false, eKVF_NTSC},
      {"NTSC 500 lines without", Props(0, eKXCC_Default, 720, 500, ntsc, eKI_Default, 4, 3), true, 0},
      {"PAL 16:9", Props(0, eKXCC_Default, 720, 576, 25, eKI_Default, 16, 9), true, eKVF_PAL_16x9},
      {"PAL square size: 4:3", Props(0, eKXCC_Default, 720, 576, 25), true, eKVF_PAL},
      {"PAL 625 lines with blanking", Props(0, eKXCC_Default, 720, 625, 25), false, eKVF_PAL},
      {"PAL 626 lines", Props(0, eKXCC_Default, 720, 626, 25), false, 0},
      {"PAL size at 30 falls through", Props(0, eKXCC_Default, 720, 576, 30), false, 0},
      {"1100 lines with blanking", Props(0, eKXCC_Default, 1920, 1100, 50, eKI_Progressive), false, eKVF_HD1080_50p},
      {"1100 lines without", Props(0, eKXCC_Default, 1920, 1100, 50, eKI_Progressive), true, 0},
      {"2K DCI never takes blanking", Props(0, eKXCC_Default, 2048, 1100, 24), false, 0},
      {"720p 750 lines", Props(0, eKXCC_Default, 1280, 750, 60), false, eKVF_HD720_60p},
      {"29.95 is not 29.97", Props(0, eKXCC_Default, 1920, 1080, 29.95, eKI_Progressive), true, 0},
      {"29.975 is", Props(0, eKXCC_Default, 1920, 1080, 29.975, eKI_Progressive), true, eKVF_HD1080_2997p},
      {"RGB bottom-up height", Props(0, eKXCC_RGB32, 1920, -1080, 50, eKI_Progressive), true, eKVF_HD1080_50p},
      {"8K UHD 24 before 23.98", Props(0, eKXCC_Default, 7680, 4320, 24), true, eKVF_8K_UHD_24p},
      {"odd size", Props(0, eKXCC_Default, 1000, 1000, 25), false, 0},
      {"no rate", Props(0, eKXCC_Default, 1920, 1080, 0), false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoFormatDetect(&c.props, c.noBlanking), c.format) << c.what;
  EXPECT_EQ(VideoFormatDetect(nullptr, false), 0);
  const INT32 candidates[] = {17, 11, -1};
  K_VID_PROPS p = Props(0, eKXCC_Default, 0, 0, 25.004);
  EXPECT_EQ(VideoFormatMatchRate(&p, candidates), 11);
  p.eInterlace = eKI_Field1First;
  EXPECT_EQ(VideoFormatMatchRate(&p, candidates), 0);
}

TEST(VidPropsComplete, EdgeCases) {
  struct Case {
    const char* what;
    K_VID_PROPS in;
    bool formatWins;
    INT32 result;
    K_VID_PROPS out;  // expected record; row bytes filled in below when 0
  };
  auto with = [](K_VID_PROPS p, INT32 rowBytes, eKScaleType scale = eKST_Default) {
    p.nRowBytes = rowBytes;
    p.eScaleType = scale;
    return p;
  };
  const Case cases[] = {
      {"a standard format alone", Props(14, eKXCC_Default, 0, 0, 0), true, 14,
       with(Props(14, eKXCC_HDYC, 1920, 1080, 25, eKI_Field1First, 16, 9), 3840)},
      {"an RGB record keeps its top-down height", Props(11, eKXCC_RGB32, 0, -1080, 0), true, 11,
       with(Props(11, eKXCC_RGB32, 1920, -1080, 25, eKI_Progressive, 16, 9), 7680)},
      {"an RGB format is bottom-up by default", Props(11, eKXCC_RGB24, 0, 0, 0), true, 11,
       with(Props(11, eKXCC_RGB24, 1920, -1080, 25, eKI_Progressive, 16, 9), 5760)},
      {"a YUV record's negative height becomes positive", Props(0, eKXCC_UYVY, 1920, -1080, 25, eKI_Progressive), true, 11,
       with(Props(11, eKXCC_UYVY, 1920, 1080, 25, eKI_Progressive), 3840)},
      {"an odd YUV width becomes even", Props(0, eKXCC_YUY2, 641, 480, 30, eKI_Progressive), true, 0,
       with(Props(0, eKXCC_YUY2, 640, 480, 30, eKI_Progressive), 1280)},
      {"an interlaced 1081-line record becomes 1080", Props(0, eKXCC_UYVY, 1920, 1081, 25, eKI_Field1First), true, 14,
       with(Props(14, eKXCC_UYVY, 1920, 1080, 25, eKI_Field1First), 3840)},
      {"a given height within the blanking is kept", Props(14, eKXCC_Default, 0, 1100, 0), true, 14,
       with(Props(14, eKXCC_HDYC, 1920, 1100, 25, eKI_Field1First, 16, 9), 3840)},
      {"a given height beyond it is not", Props(14, eKXCC_Default, 0, 1200, 0), true, 14,
       with(Props(14, eKXCC_HDYC, 1920, 1080, 25, eKI_Field1First, 16, 9), 3840)},
      {"480 lines for NTSC", Props(1, eKXCC_Default, 0, 480, 0), true, 1,
       with(Props(1, eKXCC_UYVY, 720, 480, 30000.0 / 1001, eKI_Field2First, 4, 3), 1440)},
      {"a 3D format completes from its row", Props(0x200 | 6, eKXCC_Default, 0, 0, 0), true, 0x200 | 6,
       with(Props(0x200 | 6, eKXCC_HDYC, 1280, 720, 50, eKI_Progressive, 16, 9), 2560)},
      {"full side by side doubles the width", Props(0x1000 | 0x200 | 6, eKXCC_Default, 0, 0, 0), true, 0x1000 | 0x200 | 6,
       with(Props(0x1000 | 0x200 | 6, eKXCC_HDYC, 2560, 720, 50, eKI_Progressive, 16, 9), 5120)},
      {"a negative rate keeps its sign", Props(11, eKXCC_Default, 0, 0, -1), true, 11,
       with(Props(11, eKXCC_HDYC, 1920, 1080, -25, eKI_Progressive, 16, 9), 3840)},
      {"given fields win and the format follows them", Props(11, eKXCC_UYVY, 1280, 720, 50, eKI_Progressive), false, 6,
       with(Props(6, eKXCC_UYVY, 1280, 720, 50, eKI_Progressive, 16, 9), 2560)},
      {"a size and rate of no standard format: custom, at the given rate",
       Props(11, eKXCC_UYVY, 1000, 700, 30, eKI_Progressive), false, 0,
       with(Props(0, eKXCC_UYVY, 1000, 700, 30, eKI_Progressive, 16, 9), 2000)},
      {"a given width with no standard size: custom", Props(11, eKXCC_UYVY, 1000, 0, 0), false, 11,
       with(Props(11, eKXCC_UYVY, 1000, 1080, 25, eKI_Progressive, 16, 9), 2000)},
      {"an orientation-only height", Props(11, eKXCC_RGB32, 0, 1, 0), false, 11,
       with(Props(11, eKXCC_RGB32, 1920, 1080, 25, eKI_Progressive, 16, 9), 7680)},
      {"a given aspect wins", Props(11, eKXCC_UYVY, 0, 0, 0, eKI_Default, 4, 3), false, 11,
       with(Props(11, eKXCC_UYVY, 1920, 1080, 25, eKI_Progressive, 4, 3), 3840)},
      {"one aspect value alone is cleared", Props(0, eKXCC_UYVY, 1280, 720, 60, eKI_Progressive, 16, 0), true, 8,
       with(Props(8, eKXCC_UYVY, 1280, 720, 60, eKI_Progressive), 2560)},
      {"custom sizes get progressive and a default pixel format", Props(0, eKXCC_Default, 1000, 700, 0), true, 0,
       with(Props(0, eKXCC_HDYC, 1000, 700, 0, eKI_Progressive), 2000)},
      {"a small custom size gets UYVY", Props(0, eKXCC_Default, 640, 480, 0, eKI_OneField), true, 0,
       with(Props(0, eKXCC_UYVY, 640, 480, 0, eKI_Progressive), 1280)},
  };
  for (const Case& c : cases) {
    K_VID_PROPS p = c.in;
    EXPECT_EQ(VidPropsComplete(&p, c.formatWins), c.result) << c.what;
    EXPECT_TRUE(Same(p, c.out)) << c.what << ": " << Text(p) << " expected " << Text(c.out);
  }
}

TEST(VidPropsComplete, RecordsItLeavesAlone) {
  // Disabled comes back as it is.
  K_VID_PROPS p = Props(eKVF_Disabled, eKXCC_UYVY, 3, 5, 7, eKI_Default, 1, 0);
  const K_VID_PROPS disabled = p;
  EXPECT_EQ(VidPropsComplete(&p, true), eKVF_Disabled);
  EXPECT_TRUE(Same(p, disabled));
  // An index without a row gives 0 and changes nothing (not even the aspect).
  for (INT32 format : {95, 200, 0x200}) {
    p = Props(format, eKXCC_UYVY, 3, 5, 7, eKI_Default, 1, 0);
    const K_VID_PROPS before = p;
    EXPECT_EQ(VidPropsComplete(&p, true), 0) << format;
    EXPECT_TRUE(Same(p, before)) << format;
  }
  EXPECT_EQ(VidPropsComplete(nullptr, true), 0);
  // Given negative row bytes keep their sign and grow to the minimum; when
  // the format wins they are the format's.
  p = Props(11, eKXCC_RGB32, 0, -1080, 0);
  p.nRowBytes = -100;
  VidPropsComplete(&p, false);
  EXPECT_EQ(p.nRowBytes, -7680);
  p = Props(11, eKXCC_RGB32, 0, -1080, 0);
  p.nRowBytes = -100;
  VidPropsComplete(&p, true);
  EXPECT_EQ(p.nRowBytes, 7680);
  p = Props(11, eKXCC_UYVY, 0, 0, 0);
  p.nRowBytes = 4096;
  VidPropsComplete(&p, false);
  EXPECT_EQ(p.nRowBytes, 4096);
  // An all-zero record stays all zero.
  p = K_VID_PROPS{};
  EXPECT_EQ(VidPropsComplete(&p, false), 0);
  EXPECT_TRUE(Same(p, K_VID_PROPS{}));
}

TEST(VidPropsCheck, StrictAndLoose) {
  struct Case {
    const char* what;
    K_VID_PROPS props;
    bool strict;
    bool loose;
  };
  const Case cases[] = {
      {"nothing", Props(0, eKXCC_Default, 0, 0, 0), false, false},
      {"a standard format", Props(11, eKXCC_Default, 0, 0, 0), true, true},
      {"disabled", Props(94, eKXCC_Default, 0, 0, 0), false, true},
      {"size and pixel format", Props(0, eKXCC_UYVY, 10, -10, 0), true, true},
      {"size without pixel format", Props(0, eKXCC_Default, 10, 10, 0), false, true},
      {"width without height", Props(0, eKXCC_UYVY, 10, 0, 0), false, true},
      {"a rate alone", Props(0, eKXCC_Default, 0, 0, 25), false, true},
      {"a negative rate alone", Props(0, eKXCC_Default, 0, 0, -25), false, false},
      {"a field order alone", Props(0, eKXCC_Default, 0, 0, 0, eKI_Progressive), false, true},
      {"an aspect alone", Props(0, eKXCC_Default, 0, 0, 0, eKI_Default, 4, 3), false, true},
      {"half an aspect", Props(0, eKXCC_Default, 0, 0, 0, eKI_Default, 4, 0), false, false},
      {"a negative format", Props(-5, eKXCC_Default, 0, 0, 0), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VidPropsCheck(&c.props, true), c.strict) << c.what;
    EXPECT_EQ(VidPropsCheck(&c.props, false), c.loose) << c.what;
    EXPECT_EQ(VidPropsIsSet(&c.props), c.loose) << c.what;
  }
  EXPECT_FALSE(VidPropsCheck(nullptr, false));
  EXPECT_FALSE(VidPropsCheck(nullptr, true));
  const K_VID_PROPS disabled = Props(94, eKXCC_Default, 0, 0, 0);
  EXPECT_TRUE(VidPropsIsDisabled(&disabled));
  EXPECT_FALSE(VidPropsIsDisabled(nullptr));

  K_VID_PROPS a = Props(0, eKXCC_Default, 1920, -1080, 0, eKI_Default, 4, 3);
  EXPECT_DOUBLE_EQ(VidPropsAspectGet(&a), 4.0 / 3);
  a.nAspectY = 0;
  EXPECT_DOUBLE_EQ(VidPropsAspectGet(&a), 1920.0 / 1080);
  a.nHeight = 0;
  EXPECT_DOUBLE_EQ(VidPropsAspectGet(&a), 16.0 / 9);
  EXPECT_DOUBLE_EQ(VidPropsAspectGet(nullptr), 1.0);
}

// ---------------------------------------------------------------------------
// Pixel geometry
// ---------------------------------------------------------------------------

TEST(PixelFormat, RowBytesAndPictureSizes) {
  struct Row {
    UINT32 fcc;
    INT32 width;
    INT32 bytes;
  };
  const Row rows[] = {
      {eKXCC_v210, 1920, 5120}, {eKXCC_v210, 1, 128},    {eKXCC_RGB24, 3, 12},     {eKXCC_RGB8, 3, 8},
      {eKXCC_UYVY, 1920, 3840}, {eKXCC_I420, 1919, 1919}, {eKXCC_RGB565, 100, 0},  {eKXCC_ARGB32, 5, 20},
      {eKXCC_r210, 3, 12},      {eKXCC_NV12, 1920, 1920}, {eKXCC_MJPG, 1920, 0},   {eKXCC_IYU2, 8, 0},
      {eKXCC_YUY2, 0, 0},       {eKXCC_UYVY, -2, 0},      {0x12345678, 64, 0},     {eKXCC_RGB32, 0x7FFFFFFF, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(VideoRowBytes(r.fcc, r.width), r.bytes) << std::hex << r.fcc << std::dec << " " << r.width;

  struct Picture {
    PixelLayout layout;
    int64_t bytes;
  };
  const Picture pictures[] = {
      // 4:2:0 planes: a luma plane and chroma of a quarter each (NV12 is
      // not 16 bits a pixel however the bit column counts it).
      {{static_cast<INT32>(eKXCC_NV12), 1920, 1080, 0}, 1920 * 1080 * 3 / 2},
      {{static_cast<INT32>(eKXCC_Y422), 1920, 1080, 0}, 1920 * 1080 * 2},
      {{static_cast<INT32>(eKXCC_Y444), 1920, 1080, 0}, 1920 * 1080 * 3},
      {{static_cast<INT32>(eKXCC_I420), 6, 3, 0}, 6 * 3 + 2 * 3 * 2},  // odd height: chroma rows round up
      {{static_cast<INT32>(eKXCC_IYU2), 1920, 1080, 0}, 5760 * 1080},
      {{static_cast<INT32>(eKXCC_I420), 1920, -1080, 0}, 1920 * 1080 * 3 / 2},
      {{static_cast<INT32>(eKXCC_RGB8), 3, 2, 0}, 8},
      {{static_cast<INT32>(eKXCC_v210), 1920, 1080, 0}, 5120 * 1080},
      {{static_cast<INT32>(eKXCC_UYVY), 1920, 1080, 2048}, 4096 * 1080},
      {{static_cast<INT32>(eKXCC_RGB565), 10, 10, 0}, 200},  // no acceptance test here
      {{static_cast<INT32>(eKXCC_RGB32), 65536, 65536, 0}, int64_t{65536} * 65536 * 4},  // beyond 32 bits
  };
  for (const Picture& p : pictures) EXPECT_EQ(VideoImageSize(&p.layout), p.bytes);
  EXPECT_EQ(VideoImageSize(nullptr), 0);

  // Planar sizes follow the planes the pictures have (the runtime module
  // lays them out so): Y444 three full planes, Y422 two half-width chroma
  // planes, NV12 and I420 a quarter each; IYU2 three bytes a pixel although
  // the frame paths do not accept it.
  struct Sized {
    eKXCC fcc;
    INT32 rowBytes;
    int64_t bytes;
  };
  const Sized sized[] = {
      {eKXCC_Y444, 1920, 1920 * 1080 * 3}, {eKXCC_Y422, 1920, 1920 * 1080 * 2},
      {eKXCC_NV12, 1920, 1920 * 1080 * 3 / 2}, {eKXCC_I420, 1920, 1920 * 1080 * 3 / 2},
      {eKXCC_IYU2, 0, 5760 * 1080}, {eKXCC_NV12, 2048, 2048 * 1080 * 3 / 2},
  };
  for (const Sized& c : sized) {
    K_VID_PROPS p = Props(0, c.fcc, 1920, 1080, 25, eKI_Progressive);
    p.nRowBytes = c.rowBytes;
    EXPECT_EQ(VidPropsImageSizeGet(&p, false), c.bytes) << std::hex << c.fcc;
    PixelLayout l{static_cast<INT32>(c.fcc), 1920, 1080, c.rowBytes ? RowPixelsFromRowBytes(c.fcc, c.rowBytes) : 0};
    if (c.fcc != eKXCC_IYU2) {
      EXPECT_EQ(VideoImageSize(&l), c.bytes) << std::hex << c.fcc;
    }
    // The one plane layout agrees.
    EXPECT_EQ(PixelPlanesGet(c.fcc, 1920, 1080, c.rowBytes, nullptr), c.bytes) << std::hex << c.fcc;
  }
  K_VID_PROPS uyvy = Props(0, eKXCC_UYVY, 1920, 1080, 25);
  uyvy.nRowBytes = 3840;
  EXPECT_EQ(VidPropsImageSizeGet(&uyvy, false), 3840 * 1080);
  K_VID_PROPS standard = Props(eKVF_HD1080_50i, eKXCC_Default, 0, 0, 0);
  EXPECT_EQ(VidPropsImageSizeGet(&standard, true), 3840 * 1080);
  K_VID_PROPS topDown = Props(0, eKXCC_RGB32, 100, -10, 25);
  topDown.nRowBytes = -400;
  EXPECT_EQ(VidPropsImageSizeGet(&topDown, false), 4000);
  EXPECT_EQ(VidPropsImageSizeGet(nullptr, true), 0);
}

TEST(PixelFormat, KnownFormatTable) {
  // The 15 rows in their order; formats outside them give -1.
  const UINT32 order[] = {eKXCC_YUY2, eKXCC_UYVY, eKXCC_YV12, eKXCC_YVYU, eKXCC_I420,
                          eKXCC_IYU2, eKXCC_RGB32, eKXCC_ARGB32, eKXCC_RGB24, eKXCC_RGB565,
                          eKXCC_RGB555, eKXCC_HDYC, eKXCC_v210, eKXCC_r210, eKXCC_NV12};
  for (INT32 i = 0; i < 15; ++i) EXPECT_EQ(FourccTableIndex(order[i]), i);
  for (UINT32 other : {0u, static_cast<UINT32>(eKXCC_Y422), static_cast<UINT32>(eKXCC_Y444),
                       static_cast<UINT32>(eKXCC_RGB8), static_cast<UINT32>(eKXCC_MJPG), 0x12345678u}) {
    EXPECT_EQ(FourccTableIndex(other), -1) << std::hex << other;
  }
  // The descriptor of a row and the layout facts agree with the geometry
  // functions for every format the frame paths accept.
  for (const PixelFormatFacts& f : PixelFormatTable) {
    if (!FourccIsAccepted(f.fcc) && !FourccIsPlanar(f.fcc)) continue;
    EXPECT_EQ(f.planar != 0, FourccIsPlanar(f.fcc)) << std::hex << f.fcc;
    EXPECT_EQ(f.rgb != 0, FccIsRGB(f.fcc, false)) << std::hex << f.fcc;
    for (INT32 w : {1, 2, 6, 47, 720, 1281, 1920}) {
      EXPECT_EQ(PixelRowBytesMin(f.fcc, w), VideoRowBytes(f.fcc, w)) << std::hex << f.fcc << std::dec << " " << w;
    }
  }
  // Planes: YV12 keeps V before U in memory (plane order is memory order).
  PixelPlane planes[3];
  EXPECT_EQ(PixelPlanesGet(eKXCC_I420, 5, 3, 0, planes), 5 * 3 + 2 * 3 * 2);
  EXPECT_EQ(planes[1].offset, 15);
  EXPECT_EQ(planes[1].rowBytes, 3);
  EXPECT_EQ(planes[2].offset, 21);
  EXPECT_EQ(PixelPlanesGet(eKXCC_NV12, 5, 3, 8, planes), 8 * 3 + 8 * 2);
  EXPECT_EQ(PixelPlanesGet(eKXCC_NV12, 5, 3, 0, planes), 5 * 3 + 6 * 2);  // odd width: whole chroma pairs
  EXPECT_EQ(planes[1].width, 6);
  EXPECT_EQ(PixelPlanesGet(eKXCC_UYVY, 4, 2, 6, planes), 0);  // row bytes below the minimum
  EXPECT_EQ(PixelPlanesGet(eKXCC_MJPG, 4, 2, 0, planes), 0);

  struct Pixels {
    UINT32 fcc;
    INT32 rowBytes;
    INT32 pixels;
  };
  const Pixels pixels[] = {
      {0, 3840, 0},       {eKXCC_v210, 5120, 1920}, {eKXCC_v210, 130, 48}, {eKXCC_NV12, 1920, 1920},
      {eKXCC_UYVY, 3840, 1920}, {eKXCC_RGB24, 5760, 1920}, {eKXCC_MJPG, 77, 77}, {eKXCC_RGB8, 8, 8},
  };
  for (const Pixels& c : pixels) EXPECT_EQ(RowPixelsFromRowBytes(c.fcc, c.rowBytes), c.pixels) << std::hex << c.fcc;
}

TEST(VideoPropsEqual, Levels) {
  struct Case {
    const char* what;
    K_VID_PROPS a, b;
    INT32 level;
    UINT32 flags;
    bool equal;
  };
  const K_VID_PROPS hd50i = Props(eKVF_HD1080_50i, eKXCC_HDYC, 0, 0, 0);
  K_VID_PROPS a25 = Props(0, eKXCC_UYVY, 1920, 1080, 25.0, eKI_Progressive);
  K_VID_PROPS b25 = Props(0, eKXCC_UYVY, 1920, 1080, 25.005, eKI_Progressive);
  K_VID_PROPS c25 = Props(0, eKXCC_UYVY, 1920, 1080, 25.02, eKI_Progressive);
  K_VID_PROPS rgbUp = Props(0, eKXCC_RGB32, 1920, 1080, 25, eKI_Progressive);
  K_VID_PROPS rgbDown = Props(0, eKXCC_RGB32, 1920, -1080, 25, eKI_Progressive);
  K_VID_PROPS uyvy = Props(0, eKXCC_UYVY, 1920, 1080, 25, eKI_Progressive);
  K_VID_PROPS wide = Props(0, eKXCC_UYVY, 1920, 1080, 25, eKI_Progressive);
  wide.nRowBytes = 4096;
  K_VID_PROPS aspect43 = a25, aspect169 = a25;
  aspect43.nAspectX = 4, aspect43.nAspectY = 3;
  aspect169.nAspectX = 16, aspect169.nAspectY = 9;
  K_VID_PROPS stretch = aspect43;
  stretch.eScaleType = eKST_IgnoreAR;
  const K_VID_PROPS nothing{};
  const Case cases[] = {
      {"rates 0.005 apart", a25, b25, 0, 0, true},
      {"rates 0.02 apart", a25, c25, 0, 0, false},
      {"a standard format and its own record", hd50i, Props(0, eKXCC_HDYC, 1920, 1080, 25, eKI_Field1First), 0, 0, true},
      {"row bytes take no part at level 0", uyvy, wide, 0, 0, true},
      {"row direction counts at level 0", rgbUp, rgbDown, 0, 0, false},
      {"level 4 ignores pixel format and row direction", rgbUp, rgbDown, 4, 0, true},
      {"level 4 with YUV and RGB", uyvy, rgbDown, 4, 0, true},
      {"aspects in conflict", aspect43, aspect169, 0, 0, false},
      {"stretch ignores aspects", stretch, aspect169, 0, 0, true},
      {"one aspect missing", aspect43, a25, 0, 0, true},
      {"level 1: size only", uyvy, rgbDown, 1, 0, true},
      {"negative levels act as 1", uyvy, rgbDown, -3, 0, true},
      {"level 2: pixel format too", uyvy, rgbDown, 2, 0, false},
      {"level 3: row bytes too", uyvy, wide, 3, 0, false},
      {"level 2 same pixel format other row bytes", uyvy, wide, 2, 0, true},
      {"flag 1 and an invalid a", nothing, uyvy, 0, 1, true},
      {"flag 2 and an invalid b", uyvy, nothing, 0, 2, true},
      {"no flags and an invalid side", nothing, uyvy, 0, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoPropsEqual(&c.a, &c.b, c.level, c.flags), c.equal) << c.what;
  EXPECT_TRUE(VideoPropsEqual(nullptr, nullptr, 0, 0));
  EXPECT_FALSE(VideoPropsEqual(&uyvy, nullptr, 0, 0));
  EXPECT_TRUE(VideoPropsEqual(&uyvy, nullptr, 0, 2));
}

TEST(VideoPropsMerge, Rules) {
  K_VID_PROPS out{};
  const K_VID_PROPS hd = Props(0, eKXCC_HDYC, 1920, 1080, 25, eKI_Field1First, 16, 9);
  K_VID_PROPS want = Props(0, eKXCC_RGB32, 0, 0, 0);
  VideoPropsMerge(&out, &want, &hd);
  EXPECT_EQ(out.fccType, eKXCC_RGB32);
  EXPECT_EQ(out.nWidth, 1920);
  EXPECT_EQ(out.nHeight, -1080);
  EXPECT_EQ(out.nRowBytes, 7680);
  EXPECT_EQ(out.eInterlace, eKI_Field1First);
  EXPECT_EQ(out.dblRate, 25);
  EXPECT_EQ(out.nAspectX, 16);
  // A size without pixel format on either side.
  want = Props(0, eKXCC_Default, 720, 576, 0);
  const K_VID_PROPS bare = Props(0, eKXCC_Default, 0, 0, 25);
  VideoPropsMerge(&out, &want, &bare);
  EXPECT_EQ(out.fccType, eKXCC_UYVY);
  EXPECT_EQ(out.nRowBytes, 1440);
  want = Props(0, eKXCC_Default, 1281, 720, 0);
  VideoPropsMerge(&out, &want, &bare);
  EXPECT_EQ(out.fccType, eKXCC_HDYC);
  EXPECT_EQ(out.nWidth, 1280);  // YUV widths even
  // Disabled comes back unchanged; no defaults give the request.
  want = Props(eKVF_Disabled, eKXCC_Default, 3, 0, 0);
  VideoPropsMerge(&out, &want, &hd);
  EXPECT_TRUE(Same(out, want));
  want = Props(0, eKXCC_UYVY, 7, 0, 0);
  VideoPropsMerge(&out, &want, nullptr);
  EXPECT_TRUE(Same(out, want));
  // No request: the defaults, or zeros.
  VideoPropsMerge(&out, nullptr, &hd);
  EXPECT_TRUE(Same(out, hd));
  VideoPropsMerge(&out, nullptr, nullptr);
  EXPECT_TRUE(Same(out, K_VID_PROPS{}));
  // The output may be the defaults' record.
  K_VID_PROPS inPlace = hd;
  want = Props(0, eKXCC_UYVY, 0, 0, 50);
  VideoPropsMerge(&inPlace, &want, &inPlace);
  EXPECT_EQ(inPlace.fccType, eKXCC_UYVY);
  EXPECT_EQ(inPlace.dblRate, 50);
  EXPECT_EQ(inPlace.nWidth, 1920);
  EXPECT_EQ(inPlace.nRowBytes, 3840);
}

TEST(PixelFormat, RowOrderAndFieldOrder) {
  struct Bottom {
    K_VID_PROPS props;
    bool bottomUp;
  };
  const Bottom bottoms[] = {
      {Props(0, eKXCC_RGB32, 1920, 1080, 0), true},   {Props(0, eKXCC_RGB32, 1920, -1080, 0), false},
      {Props(0, eKXCC_RGB8, 1920, 1080, 0), false},   {Props(0, eKXCC_UYVY, 1920, 1080, 0), false},
      {Props(0, eKXCC_r210, 1920, 1080, 0), true},    {Props(0, eKXCC_ARGB32, 8, 8, 0), true},
  };
  for (const Bottom& b : bottoms) EXPECT_EQ(VidPropsIsBottomUp(&b.props), b.bottomUp) << Text(b.props);
  K_VID_PROPS negativeStride = Props(0, eKXCC_RGB32, 1920, 1080, 0);
  negativeStride.nRowBytes = -7680;
  EXPECT_FALSE(VidPropsIsBottomUp(&negativeStride));
  EXPECT_TRUE(FccIsRGB(eKXCC_r210, false));
  EXPECT_FALSE(FccIsRGB(eKXCC_r210, true));
  EXPECT_TRUE(FccIsRGB(eKXCC_RGB24, true));
  EXPECT_FALSE(FccIsRGB(eKXCC_HDYC, false));

  struct Field {
    INT32 format;
    eKInterlace il;
    INT32 order;
  };
  const Field fields[] = {
      {eKVF_NTSC, eKI_Default, -1},
      {eKVF_HD1080_50i, eKI_Default, 1},
      {eKVF_3D_SbS_1080_50i, eKI_Default, 1},
      {eKVF_Custom, eKI_Default, 0},
      {eKVF_HD1080_50i, eKI_Progressive, 0},
      {eKVF_HD1080_25p, eKI_Field2First, -1},
      {eKVF_HD1080_50i, eKI_Inverse, 0},
      {200, eKI_Default, 0},
  };
  for (const Field& f : fields) {
    const K_VID_PROPS p = Props(f.format, eKXCC_UYVY, 0, 0, 0, f.il);
    EXPECT_EQ(VidPropsFieldOrderGet(&p), f.order) << f.format << " " << f.il;
  }
  EXPECT_EQ(VidPropsFieldOrderGet(nullptr), 0);

  EXPECT_EQ(N(DxgiFormatName(87, u"NONE")), "BGRA32UN");
  EXPECT_EQ(N(DxgiFormatName(0x2000 | 103, u"NONE")), "NV12");
  EXPECT_EQ(N(DxgiFormatName(1, u"NONE")), "RGBA128T");
  EXPECT_EQ(N(DxgiFormatName(115, u"NONE")), "BGRA4444UN");
  EXPECT_EQ(N(DxgiFormatName(0, u"NONE")), "NONE");
  EXPECT_EQ(N(DxgiFormatName(116, u"NONE")), "#ERR#");
}

// ---------------------------------------------------------------------------
// Audio formats
// ---------------------------------------------------------------------------

TEST(AudProps, Checks) {
  struct Case {
    K_AUD_PROPS props;
    bool valid, strict, loose;
  };
  const Case cases[] = {
      {{2, 48000, -32, 0}, true, true, true},
      {{2, 800, 16, 0}, false, false, true},
      {{2, 801, 16, 0}, true, true, true},
      {{-1, 0, 0, 0}, true, false, false},
      {{33, 48000, 16, 0}, false, false, true},
      {{8, 48000, 20, 0}, true, true, true},
      {{8, 48000, 8, 0}, false, false, true},
      {{0, 0, 0, 5}, false, false, false},
      {{0, 0, -32, 0}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.props.nChannels) + "," + std::to_string(c.props.nSamplesPerSec) + "," +
                 std::to_string(c.props.nBitsPerSample));
    EXPECT_EQ(AudPropsIsValid(&c.props), c.valid);
    EXPECT_EQ(AudPropsCheck(&c.props, true), c.strict);
    EXPECT_EQ(AudPropsCheck(&c.props, false), c.loose);
    EXPECT_EQ(AudPropsIsSet(&c.props), c.loose);
  }
  EXPECT_FALSE(AudPropsIsValid(nullptr));
  EXPECT_FALSE(AudPropsCheck(nullptr, false));
  EXPECT_FALSE(AudioPropsIsDisabled(nullptr));

  const K_AUD_PROPS stereo{2, 48000, 16, 0};
  EXPECT_DOUBLE_EQ(AudioSamplesToSeconds(&stereo, 24000), 0.5);
  const K_AUD_PROPS bad{2, 48000, 12, 0};
  EXPECT_EQ(AudioSamplesToSeconds(&bad, 24000), 0);
}

TEST(AudProps, TimeToSamplesRoundsHalfAway) {
  struct Case {
    const char* what;
    K_AUD_PROPS props;
    int64_t duration, samples, bytes;
  };
  const Case cases[] = {
      {"one 29.97 frame at 48 kHz: 1,601.6", {2, 48000, 16, 0}, 333667, 1602, 1602 * 4},
      {"1.5 samples round up", {1, 8000, 16, 0}, 1875, 2, 4},
      {"-1.5 samples round down", {1, 8000, 16, 0}, -1875, -2, -4},
      {"44.1 kHz, 24-bit 6 channels", {6, 44100, 24, 0}, 166833, 736, 736 * 18},
      {"float samples take 4 bytes", {2, 48000, -32, 0}, 400000, 1920, 1920 * 8},
      {"negative durations count backwards", {2, 48000, 16, 0}, -100000000, -480000, -480000 * 4},
      {"12-bit is no format", {2, 48000, 12, 0}, 400000, 0, 0},
      {"disabled audio", {-1, 0, 0, 0}, 400000, 0, 0},
      {"800 Hz is too slow", {2, 800, 16, 0}, 400000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AudioTimeToSamples(&c.props, c.duration), c.samples);
    EXPECT_EQ(AudioTimeToBytes(&c.props, c.duration), c.bytes);
  }
  EXPECT_EQ(AudioTimeToSamples(nullptr, 400000), 0);
  EXPECT_EQ(AudioTimeToBytes(nullptr, 400000), 0);
}

TEST(AudProps, Merge) {
  struct Case {
    const char* what;
    const K_AUD_PROPS* wanted;
    const K_AUD_PROPS* defaults;
    K_AUD_PROPS result;
  };
  const K_AUD_PROPS zero{0, 0, 0, 0};
  const K_AUD_PROPS def{2, 48000, 16, 1};
  const K_AUD_PROPS six{6, 0, 24, 0};
  const K_AUD_PROPS two{2, -1, 0, 0};
  const K_AUD_PROPS off{-1, 44100, 16, 3};
  const K_AUD_PROPS badDefaults{2, 100, 16, 1};
  const Case cases[] = {
      {"everything from the defaults", &zero, &def, {2, 48000, 16, 1}},
      {"other channels keep their own split bits", &six, &def, {6, 48000, 24, 0}},
      {"same channels take the split bits", &two, &def, {2, 48000, 16, 1}},
      {"disabled stays as it is", &off, &def, {-1, 44100, 16, 3}},
      {"defaults that are not valid change nothing", &six, &badDefaults, {6, 0, 24, 0}},
      {"no defaults", &six, nullptr, {6, 0, 24, 0}},
      {"nothing wanted: the defaults", nullptr, &def, {2, 48000, 16, 1}},
      {"nothing at all", nullptr, nullptr, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const K_AUD_PROPS r = AudPropsMerge(c.wanted, c.defaults);
    EXPECT_EQ(r.nChannels, c.result.nChannels) << c.what;
    EXPECT_EQ(r.nSamplesPerSec, c.result.nSamplesPerSec) << c.what;
    EXPECT_EQ(r.nBitsPerSample, c.result.nBitsPerSample) << c.what;
    EXPECT_EQ(r.nTrackSplitBits, c.result.nTrackSplitBits) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Format texts and frame durations
// ---------------------------------------------------------------------------

TEST(FormatText, VideoAndAudio) {
  struct Video {
    K_VID_PROPS props;
    const char* text;
  };
  K_VID_PROPS hd = VideoFormatPropsGet(eKVF_HD1080_50i, eKXCC_Default);
  K_VID_PROPS gpu = hd;
  gpu.eGPUFlags = static_cast<eGPUTextureFormat>(0x2000 | 87);
  gpu.eScaleType = eKST_LetterBox;
  K_VID_PROPS odd = Props(0, static_cast<eKXCC>(0x12345678), 10, -20, 29.97, static_cast<eKInterlace>(9), 1, 1);
  odd.eScaleType = static_cast<eKScaleType>(7);
  K_VID_PROPS gpuUnknown = Props(0, eKXCC_NV12, 8, 8, 0, eKI_Progressive);
  gpuUnknown.eGPUFlags = static_cast<eGPUTextureFormat>(0x200);
  const Video videos[] = {
      {hd, "1920(3840)x1080(HDYC)@25.000iT (16:9)"},
      {gpu, "1920(3840)x1080(HDYC)@25.000iT (16:9L) GPU:BGRA32UN x2"},
      {odd, "10(0)x-20(0x12345678)@29.970ER (1:1N)"},
      {gpuUnknown, "8(0)x8(NV12)@0.000p GPU:NONE"},
      {Props(94, eKXCC_Default, 0, 0, 0), "disabled"},
      {Props(0, eKXCC_Default, 0, 0, 0), ""},
      {Props(0, eKXCC_Default, 0, 0, 0, eKI_Inverse), "0(0)x0(BI_RGB)@0.000INV"},
  };
  for (const Video& v : videos) {
    OLECHAR buf[kVidPropsTextSize];
    EXPECT_EQ(N(VidPropsText(&v.props, buf)), v.text);
  }
  // The text is cut at the buffer, never beyond.
  K_VID_PROPS huge = hd;
  huge.dblRate = 1e300;
  OLECHAR small[kVidPropsTextSize + 1];
  small[kVidPropsTextSize] = u'#';
  EXPECT_EQ(N(VidPropsText(&huge, small, kVidPropsTextSize)).size(), kVidPropsTextSize - 1);
  EXPECT_EQ(small[kVidPropsTextSize], u'#');

  struct Audio {
    K_AUD_PROPS props;
    const char* text;
  };
  const Audio audios[] = {
      {{2, 48000, 16, 3}, "2,48000,16i:11"},
      {{8, 48000, -32, 0}, "8,48000,32f:0"},
      {{0, 0, 0, 0}, ""},
      {{-1, 0, 0, 0}, "disabled"},
      {{-1, 48000, 16, 0}, "-1,48000,16i:0"},
      {{2, 48000, 24, -1}, "2,48000,24i:11111111111111111111111111111111"},
  };
  for (const Audio& a : audios) {
    OLECHAR buf[kAudPropsTextSize];
    EXPECT_EQ(N(AudPropsText(&a.props, buf)), a.text);
  }
  const Audio described[] = {
      {{2, 48000, 16, 3}, "48000 Hz, 2 Ch, 16-bit"},
      {{6, 44100, -32, 0}, "44100 Hz, 6 Ch, 32-bit (float)"},
      {{-1, 48000, 16, 0}, "<None>"},
      {{2, 48000, 8, 0}, "<Auto/Not Specified>"},
      {{33, 48000, 16, 0}, "<Auto/Not Specified>"},
  };
  for (const Audio& a : described) {
    OLECHAR buf[kAudPropsTextSize];
    EXPECT_EQ(N(AudPropsDescribe(&a.props, buf)), a.text);
  }

  const K_DATETIME dt{2024, 5, 17, 10, 20, 30, 250};
  const SYSTEMTIME st = DateRecordToSystemTime(dt);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wDay, 17);
  EXPECT_EQ(st.wMilliseconds, 250);
  EXPECT_EQ(st.wDayOfWeek, 0);
}

TEST(FrameTimeSnap, Windows) {
  struct Case {
    int64_t in;
    bool matched;
    int64_t stored;
    double exact;
  };
  const Case cases[] = {
      {333690, true, 333667, 10000000.0 * 1001 / 30000},
      {416900, false, 416900, 416900},
      {166600, true, 166667, 10000000.0 / 60},
      {166700, true, 166667, 10000000.0 / 60},
      {166750, false, 166750, 166750},
      {166900, true, 166833, 10000000.0 * 1001 / 60000},
      {200050, true, 200000, 200000},
      {333300, true, 333333, 10000000.0 / 30},
      {400051, false, 400051, 400051},
      {416650, true, 416667, 10000000.0 / 24},
      {417200, true, 417083, 10000000.0 * 1001 / 24000},
      {0, false, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t d = c.in;
    bool matched = !c.matched;
    EXPECT_DOUBLE_EQ(FrameTimeSnap(d, &matched), c.exact) << c.in;
    EXPECT_EQ(matched, c.matched) << c.in;
    EXPECT_EQ(d, c.stored) << c.in;
  }
  int64_t d = 400000;
  EXPECT_DOUBLE_EQ(FrameTimeSnap(d), 400000);

  // Both ends of every window belong to it; one unit beyond either does not
  // (no two windows touch).
  struct Window {
    int64_t low, high, stored;
    double exact;
  };
  const Window windows[] = {
      {166600, 166700, 166667, 10000000.0 / 60},          {166800, 166900, 166833, 10000000.0 * 1001 / 60000},
      {199950, 200050, 200000, 200000},                   {333300, 333400, 333333, 10000000.0 / 30},
      {333600, 333700, 333667, 10000000.0 * 1001 / 30000}, {399950, 400050, 400000, 400000},
      {416600, 416700, 416667, 10000000.0 / 24},          {417000, 417200, 417083, 10000000.0 * 1001 / 24000},
  };
  for (const Window& w : windows) {
    for (int64_t in : {w.low, w.high}) {
      int64_t v = in;
      bool matched = false;
      EXPECT_DOUBLE_EQ(FrameTimeSnap(v, &matched), w.exact) << in;
      EXPECT_TRUE(matched) << in;
      EXPECT_EQ(v, w.stored) << in;
    }
    for (int64_t in : {w.low - 1, w.high + 1}) {
      int64_t v = in;
      bool matched = true;
      EXPECT_DOUBLE_EQ(FrameTimeSnap(v, &matched), static_cast<double>(in)) << in;
      EXPECT_FALSE(matched) << in;
      EXPECT_EQ(v, in) << in;
    }
  }
}

}  // namespace

namespace {

TEST(FrameTiming, RatesAndPeriods) {
  EXPECT_EQ(FrameTimeFromRate(25, 0), 400000);
  EXPECT_EQ(FrameTimeFromRate(-25, 0), 400000);
  EXPECT_EQ(FrameTimeFromRate(29.97, 0), 333667);
  EXPECT_EQ(FrameTimeFromRate(30000.0 / 1001, 0), 333667);
  EXPECT_EQ(FrameTimeFromRate(59.94, 0), 166833);
  EXPECT_EQ(FrameTimeFromRate(100, 0), 100000);
  EXPECT_EQ(FrameTimeFromRate(0, 333300), 333333);
  EXPECT_EQ(FrameTimeFromRate(0, 0), 0);
  // Rates that give no usable period take the default.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e-300})
    EXPECT_EQ(FrameTimeFromRate(bad, 400000), 400000) << bad;
  EXPECT_EQ(FrameTimeFromRate(1e-6, 0), 10000000000000LL);
  EXPECT_DOUBLE_EQ(FramePeriodFromRate(59.94, 0), 10000000.0 * 1001 / 60000);
  EXPECT_DOUBLE_EQ(FramePeriodFromRate(100, 0), 100000.0);
  EXPECT_DOUBLE_EQ(FramePeriodFromRate(0, 417100), 10000000.0 * 1001 / 24000);
  EXPECT_DOUBLE_EQ(FrameRateFromPeriod(400000, false, 0), 25);
  EXPECT_DOUBLE_EQ(FrameRateFromPeriod(0, true, 50), 50);
  EXPECT_NEAR(FrameRateFromPeriod(333667, true, 0), 30000.0 / 1001, 1e-9);
  K_VID_PROPS i25 = Props(eKVF_HD1080_50i, eKXCC_Default, 0, 0, 25);
  EXPECT_DOUBLE_EQ(VideoPropsFramePeriod(&i25, true, 0), 200000.0);
  EXPECT_DOUBLE_EQ(VideoPropsFramePeriod(&i25, false, 0), 400000.0);
  K_VID_PROPS p50 = Props(eKVF_HD1080_50p, eKXCC_Default, 0, 0, 50);
  EXPECT_DOUBLE_EQ(VideoPropsFramePeriod(&p50, true, 0), 200000.0);
  EXPECT_DOUBLE_EQ(VideoPropsFramePeriod(nullptr, true, 7), 7);
  double rate = -1;
  EXPECT_DOUBLE_EQ(ObjectFramePeriodGet(nullptr, &rate, 0), 0);
  EXPECT_EQ(rate, 0);
  UINT32 flags = 0x1000;
  EXPECT_EQ(TimecodeFlagsFromRate(30, true, &flags), 65u);
  EXPECT_EQ(flags, 0x1000u | 65u);
  EXPECT_EQ(TimecodeFlagsFromRate(29, true, nullptr), 0u);
  EXPECT_EQ(TimecodeFlagsFromRate(50, false, nullptr), 288u);
  EXPECT_EQ(TimecodeFlagsFromRate(60, true, nullptr), 321u);
  EXPECT_EQ(TimecodeFlagsFromRate(59, false, nullptr), 256u);
  EXPECT_NEAR(GainToDb(10), 20, 1e-12);
  double p = 333665.0;
  EXPECT_DOUBLE_EQ(FramePeriodExactNtsc(p), 10000000.0 * 1001 / 30000);
  for (double edge : {333660.0, 333700.0}) {
    double q = edge;
    EXPECT_EQ(FramePeriodExactNtsc(q), edge);
  }
}


// --- sizes by the rows of the pixel-format table ------------------------------

const PixelFormatFacts& RowOf(UINT32 fcc) { return PixelFormatTable[FourccTableIndex(fcc)]; }

TEST(PixelFormatSizes, RowBytesAndImageSizes) {
  struct Case {
    UINT32 fcc;
    uint32_t width;
    int32_t height;
    uint32_t rowBytes;
    uint32_t imageBytes;
  };
  const Case cases[] = {
      {eKXCC_v210, 1920, 1080, 5120, 5120u * 1080},
      {eKXCC_r210, 1920, 1080, 7680, 7680u * 1080},
      {eKXCC_UYVY, 1, 1, 4, 4},                 // 2 bytes rounded up to 4
      {eKXCC_YV12, 1920, 1080, 1920, 3110400},  // w x h x 3 / 2
      {eKXCC_YV12, 1920, -1080, 1920, 3110400},  // the sign is ignored
      {eKXCC_NV12, 1280, 720, 1280, 1382400},
      {eKXCC_I420, 1921, 1081, 1921, 1921u * 1081 + 2 * 960 * 540},  // odd sizes: whole chroma samples
      {eKXCC_RGB24, 3, 2, 12, 24},
      {eKXCC_ARGB32, 16384, 16384, 65536, 65536u * 16384},  // 1 GiB fits 32 bits
      {eKXCC_UYVY, 16385, 1, 0, 0},                          // beyond the frame limits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PixelFormatRowBytes(RowOf(c.fcc), c.width), c.rowBytes) << std::hex << c.fcc << " " << std::dec << c.width;
    EXPECT_EQ(PixelFormatImageSize(RowOf(c.fcc), c.width, c.height), c.imageBytes) << std::hex << c.fcc;
  }
}

TEST(PixelFormatSizes, IndexCheck) {
  struct Case {
    UINT32 fcc;
    int32_t width, height, stride;
    INT32 index;
  };
  const Case cases[] = {
      {eKXCC_I420, 1920, 1080, 0, 4},
      {eKXCC_I420, 1921, 1080, 0, -1},   // not a multiple of the divisor across
      {eKXCC_I420, 1920, 1081, 0, -1},   // nor down
      {eKXCC_YUY2, 1920, 1081, 0, 0},    // vertical divisor 1
      {eKXCC_YUY2, 1920, 1080, 1900, -1},  // a stride below the width
      {eKXCC_YUY2, 1920, 1080, 1921, -1},  // an odd stride
      {eKXCC_YUY2, 0, 1080, 0, -1},
      {eKXCC_YUY2, 1920, 0, 0, -1},
      {eKXCC_NV12, 1920, -1080, 0, 14},
      {eKXCC_MJPG, 1920, 1080, 0, -1},   // no row
      {eKXCC_RGB32, 20000, 10, 0, -1},   // beyond the frame limits
  };
  for (const Case& c : cases)
    EXPECT_EQ(PixelFormatIndexCheck(c.fcc, c.width, c.height, c.stride), c.index)
        << std::hex << c.fcc << std::dec << " " << c.width << "x" << c.height << " stride " << c.stride;
}

TEST(PixelFormatSizes, FourccImageSizeGet) {
  uint32_t out = 7;
  EXPECT_EQ(FourccImageSizeGet(eKXCC_YV12, 1920, 1080, nullptr), E_POINTER);
  EXPECT_EQ(FourccImageSizeGet(eKXCC_MJPG, 1920, 1080, &out), E_INVALIDARG);
  EXPECT_EQ(out, 0u);
  out = 7;
  EXPECT_EQ(FourccImageSizeGet(eKXCC_UYVY, 1920, 1000000, &out), E_INVALIDARG);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(FourccImageSizeGet(eKXCC_YV12, 1920, 1080, &out), S_OK);
  EXPECT_EQ(out, 3110400u);
}

// The table's keys are the first 32 bits of the media subtypes.
TEST(PixelFormatSizes, KeysAreTheSubtypeCodes) {
  const GUID subtypes[kKnownPixelFormatCount] = {
      MEDIASUBTYPE_YUY2,   MEDIASUBTYPE_UYVY,  MEDIASUBTYPE_YV12,   MEDIASUBTYPE_YVYU,   MEDIASUBTYPE_I420,
      MEDIASUBTYPE_IYU2,   MEDIASUBTYPE_RGB32, MEDIASUBTYPE_ARGB32, MEDIASUBTYPE_RGB24,  MEDIASUBTYPE_RGB565,
      MEDIASUBTYPE_RGB555, MEDIASUBTYPE_HDYC,  MEDIASUBTYPE_v210,   MEDIASUBTYPE_r210,   MEDIASUBTYPE_NV12};
  for (int i = 0; i < kKnownPixelFormatCount; ++i) {
    EXPECT_EQ(PixelFormatTable[i].fcc, MediaSubtypeCode(subtypes[i])) << i;
    EXPECT_EQ(FourccTableIndex(MediaSubtypeCode(subtypes[i])), i);
  }
}

}  // namespace
