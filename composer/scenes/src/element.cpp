// Scene elements: the element object, its creation and the tree helpers.
#include "scenes/element.h"

#include <typeinfo>

#include <cstdio>
#include <cwchar>

#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <proptree/persist.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>

namespace KScenes {

const OLECHAR* const kReservedSubNodes[] = {u"attributes_info", u"on_show", u"on_hide", u"on_select", u"add",
                                            u"set",             u"vary",    u"br",      u"b",         u"tab",
                                            u"up",              u"lo",      u"font",    u"i",         nullptr};
const OLECHAR* const kNoElementChildrenTypes[] = {u"text", u"crawl", u"roll", nullptr};

// --- ElementPtr ------------------------------------------------------------------------

ElementPtr::ElementPtr(CoElement* element, bool addRef)
    : XMLParse::XMLNodePtr(static_cast<XMLParse::CoXMLNode*>(element), addRef) {}

ElementPtr::ElementPtr(const XMLParse::XMLNodePtr& node)
    : XMLParse::XMLNodePtr(dynamic_cast<CoElement*>(node.Get()) ? node : XMLParse::XMLNodePtr()) {}

CoElement* ElementPtr::Get() const { return static_cast<CoElement*>(XMLParse::XMLNodePtr::Get()); }

// --- creation ------------------------------------------------------------------------------

XMLParse::CoXMLNode* CoElement::NodeMakeSameKind() const { return new (std::nothrow) CoElement(); }

HRESULT ElementCreate(ElementPtr* out, const OLECHAR* name, CoElement* parent, const OLECHAR* naming) {
  if (!out) return E_POINTER;
  XMLParse::XMLNodePtr holder;
  const HRESULT hr = XMLParse::NodeCreateMade(&holder, new (std::nothrow) CoElement(), name, parent, naming);
  *out = ElementPtr(holder);
  return hr;
}

// --- IUnknown -----------------------------------------------------------------------------

STDMETHODIMP CoElement::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IKElement)) ||
      IsEqualGUID(iid, __uuidof(IKAttributes)))
    *object = static_cast<IKElement*>(this);
  else if (IsEqualGUID(iid, __uuidof(IKElements)))
    *object = static_cast<IKElements*>(this);
  else if (IsEqualGUID(iid, __uuidof(IKPersist)))
    *object = static_cast<IKPersist*>(this);
  else if (IsEqualGUID(iid, __uuidof(IKNode)))
    *object = static_cast<IKNode*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

// --- the element's own helpers ----------------------------------------------------------

namespace {
bool ReservedSubNode(CoElement* element);
}  // namespace

bool CoElement::IsElementChild() { return !IsText() && !ReservedSubNode(this); }

std::vector<ElementPtr> CoElement::ElementChildrenGet() {
  std::vector<ElementPtr> out;
  if (TypeIndexIn(kNoElementChildrenTypes) >= 0) return out;
  for (XMLParse::XMLNodePtr& n : NodeChildrenGet()) {
    ElementPtr e(n);
    if (e && e->IsElementChild()) out.push_back(std::move(e));
  }
  return out;
}

ElementPtr CoElement::ParentElementGet() { return ElementPtr(NodeParentGet()); }

// --- helpers --------------------------------------------------------------------------------

std::u16string ElementNameUnique(CoElement* parent, const OLECHAR* base, bool zeroSuffix) {
  const std::u16string b = base ? base : u"";
  auto taken = [&](const std::u16string& name) {
    return parent && parent->NodeChildByName(name.c_str(), -1, 0);
  };
  std::u16string candidate = zeroSuffix ? b + u"_000" : b;
  for (int n = 1; taken(candidate); ++n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", n);
    candidate = b + u"_" + std::u16string(digits, digits + std::char_traits<char>::length(digits));
  }
  return candidate;
}

bool ElementPathGet(CoElement* element, std::u16string* path, CoElement* stop) {
  if (!element || !path || element->IsText()) return false;
  std::vector<std::u16string> names;
  ElementPtr at(element);
  while (at && at.Get() != stop) {
    ElementPtr parent = at->ParentElementGet();
    if (!parent) break;  // a scene root is not part of the path
    names.push_back(at->NodeNameCopy());
    at = parent;
  }
  if (names.empty()) return false;
  std::u16string text;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!text.empty()) text += u"::";
    text += *it;
  }
  *path = std::move(text);
  return true;
}

namespace {

bool EqualNoCase(std::u16string_view a, const OLECHAR* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    OLECHAR x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<OLECHAR>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<OLECHAR>(y + 32);
    if (x != y) {
      if (x < 128 && y < 128) return false;
      return _wcsicmp(std::u16string(a).c_str(), b) == 0;  // beyond ASCII: the platform's rule
    }
  }
  return i == a.size() && !b[i];
}

bool InTypeList(std::u16string_view type, const OLECHAR* const* list) {
  if (!list) return false;
  for (; *list; ++list)
    if (EqualNoCase(type, *list)) return true;
  return false;
}

// The type keys of a name list; `unkeyed` when an entry's key cannot stand
// for it (beyond ASCII), so that every element is compared in full.
struct TypeKeys {
  std::vector<uint32_t> keys;
  bool unkeyed = false;
  explicit TypeKeys(const OLECHAR* const* list) {
    for (; list && *list; ++list) {
      const uint32_t k = XMLParse::CoXMLNode::NodeTypeKeyOf(*list);
      if (k == 0) unkeyed = true;
      keys.push_back(k);
    }
  }
  // False only when the type cannot be in the list.
  bool MayHold(uint32_t key) const {
    if (keys.empty()) return false;
    if (key == 0 || unkeyed) return true;
    for (uint32_t k : keys)
      if (k == key) return true;
    return false;
  }
};

// A type among the reserved sub-node names: the type key rules out most
// types without the node lock or a copy of the name.
bool ReservedSubNode(CoElement* element) {
  static const TypeKeys keys(kReservedSubNodes);
  return keys.MayHold(element->NodeTypeKeyGet()) && element->TypeIndexIn(kReservedSubNodes) >= 0;
}

CoElement* AsElement(XMLParse::CoXMLNode* node) {
  if (typeid(*node) == typeid(CoElement)) return static_cast<CoElement*>(node);
  return dynamic_cast<CoElement*>(node);
}

// One walk: each element's type key is compared without a lock, and only a
// type that may be listed is read (under its node lock) and compared in
// full; children are visited under the parent's child lock, which a node
// without children is not asked for. Paths are made only for what is
// collected: the names of the elements on the way down are appended to one
// path buffer when something below them is collected first (each read once
// under its node lock), and the collected element's own name is read under
// the hold that compared its type.
struct TypeWalk {
  const OLECHAR* const* types;
  const OLECHAR* const* skip;
  TypeKeys typeKeys, skipKeys;
  // What is collected, each element with a reference taken while its
  // parent's child lock was held; handed over to the caller's list at the
  // end in one piece (its holders are made once, not moved as it grows).
  struct Found {
    std::vector<std::pair<std::u16string, CoElement*>> items;
    size_t handed = 0;
    ~Found() {
      for (size_t i = handed; i < items.size(); ++i) items[i].second->Release();
    }
  } found;
  // The start's path (empty without a prefix), then the names of
  // chain[0..named) (the elements below the start on the way down);
  // ends[i] is the buffer's length after chain[i]'s name.
  std::u16string path;
  size_t base = 0;
  std::vector<CoElement*> chain;
  std::vector<size_t> ends;
  size_t named = 0;
  std::u16string own;  // the name of the element being collected

  void Append(std::u16string_view name) {
    if (!path.empty()) path += u"::";
    path += name;
  }
  // Appends the names of the chain's elements above `e` still missing.
  void AncestorsName() {
    for (; named + 1 < chain.size(); ++named) {
      CoElement* c = chain[named];
      std::lock_guard<std::recursive_mutex> n(c->NodeLock());
      Append(c->NodeNameViewLocked(false));
      ends.push_back(path.size());
    }
  }
  // Collects `e` under the name `own` kept while its type was compared
  // (its path: the start's own for the start itself). No node lock is held:
  // the ancestors' names are read under their locks one at a time.
  void Collect(CoElement* e) {
    e->AddRef();
    if (found.items.empty()) found.items.reserve(32);
    if (chain.empty()) {
      found.items.emplace_back(path, e);
      return;
    }
    AncestorsName();
    const size_t at = path.size();
    Append(own);
    found.items.emplace_back(path, e);
    path.resize(at);
  }
  void Leave() {
    chain.pop_back();
    if (named > chain.size()) {
      named = chain.size();
      ends.resize(named);
      path.resize(named ? ends.back() : base);
    }
  }

  // False for a child the walk passes over without a look at it: a text
  // node, or an element neither listed nor with children to enter.
  bool Entered(XMLParse::CoXMLNode* node, int depth) const {
    if (node->IsText()) return false;
    const uint32_t key = node->NodeTypeKeyGet();
    return typeKeys.MayHold(key) || skipKeys.MayHold(key) || (depth != 1 && node->ChildCountHint() != 0);
  }

  int Visit(CoElement* e, int depth) {
    int count = 0;
    const uint32_t key = e->NodeTypeKeyGet();
    const bool maySkip = skipKeys.MayHold(key), mayWant = typeKeys.MayHold(key);
    if (maySkip || mayWant) {
      bool wanted = false;
      {
        std::lock_guard<std::recursive_mutex> g(e->NodeLock());
        const std::u16string_view type = e->NodeNameViewLocked(true);
        if (maySkip && InTypeList(type, skip)) return 0;
        wanted = mayWant && InTypeList(type, types);
        if (wanted) own.assign(e->NodeNameViewLocked(false));
      }
      if (wanted) {
        Collect(e);
        ++count;
      }
    }
    if (depth == 0 || e->ChildCountHint() == 0) return count;
    std::lock_guard<std::recursive_mutex> g(e->ChildLock());
    const int n = e->ChildCountLocked();
    // The children's first cache lines (kind, type key, child count) are
    // asked for at once instead of one after the other.
    for (int i = 0; i < n; ++i) __builtin_prefetch(e->ChildAtLocked(i).Get());
    for (int i = 0; i < n; ++i) {
      XMLParse::CoXMLNode* node = e->ChildAtLocked(i).Get();
      if (!Entered(node, depth)) continue;
      CoElement* child = AsElement(node);
      if (!child) continue;
      chain.push_back(child);
      count += Visit(child, depth - 1);
      Leave();
    }
    return count;
  }
};

}  // namespace

int ElementsCollectByType(CoElement* element, const OLECHAR* const* types,
                          std::vector<std::pair<std::u16string, ElementPtr>>& out, int depth,
                          const OLECHAR* const* skip, const OLECHAR* prefix) {
  if (!element || !types || element->IsText()) return 0;
  std::u16string path;
  if (prefix) path = *prefix ? std::u16string(prefix) + u"::" + element->NodeNameCopy() : element->NodeNameCopy();
  const size_t base = path.size();
  TypeWalk walk{types, skip, TypeKeys(types), TypeKeys(skip), {}, std::move(path), base, {}, {}, 0, {}};
  const int count = walk.Visit(element, depth);
  auto& items = walk.found.items;
  out.reserve(out.size() + items.size());
  for (auto& [p, e] : items) {
    out.emplace_back(std::move(p), ElementPtr(e, false));
    ++walk.found.handed;
  }
  return count;
}

ElementPtr ObjectElementGet(CoElement* element, const OLECHAR* name, bool create, bool* created) {
  if (created) *created = false;
  if (!element || !name) return {};
  if (!create) return ElementPtr(element->ObjectsMapNodeGet(name));
  uint8_t made = 0;
  const std::u16string type = element->TypeGet();
  XMLParse::XMLNodePtr node = element->ObjectsMapValueGetOrCreate<XMLParse::XMLNodePtr>(name, &made, [&] {
    ElementPtr fresh;
    ElementCreate(&fresh, type.c_str(), element, element->NamingAttribute());
    return XMLParse::XMLNodePtr(fresh);
  });
  if (created) *created = made != 0;
  return ElementPtr(node);
}

bool ObjectsRemoveExcept(CoElement* element, const OLECHAR* const* remove, const OLECHAR* const* keep) {
  return element && element->ObjectsMapRemoveExcept(remove, keep);
}

bool ObjectsRemoveExceptDeep(CoElement* element, const OLECHAR* const* remove, const OLECHAR* const* keep) {
  if (!element) return false;
  bool removed = ObjectsRemoveExcept(element, remove, keep);
  std::lock_guard<std::recursive_mutex> g(element->ChildLock());
  for (int i = 0; i < element->ChildCountLocked(); ++i) {
    ElementPtr child(element->ChildAtLocked(i));
    if (child) removed |= ObjectsRemoveExceptDeep(child.Get(), remove, keep);
  }
  return removed;
}

void ObjectRemoveDeep(CoElement* element, const OLECHAR* name) {
  if (!element) return;
  element->ObjectsMapRemove(name);
  std::lock_guard<std::recursive_mutex> g(element->ChildLock());
  for (int i = 0; i < element->ChildCountLocked(); ++i) {
    ElementPtr child(element->ChildAtLocked(i));
    if (child) ObjectRemoveDeep(child.Get(), name);
  }
}

bool ElementTextSet(CoElement* element, const OLECHAR* text) {
  if (!element) return false;
  return element->NodeTextSet(text ? text : u"");
}

HRESULT ElementApplyXml(CoElement* element, const OLECHAR* name, const OLECHAR* text, bool clearObjects) {
  if (!element) return E_INVALIDARG;
  std::u16string id;
  const bool keepId = !element->IsText() && element->NamingAttribute() && element->HasBaseName();
  if (keepId) id = element->NodeNameCopy();
  if (name && *name) {
    XMLParse::NodeAttributeStringSet(element, name, text ? text : u"");
  } else {
    const OLECHAR* t = text ? text : u"";
    const bool equals = StringFindUnquoted(t, u'=') != nullptr;
    const bool xml = StringFindUnquoted(t, u'<') != nullptr;
    if (!*t) {
      element->NodeClear(false);
    } else if (xml) {
      if (FAILED(XMLParse::NodeParseText(element, t))) return E_INVALIDARG;
    } else if (equals) {
      if (!XMLParse::NodeAttributesParse(element, t, nullptr, false, eKUT_Update, true)) return E_INVALIDARG;
    } else {
      ElementTextSet(element, t);
    }
    if (clearObjects) element->ObjectsMapRemove(nullptr);
  }
  if (keepId && !id.empty() && !element->HasBaseName())
    XMLParse::NodeAttributeStringSet(element, element->NamingAttribute(), id.c_str());
  return S_OK;
}

bool ElementAttributeBoolSet(CoElement* element, const OLECHAR* path, bool value) {
  return XMLParse::NodeAttributeBoolSet(element, path, value, /*create=*/false);
}

bool ElementSameAs(CoElement* a, IUnknown* b) {
  if (!a || !b) return !a && !b;
  CComPtr<IUnknown> ua, ub;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
  return ua == ub;
}

ElementPtr ElementRootGet(CoElement* element) {
  ElementPtr at(element);
  while (at) {
    ElementPtr parent = at->ParentElementGet();
    if (!parent) break;
    at = parent;
  }
  return at;
}

// --- IKPersist -------------------------------------------------------------------------------

STDMETHODIMP CoElement::PersistSaveToFile(BSTR, BSTR _bsFileName, BSTR) {
  if (!_bsFileName || !*_bsFileName) return E_INVALIDARG;
  return XMLParse::NodeSaveToFile(this, _bsFileName, false);
}

STDMETHODIMP CoElement::PersistSaveToString(BSTR, BSTR* _pbsXMLDesc, BSTR) {
  if (!_pbsXMLDesc) return E_POINTER;
  return XMLParse::NodeSaveText(this, _pbsXMLDesc);
}

STDMETHODIMP CoElement::PersistLoad(BSTR, BSTR _bsXMLDescOrFile, BSTR) {
  if (!_bsXMLDescOrFile || !*_bsXMLDescOrFile) return E_INVALIDARG;
  if (StringFindUnquoted(_bsXMLDescOrFile, u'<')) return XMLParse::NodeParseText(this, _bsXMLDescOrFile);
  return XMLParse::NodeLoadFile(this, _bsXMLDescOrFile);
}

}  // namespace KScenes
