// Comparison of texts as VarBstrCmp and CComBSTR see them.
//
// There is one collation here, whatever the locale identifier: texts compare
// by their case-folded characters first (simple one-to-one mappings of the
// platform's case table); a shorter text that is the start of a longer one
// sorts first; texts that differ only in letter case are ordered by their
// first such difference, lower case first, as Windows' word sort does.
// Equality without NORM_IGNORECASE therefore means the same characters.
// Lengths are counted, so embedded zero characters take part.
#include <oleauto.h>

#include "internal.h"

namespace caldre::com {

int TextCompare(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  int caseOrder = 0;
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = a[i], y = b[i];
    if (x == y) continue;
    const char16_t fx = caldre::ToLower16(x), fy = caldre::ToLower16(y);
    if (fx != fy) return fx < fy ? -1 : 1;
    // Same letter, other case: the lower-case form first; two forms that are
    // both not lower case (KELVIN SIGN and 'K') by their code units, so that
    // the order stays total.
    if (caseOrder == 0) caseOrder = x == fx ? -1 : y == fy ? 1 : (x < y ? -1 : 1);
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return ignoreCase ? 0 : caseOrder;
}

}  // namespace caldre::com

STDAPI VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID /*lcid*/, ULONG dwFlags) {
  if (dwFlags & ~ULONG{NORM_IGNORECASE}) return E_INVALIDARG;
  // A null BSTR is the empty string.
  const std::u16string_view left(bstrLeft ? bstrLeft : u"", SysStringLen(bstrLeft));
  const std::u16string_view right(bstrRight ? bstrRight : u"", SysStringLen(bstrRight));
  const int order = caldre::com::TextCompare(left, right, (dwFlags & NORM_IGNORECASE) != 0);
  return order < 0 ? VARCMP_LT : order > 0 ? VARCMP_GT : VARCMP_EQ;
}
