// Internal helpers shared by the sources of the COM library.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <objbase.h>

#include "caldrecom.h"

namespace caldre::com::detail {

// Length of a zero-terminated UTF-16 string.
inline size_t StrLen16(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

// Simple case folding for identifiers (ASCII letters only), as used for
// program identifiers, item names and attribute values.
inline char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Strict parse of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case).
bool ParseGuid(std::u16string_view text, GUID* out);

// A copy of text in task memory (CoTaskMemFree), or null when out of memory.
LPOLESTR CoTaskStrDup(std::u16string_view text);

// True once any thread of the process has joined the apartment and not left.
bool ApartmentInitialized();

// Reference counting for the objects of this library; each concrete class is
// final and deletes itself through Derived.
template <class Derived>
class RefCounted {
 protected:
  ULONG AddRefImpl() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG ReleaseImpl() {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

#define CALDRE_COM_REFCOUNTED                                             \
  ULONG STDMETHODCALLTYPE AddRef() override { return this->AddRefImpl(); } \
  ULONG STDMETHODCALLTYPE Release() override { return this->ReleaseImpl(); }

}  // namespace caldre::com::detail
