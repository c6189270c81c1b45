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
