// The standard video-format table and the helpers on K_VID_PROPS.
#include <cmath>
#include <cstdlib>

#include "runtime/mediaformat.h"
#include "textutil.h"

// index, display name, enumerator name, rate num/den, field order, width,
// height, aspect, size class, blanking lines
const VideoFormatRow VideoFormatTable[kVideoFormatCount] = {
    {0, u"Custom", u"eKVF_Custom", 0, 1, eKI_Default, 0, 0, 0, 0, -1, 0},
    {1, u"NTSC", u"eKVF_NTSC", 30000, 1001, eKI_Field2First, 720, 486, 4, 3, 0, 39},
    {2, u"NTSC-23p", u"eKVF_NTSC_2398p", 24000, 1001, eKI_Progressive, 720, 486, 4, 3, 0, 39},
    {3, u"NTSC-16x9", u"eKVF_NTSC_16x9", 30000, 1001, eKI_Field2First, 720, 486, 16, 9, 0, 39},
    {4, u"PAL", u"eKVF_PAL", 25, 1, eKI_Field1First, 720, 576, 4, 3, 0, 49},
    {5, u"PAL-16x9", u"eKVF_PAL_16x9", 25, 1, eKI_Field1First, 720, 576, 16, 9, 0, 49},
    {6, u"HD720-50p", u"eKVF_HD720_50p", 50, 1, eKI_Progressive, 1280, 720, 16, 9, 1, 30},
    {7, u"HD720-59p", u"eKVF_HD720_5994p", 60000, 1001, eKI_Progressive, 1280, 720, 16, 9, 1, 30},
    {8, u"HD720-60p", u"eKVF_HD720_60p", 60, 1, eKI_Progressive, 1280, 720, 16, 9, 1, 30},
    {9, u"HD1080-23p", u"eKVF_HD1080_2398p", 24000, 1001, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {10, u"HD1080-24p", u"eKVF_HD1080_24p", 24, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {11, u"HD1080-25p", u"eKVF_HD1080_25p", 25, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {12, u"HD1080-29p", u"eKVF_HD1080_2997p", 30000, 1001, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {13, u"HD1080-30p", u"eKVF_HD1080_30p", 30, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {14, u"HD1080-50i", u"eKVF_HD1080_50i", 25, 1, eKI_Field1First, 1920, 1080, 16, 9, 1, 45},
    {15, u"HD1080-59i", u"eKVF_HD1080_5994i", 30000, 1001, eKI_Field1First, 1920, 1080, 16, 9, 1, 45},
    {16, u"HD1080-60i", u"eKVF_HD1080_60i", 30, 1, eKI_Field1First, 1920, 1080, 16, 9, 1, 45},
    {17, u"HD1080-50p", u"eKVF_HD1080_50p", 50, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {18, u"HD1080-59p", u"eKVF_HD1080_5994p", 60000, 1001, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {19, u"HD1080-60p", u"eKVF_HD1080_60p", 60, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {20, u"HD1080-95p", u"eKVF_HD1080_9590p", 96000, 1001, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {21, u"HD1080-96p", u"eKVF_HD1080_96p", 96, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {22, u"HD1080-100p", u"eKVF_HD1080_100p", 100, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {23, u"HD1080-119p", u"eKVF_HD1080_11988p", 120000, 1001, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {24, u"HD1080-120p", u"eKVF_HD1080_120p", 120, 1, eKI_Progressive, 1920, 1080, 16, 9, 1, 45},
    {25, u"2K-DCI-23p", u"eKVF_2K_DCI_2398p", 24000, 1001, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {26, u"2K-DCI-24p", u"eKVF_2K_DCI_24p", 24, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {27, u"2K-DCI-25p", u"eKVF_2K_DCI_25p", 25, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {28, u"2K-DCI-29p", u"eKVF_2K_DCI_2997p", 30000, 1001, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {29, u"2K-DCI-30p", u"eKVF_2K_DCI_30p", 30, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {30, u"2K-DCI-47p", u"eKVF_2K_DCI_4795p", 48000, 1001, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {31, u"2K-DCI-48p", u"eKVF_2K_DCI_48p", 48, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {32, u"2K-DCI-50p", u"eKVF_2K_DCI_50p", 50, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {33, u"2K-DCI-59p", u"eKVF_2K_DCI_5994p", 60000, 1001, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {34, u"2K-DCI-60p", u"eKVF_2K_DCI_60p", 60, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {35, u"2K-DCI-95p", u"eKVF_2K_DCI_9590p", 96000, 1001, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {36, u"2K-DCI-96p", u"eKVF_2K_DCI_96p", 96, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {37, u"2K-DCI-100p", u"eKVF_2K_DCI_100p", 100, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {38, u"2K-DCI-119p", u"eKVF_2K_DCI_11988p", 120000, 1001, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {39, u"2K-DCI-120p", u"eKVF_2K_DCI_120p", 120, 1, eKI_Progressive, 2048, 1080, 256, 135, 2, 0},
    {40, u"2K-23p", u"eKVF_2K_2398p", 24000, 1001, eKI_Progressive, 2048, 1556, 239, 100, 2, 0},
    {41, u"2K-24p", u"eKVF_2K_24p", 24, 1, eKI_Progressive, 2048, 1556, 239, 100, 2, 0},
    {42, u"2K-25p", u"eKVF_2K_25p", 25, 1, eKI_Progressive, 2048, 1556, 239, 100, 2, 0},
    {43, u"4K-UHD-50i", u"eKVF_4K_UHD_50i", 25, 1, eKI_Field1First, 3840, 2160, 16, 9, 4, 0},
    {44, u"4K-UHD-59i", u"eKVF_4K_UHD_5994i", 30000, 1001, eKI_Field1First, 3840, 2160, 16, 9, 4, 0},
    {45, u"4K-UHD-60i", u"eKVF_4K_UHD_60i", 30, 1, eKI_Field1First, 3840, 2160, 16, 9, 4, 0},
    {46, u"4K-UHD-23p", u"eKVF_4K_UHD_2398p", 24000, 1001, eKI_Progressive, 3840, 2160, 16, 9, 4, 0},
    {47, u"4K-UHD-24p", u"eKVF_4K_UHD_24p", 24, 1, eKI_Progressive, 3840, 2160, 16, 9, 4, 0},
    {48, u"4K-UHD-25p", u"eKVF_4K_UHD_25p", 25, 1, eKI_Progressive, 3840, 2160, 16, 9, 4, 0},
    {49, u"4K-UHD-29p", u"eKVF_4K_UHD_2997p", 30000, 1001, eKI_Progressive, 3840, 2160, 16, 9, 4, 0},
    {50, u"4K-UHD-30p", u"eKVF_4K_UHD_30p", 30, 1, eKI_Progressive, 3840, 2160, 16, 9, 4, 0},
    {51, u"4K-DCI-23p", u"eKVF_4K_DCI_2398p", 24000, 1001, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {52, u"4K-DCI-24p", u"eKVF_4K_DCI_24p", 24, 1, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {53, u"4K-DCI-25p", u"eKVF_4K_DCI_25p", 25, 1, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {54, u"4K-DCI-29p", u"eKVF_4K_DCI_2997p", 30000, 1001, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {55, u"4K-DCI-30p", u"eKVF_4K_DCI_30p", 30, 1, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {56, u"4K-DCI-47p", u"eKVF_4K_DCI_4795p", 48000, 1001, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {57, u"4K-DCI-48p", u"eKVF_4K_DCI_48p", 48, 1, eKI_Progressive, 4096, 2160, 256, 135, 4, 0},
    {58, u"4K-UHD-50p", u"eKVF_4K_UHD_50p", 50, 1, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {59, u"4K-UHD-59p", u"eKVF_4K_UHD_5994p", 60000, 1001, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {60, u"4K-UHD-60p", u"eKVF_4K_UHD_60p", 60, 1, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {61, u"4K-UHD-95p", u"eKVF_4K_UHD_9590p", 96000, 1001, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {62, u"4K-UHD-96p", u"eKVF_4K_UHD_96p", 96, 1, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {63, u"4K-UHD-100p", u"eKVF_4K_UHD_100p", 100, 1, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {64, u"4K-UHD-119p", u"eKVF_4K_UHD_11988p", 120000, 1001, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {65, u"4K-UHD-120p", u"eKVF_4K_UHD_120p", 120, 1, eKI_Progressive, 3840, 2160, 16, 9, 8, 0},
    {66, u"4K-DCI-50p", u"eKVF_4K_DCI_50p", 50, 1, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {67, u"4K-DCI-59p", u"eKVF_4K_DCI_5994p", 60000, 1001, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {68, u"4K-DCI-60p", u"eKVF_4K_DCI_60p", 60, 1, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {69, u"4K-DCI-95p", u"eKVF_4K_DCI_9590p", 96000, 1001, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {70, u"4K-DCI-96p", u"eKVF_4K_DCI_96p", 96, 1, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {71, u"4K-DCI-100p", u"eKVF_4K_DCI_100p", 100, 1, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {72, u"4K-DCI-119p", u"eKVF_4K_DCI_11988p", 120000, 1001, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {73, u"4K-DCI-120p", u"eKVF_4K_DCI_120p", 120, 1, eKI_Progressive, 4096, 2160, 256, 135, 8, 0},
    {74, u"8K-UHD-2398p", u"eKVF_8K_UHD_2398p", 24000, 1001, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {75, u"8K-UHD-24p", u"eKVF_8K_UHD_24p", 24, 1, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {76, u"8K-UHD-25p", u"eKVF_8K_UHD_25p", 25, 1, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {77, u"8K-UHD-2997p", u"eKVF_8K_UHD_2997p", 30000, 1001, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {78, u"8K-UHD-30p", u"eKVF_8K_UHD_30p", 30, 1, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {79, u"8K-UHD-4795p", u"eKVF_8K_UHD_4795p", 48000, 1001, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {80, u"8K-UHD-48p", u"eKVF_8K_UHD_48p", 48, 1, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {81, u"8K-UHD-50p", u"eKVF_8K_UHD_50p", 50, 1, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {82, u"8K-UHD-5994p", u"eKVF_8K_UHD_5994p", 60000, 1001, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {83, u"8K-UHD-60p", u"eKVF_8K_UHD_60p", 60, 1, eKI_Progressive, 7680, 4320, 16, 9, 16, 0},
    {84, u"8K-DCI-2398p", u"eKVF_8K_DCI_2398p", 24000, 1001, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {85, u"8K-DCI-24p", u"eKVF_8K_DCI_24p", 24, 1, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {86, u"8K-DCI-25p", u"eKVF_8K_DCI_25p", 25, 1, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {87, u"8K-DCI-2997p", u"eKVF_8K_DCI_2997p", 30000, 1001, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {88, u"8K-DCI-30p", u"eKVF_8K_DCI_30p", 30, 1, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {89, u"8K-DCI-4795p", u"eKVF_8K_DCI_4795p", 48000, 1001, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {90, u"8K-DCI-48p", u"eKVF_8K_DCI_48p", 48, 1, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {91, u"8K-DCI-50p", u"eKVF_8K_DCI_50p", 50, 1, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {92, u"8K-DCI-5994p", u"eKVF_8K_DCI_5994p", 60000, 1001, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {93, u"8K-DCI-60p", u"eKVF_8K_DCI_60p", 60, 1, eKI_Progressive, 8192, 4320, 256, 135, 32, 0},
    {94, u"Disabled", u"eKVF_Disabled", 0, 1, eKI_Default, 0, 0, 0, 0, -1, 0},
};

namespace {

constexpr double kRateTolerance = 0.01;

bool RateNear(double rate, double target) { return std::fabs(rate - target) < kRateTolerance; }

int32_t Magnitude(int32_t v) { return v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v; }

}  // namespace

const VideoFormatRow* VideoFormatRowGet(INT32 format) {
  const INT32 index = format & 0xFF;
  return index < kVideoFormatCount ? &VideoFormatTable[index] : nullptr;
}

double VideoFormatRateGet(INT32 format) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  return row ? static_cast<double>(row->nRateNum) / row->nRateDen : 0.0;
}

SIZE VideoFormatSizeGet(INT32 format) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  if (!row) return SIZE{0, 0};
  SIZE size{row->nWidth, row->nHeight};
  if ((format & kVideoFormat3DFull) && (format & kVideoFormat3DSideBySide)) size.cx *= 2;
  if ((format & kVideoFormat3DFull) && (format & kVideoFormat3DTopBottom)) size.cy *= 2;
  return size;
}

SIZE VideoFormatAspectGet(INT32 format) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  return row ? SIZE{row->nAspectX, row->nAspectY} : SIZE{0, 0};
}

INT32 VideoFormatBlankingGet(INT32 format) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  return row ? row->nBlankingLines : 0;
}

eKInterlace VideoFormatInterlaceGet(INT32 format) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  return row ? row->eInterlace : eKI_Default;
}

INT32 VideoFormatSizeClassGet(INT32 format) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  return row ? row->nSizeClass : -1;
}

INT32 VideoFormatIsNtsc(INT32 format) {
  return (format == eKVF_NTSC || format == eKVF_NTSC_2398 || format == eKVF_NTSC_16x9) ? format : 0;
}

const OLECHAR* VideoFormatNameGet(INT32 format, const OLECHAR* defaultName) {
  const VideoFormatRow* row = VideoFormatRowGet(format);
  return row ? row->szName : defaultName;
}

INT32 VideoFormatFromName(const OLECHAR* text, INT32 defaultFormat) {
  if (!text) return defaultFormat;
  for (const VideoFormatRow& row : VideoFormatTable) {
    if (wcscmp(text, row.szName) == 0 || wcscmp(text, row.szEnumName) == 0) return row.nIndex;
  }
  return defaultFormat;
}

K_VID_PROPS VideoFormatPropsGet(INT32 format, eKXCC fcc) {
  K_VID_PROPS p{};
  if (format == 0) return p;
  p.eVideoFormat = static_cast<eKVideoFormat>(format);
  p.fccType = fcc != eKXCC_Default ? fcc : (VideoFormatSizeClassGet(format) != 0 ? eKXCC_HDYC : eKXCC_UYVY);
  const SIZE size = VideoFormatSizeGet(format);
  p.nWidth = size.cx;
  p.nHeight = FccIsRGB(p.fccType, false) ? -size.cy : size.cy;
  p.dblRate = VideoFormatRateGet(format);
  p.eInterlace = VideoFormatInterlaceGet(format);
  p.nRowBytes = VideoRowBytes(p.fccType, p.nWidth);
  const SIZE aspect = VideoFormatAspectGet(format);
  p.nAspectX = static_cast<SHORT>(aspect.cx);
  p.nAspectY = static_cast<SHORT>(aspect.cy);
  return p;
}

INT32 VideoFormatMatchRate(const K_VID_PROPS* props, const INT32* candidates) {
  if (!props || !candidates) return 0;
  for (; *candidates >= 0; ++candidates) {
    const VideoFormatRow* row = VideoFormatRowGet(*candidates);
    if (!row) continue;
    if (!RateNear(props->dblRate, static_cast<double>(row->nRateNum) / row->nRateDen)) continue;
    if (props->eInterlace != eKI_Default && props->eInterlace != row->eInterlace) continue;
    return *candidates;
  }
  return 0;
}

INT32 VideoFormatDetect(const K_VID_PROPS* props, bool noBlanking) {
  if (!props) return 0;
  const INT32 w = props->nWidth;
  const INT32 h = Magnitude(props->nHeight);
  auto allowance = [noBlanking](INT32 format) { return noBlanking ? 0 : VideoFormatBlankingGet(format); };
  static const INT32 k720[] = {7, 8, 6, -1};
  static const INT32 k1080[] = {9, 10, 14, 11, 15, 12, 16, 13, 17, 18, 19, 20, 21, 22, 23, 24, -1};
  static const INT32 k2KDci[] = {25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, -1};
  static const INT32 k2K[] = {40, 41, 42, -1};
  static const INT32 k4KUhd[] = {46, 47, 48, 49, 50, 43, 44, 45, 58, 59, 60, 61, 62, 63, 64, 65, -1};
  static const INT32 k4KDci[] = {51, 52, 53, 54, 55, 56, 57, 66, 67, 68, 69, 70, 71, 72, 73, -1};
  static const INT32 k8KUhd[] = {75, 74, 76, 78, 77, 80, 79, 81, 83, 82, -1};
  static const INT32 k8KDci[] = {85, 84, 86, 88, 87, 90, 89, 91, 93, 92, -1};
  INT32 found = 0;
  if (w == 720 && h >= 576 && h <= 576 + allowance(eKVF_PAL) && RateNear(props->dblRate, 25.0)) {
    return VidPropsAspectGet(props) > 1.4 ? eKVF_PAL_16x9 : eKVF_PAL;
  }
  if (w == 720 && h >= 480 && h <= 486 + allowance(eKVF_NTSC)) {
    if (RateNear(props->dblRate, 30000.0 / 1001)) return VidPropsAspectGet(props) > 1.4 ? eKVF_NTSC_16x9 : eKVF_NTSC;
    if (RateNear(props->dblRate, 24000.0 / 1001)) return eKVF_NTSC_2398;
  }
  if (w == 1280 && h >= 720 && h <= 720 + allowance(eKVF_HD720_50p) && (found = VideoFormatMatchRate(props, k720))) return found;
  if (w == 1920 && h >= 1080 && h <= 1080 + allowance(eKVF_HD1080_25p) && (found = VideoFormatMatchRate(props, k1080))) return found;
  if (w == 2048 && h == 1080 && (found = VideoFormatMatchRate(props, k2KDci))) return found;
  if (w == 2048 && h == 1556 && (found = VideoFormatMatchRate(props, k2K))) return found;
  if (w == 3840 && h == 2160 && (found = VideoFormatMatchRate(props, k4KUhd))) return found;
  if (w == 4096 && h == 2160 && (found = VideoFormatMatchRate(props, k4KDci))) return found;
  if (w == 7680 && h == 4320 && (found = VideoFormatMatchRate(props, k8KUhd))) return found;
  if (w == 8192 && h == 4320 && (found = VideoFormatMatchRate(props, k8KDci))) return found;
  return 0;
}

INT32 VidPropsComplete(K_VID_PROPS* props, bool formatWins) {
  if (!props) return 0;
  if (props->eVideoFormat == eKVF_Disabled) return eKVF_Disabled;
  K_VID_PROPS p = *props;
  if (p.nAspectX == 0 || p.nAspectY == 0) {
    p.nAspectX = 0;
    p.nAspectY = 0;
  }
  if (p.eVideoFormat == eKVF_Custom) {
    p.eVideoFormat = static_cast<eKVideoFormat>(VideoFormatDetect(&p, !formatWins));
  } else {
    K_VID_PROPS t = VideoFormatPropsGet(p.eVideoFormat, p.fccType);
    if (t.dblRate == 0) return 0;  // no standard format behind the value
    if (p.dblRate < 0) t.dblRate = -t.dblRate;
    t.eScaleType = p.eScaleType;
    t.eGPUFlags = static_cast<eGPUTextureFormat>(0);
    if (!formatWins) {
      // The fields given win; the format follows from them.
      if (p.dblRate != 0 && p.nWidth != 0 && p.nHeight != 0) {
        // The format follows the record's own size and rate, so the rate is
        // the record's too (the standard row's rate would contradict it).
        t.eVideoFormat = static_cast<eKVideoFormat>(VideoFormatDetect(&p, false));
        t.dblRate = p.dblRate;
      }
      if (p.nRowBytes != 0) t.nRowBytes = p.nRowBytes;
      if (p.nAspectX != 0 && p.nAspectY != 0) {
        t.nAspectX = p.nAspectX;
        t.nAspectY = p.nAspectY;
      }
      if (p.eInterlace != eKI_Default) t.eInterlace = p.eInterlace;
      if (Magnitude(p.nHeight) > 1) t.nHeight = p.nHeight;
      else if (p.nHeight != 0) t.nHeight = Magnitude(t.nHeight) * p.nHeight;
      if (p.nWidth != 0) {
        t.nWidth = p.nWidth;
        if (p.nRowBytes == 0) t.nRowBytes = VideoRowBytes(t.fccType, p.nWidth);
      }
    } else if (p.nHeight != 0) {
      // A given height may carry the format's blanking lines.
      const INT32 given = Magnitude(p.nHeight);
      const INT32 standard = Magnitude(t.nHeight);
      const INT32 limit = standard + VideoFormatBlankingGet(p.eVideoFormat);
      const bool keep = given <= limit && (given >= standard || (given == 480 && VideoFormatIsNtsc(p.eVideoFormat)));
      t.nHeight = keep ? p.nHeight : (p.nHeight < 0 ? -standard : standard);
    }
    p = t;
  }
  if (formatWins && p.nWidth > 0 && p.nHeight != 0) {
    if (p.eInterlace != eKI_Field1First && p.eInterlace != eKI_Field2First && p.eInterlace != eKI_Progressive) {
      p.eInterlace = eKI_Progressive;
    }
    if (p.fccType == eKXCC_Default) p.fccType = Magnitude(p.nHeight) > 625 ? eKXCC_HDYC : eKXCC_UYVY;
  }
  if (!FccIsRGB(p.fccType, false)) {
    p.nWidth &= ~1;
    p.nHeight = Magnitude(p.nHeight);
  }
  if (VidPropsFieldOrderGet(&p) != 0) {
    const INT32 even = Magnitude(p.nHeight) & ~1;
    p.nHeight = p.nHeight < 0 ? -even : even;
  }
  const INT32 minimum = VidPropsRowBytesGet(&p);
  const INT32 given = Magnitude(p.nRowBytes);
  const INT32 rowBytes = given > minimum ? given : minimum;
  p.nRowBytes = p.nRowBytes < 0 ? -rowBytes : rowBytes;
  *props = p;
  return p.eVideoFormat;
}

bool VidPropsCheck(const K_VID_PROPS* props, bool strict) {
  if (!props) return false;
  if (strict) {
    if (props->eVideoFormat == eKVF_Disabled) return false;
    return props->eVideoFormat > 0 || (props->nWidth > 0 && props->nHeight != 0 && props->fccType != eKXCC_Default);
  }
  return props->dblRate > 0 || props->eVideoFormat != 0 || props->fccType != eKXCC_Default ||
         (props->nAspectX > 0 && props->nAspectY > 0) || (props->nWidth > 0 && props->nHeight != 0) ||
         props->eInterlace != eKI_Default;
}

bool VidPropsIsDisabled(const K_VID_PROPS* props) { return props && props->eVideoFormat == eKVF_Disabled; }

double VidPropsAspectGet(const K_VID_PROPS* props) {
  if (!props) return 1.0;
  if (props->nAspectX > 0 && props->nAspectY > 0) return static_cast<double>(props->nAspectX) / props->nAspectY;
  if (props->nHeight != 0) return static_cast<double>(props->nWidth) / std::fabs(static_cast<double>(props->nHeight));
  return 16.0 / 9.0;
}

INT32 RowPixelsFromRowBytes(UINT32 fcc, INT32 rowBytes) {
  if (fcc == eKXCC_Default) return 0;
  if (fcc == eKXCC_v210) return rowBytes / 128 * 48;
  if (FourccIsPlanar(fcc)) return rowBytes;
  const INT32 bits = FourccBitsPerPixel(fcc);
  return bits == 0 ? rowBytes : static_cast<INT32>(static_cast<int64_t>(rowBytes) * 8 / bits);
}

bool VideoPropsEqual(const K_VID_PROPS* a, const K_VID_PROPS* b, INT32 level, UINT32 flags) {
  if ((flags & 1) && !VidPropsCheck(a, true)) return true;
  if ((flags & 2) && !VidPropsCheck(b, true)) return true;
  if (!a || !b) return !a && !b;
  K_VID_PROPS x = *a;
  K_VID_PROPS y = *b;
  VidPropsComplete(&x, false);
  VidPropsComplete(&y, false);
  if (level == 4) {
    y.fccType = x.fccType;
    const INT32 h = Magnitude(y.nHeight);
    y.nHeight = x.nHeight < 0 ? -h : h;
    level = 0;
  }
  if (level != 0) {
    if (x.nWidth != y.nWidth || Magnitude(x.nHeight) != Magnitude(y.nHeight)) return false;
    if (level >= 2 && x.fccType != y.fccType) return false;
    if (level >= 3 && x.nRowBytes != y.nRowBytes) return false;
    return true;
  }
  const bool aspectsDiffer = x.nAspectX != 0 && x.nAspectY != 0 && y.nAspectX != 0 && y.nAspectY != 0 &&
                             x.eScaleType != eKST_IgnoreAR && y.eScaleType != eKST_IgnoreAR &&
                             (x.nAspectX != y.nAspectX || x.nAspectY != y.nAspectY);
  if (aspectsDiffer) return false;
  const bool picture = x.fccType == y.fccType && x.nWidth == y.nWidth && x.nHeight == y.nHeight &&
                       x.eInterlace == y.eInterlace;
  if (!picture) return false;
  if (x.eVideoFormat != 0 && x.eVideoFormat == y.eVideoFormat) return true;
  return std::fabs(x.dblRate - y.dblRate) < kRateTolerance;
}

K_VID_PROPS* VideoPropsMerge(K_VID_PROPS* out, const K_VID_PROPS* requested, const K_VID_PROPS* defaults) {
  if (!out) return out;
  if (!requested) {
    *out = defaults ? *defaults : K_VID_PROPS{};
    return out;
  }
  if (!defaults || requested->eVideoFormat == eKVF_Disabled) {
    *out = *requested;
    return out;
  }
  const K_VID_PROPS d = *defaults;
  K_VID_PROPS p = *requested;
  if (p.fccType == eKXCC_Default) p.fccType = d.fccType;
  if (p.eScaleType == eKST_Default) p.eScaleType = d.eScaleType;
  if (p.eInterlace == eKI_Default) p.eInterlace = d.eInterlace;
  if (p.nWidth == 0 || p.nHeight == 0) {
    const bool keepTopDown = requested->nHeight <= 0;
    p.nWidth = d.nWidth;
    p.nHeight = d.nHeight;
    p.nRowBytes = p.fccType == eKXCC_Default ? 0 : VideoRowBytes(p.fccType, p.nWidth);
    if (FccIsRGB(p.fccType, false) && !FccIsRGB(d.fccType, false) && keepTopDown && p.nHeight > 0) {
      p.nHeight = -p.nHeight;
    }
  }
  if (p.nAspectX == 0 || p.nAspectY == 0) {
    p.nAspectX = d.nAspectX;
    p.nAspectY = d.nAspectY;
  }
  if (!(p.dblRate > 0)) p.dblRate = d.dblRate;
  if (p.fccType == eKXCC_Default && p.nWidth > 0 && p.nHeight != 0) {
    p.fccType = Magnitude(p.nHeight) < 720 ? eKXCC_UYVY : eKXCC_HDYC;
  }
  if (p.nRowBytes == 0) p.nRowBytes = VidPropsRowBytesGet(&p);
  if (!FccIsRGB(p.fccType, false)) p.nWidth &= ~1;
  *out = p;
  return out;
}
