// The media object of the transport tests: the proxy part (with its sender,
// source, packer and format parts) over the property part. T is the test's
// own class, which adds its hooks.
#pragma once

#include "transport/proxy.h"
#include "transporttest.h"

namespace ttest {

template <class T>
class ATL_NO_VTABLE CMediaObjectBase : public CComObjectRootEx<CComMultiThreadModel>,
                                       public IKPropsImpl<T, IKPropsDual>,
                                       public IKProxyImpl2<T> {
 public:
  BEGIN_COM_MAP(CMediaObjectBase)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKFormat)
  END_COM_MAP()
  void FinalRelease() { MediaObjectStop(); }
  // Stops the packer and lets the receivers go.
  void MediaObjectStop() {
    this->PackerStop();
    this->SenderDisconnectAll();
  }
  // A new object with "rate_control" 0.
  static CComPtr<CComObject<T>> Make() {
    CComObject<T>* o = nullptr;
    CComObject<T>::CreateInstance(&o);
    CComPtr<CComObject<T>> p(o);
    p->Set(u"rate_control", u"0");
    return p;
  }
  void Set(const char16_t* name, const char16_t* value) { this->PropsSet(CComBSTR(name), CComBSTR(value)); }
  std::u16string Stat(const char16_t* name) {
    return XMLParse::NodeAttributeStringGet(this->StatisticsNodeGet().Get(), name, u"<none>");
  }
};

}  // namespace ttest
