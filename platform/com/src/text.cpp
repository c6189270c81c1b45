// Text helpers: identifiers as text, case-insensitive compare. (UTF-8 and
// UTF-16 are converted by the platform's one codec, win32/text.h.)
#include <cstdlib>
#include <cstring>

#include <objbase.h>

#include "internal.h"

namespace caldre::com {

namespace detail {

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

namespace {
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ParseHex(std::u16string_view text, size_t pos, size_t digits, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int h = HexValue(text[pos + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}
}  // namespace

bool ParseGuid(std::u16string_view t, GUID* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
      t[24] != u'-')
    return false;
  uint64_t d1, d2, d3, b;
  if (!ParseHex(t, 1, 8, &d1) || !ParseHex(t, 10, 4, &d2) || !ParseHex(t, 15, 4, &d3)) return false;
  GUID g;
  g.Data1 = static_cast<uint32_t>(d1);
  g.Data2 = static_cast<uint16_t>(d2);
  g.Data3 = static_cast<uint16_t>(d3);
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(t, kBytePos[i], 2, &b)) return false;
    g.Data4[i] = static_cast<uint8_t>(b);
  }
  *out = g;
  return true;
}

LPOLESTR CoTaskStrDup(std::u16string_view text) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size() * sizeof(OLECHAR));
  p[text.size()] = 0;
  return p;
}

}  // namespace detail

void UuidFromHash(GUID* out, const uint8_t (&hash)[16], unsigned version) {
  if (!out) return;
  out->Data1 = static_cast<uint32_t>(hash[0]) << 24 | static_cast<uint32_t>(hash[1]) << 16 |
               static_cast<uint32_t>(hash[2]) << 8 | hash[3];
  out->Data2 = static_cast<uint16_t>(hash[4] << 8 | hash[5]);
  out->Data3 = static_cast<uint16_t>((hash[6] << 8 | hash[7]) & 0x0FFF) | static_cast<uint16_t>((version & 0xF) << 12);
  for (int i = 0; i < 8; ++i) out->Data4[i] = hash[8 + i];
  out->Data4[0] = static_cast<uint8_t>((out->Data4[0] & 0x3F) | 0x80);
}

std::u16string GuidToString(REFGUID g) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string s(38, u'-');
  auto put = [&](size_t pos, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      s[pos + i] = kHex[v & 0xF];
      v >>= 4;
    }
  };
  s[0] = u'{';
  put(1, g.Data1, 8);
  put(10, g.Data2, 4);
  put(15, g.Data3, 4);
  put(20, g.Data4[0], 2);
  put(22, g.Data4[1], 2);
  for (int i = 0; i < 6; ++i) put(25 + 2 * i, g.Data4[2 + i], 2);
  s[37] = u'}';
  return s;
}

}  // namespace caldre::com

using namespace caldre::com::detail;
using caldre::com::GuidToString;

STDAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < CHARS_IN_GUID) return 0;
  std::u16string s = GuidToString(rguid);
  std::memcpy(lpsz, s.c_str(), CHARS_IN_GUID * sizeof(OLECHAR));
  return CHARS_IN_GUID;
}

STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_INVALIDARG;
  *lplpsz = CoTaskStrDup(GuidToString(rclsid));
  return *lplpsz ? S_OK : E_OUTOFMEMORY;
}

STDAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  *pclsid = GUID_NULL;
  if (!lpsz) return S_OK;
  return ParseGuid(std::u16string_view(lpsz, StrLen16(lpsz)), pclsid) ? S_OK : CO_E_CLASSSTRING;
}

STDAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (!lpiid) return E_INVALIDARG;
  *lpiid = GUID_NULL;
  if (!lpsz) return S_OK;
  return ParseGuid(std::u16string_view(lpsz, StrLen16(lpsz)), lpiid) ? S_OK : E_INVALIDARG;
}
