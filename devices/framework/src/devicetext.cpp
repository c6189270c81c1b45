// The device framework's text helpers.
#include "devices/devicetext.h"

#include <cmath>
#include <string>

#include <proptree/timecode.h>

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

K_TIMECODE FramesToTimecode(int64_t index, double rate, bool dropFrame) {
  K_TIMECODE tc{};
  if (index < 0) {
    tc.eTCFlags = static_cast<eKTimecodeFlags>(0x80000000u);
    return tc;
  }
  tc.nExtraCounter = static_cast<INT32>(index);
  int64_t r = std::llround(rate);
  const bool drop = dropFrame && (r == 30 || r == 60) && static_cast<double>(r) - rate >= 0.005;
  uint32_t flags = 0;
  int64_t n = index;
  if (r > 45) {
    flags |= (n & 1) ? 0x300 : 0x100;
    r /= 2;
    n /= 2;
  }
  const int64_t flagRate = r > 45 ? r / 2 : r;
  if (r > 45) flags |= 0x100;
  flags |= flagRate == 24 ? 0x10 : flagRate == 25 ? 0x20 : flagRate == 30 ? 0x40 : 0;
  if (drop && flagRate == 30) flags |= 0x1;
  if (drop) {
    // The drop-frame split is the property tree's (at 30 after the pairs).
    const K_TIMECODE split = TimecodeFromFrames(n, static_cast<double>(r), true);
    tc.nHours = split.nHours;
    tc.nMinutes = split.nMinutes;
    tc.nSeconds = split.nSeconds;
    tc.nFrames = split.nFrames;
  } else {
    const int64_t perSecond = r > 0 ? r : 30;
    tc.nFrames = static_cast<INT32>(n % perSecond);
    tc.nSeconds = static_cast<INT32>((n / perSecond) % 60);
    tc.nMinutes = static_cast<INT32>((n / perSecond / 60) % 60);
    tc.nHours = static_cast<INT32>(n / perSecond / 3600);
  }
  tc.eTCFlags = static_cast<eKTimecodeFlags>(flags);
  return tc;
}
