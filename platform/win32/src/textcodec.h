// Internal: UTF-8 and UTF-16 code-point readers and writers shared by the
// code-page conversions and the formatter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace caldre::win32::text {

constexpr uint32_t kReplacement = 0xFFFD;

// Reads one code point from UTF-8 (avail >= 1 bytes). Invalid input gives
// kReplacement and consumes its maximal invalid part (at least one byte);
// *valid tells which case it was. Returns the bytes consumed.
inline size_t DecodeUtf8(const uint8_t* s, size_t avail, uint32_t* cp, bool* valid) {
  uint8_t b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    *valid = true;
    return 1;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = kReplacement;
    *valid = false;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= avail) break;
    uint8_t b = s[i];
    uint8_t l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    v = (v << 6) | (b & 0x3F);
  }
  if (i <= need) {
    *cp = kReplacement;
    *valid = false;
    return i;
  }
  *cp = v;
  *valid = true;
  return need + 1;
}

// Bytes of the UTF-8 form of cp (cp is a scalar value or kReplacement).
inline size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

inline size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Reads one code point from UTF-16 (avail >= 1 units). An unpaired
// surrogate gives kReplacement (one unit consumed, *valid false).
inline size_t DecodeUtf16(const char16_t* s, size_t avail, uint32_t* cp, bool* valid) {
  uint32_t u = s[0];
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    *valid = true;
    return 1;
  }
  if (u <= 0xDBFF && avail >= 2 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
    *cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(s[1]) - 0xDC00);
    *valid = true;
    return 2;
  }
  *cp = kReplacement;
  *valid = false;
  return 1;
}

inline size_t Utf16Length(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

inline size_t EncodeUtf16(uint32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

enum class Status { Ok, Invalid, Insufficient };

// Bulk conversions. With out == nullptr they only count; otherwise they
// write at most cap units and report Insufficient when more were needed.
// *produced receives the units written (or needed, when counting). strict
// turns invalid input into Invalid instead of U+FFFD.
Status Utf8ToUtf16(const char* s, size_t n, char16_t* out, size_t cap, bool strict, size_t* produced);
Status Utf16ToUtf8(const char16_t* s, size_t n, char* out, size_t cap, bool strict, size_t* produced);

}  // namespace caldre::win32::text
