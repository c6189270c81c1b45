// The HTML page overlay: the plug-in object a host puts into a playlist's or
// mixer's plug-in chain (IKPlugin) or calls as a frame processor
// (IKXProcess). It keeps the page's properties, passes page operations to
// its one browser object (class CoCEFObject, created on demand in this
// process) and blends the browser's newest page picture into every frame
// that passes, at the placement rectangle, with the opacity "dst.alpha" and
// the border "dst.border_width" / "dst.border_color".
//
// Locks: the object lock (re-entrant) serialises creating, reaching and
// closing the browser object and whole page loads; the frame path only
// tries it. The browser pointer itself is read under its holder's lock, so
// property routing never waits for a page load. Placement, the running-
// object-table record and the last page frame have locks of their own.
#pragma once

#include <atomic>
#include <string>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <object/kxobjectimpl.h>
#include <object/propsimpl.h>
#include <object/server.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <typelib/browser.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/objects.h>
#include <typelib/transport.h>

#include "placement.h"

namespace overlay {

// The registry key of the overlay's stored defaults (HKEY_CURRENT_USER).
inline constexpr OLECHAR kOverlayRegistryKey[] = u"Software\\Korvane\\HTMLOverlay";

class ATL_NO_VTABLE CCoKXOverlayHTML : public IKXProcess,
                                       public CComCoClass<CCoKXOverlayHTML, &CLSID_KXOverlayHTML>,
                                       public IKPluginRedir<CCoKXOverlayHTML>,
                                       public IConnectionPointContainerImpl<CCoKXOverlayHTML>,
                                       public IKXObjectImpl<CCoKXOverlayHTML, IKXObject>,
                                       public KXRegisteredObject<CCoKXOverlayHTML>,
                                       public IKPropsImpl<CCoKXOverlayHTML, IKPropsDual>,
                                       public IKCallback,
                                       public IKXBrowser,
                                       public CComObjectRootEx<CComMultiThreadModel> {
 public:
  CCoKXOverlayHTML();
  ~CCoKXOverlayHTML() override;

  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  // Program identifiers, InprocServer32, its type library and application.
  // (Literal texts: the manifest entry is made from them at compile time.)
  DECLARE_REGISTRY_CLASS_EX(u"KXOverlayHTML Class", u"KXOverlayHTML.KXOverlayHTML.1", u"KXOverlayHTML.KXOverlayHTML",
                            u"Free", &LIBID_KXOverlayHTMLLib, nullptr, &APPID_KXOverlayHTML)

  BEGIN_COM_MAP(CCoKXOverlayHTML)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKXProcess)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKCallback)
  COM_INTERFACE_ENTRY(IKXBrowser)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery)
  END_COM_MAP()

  // Clients advise their IKEvents sinks at the one IKEventsEvent point.
  BEGIN_CONNECTION_POINT_MAP(CCoKXOverlayHTML)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKXProcess: the frame path ------------------------------------------
  STDMETHOD(ProcessFrame)(IKXFrame* _pFrameIn, IKXFrame** _ppFrameOut, INT* _pnFramesRest, BSTR _bsPropsList) override;

  // --- IKXObject ----------------------------------------------------------
  eKState KXStateCurrent() { return eKS_Running; }
  HRESULT KXStateInfoGet(BSTR* info);
  STDMETHOD(KXClose)() override;

  // --- IKProps / IKXProps (PropsSet; the rest are the property part's) -----
  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) override;
  HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out);

  // --- IKCallback ------------------------------------------------------------
  STDMETHOD(OnEvent)(LONGLONG _llCallbackUserData, BSTR _bsChannelID, BSTR _bsEventName, BSTR _bsEventParam,
                     IUnknown* pEventObject) override;
  STDMETHOD(OnFrame)(LONGLONG _llCallbackUserData, BSTR _bsChannelID, IUnknown* pMFrame) override;

  // --- IKXBrowser -------------------------------------------------------------
  STDMETHOD(BrowserPageLoad)(BSTR _bsURL) override;
  STDMETHOD(BrowserHtmlDisplay)(BSTR _bsHtml) override;
  STDMETHOD(BrowserCSSSet)(BSTR _bsCSS) override;
  STDMETHOD(BrowserJavascriptExecute)(BSTR _bsScript) override;
  STDMETHOD(BrowserClose)() override;
  STDMETHOD(BrowserCommand)(eKXBrowserCommand _eCommand, BSTR _bsParams) override;
  STDMETHOD(BrowserMouseClick)(const KX_MOUSE_EVENT* _pMouseProps, eKXMouseButtons _eMouseButtons, INT _bMouseUp,
                               INT _nClickCount) override;
  STDMETHOD(BrowserMouseMove)(const KX_MOUSE_EVENT* _pMouseProps, INT _bMouseLeave) override;
  STDMETHOD(BrowserMouseWheel)(const KX_MOUSE_EVENT* _pMouseProps, INT _nDeltaX, INT _nDeltaY) override;
  STDMETHOD(BrowserKeyEvent)(const KX_KEY_EVENT* _pKeyEvent) override;

  // --- for the tests and the other parts -------------------------------------
  // The browser object asked for Q, created first when `create` is set and
  // none is held. E_FAIL when creation fails, E_UNEXPECTED when none is held.
  template <class Q>
  HRESULT BrowserObjectGet(bool create, Q** out) {
    return BrowserObjectGetAs(create, __uuidof(Q), reinterpret_cast<void**>(out));
  }
  HRESULT BrowserObjectGetAs(bool create, REFIID iid, void** out);
  bool BrowserObjectHeld();
  // Registers (true) or revokes (false) the overlay in the running-object
  // table under its sender name.
  HRESULT RunningObjectRegister(bool doRegister);
  DWORD RunningObjectCookie() { return m_rotCookie.load(std::memory_order_acquire); }
  std::u16string RunningObjectNameMake();
  Placement& PlacementGet() { return m_placement; }
  IUnknown* Identity() { return static_cast<IKPlugin*>(this); }
  bool PlacementMarkGet() const { return m_placementChanged.load(); }
  bool OptionsMarkGet() const { return m_optionsChanged.load(); }

 private:
  static HRESULT WINAPI MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
  static DWORD WINAPI PageLoadWork(LPVOID context);
  static DWORD WINAPI CreateWork(LPVOID context);
  void PageLoadRun();
  // The delivery loop of a forwarded operation: up to 5 attempts while the
  // browser answers with a connection loss; creation from the second
  // attempt (or every attempt with `createAlways`).
  template <class F>
  HRESULT Deliver(bool createAlways, HRESULT noObject, F&& call);
  // Lets go of the browser object (ExternalObjectClose, 1000 ms, a server
  // process stopped); the caller closed it or lost it.
  void HolderClose();
  CComPtr<IUnknown> BrowserPeek();
  bool CropToolActive();
  void CropDrag(const KX_MOUSE_EVENT& mapped, bool up);
  HRESULT BrowserSourceTryGet(IKXSource** source);

  // Running-object-table record.
  CAutoCritSec m_rotLock;
  std::u16string m_rotName;
  std::atomic<DWORD> m_rotCookie{0};

  // Addresses (under the object lock).
  CComBSTR m_lastLoaded;
  CComBSTR m_requested;

  // The browser object (its IKXBrowser), with the module path it is created
  // from: replaced under both the object lock and the holder's own lock,
  // read under either.
  ExternalObjectHolder m_holder;

  Placement m_placement;
  CAutoCritSec m_objectLock;
  std::atomic<bool> m_placementChanged{false};
  std::atomic<bool> m_optionsChanged{false};
  std::atomic<double> m_cropStart[2] = {0.0, 0.0};
  std::atomic<double> m_cropEnd[2] = {0.0, 0.0};

  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;
  CAtomicPtr<IKXFrame> m_lastFrame;
  OLECHAR m_audioBufferName[32] = {};
};

// Whether an answer means that the browser object's server has gone.
inline bool IsConnectionLoss(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
}

// The module's application entry: AppID\{id} = "KXOverlayHTML" and
// AppID\KXOverlayHTML.DLL with AppID = {id} (the key AppID is never removed).
HRESULT OverlayAppRegistryUpdate(BOOL bRegister);

// Copies the node's attributes (not its children) to the target's
// properties: IKXProps::PropsSet, else IKAttributes::AttributesStringSet.
void PropsCopyToObject(CoXMLNode* node, IUnknown* target);

// Turns a premultiplied BGRA picture into straight alpha in place.
void BgraUnpremultiply(BYTE* bytes, int32_t width, int32_t height, int32_t rowBytes);

}  // namespace overlay
