// The DekTec plug-in's tables and picture steps without a card: port names,
// standards both ways, the playout format check, the lock name, and the
// copies between frames and matrix frame buffers at the sizes that break
// them (old-format buffers, NTSC's longer first field, v210 rows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <runtime/mediaformat.h>

#include "dtformats.h"
#include "ports.h"
#include "render.h"

using namespace Dtapi;
using namespace dt;

namespace {

DtHwFuncDesc Fn(int64_t serial, int category, int type, int subType, int chan, int index, bool matrix2 = true) {
  DtHwFuncDesc d;
  d.m_DvcDesc = DtDeviceDesc{category, serial, type, subType};
  d.m_ChanType = chan;
  d.m_Flags = DTAPI_CAP_MATRIX;
  if (matrix2) d.m_Flags |= DTAPI_CAP_MATRIX2;
  d.m_IndexOnDvc = index;
  d.m_Port = index + 1;
  return d;
}

TEST(DtTables, PortNamesNumberTheCardsOfAModel) {
  const DtHwFuncDesc funcs[] = {
      Fn(100, DTAPI_CAT_PCI, 2154, 0, DTAPI_CHAN_INPUT, 0),   Fn(100, DTAPI_CAT_PCI, 2154, 0, DTAPI_CHAN_OUTPUT, 1),
      Fn(200, DTAPI_CAT_PCI, 2154, 0, DTAPI_CHAN_INPUT, 0),   Fn(300, DTAPI_CAT_PCI, 2154, 0, DTAPI_CHAN_OUTPUT, 3),
      Fn(400, DTAPI_CAT_USB, 2154, 0, DTAPI_CHAN_INPUT, 0),   Fn(500, DTAPI_CAT_NW, 2174, 2, DTAPI_CHAN_INPUT, 1),
      Fn(600, 7, 1, 0, DTAPI_CHAN_INPUT, 0),                  Fn(700, DTAPI_CAT_PCI, 2154, 0, DTAPI_CHAN_INPUT, 0, false),
      Fn(800, DTAPI_CAT_PCI, 2154, 0, DTAPI_CHAN_INPUT | DTAPI_CHAN_OUTPUT, 5),
  };
  struct Case {
    int index, kind;
    const char16_t* name;  // null: not usable for the kind
  } cases[] = {
      {0, kKindCapture, u"DekTec DTA-2154 Ch 0"},
      {0, kKindOutput, nullptr},
      {1, kKindOutput, u"DekTec DTA-2154 Ch 1"},
      {2, kKindCapture, u"DekTec DTA-2154(1) Ch 0"},
      {3, kKindOutput, u"DekTec DTA-2154(2) Ch 3"},
      {4, kKindCapture, u"DekTec DTU-2154 Ch 0"},  // another category: no count
      {5, kKindCapture, u"DekTec DTE-2174B Ch 1"},
      {6, kKindCapture, u"DekTec \?\?\?-1 Ch 0"},
      {7, kKindCapture, nullptr},  // no second-generation matrix
      {8, kKindOutput, u"DekTec DTA-2154(4) Ch 5"},  // the earlier card without the capability counts too
      {9, kKindCapture, nullptr},
  };
  for (const Case& c : cases) {
    std::u16string name;
    const bool usable = DTPortDisplayName(&name, funcs, 9, c.index, c.kind);
    EXPECT_EQ(usable, c.name != nullptr) << c.index;
    if (c.name && usable) {
      EXPECT_EQ(name, c.name) << c.index;
    }
  }
}

TEST(DtTables, StandardsBothWays) {
  struct Case {
    int vidStd, format;
  } capture[] = {{0x32, 17}, {0x33, 17}, {0x34, 18}, {0x35, 18}, {0x36, 19}, {0x37, 19}, {0x3D, 14}, {0x3E, 15},
                 {0x3F, 16}, {0x40, 9},  {0x41, 10}, {0x42, 11}, {0x47, 11}, {0x43, 12}, {0x48, 12}, {0x44, 13},
                 {0x49, 13}, {0x4F, 6},  {0x50, 7},  {0x51, 8},  {0x52, 1},  {0x53, 4},  {0x45, 0},  {0x70, 0}};
  for (const Case& c : capture) EXPECT_EQ(FormatFromDTVideoStandard(c.vidStd), c.format) << c.vidStd;
  struct Play {
    int format, vidStd;
  } playout[] = {{1, 0x52},  {4, 0x53},  {6, 0x4F},  {7, 0x50},  {8, 0x51},  {9, 0x40},  {10, 0x41}, {11, 0x42},
                 {12, 0x43}, {13, 0x44}, {14, 0x3D}, {15, 0x3E}, {16, 0x3F}, {17, 0x32}, {18, 0x34}, {19, 0x36},
                 {2, -1},    {5, -1},    {48, -1},   {58, -1},   {0, -1},    {94, -1}};
  for (const Play& p : playout) EXPECT_EQ(DTVideoStandardFromFormat(p.format), p.vidStd) << p.format;
}

TEST(DtTables, TheFormatCheckSuggestsHdyc) {
  auto props = [](int format, uint32_t fcc) {
    K_AV_PROPS p{};
    p.vidProps.eVideoFormat = static_cast<eKVideoFormat>(format);
    p.vidProps.fccType = static_cast<eKXCC>(fcc);
    VidPropsComplete(&p.vidProps, true);
    return p;
  };
  struct Case {
    K_AV_PROPS wanted;
    bool plays;
    int suggested;
  } cases[] = {
      {props(eKVF_HD1080_50i, eKXCC_HDYC), true, 0},
      {props(eKVF_PAL, eKXCC_UYVY), true, 0},
      {props(eKVF_HD1080_50p, eKXCC_v210), true, 0},
      {props(58, eKXCC_UYVY), true, 0},  // 4K passes the check (and has no standard)
      {props(eKVF_HD1080_50i, eKXCC_YUY2), false, eKVF_HD1080_50i},
      {props(eKVF_HD720_50p, eKXCC_ARGB32), false, eKVF_HD720_50p},
  };
  for (const Case& c : cases) {
    K_AV_PROPS s{};
    EXPECT_EQ(KRenderDT::Render_FormatCheck(&c.wanted, &s), c.plays) << c.wanted.vidProps.eVideoFormat;
    if (c.plays) continue;
    EXPECT_EQ(s.vidProps.fccType, eKXCC_HDYC);
    EXPECT_EQ(s.vidProps.eVideoFormat, c.suggested);
  }
  // A picture of no standard size is suggested as 1080p24.
  K_AV_PROPS odd{};
  odd.vidProps.fccType = eKXCC_YUY2;
  odd.vidProps.nWidth = 100;
  odd.vidProps.nHeight = 30;
  odd.vidProps.dblRate = 7;
  K_AV_PROPS s{};
  EXPECT_FALSE(KRenderDT::Render_FormatCheck(&odd, &s));
  EXPECT_EQ(s.vidProps.eVideoFormat, eKVF_HD1080_24p);
  EXPECT_EQ(s.vidProps.nWidth, 1920);
}

TEST(DtTables, TheLockNameIsTheSerialAndIndexOnly) {
  EXPECT_EQ(DTLockText(12345), "DT 12345");
  EXPECT_EQ(DTLockName(DTLockText(12345), 1), u"_DTLock_DT 12345-Ch1");
  EXPECT_EQ(DTLockName(DTLockText(9007199254740993), 0), u"_DTLock_DT 9007199254740993-Ch0");
}

// --- pictures --------------------------------------------------------------------------------

// Matrix frame buffers of a picture: fields of `lines1` / `lines2` lines
// (lines2 0: progressive) of `width` UYVY pixels.
struct Area {
  std::vector<uint8_t> f1, f2;
  DtMxVideoBuf v[2]{};
  Area(int width, int lines1, int lines2) {
    const int rb = width * 2;
    f1.assign(static_cast<size_t>(rb) * lines1, 0);
    f2.assign(static_cast<size_t>(rb) * lines2, 0);
    v[0].m_Planes[0] = DtMxPlaneBuf{f1.data(), static_cast<int32_t>(f1.size()), rb, 0, lines1};
    v[0].m_NumPlanes = 1;
    v[0].m_Width = width;
    v[0].m_Height = lines1;
    if (lines2 > 0) {
      v[1].m_Planes[0] = DtMxPlaneBuf{f2.data(), static_cast<int32_t>(f2.size()), rb, 0, lines2};
      v[1].m_NumPlanes = 1;
      v[1].m_Width = width;
      v[1].m_Height = lines2;
    }
  }
};

K_VID_PROPS Video(int format, uint32_t fcc = eKXCC_UYVY) {
  K_VID_PROPS v{};
  v.eVideoFormat = static_cast<eKVideoFormat>(format);
  v.fccType = static_cast<eKXCC>(fcc);
  VidPropsComplete(&v, true);
  return v;
}

// Every byte of a picture row names its row.
std::vector<uint8_t> Picture(const K_VID_PROPS& v) {
  std::vector<uint8_t> p(static_cast<size_t>(v.nRowBytes) * std::abs(v.nHeight));
  for (int r = 0; r < std::abs(v.nHeight); ++r)
    std::memset(p.data() + static_cast<size_t>(r) * v.nRowBytes, r & 0xFF, static_cast<size_t>(v.nRowBytes));
  return p;
}

TEST(DtTables, CaptureTakesOnlyBuffersThatHoldThePicture) {
  struct Case {
    const char* name;
    int format;
    int width, lines1, lines2;
    bool holds;
  } cases[] = {
      {"1080i in 1080i", eKVF_HD1080_50i, 1920, 540, 540, true},
      {"NTSC in 525 lines", eKVF_NTSC, 720, 244, 243, true},
      {"1080i in 1080p (one buffer)", eKVF_HD1080_50i, 1920, 1080, 0, false},
      {"1080p in 1080i fields", eKVF_HD1080_50p, 1920, 540, 540, false},
      {"1080p in 720p", eKVF_HD1080_50p, 1280, 720, 0, false},
      {"720p in 1080p", eKVF_HD720_50p, 1920, 1080, 0, false},
      {"PAL in NTSC", eKVF_PAL, 720, 244, 243, false},
      {"1080p in 1080p", eKVF_HD1080_50p, 1920, 1080, 0, true},
  };
  for (const Case& c : cases) {
    Area a(c.width, c.lines1, c.lines2);
    EXPECT_EQ(DTVideoFieldsHold(a.v, Video(c.format)), c.holds) << c.name;
  }
  // A field buffer shorter than its lines say.
  Area shortBuffer(1920, 540, 540);
  shortBuffer.v[1].m_Planes[0].m_BufSize -= 1;
  EXPECT_FALSE(DTVideoFieldsHold(shortBuffer.v, Video(eKVF_HD1080_50i)));
}

TEST(DtTables, FieldsAreWovenAndSplitByRowParity) {
  for (int format : {eKVF_HD1080_50i, eKVF_NTSC, eKVF_PAL}) {
    const K_VID_PROPS v = Video(format);
    const int h = v.nHeight, w = v.nWidth;
    Area a(w, h / 2 + (format == eKVF_NTSC ? 1 : 0), h / 2);
    K_AV_PROPS p{};
    p.vidProps = v;
    const std::vector<uint8_t> picture = Picture(v);
    DTVideoFieldsFill(a.v, picture.data(), static_cast<int64_t>(picture.size()), p);
    for (int j = 0; j < h / 2; ++j) {
      ASSERT_EQ(a.f1[static_cast<size_t>(j) * w * 2], (2 * j) & 0xFF) << format << " field 1 line " << j;
      ASSERT_EQ(a.f2[static_cast<size_t>(j) * w * 2 + w * 2 - 1], (2 * j + 1) & 0xFF) << format << " field 2 line " << j;
    }
    if (format == eKVF_NTSC) {
      EXPECT_EQ(a.f1[static_cast<size_t>(h / 2) * w * 2], (h - 1) & 0xFF) << "topped up from field 2's end";
    }
    std::vector<uint8_t> back(picture.size(), 0xEE);
    DTVideoFieldsCopy(a.v, v, back.data(), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, picture) << format;
  }
}

TEST(DtTables, PlayoutWritesNothingThatDoesNotFit) {
  const K_VID_PROPS v = Video(eKVF_HD1080_50i);
  const std::vector<uint8_t> picture = Picture(v);
  K_AV_PROPS p{};
  p.vidProps = v;
  struct Case {
    const char* name;
    int width, lines1, lines2;
    int64_t bytes;
  } cases[] = {
      {"buffers of 720p", 1280, 720, 0, static_cast<int64_t>(picture.size())},
      {"a 1080p row (no second field)", 1920, 1080, 0, static_cast<int64_t>(picture.size())},
      {"fewer picture bytes than the format", 1920, 540, 540, static_cast<int64_t>(picture.size()) - 1},
      {"fields of PAL", 720, 288, 288, static_cast<int64_t>(picture.size())},
  };
  for (const Case& c : cases) {
    Area a(c.width, c.lines1, c.lines2);
    DTVideoFieldsFill(a.v, picture.data(), c.bytes, p);
    EXPECT_EQ(std::count(a.f1.begin(), a.f1.end(), 0), static_cast<long>(a.f1.size())) << c.name;
    EXPECT_EQ(std::count(a.f2.begin(), a.f2.end(), 0), static_cast<long>(a.f2.size())) << c.name;
  }
}

// v210 rows reach the 8-bit fields as each sample's top 8 bits.
TEST(DtTables, V210RowsAreUnpackedIntoTheFields) {
  K_VID_PROPS v = Video(eKVF_HD1080_50p, eKXCC_v210);
  ASSERT_EQ(v.nRowBytes, 5120);
  std::vector<uint8_t> picture(static_cast<size_t>(v.nRowBytes) * v.nHeight);
  // Every 10-bit sample 0x3FC (8-bit 0xFF) on row 0, 0x204 (0x81) elsewhere.
  for (int r = 0; r < v.nHeight; ++r) {
    const uint32_t s = r == 0 ? 0x3FC : 0x204;
    const uint32_t word = s | s << 10 | s << 20;
    for (int i = 0; i < v.nRowBytes / 4; ++i)
      std::memcpy(picture.data() + static_cast<size_t>(r) * v.nRowBytes + i * 4, &word, 4);
  }
  Area a(1920, 1080, 0);
  K_AV_PROPS p{};
  p.vidProps = v;
  DTVideoFieldsFill(a.v, picture.data(), static_cast<int64_t>(picture.size()), p);
  EXPECT_EQ(std::count(a.f1.begin(), a.f1.begin() + 3840, 0xFF), 3840);
  EXPECT_EQ(std::count(a.f1.begin() + 3840, a.f1.end(), 0x81), static_cast<long>(a.f1.size()) - 3840);
}

}  // namespace
