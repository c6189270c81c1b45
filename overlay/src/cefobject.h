// The overlay's browser object (class CoCEFObject): one page of the page
// engine with its handler (handler.h), reached by the overlay through
// IKXBrowser (page loads, HTML text, style sheets, scripts, navigation,
// input, close), IKXProps/IKProps (its own tree, "current_url", "host::"
// names routed to the item under the overlay), IKXSource (the painted page
// as frames) and IKCallback (control events, client events and images for
// the page). Free-threaded, aggregatable, with the free-threaded marshaler.
//
// The page starts on the first operation that needs it (HandlerGet, which
// waits up to 5000 ms for the page's view) and ends with BrowserClose, the
// control event "_on_host_changed_" without an object, or the final
// release; the next operation starts a new one.
//
// Locks: the object lock serialises starting and ending the page; the
// handler, the host and the client callback are each replaced under a slim
// lock of their own, and every reader takes a counted reference (the
// handler by shared pointer), so a close on one thread never frees what
// another thread's call is using. The file watch and the converter have
// locks of their own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <object/kxobjectimpl.h>
#include <object/propsimpl.h>
#include <runtime/synchro.h>
#include <typelib/browser.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/frames.h>
#include <typelib/transport.h>

#include "handler.h"

namespace overlay {

class ATL_NO_VTABLE CCoCEFObject : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CCoCEFObject, &CLSID_CoCEFObject>,
                                   public IKPropsImpl<CCoCEFObject, IKPropsDual>,
                                   public KXRegisteredObject<CCoCEFObject>,
                                   public IKXSource,
                                   public IKCallback,
                                   public IKXBrowser {
 public:
  CCoCEFObject() = default;
  ~CCoCEFObject() = default;

  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  // A class key with InprocServer32 and the framework's type library; no
  // program identifier.
  DECLARE_REGISTRY_CLASS_EX(u"CoCEFObject Class", nullptr, nullptr, u"Free", &LIBID_KorvaneLib, KORVANE_TYPELIB_VERSION,
                            nullptr)

  BEGIN_COM_MAP(CCoCEFObject)
  COM_INTERFACE_ENTRY(IKXBrowser)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKCallback)
  COM_INTERFACE_ENTRY(IKXSource)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKXBrowser ------------------------------------------------------------
  STDMETHOD(BrowserPageLoad)(BSTR _bsFilenameOrUrl) override;
  STDMETHOD(BrowserHtmlDisplay)(BSTR _bsHTMLAsString) override;
  STDMETHOD(BrowserCSSSet)(BSTR _bsCSSAsString) override;
  STDMETHOD(BrowserJavascriptExecute)(BSTR _bsJScriptAsString) override;
  STDMETHOD(BrowserClose)() override;
  STDMETHOD(BrowserCommand)(eKXBrowserCommand _eCommand, BSTR _bsParams) override;
  STDMETHOD(BrowserMouseClick)(const KX_MOUSE_EVENT* _pMouseProps, eKXMouseButtons _eMouseButtons, INT _bMouseUp,
                               INT _nClickCount) override;
  STDMETHOD(BrowserMouseMove)(const KX_MOUSE_EVENT* _pMouseProps, INT _bMouseLeave) override;
  STDMETHOD(BrowserMouseWheel)(const KX_MOUSE_EVENT* _pMouseProps, INT _nDeltaX, INT _nDeltaY) override;
  STDMETHOD(BrowserKeyEvent)(const KX_KEY_EVENT* _pKeyEvent) override;

  // --- IKProps / IKXProps (PropsGet adds "current_url" and "load_progress") ---
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) override;
  HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out);
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);

  // --- IKXSource ---------------------------------------------------------------
  STDMETHOD(KXSourceFormatGet)(K_AV_PROPS* pAVProps) override;
  STDMETHOD(KXSourceFrameGet)(LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) override;
  STDMETHOD(KXSourceFrameGetConverted)(const K_AV_PROPS* pAVProps, LONGLONG llMaxWait, IKXFrame** ppFrame,
                                       BSTR bsPropsList) override;
  STDMETHOD(KXSourceFrameGetByTime)(double dblTime, LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) override;
  STDMETHOD(KXSourceFrameGetByIndex)(INT nIndex, LONGLONG llMaxWait, IKXFrame** ppFrame, BSTR bsPropsList) override;
  STDMETHOD(KXSourceFrameGetConvertedByTime)(const K_AV_PROPS* pAVProps, double dblTime, LONGLONG llMaxWait,
                                             IKXFrame** ppFrame, BSTR bsPropsList) override;
  STDMETHOD(KXSourceFrameGetConvertedByIndex)(const K_AV_PROPS* pAVProps, INT nIndex, LONGLONG llMaxWait,
                                              IKXFrame** ppFrame, BSTR bsPropsList) override;

  // --- IKCallback -----------------------------------------------------------------
  STDMETHOD(OnEvent)(LONGLONG _llCallbackUserData, BSTR _bsChannelID, BSTR _bsEventName, BSTR _bsEventParam,
                     IUnknown* pEventObject) override;
  STDMETHOD(OnFrame)(LONGLONG _llCallbackUserData, BSTR _bsChannelID, IUnknown* pMFrame) override;

  // --- for the handler and the tests -----------------------------------------------
  // The page handler, starting the page when none runs; null when it cannot start.
  std::shared_ptr<KCefHandler> HandlerGet();
  std::shared_ptr<KCefHandler> HandlerPeek();
  // Raises an event to the client callback with this object as event object.
  void EventRaise(const std::u16string& channel, const std::u16string& event, const std::u16string& parameter);
  IUnknown* Identity() { return static_cast<IKXBrowser*>(this); }

 private:
  static HRESULT WINAPI MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
  // The pull behind every IKXSource method.
  HRESULT SourceFrameGet(const K_AV_PROPS* format, LONGLONG maxWait, IKXFrame** out, BSTR hints);
  void FileWatchArm(const std::string& path);
  void FileWatchCheck(KCefHandler& handler);

  CAutoCritSec m_objectLock;  // starting and ending the page
  SRWLOCK m_handlerLock = SRWLOCK_INIT;
  std::shared_ptr<KCefHandler> m_handler;
  SRWLOCK m_hostLock = SRWLOCK_INIT;
  CComPtr<IUnknown> m_host;
  SRWLOCK m_clientLock = SRWLOCK_INIT;
  CComPtr<IKCallback> m_client;
  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;

  // The local page file reloaded when it changes: pulls since the last look
  // (-1: none watched), its last write time and path.
  std::mutex m_watchLock;
  int m_watchState = -1;
  int64_t m_watchTime = 0;
  std::string m_watchPath;

  std::mutex m_converterLock;
  CComPtr<IKXConverter> m_converter;
};

}  // namespace overlay
