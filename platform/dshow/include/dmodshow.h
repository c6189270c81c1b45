// The DMO wrapper filter: Init makes the wrapper the filter of one media
// object of a category (CLSID_DMOWrapperFilter).
#pragma once

#include "dmoreg.h"

struct IDMOWrapperFilter : public IUnknown {
  STDMETHOD(Init)(REFCLSID clsidDMO, REFCLSID catDMO) = 0;

 protected:
  ~IDMOWrapperFilter() = default;
};
CALDRE_DEFINE_UUID(IDMOWrapperFilter, 0x52d6f586, 0x9f0f, 0x4824, 0x8f, 0xc8, 0xe3, 0x2c, 0xa0, 0x49, 0x30, 0xc2);
