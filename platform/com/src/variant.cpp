// VARIANT values: initialisation, clearing, copying and type conversion, and
// the parameter access of dispatch calls.
//
// Supported value types: VT_EMPTY, VT_NULL, VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1,
// VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_BOOL, VT_ERROR,
// VT_CY, VT_DATE, VT_BSTR, VT_UNKNOWN, VT_DISPATCH, and each of them (and
// VT_VARIANT) by reference. Arrays and records are refused with
// DISP_E_BADVARTYPE. Conversions work among the numeric types, VT_BOOL,
// VT_BSTR, VT_EMPTY, VT_UNKNOWN and VT_DISPATCH; VT_CY and VT_DATE are kept and
// copied but not converted.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <oleauto.h>

#include "internal.h"

namespace {

using caldre::com::detail::FoldAscii;

bool IsPlainType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT:
    case VT_R4: case VT_R8: case VT_BOOL: case VT_ERROR: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH:
      return true;
    default:
      return false;
  }
}

bool IsSupported(VARTYPE vt) {
  if (vt & VT_BYREF) {
    VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT || (IsPlainType(base) && base != VT_EMPTY && base != VT_NULL);
  }
  return IsPlainType(vt);
}

// A number taken out of a variant, kept exact where the source was integral.
struct Number {
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

HRESULT ParseNumber(std::u16string_view text, Number* out) {
  size_t b = 0, e = text.size();
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  if (b == e) return DISP_E_TYPEMISMATCH;
  std::string ascii;
  for (size_t k = b; k < e; ++k) {
    char16_t c = text[k];
    bool ok = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' || c == u'E';
    if (!ok) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(c));
  }
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return DISP_E_TYPEMISMATCH;
  }
  // Integers are kept exact; anything else goes through double.
  if (*first == '-') {
    int64_t v;
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last) {
      out->kind = Number::Signed;
      out->i = v;
      return S_OK;
    }
    if (r.ec == std::errc::result_out_of_range && r.ptr == last) return DISP_E_OVERFLOW;
  } else {
    uint64_t v;
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last) {
      out->kind = Number::Unsigned;
      out->u = v;
      return S_OK;
    }
  }
  double d;
  auto r = std::from_chars(first, last, d, std::chars_format::general);
  if (r.ptr != last) return DISP_E_TYPEMISMATCH;
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) return DISP_E_OVERFLOW;
  if (r.ec != std::errc()) return DISP_E_TYPEMISMATCH;
  out->kind = Number::Real;
  out->d = d;
  return S_OK;
}

bool IsTrueText(std::u16string_view t, bool* value) {
  auto eq = [&](std::u16string_view word) { return caldre::com::detail::EqualsNoCase(t, word); };
  if (eq(u"true")) {
    *value = true;
    return true;
  }
  if (eq(u"false")) {
    *value = false;
    return true;
  }
  return false;
}

// Numeric value of a non-reference variant.
HRESULT ToNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY: n->kind = Number::Signed; n->i = 0; return S_OK;
    case VT_I1: n->kind = Number::Signed; n->i = static_cast<signed char>(v.cVal); return S_OK;
    case VT_I2: n->kind = Number::Signed; n->i = v.iVal; return S_OK;
    case VT_I4: n->kind = Number::Signed; n->i = v.lVal; return S_OK;
    case VT_INT: n->kind = Number::Signed; n->i = v.intVal; return S_OK;
    case VT_I8: n->kind = Number::Signed; n->i = v.llVal; return S_OK;
    case VT_UI1: n->kind = Number::Unsigned; n->u = v.bVal; return S_OK;
    case VT_UI2: n->kind = Number::Unsigned; n->u = v.uiVal; return S_OK;
    case VT_UI4: n->kind = Number::Unsigned; n->u = v.ulVal; return S_OK;
    case VT_UINT: n->kind = Number::Unsigned; n->u = v.uintVal; return S_OK;
    case VT_UI8: n->kind = Number::Unsigned; n->u = v.ullVal; return S_OK;
    case VT_R4: n->kind = Number::Real; n->d = v.fltVal; return S_OK;
    case VT_R8: n->kind = Number::Real; n->d = v.dblVal; return S_OK;
    case VT_BOOL: n->kind = Number::Signed; n->i = v.boolVal ? -1 : 0; return S_OK;
    case VT_BSTR: {
      std::u16string_view text(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
      bool b;
      if (IsTrueText(text, &b)) {
        n->kind = Number::Signed;
        n->i = b ? -1 : 0;
        return S_OK;
      }
      return ParseNumber(text, n);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Rounds half to even, as OLE Automation does when a real becomes an integer.
double RoundHalfEven(double d) {
  double r = std::nearbyint(d);  // the default rounding mode is to nearest, ties to even
  return r;
}

template <class T>
HRESULT FitSigned(const Number& n, T* out) {
  using L = std::numeric_limits<T>;
  switch (n.kind) {
    case Number::Signed:
      if (n.i < static_cast<int64_t>(L::min()) || n.i > static_cast<int64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.i);
      return S_OK;
    case Number::Unsigned:
      if (n.u > static_cast<uint64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::Real: {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      double r = RoundHalfEven(n.d);
      // 2^63 is the first double that no int64_t holds.
      if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return DISP_E_OVERFLOW;
      int64_t v = static_cast<int64_t>(r);
      if (v < static_cast<int64_t>(L::min()) || v > static_cast<int64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(v);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

template <class T>
HRESULT FitUnsigned(const Number& n, T* out) {
  using L = std::numeric_limits<T>;
  switch (n.kind) {
    case Number::Signed:
      if (n.i < 0 || static_cast<uint64_t>(n.i) > static_cast<uint64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.i);
      return S_OK;
    case Number::Unsigned:
      if (n.u > static_cast<uint64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(n.u);
      return S_OK;
    case Number::Real: {
      if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
      double r = RoundHalfEven(n.d);
      if (r < 0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      uint64_t v = static_cast<uint64_t>(r);
      if (v > static_cast<uint64_t>(L::max())) return DISP_E_OVERFLOW;
      *out = static_cast<T>(v);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

double AsDouble(const Number& n) {
  switch (n.kind) {
    case Number::Signed: return static_cast<double>(n.i);
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Real: return n.d;
  }
  return 0;
}

bool IsZero(const Number& n) {
  switch (n.kind) {
    case Number::Signed: return n.i == 0;
    case Number::Unsigned: return n.u == 0;
    case Number::Real: return n.d == 0;
  }
  return true;
}

std::u16string NumberText(const Number& n) {
  char buf[64];
  switch (n.kind) {
    case Number::Signed: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.i)); break;
    case Number::Unsigned: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n.u)); break;
    case Number::Real:
      // Fifteen significant digits, as OLE Automation formats doubles.
      std::snprintf(buf, sizeof buf, "%.15G", n.d == 0 ? 0.0 : n.d);
      break;
  }
  return caldre::com::Utf8ToUtf16(buf);
}

HRESULT NumberInto(const Number& n, VARTYPE vt, VARIANT* out) {
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1: { signed char v = 0; hr = FitSigned(n, &v); out->cVal = static_cast<CHAR>(v); break; }
    case VT_I2: hr = FitSigned(n, &out->iVal); break;
    case VT_I4: hr = FitSigned(n, &out->lVal); break;
    case VT_INT: hr = FitSigned(n, &out->intVal); break;
    case VT_I8: hr = FitSigned(n, &out->llVal); break;
    case VT_UI1: hr = FitUnsigned(n, &out->bVal); break;
    case VT_UI2: hr = FitUnsigned(n, &out->uiVal); break;
    case VT_UI4: hr = FitUnsigned(n, &out->ulVal); break;
    case VT_UINT: hr = FitUnsigned(n, &out->uintVal); break;
    case VT_UI8: hr = FitUnsigned(n, &out->ullVal); break;
    case VT_R8: out->dblVal = AsDouble(n); break;
    case VT_R4: {
      double d = AsDouble(n);
      if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      break;
    }
    case VT_BOOL: out->boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE; break;
    case VT_BSTR: {
      std::u16string text = NumberText(n);
      out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!out->bstrVal) return E_OUTOFMEMORY;
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) return hr;
  out->vt = vt;
  return S_OK;
}

bool IsNumericOrBool(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_UI8: case VT_UINT: case VT_R4: case VT_R8: case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// Copies the value a by-reference variant points at into a plain variant.
HRESULT Dereference(const VARIANT& src, VARIANT* out) {
  VARTYPE base = src.vt & ~VT_BYREF;
  if (!src.byref) return E_INVALIDARG;
  VariantInit(out);
  switch (base) {
    case VT_VARIANT: {
      const VARIANT* inner = src.pvarVal;
      if (inner->vt & VT_BYREF) return DISP_E_BADVARTYPE;
      return VariantCopy(out, inner);
    }
    case VT_I1: out->cVal = *src.pcVal; break;
    case VT_I2: out->iVal = *src.piVal; break;
    case VT_I4: out->lVal = *src.plVal; break;
    case VT_INT: out->intVal = *src.pintVal; break;
    case VT_I8: out->llVal = *src.pllVal; break;
    case VT_UI1: out->bVal = *src.pbVal; break;
    case VT_UI2: out->uiVal = *src.puiVal; break;
    case VT_UI4: out->ulVal = *src.pulVal; break;
    case VT_UINT: out->uintVal = *src.puintVal; break;
    case VT_UI8: out->ullVal = *src.pullVal; break;
    case VT_R4: out->fltVal = *src.pfltVal; break;
    case VT_R8: out->dblVal = *src.pdblVal; break;
    case VT_BOOL: out->boolVal = *src.pboolVal; break;
    case VT_ERROR: out->scode = *src.pscode; break;
    case VT_CY: out->cyVal = *static_cast<const CY*>(src.byref); break;
    case VT_DATE: out->date = *static_cast<const DATE*>(src.byref); break;
    case VT_BSTR: {
      BSTR b = *src.pbstrVal;
      out->bstrVal = nullptr;
      if (b) {
        out->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
        if (!out->bstrVal) return E_OUTOFMEMORY;
      }
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out->punkVal = *src.ppunkVal;
      if (out->punkVal) out->punkVal->AddRef();
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  out->vt = base;
  return S_OK;
}

// Converts a plain (non-reference) variant into a fresh one of type vt.
HRESULT Convert(const VARIANT& src, USHORT wFlags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  if (src.vt == vt) return VariantCopy(out, &src);
  if (vt == VT_EMPTY) return S_OK;
  if (src.vt == VT_NULL || vt == VT_NULL || src.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (src.vt == VT_CY || src.vt == VT_DATE || vt == VT_CY || vt == VT_DATE) return DISP_E_BADVARTYPE;

  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    IUnknown* p = src.punkVal;
    out->punkVal = nullptr;
    if (p) {
      HRESULT hr = p->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                     reinterpret_cast<void**>(&out->punkVal));
      if (FAILED(hr)) return hr;
    }
    out->vt = vt;
    return S_OK;
  }
  if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;

  if (vt == VT_BSTR) {
    if (src.vt == VT_EMPTY) {
      out->bstrVal = SysAllocStringLen(u"", 0);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
    if (src.vt == VT_BOOL) {
      const bool alpha = (wFlags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
      const char16_t* text = alpha ? (src.boolVal ? u"True" : u"False") : (src.boolVal ? u"-1" : u"0");
      out->bstrVal = SysAllocString(text);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
  }
  if (!IsNumericOrBool(vt) && vt != VT_BSTR) return DISP_E_BADVARTYPE;
  if (!IsNumericOrBool(src.vt) && src.vt != VT_BSTR && src.vt != VT_EMPTY) return DISP_E_BADVARTYPE;
  Number n;
  HRESULT hr = ToNumber(src, &n);
  if (FAILED(hr)) return hr;
  return NumberInto(n, vt, out);
}

}  // namespace

STDAPI_(void) VariantInit(VARIANTARG* pvarg) {
  if (pvarg) pvarg->vt = VT_EMPTY;
}

STDAPI VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  if (!IsSupported(pvarg->vt)) return DISP_E_BADVARTYPE;
  switch (pvarg->vt) {
    case VT_BSTR:
      SysFreeString(pvarg->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (pvarg->punkVal) pvarg->punkVal->Release();
      break;
    default:
      break;
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

STDAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsSupported(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  VARIANT tmp = *pvargSrc;
  if (tmp.vt == VT_BSTR && tmp.bstrVal) {
    tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                        SysStringByteLen(pvargSrc->bstrVal));
    if (!tmp.bstrVal) return E_OUTOFMEMORY;
  } else if ((tmp.vt == VT_UNKNOWN || tmp.vt == VT_DISPATCH) && tmp.punkVal) {
    tmp.punkVal->AddRef();
  }
  *pvargDest = tmp;
  return S_OK;
}

STDAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  if (!IsSupported(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  HRESULT hr = Dereference(*pvargSrc, &value);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvarDest);
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr;
  }
  *pvarDest = value;
  return S_OK;
}

STDAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (!IsSupported(pvarSrc->vt)) return DISP_E_BADVARTYPE;
  if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  if (!IsPlainType(vt)) return DISP_E_BADVARTYPE;

  VARIANT plain;
  VariantInit(&plain);
  const VARIANT* from = pvarSrc;
  if (pvarSrc->vt & VT_BYREF) {
    HRESULT hr = Dereference(*pvarSrc, &plain);
    if (FAILED(hr)) return hr;
    from = &plain;
  }
  VARIANT result;
  HRESULT hr = Convert(*from, wFlags, vt, &result);
  VariantClear(&plain);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The destination may be the source: it is replaced only on success.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

STDAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

STDAPI DispGetParam(DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, VARIANT* pvarResult,
                    UINT* puArgErr) {
  if (!pdispparams || !pvarResult) return E_INVALIDARG;
  if (pdispparams->cNamedArgs > pdispparams->cArgs) return E_INVALIDARG;
  if (pdispparams->cArgs && !pdispparams->rgvarg) return E_INVALIDARG;
  // Named arguments come first in rgvarg; a named argument whose identifier
  // equals the position wins over the positional one.
  UINT index = pdispparams->cArgs;
  for (UINT k = 0; k < pdispparams->cNamedArgs; ++k) {
    if (pdispparams->rgdispidNamedArgs && pdispparams->rgdispidNamedArgs[k] == static_cast<DISPID>(position)) {
      index = k;
      break;
    }
  }
  if (index == pdispparams->cArgs) {
    const UINT positional = pdispparams->cArgs - pdispparams->cNamedArgs;
    if (position >= positional) return DISP_E_PARAMNOTFOUND;
    index = pdispparams->cArgs - 1 - position;
  }
  VariantInit(pvarResult);
  HRESULT hr = VariantChangeType(pvarResult, &pdispparams->rgvarg[index], 0, vtTarg);
  if (FAILED(hr)) {
    if (puArgErr) *puArgErr = index;
    if (hr == E_NOINTERFACE) hr = DISP_E_TYPEMISMATCH;
  }
  return hr;
}
