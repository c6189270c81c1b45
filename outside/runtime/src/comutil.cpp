// Helpers of the module's COM classes.
#include "comutil.h"

namespace kxrt {

namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u','; }
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
}  // namespace

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::u16string Utf16FromAscii(const char* s) {
  std::u16string r;
  for (; *s; ++s) r.push_back(static_cast<unsigned char>(*s));
  return r;
}

std::optional<std::u16string> AttrGet(std::u16string_view list, std::u16string_view name) {
  size_t i = 0;
  const size_t n = list.size();
  while (i < n) {
    while (i < n && IsBlank(list[i])) ++i;
    const size_t nameStart = i;
    while (i < n && list[i] != u'=' && !IsBlank(list[i])) ++i;
    const std::u16string_view key = list.substr(nameStart, i - nameStart);
    while (i < n && (list[i] == u' ' || list[i] == u'\t')) ++i;
    std::u16string value;
    bool hasValue = false;
    if (i < n && list[i] == u'=') {
      ++i;
      while (i < n && (list[i] == u' ' || list[i] == u'\t')) ++i;
      hasValue = true;
      if (i < n && (list[i] == u'\'' || list[i] == u'"')) {
        const char16_t q = list[i++];
        const size_t start = i;
        while (i < n && list[i] != q) ++i;
        value.assign(list.substr(start, i - start));
        if (i < n) ++i;
      } else {
        const size_t start = i;
        while (i < n && !IsBlank(list[i])) ++i;
        value.assign(list.substr(start, i - start));
      }
    }
    if (!key.empty() && EqualNoCaseAscii(key, name)) return hasValue ? value : std::u16string();
    if (key.empty() && !hasValue) ++i;  // a stray character
  }
  return std::nullopt;
}

}  // namespace kxrt
