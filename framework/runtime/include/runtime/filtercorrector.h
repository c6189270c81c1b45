// CFilterDataCorrector: the hook through which the enumeration of DirectShow
// filters decides which entries it lists. The enumeration owns a corrector
// and asks it about every filter it finds; a caller derives from it to
// refuse entries or rewrite their texts in place.
#pragma once

#include <cstdint>

#include <windows.h>

class CFilterDataCorrector {
 public:
  virtual ~CFilterDataCorrector() = default;

  // An entry: its display name and friendly name (texts of `length`
  // characters of buffer each, which an override may rewrite) - listed when
  // both texts and the length are given. The enumeration asks with 256.
  virtual bool Accept(WCHAR* displayName, WCHAR* friendlyName, uint64_t length) {
    return displayName != nullptr && friendlyName != nullptr && length != 0;
  }
  // The second check the enumeration makes: a value and two flags,
  // accepted when all three are non-zero.
  virtual bool AcceptFlags(int64_t value, BYTE first, BYTE second) { return value != 0 && first != 0 && second != 0; }
};
