// Small wide-text helpers private to the runtime library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>
#include <wtypes.h>

namespace caldre::runtime::detail {

inline size_t WLen(const OLECHAR* s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

// Length of s, stopping after at most `limit` units when limit >= 0.
inline size_t WLenLimited(const OLECHAR* s, int64_t limit) {
  size_t n = 0;
  if (s) {
    while ((limit < 0 || static_cast<int64_t>(n) < limit) && s[n]) ++n;
  }
  return n;
}

inline bool IsSep(OLECHAR c) { return c == u'/' || c == u'\\'; }

inline OLECHAR AsciiLower(OLECHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<OLECHAR>(c + 0x20) : c; }

// Simple one-to-one lower-case mapping of the scripts whose capital and small
// letters differ by 0x20: Basic Latin, Latin-1, Greek, Cyrillic and the
// full-width Latin forms. Other units map to themselves.
inline OLECHAR Lower(OLECHAR c) {
  if (c < 0x80) return AsciiLower(c);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A)) {
    return static_cast<OLECHAR>(c + 0x20);
  }
  return c;
}

// Case-insensitive equality of two zero-terminated texts (null equals only null).
inline bool EqualNoCase(const OLECHAR* a, const OLECHAR* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
    if (!*a) return true;
  }
}

// Whether `text` begins with `prefix` ignoring case.
inline bool StartsWithNoCase(const OLECHAR* text, const OLECHAR* prefix) {
  for (; *prefix; ++text, ++prefix) {
    if (!*text || Lower(*text) != Lower(*prefix)) return false;
  }
  return true;
}

// BSTR allocation: UTF-16 text preceded by its 32-bit byte length and
// followed by a zero unit. Null on failure or for a null text.
inline BSTR BstrAlloc(const OLECHAR* text, size_t length) {
  if (length > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (length + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  block[0] = static_cast<uint32_t>(length * sizeof(OLECHAR));
  auto* s = reinterpret_cast<OLECHAR*>(block + 1);
  if (text) std::memcpy(s, text, length * sizeof(OLECHAR));
  else std::memset(s, 0, length * sizeof(OLECHAR));
  s[length] = 0;
  return s;
}
inline void BstrFree(BSTR s) {
  if (s) std::free(reinterpret_cast<uint32_t*>(s) - 1);
}
inline uint32_t BstrByteLen(const OLECHAR* s) { return s ? reinterpret_cast<const uint32_t*>(s)[-1] : 0; }
inline uint32_t BstrLen(const OLECHAR* s) { return BstrByteLen(s) / sizeof(OLECHAR); }

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
inline std::u16string Utf8ToWide(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      size_t need = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
      if (b >= 0xF5) need = 0;
      uint32_t v = need == 3 ? (b & 0x07u) : need == 2 ? (b & 0x0Fu) : (b & 0x1Fu);
      size_t k = 1;
      for (; k <= need && i + k < s.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) break;
        v = (v << 6) | (c & 0x3Fu);
      }
      if (need && k == need + 1) {
        const uint32_t min = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
        if (v >= min && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) cp = v;
        len = need + 1;
      } else {
        len = k;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Wide copy of ASCII text.
inline std::u16string Widen(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

// Narrow copy of wide text for number parsing: units above 0x7F become '?'.
inline std::string NarrowForParse(const OLECHAR* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

// Copies wide text into a caller buffer of `capacity` units, truncating, and
// always terminating (when capacity > 0). Returns the buffer.
inline OLECHAR* CopyOut(OLECHAR* buffer, size_t capacity, const OLECHAR* text, size_t length) {
  if (!buffer || capacity == 0) return buffer;
  size_t n = length < capacity - 1 ? length : capacity - 1;
  for (size_t i = 0; i < n; ++i) buffer[i] = text[i];
  buffer[n] = 0;
  return buffer;
}

inline OLECHAR* CopyOut(OLECHAR* buffer, size_t capacity, const std::u16string& text) {
  return CopyOut(buffer, capacity, text.data(), text.size());
}

// printf into a std::string (the formatted texts of the runtime are ASCII).
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char local[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (n < static_cast<int>(sizeof local)) return std::string(local, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Writes ASCII text into a caller's wide buffer (truncating, terminated).
inline OLECHAR* NarrowOut(OLECHAR* buffer, size_t capacity, const std::string& text) {
  if (!buffer || capacity == 0) return buffer;
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  buffer[n] = 0;
  return buffer;
}

}  // namespace caldre::runtime::detail
