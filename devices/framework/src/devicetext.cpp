// The device framework's text helpers.
#include "devices/devicetext.h"

#include <string>

bool TwoFieldModeTest(INT32 mode) {
  switch (mode) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 11:
    case 12:
    case 13:
    case 37:
      return true;
    default:
      return false;
  }
}

HRESULT BytesHexText(BSTR* out, const BYTE* bytes, int count, bool separate) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (count > 0 && !bytes) return E_POINTER;
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  std::u16string text;
  try {
    text.reserve(n * 3);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < n; ++i) {
    if (separate && i) text += u' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}
