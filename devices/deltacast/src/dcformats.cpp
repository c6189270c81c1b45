// The DELTACAST plug-in's tables.
#include "dcformats.h"

#include <cstdio>
#include <cstring>

#include <runtime/mediaformat.h>
#include <win32/text.h>

namespace dc {

const OLECHAR* BoardTypeName(ULONG type) {
  static const OLECHAR* const kNames[] = {u"DELTA-hd",      u"DELTA-hd",      u"DELTA-hd",  u"DELTA-sd",   u"DELTA-dvi",
                                          u"DELTA-codec",   u"DELTA-3G",      u"DELTA-3G",  u"UNKNOWN board", u"UNKNOWN board",
                                          u"UNKNOWN board", u"IP",            u"DELTA-h4k2", u"FLEX-dp",   u"FLEX-sdi",
                                          u"DELTA-12G",     u"FLEX-hmi"};
  return type < std::size(kNames) ? kNames[type] : u"UNKNOWN board";
}

const OLECHAR* ChannelTypeName(ULONG type) {
  static const OLECHAR* const kNames[] = {u"Not Present", u"SD-SDI", u"HD-SDI", u"3G-SDI", u"DVI",
                                          u"ASI",         u"HDMI",   u"DP",     u"12G-SDI"};
  return type < std::size(kNames) ? kNames[type] : u"UNKNOWN ch type";
}

bool BoardTypeKeyer(ULONG type) { return type == 1 || type == 3 || type == 7; }

std::u16string ChannelName(ULONG boardType, bool extended, ULONG rxCount, ULONG txCount, bool input, int index,
                           ULONG channelType) {
  std::u16string name = caldre::FormatW(u"%ws%ws%ws-%d%d %ws%d %ws", BoardTypeName(boardType), extended ? u"-e" : u"",
                                        BoardTypeKeyer(boardType) ? u"-key" : u"", static_cast<int>(rxCount),
                                        static_cast<int>(txCount), input ? u"RX" : u"TX", index,
                                        ChannelTypeName(channelType));
  if (name.size() > 127) name.resize(127);
  return name;
}

ULONG RxChannelTypeProperty(int index) {
  static const ULONG k[] = {0x0100001B, 0x0100001C, 0x0100001D, 0x0100001E, 0x0100002B, 0x0100002C, 0x0100002D, 0x0100002E};
  return index >= 0 && index < 8 ? k[index] : 0xFFFFFFFF;
}

ULONG TxChannelTypeProperty(int index) {
  static const ULONG k[] = {0x0100001F, 0x01000020, 0x01000021, 0x01000022, 0x01000037, 0x01000038, 0x01000039, 0x0100003A};
  return index >= 0 && index < 8 ? k[index] : 0xFFFFFFFF;
}

int RxStreamType(int index) {
  static const int k[] = {0, 1, 9, 10, 20, 21, 22, 23};
  return index >= 0 && index < 8 ? k[index] : -1;
}

ULONG RxStatusProperty(int index) {
  static const ULONG k[] = {0x01000013, 0x01000014, 0x01000015, 0x01000016, 0x01000027, 0x01000028, 0x01000029, 0x0100002A};
  return index >= 0 && index < 8 ? k[index] : 0xFFFFFFFF;
}

ULONG RxDivisorProperty(int index) {
  static const ULONG k[] = {0x0200000A, 0x0200000B, 0x0200000C, 0x0200000D, 0x0200001C, 0x0200001D, 0x0200001E, 0x0200001F};
  return index >= 0 && index < 8 ? k[index] : 0xFFFFFFFF;
}

ULONG RxRelayProperty(int index) {
  static const ULONG k[] = {0x0100000F, 0x01000010, 0x01000031, 0x01000032};
  return index >= 0 && index < 4 ? k[index] : 0;
}

int DualLinkStreamType(int single) {
  if (single == 0 || single == 1) return 15;
  if (single == 9 || single == 10) return 16;
  return single;
}

int TxStreamType(int index, bool dual) {
  static const int k[] = {2, 3, 11, 12, 33, 34, 35, 36};
  if (index < 0 || index > 7) return -1;
  const int t = k[index];
  if (dual && (t == 2 || t == 3)) return 17;
  if (dual && (t == 11 || t == 12)) return 18;
  return t;
}

int TxStreamTypeListed(int index) {
  static const int k[] = {2, 3, 11};
  return index >= 0 && index < 3 ? k[index] : 12;
}

namespace {

struct CaptureRow {
  int standard;
  int div1, div0;
  int link1Div1, link1Div0;  // 0: as without link kind 1
  bool segmented;
};
// clang-format off
constexpr CaptureRow kCapture[] = {
    {0, 11, 11, 0, 0, false},  {1, 12, 13, 0, 0, false},  {2, 14, 14, 17, 17, false}, {3, 15, 16, 18, 19, false},
    {4, 6, 6, 0, 0, false},    {5, 7, 8, 0, 0, false},    {6, 4, 4, 0, 0, false},     {7, 1, 1, 0, 0, false},
    {37, 1, 1, 0, 0, false},   {8, 9, 10, 0, 0, false},   {9, 18, 19, 0, 0, false},   {10, 17, 17, 0, 0, false},
    {11, 9, 10, 0, 0, true},   {12, 11, 11, 0, 0, true},  {13, 12, 13, 0, 0, true},   {17, 25, 26, 0, 0, false},
    {18, 27, 27, 0, 0, false}, {20, 25, 26, 0, 0, true},  {21, 27, 27, 0, 0, true},   {23, 34, 34, 0, 0, false},
    {24, 32, 32, 0, 0, false}, {26, 47, 47, 0, 0, false}, {27, 48, 48, 0, 0, false},  {28, 50, 50, 0, 0, false},
    {29, 58, 58, 0, 0, false}, {30, 60, 60, 0, 0, false}, {31, 52, 52, 0, 0, false},  {32, 53, 53, 0, 0, false},
    {35, 66, 66, 0, 0, false}, {36, 68, 68, 0, 0, false}};

struct FormatRow {
  int format;
  ULONG standard;
  ULONG divisor;
};
constexpr FormatRow kFormats[] = {
    {1, 7, 1},   {2, 7, 0},   {3, 7, 0},   {4, 6, 0},   {5, 6, 0},   {6, 4, 0},   {7, 5, 1},   {8, 5, 0},
    {9, 8, 1},   {10, 8, 0},  {11, 0, 0},  {12, 1, 1},  {13, 1, 0},  {14, 2, 0},  {15, 3, 1},  {16, 3, 0},
    {17, 10, 0}, {18, 9, 1},  {19, 9, 0},  {25, 17, 0}, {26, 17, 0}, {27, 18, 0}, {32, 24, 0}, {34, 23, 0},
    {47, 26, 0}, {48, 27, 0}, {50, 28, 0}, {52, 31, 0}, {53, 32, 0}, {58, 29, 0}, {60, 30, 0}, {66, 35, 0},
    {68, 36, 0}};

struct RenderRow {
  int low;
  ULONG standard;
  ULONG psf;  // the standard with PsF preferred (0: the same)
};
constexpr RenderRow kRender[] = {
    {1, 7, 0},   {2, 7, 0},   {3, 7, 0},   {4, 6, 0},   {5, 6, 0},   {6, 4, 0},   {7, 5, 0},   {8, 5, 0},
    {9, 8, 11},  {10, 8, 11}, {11, 0, 12}, {12, 1, 13}, {13, 1, 13}, {14, 2, 0},  {15, 3, 0},  {16, 3, 0},
    {17, 10, 0}, {18, 9, 0},  {19, 9, 0},  {25, 17, 20}, {26, 17, 20}, {27, 18, 21}, {32, 24, 0}, {34, 23, 0},
    {47, 26, 0}, {48, 27, 0}, {50, 28, 0}, {52, 31, 0}, {53, 32, 0}, {58, 29, 0}, {60, 30, 0}, {66, 35, 0},
    {68, 36, 0}};
// clang-format on

}  // namespace

ULONG VideoStandardFromFormat(int format, ULONG* divisor) {
  for (const FormatRow& r : kFormats)
    if (r.format == format) {
      if (divisor) *divisor = r.divisor;
      return r.standard;
    }
  if (divisor) *divisor = 0;
  return kStandardNone;
}

int FormatFromVideoStandard(ULONG standard, int divisor, int linkKind, bool* segmented) {
  if (segmented) *segmented = false;
  if (divisor < 0) {
    static const ULONG kDefaultOne[] = {1, 3, 5, 7, 9, 13, 17, 20, 37};
    divisor = 0;
    for (ULONG s : kDefaultOne) divisor = s == standard ? 1 : divisor;
  }
  int format = 0;
  for (const CaptureRow& r : kCapture) {
    if (static_cast<ULONG>(r.standard) != standard) continue;
    format = divisor == 1 ? r.div1 : r.div0;
    if (linkKind == 1 && r.link1Div0) format = divisor == 1 ? r.link1Div1 : r.link1Div0;
    if (segmented) *segmented = r.segmented;
    break;
  }
  if (linkKind == 2 && format != 0 && !(standard >= 27 && standard <= 36)) format += 0x1200;
  return format;
}

bool StandardIsFields(ULONG standard) {
  return standard == 2 || standard == 3 || standard == 6 || standard == 7 || standard == 11 || standard == 12 ||
         standard == 13 || standard == 37;
}

ULONG RenderStandardFromFormat(int format, ULONG* divisor, bool* dualStream, bool preferPsf) {
  const int low = format & 0xFF;
  if (divisor) *divisor = (low == 1 || low == 7 || low == 9 || low == 12 || low == 15 || low == 18) ? 1 : 0;
  if (dualStream) *dualStream = (format & 0x1000) != 0;
  for (const RenderRow& r : kRender)
    if (r.low == low) return preferPsf && r.psf ? r.psf : r.standard;
  return kStandardNone;
}

bool RenderFormatSupported(int format) {
  const int low = format & 0xFF;
  if (low >= 1 && low <= 19) return true;
  static const int k[] = {25, 26, 27, 32, 34, 47, 48, 50, 52, 53, 58, 60, 66, 68};
  for (int f : k)
    if (f == low) return true;
  return false;
}

bool KeyingFromText(const OLECHAR* text, int* mode, int* keySource) {
  if (!text) return false;
  static const struct {
    const OLECHAR* text;
    int mode, source;
  } kRows[] = {{u"disable", -1, 0},   {u"internal_aIn", 0, -1}, {u"internal_aKey", 0, 1},
               {u"external", 1, 0},   {u"mixing_ain", 2, -1},   {u"mixing_akey", 2, 1}};
  for (const auto& r : kRows)
    if (_wcsicmp(text, r.text) == 0) {
      *mode = r.mode;
      *keySource = r.source;
      return true;
    }
  return false;
}

unsigned RelaysFromText(const OLECHAR* text) {
  unsigned relays = 0;
  if (!text) return 0;
  const OLECHAR* p = text;
  while (*p) {
    if (!(*p >= u'0' && *p <= u'9') && *p != u'-') {
      ++p;
      continue;
    }
    bool negative = false;
    if (*p == u'-') negative = true, ++p;
    int64_t value = 0;
    bool digits = false;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
      p += 2;
      for (; *p; ++p) {
        int d = *p >= u'0' && *p <= u'9' ? *p - u'0' : *p >= u'a' && *p <= u'f' ? *p - u'a' + 10 : *p >= u'A' && *p <= u'F' ? *p - u'A' + 10 : -1;
        if (d < 0) break;
        if (value < (int64_t{1} << 40)) value = value * 16 + d;
        digits = true;
      }
    } else {
      for (; *p >= u'0' && *p <= u'9'; ++p) {
        if (value < (int64_t{1} << 40)) value = value * 10 + (*p - u'0');
        digits = true;
      }
    }
    if (*p == u'.')
      while (*p == u'.' || *p == u'-' || (*p >= u'0' && *p <= u'9')) ++p;
    if (digits && !negative && value >= 0 && value <= 3) relays |= 1u << value;
  }
  return relays;
}

int TimecodeTypeFromText(const OLECHAR* text, bool sd) {
  static const OLECHAR* const kTypes[] = {u"LTC", u"VITC", u"VITC2", u"DVITC"};
  if (text)
    for (int i = 0; i < 4; ++i)
      if (_wcsicmp(text, kTypes[i]) == 0) return i;
  return sd ? 3 : 0;
}

int ColorsFromText(const OLECHAR* text) {
  if (!text) return 0;
  if (_wcsicmp(text, u"BT709") == 0) return 1;
  if (_wcsicmp(text, u"BT2020") == 0) return 2;
  if (_wcsicmp(text, u"BT601") == 0) return 3;
  return 0;
}

uint32_t Ipv4FromText(const char* text) {
  if (!text) return 0xFFFFFFFF;
  uint32_t address = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (*p < '0' || *p > '9') return 0xFFFFFFFF;
    int value = 0, digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
      value = value * 10 + (*p - '0');
      if (digits >= 3 || value > 255) return 0xFFFFFFFF;
    }
    address = address << 8 | static_cast<uint32_t>(value);
    if (part < 3) {
      if (*p != '.') return 0xFFFFFFFF;
      ++p;
    }
  }
  return *p == 0 ? address : 0xFFFFFFFF;
}

bool FormatIs4K(const K_VID_PROPS& v) {
  const int f = v.eVideoFormat & 0xFF;
  return (v.nWidth >= 3840 && std::abs(v.nHeight) == 2160) || (f >= 43 && f <= 73);
}

bool FormatIsSD(const K_VID_PROPS& v) {
  const int h = std::abs(v.nHeight);
  if (v.nWidth == 720 && (h == 576 || h == 486 || h == 480)) return true;
  return v.eVideoFormat != 0 && VideoFormatSizeClassGet(v.eVideoFormat) == 0;
}

}  // namespace dc
