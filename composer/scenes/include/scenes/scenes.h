// The composer's scenes: an ordered list of scene roots ("m_scene" elements)
// under unique IDs (with case), one of them active once there is any.
// SceneList is the list with its operations; IKScenesImpl<T> gives the
// composer IKScenes and its own IKElements, which forward to the active
// scene's root under the scenes lock.
//
// The owner T offers (optional, found by name):
//   void SceneActiveNotify(CoElement* root, bool active)   after activation changes
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <typelib/composer.h>

#include "scenes/element.h"

namespace KScenes {

class SceneList {
 public:
  // Hooks of the owner (run under the writer lock).
  using Notify = void (*)(void* owner, CoElement* root, bool active);
  void NotifySet(void* owner, Notify notify) {
    owner_ = owner;
    notify_ = notify;
  }

  HRESULT ScenesGetCount(INT* count);
  HRESULT ScenesGetByIndex(INT index, BSTR* id, IKElements** scene);
  HRESULT ScenesGet(BSTR id, IKElements** scene);
  HRESULT ScenesAdd(BSTR description, BSTR* id, IKElements** scene);
  HRESULT ScenesRemove(BSTR id);
  HRESULT ScenesActiveGet(BSTR* id, INT* index, IKElements** scene);
  HRESULT ScenesActiveSet(BSTR id, BSTR params);
  HRESULT ScenesElementGetByPos(DOUBLE x, DOUBLE y, LONG returnHidden, IKElement** element);

  // The active root (a reference of the caller's own; empty when none).
  ElementPtr ActiveSceneGet();
  // The same with the lock held by the caller.
  ElementPtr ActiveSceneGetLocked() const { return active_; }
  // The active root itself, for as long as the caller holds the lock (only
  // a holder of the writer lock changes it): no reference taken.
  CoElement* ActiveSceneLocked() const { return active_.Get(); }
  // The roots in order with their IDs.
  std::vector<std::pair<std::u16string, ElementPtr>> ScenesSnapshot();
  std::shared_mutex& Lock() { return lock_; }

  // For a whole scene set read at once, with the writer lock held: empty the
  // list (no notice), enter a scene under a unique ID from `name`, activate
  // the scene of an ID (false when there is none).
  void ClearLocked() {
    scenes_.clear();
    active_ = ElementPtr();
  }
  HRESULT SceneEnterLocked(XMLParse::CoXMLNode* content, const std::u16string& name);
  // The same for a root made beforehand (SceneRootMake, or an "m_scene"
  // element read for it), which is taken over as it is: no copy.
  HRESULT SceneAdoptLocked(const ElementPtr& root, const std::u16string& name);
  // A new scene root ("m_scene" element with the ID attribute "id") holding
  // a copy of the content (none: empty); no lock needed.
  static HRESULT SceneRootMake(XMLParse::CoXMLNode* content, ElementPtr* root);
  bool ActivateLocked(const std::u16string& id);
  const std::vector<std::pair<std::u16string, ElementPtr>>& ScenesLocked() const { return scenes_; }

  // Fills a new root with the default layers.
  static void SceneDefaultsSet(CoElement* root);

 private:
  HRESULT SceneCreate(XMLParse::CoXMLNode* content, BSTR* id, IKElements** scene);  // writer lock held
  HRESULT SceneInsert(const ElementPtr& root, BSTR* id, IKElements** scene);         // writer lock held
  void Activate(const ElementPtr& root);                                  // writer lock held
  int IndexOf(std::u16string_view id) const;

  std::shared_mutex lock_;
  std::vector<std::pair<std::u16string, ElementPtr>> scenes_;
  ElementPtr active_;
  void* owner_ = nullptr;
  Notify notify_ = nullptr;
};

template <class T>
class ATL_NO_VTABLE IKScenesImpl : public IKScenes, public IKElements {
 public:
  IKScenesImpl() {
    // The owner is reached when a scene changes, after its construction.
    m_scenes.NotifySet(this, [](void* part, CoElement* root, bool active) {
      if constexpr (requires(T* t) { t->SceneActiveNotify(root, active); })
        static_cast<T*>(static_cast<IKScenesImpl*>(part))->SceneActiveNotify(root, active);
    });
  }

  STDMETHOD(ScenesGetCount)(INT* _pnCount) override { return m_scenes.ScenesGetCount(_pnCount); }
  STDMETHOD(ScenesGetByIndex)(INT _nIndex, BSTR* _pbsSceneID, IKElements** _ppScene) override {
    return m_scenes.ScenesGetByIndex(_nIndex, _pbsSceneID, _ppScene);
  }
  STDMETHOD(ScenesGet)(BSTR _bsSceneID, IKElements** _ppScene) override {
    return m_scenes.ScenesGet(_bsSceneID, _ppScene);
  }
  STDMETHOD(ScenesAdd)(BSTR _bsDescription, BSTR* _pbsSceneID, IKElements** _ppScene) override {
    return m_scenes.ScenesAdd(_bsDescription, _pbsSceneID, _ppScene);
  }
  STDMETHOD(ScenesRemove)(BSTR _bsSceneID) override { return m_scenes.ScenesRemove(_bsSceneID); }
  STDMETHOD(ScenesActiveGet)(BSTR* _pbsSceneID, INT* _pnIndex, IKElements** _ppScene) override {
    return m_scenes.ScenesActiveGet(_pbsSceneID, _pnIndex, _ppScene);
  }
  STDMETHOD(ScenesActiveSet)(BSTR _bsSceneID, BSTR _bsParam) override {
    return m_scenes.ScenesActiveSet(_bsSceneID, _bsParam);
  }
  STDMETHOD(ScenesElementGetByPos)(DOUBLE _dblX, DOUBLE _dblY, LONG _bReturnHidden, IKElement** _ppElement) override {
    return m_scenes.ScenesElementGetByPos(_dblX, _dblY, _bReturnHidden, _ppElement);
  }

  // The active scene's top-level elements (S_FALSE without an active scene).
  STDMETHOD(ElementsGetCount)(INT* _pnCount) override {
    return Forward([&](CoElement* r) { return r->CoElement::ElementsGetCount(_pnCount); });
  }
  STDMETHOD(ElementsGetByIndex)(INT _nIndex, IKElement** _ppElement) override {
    return Forward([&](CoElement* r) { return r->CoElement::ElementsGetByIndex(_nIndex, _ppElement); });
  }
  STDMETHOD(ElementsGetByID)(BSTR _bsElementID, IKElement** _ppElement) override {
    return Forward([&](CoElement* r) { return r->CoElement::ElementsGetByID(_bsElementID, _ppElement); });
  }
  STDMETHOD(ElementsAdd)(BSTR _bsNewID, BSTR _bsType, BSTR _bsDescription, IKElement** _ppElement,
                         DOUBLE _dblTimeForChange) override {
    return Forward([&](CoElement* r) {
      return r->CoElement::ElementsAdd(_bsNewID, _bsType, _bsDescription, _ppElement, _dblTimeForChange);
    });
  }
  STDMETHOD(ElementsMediaAdd)(BSTR _bsNewID, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam,
                              IKElement** _ppElement, DOUBLE _dblTimeForChange) override {
    return Forward([&](CoElement* r) {
      return r->CoElement::ElementsMediaAdd(_bsNewID, _pExternOrRef, _bsPath, _bsParam, _ppElement, _dblTimeForChange);
    });
  }

  ElementPtr ActiveSceneGet() { return m_scenes.ActiveSceneGet(); }
  SceneList& ScenesListGet() { return m_scenes; }

 private:
  // The call on the active root under the scenes lock, which keeps the
  // root in the list (and alive) for as long as the call runs. The calls
  // name the element's own methods (an element is never derived from): no
  // look at the root's table of methods.
  template <class Call>
  HRESULT Forward(Call&& call) {
    std::shared_lock<std::shared_mutex> g(m_scenes.Lock());
    CoElement* root = m_scenes.ActiveSceneLocked();
    if (!root) return S_FALSE;
    return call(root);
  }

 protected:
  SceneList m_scenes;
};

}  // namespace KScenes
