// The parts of an object that wraps one inner object (a playlist item):
// IKObject forwarded to the inner object, and the plug-in chain that is
// either the item's own or the inner object's.
//
// What the class supplies:
//   IUnknown* ItemInnerGet();   // the inner object with a reference, or null
// and optionally the item's additions around the forwarded calls:
//   HRESULT ItemOnStarted(HRESULT innerResult);   // after a successful inner start
//   void ItemBeforeClose();                       // breaks and deck stop before the inner close
//   HRESULT ItemOnClosed(HRESULT innerResult);    // after a successful inner close
//   HRESULT ItemHostFrameGet(IKFrame** frame, BSTR param);  // E_NOTIMPL: ask the inner object
#pragma once

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>

#include "object/pluginsimpl.h"

template <class T>
class ATL_NO_VTABLE IKObjectItemImpl : public IKObject {
 public:
  STDMETHOD(ObjectNameSet)(BSTR _bsName) override {
    return Forward([&](IKObject* o) { return o->ObjectNameSet(_bsName); });
  }
  STDMETHOD(ObjectNameGet)(BSTR* _pbsName) override {
    return Forward([&](IKObject* o) { return o->ObjectNameGet(_pbsName); });
  }
  STDMETHOD(ObjectStart)(IUnknown* _pSource) override {
    const HRESULT hr = Forward([&](IKObject* o) { return o->ObjectStart(_pSource); });
    if (FAILED(hr)) return hr;
    if constexpr (requires(T* t) { t->ItemOnStarted(hr); }) return Owner()->ItemOnStarted(hr);
    else return hr;
  }
  STDMETHOD(ObjectClose)() override {
    CComPtr<IKObject> inner = Inner();
    if (!inner) return E_NOINTERFACE;
    if constexpr (requires(T* t) { t->ItemBeforeClose(); }) Owner()->ItemBeforeClose();
    const HRESULT hr = inner->ObjectClose();
    if (FAILED(hr)) return hr;
    if constexpr (requires(T* t) { t->ItemOnClosed(hr); }) return Owner()->ItemOnClosed(hr);
    else return hr;
  }
  STDMETHOD(ObjectStateGet)(eKState* _peState) override {
    return Forward([&](IKObject* o) { return o->ObjectStateGet(_peState); });
  }
  STDMETHOD(ObjectCallbackSet)(IKCallback* _pCallback, LONGLONG _llCallbackUserData) override {
    return Forward([&](IKObject* o) { return o->ObjectCallbackSet(_pCallback, _llCallbackUserData); });
  }
  STDMETHOD(ObjectCallbackSetFunc)(LONGLONG _llEventFunc, LONGLONG _llFrameFunc, LONGLONG _llCallbackUserData) override {
    return Forward([&](IKObject* o) { return o->ObjectCallbackSetFunc(_llEventFunc, _llFrameFunc, _llCallbackUserData); });
  }
  STDMETHOD(ObjectCommandExecute)(BSTR _bsCommand, BSTR _bsParam, IUnknown* _pParamObject, BSTR* _pbsResult) override {
    return Forward([&](IKObject* o) { return o->ObjectCommandExecute(_bsCommand, _bsParam, _pParamObject, _pbsResult); });
  }
  STDMETHOD(ObjectVirtualSourceCreate)(INT _bCreate, BSTR _bsName, BSTR _bsParam) override {
    return Forward([&](IKObject* o) { return o->ObjectVirtualSourceCreate(_bCreate, _bsName, _bsParam); });
  }
  STDMETHOD(ObjectFrameGet)(IKFrame** _ppFrame, BSTR _bsParam) override {
    if constexpr (requires(T* t, IKFrame** f, BSTR p) { t->ItemHostFrameGet(f, p); }) {
      const HRESULT hr = Owner()->ItemHostFrameGet(_ppFrame, _bsParam);
      if (hr != E_NOTIMPL) return hr;
    }
    return Forward([&](IKObject* o) { return o->ObjectFrameGet(_ppFrame, _bsParam); });
  }
  STDMETHOD(ObjectGetInternal)(BSTR _bsType, IUnknown** _ppObject) override {
    return Forward([&](IKObject* o) { return o->ObjectGetInternal(_bsType, _ppObject); });
  }

 private:
  T* Owner() { return static_cast<T*>(this); }
  CComPtr<IKObject> Inner() {
    CComPtr<IUnknown> inner;
    inner.Attach(Owner()->ItemInnerGet());
    CComQIPtr<IKObject> object(inner);
    return CComPtr<IKObject>(object);
  }
  template <class Call>
  HRESULT Forward(Call&& call) {
    CComPtr<IKObject> inner = Inner();
    return inner ? call(inner) : E_NOINTERFACE;
  }
};

// The item's plug-in chain: with "plugins.internal" true (read at every
// call from the item's own tree) the item's own list; otherwise the inner
// object's IKPlugins (E_NOINTERFACE without one). PluginsQueryInterface
// always searches the item's own list.
template <class T>
class ATL_NO_VTABLE IKPluginsItemImpl : public IKPluginsImpl<T, IKPlugins_I> {
  using Base = IKPluginsImpl<T, IKPlugins_I>;

 public:
  STDMETHOD(PluginsGetCount)(INT* _pnCount) override {
    return Route([&](IKPlugins* p) { return p->PluginsGetCount(_pnCount); },
                 [&] { return Base::PluginsGetCount(_pnCount); });
  }
  STDMETHOD(PluginsGetByIndex)(INT _nIndex, IUnknown** _ppPlugin, LONGLONG* _pllUserData) override {
    return Route([&](IKPlugins* p) { return p->PluginsGetByIndex(_nIndex, _ppPlugin, _pllUserData); },
                 [&] { return Base::PluginsGetByIndex(_nIndex, _ppPlugin, _pllUserData); });
  }
  STDMETHOD(PluginsAdd)(IUnknown* _pPlugin, LONGLONG _llUserData) override {
    return Route([&](IKPlugins* p) { return p->PluginsAdd(_pPlugin, _llUserData); },
                 [&] { return Base::PluginsAdd(_pPlugin, _llUserData); });
  }
  STDMETHOD(PluginsRemove)(IUnknown* _pPlugin) override {
    return Route([&](IKPlugins* p) { return p->PluginsRemove(_pPlugin); },
                 [&] { return Base::PluginsRemove(_pPlugin); });
  }
  STDMETHOD(PluginsAddVB6)(IUnknown* _pPlugin, LONG _lUserData) override {
    return Route([&](IKPlugins* p) { return p->PluginsAddVB6(_pPlugin, _lUserData); },
                 [&] { return Base::PluginsAddVB6(_pPlugin, _lUserData); });
  }
  STDMETHOD(PluginsGetByIndexVB6)(INT _nIndex, IUnknown** _ppPlugin, LONG* _plUserData) override {
    return Route([&](IKPlugins* p) { return p->PluginsGetByIndexVB6(_nIndex, _ppPlugin, _plUserData); },
                 [&] { return Base::PluginsGetByIndexVB6(_nIndex, _ppPlugin, _plUserData); });
  }
  STDMETHOD(PluginsReorder)(IUnknown* _pPlugin, INT _nOrderChange) override {
    return Route([&](IKPlugins* p) { return p->PluginsReorder(_pPlugin, _nOrderChange); },
                 [&] { return Base::PluginsReorder(_pPlugin, _nOrderChange); });
  }

 private:
  T* Owner() { return static_cast<T*>(this); }
  bool Internal() {
    XMLNodePtr root = Owner()->PropsRootGet();
    return root && XMLParse::NodeAttributeBoolGet(root.Get(), u"plugins.internal", false);
  }
  template <class Forward, class Own>
  HRESULT Route(Forward&& forward, Own&& own) {
    if (Internal()) return own();
    CComPtr<IUnknown> inner;
    inner.Attach(Owner()->ItemInnerGet());
    CComQIPtr<IKPlugins> plugins(inner);
    return plugins ? forward(plugins) : E_NOINTERFACE;
  }
};
