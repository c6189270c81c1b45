// The Bluefish444 plug-in's tables.
#include "bftables.h"

#include <algorithm>
#include <cwchar>
#include <iterator>

#include <bluefish/bfc.h>
#include <runtime/mediaformat.h>
#include <video/rows.h>
#include <win32/text.h>

namespace bf {

const eKVideoFormat BFSupportedFormats[43] = {
    eKVF_PAL,          eKVF_NTSC,         eKVF_NTSC_16x9,    eKVF_PAL_16x9,     eKVF_HD720_50p,    eKVF_HD720_5994p,
    eKVF_HD720_60p,    eKVF_HD1080_2398p, eKVF_HD1080_24p,   eKVF_HD1080_50i,   eKVF_HD1080_5994i, eKVF_HD1080_60i,
    eKVF_HD1080_50p,   eKVF_HD1080_5994p, eKVF_HD1080_60p,   eKVF_HD1080_25p,   eKVF_HD1080_2997p, eKVF_HD1080_30p,
    eKVF_2K_DCI_2398p, eKVF_2K_DCI_24p,   eKVF_2K_DCI_25p,   eKVF_2K_DCI_50p,   eKVF_2K_DCI_5994p, eKVF_2K_DCI_60p,
    eKVF_4K_UHD_2398p, eKVF_4K_UHD_24p,   eKVF_4K_UHD_25p,   eKVF_4K_UHD_2997p, eKVF_4K_UHD_30p,   eKVF_4K_UHD_50p,
    eKVF_4K_UHD_5994p, eKVF_4K_UHD_60p,   eKVF_4K_UHD_50i,   eKVF_4K_UHD_5994i, eKVF_4K_UHD_60i,   eKVF_4K_DCI_2398p,
    eKVF_4K_DCI_24p,   eKVF_4K_DCI_25p,   eKVF_4K_DCI_2997p, eKVF_4K_DCI_30p,   eKVF_4K_DCI_50p,   eKVF_4K_DCI_5994p,
    eKVF_4K_DCI_60p};

bool BFFormatSupported(int format) {
  return std::find(std::begin(BFSupportedFormats), std::end(BFSupportedFormats), format) !=
         std::end(BFSupportedFormats);
}

namespace {

struct ModeFormat {
  uint32_t mode;
  int format;
};
// clang-format off
constexpr ModeFormat kModeToFormat[] = {
    {1027, eKVF_PAL}, {1028, eKVF_NTSC}, {1036, eKVF_HD720_50p}, {1037, eKVF_HD720_5994p}, {1038, eKVF_HD720_60p},
    {1039, eKVF_HD1080_50i}, {1040, eKVF_HD1080_5994i}, {1041, eKVF_HD1080_60i},
    {1042, eKVF_HD1080_2398p}, {1047, eKVF_HD1080_2398p}, {1043, eKVF_HD1080_24p}, {1048, eKVF_HD1080_24p},
    {1044, eKVF_HD1080_25p}, {1049, eKVF_HD1080_25p}, {1045, eKVF_HD1080_2997p}, {1050, eKVF_HD1080_2997p},
    {1046, eKVF_HD1080_30p}, {1051, eKVF_HD1080_30p}, {1054, eKVF_HD1080_50p}, {1055, eKVF_HD1080_5994p},
    {1056, eKVF_HD1080_60p}, {1057, eKVF_2K_DCI_2398p}, {1062, eKVF_2K_DCI_2398p}, {1058, eKVF_2K_DCI_24p},
    {1063, eKVF_2K_DCI_24p}, {1059, eKVF_2K_DCI_25p}, {1064, eKVF_2K_DCI_25p}, {1069, eKVF_2K_DCI_50p},
    {1070, eKVF_2K_DCI_5994p}, {1071, eKVF_2K_DCI_60p}, {1074, eKVF_4K_UHD_2398p}, {1075, eKVF_4K_UHD_24p},
    {1076, eKVF_4K_UHD_25p}, {1077, eKVF_4K_UHD_2997p}, {1078, eKVF_4K_UHD_30p}, {1081, eKVF_4K_UHD_50p},
    {1082, eKVF_4K_UHD_5994p}, {1083, eKVF_4K_UHD_60p}, {1084, eKVF_4K_DCI_2398p}, {1085, eKVF_4K_DCI_24p},
    {1086, eKVF_4K_DCI_25p}, {1087, eKVF_4K_DCI_2997p}, {1088, eKVF_4K_DCI_30p}, {1091, eKVF_4K_DCI_50p},
    {1092, eKVF_4K_DCI_5994p}, {1093, eKVF_4K_DCI_60p}};
constexpr ModeFormat kFormatToMode[] = {
    {1028, eKVF_NTSC}, {1028, eKVF_NTSC_16x9}, {1027, eKVF_PAL}, {1027, eKVF_PAL_16x9}, {1036, eKVF_HD720_50p},
    {1037, eKVF_HD720_5994p}, {1038, eKVF_HD720_60p}, {1047, eKVF_HD1080_2398p}, {1048, eKVF_HD1080_24p},
    {1049, eKVF_HD1080_25p}, {1050, eKVF_HD1080_2997p}, {1051, eKVF_HD1080_30p}, {1039, eKVF_HD1080_50i},
    {1040, eKVF_HD1080_5994i}, {1041, eKVF_HD1080_60i}, {1054, eKVF_HD1080_50p}, {1055, eKVF_HD1080_5994p},
    {1056, eKVF_HD1080_60p}, {1062, eKVF_2K_DCI_2398p}, {1063, eKVF_2K_DCI_24p}, {1064, eKVF_2K_DCI_25p},
    {1069, eKVF_2K_DCI_50p}, {1070, eKVF_2K_DCI_5994p}, {1071, eKVF_2K_DCI_60p}, {1076, eKVF_4K_UHD_50i},
    {1076, eKVF_4K_UHD_25p}, {1077, eKVF_4K_UHD_5994i}, {1077, eKVF_4K_UHD_2997p}, {1078, eKVF_4K_UHD_60i},
    {1078, eKVF_4K_UHD_30p}, {1074, eKVF_4K_UHD_2398p}, {1075, eKVF_4K_UHD_24p}, {1084, eKVF_4K_DCI_2398p},
    {1085, eKVF_4K_DCI_24p}, {1086, eKVF_4K_DCI_25p}, {1087, eKVF_4K_DCI_2997p}, {1088, eKVF_4K_DCI_30p},
    {1081, eKVF_4K_UHD_50p}, {1082, eKVF_4K_UHD_5994p}, {1083, eKVF_4K_UHD_60p}, {1091, eKVF_4K_DCI_50p},
    {1092, eKVF_4K_DCI_5994p}, {1093, eKVF_4K_DCI_60p}};
// clang-format on

struct OutputRow {
  uint32_t id, destination, source;
};
constexpr OutputRow kOutputRows[8] = {{0, 0x09, 0x0D}, {1, 0x0A, 0x0E}, {6, 0x0B, 0x18},  {7, 0x0C, 0x19},
                                      {8, 0x2C, 0x34}, {9, 0x2D, 0x35}, {10, 0x2E, 0x36}, {11, 0x2F, 0x37}};
const OutputRow& OutputRowOf(int index) { return kOutputRows[index >= 0 && index < 8 ? index : 0]; }

struct InputRow {
  uint32_t input, route;
};
constexpr InputRow kInputRows[8] = {{2, 0x30000F05},  {3, 0x30001006},  {4, 0x30001607},  {5, 0x30001708},
                                    {12, 0x30003824}, {13, 0x30003925}, {14, 0x30003C26}, {15, 0x30003D27}};
const InputRow& InputRowOf(int channel) { return kInputRows[channel >= 0 && channel < 8 ? channel : 0]; }

bool SameText(const OLECHAR* a, const OLECHAR* b) { return a && _wcsicmp(a, b) == 0; }

}  // namespace

int BFVideoModeToFormat(uint32_t mode) {
  for (const ModeFormat& m : kModeToFormat)
    if (m.mode == mode) return m.format;
  return 0;
}

uint32_t BFFormatToVideoMode(int format) {
  for (const ModeFormat& m : kFormatToMode)
    if (m.format == format) return m.mode;
  return kBfcModeInvalid;
}

uint32_t BFPixelFormatToMemoryFormat(UINT32 fcc, uint32_t fallback) {
  switch (fcc) {
    case eKXCC_v210: return kBfcMemoryV210;
    case eKXCC_HDYC:
    case eKXCC_UYVY: return kBfcMemoryCbYCrY;
    case eKXCC_ARGB32:
    case eKXCC_RGB32: return kBfcMemoryBgra;
    case eKXCC_RGB24: return kBfcMemoryBgr;
    default: return fallback;
  }
}

UINT32 BFMemoryFormatFourcc(uint32_t memoryFormat, int format) {
  switch (memoryFormat) {
    case 2: return eKXCC_YUY2;
    case kBfcMemoryV210: return eKXCC_v210;
    case kBfcMemoryBgra: return eKXCC_ARGB32;
    case kBfcMemoryCbYCrY: return format == 0 || VideoFormatSizeClassGet(format) != 0 ? eKXCC_HDYC : eKXCC_UYVY;
    case kBfcMemoryBgr: return eKXCC_RGB24;
    default: return 0;
  }
}

void BFVideoModeInfo(uint32_t mode, BF_VIDEO_MODE_INFO* out) {
  *out = BF_VIDEO_MODE_INFO{};
  if (mode < 1027 || mode > 1112) return;
  uint32_t width = 0, height = 0, rate = 0, a = 0, b = 0;
  if (bfcUtilsGetFrameInfoForVideoModeExt(mode, width, height, rate, a, b) != kBfcOk) return;
  out->highBandwidth = ((width > 1280 && rate > 30 && b) || width > 2048) ? 1 : 0;
  const bool sd = mode == 1027 || mode == 1028;
  out->aspectX = sd ? 4.0f : 16.0f;
  out->aspectY = sd ? 3.0f : 9.0f;
  out->name = bfcUtilsGetStringForVideoMode(mode);
  out->mode = mode;
  out->height = height;
  out->width = width;
  out->rate = rate;
  out->flagA = a ? 1 : 0;
  out->flagB = b ? 1 : 0;
  for (uint32_t i = 0; i < 5; ++i) out->cadence[i] = bfcUtilsGetAudioSamplesPerFrame(mode, i);
}

uint32_t BFOutputChannelId(int index) { return OutputRowOf(index).id; }
uint32_t BFOutputRouteDestination(int index) { return OutputRowOf(index).destination; }
uint32_t BFOutputRouteSource(int index) { return OutputRowOf(index).source; }
uint32_t BFOutputRouteWord(int index) {
  return 0x30000000u | BFOutputRouteDestination(index) << 8 | BFOutputRouteSource(index);
}

uint32_t BFGenlockCode(const OLECHAR* text) {
  struct Row {
    const OLECHAR* name;
    uint32_t code;
  };
  static const Row kRows[] = {{u"genlock", 0},       {u"SDI_A", 0x20000},      {u"SDI_B", 0x10000},
                              {u"SDI_C", 0x1000000}, {u"SDI_D", 0x1100000},    {u"analog", 0x40000},
                              {u"free", 0x80000},    {u"auxiliary", 0x100000}, {u"interlock", 0x200000}};
  for (const Row& r : kRows)
    if (SameText(text, r.name)) return r.code;
  return 0x80000;
}

bool BFKeyingMode(const OLECHAR* text, int* mode) {
  struct Row {
    const OLECHAR* name;
    int mode;
  };
  static const Row kRows[] = {{u"disable", 0}, {u"internal", 1}, {u"external", 2}, {u"fill", -1}, {u"key", -2}};
  for (const Row& r : kRows)
    if (SameText(text, r.name)) {
      *mode = r.mode;
      return true;
    }
  return false;
}

uint32_t BFInputNumber(int channel) { return InputRowOf(channel).input; }
uint32_t BFInputRouteWord(int channel) { return InputRowOf(channel).route; }

void BFInputLinks(int channel, uint32_t links[4]) {
  for (int k = 0; k < 4; ++k) links[k] = channel == 0 ? 2 + k : channel == 4 ? 12 + k : 0;
}

std::u16string BFDisplayName(const std::u16string& cardTypeName, int channels, int channel, bool capture) {
  std::u16string name = u"BlueFish " + cardTypeName;
  if (channels <= 1) return name;
  name += u" Ch ";
  if (!capture) return name + caldre::FormatW(u"%d", channel + 1);
  return name + (channel >= 0 && channel < 8 ? caldre::FormatW(u"%d", channel + 1) : std::u16string(u"Unknown"));
}

std::u16string BFNameUnique(const std::u16string& name, const std::vector<std::u16string>& taken) {
  auto used = [&](const std::u16string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  if (!used(name)) return name;
  for (int n = 2;; ++n) {
    std::u16string candidate = name + caldre::FormatW(u" (%d)", n);
    if (!used(candidate)) return candidate;
  }
}

std::u16string BFLockIdMake(const std::u16string& cardId, int cardIndex, bool capture) {
  std::u16string id = cardId + caldre::FormatW(u"#%d", cardIndex) + (capture ? u"RNDI" : u"RND");
  if (id.size() > 255) id.resize(255);
  return id;
}

std::u16string BFLockName(const std::u16string& lockId, int channel) {
  std::u16string escaped;
  for (char16_t c : lockId) {
    if (c == u'%') escaped += u"%25";
    else if (c == u'\\') escaped += u"%5C";
    else escaped += c;
  }
  std::u16string name = u"Local\\_BFLock_" + escaped + caldre::FormatW(u"-Ch%d", channel);
  if (name.size() > 511) name.resize(511);
  return name;
}

uint32_t BFHancChannelMask(int channels) {
  switch (channels) {
    case 1: return 0x1;
    case 2: return 0x3;
    case 4: return 0xF;
    case 6: return 0x3F;
    case 8: return 0xFF;
    case 10: return 0xCFF;
    case 12: return 0x3CFF;
    case 14: return 0xFCFF;
    case 16: return 0x3FCFF;
    default: return 0x4;
  }
}

K_AUD_PROPS BFCaptureAudioFormat(const K_AUD_PROPS& requested) {
  const int bits = requested.nBitsPerSample;
  const bool valid = requested.nChannels >= 1 && requested.nChannels <= 32 && requested.nSamplesPerSec > 800 &&
                     (bits == 16 || bits == 20 || bits == 24 || bits == 32 || bits == -32);
  if (!valid) return K_AUD_PROPS{4, 48000, 16, 0};
  K_AUD_PROPS a = requested;
  int channels = std::min(requested.nChannels, 16);
  if (channels > 1 && channels % 2) ++channels;
  a.nChannels = channels;
  a.nSamplesPerSec = 48000;
  a.nBitsPerSample = bits == 16 ? 16 : 32;
  return a;
}

int BFTimecodeSourceIndex(const OLECHAR* text) {
  static const OLECHAR* const kNames[] = {u"auto", u"RP188 VITC", u"RP188 LTC", u"SD VITC", u"External LTC"};
  for (int i = 0; i < 5; ++i)
    if (SameText(text, kNames[i])) return i;
  return -1;
}

const OLECHAR* BFTimecodeSourceName(int index) {
  static const OLECHAR* const kNames[] = {u"auto", u"RP188_VITC", u"RP188_LTC", u"SD_VITC", u"External_LTC"};
  return index >= 0 && index <= 4 ? kNames[index] : u"Ignored";
}

uint64_t BFTimecodeChoose(const uint64_t slots[4], int named, int* used) {
  if (named >= 1 && named <= 4) {
    *used = named;
    return slots[named - 1];
  }
  for (int i = 0; i < 4; ++i)
    if (slots[i]) {
      *used = i + 1;
      return slots[i];
    }
  return 0;
}

K_TIMECODE BFTimecodeFromSlot(uint64_t w) {
  K_TIMECODE tc{};
  tc.nFrames = static_cast<INT32>((w & 0xF) + ((w >> 8) & 0x3) * 10);
  tc.nSeconds = static_cast<INT32>(((w >> 16) & 0xF) + ((w >> 24) & 0x7) * 10);
  tc.nMinutes = static_cast<INT32>(((w >> 32) & 0xF) + ((w >> 40) & 0x7) * 10);
  tc.nHours = static_cast<INT32>(((w >> 48) & 0xF) + ((w >> 56) & 0x3) * 10);
  return tc;
}

std::u16string BFTimecodeText(const char16_t* label, const K_TIMECODE& t) {
  return caldre::FormatW(u"%ls time code: %d%d:%d%d:%d%d:%d%d", label, t.nHours / 10, t.nHours % 10, t.nMinutes / 10,
                         t.nMinutes % 10, t.nSeconds / 10, t.nSeconds % 10, t.nFrames / 10, t.nFrames % 10);
}

void BFKeyPicture(uint8_t* pixels, int width, int rows, int rowBytes) {
  if (width <= 0) return;
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = pixels + static_cast<ptrdiff_t>(y) * rowBytes;
    video::RowBgraKeyFromAlpha(row, row, static_cast<uint32_t>(width));
  }
}

void BFFillPicture(uint8_t* pixels, size_t bytes) {
  video::UnpremultiplyKernel(pixels, static_cast<uint32_t>(bytes / 4));
}

}  // namespace bf
