// Ticker content and ticker items.
#include "draw/ticker.h"

#include <cmath>
#include <mutex>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <scenes/animation.h>
#include <text/ticker.h>
#include <win32/text.h>

#include "draw/textlayout.h"

namespace draw {

namespace {

using KScenes::CoElement;
using KScenes::ElementPtr;

constexpr OLECHAR kTaken[] = u"_bGet_";
const OLECHAR* const kUpdateNames[] = {u"all", u"shift", u"one", u"one_rev", nullptr};
const OLECHAR* const kTimingNames[] = {u"item_delay", u"display_time", u"in_time", u"out_time"};

int IntOf(CoElement* e, const OLECHAR* name, int defaultValue) {
  return XMLParse::NodeAttributeIntGet(e, name, defaultValue);
}
void IntSet(CoElement* e, const OLECHAR* name, int value) { XMLParse::NodeAttributeIntSet(e, name, value); }

// The entry's part: its child of that name, or the entry itself when its
// type is the name.
ElementPtr PartOf(const ElementPtr& entry, const OLECHAR* part) {
  if (!entry) return {};
  ElementPtr child(XMLParse::NodeByPathGet(entry.Get(), part, nullptr, false));
  if (child && child.Get() != entry.Get()) return child;
  return entry->TypeIs(part) ? entry : ElementPtr();
}

// The marker is a plain value: the entry itself as its own named object
// would hold itself for ever.
bool Marked(CoElement* e) { return e->ObjectsMapValueGet<bool>(kTaken); }
void Mark(CoElement* e) { e->ObjectsMapValueSet<bool>(kTaken, true); }

// The item's own timing value, else the content's, else 0.
double TimingOf(CoElement* item, TickerContent& content, const OLECHAR* name) {
  return XMLParse::NodeAttributeDoubleGet(item, name, XMLParse::NodeAttributeDoubleGet(content.node.Get(), name, 0));
}

// The item place's attributes and copies of its children go onto the
// shown element, so that its position, size and show and hide nodes apply.
void ItemAppendCopy(CoElement* item, CoElement* shown) {
  item->NodeAttributesCopy(shown, eKUT_AddNew, nullptr, nullptr, nullptr);
  for (const XMLParse::XMLNodePtr& child : item->NodeChildrenGet()) {
    if (!child || child->IsText()) continue;
    const std::u16string name = child->NodeNameCopy(false);
    XMLParse::XMLNodePtr copy = shown->NodeChildCreateNamed(name.c_str(), -1, nullptr, -1);
    if (copy) child->NodeCopyTo(copy.Get(), true, eKUT_ClearDest, nullptr);
  }
}

}  // namespace

HRESULT TickerContentLoad(TickerContent& content, const OLECHAR* source) {
  ElementPtr temp;
  HRESULT hr = KScenes::ElementCreate(&temp, u"temp", nullptr, u"id");
  if (FAILED(hr)) return hr;
  hr = text::SourceRead(source, temp.Get(), -1);
  if (FAILED(hr)) return hr;
  // The parser makes a document's root element the node itself (its
  // children are the entries); the lines of a text file are its children.
  std::vector<XMLParse::XMLNodePtr> children = temp->NodeChildrenGet();
  std::unique_lock g(content.lock);
  content.entries.clear();
  content.index = 0;
  for (XMLParse::XMLNodePtr& n : children) {
    if (!n || n->IsText()) continue;
    ElementPtr entry(n);
    if (!entry) continue;
    if (XMLParse::XMLNodePtr parent = entry->NodeParentGet()) parent->NodeChildDetach(entry.Get());
    content.entries.push_back(std::move(entry));
  }
  temp->NodeChildrenRemove(nullptr, nullptr);
  content.watched.WatchedFileSet(source);
  return S_OK;
}

bool ContentIndexSet(TickerContent& content, int32_t index, bool wrap, bool* wrapped) {
  std::unique_lock g(content.lock);
  if (wrapped) *wrapped = false;
  if (content.entries.empty()) return false;
  const int64_t next = index < 0 ? int64_t{content.index} + 1 : index;
  if (next >= 0 && next < static_cast<int64_t>(content.entries.size())) {
    content.index = static_cast<int32_t>(next);
    return true;
  }
  if (!wrap) return false;
  content.index = 0;
  if (wrapped) *wrapped = true;
  return true;
}

ElementPtr ContentItemGet(TickerContent& content, const OLECHAR* part, bool advance, bool wrap) {
  if (part && *part) {
    std::unique_lock g(content.lock);  // the markers and the index change together
    const int32_t n = static_cast<int32_t>(content.entries.size());
    if (content.index < 0 || content.index >= n) return {};
    ElementPtr found = PartOf(content.entries[static_cast<size_t>(content.index)], part);
    if (advance && found) {
      if (Marked(found.Get())) {
        found->ObjectsMapRemove(kTaken);
        int32_t next = content.index + 1;
        if (next >= n) {
          if (!wrap) return {};
          next = 0;
        }
        content.index = next;
        found = content.entries[static_cast<size_t>(next)];
        Mark(found.Get());
      } else {
        Mark(found.Get());
      }
    }
    return found;
  }
  ElementPtr found;
  {
    std::shared_lock g(content.lock);
    if (content.index >= 0 && content.index < static_cast<int32_t>(content.entries.size()))
      found = content.entries[static_cast<size_t>(content.index)];
  }
  if (advance && found) ContentIndexSet(content, -1, wrap);
  return found;
}

TickerContentPtr TickerContentPrepare(CoElement* e, double t, bool timed, const OLECHAR* sourceName,
                                      const OLECHAR* contentName) {
  if (!e) return {};
  const std::u16string source = XMLParse::NodeAttributeStringGet(e, sourceName, u"");
  TickerContentPtr content = e->ObjectsMapValueGet<TickerContentPtr>(contentName);
  if (!source.empty()) {
    if (!content) {
      content = std::make_shared<TickerContent>();
      if (FAILED(KScenes::ElementCreate(&content->node, u"ticker", nullptr, u"id"))) return {};
      if (FAILED(TickerContentLoad(*content, source.c_str()))) {
        e->ObjectsMapRemove(contentName);
        return {};
      }
      for (const OLECHAR* name : kTimingNames) {
        bool found = false;
        const double v = XMLParse::NodeAttributeDoubleGet(e, name, 0, &found);
        if (found) XMLParse::NodeAttributeDoubleSet(content->node.Get(), name, v);
      }
      e->ObjectsMapValueSet<TickerContentPtr>(contentName, content);
    } else if (content->watched.Path() != source || content->watched.Changed()) {
      if (FAILED(TickerContentLoad(*content, source.c_str()))) {
        e->ObjectsMapRemove(contentName);
        return {};
      }
    }
  }
  if (!content) return {};
  CoElement* node = content->node.Get();
  if (timed) {
    const double display = std::max(XMLParse::NodeAttributeDoubleGet(e, u"display_time", 3), 0.001);
    int mode = kUpdateAll;
    XMLParse::NodeAttributeEnumIndexGet(e, u"item_update", kUpdateNames, &mode);
    double start = XMLParse::NodeAttributeDoubleGet(node, u"_start_time_", -1);
    if (start < 0) {
      start = t;
      XMLParse::NodeAttributeDoubleSet(node, u"_start_time_", t);
    }
    const double periods = std::trunc((t - start) / display);
    const int n = std::isfinite(periods) ? static_cast<int>(std::clamp(periods, -2e9, 2e9)) : 0;
    const bool wrap = true;
    if (n == IntOf(node, u"_time_pos_", -1)) {
      KScenes::ElementAttributeBoolSet(node, u"_new_", false);
      ContentIndexSet(*content, IntOf(node, u"_last_start_", 0), wrap);
    } else {
      IntSet(node, u"_time_pos_", n);
      const int k = IntOf(node, u"_next_index_", 0);
      const int last = IntOf(node, u"_last_start_", 0);
      const bool single = mode == kUpdateOne || mode == kUpdateOneReverse;
      if (k != 0) {
        if (!single) {
          IntSet(node, u"_show_index_", -1);
          ContentIndexSet(*content, mode == kUpdateShift ? last + 1 : last + k, wrap);
        } else {
          text::ContentIntAdd(node, u"_show_index_", mode == kUpdateOne ? 1 : -1, true, k);
          ContentIndexSet(*content, last + 1, wrap);
        }
      } else {
        IntSet(node, u"_show_index_", single ? 0 : -1);
      }
      {
        std::shared_lock g(content->lock);
        IntSet(node, u"_last_start_", content->index);
      }
      KScenes::ElementAttributeBoolSet(node, u"_new_", true);
    }
    XMLParse::NodeAttributeDoubleSet(node, u"_delay_time_", 0);
    IntSet(node, u"_next_index_", 0);
  } else {
    ContentIndexSet(*content, 0, true);
    IntSet(node, u"_next_index_", -1);
    KScenes::ElementAttributeBoolSet(node, u"_static_", true);
  }
  return content;
}

int ItemsTransitionState(CoElement* e, double t) {
  if (!e) return 0;
  int result = 0;
  bool failed = false;
  for (ElementPtr& child : e->ElementChildrenGet()) {
    if (child->TypeIndexIn(KScenes::kNestedTypes) < 0) continue;
    const int r = ItemsTransitionState(child.Get(), t);
    if (r < 0) failed = true;
    else if (r > 0) result = 1;
  }
  const int own = KScenes::ElementChangeStep(e, t);
  if (failed) return -1;
  return std::max(result, own > 0 ? 1 : 0);
}

ElementPtr DynamicItemUpdate(CoElement* item, double /*t*/, const OLECHAR* part, TickerContent& content,
                             const OLECHAR* dynamicName) {
  if (!item) return {};
  CoElement* node = content.node.Get();
  const OLECHAR* name = dynamicName ? dynamicName : u"dynamic_item";
  bool created = false;
  ElementPtr shown = KScenes::ObjectElementGet(item, name, true, &created);
  if (!shown) return {};
  const bool hasPart = part && *part;
  int k = IntOf(node, u"_next_index_", 0);
  if (!hasPart) text::ContentIntAdd(node, u"_next_index_", 1, true, 0);
  const int s = IntOf(node, u"_show_index_", -2);
  const bool isStatic = XMLParse::NodeAttributeBoolGet(node, u"_static_", false);
  const bool isNew = XMLParse::NodeAttributeBoolGet(node, u"_new_", false);
  if (!((isStatic && created) || (isNew && (s == -1 || k == s)))) return shown;

  const double d = TimingOf(item, content, u"item_delay");
  const double in = TimingOf(item, content, u"in_time");
  const double out = TimingOf(item, content, u"out_time");
  double hideDelay = 0;
  const bool wrap = true;
  if (XMLParse::NodeAttributeBoolGet(item, u"control", false)) {
    ContentItemGet(content, nullptr, true, wrap);
    return {};
  }
  shown->ObjectsMapRemove(nullptr);
  if (out > 0 && !created && XMLParse::NodeAttributeBoolGet(shown.Get(), u"show", true)) {
    ElementPtr clone = KScenes::ObjectElementGet(shown.Get(), u"clone", true);
    if (!clone) return {};
    shown->NodeCopyTo(clone.Get(), true, eKUT_ClearDest, nullptr);
    hideDelay = XMLParse::NodeAttributeDoubleGet(shown.Get(), u"hide_delay_time", 0);
    const double delay = XMLParse::NodeAttributeDoubleGet(node, u"_delay_time_", 0);
    KScenes::ElementChange(clone.Get(), u"show", u"false", out, delay + hideDelay);
    XMLParse::NodeAttributeDoubleSet(node, u"_delay_time_", delay + d * in + hideDelay);
    XMLParse::NodeAttributeBoolSet(clone.Get(), u"_remove_", true);
  }
  // The old entry goes (its clone keeps fading out).
  const XMLParse::XMLNodePtr keptClone = shown->ObjectsMapNodeGet(u"clone");
  shown->NodeChildrenRemove(nullptr, nullptr);
  shown->AttributesRemoveAll();
  const bool nextDefault = !hasPart || item->TypeIs(u"loaded_item");
  const bool advance = XMLParse::NodeAttributeBoolGet(item, u"next", nextDefault);
  ElementPtr entry = ContentItemGet(content, hasPart ? part : nullptr, advance, wrap);
  bool visible = false;
  if (entry) {
    entry->NodeCopyTo(shown.Get(), true, eKUT_ClearDest, nullptr);
    shown->ObjectsMapRemove(kTaken);
    if (keptClone) shown->ObjectsMapNodeSet(u"clone", keptClone);
    if (hasPart) {
      const std::u16string type = XMLParse::NodeAttributeStringGet(shown.Get(), u"item_type", u"");
      if (!type.empty()) {
        shown->NodeTypeSet(type.c_str());
        XMLParse::NodeAttributeRemove(shown.Get(), u"item_type");
      } else {
        shown->NodeTypeSet(XMLParse::NodeAttributeHave(shown.Get(), u"src") ? u"img" : u"text");
      }
    }
    ItemAppendCopy(item, shown.Get());
    visible = true;
  } else if (keptClone) {
    shown->ObjectsMapNodeSet(u"clone", keptClone);
  }
  if (visible && in != 0 && XMLParse::NodeAttributeBoolGet(shown.Get(), u"show", true)) {
    const double d0 = XMLParse::NodeAttributeDoubleGet(node, u"_delay_time_", 0);
    KScenes::ElementAttributeBoolSet(shown.Get(), u"show", false);
    const double showDelay = XMLParse::NodeAttributeDoubleGet(shown.Get(), u"show_delay_time", d0);
    KScenes::ElementChange(shown.Get(), u"show", u"true", in, showDelay + hideDelay);
    XMLParse::NodeAttributeDoubleSet(node, u"_delay_time_", d0 + d * in);
  }
  return shown;
}

bool TickerImageWidthsFit(GLTextLayout& layout) { return layout.PicturesRefresh(); }

}  // namespace draw
