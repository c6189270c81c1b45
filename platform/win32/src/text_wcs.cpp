// The wcs*-style helpers and the Windows string functions over char16_t.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <windows.h>

using caldre::ToLower16;
using caldre::ToUpper16;

size_t wcslen(const char16_t* s) {
  const char16_t* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t wcsnlen(const char16_t* s, size_t maxCount) {
  size_t n = 0;
  while (n < maxCount && s[n]) ++n;
  return n;
}

char16_t* wcscpy(char16_t* dst, const char16_t* src) {
  char16_t* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

char16_t* wcscat(char16_t* dst, const char16_t* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t count) {
  size_t i = 0;
  for (; i < count && src[i]; ++i) dst[i] = src[i];
  for (; i < count; ++i) dst[i] = 0;
  return dst;
}

errno_t wcscpy_s(char16_t* dst, size_t dstSize, const char16_t* src) {
  if (!dst || dstSize == 0) return EINVAL;
  if (!src) {
    dst[0] = 0;
    return EINVAL;
  }
  size_t n = wcsnlen(src, dstSize);
  if (n >= dstSize) {
    dst[0] = 0;
    return ERANGE;
  }
  std::memmove(dst, src, (n + 1) * sizeof(char16_t));
  return 0;
}

errno_t wcsncpy_s(char16_t* dst, size_t dstSize, const char16_t* src, size_t count) {
  if (!dst && dstSize == 0 && count == 0) return 0;
  if (!dst || dstSize == 0) return EINVAL;
  if (!src) {
    dst[0] = 0;
    if (count == 0) return 0;
    return EINVAL;
  }
  if (count == _TRUNCATE) {
    size_t n = wcsnlen(src, dstSize);
    if (n >= dstSize) {
      std::memmove(dst, src, (dstSize - 1) * sizeof(char16_t));
      dst[dstSize - 1] = 0;
      return STRUNCATE;
    }
    std::memmove(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
    return 0;
  }
  size_t n = wcsnlen(src, count);
  if (n >= dstSize) {
    dst[0] = 0;
    return ERANGE;
  }
  std::memmove(dst, src, n * sizeof(char16_t));
  dst[n] = 0;
  return 0;
}

errno_t wcscat_s(char16_t* dst, size_t dstSize, const char16_t* src) {
  if (!dst || dstSize == 0) return EINVAL;
  if (!src) {
    dst[0] = 0;
    return EINVAL;
  }
  size_t have = wcsnlen(dst, dstSize);
  if (have == dstSize) {  // dst is not terminated within its size
    dst[0] = 0;
    return EINVAL;
  }
  size_t add = wcsnlen(src, dstSize - have);
  if (have + add >= dstSize) {
    dst[0] = 0;
    return ERANGE;
  }
  std::memmove(dst + have, src, add * sizeof(char16_t));
  dst[have + add] = 0;
  return 0;
}

int wcscmp(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return (*a > *b) - (*a < *b);
}

int wcsncmp(const char16_t* a, const char16_t* b, size_t count) {
  for (; count; --count, ++a, ++b) {
    if (*a != *b) return (*a > *b) ? 1 : -1;
    if (!*a) break;
  }
  return 0;
}

int _wcsicmp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = ToLower16(*a), y = ToLower16(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count) {
  for (; count; --count, ++a, ++b) {
    char16_t x = ToLower16(*a), y = ToLower16(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) break;
  }
  return 0;
}

const char16_t* wcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
char16_t* wcschr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}
char16_t* wcsrchr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsstr(const char16_t* s, const char16_t* find) {
  if (!*find) return s;
  for (; *s; ++s) {
    if (*s != *find) continue;
    const char16_t* a = s;
    const char16_t* b = find;
    while (*b && *a == *b) ++a, ++b;
    if (!*b) return s;
  }
  return nullptr;
}
char16_t* wcsstr(char16_t* s, const char16_t* find) {
  return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), find));
}

char16_t* _wcsdup(const char16_t* s) {
  if (!s) return nullptr;
  size_t bytes = (wcslen(s) + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(std::malloc(bytes));
  if (copy) std::memcpy(copy, s, bytes);
  return copy;
}

char16_t* _wcslwr(char16_t* s) {
  if (s)
    for (char16_t* p = s; *p; ++p) *p = ToLower16(*p);
  return s;
}

char16_t* _wcsupr(char16_t* s) {
  if (s)
    for (char16_t* p = s; *p; ++p) *p = ToUpper16(*p);
  return s;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
namespace {

bool IsSpace16(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D); }

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

struct Parsed {
  uint64_t magnitude = 0;  // saturated at UINT64_MAX
  bool negative = false;
  bool overflow = false;   // the magnitude did not fit 64 bits
  bool any = false;        // at least one digit was read
};

// Reads an integer as the C library does; sets *end.
Parsed ParseInteger(const char16_t* s, char16_t** end, int base) {
  Parsed r;
  const char16_t* p = s;
  if (base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    if (end) *end = const_cast<char16_t*>(s);
    return r;
  }
  while (IsSpace16(*p)) ++p;
  if (*p == u'+' || *p == u'-') {
    r.negative = *p == u'-';
    ++p;
  }
  const char16_t* afterZero = nullptr;  // fallback end when "0x" has no digits
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
    afterZero = p + 1;
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = (p[0] == u'0') ? 8 : 10;
  }
  uint64_t limit = UINT64_MAX / static_cast<unsigned>(base);
  for (;; ++p) {
    int d = DigitValue(*p);
    if (d >= base) break;
    r.any = true;
    if (r.overflow) continue;
    if (r.magnitude > limit || r.magnitude * base > UINT64_MAX - static_cast<unsigned>(d)) {
      r.overflow = true;
      r.magnitude = UINT64_MAX;
      continue;
    }
    r.magnitude = r.magnitude * base + static_cast<unsigned>(d);
  }
  if (end) {
    if (r.any) *end = const_cast<char16_t*>(p);
    else if (afterZero) { r.any = true; *end = const_cast<char16_t*>(afterZero); }
    else *end = const_cast<char16_t*>(s);
  }
  return r;
}

template <class T>
T ToSigned(const Parsed& r) {
  using U = std::make_unsigned_t<T>;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  constexpr uint64_t maxNeg = maxPos + 1;
  if (!r.negative) {
    if (r.overflow || r.magnitude > maxPos) {
      errno = ERANGE;
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r.magnitude);
  }
  if (r.overflow || r.magnitude > maxNeg) {
    errno = ERANGE;
    return std::numeric_limits<T>::min();
  }
  return static_cast<T>(static_cast<U>(0) - static_cast<U>(r.magnitude));
}

template <class U>
U ToUnsigned(const Parsed& r) {
  constexpr uint64_t maxVal = std::numeric_limits<U>::max();
  if (r.overflow || r.magnitude > maxVal) {
    errno = ERANGE;
    return std::numeric_limits<U>::max();
  }
  U v = static_cast<U>(r.magnitude);
  return r.negative ? static_cast<U>(U{0} - v) : v;
}

locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

LONG wcstol(const char16_t* s, char16_t** end, int base) { return ToSigned<LONG>(ParseInteger(s, end, base)); }
ULONG wcstoul(const char16_t* s, char16_t** end, int base) { return ToUnsigned<ULONG>(ParseInteger(s, end, base)); }
int64_t wcstoll(const char16_t* s, char16_t** end, int base) { return ToSigned<int64_t>(ParseInteger(s, end, base)); }
uint64_t wcstoull(const char16_t* s, char16_t** end, int base) {
  return ToUnsigned<uint64_t>(ParseInteger(s, end, base));
}
int64_t _wcstoi64(const char16_t* s, char16_t** end, int base) { return wcstoll(s, end, base); }
uint64_t _wcstoui64(const char16_t* s, char16_t** end, int base) { return wcstoull(s, end, base); }

double wcstod(const char16_t* s, char16_t** end) {
  // Copy the ASCII run that may hold the number and let the C library read
  // it in the "C" locale.
  const char16_t* p = s;
  while (IsSpace16(*p)) ++p;
  size_t n = 0;
  while (p[n] > 0 && p[n] < 0x80) ++n;
  char small[128];
  std::string big;
  char* narrow = small;
  if (n >= sizeof(small)) {
    big.resize(n);
    narrow = big.data();
  }
  for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<char>(p[i]);
  narrow[n] = 0;
  char* stop = nullptr;
  double v = strtod_l(narrow, &stop, CLocale());
  if (end) *end = const_cast<char16_t*>(stop == narrow ? s : p + (stop - narrow));
  return v;
}

int _wtoi(const char16_t* s) { return ToSigned<int>(ParseInteger(s, nullptr, 10)); }
LONG _wtol(const char16_t* s) { return ToSigned<LONG>(ParseInteger(s, nullptr, 10)); }
int64_t _wtoi64(const char16_t* s) { return ToSigned<int64_t>(ParseInteger(s, nullptr, 10)); }
double _wtof(const char16_t* s) { return wcstod(s, nullptr); }

namespace {
char16_t* UnsignedToText(uint64_t v, bool negative, char16_t* buf, int radix) {
  if (!buf) return buf;
  if (radix < 2 || radix > 36) {
    buf[0] = 0;
    return buf;
  }
  char16_t tmp[66];
  int n = 0;
  do {
    unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(radix));
    tmp[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
    v /= static_cast<unsigned>(radix);
  } while (v);
  char16_t* out = buf;
  if (negative) *out++ = u'-';
  while (n) *out++ = tmp[--n];
  *out = 0;
  return buf;
}
}  // namespace

char16_t* _i64tow(int64_t value, char16_t* buf, int radix) {
  bool neg = radix == 10 && value < 0;
  uint64_t mag = neg ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return UnsignedToText(mag, neg, buf, radix);
}
char16_t* _ui64tow(uint64_t value, char16_t* buf, int radix) { return UnsignedToText(value, false, buf, radix); }
char16_t* _itow(int value, char16_t* buf, int radix) {
  if (radix == 10) return _i64tow(value, buf, radix);
  return UnsignedToText(static_cast<uint32_t>(value), false, buf, radix);
}
char16_t* _ltow(LONG value, char16_t* buf, int radix) { return _itow(value, buf, radix); }
char16_t* _ultow(ULONG value, char16_t* buf, int radix) { return UnsignedToText(value, false, buf, radix); }

// ---------------------------------------------------------------------------
// Windows string functions
// ---------------------------------------------------------------------------

int lstrlenW(LPCWSTR s) {
  if (!s) return 0;
  size_t n = wcslen(s);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return (a == b) ? 0 : (a ? 1 : -1);
  int r = _wcsicmp(a, b);
  return (r > 0) - (r < 0);
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return (a == b) ? 0 : (a ? 1 : -1);
  int caseOrder = 0;  // first difference in case only: lower case first
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    char16_t fx = ToLower16(x), fy = ToLower16(y);
    if (fx != fy) return fx < fy ? -1 : 1;
    if (!x) return caseOrder;
    if (x != y && caseOrder == 0) {
      // Lower case first; two upper-case forms of one letter (K and the
      // Kelvin sign) keep their code-unit order, so the order stays one order.
      bool lowerX = x == fx, lowerY = y == fy;
      caseOrder = lowerX != lowerY ? (lowerX ? -1 : 1) : (x < y ? -1 : 1);
    }
  }
}

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  return wcscpy(dst, src);
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int maxCount) {
  if (!dst || maxCount <= 0) return dst;
  int i = 0;
  if (src)
    for (; i < maxCount - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  return wcscat(dst, src);
}

LPWSTR CharLowerW(LPWSTR s) {
  auto v = reinterpret_cast<uintptr_t>(s);
  if ((v >> 16) == 0) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(ToLower16(static_cast<char16_t>(v))));
  return _wcslwr(s);
}

LPWSTR CharUpperW(LPWSTR s) {
  auto v = reinterpret_cast<uintptr_t>(s);
  if ((v >> 16) == 0) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(ToUpper16(static_cast<char16_t>(v))));
  return _wcsupr(s);
}
