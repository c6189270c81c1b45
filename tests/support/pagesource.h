// IKXSource with every pull but the converted one answering E_NOTIMPL: the
// page sources of the overlay's tests and benchmark derive from it and
// supply KXSourceFrameGetConverted.
#pragma once

#include <typelib/transport.h>

namespace caldre::test {

class KXSourceStubs : public IKXSource {
 public:
  STDMETHODIMP KXSourceFormatGet(K_AV_PROPS*) override { return E_NOTIMPL; }
  STDMETHODIMP KXSourceFrameGet(LONGLONG, IKXFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXSourceFrameGetByTime(double, LONGLONG, IKXFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXSourceFrameGetByIndex(INT, LONGLONG, IKXFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXSourceFrameGetConvertedByTime(const K_AV_PROPS*, double, LONGLONG, IKXFrame**, BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXSourceFrameGetConvertedByIndex(const K_AV_PROPS*, INT, LONGLONG, IKXFrame**, BSTR) override {
    return E_NOTIMPL;
  }

 protected:
  ~KXSourceStubs() = default;
};

}  // namespace caldre::test
