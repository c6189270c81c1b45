// Small text helpers private to the property-tree library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <windows.h>

namespace caldre::proptree::detail {

inline size_t WLen(const OLECHAR* s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

// Simple lower-case mapping of the scripts whose capital and small letters
// differ by 0x20 (Basic Latin, Latin-1, Greek, Cyrillic, full-width Latin).
inline OLECHAR Lower(OLECHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<OLECHAR>(c + 0x20);
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F) ||
      (c >= 0xFF21 && c <= 0xFF3A)) {
    return static_cast<OLECHAR>(c + 0x20);
  }
  return c;
}

inline bool EqualNoCase(const OLECHAR* a, const OLECHAR* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
    if (!*a) return true;
  }
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

inline bool Equal(const OLECHAR* a, const OLECHAR* b) {
  if (!a || !b) return a == b;
  return std::u16string_view(a) == std::u16string_view(b);
}

// First occurrence of `find` in `text`, optionally ignoring case; null when none.
inline const OLECHAR* FindText(const OLECHAR* text, const OLECHAR* find, bool noCase) {
  const size_t fl = WLen(find);
  if (!text || !fl) return nullptr;
  for (const OLECHAR* p = text; *p; ++p) {
    size_t k = 0;
    while (k < fl && p[k] && (noCase ? Lower(p[k]) == Lower(find[k]) : p[k] == find[k])) ++k;
    if (k == fl) return p;
  }
  return nullptr;
}

inline std::u16string Trimmed(std::u16string_view s, std::u16string_view set) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && set.find(s[b]) != std::u16string_view::npos) ++b;
  while (e > b && set.find(s[e - 1]) != std::u16string_view::npos) --e;
  return std::u16string(s.substr(b, e - b));
}

// ASCII (or UTF-8 limited to ASCII) to UTF-16.
inline std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Copies text into a buffer of `capacity` characters, cut and terminated.
inline void CopyTo(OLECHAR* buffer, size_t capacity, std::u16string_view t) {
  if (!buffer || !capacity) return;
  const size_t n = t.size() < capacity - 1 ? t.size() : capacity - 1;
  std::memcpy(buffer, t.data(), n * sizeof(OLECHAR));
  buffer[n] = 0;
}

inline int64_t RoundHalfAway(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

inline bool IsBlankChar(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace caldre::proptree::detail
