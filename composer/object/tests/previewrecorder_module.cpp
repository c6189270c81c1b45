// The recording preview of the composer tests, in a module of its own
// registered as KPreview.
#include <atlbase.h>
#include <atlcom.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <object/objectimpl.h>
#include <object/propsimpl.h>
#include <runtime/module.h>
#include <typelib/classes.h>

#include "previewrecorder.h"

namespace {

std::mutex g_logLock;
std::u16string g_log;

void Log(const std::u16string& entry) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_log += entry;
  g_log += u'\n';
}

std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

class ATL_NO_VTABLE CPreviewRecorder : public CComObjectRootEx<CComMultiThreadModel>,
                                       public CComCoClass<CPreviewRecorder, &CLSID_KPreview>,
                                       public IKObjectImpl<CPreviewRecorder>,
                                       public IKPropsImpl<CPreviewRecorder, IKPropsDual>,
                                       public IConnectionPointContainerImpl<CPreviewRecorder>,
                                       public IKPreview,
                                       public IPreviewRecorder {
 public:
  DECLARE_REGISTRY_CLASS(u"Composer Test Preview", nullptr, nullptr, u"Free")

  BEGIN_COM_MAP(CPreviewRecorder)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IPreviewRecorder)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CPreviewRecorder)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct() {
    Log(u"create");
    return S_OK;
  }

  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) override {
    Log(u"props:" + Text(_bsPropName) + u"=" + Text(_bsPropValue));
    if (Text(_bsPropValue) == kRecorderRefusedValue) return kRecorderRefused;
    return IKPropsImpl<CPreviewRecorder, IKPropsDual>::PropsSet(_bsPropName, _bsPropValue);
  }
  HRESULT OnObjectStart(IUnknown* source, CComBSTR&, eKState& state) {
    Log(source ? u"start:source" : u"start");
    state = eKS_Running;
    return S_OK;
  }
  HRESULT OnObjectClose() {
    Log(u"close");
    return S_OK;
  }

  // --- IKPreview ---------------------------------------------------------------
  STDMETHOD(PreviewEnable)(BSTR c, INT a, INT v) override {
    Log(u"enable:" + Text(c) + u":" + Number(a) + u":" + Number(v));
    return S_OK;
  }
  STDMETHOD(PreviewWindowSet)(BSTR c, LONGLONG w) override {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(w));
    Log(u"window:" + Text(c) + u":" + std::u16string(text, text + std::char_traits<char>::length(text)));
    return S_OK;
  }
  STDMETHOD(PreviewFullScreen)(BSTR, INT, INT) override { return S_FALSE; }
  STDMETHOD(PreviewIsFullScreen)(BSTR, INT* f, INT* d) override {
    if (f) *f = 1;
    if (d) *d = 2;
    return S_OK;
  }
  STDMETHOD(PreviewAudioVolumeSet)(BSTR, INT, DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(PreviewAudioVolumeGet)(BSTR, INT, DOUBLE* a) override {
    if (a) *a = -6.0;
    return S_OK;
  }
  STDMETHOD(PreviewSetCursor)(BSTR, eKCursorType) override { return S_OK; }
  STDMETHOD(PreviewIsEnabled)(BSTR, INT* a, INT* v) override {
    if (a) *a = 0;
    if (v) *v = 1;
    return S_OK;
  }
  STDMETHOD(PreviewWindowSetVB6)(BSTR, LONG) override {
    Log(u"vb6-not-forwarded");
    return E_UNEXPECTED;
  }

  // --- IPreviewRecorder -------------------------------------------------------------
  STDMETHOD(RecorderLogGet)(BSTR* out) override {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(g_logLock);
    *out = SysAllocStringLen(g_log.data(), static_cast<UINT>(g_log.size()));
    return S_OK;
  }
  STDMETHOD(RecorderLogClear)() override {
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.clear();
    return S_OK;
  }

 private:
  static std::u16string Number(int v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
  }
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_KPreview, CPreviewRecorder)
END_OBJECT_MAP()

class CPreviewRecorderModule : public ATL::CAtlDllModuleT<CPreviewRecorderModule> {
 public:
  DECLARE_OBJECT_MAP(ObjectMap)
};

CPreviewRecorderModule _AtlModule;

}  // namespace

CALDRE_FRAMEWORK_MODULE(_AtlModule)
