// Simple case mapping of UTF-16 code units (Basic Multilingual Plane).
#include <cstdint>

#include "win32/text.h"

namespace {
#include "casemap_table.inc"
}  // namespace

namespace caldre {

char16_t ToLower16(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  uint8_t page = kLowerPageIndex[c >> 8];
  return page ? static_cast<char16_t>(kLowerPages[page][c & 0xFF]) : c;
}

char16_t ToUpper16(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  uint8_t page = kUpperPageIndex[c >> 8];
  return page ? static_cast<char16_t>(kUpperPages[page][c & 0xFF]) : c;
}

}  // namespace caldre
