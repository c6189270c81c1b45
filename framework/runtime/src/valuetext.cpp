// Format and value text.
#include "runtime/valuetext.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "textutil.h"

using namespace caldre::runtime::detail;

namespace {

struct FourccName {
  uint32_t code;
  const char16_t* name;
};

// Bitmap compression codes and the first 32 bits of the DirectShow RGB
// subtype identifiers.
const FourccName kFourccNames[] = {
    {0, u"BI_RGB"},           {1, u"BI_RLE8"},          {2, u"BI_RLE4"},          {3, u"BI_BITFIELDS"},
    {0xE436EB78, u"RGB1"},    {0xE436EB79, u"RGB4"},    {0xE436EB7A, u"RGB8"},    {0xE436EB7B, u"RGB565"},
    {0xE436EB7C, u"RGB555"},  {0xE436EB7D, u"RGB24"},   {0xE436EB7E, u"RGB32"},   {0x297C55AF, u"ARGB1555"},
    {0x6E6415E6, u"ARGB4444"}, {0x773C9AC0, u"ARGB32"},
};

bool IsBlank(OLECHAR c) { return c == u' ' || c == u'\r' || c == u'\n' || c == u'\t'; }

// Three numbers separated by `sep`, read as "%d<sep>%d<sep>%d" is.
bool ReadDate(const OLECHAR* s, OLECHAR sep, int& a, int& b, int& c) {
  int* out[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*s != sep) return false;
      ++s;
    }
    char16_t* end = nullptr;
    const LONG v = wcstol(s, &end, 10);
    if (end == s) return false;
    *out[i] = static_cast<int>(v);
    s = end;
  }
  return true;
}

}  // namespace

OLECHAR* FourccChars(uint32_t code, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  OLECHAR chars[4];
  for (int i = 0; i < 4; ++i) {
    const uint32_t b = (code >> (8 * i)) & 0xFF;
    if (b < 0x20 || b > 0x7E) return CopyOut(buffer, capacity, u"", 0);
    chars[i] = static_cast<OLECHAR>(b);
  }
  return CopyOut(buffer, capacity, chars, 4);
}

OLECHAR* FourccText(uint32_t code, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  OLECHAR chars[5];
  if (*FourccChars(code, chars, 5)) return CopyOut(buffer, capacity, chars, 4);
  for (const FourccName& f : kFourccNames) {
    if (f.code == code) return CopyOut(buffer, capacity, f.name, WLen(f.name));
  }
  return CopyOut(buffer, capacity, caldre::FormatW(u"0x%X", code));
}

OLECHAR* TimeText(int64_t t, OLECHAR* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  if (t == std::numeric_limits<int64_t>::min()) return CopyOut(buffer, capacity, u"-", 1);
  if (t == std::numeric_limits<int64_t>::max()) return CopyOut(buffer, capacity, u"*", 1);
  const int64_t q = t / 10000;
  const uint64_t ticks = static_cast<uint64_t>(std::llabs(t - 10000 * q));
  const uint64_t ms = static_cast<uint64_t>(std::llabs(q - 1000 * (q / 1000)));
  const int64_t s = q / 1000;
  const int64_t g = s / 1000000000;
  int64_t secs = s - 1000000000 * g;
  std::u16string text;
  if (g == 0) {
    const char16_t* sign = (t < 0 && secs == 0) ? u"-" : u"";
    if (ticks) {
      text = caldre::FormatW(u"%s%lld.%03llu'%04llu", sign, static_cast<long long>(secs), static_cast<unsigned long long>(ms),
                    static_cast<unsigned long long>(ticks));
    } else {
      text = caldre::FormatW(u"%s%lld.%03llu", sign, static_cast<long long>(secs), static_cast<unsigned long long>(ms));
    }
  } else {
    if (secs < 0) secs = -secs;
    if (ticks) {
      text = caldre::FormatW(u"%lld%09llu.%03llu'%04llu", static_cast<long long>(g), static_cast<unsigned long long>(secs),
                    static_cast<unsigned long long>(ms), static_cast<unsigned long long>(ticks));
    } else {
      text = caldre::FormatW(u"%lld%09llu.%03llu", static_cast<long long>(g), static_cast<unsigned long long>(secs),
                    static_cast<unsigned long long>(ms));
    }
  }
  return CopyOut(buffer, capacity, text);
}

OLECHAR* DoubleText(double value, OLECHAR* buffer, int decimals, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  std::u16string text = decimals < 0 ? caldre::FormatW(u"%f", value) : caldre::FormatW(u"%.*f", decimals, value);
  if (text.size() > 3 && (decimals < 0 || decimals > 2)) {
    const size_t dot = text.find(u'.');
    if (dot != std::u16string::npos) {
      while (text.size() > 3 && text.back() == u'0' && text.size() - 1 > dot + 1) text.pop_back();
    }
  }
  return CopyOut(buffer, capacity, text);
}

OLECHAR* HexText(uint32_t value, OLECHAR* buffer, size_t capacity) {
  return CopyOut(buffer, capacity, caldre::FormatW(u"0x%08X", value));
}

OLECHAR* Hex64Text(uint64_t value, OLECHAR* buffer, size_t capacity) {
  return CopyOut(buffer, capacity, caldre::FormatW(u"0x%016I64X", static_cast<unsigned long long>(value)));
}

OLECHAR* Int64Text(int64_t value, OLECHAR* buffer, size_t capacity) {
  return CopyOut(buffer, capacity, caldre::FormatW(u"%I64d", value));
}

OLECHAR* IntToString(int value, OLECHAR* buffer, size_t capacity) {
  return CopyOut(buffer, capacity, caldre::FormatW(u"%d", value));
}

const OLECHAR* Int64ToGroupedText(int64_t value, OLECHAR* buffer, size_t capacity) {
  if (value == std::numeric_limits<int64_t>::min()) return u"MINLONGLONG";
  if (!buffer || capacity == 0) return buffer;
  std::u16string text;
  if (value < 0) {
    text = u"-";
    value = -value;
  }
  const uint64_t v = static_cast<uint64_t>(value);
  bool started = false;
  for (uint64_t div = 1000000000000000000ull;; div /= 1000) {
    const unsigned group = static_cast<unsigned>((v / div) % 1000);
    if (started) {
      text += caldre::FormatW(u" %03u", group);
    } else if (group != 0 || div == 1) {
      text += caldre::FormatW(u"%u", group);
      started = true;
    }
    if (div == 1) break;
  }
  return CopyOut(buffer, capacity, text);
}

OLECHAR* SystemTimeText(const SYSTEMTIME& t, OLECHAR* buffer, bool timeOnly, size_t capacity) {
  if (!buffer || capacity == 0) return buffer;
  std::u16string text;
  if (!timeOnly && t.wYear != 0) {
    if (t.wMilliseconds) {
      text = caldre::FormatW(u"%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                    t.wMilliseconds);
    } else {
      text = caldre::FormatW(u"%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    }
  } else if (t.wMilliseconds) {
    text = caldre::FormatW(u"%02d:%02d:%02d.%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  } else {
    text = caldre::FormatW(u"%02d:%02d:%02d", t.wHour, t.wMinute, t.wSecond);
  }
  return CopyOut(buffer, capacity, text);
}

HRESULT SystemTimeFromString(const OLECHAR* text, SYSTEMTIME* time, bool timeOnly) {
  if (!text || !time) return E_POINTER;
  const size_t n = WLen(text);
  // The time is read backwards from the end: numbers between separators,
  // placed by their unit (index 1 seconds, 2 minutes, 3 hours).
  double seconds = 0;
  double fraction = 0;
  bool explicitUnits = false;  // hours, a fraction or a unit letter were read
  int unit = 0;
  double number = 0;
  int digits = 0;
  size_t stop = n;  // position of the blank that ended the scan
  for (size_t i = n; i-- > 0;) {
    const OLECHAR c = text[i];
    if (c >= u'0' && c <= u'9') {
      if (c != u'0') number += (c - u'0') * std::pow(10.0, digits);
      ++digits;
    }
    const bool blank = IsBlank(c);
    const bool separator = blank || c == u':' || c == u'.' || c == u'H' || c == u'h' || c == u'M' || c == u'm' ||
                           c == u'S' || c == u's' || i == 0;
    if (!separator) continue;
    int next;
    if (unit == 0) {
      if (c == u'.') {
        fraction = digits ? number / std::pow(10.0, digits) : 0;
        explicitUnits = true;
        next = 1;
      } else {
        seconds += number;
        next = 2;
      }
    } else {
      if (unit == 1) seconds += number;
      else if (unit == 2) seconds += number * 60;
      else if (unit == 3) seconds += number * 3600, explicitUnits = true;
      next = unit + 1;
    }
    // A unit letter names the unit of the number before it. Units written
    // out are taken as written (a bare "12:30" is hours and minutes).
    if (c == u'H' || c == u'h') next = 3, explicitUnits = true;
    else if (c == u'M' || c == u'm') next = 2, explicitUnits = true;
    else if (c == u'S' || c == u's') next = 1, explicitUnits = true;
    unit = next;
    number = 0;
    digits = 0;
    if (blank) {
      stop = i;
      break;
    }
  }
  if (!explicitUnits) seconds *= 60;
  if (!std::isfinite(seconds)) seconds = 0;
  if (!std::isfinite(fraction)) fraction = 0;
  double ms = std::round(fraction * 1000);
  if (ms >= 1000) {  // a fraction that rounds up to the next second
    ms = 0;
    seconds += 1;
  }
  const double day = std::fmod(std::floor(seconds), 86400.0);
  const auto whole = static_cast<uint32_t>(day);
  time->wMilliseconds = static_cast<WORD>(ms);
  time->wHour = static_cast<WORD>(whole / 3600);
  time->wMinute = static_cast<WORD>(whole % 3600 / 60);
  time->wSecond = static_cast<WORD>(whole % 60);
  time->wYear = 0;
  time->wMonth = 0;
  time->wDay = 0;
  if (stop > 0 && stop < n && !timeOnly) {
    const std::u16string head(text, stop);
    int a = 0, b = 0, c = 0;
    if (ReadDate(head.c_str(), u'-', a, b, c)) {
      time->wYear = static_cast<WORD>(a);
      time->wMonth = static_cast<WORD>(b);
      time->wDay = static_cast<WORD>(c);
    } else if (ReadDate(head.c_str(), u'/', a, b, c) || ReadDate(head.c_str(), u'.', a, b, c)) {
      time->wDay = static_cast<WORD>(a);
      time->wMonth = static_cast<WORD>(b);
      time->wYear = static_cast<WORD>(c);
    }
  }
  return S_OK;
}

bool BoolTextParse(const OLECHAR* text) {
  if (!text || !*text) return false;
  size_t begin = 0;
  size_t end = WLen(text);
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const std::u16string t(text + begin, end - begin);
  if (t == u"0") return false;
  if (t == u"1") return true;
  for (const char16_t* word : {u"false", u"off", u"no"}) {
    if (EqualNoCase(t.c_str(), word)) return false;
  }
  for (const char16_t* word : {u"true", u"yes", u"on"}) {
    if (EqualNoCase(t.c_str(), word)) return true;
  }
  return wcstod(t.c_str(), nullptr) > 0;
}

OLECHAR* SizeValueText(const SizeValue& value, OLECHAR* buffer, size_t capacity) {
  auto rounded = [](double v) {
    const double r = std::round(v);
    if (!(r > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (!(r < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
  };
  switch (value.eUnit) {
    case 3:
      return CopyOut(buffer, capacity, caldre::FormatW(u"%dpt", rounded(value.dblValue)));
    case 2:
      return CopyOut(buffer, capacity, caldre::FormatW(u"%dpx", rounded(value.dblValue)));
    case 1:
      return CopyOut(buffer, capacity, caldre::FormatW(u"%.03f%%", value.dblValue));
    default:
      return CopyOut(buffer, capacity, caldre::FormatW(u"%.02f", value.dblValue));
  }
}

double SizeValueResolve(const SizeValue& value, double reference) {
  if (value.eUnit == 1 && reference != 0) return value.dblValue * reference / 100;
  return value.dblValue;
}

const OLECHAR* StreamTypeName(int type) {
  switch (type) {
    case 0:
      return u"empty";
    case 1:
      return u"video";
    case 2:
      return u"audio";
    case 4:
      return u"sub";
    case 8:
      return u"data";
    default:
      return u"";
  }
}

int64_t Gcd64(int64_t a, int64_t b) {
  // Remainders by -1 are 0 (computed directly, the division would trap for
  // the smallest value).
  auto rem = [](int64_t x, int64_t y) { return y == -1 ? 0 : x % y; };
  auto mag = [](int64_t x) { return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); };
  for (;;) {
    if (mag(b) < mag(a)) {
      if (b == 0) return a;
      a = rem(a, b);
    } else {
      if (a == 0) return b == 0 ? 1 : b;
      b = rem(b, a);
    }
  }
}

double RoundHalfUp(double x) { return std::floor(x + 0.5); }

double TruncTowardZero(double x) { return x > 0 ? std::floor(x) : std::ceil(x); }
