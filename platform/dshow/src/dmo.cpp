// DMOEnum: the media objects of the subset are its two decoders, "Caldre
// Video Decoder" in the video decoder category and "Caldre Audio Decoder" in
// the audio decoder category; one is listed when FFmpeg decodes one of the
// input types asked (or none is asked). The DMO wrapper filter's Init makes
// the wrapper that decoder (decoder.cpp).
#include <dmoreg.h>

#include "internal.h"

namespace caldre::dshow {
namespace {

class ATL_NO_VTABLE CEnumDmo : public CListEnum<CEnumDmo, IEnumDMO, std::pair<CLSID, std::u16string>> {
 public:
  BEGIN_COM_MAP(CEnumDmo)
  COM_INTERFACE_ENTRY(IEnumDMO)
  END_COM_MAP()

  STDMETHODIMP Next(DWORD n, CLSID* clsids, LPWSTR* names, DWORD* fetched) override {
    if (!clsids) return E_POINTER;
    if (!fetched && n > 1) return E_INVALIDARG;
    DWORD k = 0;
    while (k < n && pos < items.size()) {
      clsids[k] = items[pos].first;
      if (names) {
        names[k] = DshowTaskText(items[pos].second.c_str());
        if (!names[k]) {
          for (DWORD i = 0; i < k; ++i) CoTaskMemFree(names[i]);
          return E_OUTOFMEMORY;
        }
      }
      ++k;
      ++pos;
    }
    if (fetched) *fetched = k;
    return k == n ? S_OK : S_FALSE;
  }
};

// What our decoders take: compressed types FFmpeg decodes, not what they
// give (integer PCM, the sink's pictures), which needs no decoder.
bool Decodable(const GUID& major, const DMO_PARTIAL_MEDIATYPE& t) {
  if (t.type != major && t.type != GUID_NULL) return false;
  if (t.subtype == GUID_NULL) return true;
  if (t.subtype == MEDIASUBTYPE_PCM || t.subtype == MEDIASUBTYPE_UYVY || t.subtype == MEDIASUBTYPE_v210 ||
      t.subtype == MEDIASUBTYPE_RGB32 || t.subtype == MEDIASUBTYPE_ARGB32)
    return false;
  AM_MEDIA_TYPE mt{};
  mt.majortype = major;
  mt.subtype = t.subtype;
  const AVCodecID id = CodecOfMediaType(mt);
  return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

}  // namespace
}  // namespace caldre::dshow

STDAPI DMOEnum(REFGUID category, DWORD, DWORD cIn, const DMO_PARTIAL_MEDIATYPE* in, DWORD cOut,
               const DMO_PARTIAL_MEDIATYPE* outTypes, IEnumDMO** out) {
  using namespace caldre::dshow;
  if (!out) return E_POINTER;
  *out = nullptr;
  if ((cIn && !in) || (cOut && !outTypes)) return E_INVALIDARG;
  CComObject<CEnumDmo>* e = nullptr;
  HRESULT hr = CComObject<CEnumDmo>::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumDMO> hold(e);
  struct Item {
    const GUID* category;
    const GUID* major;
    const CLSID* clsid;
    const char16_t* name;
  };
  const Item items[] = {
      {&DMOCATEGORY_VIDEO_DECODER, &MEDIATYPE_Video, &CLSID_CaldreVideoDecoder, u"Caldre Video Decoder"},
      {&DMOCATEGORY_AUDIO_DECODER, &MEDIATYPE_Audio, &CLSID_CaldreAudioDecoder, u"Caldre Audio Decoder"},
  };
  for (const Item& it : items) {
    if (category != GUID_NULL && category != *it.category) continue;
    bool match = cIn == 0;
    for (DWORD i = 0; i < cIn && !match; ++i) match = Decodable(*it.major, in[i]);
    if (!match) continue;
    // The decoders give PCM or the sink's picture kinds only.
    bool outMatch = cOut == 0;
    for (DWORD i = 0; i < cOut && !outMatch; ++i)
      outMatch = outTypes[i].type == *it.major || outTypes[i].type == GUID_NULL;
    if (!outMatch) continue;
    e->items.emplace_back(*it.clsid, it.name);
  }
  *out = hold.Detach();
  return S_OK;
}
