// The object part of framework objects: IKObjectImpl<T> gives a class its
// IKObject interface (a name, one state, start and close, the client's
// callbacks, command words, frame grab, virtual capture sources and
// internal objects) over the event part CProxyIKEvents_VB2<T>.
//
// Hooks a class may define (hiding the defaults below):
//   HRESULT ObjectRedirectGet(int operation, IKObject** target);   // S_FALSE: none
//   HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
//   HRESULT OnObjectClose();
//   XMLNodePtr ObjectConfigNodeGet();   // the configuration tree ("on_event.sync")
//   HRESULT ObjectCgCommand(IKVCharGen* cg, const OLECHAR* baseFolder, CoXMLNode* props);
//   bool ObjectSourceIsSender(IUnknown* source);   // an item that sends frames itself
//
// The state lock is re-entrant for its writer: the class steps may call
// operations that take it again on the same thread.
#pragma once

#include <atomic>

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <typelib/chargen.h>
#include <typelib/objects.h>
#include <typelib/playlist.h>

#include "object/commands.h"
#include "object/eventproxy.h"
#include "object/framegrab.h"
#include "object/objerror.h"
#include "object/usage.h"
#include "object/virtualsource.h"

// Operations asked of the redirect hook.
enum ObjectOperation : int {
  kObjectOpNameSet,
  kObjectOpNameGet,
  kObjectOpStart,
  kObjectOpClose,
  kObjectOpStateGet,
  kObjectOpCallbackSet,
  kObjectOpCallbackSetFunc,
  kObjectOpCommandExecute,
  kObjectOpVirtualSourceCreate,
  kObjectOpFrameGet,
  kObjectOpGetInternal,
};

// ObjectGetInternal's creation: a class identifier (or program identifier)
// created with all class contexts while the host's manifest is active.
// E_NOTIMPL for a null or empty type, S_FALSE for any other text.
HRESULT ObjectInternalCreate(const OLECHAR* type, IUnknown** object);

template <class T>
class ATL_NO_VTABLE IKObjectImpl : public IKObject, public CProxyIKEvents_VB2<T> {
 public:
  IKObjectImpl() { m_newFrame = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~IKObjectImpl() {
    m_latestFrame.AtomicPtrClear();
    if (m_newFrame) CloseHandle(m_newFrame);
  }

  // --- hooks (defaults) -------------------------------------------------
  HRESULT ObjectRedirectGet(int, IKObject** target) {
    *target = nullptr;
    return S_FALSE;
  }
  HRESULT OnObjectStart(IUnknown*, CComBSTR&, eKState&) { return S_OK; }
  HRESULT OnObjectClose() { return S_OK; }

  // --- IKObject ----------------------------------------------------------
  STDMETHOD(ObjectNameSet)(BSTR _bsName) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpNameSet, target)) return target->ObjectNameSet(_bsName);
    CComBSTR copy(_bsName);
    CritSecGuard g(m_nameLock.Section());
    m_name.Attach(copy.Detach());
    return S_OK;
  }

  STDMETHOD(ObjectNameGet)(BSTR* _pbsName) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpNameGet, target)) return target->ObjectNameGet(_pbsName);
    if (!_pbsName) return E_POINTER;
    CritSecGuard g(m_nameLock.Section());
    *_pbsName = m_name.Copy();
    return (*_pbsName || !m_name.m_str || !*m_name.m_str) ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHOD(ObjectStart)(IUnknown* _pSource) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpStart, target)) return target->ObjectStart(_pSource);
    CComBSTR name = NameCopy();
    SynchroGuard guard(m_stateLock, true, "ObjectStart");
    eKState state = StateGet();
    if (state > eKS_Closed) return S_FALSE;
    this->EventsReopen();
    CComPtr<IUnknown> source(_pSource);
    CComQIPtr<IKItem> item(_pSource);
    if (item && !SourceIsSender(_pSource)) {
      CComPtr<IUnknown> inner;
      item->ItemInnerGet(&inner);
      source = inner;
    }
    const HRESULT hr = Owner()->OnObjectStart(source, name, state);
    if (FAILED(hr)) {
      static_cast<IKObject*>(Owner())->ObjectClose();  // the state lock is still held (re-entrant)
      StateSet(eKS_Error);
      return hr;
    }
    if (state == eKS_Closed || state == eKS_Error) state = eKS_Running;
    StateSet(state);
    guard.SynchroGuardUnlock();
    CritSecGuard g(m_nameLock.Section());
    m_name.Attach(name.Detach());
    return hr;
  }

  STDMETHOD(ObjectClose)() override {
    this->EventsClosing(true);
    VirtualSourcesRemove();
    SynchroGuard guard(m_stateLock, true, "ObjectClose");
    const HRESULT hr = Owner()->OnObjectClose();
    if (FAILED(hr)) return hr;
    if (StateGet() != eKS_Error) StateSet(eKS_Closed);
    this->EventsClosing(false);
    m_latestFrame.AtomicPtrClear();
    ResetEvent(m_newFrame);
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpClose, target)) return target->ObjectClose();
    return S_OK;
  }

  STDMETHOD(ObjectStateGet)(eKState* _peState) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpStateGet, target)) return target->ObjectStateGet(_peState);
    if (_peState) *_peState = StateGet();
    return S_OK;
  }

  STDMETHOD(ObjectCallbackSet)(IKCallback* _pCallback, LONGLONG _llCallbackUserData) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpCallbackSet, target)) return target->ObjectCallbackSet(_pCallback, _llCallbackUserData);
    return this->EventsCallbackSet(_pCallback, _llCallbackUserData);
  }

  STDMETHOD(ObjectCallbackSetFunc)(LONGLONG _llEventFunc, LONGLONG _llFrameFunc, LONGLONG _llCallbackUserData) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpCallbackSetFunc, target))
      return target->ObjectCallbackSetFunc(_llEventFunc, _llFrameFunc, _llCallbackUserData);
    return this->EventsCallbackSetFunc(_llEventFunc, _llFrameFunc, _llCallbackUserData);
  }

  STDMETHOD(ObjectCommandExecute)(BSTR _bsCommand, BSTR _bsParam, IUnknown* _pParamObject, BSTR* _pbsResult) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpCommandExecute, target))
      return target->ObjectCommandExecute(_bsCommand, _bsParam, _pParamObject, _pbsResult);
    if (!_bsCommand || !*_bsCommand) return E_INVALIDARG;
    this->ObjectEventFire(u"command-execute", _bsCommand, _bsParam, Owner()->GetUnknown(),
                          ConfigBool(u"on_event.sync", false));
    ObjectCommandContext context;
    context.self = Owner()->GetUnknown();
    if constexpr (requires(T* t, IKVCharGen* cg, const OLECHAR* f, CoXMLNode* n) { t->ObjectCgCommand(cg, f, n); }) {
      context.cg = [this](IKVCharGen* cg, const OLECHAR* folder, CoXMLNode* props) {
        return Owner()->ObjectCgCommand(cg, folder, props);
      };
    }
    return ObjectCommandRun(context, _bsCommand, _bsParam, _pParamObject);
  }

  STDMETHOD(ObjectVirtualSourceCreate)(INT _bCreate, BSTR _bsName, BSTR _bsParam) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpVirtualSourceCreate, target))
      return target->ObjectVirtualSourceCreate(_bCreate, _bsName, _bsParam);
    XMLNodePtr root = PropsRoot();
    if (!root) return S_OK;
    if (_bCreate) VirtualSourcesRemove();
    CritSecGuard g(m_nameLock.Section());  // a concurrent rename waits
    VirtualSourcesUpdate(root.Get(), _bCreate != 0, _bsName, _bsParam, m_name.m_str);
    return S_OK;
  }

  STDMETHOD(ObjectFrameGet)(IKFrame** _ppFrame, BSTR _bsParam) override {
    if (!_ppFrame) return E_POINTER;
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpFrameGet, target)) return target->ObjectFrameGet(_ppFrame, _bsParam);
    FrameGrabParams params(_bsParam);
    LONG wait = params.maxWait;
    CComPtr<IKXFrame> frame;
    for (;;) {
      if (params.once) {
        frame.Attach(m_latestFrame.AtomicPtrDetach());
        if (frame) ResetEvent(m_newFrame);
      } else {
        frame.Attach(m_latestFrame.AtomicPtrGet());
      }
      if (frame) break;
      if (wait <= 0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      WaitForSingleObject(m_newFrame, static_cast<DWORD>(wait));
      wait = 0;
    }
    return FrameGrabCopy(frame, params, _ppFrame);
  }

  STDMETHOD(ObjectGetInternal)(BSTR _bsType, IUnknown** _ppObject) override {
    CComPtr<IKObject> target;
    if (Redirect(kObjectOpGetInternal, target)) return target->ObjectGetInternal(_bsType, _ppObject);
    return ObjectInternalCreate(_bsType, _ppObject);
  }

  // --- for the class and the other parts --------------------------------
  eKState StateGet() const { return static_cast<eKState>(m_state.load(std::memory_order_acquire)); }
  void StateSet(eKState state) { m_state.store(static_cast<int32_t>(state), std::memory_order_release); }
  CRWSynchroLiteRW& StateLock() { return m_stateLock; }
  CComBSTR NameCopy() {
    CritSecGuard g(m_nameLock.Section());
    return m_name;
  }

  // Keeps a delivered frame as the latest frame (only a frame with IKXFrame)
  // and signals the new-frame event.
  void LatestFrameStore(IUnknown* frame) {
    if (!frame) return;
    CComQIPtr<IKXFrame> kx(frame);
    if (!kx) return;
    m_latestFrame.AtomicPtrAssign(kx);
    SetEvent(m_newFrame);
  }

  // Unregisters the sources named by "virtual_video" and "virtual_audio"
  // (both registry views) and deletes both properties.
  void VirtualSourcesRemove() {
    XMLNodePtr root = PropsRoot();
    if (root) VirtualSourcesForget(root.Get());
  }

 private:
  T* Owner() { return static_cast<T*>(this); }

  bool Redirect(int operation, CComPtr<IKObject>& target) {
    IKObject* found = nullptr;
    Owner()->ObjectRedirectGet(operation, &found);
    if (!found) return false;
    target.Attach(found);
    return true;
  }
  bool SourceIsSender(IUnknown* source) {
    if constexpr (requires(T* t) { t->ObjectSourceIsSender(source); }) return Owner()->ObjectSourceIsSender(source);
    else return false;
  }
  XMLNodePtr PropsRoot() {
    if constexpr (requires(T* t) { t->PropsRootGet(); }) return Owner()->PropsRootGet();
    else return {};
  }
  bool ConfigBool(const OLECHAR* name, bool defaultValue) {
    XMLNodePtr config;
    if constexpr (requires(T* t) { t->ObjectConfigNodeGet(); }) config = Owner()->ObjectConfigNodeGet();
    else config = PropsRoot();
    return config ? XMLParse::NodeAttributeBoolGet(config.Get(), name, defaultValue) : defaultValue;
  }

  CRWSynchroLiteRW m_stateLock{kSynchroSpinCount};
  std::atomic<int32_t> m_state{eKS_Closed};
  CAutoCritSec m_nameLock;
  CComBSTR m_name;
  CAtomicPtr<IKXFrame> m_latestFrame;
  HANDLE m_newFrame = nullptr;  // manual reset
};
