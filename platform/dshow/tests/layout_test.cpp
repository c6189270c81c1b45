// The format blocks' byte layouts as other filters write them, and the
// subtype identifiers' codes.
#include <gtest/gtest.h>

#include <cstring>

#include <amvideo.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <uuids.h>

namespace {

// A block written field by field at the platform's offsets reads back
// through the records.
TEST(DshowLayout, VideoInfoHeadersReadRawBlocks) {
  BYTE raw[112] = {};
  const LONG width = 1920, height = -1080;
  const DWORD fcc = FourccOf('U', 'Y', 'V', 'Y');
  const REFERENCE_TIME period = 400000;
  std::memcpy(raw + 40, &period, 8);
  std::memcpy(raw + 48 + 4, &width, 4);
  std::memcpy(raw + 48 + 8, &height, 4);
  std::memcpy(raw + 48 + 16, &fcc, 4);
  VIDEOINFOHEADER v1;
  std::memcpy(&v1, raw, sizeof v1);
  EXPECT_EQ(v1.AvgTimePerFrame, 400000);
  EXPECT_EQ(v1.bmiHeader.biWidth, 1920);
  EXPECT_EQ(v1.bmiHeader.biHeight, -1080);
  EXPECT_EQ(v1.bmiHeader.biCompression, fcc);

  BYTE raw2[112] = {};
  const DWORD flags = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First, ax = 16, ay = 9;
  std::memcpy(raw2 + 40, &period, 8);
  std::memcpy(raw2 + 48, &flags, 4);
  std::memcpy(raw2 + 56, &ax, 4);
  std::memcpy(raw2 + 60, &ay, 4);
  std::memcpy(raw2 + 72 + 4, &width, 4);
  VIDEOINFOHEADER2 v2;
  std::memcpy(&v2, raw2, sizeof v2);
  EXPECT_EQ(v2.dwInterlaceFlags, flags);
  EXPECT_EQ(v2.dwPictAspectRatioX, 16u);
  EXPECT_EQ(v2.dwPictAspectRatioY, 9u);
  EXPECT_EQ(v2.bmiHeader.biWidth, 1920);
}

TEST(DshowLayout, SubtypeCodesAreTheFrameworkCodes) {
  EXPECT_EQ(MediaSubtypeCode(MEDIASUBTYPE_RGB32), 0xE436EB7Eu);
  EXPECT_EQ(MediaSubtypeCode(MEDIASUBTYPE_ARGB32), 0x773C9AC0u);
  EXPECT_EQ(MediaSubtypeCode(MEDIASUBTYPE_UYVY), 0x59565955u);
  EXPECT_EQ(MEDIASUBTYPE_HDYC.Data2, 0x0000);
  EXPECT_EQ(MEDIASUBTYPE_HDYC.Data3, 0x0010);
  EXPECT_EQ(MEDIASUBTYPE_HDYC.Data4[7], 0x71);
  // The wave descriptor a media type's audio format block carries.
  EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
  EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24u);
}

}  // namespace
