// CComDSEnum<Accessor, Interface>: the DirectShow enumerator semantics (Next,
// Skip, Reset, Clone and the out-of-sync state) over an accessor that fetches
// the item at a position. An accessor gives
//
//   typedef ... ItemType;               // the enumerated pointer type
//   typedef ... SourceType;             // what it reads (held counted)
//   HRESULT AccessorInit(SourceType*);  // E_INVALIDARG for a null source; holds
//                                       // the source's GetUnknown() counted
//   HRESULT Get(LONG position, ItemType* item);  // S_OK an item, S_FALSE none,
//                                                // VFW_E_ENUM_OUT_OF_SYNC, an error
//   static void FreeItem(ItemType item);
//   and copies (Clone copies the accessor).
//
// CMediaTypesAccessor<T> enumerates a pin's one current media type (T gives
// `const AM_MEDIA_TYPE* CurrentMediaType()`); CPinAccessor<T> a filter's pins
// (T gives `HRESULT PinAt(LONG index, IPin** pin)`: S_FALSE past the end).
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <utility>

#include "dshow/mediatype.h"

template <class T>
class CMediaTypesAccessor {
 public:
  typedef AM_MEDIA_TYPE* ItemType;
  typedef T SourceType;

  HRESULT AccessorInit(T* pin) {
    if (!pin) return E_INVALIDARG;
    m_hold = pin->GetUnknown();
    m_pin = pin;
    return S_OK;
  }
  HRESULT Get(LONG position, ItemType* item) {
    *item = nullptr;
    if (position != 0) return S_FALSE;
    const AM_MEDIA_TYPE* type = m_pin->CurrentMediaType();
    if (!MediaTypeIsSet(type)) return S_FALSE;
    *item = MediaTypeCreateCopy(type);
    return *item ? S_OK : E_FAIL;
  }
  static void FreeItem(ItemType item) { MediaTypeDelete(item); }

 protected:
  CComPtr<IUnknown> m_hold;  // the pin's COM identity, counted
  T* m_pin = nullptr;
};

template <class T>
class CPinAccessor {
 public:
  typedef IPin* ItemType;
  typedef T SourceType;

  HRESULT AccessorInit(T* filter) {
    if (!filter) return E_INVALIDARG;
    m_hold = filter->GetUnknown();
    m_filter = filter;
    return S_OK;
  }
  HRESULT Get(LONG position, ItemType* item) {
    *item = nullptr;
    return m_filter->PinAt(position, item);
  }
  static void FreeItem(ItemType item) {
    if (item) item->Release();
  }

 protected:
  CComPtr<IUnknown> m_hold;  // the filter's COM identity, counted
  T* m_filter = nullptr;
};

template <class Accessor, class Interface>
class ATL_NO_VTABLE CComDSEnumImpl : public Accessor, public Interface {
 public:
  typedef typename Accessor::ItemType ItemType;

  STDMETHOD(Next)(ULONG count, ItemType* items, ULONG* fetched) override {
    if (!items) return E_POINTER;
    if (!fetched && count > 1) return E_INVALIDARG;
    if (m_outOfSync) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG n = 0;
    HRESULT hr = S_OK;
    while (n < count) {
      hr = this->Get(m_position, &items[n]);
      if (hr != S_OK) break;
      ++n;
      ++m_position;
    }
    if (FAILED(hr)) {
      m_position -= static_cast<LONG>(n);
      for (ULONG i = 0; i < n; ++i) {
        Accessor::FreeItem(items[i]);
        items[i] = ItemType();
      }
      if (hr == VFW_E_ENUM_OUT_OF_SYNC) m_outOfSync = true;
      return hr;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }

  STDMETHOD(Skip)(ULONG count) override {
    if (m_outOfSync) return VFW_E_ENUM_OUT_OF_SYNC;
    const HRESULT hr = Probe(count == 0 ? m_position : m_position + static_cast<LONG>(count) - 1);
    if (SUCCEEDED(hr)) m_position += static_cast<LONG>(count);
    return hr;
  }

  STDMETHOD(Reset)() override {
    m_position = 0;
    m_outOfSync = false;
    return S_OK;
  }

  LONG Position() const { return m_position; }
  void PositionSet(LONG position) { m_position = position; }

 protected:
  // Fetches and drops the item at a position.
  HRESULT Probe(LONG position) {
    ItemType item{};
    const HRESULT hr = this->Get(position, &item);
    if (hr == S_OK) Accessor::FreeItem(item);
    if (hr == VFW_E_ENUM_OUT_OF_SYNC) m_outOfSync = true;
    return hr;
  }

  LONG m_position = 0;
  bool m_outOfSync = false;
};

template <class Accessor, class Interface>
class ATL_NO_VTABLE CComDSEnum : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComDSEnumImpl<Accessor, Interface> {
 public:
  BEGIN_COM_MAP(CComDSEnum)
  COM_INTERFACE_ENTRY(Interface)
  END_COM_MAP()

  // A new enumerator over `source` at `position`, handed out as Interface
  // with one reference.
  static HRESULT Create(typename Accessor::SourceType* source, LONG position, Interface** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!source) return E_INVALIDARG;
    CComObject<CComDSEnum>* e = nullptr;
    HRESULT hr = CComObject<CComDSEnum>::CreateInstance(&e);
    if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_OUTOFMEMORY;
    CComPtr<Interface> hold(static_cast<Interface*>(e));
    hr = e->AccessorInit(source);
    if (FAILED(hr)) return hr;
    e->m_position = position;
    *out = hold.Detach();
    return S_OK;
  }

  STDMETHOD(Clone)(Interface** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (this->m_outOfSync) return VFW_E_ENUM_OUT_OF_SYNC;
    const HRESULT hr = this->Probe(this->m_position);
    if (FAILED(hr)) return hr;
    CComObject<CComDSEnum>* e = nullptr;
    if (FAILED(CComObject<CComDSEnum>::CreateInstance(&e))) return E_OUTOFMEMORY;
    CComPtr<Interface> hold(static_cast<Interface*>(e));
    static_cast<Accessor&>(*e) = static_cast<const Accessor&>(*this);
    e->m_position = this->m_position;
    *out = hold.Detach();
    return S_OK;
  }
};
