// The ten property methods of IKProps (or IKXProps, the same slots)
// answering E_NOTIMPL, for classes that implement only the ones they need
// (a stand-in that answers "object_name", test classes): a class derives
// from PropsNotImplemented<IKProps> instead of IKProps and overrides the
// rest.
#pragma once

#include <oaidl.h>

#include "typelib/objects.h"

template <class Props>
class PropsNotImplemented : public Props {
 public:
  STDMETHODIMP PropsSet(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP PropsGet(BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsGetCount(BSTR, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsGetByIndex(BSTR, INT, BSTR*, BSTR*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsRemove(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP PropsInfoGet(BSTR, eKInfoType, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionGetCount(BSTR, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionGetByIndex(BSTR, INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionSetByIndex(BSTR, INT) override { return E_NOTIMPL; }
  STDMETHODIMP PropsOptionGet(BSTR, INT*, BSTR*, BSTR*) override { return E_NOTIMPL; }

 protected:
  ~PropsNotImplemented() = default;
};
