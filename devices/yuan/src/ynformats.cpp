// The Yuan plug-in's tables and debug lines.
#include "ynformats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <win32/text.h>

namespace yuan {

void ScDebug(const char16_t* format, ...) {
  char16_t text[1024];
  va_list args;
  va_start(args, format);
  _vsnwprintf_s(text, 1024, _TRUNCATE, format, args);
  va_end(args);
  std::u16string line = u"[SC] ";
  line += text;
  line += u"\n";
  OutputDebugStringW(line.c_str());
}

void ScDebugA(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = 0;
  std::string line = "[SC] ";
  line += text;
  line += "\n";
  OutputDebugStringA(line.c_str());
}

namespace {

// clang-format off
constexpr YuanFormat kTable[] = {
    {6, u"HD720_50p", 1280, 720, false, 50},        {7, u"HD720_5994p", 1280, 720, false, 59.94},
    {8, u"HD720_60p", 1280, 720, false, 60},        {9, u"HD1080_2398p", 1920, 1080, false, 23.98},
    {10, u"HD1080_24p", 1920, 1080, false, 24},     {11, u"HD1080_25p", 1920, 1080, false, 25},
    {12, u"HD1080_2997p", 1920, 1080, false, 29.97}, {13, u"HD1080_30p", 1920, 1080, false, 30},
    {14, u"HD1080_50i", 1920, 1080, true, 25},      {15, u"HD1080_5994i", 1920, 1080, true, 29.97},
    {16, u"HD1080_60i", 1920, 1080, true, 30},      {17, u"HD1080_50p", 1920, 1080, false, 50},
    {18, u"HD1080_5994p", 1920, 1080, false, 59.94}, {19, u"HD1080_60p", 1920, 1080, false, 60},
    {43, u"4K_UHD_50i", 3840, 2160, true, 25},      {44, u"4K_UHD_5994i", 3840, 2160, true, 29.97},
    {45, u"4K_UHD_60i", 3840, 2160, true, 30},      {46, u"4K_UHD_2398p", 3840, 2160, false, 23.98},
    {47, u"4K_UHD_24p", 3840, 2160, false, 24},     {48, u"4K_UHD_25p", 3840, 2160, false, 25},
    {49, u"4K_UHD_2997p", 3840, 2160, false, 29.97}, {50, u"4K_UHD_30p", 3840, 2160, false, 30},
    {51, u"4K_DCI_2398p", 4096, 2160, false, 23.98}, {52, u"4K_DCI_24p", 4096, 2160, false, 24},
    {53, u"4K_DCI_25p", 4096, 2160, false, 25},     {58, u"4K_UHD_50p", 3840, 2160, false, 50},
    {59, u"4K_UHD_5994p", 3840, 2160, false, 59.94}, {60, u"4K_UHD_60p", 3840, 2160, false, 60},
    {66, u"4K_DCI_50p", 4096, 2160, false, 50},     {67, u"4K_DCI_5994p", 4096, 2160, false, 59.94},
    {68, u"4K_DCI_60p", 4096, 2160, false, 60}};
constexpr int kOrder[] = {19, 18, 17, 13, 12, 11, 10, 9, 8, 7, 6, 16, 15, 14,
                          51, 52, 53, 66, 67, 68, 46, 47, 48, 49, 50, 58, 59, 60, 43, 44, 45};
constexpr int kHdCount = 14;
// clang-format on

}  // namespace

const YuanFormat* YuanFormatFind(int format) {
  for (const YuanFormat& f : kTable)
    if (f.format == format) return &f;
  return nullptr;
}

int YuanFormatCandidates(bool fourK, const YuanFormat** out, int room) {
  const int count = fourK ? static_cast<int>(sizeof kOrder / sizeof kOrder[0]) : kHdCount;
  int n = 0;
  for (int i = 0; i < count && n < room; ++i) out[n++] = YuanFormatFind(kOrder[i]);
  return n;
}

int YuanDeliveredFormat(int width, int height, double rate, bool interlaced) {
  for (int i = 0; i < kHdCount; ++i) {
    const YuanFormat& f = *YuanFormatFind(kOrder[i]);
    if (f.width == width && f.height == height && f.interlaced == interlaced && f.rate == rate) return f.format;
  }
  return 0;
}

unsigned YuanAudioBlockBytes(int sampleRate, double frameRate) {
  const bool k48 = sampleRate == 48000;
  if (!k48 && sampleRate != 44100) return 4096;
  if (frameRate == 60 || frameRate == 59.94) return k48 ? 3200 : 2940;
  if (frameRate == 30 || frameRate == 29.97) return k48 ? 6400 : 5880;
  if (frameRate == 50) return k48 ? 3840 : 3528;
  if (frameRate == 25) return k48 ? 7680 : 7056;
  if (frameRate == 24 || frameRate == 23.98) return k48 ? 8000 : 7350;
  return 4096;
}

bool WStringEqualNoCase(const char16_t* a, const char16_t* b) {
  if (!a || !b) return a == b;
  size_t i = 0;
  for (; a[i] && b[i]; ++i)
    if (caldre::ToUpper16(a[i]) != caldre::ToUpper16(b[i])) return false;
  return a[i] == 0 && b[i] == 0;
}

long NumberOf(const char16_t* text) {
  if (!text) return 0;
  size_t i = 0;
  while (text[i] == u' ' || text[i] == u'\t') ++i;
  bool negative = false;
  if (text[i] == u'-' || text[i] == u'+') negative = text[i++] == u'-';
  long long v = 0;
  for (; text[i] >= u'0' && text[i] <= u'9'; ++i) v = std::min<long long>(v * 10 + (text[i] - u'0'), 0x7FFFFFFFLL);
  return static_cast<long>(negative ? -v : v);
}

bool AppliedValues::Take(const char16_t* name, long number, long max, std::u16string* shown) {
  const bool inRange = number >= 0 && number <= max;
  if (inRange) values_[name] = number;
  const auto it = values_.find(name);
  shown->clear();
  if (it != values_.end()) *shown = caldre::FormatW(u"%ld", it->second);
  return inRange;
}

}  // namespace yuan
