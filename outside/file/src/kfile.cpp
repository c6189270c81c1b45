// KFile's creator: the composer module's file source with auto start off.
#include "kfile.h"

#include <typelib/internal.h>
#include <typelib/nodes.h>
#include <typelib/objects.h>

namespace kfile {

HRESULT WINAPI CFileCreator::CreateInstance(void* outer, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CComPtr<IKSourceFactory_I> factory;
  HRESULT hr = CoCreateInstance(CLSID_KSourceFactory_I, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKSourceFactory_I),
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> source;
  if (FAILED(hr = factory->FactoryFileSourceCreate(&source))) return hr;
  CComQIPtr<IKProps> props(source);
  if (!props) return E_NOINTERFACE;
  if (FAILED(hr = props->PropsSet(CComBSTR(u"object::auto_start"), CComBSTR(u"false")))) return hr;
  return source->QueryInterface(riid, ppv);
}

}  // namespace kfile
