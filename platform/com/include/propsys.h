// Property keys and the property store interface (endpoint properties).
#pragma once

#include "propidl.h"
#include "unknwn.h"

typedef struct _tagpropertykey {
  GUID fmtid;
  DWORD pid;
} PROPERTYKEY;
#define REFPROPERTYKEY const PROPERTYKEY&
inline bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b) {
  return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}

struct IPropertyStore : public IUnknown {
  STDMETHOD(GetCount)(DWORD* cProps) = 0;
  STDMETHOD(GetAt)(DWORD iProp, PROPERTYKEY* pkey) = 0;
  // A key the store lacks gives S_OK with VT_EMPTY.
  STDMETHOD(GetValue)(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
  STDMETHOD(SetValue)(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
  STDMETHOD(Commit)() = 0;

 protected:
  ~IPropertyStore() = default;
};
CALDRE_DEFINE_UUID(IPropertyStore, 0x886d8eeb, 0x8cf2, 0x4446, 0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99);
extern "C" CALDRE_EXPORT const IID IID_IPropertyStore;
