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
#include <win32/text.h>
#include <wtypes.h>

namespace caldre::runtime::detail {

inline size_t WLen(const OLECHAR* s) { return s ? wcslen(s) : 0; }

// Length of s, stopping after at most `limit` units when limit >= 0.
inline size_t WLenLimited(const OLECHAR* s, int64_t limit) {
  if (!s) return 0;
  return limit < 0 ? wcslen(s) : wcsnlen(s, static_cast<size_t>(limit));
}

inline bool IsSep(OLECHAR c) { return c == u'/' || c == u'\\'; }

// Simple one-to-one lower-case mapping (the platform's case folding).
inline OLECHAR Lower(OLECHAR c) { return caldre::ToLower16(c); }

// Case-insensitive equality of two texts (null equals only null).
inline bool EqualNoCase(const OLECHAR* a, const OLECHAR* b) {
  if (!a || !b) return a == b;
  return lstrcmpiW(a, b) == 0;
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

}  // namespace caldre::runtime::detail
