// PROPVARIANT: the tagged value of property stores. Owned values (texts,
// BSTRs, interfaces, blobs, identifiers) are freed by PropVariantClear.
#pragma once

#include <cstring>

#include "combaseapi.h"
#include "wtypes.h"

typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    FILETIME filetime;
    CLSID* puuid;     // VT_CLSID, task memory
    BLOB blob;        // VT_BLOB, pBlobData in task memory
    LPSTR pszVal;     // VT_LPSTR, task memory
    LPWSTR pwszVal;   // VT_LPWSTR, task memory
    BSTR bstrVal;     // VT_BSTR
    IUnknown* punkVal;  // VT_UNKNOWN, VT_DISPATCH: one reference
  };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT* REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pvar) { std::memset(pvar, 0, sizeof(PROPVARIANT)); }

// Frees what the value owns and leaves VT_EMPTY. Scalars, VT_EMPTY and
// VT_NULL own nothing. Vectors, arrays and by-reference values are not
// supported: DISP_E_BADVARTYPE, the value unchanged.
STDAPI PropVariantClear(PROPVARIANT* pvar);
