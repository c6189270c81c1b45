// Element invoke: views played on their scene, and selection.
#include "scenes/invoke.h"

#include <atomic>
#include <cmath>
#include <cwchar>
#include <new>
#include <vector>

#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <runtime/stringlist.h>
#include <runtime/valuetext.h>

#include "scenes/animation.h"

namespace KScenes {

namespace {

constexpr OLECHAR kSelRestore[] = u"_sel_restore_";
constexpr OLECHAR kSelected[] = u"selected";
constexpr OLECHAR kInvokeState[] = u"_view_invoke_";

double TimeOf(double time) { return std::isfinite(time) && time > 0 ? time : 0; }

// Every element of the subtree that holds a saved selection, in document
// order.
void SelectedCollect(CoElement* element, std::vector<ElementPtr>& out) {
  if (ObjectElementGet(element, kSelRestore, false)) out.emplace_back(element);
  for (ElementPtr& child : element->ElementChildrenGet()) SelectedCollect(child.Get(), out);
}

}  // namespace

std::shared_ptr<SceneInvokeState> SceneInvokeStateGet(CoElement* sceneRoot) {
  if (!sceneRoot) return {};
  // Made and stored under the map's one hold: two threads get the same state.
  return sceneRoot->ObjectsMapValueGetOrCreate<std::shared_ptr<SceneInvokeState>>(
      kInvokeState, nullptr, [] { return std::make_shared<SceneInvokeState>(); });
}

ElementPtr SceneRootOf(CoElement* element) {
  for (ElementPtr at = element ? element->ParentElementGet() : ElementPtr(); at; at = at->ParentElementGet())
    if (at->TypeIs(u"m_scene")) return at;
  return {};
}

namespace {
std::atomic<ViewApplyFn> g_viewApplier{nullptr};
}  // namespace

void ViewApplierSet(ViewApplyFn apply) { g_viewApplier.store(apply, std::memory_order_release); }

HRESULT ViewApply(CoElement* view, CoElement* sceneRoot, const OLECHAR* param, double time) {
  const ViewApplyFn apply = g_viewApplier.load(std::memory_order_acquire);
  return apply ? apply(view, sceneRoot, param, time) : E_NOTIMPL;
}

HRESULT ViewInvokeNext(CoElement* sceneRoot) {
  std::shared_ptr<SceneInvokeState> state = SceneInvokeStateGet(sceneRoot);
  if (!state) return E_UNEXPECTED;
  CritSecGuard g(state->lock.Section());
  while (!state->queue.empty()) {
    const std::u16string path = std::move(state->queue.front());
    state->queue.pop_front();
    ElementPtr view{XMLParse::NodeByPathFind(sceneRoot, path.c_str(), false)};
    if (!view) continue;
    ViewApply(view.Get(), sceneRoot, state->param.c_str(), state->stepTime);
    return S_OK;
  }
  return S_FALSE;
}

HRESULT ElementViewInvoke(CoElement* view, const OLECHAR* param, double time) {
  ElementPtr scene = SceneRootOf(view);
  if (!scene) return E_UNEXPECTED;
  std::shared_ptr<SceneInvokeState> state = SceneInvokeStateGet(scene.Get());
  if (!state) return E_OUTOFMEMORY;
  time = TimeOf(time);
  CritSecGuard g(state->lock.Section());
  state->queue.clear();
  const std::u16string sequence = XMLParse::NodeAttributeStringGet(view, u"on_invoke", u"");
  std::vector<std::u16string> ids;
  if (!sequence.empty() && time > 0) {
    StringList list;
    if (StringListInit(list) && SUCCEEDED(OptionsSplit(sequence.c_str(), list)))
      for (int i = 0; i < list.count && list.items[i]; ++i)
        if (*list.items[i]) ids.emplace_back(list.items[i]);
  }
  if (!ids.empty()) {
    for (const std::u16string& id : ids) state->queue.push_back(u"view::" + id);
    state->queue.push_back(u"view::" + view->NodeNameCopy(false));
    // The whole time for every step: the count the division would use is
    // this view's own queue, which an invoke never fills.
    state->stepTime = time;
    state->param = param ? param : u"";
    ViewInvokeNext(scene.Get());
    return S_FALSE;
  }
  return ViewApply(view, scene.Get(), param, time);
}

HRESULT ElementSelect(CoElement* element, const OLECHAR* param, double time) {
  time = TimeOf(time);
  // 1. The selection flag: -1 toggles.
  int select = -1;
  bool multiple = false;
  if (param && *param) {
    if (std::char_traits<char16_t>::find(param, std::char_traits<char16_t>::length(param), u'=')) {
      XMLParse::XMLNodePtr list = XMLParse::XMLNodePtrFromText(param, 1);
      multiple = XMLParse::NodeAttributeBoolGet(list.Get(), u"multiple_select", false);
      bool found = false;
      const std::u16string flag = XMLParse::NodeAttributeStringGet(list.Get(), u"select", nullptr, &found);
      if (found && !flag.empty()) select = BoolTextParse(flag.c_str()) ? 1 : 0;
    } else {
      select = BoolTextParse(param) ? 1 : 0;
    }
  }
  // 2, 3.
  ElementPtr highlight{XMLParse::NodeByPathFind(element, u"on_select", true)};
  if (!highlight) return E_OUTOFMEMORY;
  bool created = false;
  ElementPtr restore = ObjectElementGet(element, kSelRestore, select != 0, &created);
  // 4, 5.
  if (!restore) return S_FALSE;
  if (!created && select == 1) return S_FALSE;
  if (created) {
    // 6a. The default highlight for the attributes the element has.
    int count = 0;
    highlight->AttributesGetCount(&count);
    if (count == 0) {
      struct Default {
        const OLECHAR* name;
        double value;
      };
      static constexpr Default kHighlight[] = {{u"x", 0}, {u"y", 0},  {u"h", 1},  {u"w", 1},
                                               {u"z", 0}, {u"rh", 0}, {u"rv", 0}, {u"r", 0}};
      for (const Default& d : kHighlight)
        if (XMLParse::NodeAttributeHave(element, d.name) && !XMLParse::NodeAttributeHave(highlight.Get(), d.name))
          XMLParse::NodeAttributeDoubleSet(highlight.Get(), d.name, d.value);
    }
    // 6b. The element's values of the highlighted attributes are kept.
    std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
    highlight->NodeAttributesSnapshot(pairs, nullptr);
    std::vector<const OLECHAR*> names;
    for (const auto& p : pairs) names.push_back(p.name.c_str());
    names.push_back(nullptr);
    element->NodeAttributesCopy(restore.Get(), eKUT_ClearDest, names.data(), nullptr, nullptr);
    // 6c, 6d.
    ElementChangeApply(element, highlight.Get(), time, 0);
    XMLParse::NodeAttributeBoolSet(element, kSelected, true);
    // 6e. One selected element per scene unless several are asked for.
    if (!multiple) {
      std::vector<ElementPtr> selected;
      if (ElementPtr scene = SceneRootOf(element)) SelectedCollect(scene.Get(), selected);
      for (ElementPtr& other : selected)
        if (!ElementSameAs(other.Get(), static_cast<IKElement*>(element)))
          ElementSelect(other.Get(), u"false", time);
    }
    return S_OK;
  }
  // 7. Deselecting: back to the kept values.
  element->ObjectsMapRemove(kSelRestore);
  ElementChangeApply(element, restore.Get(), time, 0);
  XMLParse::NodeAttributeRemove(element, kSelected);
  return S_OK;
}

}  // namespace KScenes
