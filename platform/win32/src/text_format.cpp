// The printf-style formatter with Windows conversions (%ws, %hs, %S, %I64d,
// ...), over char16_t and char buffers. The rules are listed in text.h.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <windows.h>

#include "textcodec.h"

namespace {

namespace tx = caldre::win32::text;

// --- Sinks ------------------------------------------------------------------

// Writes into a fixed buffer of cap characters (no terminator) and counts
// everything, also what did not fit.
template <class Ch>
struct BufferSink {
  Ch* buf;
  size_t cap;
  size_t len = 0;
  void Put(Ch c) {
    if (len < cap) buf[len] = c;
    ++len;
  }
  void Append(const Ch* s, size_t n) {
    if (len < cap) {
      size_t m = cap - len < n ? cap - len : n;
      std::memcpy(buf + len, s, m * sizeof(Ch));
    }
    len += n;
  }
  void Fill(Ch c, size_t n) {
    for (size_t i = 0; i < n && len + i < cap; ++i) buf[len + i] = c;
    len += n;
  }
};

template <class Ch>
struct StringSink {
  std::basic_string<Ch>& s;
  size_t len = 0;
  void Put(Ch c) {
    s.push_back(c);
    ++len;
  }
  void Append(const Ch* p, size_t n) {
    s.append(p, n);
    len += n;
  }
  void Fill(Ch c, size_t n) {
    s.append(n, c);
    len += n;
  }
};

// --- Conversion specification ----------------------------------------------

enum class Size { None, hh, h, l, ll, w, L, I64, I32, I, z, j, t };

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none
  Size size = Size::None;
  char conv = 0;
};

template <class Ch>
bool ReadNumber(const Ch*& p, int* out) {
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
    ++p;
  }
  *out = static_cast<int>(v);
  return true;
}

// va_list wrapped so that it can be passed by reference on every ABI.
struct Args {
  va_list ap;
};

template <class Ch>
bool ParseSpec(const Ch*& p, Args& args, Spec* spec) {
  for (;; ++p) {
    switch (*p) {
      case '-': spec->left = true; continue;
      case '+': spec->plus = true; continue;
      case ' ': spec->space = true; continue;
      case '#': spec->alt = true; continue;
      case '0': spec->zero = true; continue;
      default: break;
    }
    break;
  }
  if (*p == '*') {
    int w = va_arg(args.ap, int);
    if (w < 0) {
      spec->left = true;
      if (w == INT_MIN) return false;
      w = -w;
    }
    spec->width = w;
    ++p;
  } else if (!ReadNumber(p, &spec->width)) {
    return false;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      int prec = va_arg(args.ap, int);
      spec->precision = prec < 0 ? -1 : prec;
      ++p;
    } else if (!ReadNumber(p, &spec->precision)) {
      return false;
    }
  }
  switch (*p) {
    case 'h':
      ++p;
      if (*p == 'h') ++p, spec->size = Size::hh;
      else spec->size = Size::h;
      break;
    case 'l':
      ++p;
      if (*p == 'l') ++p, spec->size = Size::ll;
      else spec->size = Size::l;
      break;
    case 'w': ++p, spec->size = Size::w; break;
    case 'L': ++p, spec->size = Size::L; break;
    case 'z': ++p, spec->size = Size::z; break;
    case 'j': ++p, spec->size = Size::j; break;
    case 't': ++p, spec->size = Size::t; break;
    case 'I':
      if (p[1] == '6' && p[2] == '4') p += 3, spec->size = Size::I64;
      else if (p[1] == '3' && p[2] == '2') p += 3, spec->size = Size::I32;
      else ++p, spec->size = Size::I;
      break;
    default: break;
  }
  if (*p == 0) return false;
  Ch c = *p++;
  if (c > 0x7F) return false;
  spec->conv = static_cast<char>(c);
  return true;
}

// --- Pieces -----------------------------------------------------------------

template <class Ch, class Sink>
void PadBefore(Sink& out, const Spec& spec, size_t length) {
  if (!spec.left && static_cast<size_t>(spec.width) > length)
    out.Fill(spec.zero ? Ch('0') : Ch(' '), static_cast<size_t>(spec.width) - length);
}

template <class Ch, class Sink>
void PadAfter(Sink& out, const Spec& spec, size_t length) {
  if (spec.left && static_cast<size_t>(spec.width) > length) out.Fill(Ch(' '), static_cast<size_t>(spec.width) - length);
}

template <class Ch, class Sink>
void FormatInteger(Sink& out, const Spec& spec, uint64_t magnitude, bool negative, bool isSigned) {
  char digits[72];
  int nd = 0;
  unsigned base = 10;
  const char* alphabet = "0123456789abcdef";
  switch (spec.conv) {
    case 'o': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16, alphabet = "0123456789ABCDEF"; break;
    default: break;
  }
  for (uint64_t v = magnitude; v; v /= base) digits[nd++] = alphabet[v % base];
  // digits[] holds the digits in reverse order.
  int precision = spec.precision;
  int zeros = 0;  // leading zeros that the precision asks for
  if (precision >= 0) {
    if (nd < precision) zeros = precision - nd;
  } else if (nd == 0) {
    zeros = 1;  // the value 0 with no precision prints "0"
  }
  char prefix[3];
  int np = 0;
  if (isSigned) {
    if (negative) prefix[np++] = '-';
    else if (spec.plus) prefix[np++] = '+';
    else if (spec.space) prefix[np++] = ' ';
  }
  if (spec.alt) {
    if (base == 16 && magnitude != 0) {
      prefix[np++] = '0';
      prefix[np++] = spec.conv;
    } else if (base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) {
      zeros = 1;
    }
  }
  size_t body = static_cast<size_t>(np) + static_cast<size_t>(zeros) + static_cast<size_t>(nd);
  if (spec.zero && !spec.left && spec.precision < 0 && static_cast<size_t>(spec.width) > body) {
    zeros += static_cast<int>(static_cast<size_t>(spec.width) - body);
    body = static_cast<size_t>(spec.width);
  }
  if (!spec.left && static_cast<size_t>(spec.width) > body) out.Fill(Ch(' '), static_cast<size_t>(spec.width) - body);
  for (int i = 0; i < np; ++i) out.Put(Ch(prefix[i]));
  out.Fill(Ch('0'), static_cast<size_t>(zeros));
  Ch tmp[72];
  for (int i = 0; i < nd; ++i) tmp[i] = Ch(digits[nd - 1 - i]);
  out.Append(tmp, static_cast<size_t>(nd));
  PadAfter<Ch>(out, spec, body);
}

template <class Ch, class Sink>
void FormatPointer(Sink& out, const Spec& spec, const void* p) {
  Spec s = spec;
  s.conv = 'X';
  s.precision = 2 * static_cast<int>(sizeof(void*));
  s.alt = s.plus = s.space = false;
  FormatInteger<Ch>(out, s, reinterpret_cast<uintptr_t>(p), false, false);
}

// Floating-point text comes from the C library without the width, which is
// applied here, so that a large width costs no large temporary text. A
// precision above kMaxFloatPrecision is refused.
constexpr int kMaxFloatPrecision = 4096;

template <class Ch, class Sink>
bool FormatFloat(Sink& out, const Spec& spec, Args& args) {
  if (spec.precision > kMaxFloatPrecision) return false;
  char f[32];
  int n = 0;
  f[n++] = '%';
  if (spec.plus) f[n++] = '+';
  if (spec.space) f[n++] = ' ';
  if (spec.alt) f[n++] = '#';
  if (spec.precision >= 0) n += std::snprintf(f + n, sizeof(f) - static_cast<size_t>(n), ".%d", spec.precision);
  if (spec.size == Size::L) f[n++] = 'L';
  f[n++] = spec.conv;
  f[n] = 0;
  // Room for the longest long double in %Lf (4933 digits) with the largest
  // precision allowed.
  char text[kMaxFloatPrecision + 5120];
  int len;
  if (spec.size == Size::L) {
    long double v = va_arg(args.ap, long double);
    len = std::snprintf(text, sizeof(text), f, v);
  } else {
    double v = va_arg(args.ap, double);
    len = std::snprintf(text, sizeof(text), f, v);
  }
  if (len < 0 || len >= static_cast<int>(sizeof(text))) return false;
  size_t length = static_cast<size_t>(len);
  size_t pad = static_cast<size_t>(spec.width) > length ? static_cast<size_t>(spec.width) - length : 0;
  // Zero padding goes after the sign and the "0x" of %a, and only for
  // finite numbers.
  size_t prefix = 0;
  if (text[0] == '-' || text[0] == '+' || text[0] == ' ') prefix = 1;
  if ((spec.conv == 'a' || spec.conv == 'A') && text[prefix] == '0' && (text[prefix + 1] == 'x' || text[prefix + 1] == 'X'))
    prefix += 2;
  bool finite = text[prefix] >= '0' && text[prefix] <= '9';
  auto emit = [&](const char* p, size_t count) {
    if constexpr (sizeof(Ch) == 1) {
      out.Append(reinterpret_cast<const Ch*>(p), count);
    } else {
      for (size_t i = 0; i < count; ++i) out.Put(Ch(static_cast<unsigned char>(p[i])));
    }
  };
  if (spec.left) {
    emit(text, length);
    out.Fill(Ch(' '), pad);
  } else if (spec.zero && finite) {
    emit(text, prefix);
    out.Fill(Ch('0'), pad);
    emit(text + prefix, length - prefix);
  } else {
    out.Fill(Ch(' '), pad);
    emit(text, length);
  }
  return true;
}

// Text of the same width as the output.
template <class Ch, class Sink>
void FormatSameWidth(Sink& out, const Spec& spec, const Ch* s) {
  static constexpr Ch kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (!s) s = kNull;
  size_t n = 0;
  if (spec.precision >= 0)
    while (n < static_cast<size_t>(spec.precision) && s[n]) ++n;
  else
    while (s[n]) ++n;
  PadBefore<Ch>(out, spec, n);
  out.Append(s, n);
  PadAfter<Ch>(out, spec, n);
}

// Narrow (UTF-8) text into wide output. limit: most units to write.
template <class Sink>
size_t NarrowIntoWide(Sink* out, const char* s, size_t limit) {
  const auto* b = reinterpret_cast<const uint8_t*>(s);
  size_t n = 0;
  // A unit of output takes at most 3 bytes, so a precision bounds the read.
  size_t avail = limit >= SIZE_MAX / 4 ? std::strlen(s) : strnlen(s, 3 * limit + 4);
  size_t i = 0;
  while (i < avail) {
    uint32_t cp;
    bool valid;
    size_t used = tx::DecodeUtf8(b + i, avail - i, &cp, &valid);
    size_t units = tx::Utf16Length(cp);
    if (n + units > limit) break;
    if (out) {
      char16_t u[2];
      tx::EncodeUtf16(cp, u);
      out->Append(u, units);
    }
    n += units;
    i += used;
  }
  return n;
}

// Wide text into narrow (UTF-8) output. limit: most bytes to write.
template <class Sink>
size_t WideIntoNarrow(Sink* out, const char16_t* s, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; s[i];) {
    uint32_t cp;
    bool valid;
    size_t used = tx::DecodeUtf16(s + i, s[i + 1] ? 2 : 1, &cp, &valid);
    size_t bytes = tx::Utf8Length(cp);
    if (n + bytes > limit) break;
    if (out) {
      char u[4];
      tx::EncodeUtf8(cp, u);
      out->Append(u, bytes);
    }
    n += bytes;
    i += used;
  }
  return n;
}

template <class Ch, class Sink, class Other>
void FormatOtherWidth(Sink& out, const Spec& spec, const Other* s) {
  if (!s) {
    FormatSameWidth<Ch>(out, spec, static_cast<const Ch*>(nullptr));
    return;
  }
  size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
  size_t n;
  if constexpr (sizeof(Ch) == 2) n = NarrowIntoWide<Sink>(nullptr, s, limit);
  else n = WideIntoNarrow<Sink>(nullptr, s, limit);
  PadBefore<Ch>(out, spec, n);
  if constexpr (sizeof(Ch) == 2) NarrowIntoWide(&out, s, limit);
  else WideIntoNarrow(&out, s, limit);
  PadAfter<Ch>(out, spec, n);
}

template <class Ch, class Sink>
void FormatChar(Sink& out, const Spec& spec, int value, bool wideArg) {
  Ch units[4];
  size_t n;
  if constexpr (sizeof(Ch) == 2) {
    if (wideArg) {
      units[0] = static_cast<char16_t>(value);
    } else {
      auto b = static_cast<unsigned char>(value);
      units[0] = b < 0x80 ? static_cast<char16_t>(b) : static_cast<char16_t>(tx::kReplacement);
    }
    n = 1;
  } else {
    if (wideArg) {
      char16_t u = static_cast<char16_t>(value);
      uint32_t cp = (u >= 0xD800 && u <= 0xDFFF) ? tx::kReplacement : u;
      n = tx::EncodeUtf8(cp, reinterpret_cast<char*>(units));
    } else {
      units[0] = static_cast<char>(value);
      n = 1;
    }
  }
  PadBefore<Ch>(out, spec, n);
  out.Append(units, n);
  PadAfter<Ch>(out, spec, n);
}

// --- The core ---------------------------------------------------------------

template <class Ch, class Sink>
bool FormatCore(Sink& out, const Ch* p, Args& args) {
  constexpr bool kWideFormat = sizeof(Ch) == 2;
  for (;;) {
    const Ch* run = p;
    while (*p && *p != '%') ++p;
    if (p != run) out.Append(run, static_cast<size_t>(p - run));
    if (!*p) return true;
    ++p;  // '%'
    if (*p == '%') {
      out.Put(Ch('%'));
      ++p;
      continue;
    }
    Spec spec;
    if (!ParseSpec(p, args, &spec)) return false;
    switch (spec.conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (spec.size) {
          case Size::hh: v = static_cast<signed char>(va_arg(args.ap, int)); break;
          case Size::h: v = static_cast<short>(va_arg(args.ap, int)); break;
          case Size::ll:
          case Size::I64:
          case Size::j: v = va_arg(args.ap, int64_t); break;
          case Size::I:
          case Size::z:
          case Size::t: v = va_arg(args.ap, intptr_t); break;
          default: v = va_arg(args.ap, int32_t); break;  // int, l (LONG), I32
        }
        uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        FormatInteger<Ch>(out, spec, mag, v < 0, true);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (spec.size) {
          case Size::hh: v = static_cast<unsigned char>(va_arg(args.ap, unsigned)); break;
          case Size::h: v = static_cast<unsigned short>(va_arg(args.ap, unsigned)); break;
          case Size::ll:
          case Size::I64:
          case Size::j: v = va_arg(args.ap, uint64_t); break;
          case Size::I:
          case Size::z:
          case Size::t: v = va_arg(args.ap, uintptr_t); break;
          default: v = va_arg(args.ap, uint32_t); break;
        }
        FormatInteger<Ch>(out, spec, v, false, false);
        break;
      }
      case 'c':
      case 'C': {
        bool wide = spec.size == Size::h ? false
                    : (spec.size == Size::l || spec.size == Size::w) ? true
                    : (spec.conv == 'c') == kWideFormat;
        FormatChar<Ch>(out, spec, va_arg(args.ap, int), wide);
        break;
      }
      case 's':
      case 'S': {
        bool wide = spec.size == Size::h ? false
                    : (spec.size == Size::l || spec.size == Size::w) ? true
                    : (spec.conv == 's') == kWideFormat;
        if (wide) {
          const char16_t* s = va_arg(args.ap, const char16_t*);
          if constexpr (kWideFormat) FormatSameWidth<Ch>(out, spec, s);
          else FormatOtherWidth<Ch>(out, spec, s);
        } else {
          const char* s = va_arg(args.ap, const char*);
          if constexpr (kWideFormat) FormatOtherWidth<Ch>(out, spec, s);
          else FormatSameWidth<Ch>(out, spec, s);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (!FormatFloat<Ch>(out, spec, args)) return false;
        break;
      case 'p': FormatPointer<Ch>(out, spec, va_arg(args.ap, const void*)); break;
      default: return false;  // %n and unknown conversions
    }
  }
}

// Formats into buf[0..cap) without a terminator. Returns false for a
// malformed format; *total receives the full length of the text.
template <class Ch>
bool FormatBuffer(Ch* buf, size_t cap, const Ch* format, va_list ap, size_t* total) {
  BufferSink<Ch> sink{buf, buf ? cap : 0};
  Args args;
  va_copy(args.ap, ap);
  bool ok = FormatCore<Ch>(sink, format, args);
  va_end(args.ap);
  *total = sink.len;
  return ok;
}

template <class Ch>
int ToInt(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(n);
}

// swprintf: at most count - 1 characters and always a terminator.
template <class Ch>
int StandardPrintf(Ch* buf, size_t count, const Ch* format, va_list ap) {
  if (!format || (!buf && count)) {
    errno = EINVAL;
    return -1;
  }
  size_t total;
  bool ok = FormatBuffer(buf, count ? count - 1 : 0, format, ap, &total);
  if (count) buf[ok && total < count ? total : (ok ? count - 1 : 0)] = 0;
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  if (total >= count) return -1;
  return ToInt<Ch>(total);
}

// _snwprintf: at most count characters; a terminator only when room is left.
template <class Ch>
int LegacyPrintf(Ch* buf, size_t count, const Ch* format, va_list ap) {
  if (!format || (!buf && count)) {
    errno = EINVAL;
    return -1;
  }
  size_t total;
  if (!FormatBuffer(buf, count, format, ap, &total)) {
    errno = EINVAL;
    return -1;
  }
  if (total < count) buf[total] = 0;
  if (total > count) return -1;
  return ToInt<Ch>(total);
}

// swprintf_s: all or nothing.
template <class Ch>
int SecurePrintf(Ch* buf, size_t size, const Ch* format, va_list ap) {
  if (!buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  size_t total;
  if (!format || !FormatBuffer(buf, size - 1, format, ap, &total)) {
    buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  if (total >= size) {
    buf[0] = 0;
    errno = ERANGE;
    return -1;
  }
  buf[total] = 0;
  return ToInt<Ch>(total);
}

// _snwprintf_s: see text.h.
template <class Ch>
int SecureCountPrintf(Ch* buf, size_t size, size_t count, const Ch* format, va_list ap) {
  if (!buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  bool cutAllowed = count == _TRUNCATE || count < size;
  size_t limit = count == _TRUNCATE ? size - 1 : (count < size ? count : size - 1);
  size_t total;
  if (!format || !FormatBuffer(buf, limit, format, ap, &total)) {
    buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  if (total <= limit) {
    buf[total] = 0;
    return ToInt<Ch>(total);
  }
  if (cutAllowed) {
    buf[limit] = 0;
    return -1;
  }
  buf[0] = 0;
  errno = ERANGE;
  return -1;
}

template <class Ch>
int CountPrintf(const Ch* format, va_list ap) {
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  size_t total;
  if (!FormatBuffer<Ch>(nullptr, 0, format, ap, &total)) {
    errno = EINVAL;
    return -1;
  }
  return ToInt<Ch>(total);
}

// wsprintf: the buffer holds 1024 characters.
template <class Ch>
int WindowsPrintf(Ch* buf, const Ch* format, va_list ap) {
  constexpr size_t kMax = 1024;
  if (!buf || !format) return -1;
  size_t total;
  if (!FormatBuffer(buf, kMax - 1, format, ap, &total)) {
    buf[0] = 0;
    return -1;
  }
  if (total > kMax - 1) total = kMax - 1;
  buf[total] = 0;
  return static_cast<int>(total);
}

template <class Ch>
HRESULT CchPrintf(Ch* dst, size_t cch, const Ch* format, va_list ap) {
  if (!dst || cch == 0 || cch > STRSAFE_MAX_CCH) {
    if (dst && cch > 0 && cch <= STRSAFE_MAX_CCH) dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t total;
  if (!format || !FormatBuffer(dst, cch - 1, format, ap, &total)) {
    dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  if (total > cch - 1) {
    dst[cch - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  dst[total] = 0;
  return S_OK;
}

template <class Ch>
std::basic_string<Ch> ToString(const Ch* format, va_list ap) {
  std::basic_string<Ch> s;
  if (!format) return s;
  StringSink<Ch> sink{s};
  Args args;
  va_copy(args.ap, ap);
  bool ok;
  try {
    ok = FormatCore<Ch>(sink, format, args);
  } catch (const std::bad_alloc&) {  // a width or precision beyond memory
    ok = false;
  }
  va_end(args.ap);
  if (!ok) s.clear();
  return s;
}

}  // namespace

#define CALDRE_FORWARD(call)   \
  va_list ap;                  \
  va_start(ap, format);        \
  auto result = call;          \
  va_end(ap);                  \
  return result

int swprintf(char16_t* buf, size_t count, const char16_t* format, ...) {
  CALDRE_FORWARD(StandardPrintf(buf, count, format, ap));
}
int vswprintf(char16_t* buf, size_t count, const char16_t* format, va_list args) {
  return StandardPrintf(buf, count, format, args);
}
int _snwprintf(char16_t* buf, size_t count, const char16_t* format, ...) {
  CALDRE_FORWARD(LegacyPrintf(buf, count, format, ap));
}
int _vsnwprintf(char16_t* buf, size_t count, const char16_t* format, va_list args) {
  return LegacyPrintf(buf, count, format, args);
}
int swprintf_s(char16_t* buf, size_t size, const char16_t* format, ...) {
  CALDRE_FORWARD(SecurePrintf(buf, size, format, ap));
}
int vswprintf_s(char16_t* buf, size_t size, const char16_t* format, va_list args) {
  return SecurePrintf(buf, size, format, args);
}
int _snwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* format, ...) {
  CALDRE_FORWARD(SecureCountPrintf(buf, size, count, format, ap));
}
int _vsnwprintf_s(char16_t* buf, size_t size, size_t count, const char16_t* format, va_list args) {
  return SecureCountPrintf(buf, size, count, format, args);
}
int _scwprintf(const char16_t* format, ...) { CALDRE_FORWARD(CountPrintf(format, ap)); }
int _vscwprintf(const char16_t* format, va_list args) { return CountPrintf(format, args); }
int wsprintfW(LPWSTR buf, LPCWSTR format, ...) { CALDRE_FORWARD(WindowsPrintf(buf, format, ap)); }
int wvsprintfW(LPWSTR buf, LPCWSTR format, va_list args) { return WindowsPrintf(buf, format, args); }

int _snprintf(char* buf, size_t count, const char* format, ...) { CALDRE_FORWARD(LegacyPrintf(buf, count, format, ap)); }
int _vsnprintf(char* buf, size_t count, const char* format, va_list args) {
  return LegacyPrintf(buf, count, format, args);
}
int sprintf_s(char* buf, size_t size, const char* format, ...) { CALDRE_FORWARD(SecurePrintf(buf, size, format, ap)); }
int vsprintf_s(char* buf, size_t size, const char* format, va_list args) {
  return SecurePrintf(buf, size, format, args);
}
int _snprintf_s(char* buf, size_t size, size_t count, const char* format, ...) {
  CALDRE_FORWARD(SecureCountPrintf(buf, size, count, format, ap));
}
int _vsnprintf_s(char* buf, size_t size, size_t count, const char* format, va_list args) {
  return SecureCountPrintf(buf, size, count, format, args);
}
int _scprintf(const char* format, ...) { CALDRE_FORWARD(CountPrintf(format, ap)); }
int _vscprintf(const char* format, va_list args) { return CountPrintf(format, args); }
int wsprintfA(LPSTR buf, LPCSTR format, ...) { CALDRE_FORWARD(WindowsPrintf(buf, format, ap)); }
int wvsprintfA(LPSTR buf, LPCSTR format, va_list args) { return WindowsPrintf(buf, format, args); }

HRESULT StringCchPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR format, ...) {
  CALDRE_FORWARD(CchPrintf(dst, cchDest, format, ap));
}
HRESULT StringCchVPrintfW(LPWSTR dst, size_t cchDest, LPCWSTR format, va_list args) {
  return CchPrintf(dst, cchDest, format, args);
}
HRESULT StringCbPrintfW(LPWSTR dst, size_t cbDest, LPCWSTR format, ...) {
  size_t cch = cbDest / sizeof(WCHAR);
  if (cbDest > STRSAFE_MAX_CCH * sizeof(WCHAR)) cch = static_cast<size_t>(STRSAFE_MAX_CCH) + 1;
  CALDRE_FORWARD(CchPrintf(dst, cch, format, ap));
}
HRESULT StringCchPrintfA(LPSTR dst, size_t cchDest, LPCSTR format, ...) {
  CALDRE_FORWARD(CchPrintf(dst, cchDest, format, ap));
}
HRESULT StringCchVPrintfA(LPSTR dst, size_t cchDest, LPCSTR format, va_list args) {
  return CchPrintf(dst, cchDest, format, args);
}
HRESULT StringCbPrintfA(LPSTR dst, size_t cbDest, LPCSTR format, ...) {
  CALDRE_FORWARD(CchPrintf(dst, cbDest, format, ap));
}

namespace caldre {

std::u16string FormatW(const char16_t* format, ...) { CALDRE_FORWARD(ToString(format, ap)); }
std::u16string VFormatW(const char16_t* format, va_list args) { return ToString(format, args); }
std::string FormatA(const char* format, ...) { CALDRE_FORWARD(ToString(format, ap)); }
std::string VFormatA(const char* format, va_list args) { return ToString(format, args); }

}  // namespace caldre
