// Reference counting and interface answers shared by the endpoint objects.
#pragma once

#include <atomic>

#include <unknwn.h>

namespace caldre::audio::detail {

// Counts references for an object that implements one interface I (and
// IUnknown); created with one reference.
template <class I>
class ComObject : public I {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(I))) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Creates the audio client of an endpoint (client.cpp).
class Backend;
struct EndpointInfo;
HRESULT AudioClientCreate(std::shared_ptr<Backend> backend, const EndpointInfo& endpoint, IAudioClient** out);

}  // namespace caldre::audio::detail
