// OLE Automation: BSTR strings, VARIANT values and dispatch parameters.
#pragma once

#include "oaidl.h"

#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT 0x0400
#endif
#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800
#endif
#ifndef LOCALE_INVARIANT
#define LOCALE_INVARIANT 0x007f
#endif

// BSTR: UTF-16 text with its 32-bit byte length in front and a terminating
// zero; a null BSTR is the empty string. Lengths above what 32 bits can count
// are refused (null result).
STDAPI_(BSTR) SysAllocString(const OLECHAR* psz);
STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui);
STDAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len);
STDAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
STDAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
STDAPI_(void) SysFreeString(BSTR bstrString);
STDAPI_(UINT) SysStringLen(BSTR pbstr);
STDAPI_(UINT) SysStringByteLen(BSTR bstr);

// Comparison results of VarBstrCmp (and VarCmp).
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3
// Comparison flags.
#ifndef NORM_IGNORECASE
#define NORM_IGNORECASE 0x00000001
#endif

// Compares two BSTRs (a null BSTR is the empty string) and answers VARCMP_LT,
// VARCMP_EQ or VARCMP_GT. Case counts unless NORM_IGNORECASE is given; every
// locale collates the same way (docs/com.md); other flags give E_INVALIDARG.
STDAPI VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

// VARIANT: the subset of types the engine passes (docs/com.md lists them).
STDAPI_(void) VariantInit(VARIANTARG* pvarg);
STDAPI VariantClear(VARIANTARG* pvarg);
STDAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
STDAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
STDAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
STDAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                           VARTYPE vt);

// Takes the argument at position (0 = first declared) out of dispatch
// parameters, whose positional arguments are stored in reverse order, and
// converts it to vtTarg.
STDAPI DispGetParam(DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, VARIANT* pvarResult,
                    UINT* puArgErr);
