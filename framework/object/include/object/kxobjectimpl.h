// The parts of frame-level framework objects, the classes that have no
// IKObject (capture and playout plug-ins, the HTML overlay):
//
//   IKXObjectImpl<T, I>     IKXObject (state, the client's callbacks, internal
//                           objects, close) over the event part
//                           CProxyIKEvents_VB2<T> (three connection points,
//                           the event queue and its hidden event window)
//   KXRegisteredObject<T>   the class's defaults stored in the registry (or
//                           the runtime's settings store), loaded over the
//                           defaults the constructor set
//   IKPluginRedir<T>        IKPlugin forwarded to the class's frame processor
//                           (T::ProcessFrame, the IKXProcess method)
//
// Hooks a class may define (found by name; the defaults are below):
//   eKState KXStateCurrent();             // the state KXStateGet reports
//   HRESULT KXStateInfoGet(BSTR* info);   // its extra text
// and, as overrides of the interface, KXInternalGet and KXClose.
#pragma once

#include <atomic>

#include <atlbase.h>
#include <objbase.h>

#include <proptree/nodepath.h>
#include <proptree/regconfig.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>

#include "object/eventproxy.h"

template <class T, class I = IKXObject>
class ATL_NO_VTABLE IKXObjectImpl : public I, public CProxyIKEvents_VB2<T> {
 public:
  // --- IKXObject -----------------------------------------------------------
  // The state when asked for, and the extra text when asked for (by default
  // a copy of the property "object_name", null when it is absent). S_OK.
  STDMETHOD(KXStateGet)(eKState* _peState, BSTR* _pbsInfo) override {
    if (_peState) {
      if constexpr (requires(T* t) { t->KXStateCurrent(); }) *_peState = Owner()->KXStateCurrent();
      else *_peState = KXStateValue();
    }
    if (_pbsInfo) {
      *_pbsInfo = nullptr;
      if constexpr (requires(T* t, BSTR* b) { t->KXStateInfoGet(b); }) {
        Owner()->KXStateInfoGet(_pbsInfo);
      } else if constexpr (requires(T* t) { t->PropsRootGet(); }) {
        XMLNodePtr root = Owner()->PropsRootGet();
        bool found = false;
        std::u16string name =
            root ? XMLParse::NodeAttributeStringGet(root.Get(), u"object_name", nullptr, &found) : std::u16string();
        if (found) *_pbsInfo = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
      }
    }
    return S_OK;
  }

  // Replaces the client's IKCallback (a reference taken on the new one, the
  // old one released) and the user data under the event part's lock.
  STDMETHOD(KXCallbackSet)(IKCallback* _pCallback, LONGLONG _llCallbackUserData) override {
    return this->EventsCallbackSet(_pCallback, _llCallbackUserData);
  }

  // Replaces the client's function pair and the user data under that lock.
  STDMETHOD(KXCallbackSetFunc)(LONGLONG _llEventFunc, LONGLONG _llFrameFunc, LONGLONG _llCallbackUserData) override {
    return this->EventsCallbackSetFunc(_llEventFunc, _llFrameFunc, _llCallbackUserData);
  }

  // No internal objects unless the class has some.
  STDMETHOD(KXInternalGet)(BSTR, IUnknown**) override { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }

  // The class's close; the default has nothing to end.
  STDMETHOD(KXClose)() override { return S_OK; }

  // --- for the class -------------------------------------------------------
  // Opens event delivery (the class's FinalConstruct calls it): raises are
  // queued and delivered from then on.
  void KXEventsOpen() { this->EventsReopen(); }
  // Closes event delivery: raisers waiting now go on, later raises queue
  // nothing.
  void KXEventsClose() {
    this->EventsClosing(true);
    this->EventsClosing(false);
  }

  // The state of the default KXStateGet (eKS_Closed until the class sets one).
  eKState KXStateValue() const { return static_cast<eKState>(m_kxState.load(std::memory_order_acquire)); }
  void KXStateValueSet(eKState state) { m_kxState.store(static_cast<int32_t>(state), std::memory_order_release); }

 private:
  T* Owner() { return static_cast<T*>(this); }

  std::atomic<int32_t> m_kxState{eKS_Closed};
};

// The class's defaults kept in the registry: values under the key (and
// root) the class names replace the defaults its constructor set in the
// property tree. The runtime's settings store, when it knows the key, is
// read first (LoadFromRegistry). T must offer PropsRootGet() (the property
// part).
template <class T>
class KXRegisteredObject {
 public:
  // Loads the stored values of `key` below `root` into the property root,
  // each replacing the attribute of the same name; with `dottedNames`, names
  // with "." become "::" paths; with `writeBack` the merged values are stored
  // again. A missing key changes nothing. S_OK, E_UNEXPECTED without a tree.
  HRESULT RegisteredDefaultsLoad(const OLECHAR* key, HKEY root = HKEY_CURRENT_USER, bool writeBack = false,
                                 bool dottedNames = false) {
    XMLNodePtr props = static_cast<T*>(this)->PropsRootGet();
    if (!props || !key) return E_UNEXPECTED;
    return XMLParse::LoadFromRegistry(props.Get(), root, key, writeBack, dottedNames);
  }
  // Stores the property root's attributes under the key.
  HRESULT RegisteredDefaultsSave(const OLECHAR* key, HKEY root = HKEY_CURRENT_USER) {
    XMLNodePtr props = static_cast<T*>(this)->PropsRootGet();
    if (!props || !key) return E_UNEXPECTED;
    return XMLParse::RegistryWriteBack(props.Get(), root, key, nullptr);
  }
};

// IKPlugin over a frame processor: a plug-in chain's frames go to
// T::ProcessFrame(IKXFrame* in, IKXFrame** out, INT* rest, BSTR props).
//
// OnMediaReceive: a frame that is no IKXFrame answers E_NOINTERFACE; the
// processor's failure is returned; when the chain asks for a result, the
// processor's result frame, else (nothing done, S_FALSE) the input frame
// itself, is the result; S_OK. A null frame is passed on as null and leaves
// the result place as it was. OnMediaEnd and OnMediaFlush do nothing.
template <class T>
class ATL_NO_VTABLE IKPluginRedir : public IKPlugin {
 public:
  STDMETHOD(OnMediaReceive)(LONGLONG, IUnknown*, IKFrame* _pFrame, IKFrame** _ppFrameRes) override {
    CComPtr<IKXFrame> input;
    if (_pFrame) {
      HRESULT hr = _pFrame->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&input));
      if (FAILED(hr) || !input) return E_NOINTERFACE;
    }
    CComPtr<IKXFrame> output;
    HRESULT hr = static_cast<T*>(this)->ProcessFrame(input, _ppFrameRes ? &output : nullptr, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    if (_ppFrameRes) {
      IKXFrame* result = output ? output.p : input.p;
      if (result) {
        IKFrame* frame = nullptr;
        hr = result->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(&frame));
        if (FAILED(hr)) return hr;
        *_ppFrameRes = frame;
      }
    }
    return S_OK;
  }
  STDMETHOD(OnMediaEnd)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHOD(OnMediaFlush)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
};
