// The COM library as engine code includes it: <combaseapi.h> plus monikers,
// bind contexts and the running-object table.
#pragma once

#include "combaseapi.h"
#include "objidl.h"
#include "wtypes.h"

STDAPI GetRunningObjectTable(DWORD reserved, LPRUNNINGOBJECTTABLE* pprot);
STDAPI CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, LPMONIKER* ppmk);
STDAPI CreateBindCtx(DWORD reserved, LPBC* ppbc);
// "@<progid>:<rest>": the class of the program identifier (its
// IParseDisplayName) parses the name; MK_E_SYNTAX for any other form.
// *pchEaten: the characters taken.
STDAPI MkParseDisplayName(LPBC pbc, LPCOLESTR szUserName, ULONG* pchEaten, LPMONIKER* ppmk);

// Compound files (structured storage over libgsf): the root storage of a
// file, opened to read (STGM_READ) or created (STGM_CREATE | STGM_WRITE or
// STGM_READWRITE); streams are read whole into memory and written when the
// root is released or committed.
STDAPI StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                      IStorage** ppstgOpen);
STDAPI StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);

extern "C" CALDRE_EXPORT const CLSID CLSID_ItemMoniker;
