// Small helpers of the module's COM classes: BSTR views and copies, and
// reading "name=value" attribute lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <oleauto.h>
#include <windows.h>

namespace kxrt {

// A BSTR as a view (null is the empty text).
inline std::u16string_view BstrView(BSTR b) {
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

// A new BSTR of a text, written to *out (E_POINTER for no out,
// E_OUTOFMEMORY).
inline HRESULT BstrOut(std::u16string_view text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The value of `name` in an attribute list: names and values separated by
// '=', values in single or double quotes or up to the next blank, pairs
// separated by blanks or commas. Names compare without regard to ASCII case.
std::optional<std::u16string> AttrGet(std::u16string_view list, std::u16string_view name);

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b);
std::u16string Utf16FromAscii(const char* s);

}  // namespace kxrt
