// A stand-in runtime module for the tests: the class KXFactory with the
// interfaces the framework's runtime functions use, served through the
// framework's module start-up. Its side data answers "module" with the path
// of the file it was loaded from, so that a test can tell which search found
// it.
#include <string_view>

#include <atlbase.h>
#include <atlcom.h>

#include "fakeframe.h"
#include "propsstub.h"
#include "runtime/module.h"
#include "runtime/modules.h"
#include "runtime/paths.h"
#include "typelib/classes.h"
#include "typelib/objects.h"

namespace {

using caldre::test::FakeFrame;

class ATL_NO_VTABLE CTestFactory : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CTestFactory, &CLSID_KXFactory>,
                                   public IKXFactory,
                                   public IKXSideData,
                                   public IKXConfig,
                                   public IKXBuffersAllocator,
                                   public caldre::test::PropsNotImplemented<IKProps>,
                                   public IKXFrameService_I {
 public:
  DECLARE_NOT_AGGREGATABLE(CTestFactory)
  DECLARE_REGISTRY_CLASS(u"Test runtime factory", u"Caldre.TestFactory.1", u"Caldre.TestFactory", u"Free")

  BEGIN_COM_MAP(CTestFactory)
  COM_INTERFACE_ENTRY(IKXFactory)
  COM_INTERFACE_ENTRY(IKXSideData)
  COM_INTERFACE_ENTRY(IKXConfig)
  COM_INTERFACE_ENTRY(IKXBuffersAllocator)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXFrameService_I)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    store_ = FakeFrame::Make();
    OLECHAR path[4096];
    ModuleFileNameGet(path, 4096);
    store_->strings[u"module"] = path;
    return S_OK;
  }
  void FinalRelease() {
    if (store_) store_->Release();
  }

  // IKXFactory
  STDMETHODIMP KXFrameMakeLocal(IUnknown* frame, IKXFrame** out, BOOL force) override {
    if (!frame || !out) return E_INVALIDARG;
    FakeFrame* copy = FakeFrame::Make();
    copy->data[u"made_local"] = {0, force ? 2 : 1};
    *out = copy;
    return S_OK;
  }
  STDMETHODIMP KXFrameClone(IUnknown* frame, IKXFrame** out, eKFrameClone type, eKXCC fourcc) override {
    if (!frame || !out) return E_INVALIDARG;
    FakeFrame* copy = FakeFrame::Make();
    copy->data[u"clone_type"] = {0, static_cast<LONGLONG>(type)};
    copy->data[u"clone_fourcc"] = {0, static_cast<LONGLONG>(fourcc)};
    *out = copy;
    return S_OK;
  }
  STDMETHODIMP KXFrameCreateFromMem(const K_AV_PROPS*, const BYTE*, INT, const BYTE*, IKXFrame**, BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXFrameCreateFromFile(BSTR, IKXFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP KXFrameCreatePlain(INT bytes, IKXFrame** out) override {
    if (!out) return E_POINTER;
    FakeFrame* frame = FakeFrame::Make();
    frame->data[u"plain_bytes"] = {0, bytes};
    *out = frame;
    return S_OK;
  }
  STDMETHODIMP KXFrameCreateFromTexture(const K_AV_PROPS*, IUnknown*, INT, const BYTE*, IKXFrame**, BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXFrameCreateFromFields(const K_AV_PROPS*, IUnknown*, IUnknown*, INT, const BYTE*, IKXFrame**,
                                       BSTR) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP KXGetProcessID(DWORD* pid) override {
    *pid = GetCurrentProcessId();
    return S_OK;
  }

  // IKXSideData: the process-wide store.
  STDMETHODIMP KXDataGetByIndex(INT i, BSTR* n, INT* s, LONGLONG* v) override {
    return store_->KXDataGetByIndex(i, n, s, v);
  }
  STDMETHODIMP KXDataGet(BSTR n, INT* s, LONGLONG* v) override { return store_->KXDataGet(n, s, v); }
  STDMETHODIMP KXDataSet(BSTR n, INT s, LONGLONG v) override { return store_->KXDataSet(n, s, v); }
  STDMETHODIMP KXObjGetByIndex(INT i, BSTR* n, IUnknown** o, BOOL l) override {
    return store_->KXObjGetByIndex(i, n, o, l);
  }
  STDMETHODIMP KXObjGet(BSTR n, IUnknown** o, BOOL l) override { return store_->KXObjGet(n, o, l); }
  STDMETHODIMP KXObjSet(BSTR n, IUnknown* o) override { return store_->KXObjSet(n, o); }
  STDMETHODIMP KXStrGetByIndex(INT i, BSTR* n, BSTR* v) override { return store_->KXStrGetByIndex(i, n, v); }
  STDMETHODIMP KXStrGet(BSTR n, BSTR* v) override { return store_->KXStrGet(n, v); }
  STDMETHODIMP KXStrSet(BSTR n, BSTR v) override { return store_->KXStrSet(n, v); }

  // IKXConfig: settings are saved only under "Saved".
  STDMETHODIMP LoadSettings(BSTR key, BSTR* list) override {
    if (!list) return E_POINTER;
    *list = nullptr;
    if (!key || lstrcmpW(key, u"Saved") != 0) return S_FALSE;
    *list = SysAllocString(u"volume=0.5");
    return S_OK;
  }
  STDMETHODIMP SaveSettings(BSTR, BSTR) override { return E_NOTIMPL; }

  // IKXBuffersAllocator: hands the buffer back and notes the flags.
  STDMETHODIMP KXBufferTransferIPC(IKXBuffer* buffer, IKXBuffer** out, eKXTransferFlags flags) override {
    if (!buffer || !out) return E_INVALIDARG;
    store_->data[u"transfer_flags"] = {0, static_cast<LONGLONG>(flags)};
    buffer->AddRef();
    *out = buffer;
    return S_OK;
  }
  STDMETHODIMP KXBufferAllocPacket(const K_STREAM_INFO*, const K_PACKET_INFO*, IUnknown**) override {
    return E_NOTIMPL;
  }

  // IKProps: one property, "gpu_pipeline".
  STDMETHODIMP PropsGet(BSTR name, BSTR* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!name || lstrcmpW(name, u"gpu_pipeline") != 0) return E_INVALIDARG;
    *value = SysAllocString(u"true");
    return S_OK;
  }

  // IKXFrameService_I: plain frames noting their buffer size.
  STDMETHODIMP FrameServiceReserved3() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved4() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved5() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved6() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved7() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceReserved8() override { return E_NOTIMPL; }
  STDMETHODIMP FrameServiceCreate(UINT bytes, INT reserved1, INT reserved2, IKFrame** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (reserved1 || reserved2) return E_INVALIDARG;
    FakeFrame* frame = FakeFrame::Make();
    frame->data[u"service_bytes"] = {0, static_cast<LONGLONG>(bytes)};
    *out = frame;
    return S_OK;
  }
  // Picture files: a frame noting the path and options it was asked for;
  // a path "missing" is not found.
  STDMETHODIMP FrameServiceLoad(BSTR path, IKFrame** out, BSTR options) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!path || std::u16string_view(path) == u"missing") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    FakeFrame* frame = FakeFrame::Make();
    frame->data[u"load_path_length"] = {0, static_cast<LONGLONG>(std::u16string_view(path).size())};
    frame->data[u"load_options_length"] = {0, static_cast<LONGLONG>(options ? std::u16string_view(options).size() : 0)};
    *out = frame;
    return S_OK;
  }

 private:
  FakeFrame* store_ = nullptr;
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KXFactory, CTestFactory)
END_OBJECT_MAP()

class CTestFactoryModule : public CAtlDllModuleT<CTestFactoryModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CTestFactoryModule _AtlModule;

}  // namespace

CALDRE_FRAMEWORK_MODULE(_AtlModule)

// A creation by the module's own file name, made from inside the module:
// the module serves it itself.
extern "C" CALDRE_EXPORT HRESULT TestCreateFromOwnName(IKXFactory** out, BSTR* pathOut) {
  OLECHAR path[4096];
  ModuleFileNameGet(path, 4096);
  return CreateObjectFromModule<IKXFactory>(PathFileNameGet(path), CLSID_KXFactory, out, nullptr, pathOut);
}
