// Value text of the property tree.
#include "proptree/valueparse.h"

#include <caldrecom.h>
#include <oleauto.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ptutil.h"

using namespace caldre::proptree::detail;

// ---------------------------------------------------------------------------
// Flags and numbers
// ---------------------------------------------------------------------------

int BoolFromString(const OLECHAR* text, int defaultValue) {
  if (!text || !*text) return defaultValue;
  std::u16string t = Trimmed(text, u" \r\n\t");
  const OLECHAR* s = t.c_str();
  if (t == u"0" || EqualNoCase(s, u"false") || EqualNoCase(s, u"off") || EqualNoCase(s, u"no")) return 0;
  if (t == u"1" || EqualNoCase(s, u"true") || EqualNoCase(s, u"yes") || EqualNoCase(s, u"on")) return 1;
  const long long v = wcstol(s, nullptr, 10);
  return v != 0 ? static_cast<int>(v) : defaultValue;
}

int64_t ScaledNumberFromString(const OLECHAR* text) {
  if (!text) return 0;
  OLECHAR* end = nullptr;
  const double v = wcstod(text, &end);
  double mul = 1;
  switch (end ? *end : 0) {
    case u'K': case u'k': mul = 1e3; break;
    case u'M': case u'm': mul = 1e6; break;
    case u'G': case u'g': mul = 1e9; break;
    case u'T': case u't': mul = 1e12; break;
    default: break;
  }
  return RoundHalfAway(v * mul);
}

int64_t IntPairParse(const OLECHAR* text, int* first, int* second) {
  int a = 0;
  int b = 0;
  if (text) {
    bool digit = false;
    for (const OLECHAR* p = text; *p; ++p) digit = digit || (*p >= u'0' && *p <= u'9');
    if (digit) {
      OLECHAR* end = nullptr;
      a = static_cast<int>(wcstol(text, &end, 0));
      if (end && *end) b = static_cast<int>(wcstol(end + 1, nullptr, 0));
    }
  }
  if (first) *first = a;
  if (second) *second = b;
  return static_cast<int64_t>(static_cast<uint32_t>(a)) | (static_cast<int64_t>(static_cast<uint32_t>(b)) << 32);
}

int64_t IntPairParse(const OLECHAR* text) { return IntPairParse(text, nullptr, nullptr); }

// ---------------------------------------------------------------------------
// Colours
// ---------------------------------------------------------------------------

const OLECHAR* ColorToText(uint32_t color, OLECHAR* buffer) {
  const uint32_t alpha = color >> 24;
  const OLECHAR* name = ColorNameOf(color & 0xFFFFFF);
  if (name && alpha == 255) return name;
  if (!buffer) return name;
  std::u16string t;
  if (name) {
    t = name;
    t += u'(' + Utf16(std::to_string(alpha)) + u')';
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "#%06X", ColorRgbSwap(color) & 0xFFFFFF);
    t = Utf16(hex);
    if (alpha != 255) t += u'(' + Utf16(std::to_string(alpha)) + u')';
  }
  CopyTo(buffer, kColorTextSize, t);
  return buffer;
}

OLECHAR ColorListParse(const OLECHAR* text, std::vector<uint32_t>& colors) {
  static const char16_t kSeps[] = u"~!@#$%^&*-+=|\\/.,;`";
  OLECHAR first = 0;
  if (!text) return 0;
  const OLECHAR* p = text;
  while (*p) {
    const OLECHAR* e = p;
    while (*e && std::u16string_view(kSeps).find(*e) == std::u16string_view::npos) ++e;
    std::u16string entry(p, e);
    colors.push_back(ColorFromString(entry.c_str(), 0xFFFFFFFFu));
    if (!*e) break;
    if (!first) first = *e;
    p = e + 1;
  }
  return first;
}

// ---------------------------------------------------------------------------
// Pixel formats
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t Fcc(const char* s) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

struct FccName {
  const char16_t* name;
  uint32_t code;
};

constexpr FccName kFourccNames[] = {
    {u"ARGB32", 0x773C9AC0}, {u"RGB32", 0xE436EB7E}, {u"RGB24", 0xE436EB7D}, {u"RGB8", 0xE436EB7A},
    {u"ARGB4444", 0x6E6415E6}, {u"YUY2", Fcc("YUY2")}, {u"YVYU", Fcc("YVYU")}, {u"UYVY", Fcc("UYVY")},
    {u"YV12", Fcc("YV12")}, {u"HDYC", Fcc("HDYC")}, {u"I420", Fcc("I420")}, {u"Y422", Fcc("Y422")},
    {u"NV12", Fcc("NV12")}, {u"Y444", Fcc("Y444")}, {u"v210", Fcc("v210")}, {u"r210", Fcc("r210")},
    {u"MJPG", Fcc("MJPG")}, {u"BI_RGB", 0}, {u"BI_RLE8", 1}, {u"BI_RLE4", 2}, {u"BI_BITFIELDS", 3},
};

}  // namespace

uint32_t FourccFromName(const OLECHAR* text) {
  if (!text) return 0;
  for (const FccName& f : kFourccNames) {
    if (EqualNoCase(f.name, text)) return f.code;
  }
  if (WLen(text) != 4) return 0;
  char bytes[8] = {};
  if (WideCharToMultiByte(CP_ACP, 0, text, 4, bytes, sizeof bytes, nullptr, nullptr) != 4) return 0;
  return Fcc(bytes);
}

bool FourccEqual(uint32_t a, uint32_t b, bool hdycIsUyvy) {
  constexpr uint32_t kHdyc = Fcc("HDYC");
  constexpr uint32_t kUyvy = Fcc("UYVY");
  if (hdycIsUyvy) {
    if (a == kHdyc) a = kUyvy;
    if (b == kHdyc) b = kUyvy;
  }
  if (a == 0xE436EB7E) a = 0x773C9AC0;
  if (b == 0xE436EB7E) b = 0x773C9AC0;
  return a == b;
}

uint32_t FourccToDxgiFormat(uint32_t fcc) {
  switch (fcc) {
    case Fcc("r210"): return 24;
    case Fcc("v210"): return 108;
    case Fcc("I420"): case Fcc("NV12"): case Fcc("YV12"): return 103;
    case Fcc("YUY2"): case Fcc("HDYC"): case Fcc("YVYU"): case Fcc("UYVY"): return 107;
    case 0xE436EB7A: return 61;
    default: return 87;
  }
}

// ---------------------------------------------------------------------------
// Date and time
// ---------------------------------------------------------------------------

namespace {

// Up to `count` integers separated by `sep`, like a scanf of "%d<sep>%d...":
// stops at the first mismatch. Returns how many were read; `end` is after
// the last one.
int ScanInts(const OLECHAR* p, OLECHAR sep, int count, int* out, const OLECHAR** end = nullptr) {
  int n = 0;
  while (n < count) {
    OLECHAR* e = nullptr;
    const OLECHAR* q = p;
    while (*q == u' ' || *q == u'\t') ++q;
    if (!(*q >= u'0' && *q <= u'9') && *q != u'-' && *q != u'+') break;
    const long v = wcstol(q, &e, 10);
    if (e == q) break;
    out[n++] = static_cast<int>(v);
    p = e;
    if (n < count) {
      if (*p != sep) break;
      ++p;
    }
  }
  if (end) *end = p;
  return n;
}

}  // namespace

K_DATETIME DateTimeFromString(const OLECHAR* text) {
  K_DATETIME dt{};
  if (!text) return dt;
  const OLECHAR* blank = wcschr(text, u' ');
  const OLECHAR* time = text;
  const bool slash = wcschr(text, u'/') != nullptr;
  const bool dash = wcschr(text, u'-') != nullptr;
  if (slash || dash) {
    int d[3] = {};
    ScanInts(text, slash ? u'/' : u'-', 3, d);
    dt.nYear = d[0];
    dt.nMonth = d[1];
    dt.nDay = d[2];
    if (!blank) return dt;  // a date without a time part: that day's midnight
    time = blank + 1;
  }
  int t[3] = {};
  ScanInts(time, u':', 3, t);
  dt.nHour = t[0];
  dt.nMinute = t[1];
  dt.nSecond = t[2];
  if (const OLECHAR* dot = wcschr(time, u'.')) dt.nMilliseconds = static_cast<int>(wcstol(dot + 1, nullptr, 10));
  return dt;
}

int64_t DateTimeToTime(const K_DATETIME& dt) {
  return (static_cast<int64_t>(dt.nHour) * 3600 + static_cast<int64_t>(dt.nMinute) * 60 + dt.nSecond) * 10000000 +
         static_cast<int64_t>(dt.nMilliseconds) * 10000;
}

// ---------------------------------------------------------------------------
// Lists and strings
// ---------------------------------------------------------------------------

namespace {

bool IsNumChar(OLECHAR c) { return (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'; }
bool IsDigit(OLECHAR c) { return c >= u'0' && c <= u'9'; }

// Moves to the next number start: a digit, or a "-" followed by a digit or
// a ".". A "-" that starts no number is passed over like any separator.
const OLECHAR* NextNumber(const OLECHAR* p) {
  while (*p) {
    if (IsDigit(*p)) return p;
    if (*p == u'-' && (IsDigit(p[1]) || (p[1] == u'.' && IsDigit(p[2])))) return p;
    ++p;
  }
  return p;
}

template <class T>
HRESULT RealListParse(const OLECHAR* text, std::vector<T>& values) {
  if (!text || !*text) return E_INVALIDARG;
  const OLECHAR* p = text;
  while (*p) {
    while (*p && !IsNumChar(*p)) ++p;
    if (!*p) break;
    values.push_back(static_cast<T>(wcstod(p, nullptr)));
    while (*p && IsNumChar(*p)) ++p;
  }
  return values.empty() ? S_FALSE : S_OK;
}

}  // namespace

HRESULT IntListParse(const OLECHAR* text, std::vector<int>& values, std::vector<std::u16string>* labels, bool unique) {
  if (!text || !*text) return E_INVALIDARG;
  const OLECHAR* p = NextNumber(text);
  while (*p) {
    OLECHAR* e = nullptr;
    // Numbers beyond the int range stay at its ends instead of wrapping
    // (4294967296 must not read as channel 0).
    const int v = static_cast<int>(std::clamp<long long>(wcstoll(p, &e, 0), INT32_MIN, INT32_MAX));
    const OLECHAR* end = (e && e != p) ? e : p + 1;
    if (*end == u'.') {
      while (*end && IsNumChar(*end)) ++end;
    }
    const OLECHAR* next = NextNumber(end);
    const OLECHAR* labelStart = (e && e != p) ? e : end;
    if (unique && std::find(values.begin(), values.end(), v) != values.end()) {
      p = next;
      continue;
    }
    values.push_back(v);
    if (labels && next > labelStart) labels->push_back(Trimmed(std::u16string(labelStart, next), u" \n\r\t"));
    p = next;
  }
  return S_OK;
}

HRESULT FloatListParse(const OLECHAR* text, std::vector<float>& values) { return RealListParse(text, values); }
HRESULT DoubleListParse(const OLECHAR* text, std::vector<double>& values) { return RealListParse(text, values); }

uint32_t TrackGroupsToSplit(const std::vector<int>& sizes, int* total) {
  uint32_t mask = 0;
  int sum = 0;
  for (int s : sizes) {
    if (s < 1) continue;
    if (s > 32 - sum) break;  // past the 32nd channel (compared so that no sum can overflow)
    sum += s;
    mask |= 1u << (sum - 1);
  }
  if (total) *total = sum;
  return mask;
}

uint32_t GroupSizesToSplitMask(const OLECHAR* text) {
  std::vector<int> sizes;
  if (FAILED(IntListParse(text, sizes, nullptr, false))) return 0;
  return TrackGroupsToSplit(sizes);
}

int NameListLookup(const OLECHAR* const* list, const OLECHAR* text) {
  if (!list || !text) return -1;
  for (int i = 0; list[i]; ++i) {
    if (EqualNoCase(list[i], text)) return i;
  }
  return -1;
}

int StringSplit(const OLECHAR* text, const OLECHAR* separator, std::vector<std::u16string>& pieces, bool noCase) {
  if (!text || !separator) return -1;
  const size_t sl = WLen(separator);
  int n = 0;
  const OLECHAR* p = text;
  if (sl) {
    for (;;) {
      const OLECHAR* hit = FindText(p, separator, noCase);
      if (!hit) break;
      pieces.emplace_back(p, hit);
      ++n;
      p = hit + sl;
    }
  }
  pieces.emplace_back(p);
  return n + 1;
}

OLECHAR* StringReplaceAll(OLECHAR* text, const OLECHAR* find, const OLECHAR* replacement, int capacity) {
  if (!text || !*text || !find || !*find) return text;
  const size_t fl = WLen(find);
  const size_t rl = WLen(replacement);
  const size_t tl = WLen(text);
  size_t cap = capacity < 0 ? tl + 1 : static_cast<size_t>(capacity);
  if (capacity < 0 && rl > fl) return text;
  std::u16string out;
  const OLECHAR* p = text;
  for (;;) {
    const OLECHAR* hit = FindText(p, find, true);
    if (!hit) break;
    out.append(p, hit);
    if (replacement) out.append(replacement, rl);
    p = hit + fl;
  }
  out.append(p);
  if (out.size() + 1 > cap) return text;  // would not fit: left unchanged
  std::memcpy(text, out.c_str(), (out.size() + 1) * sizeof(OLECHAR));
  return text;
}

HRESULT DoubleListText(const std::vector<double>& values, std::u16string* out) {
  if (!out) return E_POINTER;
  if (values.empty()) return E_INVALIDARG;
  out->clear();
  for (size_t i = 0; i < values.size(); ++i) {
    OLECHAR buf[kNumberTextSize];
    if (i) *out += u", ";
    *out += DoubleText(values[i], buf, 3);
  }
  return S_OK;
}

HRESULT IntListText(const int* values, int count, std::u16string* out, const OLECHAR* separator) {
  if (!out) return E_POINTER;
  if (!values || count <= 0) return S_FALSE;
  out->clear();
  for (int i = 0; i < count; ++i) {
    if (i && separator) *out += separator;
    *out += Utf16(std::to_string(values[i]));
  }
  return S_OK;
}

OLECHAR* StringConcat3(const OLECHAR* a, const OLECHAR* b, const OLECHAR* c, OLECHAR* buffer, int capacity) {
  if (!buffer) return nullptr;
  const size_t cap = capacity <= 0 ? 32767 : static_cast<size_t>(capacity);
  std::u16string t = a ? a : u"";
  if (b && *b) t += b;
  if (c && *c) t += c;
  CopyTo(buffer, cap, t);
  return buffer;
}

// ---------------------------------------------------------------------------
// Text bytes
// ---------------------------------------------------------------------------

int Utf16Sniff(const uint8_t* bytes, size_t count, double fraction) {
  if (!bytes || count < 2) return 0;
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return 2;
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return -2;
  int64_t limit = static_cast<int64_t>(std::floor(fraction * static_cast<double>(count) + 0.5)) - 1;
  limit = std::min<int64_t>(limit, static_cast<int64_t>(count) - 1);
  for (int64_t i = 0; i + 1 <= limit && i + 1 < static_cast<int64_t>(count); i += 2) {
    if (bytes[i] == 0) return -1;
    if (bytes[i + 1] == 0) return 1;
  }
  return 0;
}

void Utf16ByteSwap(OLECHAR* dst, const OLECHAR* src, int count) {
  if (!dst || !src) return;
  for (int i = 0; count < 0 ? src[i] != 0 : i < count; ++i) {
    dst[i] = static_cast<OLECHAR>((src[i] >> 8) | (src[i] << 8));
  }
}

UINT XmlEncodingCodePage(const uint8_t* bytes, size_t count) {
  // Only an 8-bit declaration at the very start is looked at.
  size_t start = (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ? 3 : 0;
  if (count < start + 5 || std::memcmp(bytes + start, "<?xml", 5) != 0) return 0;
  size_t end = start;
  while (end < count && end < start + 256 && bytes[end] != '>') ++end;
  std::string decl(reinterpret_cast<const char*>(bytes + start), end - start);
  for (char& ch : decl) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t at = decl.find("encoding");
  if (at == std::string::npos) return 0;
  size_t q = decl.find_first_of("'\"", at);
  if (q == std::string::npos) return 0;
  const size_t e = decl.find(decl[q], q + 1);
  const std::string name = decl.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
  if (name == "utf-8" || name == "utf8") return CP_UTF8;
  if (name == "utf-7" || name == "utf7") return CP_UTF7;
  if (name == "windows-1252" || name == "iso-8859-1" || name == "latin1" || name == "us-ascii") return 1252;
  return 0;
}

size_t TextBytesToWide(const uint8_t* bytes, size_t count, OLECHAR* buffer) {
  if (!bytes || !buffer) return 0;
  const int n = static_cast<int>(std::min<size_t>(count, 0x7FFFFFF0));
  const UINT cp = XmlEncodingCodePage(bytes, count);
  int written = 0;
  const char* src = reinterpret_cast<const char*>(bytes);
  if ((n > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) || cp == CP_UTF8) {
    written = MultiByteToWideChar(CP_UTF8, 0, src, n, buffer, n + 1);
  } else if ((n > 2 && bytes[0] == 0x2B && bytes[1] == 0x2F && bytes[2] == 0x76) || cp == CP_UTF7) {
    written = MultiByteToWideChar(CP_UTF7, 0, src, n, buffer, n + 1);
  } else if (n >= 3) {
    const int order = Utf16Sniff(bytes, static_cast<size_t>(n), 0.9);
    if (order != 0) {
      const uint8_t* b = bytes;
      size_t m = static_cast<size_t>(n);
      if (order == 2 || order == -2) {
        b += 2;
        m -= 2;
      }
      const size_t units = m / 2;
      for (size_t i = 0; i < units; ++i) {
        const uint16_t lo = b[2 * i];
        const uint16_t hi = b[2 * i + 1];
        buffer[i] = order > 0 ? static_cast<OLECHAR>(lo | (hi << 8)) : static_cast<OLECHAR>(hi | (lo << 8));
      }
      written = static_cast<int>(units);
    }
  }
  if (written <= 0) {
    written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, n, buffer, n + 1);
    if (written <= 0) written = MultiByteToWideChar(1252, 0, src, n, buffer, n + 1);
    if (written <= 0) written = MultiByteToWideChar(CP_UTF7, 0, src, n, buffer, n + 1);
  }
  if (written < 0) written = 0;
  buffer[written] = 0;
  return static_cast<size_t>(written);
}

std::u16string TextBytesToString(const uint8_t* bytes, size_t count) {
  if (!bytes || !count) return {};
  std::u16string out(count + 1, u'\0');
  const size_t n = TextBytesToWide(bytes, count, out.data());
  out.resize(n);
  // A text stops at its first zero unit.
  const size_t z = out.find(u'\0');
  if (z != std::u16string::npos) out.resize(z);
  return out;
}

BSTR TextBytesToBstr(const uint8_t* bytes, size_t count) {
  const std::u16string text = TextBytesToString(bytes, count);
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::u16string TextToLineMarkup(const OLECHAR* text) {
  std::u16string out;
  if (!text) return out;
  for (const OLECHAR* p = text; *p; ++p) {
    if (*p == u'\t') out += u"<tab/>";
    else if (*p == u'\n') out += u"<br/>";
    else if (*p != u'\r') out += *p;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Typed attribute values
// ---------------------------------------------------------------------------

double DoubleFromText(const OLECHAR* text) {
  if (!text || !*text) return 0.0;
  OLECHAR* end = nullptr;
  double x = wcstod(text, &end);
  if (end && *end == u'%') x /= 100;
  return x;
}

SizeValue DimensionFromText(const OLECHAR* text) {
  SizeValue v{0.0, 0};
  if (!text) return v;
  OLECHAR* end = nullptr;
  v.dblValue = wcstod(text, &end);
  if (end) {
    if (end[0] == u'%') v.eUnit = 1;
    else if (end[0] == u'p' && end[1] == u'x') v.eUnit = 2;
    else if (end[0] == u'p' && end[1] == u't') v.eUnit = 3;
  }
  return v;
}

uint8_t HexDigitValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return static_cast<uint8_t>(c - u'0');
  if (c >= u'A' && c <= u'F') return static_cast<uint8_t>(c - u'A' + 10);
  if (c >= u'a' && c <= u'f') return static_cast<uint8_t>(c - u'a' + 10);
  return 0xFF;
}

GUID GuidFromString(const OLECHAR* text) {
  GUID g{};
  if (!text) return g;
  static constexpr int kOrder[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t bytes[16] = {};
  int k = 0;
  const OLECHAR* p = text;
  while (p[0] && p[1] && k < 16) {
    const uint8_t h = HexDigitValue(p[0]);
    const uint8_t l = HexDigitValue(p[1]);
    if (h == 0xFF || l == 0xFF) {
      ++p;
      continue;
    }
    bytes[kOrder[k++]] = static_cast<uint8_t>(h * 16 + l);
    p += 2;
  }
  if (k == 16) std::memcpy(&g, bytes, 16);
  return g;
}

SYSTEMTIME DateTimeValueFromText(const OLECHAR* text) {
  SYSTEMTIME st{};
  if (!text || !*text) return st;
  const size_t len = WLen(text);
  // Time part: from the end backwards up to the first blank.
  size_t start = len;
  while (start > 0 && !IsBlankChar(text[start - 1])) --start;
  // Numbers from the right. A unit letter right of a number gives its unit;
  // otherwise the position does: seconds (or a fraction when a "." closes
  // the first number), then minutes, then hours.
  double seconds = 0;
  bool fraction = false;
  bool hours = false;
  bool letters = false;
  int position = 0;  // unit of the next plain number: 0 s, 1 min, 2 h
  int pending = -1;  // unit set by a letter for the number to its left
  bool first = true;
  size_t i = len;
  while (i > start) {
    const OLECHAR c = text[i - 1];
    if (c >= u'0' && c <= u'9') {
      size_t j = i;
      while (j > start && text[j - 1] >= u'0' && text[j - 1] <= u'9') --j;
      double v = 0;
      for (size_t k = j; k < i; ++k) v = v * 10 + (text[k] - u'0');
      const OLECHAR closer = j > start ? text[j - 1] : 0;
      if (pending >= 0) {
        position = pending;
      } else if (first && closer == u'.') {
        seconds += v / std::pow(10.0, static_cast<double>(i - j));
        fraction = true;
        first = false;
        i = j;
        continue;
      }
      if (position > 2) position = 2;
      if (position == 2) hours = true;
      seconds += v * (position == 0 ? 1 : position == 1 ? 60 : 3600);
      ++position;
      pending = -1;
      first = false;
      i = j;
      continue;
    }
    if (c == u'H' || c == u'h') pending = 2, hours = true, letters = true;
    else if (c == u'M' || c == u'm') pending = 1, letters = true;
    else if (c == u'S' || c == u's') pending = 0, letters = true;
    --i;
  }
  if (!hours && !fraction && !letters) seconds *= 60;
  const int64_t totalMs = RoundHalfAway(seconds * 1000.0);
  st.wMilliseconds = static_cast<WORD>(totalMs % 1000);
  const int64_t s = totalMs / 1000;
  st.wSecond = static_cast<WORD>(s % 60);
  st.wMinute = static_cast<WORD>((s / 60) % 60);
  st.wHour = static_cast<WORD>((s / 3600) % 24);
  if (start > 0) {
    // Date before the blank.
    const OLECHAR* p = text;
    int d[3] = {};
    if (ScanInts(p, u'-', 3, d) == 3) {
      st.wYear = static_cast<WORD>(d[0]);
      st.wMonth = static_cast<WORD>(d[1]);
      st.wDay = static_cast<WORD>(d[2]);
    } else if (ScanInts(p, u'/', 3, d) == 3 || ScanInts(p, u'.', 3, d) == 3) {
      st.wDay = static_cast<WORD>(d[0]);
      st.wMonth = static_cast<WORD>(d[1]);
      st.wYear = static_cast<WORD>(d[2]);
    }
  }
  return st;
}

namespace {

template <class T, class U>
T MultiplierApply(T n, OLECHAR c, bool withT) {
  switch (c) {
    case u'K': return static_cast<T>(static_cast<U>(n) * static_cast<U>(1000));
    case u'M': return static_cast<T>(static_cast<U>(n) * static_cast<U>(1000000));
    case u'G': return static_cast<T>(static_cast<U>(n) * static_cast<U>(1000000000));
    case u'T':
      if (withT) return static_cast<T>(static_cast<U>(n) * static_cast<U>(1000000000000ull));
      return n;
    default: return n;
  }
}

// The character the integer reading stopped at; none when the text holds no
// number (the "T" of "TRUE" is no multiplier).
OLECHAR Stop(const OLECHAR* text, const OLECHAR* end) { return (end && end != text) ? *end : 0; }

}  // namespace

void XMLValueParse(const OLECHAR* text, int32_t kind, XMLValue& value) {
  if (!text || !*text) {
    std::memset(&value, 0, sizeof value);
    return;
  }
  OLECHAR* end = nullptr;
  switch (kind) {
    case eXVK_Bool:
      value.flag = BoolTextParse(text) ? 1 : 0;
      break;
    case eXVK_Int32:
    case eXVK_UInt32: {
      int64_t n = wcstoll(text, &end, 0);
      uint32_t v = static_cast<uint32_t>(n);
      if (v == 0 && EqualNoCase(text, u"true")) v = 1;
      value.u32 = MultiplierApply<uint32_t, uint32_t>(v, Stop(text, end), false);
      break;
    }
    case eXVK_Int64: {
      int64_t n = wcstoll(text, &end, 0);
      if (n == 0 && EqualNoCase(text, u"true")) n = 1;
      value.i64 = MultiplierApply<int64_t, uint64_t>(n, Stop(text, end), true);
      break;
    }
    case eXVK_UInt64: {
      uint64_t n = wcstoull(text, &end, 0);
      if (n == 0 && EqualNoCase(text, u"true")) n = 1;
      value.u64 = MultiplierApply<uint64_t, uint64_t>(n, Stop(text, end), true);
      break;
    }
    case eXVK_Size:
      value.size = DimensionFromText(text);
      break;
    case eXVK_Double: {
      double x = DoubleFromText(text);
      if (x == 0.0 && EqualNoCase(text, u"true")) x = 1.0;
      value.dbl = x;
      break;
    }
    case eXVK_Guid:
      value.guid = GuidFromString(text);
      break;
    case eXVK_Fourcc:
      value.fcc = FourccFromName(text);
      break;
    case eXVK_Color:
      value.color = ColorFromString(text, 0);
      break;
    case eXVK_DateTime:
      value.time = DateTimeValueFromText(text);
      break;
    default:
      break;
  }
}

std::u16string XMLValueText(int32_t kind, const XMLValue& value) {
  char buf[96];
  switch (kind) {
    case eXVK_Bool:
      return value.flag ? u"true" : u"false";
    case eXVK_Int32:
      std::snprintf(buf, sizeof buf, "%d", value.i32);
      return Utf16(buf);
    case eXVK_UInt32:
      std::snprintf(buf, sizeof buf, "0x%08X", value.u32);
      return Utf16(buf);
    case eXVK_Int64:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value.i64));
      return Utf16(buf);
    case eXVK_UInt64:
      std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(value.u64));
      return Utf16(buf);
    case eXVK_Size: {
      switch (value.size.eUnit) {
        case 3: std::snprintf(buf, sizeof buf, "%lldpt", static_cast<long long>(RoundHalfAway(value.size.dblValue))); break;
        case 2: std::snprintf(buf, sizeof buf, "%lldpx", static_cast<long long>(RoundHalfAway(value.size.dblValue))); break;
        case 1: std::snprintf(buf, sizeof buf, "%.03f%%", value.size.dblValue); break;
        default: std::snprintf(buf, sizeof buf, "%.02f", value.size.dblValue); break;
      }
      return Utf16(buf);
    }
    case eXVK_Double: {
      OLECHAR w[kNumberTextSize * 4];
      DoubleText(value.dbl, w, -1);
      return w;
    }
    case eXVK_Guid:
      return caldre::com::GuidToString(value.guid);
    case eXVK_Fourcc: {
      OLECHAR w[kFourccTextSize];
      FourccText(value.fcc, w);
      return w;
    }
    case eXVK_Color: {
      OLECHAR w[kColorTextSize];
      return ColorToText(value.color, w);
    }
    case eXVK_DateTime: {
      const SYSTEMTIME& t = value.time;
      if (t.wYear) {
        if (t.wMilliseconds)
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                        t.wSecond, t.wMilliseconds);
        else
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                        t.wSecond);
      } else if (t.wMilliseconds) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
      } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.wHour, t.wMinute, t.wSecond);
      }
      return Utf16(buf);
    }
    default:
      return {};
  }
}
