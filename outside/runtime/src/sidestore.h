// Named side data as a COM interface: the base of every object of the module
// that keeps a store of its own (packets, and the store object that a frame
// hands out for the empty object name), and the reading of another object's
// store through its interface.
#pragma once

#include <mutex>

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/frames.h>

#include "sidedata.h"

namespace kxrt {

// IKXSideData over a SideData under a lock. A class adds it to its bases and
// its interface map; reads past the last item answer
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
class SideDataItf : public IKXSideData {
 public:
  STDMETHODIMP KXDataGetByIndex(INT nIndex, BSTR* pbsName, INT* pcbData, LONGLONG* pllData) override;
  STDMETHODIMP KXDataGet(BSTR bsName, INT* pcbData, LONGLONG* pllData) override;
  STDMETHODIMP KXDataSet(BSTR bsName, INT cbData, LONGLONG llData) override;
  STDMETHODIMP KXObjGetByIndex(INT nIndex, BSTR* pbsName, IUnknown** ppObject, BOOL bMakeLocal) override;
  STDMETHODIMP KXObjGet(BSTR bsName, IUnknown** ppObject, BOOL bMakeLocal) override;
  STDMETHODIMP KXObjSet(BSTR bsName, IUnknown* pObject) override;
  STDMETHODIMP KXStrGetByIndex(INT nIndex, BSTR* pbsName, BSTR* pbsValue) override;
  STDMETHODIMP KXStrGet(BSTR bsName, BSTR* pbsValue) override;
  STDMETHODIMP KXStrSet(BSTR bsName, BSTR bsValue) override;

  // Copies every item into another store (objects with a new reference).
  void CopyTo(SideData* into);

 protected:
  ~SideDataItf();
  std::mutex sideLock_;
  SideData side_;
};

// The items of a frame's store as an object of their own (a copy made when
// it is asked for). Setting it on another frame under the empty name merges
// its items into that frame's store.
class ATL_NO_VTABLE CKXSideDataStore : public CComObjectRootEx<CComMultiThreadModel>, public SideDataItf {
 public:
  DECLARE_NOT_AGGREGATABLE(CKXSideDataStore)
  BEGIN_COM_MAP(CKXSideDataStore)
  COM_INTERFACE_ENTRY(IKXSideData)
  END_COM_MAP()

  // A new store (one reference for the caller) filled by `fill`.
  template <class Fill>
  static HRESULT Create(Fill fill, IUnknown** out) {
    CComObject<CKXSideDataStore>* p = nullptr;
    HRESULT hr = CComObject<CKXSideDataStore>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    {
      std::lock_guard<std::mutex> lock(p->sideLock_);
      fill(&p->side_);
    }
    hr = p->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(out));
    p->Release();
    return hr;
  }
};

// Reads every data item, string and object of another object's store
// through IKXSideData (by index, until a read fails) into `into`.
HRESULT SideDataRead(IUnknown* object, SideData* into);

}  // namespace kxrt
