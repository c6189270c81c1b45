// The COM library as engine code includes it: <combaseapi.h> plus monikers,
// bind contexts and the running-object table.
#pragma once

#include "combaseapi.h"
#include "objidl.h"
#include "wtypes.h"

STDAPI GetRunningObjectTable(DWORD reserved, LPRUNNINGOBJECTTABLE* pprot);
STDAPI CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, LPMONIKER* ppmk);
STDAPI CreateBindCtx(DWORD reserved, LPBC* ppbc);

extern "C" CALDRE_EXPORT const CLSID CLSID_ItemMoniker;
