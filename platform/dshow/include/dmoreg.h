// Media objects (DMOs): the categories and their enumeration. The subset's
// media objects are its decoders; they are reached only through the DMO
// wrapper filter (dmodshow.h), never as IMediaObject.
#pragma once

#include "strmif.h"
#include "uuids.h"

typedef struct _DMO_PARTIAL_MEDIATYPE {
  GUID type;
  GUID subtype;
} DMO_PARTIAL_MEDIATYPE;

enum DMO_ENUM_FLAGS { DMO_ENUMF_INCLUDE_KEYED = 0x1 };

struct IEnumDMO : public IUnknown {
  STDMETHOD(Next)(DWORD cItemsToFetch, CLSID* pCLSID, LPWSTR* Names, DWORD* pcItemsFetched) = 0;
  STDMETHOD(Skip)(DWORD cItemsToSkip) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumDMO** ppEnum) = 0;

 protected:
  ~IEnumDMO() = default;
};
CALDRE_DEFINE_UUID(IEnumDMO, 0x2c3cd98a, 0x2bfa, 0x4a53, 0x9c, 0x27, 0x52, 0x49, 0xba, 0x64, 0xba, 0x0f);

// clang-format off
CALDRE_GUID(DMOCATEGORY_VIDEO_DECODER, 0x4A69B442, 0x28BE, 0x4991, 0x96, 0x9C, 0xB5, 0x00, 0xAD, 0xF5, 0xD8, 0xA8);
CALDRE_GUID(DMOCATEGORY_AUDIO_DECODER, 0x57F2DB8B, 0xE6BB, 0x4513, 0x9D, 0x43, 0xDC, 0xD2, 0xA6, 0x59, 0x31, 0x25);
// clang-format on

// The media objects of a category that take one of the input types (any
// when none is given) and give one of the output types: an enumerator of
// class identifiers and names (Names: task memory the caller frees).
// E_INVALIDARG for a null out-pointer or types without a count.
STDAPI DMOEnum(REFGUID guidCategory, DWORD dwFlags, DWORD cInTypes, const DMO_PARTIAL_MEDIATYPE* pInTypes,
               DWORD cOutTypes, const DMO_PARTIAL_MEDIATYPE* pOutTypes, IEnumDMO** ppEnum);
