// Code-page conversion: MultiByteToWideChar / WideCharToMultiByte over
// UTF-8, UTF-7 and Windows-1252, and the UTF-8 helpers of namespace caldre.
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <windows.h>

#include "textcodec.h"

namespace caldre::win32::text {

Status Utf8ToUtf16(const char* src, size_t n, char16_t* out, size_t cap, bool strict, size_t* produced) {
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  size_t i = 0, o = 0;
  while (i < n) {
#if defined(__SSE2__)
    // 16 bytes at a time: all of them when they are ASCII, else the ASCII
    // ones before the first other byte. The store may write units beyond
    // those taken, but never beyond cap; later output overwrites them.
    while (n - i >= 16 && (!out || cap - o >= 16)) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (out) {
        __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(v, zero));
      }
      if (mask) {
        size_t ascii = static_cast<size_t>(__builtin_ctz(mask));
        i += ascii;
        o += ascii;
        break;
      }
      i += 16;
      o += 16;
    }
    if (i >= n) break;
#endif
    uint8_t b = s[i];
    if (b < 0x80) {
      if (out) {
        if (o >= cap) {
          *produced = o;
          return Status::Insufficient;
        }
        out[o] = b;
      }
      ++i;
      ++o;
      continue;
    }
    uint32_t cp;
    bool valid;
    size_t used = DecodeUtf8(s + i, n - i, &cp, &valid);
    if (!valid && strict) {
      *produced = o;
      return Status::Invalid;
    }
    size_t units = Utf16Length(cp);
    if (out) {
      if (cap - o < units) {
        *produced = o;
        return Status::Insufficient;
      }
      EncodeUtf16(cp, out + o);
    }
    i += used;
    o += units;
  }
  *produced = o;
  return Status::Ok;
}

Status Utf16ToUtf8(const char16_t* s, size_t n, char* out, size_t cap, bool strict, size_t* produced) {
  size_t i = 0, o = 0;
  while (i < n) {
    // ASCII runs, 8 units at a time.
    while (n - i >= 8) {
      uint64_t a, b;
      std::memcpy(&a, s + i, 8);
      std::memcpy(&b, s + i + 4, 8);
      if ((a | b) & 0xFF80FF80FF80FF80ull) break;
      if (out) {
        if (cap - o < 8) break;
        for (int k = 0; k < 8; ++k) out[o + k] = static_cast<char>(s[i + k]);
      }
      i += 8;
      o += 8;
    }
    if (i >= n) break;
    uint32_t cp;
    bool valid;
    size_t used = DecodeUtf16(s + i, n - i, &cp, &valid);
    if (!valid && strict) {
      *produced = o;
      return Status::Invalid;
    }
    size_t bytes = Utf8Length(cp);
    if (out) {
      if (cap - o < bytes) {
        *produced = o;
        return Status::Insufficient;
      }
      EncodeUtf8(cp, out + o);
    }
    i += used;
    o += bytes;
  }
  *produced = o;
  return Status::Ok;
}

}  // namespace caldre::win32::text

namespace {

using caldre::win32::text::Status;

// Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves
// unassigned map to the C1 control of the same value, both ways.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// The byte of a character in Windows-1252, or -1.
int Cp1252Byte(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == c) return 0x80 + i;
  return -1;
}

enum class Page { Cp1252, Utf8, Utf7, Unknown };

Page PageOf(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case 1252: return Page::Cp1252;
    case CP_UTF8: return Page::Utf8;
    case CP_UTF7: return Page::Utf7;
    default: return Page::Unknown;
  }
}

// --- UTF-7 (RFC 2152) ------------------------------------------------------

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(uint8_t b) {
  if (b >= 'A' && b <= 'Z') return b - 'A';
  if (b >= 'a' && b <= 'z') return b - 'a' + 26;
  if (b >= '0' && b <= '9') return b - '0' + 52;
  if (b == '+') return 62;
  if (b == '/') return 63;
  return -1;
}

// Characters written as themselves: the directly encoded set and white space.
bool Utf7Direct(char16_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
    case ' ': case '\t': case '\r': case '\n': return true;
    default: return false;
  }
}

// Appends to out (when given) and counts.
template <class Ch>
struct Writer {
  Ch* out;
  size_t cap;
  size_t n = 0;
  bool full = false;
  bool Put(Ch c) {
    if (out) {
      if (n >= cap) {
        full = true;
        return false;
      }
      out[n] = c;
    }
    ++n;
    return true;
  }
};

Status Utf7Decode(const uint8_t* s, size_t n, char16_t* out, size_t cap, size_t* produced) {
  Writer<char16_t> w{out, cap};
  bool inBase64 = false;
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = s[i];
    if (inBase64) {
      int v = Base64Value(b);
      if (v >= 0) {
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 16) {
          nbits -= 16;
          if (!w.Put(static_cast<char16_t>((bits >> nbits) & 0xFFFF))) break;
        }
        continue;
      }
      inBase64 = false;  // leftover bits are dropped
      nbits = 0;
      bits = 0;
      if (b == '-') continue;  // the run's terminator is absorbed
    }
    if (b == '+') {
      if (i + 1 < n && s[i + 1] == '-') {
        if (!w.Put(u'+')) break;
        ++i;
      } else {
        inBase64 = true;
      }
      continue;
    }
    if (!w.Put(b < 0x80 ? static_cast<char16_t>(b) : static_cast<char16_t>(0xFFFD))) break;
  }
  *produced = w.n;
  return w.full ? Status::Insufficient : Status::Ok;
}

Status Utf7Encode(const char16_t* s, size_t n, char* out, size_t cap, size_t* produced) {
  Writer<char> w{out, cap};
  bool inBase64 = false;
  uint32_t bits = 0;
  int nbits = 0;
  auto close = [&]() {
    if (nbits > 0) w.Put(kBase64[(bits << (6 - nbits)) & 0x3F]);
    w.Put('-');
    inBase64 = false;
    bits = 0;
    nbits = 0;
  };
  for (size_t i = 0; i < n && !w.full; ++i) {
    char16_t c = s[i];
    if (Utf7Direct(c) || c == u'+' || c == 0) {
      if (inBase64) close();
      if (c == u'+') {
        w.Put('+');
        w.Put('-');
      } else {
        w.Put(static_cast<char>(c));
      }
      continue;
    }
    if (!inBase64) {
      w.Put('+');
      inBase64 = true;
    }
    bits = (bits << 16) | c;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      w.Put(kBase64[(bits >> nbits) & 0x3F]);
    }
    bits &= (1u << nbits) - 1;
  }
  if (inBase64 && !w.full) close();
  *produced = w.n;
  return w.full ? Status::Insufficient : Status::Ok;
}

// --- Windows-1252 ----------------------------------------------------------

Status Cp1252Decode(const uint8_t* s, size_t n, char16_t* out, size_t cap, size_t* produced) {
  if (!out) {
    *produced = n;
    return Status::Ok;
  }
  size_t m = n < cap ? n : cap;
  for (size_t i = 0; i < m; ++i) {
    uint8_t b = s[i];
    out[i] = (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
  }
  *produced = m;
  return m < n ? Status::Insufficient : Status::Ok;
}

Status Cp1252Encode(const char16_t* s, size_t n, char* out, size_t cap, char defaultChar, bool* usedDefault,
                    size_t* produced) {
  Writer<char> w{out, cap};
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    int b = Cp1252Byte(c);
    if (b < 0) {
      *usedDefault = true;
      b = static_cast<uint8_t>(defaultChar);
      // A surrogate pair is one character and gets one default character.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
    }
    if (!w.Put(static_cast<char>(b))) break;
  }
  *produced = w.n;
  return w.full ? Status::Insufficient : Status::Ok;
}

int Finish(Status st, size_t produced) {
  switch (st) {
    case Status::Ok:
      if (produced > static_cast<size_t>(INT_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
      }
      return static_cast<int>(produced);
    case Status::Invalid: SetLastError(ERROR_NO_UNICODE_TRANSLATION); return 0;
    case Status::Insufficient: SetLastError(ERROR_INSUFFICIENT_BUFFER); return 0;
  }
  return 0;
}

}  // namespace

UINT GetACP() { return 1252; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) {
  if (!src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst) ||
      static_cast<const void*>(src) == static_cast<const void*>(dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Page page = PageOf(codePage);
  if (page == Page::Unknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = page == Page::Utf8 ? MB_ERR_INVALID_CHARS
                  : page == Page::Utf7 ? 0
                                       : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
  char16_t* out = dstChars > 0 ? dst : nullptr;
  size_t cap = static_cast<size_t>(dstChars);
  size_t produced = 0;
  Status st;
  const auto* bytes = reinterpret_cast<const uint8_t*>(src);
  switch (page) {
    case Page::Utf8:
      st = caldre::win32::text::Utf8ToUtf16(src, n, out, cap, (flags & MB_ERR_INVALID_CHARS) != 0, &produced);
      break;
    case Page::Utf7: st = Utf7Decode(bytes, n, out, cap, &produced); break;
    default: st = Cp1252Decode(bytes, n, out, cap, &produced); break;
  }
  return Finish(st, produced);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (!src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (dstBytes > 0 && !dst) ||
      static_cast<const void*>(src) == static_cast<const void*>(dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Page page = PageOf(codePage);
  if (page == Page::Unknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = page == Page::Utf8 ? WC_ERR_INVALID_CHARS : page == Page::Utf7 ? 0 : WC_NO_BEST_FIT_CHARS;
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if ((page == Page::Utf8 || page == Page::Utf7) && (defaultChar || usedDefaultChar)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcChars == -1 ? wcslen(src) + 1 : static_cast<size_t>(srcChars);
  char* out = dstBytes > 0 ? dst : nullptr;
  size_t cap = static_cast<size_t>(dstBytes);
  size_t produced = 0;
  Status st;
  switch (page) {
    case Page::Utf8:
      st = caldre::win32::text::Utf16ToUtf8(src, n, out, cap, (flags & WC_ERR_INVALID_CHARS) != 0, &produced);
      break;
    case Page::Utf7: st = Utf7Encode(src, n, out, cap, &produced); break;
    default: {
      bool used = false;
      st = Cp1252Encode(src, n, out, cap, defaultChar ? *defaultChar : '?', &used, &produced);
      if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
      break;
    }
  }
  return Finish(st, produced);
}

namespace caldre {

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.resize(utf8.size());  // UTF-16 never needs more units than UTF-8 has bytes
  size_t n = 0;
  win32::text::Utf8ToUtf16(utf8.data(), utf8.size(), out.data(), out.size(), false, &n);
  out.resize(n);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  size_t n = 0;
  win32::text::Utf16ToUtf8(utf16.data(), utf16.size(), nullptr, 0, false, &n);
  std::string out;
  out.resize(n);
  win32::text::Utf16ToUtf8(utf16.data(), utf16.size(), out.data(), out.size(), false, &n);
  return out;
}

bool Utf8ToUtf16Strict(std::string_view utf8, std::u16string& out) {
  std::u16string tmp;
  tmp.resize(utf8.size());
  size_t n = 0;
  if (win32::text::Utf8ToUtf16(utf8.data(), utf8.size(), tmp.data(), tmp.size(), true, &n) != win32::text::Status::Ok)
    return false;
  tmp.resize(n);
  out = std::move(tmp);
  return true;
}

size_t Utf8FirstInvalid(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp;
    bool valid;
    const size_t used = win32::text::DecodeUtf8(s + i, utf8.size() - i, &cp, &valid);
    if (!valid) return i;
    i += used;
  }
  return std::string_view::npos;
}

bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string& out) {
  size_t n = 0;
  if (win32::text::Utf16ToUtf8(utf16.data(), utf16.size(), nullptr, 0, true, &n) != win32::text::Status::Ok)
    return false;
  std::string tmp;
  tmp.resize(n);
  win32::text::Utf16ToUtf8(utf16.data(), utf16.size(), tmp.data(), tmp.size(), true, &n);
  out = std::move(tmp);
  return true;
}

}  // namespace caldre
