// The library's own parts: the filter catalogue, class creation, media types
// of FFmpeg streams and the filters' factories.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <dshow.h>
#include <dshow/filter.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace caldre::dshow {

// What a filter takes on an input pin, for automatic graph building (a
// null identifier matches any).
struct TypePair {
  GUID major;
  GUID sub;
};

typedef HRESULT (*FilterFactory)(REFCLSID clsid, REFIID iid, void** out);

// One filter of the subset.
struct FilterEntry {
  const CLSID* clsid;
  const WCHAR* name;
  DWORD merit;
  std::vector<TypePair> inputs;  // empty: a source (no input pin)
  FilterFactory create;
};

// The subset's filters, in the order of the legacy filter category.
const std::vector<FilterEntry>& BuiltinFilters();
const FilterEntry* BuiltinFind(REFCLSID clsid);

// A filter registered in the registry under a category's instance keys.
struct RegistryInstance {
  std::u16string key;
  CLSID clsid{};
  std::u16string friendlyName;
  DWORD merit = MERIT_DO_NOT_USE;
};
std::vector<RegistryInstance> RegistryInstances(REFCLSID category);

// A filter by class identifier: the subset's own in process, a class
// registered as a filter through activation; anything else E_ACCESSDENIED
// (REGDB_E_CLASSNOTREG when no class has the identifier).
HRESULT FilterCreate(REFCLSID clsid, IBaseFilter** out);

std::u16string GuidText(REFGUID id);

// Media types of FFmpeg streams and the codecs of media types.
HRESULT StreamMediaType(const AVStream* stream, bool rawDv, CMediaType* out);
AVCodecID CodecOfMediaType(const AM_MEDIA_TYPE& mt);
// Codec parameters from a compressed media type (codec, extradata, size,
// audio layout); E_INVALIDARG when the type says nothing usable.
HRESULT CodecParametersOf(const AM_MEDIA_TYPE& mt, AVCodecParameters* par);

// Factories of the filters (FilterFactory).
HRESULT AsyncReaderCreate(REFCLSID clsid, REFIID iid, void** out);
HRESULT SplitterCreate(REFCLSID clsid, REFIID iid, void** out);
HRESULT VideoDecoderCreate(REFCLSID clsid, REFIID iid, void** out);
HRESULT AudioDecoderCreate(REFCLSID clsid, REFIID iid, void** out);
HRESULT DvSplitterCreate(REFCLSID clsid, REFIID iid, void** out);
HRESULT RendererCreate(REFCLSID clsid, REFIID iid, void** out);
HRESULT DmoWrapperCreate(REFCLSID clsid, REFIID iid, void** out);

// A filter class served under several identifiers: made, told which one it
// is (T::Init), and handed out as `iid`.
template <class T>
HRESULT FilterMake(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<T>* f = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&f);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> hold(f->GetUnknown());
  f->Init(clsid);
  return f->QueryInterface(iid, out);
}

// An enumerator over a list taken when it was made: Skip, Reset and Clone;
// Derived gives Next (the interfaces differ there).
template <class Derived, class Itf, class Item>
class ATL_NO_VTABLE CListEnum : public CComObjectRootEx<CComMultiThreadModel>, public Itf {
 public:
  std::vector<Item> items;
  size_t pos = 0;

  STDMETHODIMP Skip(ULONG n) override {
    const size_t left = items.size() - pos;
    pos += std::min<size_t>(left, n);
    return n <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    pos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Itf** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    CComObject<Derived>* e = nullptr;
    const HRESULT hr = CComObject<Derived>::CreateInstance(&e);
    if (FAILED(hr)) return hr;
    e->items = items;
    e->pos = pos;
    return e->QueryInterface(__uuidof(Itf), reinterpret_cast<void**>(out));
  }
};

// 100-ns units of a stream's time base.
inline int64_t To100ns(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 10000000}); }

}  // namespace caldre::dshow
