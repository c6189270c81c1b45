// Element operations: the element change step, the timed setters, adding and
// finding children, reparenting, reordering, detaching and the schema help.
#include <cmath>
#include <cwchar>
#include <vector>

#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <proptree/persist.h>
#include <proptree/services.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <runtime/valuetext.h>

#include "scenes/animation.h"
#include "scenes/element.h"
#include "scenes/invoke.h"

namespace KScenes {

namespace {

const OLECHAR* const kTextBearingTypes[] = {u"text",  u"roll",    u"crawl", u"matrix",
                                            u"cloud", u"polygon", u"cube",  u"star",  nullptr};
const OLECHAR* const kTextLayoutNames[] = {u"size", u"color",  u"bg_color",     u"align", u"word_wrap",
                                           u"face", u"bg_shape", u"src", u"line_spacing", u"scale", nullptr};
const OLECHAR* const kTickerItemTypes[] = {u"loaded_item", u"ticker_item", nullptr};
const OLECHAR* const kFaceTypes[] = {u"face", u"cell", u"front", u"right", u"left",
                                     u"back", u"top",  u"bottom", u"rear_side", nullptr};
const OLECHAR* const kCloneShared[] = {u"text", u"object_3ds", u"ticker_content", nullptr};
const OLECHAR* const kCloneKeep[] = {u"object_3ds", u"ticker_content", u"clone", nullptr};
const OLECHAR* const kSimpleTextKeep[] = {u"on_show", u"on_hide", u"add", u"vary", nullptr};

// The limit of "inherit" steps of a schema lookup (a chain longer than the
// schema's own entries is a cycle).
constexpr int kInheritLimit = 256;

bool InList(const OLECHAR* const* list, const std::u16string& name, bool withCase) {
  for (; *list; ++list)
    if (withCase ? name == *list : _wcsicmp(name.c_str(), *list) == 0) return true;
  return false;
}

bool IsTickerItem(CoElement* e) {
  std::u16string sub;
  return e->TypeIndexIn(kTickerItemTypes, &sub) >= 0;
}

bool HasUnquotedLt(const OLECHAR* text) { return text && StringFindUnquoted(text, u'<') != nullptr; }

// The named objects of `names` on the clone share the element's (the same
// objects), for the element and each pair of direct children.
void ObjectsShareWithClone(CoElement* source, CoElement* clone) {
  auto share = [](XMLParse::CoXMLNode* from, XMLParse::CoXMLNode* to) {
    to->ObjectsMapRemove(nullptr);
    for (const OLECHAR* const* n = kCloneShared; *n; ++n)
      if (XMLParse::XMLNodePtr node = from->ObjectsMapNodeGet(*n)) to->ObjectsMapNodeSet(*n, node);
  };
  share(source, clone);
  std::vector<XMLParse::XMLNodePtr> a = source->NodeChildrenGet(), b = clone->NodeChildrenGet();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) share(a[i].Get(), b[i].Get());
}

std::u16string Bstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

}  // namespace

HRESULT ElementChange(CoElement* element, const OLECHAR* name, const OLECHAR* text, double changeTime, double delay,
                      double* duration) {
  if (!element) return E_INVALIDARG;
  if (duration) *duration = 0;
  const bool named = name && *name;
  if (!named && HasUnquotedLt(text)) {
    // Content replacement.
    if (!(changeTime > 0)) return ElementApplyXml(element, nullptr, text, true);
    double d = 0;
    if (XMLParse::NodeAttributeBoolGet(element, u"show", true)) {
      ElementPtr clone = ObjectElementGet(element, u"clone", true);
      if (!clone) return E_OUTOFMEMORY;
      element->NodeCopyTo(clone.Get(), true, eKUT_ClearDest, nullptr);
      ObjectsShareWithClone(element, clone.Get());
      ElementChange(clone.Get(), u"show", u"false", changeTime, delay, &d);
      XMLParse::NodeAttributeBoolSet(clone.Get(), u"_remove_", true);
    }
    ObjectsRemoveExcept(element, nullptr, kCloneKeep);
    ElementApplyXml(element, nullptr, text, false);
    if (!XMLParse::NodeAttributeBoolGet(element, u"show", true)) return S_OK;
    XMLParse::NodeAttributeBoolSet(element, u"show", false);
    return ElementChange(element, u"show", u"true", changeTime, delay + d, duration);
  }
  if (named) {
    bool found = false;
    const std::u16string current = XMLParse::NodeAttributeStringGet(element, name, nullptr, &found);
    if (found && text && current == text) return S_FALSE;
  }
  ElementPtr set;
  if (FAILED(ElementCreate(&set, u"set", nullptr, nullptr)) || !set) return E_OUTOFMEMORY;
  std::vector<std::u16string> noted;
  if (named) {
    XMLParse::NodeAttributeStringSet(set.Get(), name, text ? text : u"");
    noted.emplace_back(name);
  } else if (text) {
    XMLParse::NodeAttributesParse(set.Get(), text, nullptr, false, eKUT_Update, true);
    std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
    set->NodeAttributesSnapshot(pairs, nullptr);
    for (auto& p : pairs) noted.push_back(std::move(p.name));
  }
  if (IsTickerItem(element)) {
    changeTime = 0;
    element->ObjectsMapRemove(nullptr);
  }
  bool animated = false;
  for (const auto& n : noted) animated |= NameIsAnimatable(n.c_str());
  if (changeTime > 0 && animated) ElementChangeApply(element, set.Get(), changeTime, delay, duration);
  else ElementChangeApply(element, set.Get(), 0, 0);
  if (element->TypeIndexIn(kTextBearingTypes) < 0) return S_OK;
  for (const auto& n : noted)
    if (InList(kTextLayoutNames, n, true)) element->ObjectsMapRemove(u"text");
  for (const auto& n : noted)
    if (_wcsicmp(n.c_str(), u"src") == 0) ObjectRemoveDeep(element, nullptr);
  return S_OK;
}

// --- IKElement ------------------------------------------------------------------------------

STDMETHODIMP CoElement::ElementParentGet(IKElement** _ppParent) {
  ElementPtr parent = ParentElementGet();
  if (!parent) return S_FALSE;
  if (!_ppParent) return S_OK;
  return parent->ElementOut(_ppParent);
}

STDMETHODIMP CoElement::ElementParentSet(IKElement* _pNewParent) {
  ElementPtr self(this);
  ElementPtr old = ParentElementGet();
  if (!_pNewParent) {
    if (old) old->NodeChildDetach(this);
    NodeParentSet(nullptr);
    return S_OK;
  }
  if (ElementSameAs(this, _pNewParent)) return HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY);
  if (old && ElementSameAs(old.Get(), _pNewParent)) return S_FALSE;
  // The new parent must be in this element's scene, below its root.
  ElementPtr root = ElementRootGet(this);
  CComPtr<IUnknown> wanted;
  _pNewParent->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&wanted));
  ElementPtr found;
  std::vector<ElementPtr> stack;
  for (XMLParse::XMLNodePtr& c : root->NodeChildrenGet())
    if (ElementPtr e{c}) stack.push_back(std::move(e));
  while (!stack.empty() && !found) {
    ElementPtr e = std::move(stack.back());
    stack.pop_back();
    if (e->IsText()) continue;
    if (ElementSameAs(e.Get(), wanted)) {
      found = e;
      break;
    }
    for (XMLParse::XMLNodePtr& c : e->NodeChildrenGet())
      if (ElementPtr k{c}) stack.push_back(std::move(k));
  }
  if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  // Into its own subtree it would hang from itself: refused.
  for (ElementPtr up = found; up; up = up->ParentElementGet())
    if (up.Get() == this) return HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY);
  if (old) old->NodeChildDetach(this);
  NodeParentSet(found.Get());
  found->NodeChildInsert(self, -1);  // among the new parent's children, last
  return S_OK;
}

STDMETHODIMP CoElement::ElementBoolSet(BSTR _bsName, LONG _bValue, DOUBLE _dblTimeForChange) {
  if (_dblTimeForChange != 0 && NameIsAnimatable(_bsName))
    return ElementChange(this, _bsName, _bValue ? u"true" : u"false", _dblTimeForChange, 0);
  return AttributesBoolSet(_bsName, _bValue);
}

STDMETHODIMP CoElement::ElementDoubleSet(BSTR _bsName, DOUBLE _dblValue, DOUBLE _dblTimeForChange) {
  if ((_dblTimeForChange != 0 && NameIsAnimatable(_bsName)) || TypeIndexIn(kTextBearingTypes) >= 0 ||
      IsTickerItem(this)) {
    OLECHAR text[64];
    DoubleText(_dblValue, text, -1);
    return ElementChange(this, _bsName, text, _dblTimeForChange, 0);
  }
  return AttributesDoubleSet(_bsName, _dblValue);
}

STDMETHODIMP CoElement::ElementStringSet(BSTR _bsName, BSTR _bsValue, DOUBLE _dblTimeForChange) {
  if ((_dblTimeForChange != 0 && NameIsAnimatable(_bsName)) || TypeIndexIn(kTextBearingTypes) >= 0 ||
      IsTickerItem(this))
    return ElementChange(this, _bsName, _bsValue ? _bsValue : u"", _dblTimeForChange, 0);
  return AttributesStringSet(_bsName, _bsValue);
}

STDMETHODIMP CoElement::ElementMultipleSet(BSTR _bsAttributesList, DOUBLE _dblTimeForChange) {
  return ElementSet(nullptr, _bsAttributesList, _dblTimeForChange);
}

STDMETHODIMP CoElement::ElementSet(BSTR _bsType, BSTR _bsDescription, DOUBLE _dblTimeForChange) {
  // The text as the caller's string (read up to its first U+0000, as every
  // step below reads it): a list set on every command is not copied.
  const OLECHAR* description = _bsDescription ? _bsDescription : u"";
  if (_dblTimeForChange != 0) {
    std::u16string read;
    if (PathIsAbsolute(description)) {
      std::vector<uint8_t> bytes;
      size_t size = 0;
      const HRESULT hr = XMLParse::FileReadToBlob(bytes, &size, description, 2, 0);
      if (FAILED(hr)) return hr;
      read = TextBytesToString(bytes.data(), size);
      description = read.c_str();
    }
    const HRESULT hr = ElementChange(this, nullptr, description, _dblTimeForChange, 0);
    return FAILED(hr) ? hr : S_OK;
  }
  std::u16string type = Bstr(_bsType);
  if (PathIsAbsolute(description)) {
    ObjectsMapRemove(nullptr);
    XMLParse::NodeLoadFile(this, description);
  } else if (HasUnquotedLt(description)) {
    // New content; the element keeps its ID unless the text brings one.
    ObjectsMapRemove(nullptr);
    const bool hadId = NamingAttribute() && HasBaseName();
    const std::u16string id = hadId ? NodeNameCopy() : std::u16string();
    XMLParse::NodeParseText(this, description);
    if (hadId && !HasBaseName()) XMLParse::NodeAttributeStringSet(this, NamingAttribute(), id.c_str());
  } else if (!type.empty() && _wcsicmp(type.c_str(), u"simple_text") == 0 && TypeIs(u"text")) {
    NodeChildrenRemove(nullptr, kSimpleTextKeep);
    ElementTextSet(this, description);
    ObjectsMapRemove(u"text");
    type.clear();
  } else if (_bsDescription) {
    XMLParse::NodeAttributesParse(this, description, nullptr, false, eKUT_Update, true);
    // What follows drops what the element built from its old attributes
    // (its object map). An element with nothing built (a layer placed or
    // sized) skips the type checks: the parse does not change the type (a
    // new id renames the element, its type stays).
    if (ObjectsMapCount() > 0) {
      if (TypeIndexIn(kTextBearingTypes) >= 0) {
        ElementPtr set;
        ElementCreate(&set, u"set", nullptr, nullptr);
        if (set) {
          XMLParse::NodeAttributesParse(set.Get(), description, nullptr, false, eKUT_Update, true);
          std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
          set->NodeAttributesSnapshot(pairs, nullptr);
          for (const auto& p : pairs)
            if (InList(kTextLayoutNames, p.name, false)) ObjectsMapRemove(u"text");
        }
      }
      if (IsTickerItem(this)) ObjectsMapRemove(nullptr);
    }
  }
  if (!type.empty()) NodeTypeSet(type.c_str());  // the tag; an ID stays the element's name
  return S_OK;
}

STDMETHODIMP CoElement::ElementTypeGet(BSTR* _pbsType) {
  if (!_pbsType) return E_POINTER;
  const std::u16string type = TypeGet();
  *_pbsType = SysAllocStringLen(type.data(), static_cast<UINT>(type.size()));
  return *_pbsType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CoElement::ElementGet(BSTR* _pbsType, BSTR* _pbsXMLDescription) {
  if (_pbsType) {
    const HRESULT hr = ElementTypeGet(_pbsType);
    if (FAILED(hr)) return hr;
  }
  if (_pbsXMLDescription) return XMLParse::NodeSaveText(this, _pbsXMLDescription);
  return S_OK;
}

STDMETHODIMP CoElement::ElementReorder(LONG _lPositions) {
  ElementPtr parent = ParentElementGet();
  if (!parent) return S_FALSE;
  return parent->NodeChildMove(this, _lPositions, kReservedSubNodes);
}

namespace {

// The reserved sub-nodes that show their attributes as the element's: the
// first child of each name after "attributes_info", in list order.
std::vector<std::pair<std::u16string, XMLParse::XMLNodePtr>> SubNodesShown(CoElement* element) {
  std::vector<std::pair<std::u16string, XMLParse::XMLNodePtr>> shown;
  for (const OLECHAR* const* name = kReservedSubNodes + 1; *name; ++name)
    if (XMLParse::XMLNodePtr sub = element->NodeChildByName(*name, -1, 0)) shown.emplace_back(*name, sub);
  return shown;
}

}  // namespace

STDMETHODIMP CoElement::AttributesGetCount(INT* count) {
  int own = 0;
  CoXMLNode::AttributesGetCount(&own);
  int total = own;
  for (auto& [name, sub] : SubNodesShown(this)) {
    int n = 0;
    sub->AttributesGetCount(&n);
    total += n;
  }
  if (count) *count = total;
  return total > 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CoElement::AttributesGetByIndex(INT index, BSTR* name, BSTR* value) {
  if (index < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  int own = 0;
  CoXMLNode::AttributesGetCount(&own);
  if (index < own) return CoXMLNode::AttributesGetByIndex(index, name, value);
  int at = index - own;
  for (auto& [prefix, sub] : SubNodesShown(this)) {
    int n = 0;
    sub->AttributesGetCount(&n);
    if (at >= n) {
      at -= n;
      continue;
    }
    CComBSTR subName, subValue;
    const HRESULT hr = sub->AttributesGetByIndex(at, &subName, &subValue);
    if (FAILED(hr)) return hr;
    if (name) *name = CComBSTR((prefix + u"::" + std::u16string(subName.m_str ? subName.m_str : u"")).c_str()).Detach();
    if (value) *value = subValue.Detach();
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
}

STDMETHODIMP CoElement::AttributesSave(BSTR* list) {
  if (!list) return E_POINTER;
  CComBSTR own;
  const HRESULT hr = CoXMLNode::AttributesSave(&own);
  if (FAILED(hr)) return hr;
  std::u16string text = own.m_str ? std::u16string(own.m_str, own.Length()) : std::u16string();
  for (auto& [prefix, sub] : SubNodesShown(this)) {
    text += u' ';
    std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
    sub->NodeAttributesSnapshot(pairs, nullptr);
    bool first = true;
    for (const auto& p : pairs) {
      if (!first) text += u' ';
      first = false;
      text += prefix + u"::" + p.name + u"=\"" + XMLParse::XmlTextEscaped(p.value.c_str(), true) + u"\"";
    }
  }
  *list = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *list ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CoElement::AttributesRemove(BSTR name) {
  if (!name || !*name) return E_INVALIDARG;
  const HRESULT hr = CoXMLNode::AttributesRemove(name);
  if (hr != S_OK) return hr;
  // A content element drops what it built from the removed attribute: its
  // text layout for a text-format name, and everything made below it
  // unless only the source went.
  if (TypeIndexIn(kTextBearingTypes) < 0) return hr;
  const std::u16string removed(name);
  if (InList(kTextLayoutNames, removed, false)) ObjectsMapRemove(u"text");
  if (removed != u"src") ObjectRemoveDeep(this, nullptr);
  return hr;
}

STDMETHODIMP CoElement::AttributesInfoGetByIndex(INT index, BSTR* name) {
  // One past the last entry is "not found"; further on, a bad index.
  const HRESULT hr = CoXMLNode::AttributesInfoGetByIndex(index, name);
  if (hr != HRESULT_FROM_WIN32(ERROR_INVALID_INDEX)) return hr;
  int count = 0;
  CoXMLNode::AttributesInfoGetCount(&count);
  return index == count ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : hr;
}

STDMETHODIMP CoElement::ElementInvoke(BSTR _bsCommand, BSTR _bsParam, DOUBLE _dblTimeForChange) {
  if (TypeIs(u"view")) return ElementViewInvoke(this, _bsParam, _dblTimeForChange);
  if (!_bsCommand || _wcsicmp(_bsCommand, u"select") != 0) return E_NOTIMPL;
  return ElementSelect(this, _bsParam, _dblTimeForChange);
}

STDMETHODIMP CoElement::ElementDetach(DOUBLE) {
  ElementPtr self(this);
  NodeClear(false);
  if (ElementPtr parent = ParentElementGet()) parent->NodeChildDetach(this);
  return S_OK;
}

STDMETHODIMP CoElement::ElementInfoGet(BSTR _bsInfoType, BSTR* _pbsDescription) {
  if (!_pbsDescription) return E_POINTER;
  XMLParse::XMLNodePtr schema = ObjectsMapNodeFind(u"attributes_info");
  if (!schema) return S_FALSE;
  const std::u16string type = TypeGet();
  XMLParse::XMLNodePtr entry = XMLParse::NodeByPathFind(schema.Get(), type.c_str());
  if (!entry) return S_FALSE;
  const std::u16string info = Bstr(_bsInfoType);
  if (info.empty()) {
    std::u16string text;
    entry->NodeTextGet(0, &text);  // the first text child is the type's description
    *_pbsDescription = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
  }
  for (int step = 0; entry && step < kInheritLimit; ++step) {
    bool found = false;
    const std::u16string value = XMLParse::NodeAttributeStringGet(entry.Get(), info.c_str(), nullptr, &found);
    if (found) {
      *_pbsDescription = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
      return S_OK;
    }
    bool inherits = false;
    const std::u16string parent = XMLParse::NodeAttributeStringGet(entry.Get(), u"inherit", nullptr, &inherits);
    if (!inherits) return S_FALSE;
    entry = XMLParse::NodeByPathFind(schema.Get(), parent.c_str());
  }
  return entry ? HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY) : S_FALSE;
}

// --- IKElements -------------------------------------------------------------------------------

STDMETHODIMP CoElement::ElementsGetCount(INT* _pnCount) {
  if (TypeIndexIn(kNoElementChildrenTypes) >= 0) {
    if (_pnCount) *_pnCount = 0;
    return S_OK;
  }
  const int n = static_cast<int>(ElementChildrenGet().size());
  if (_pnCount) *_pnCount = n;
  return n > 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CoElement::ElementsGetByIndex(INT _nIndex, IKElement** _ppElement) {
  if (_nIndex < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  // Counted under the child lock (a child's own lock may be taken under it)
  // up to the one asked for, which is handed out while the lock still holds
  // it: no reference of the walk's own.
  std::lock_guard<XMLParse::NodeMutex> g(ChildLock());
  int k = 0;
  for (int i = 0; i < ChildCountLocked(); ++i) {
    XMLParse::CoXMLNode* node = ChildAtLocked(i).Get();
    if (node->IsText()) continue;
    CoElement* e = AsElement(node);
    if (!e || !e->IsElementChild() || k++ < _nIndex) continue;
    return e->ElementOut(_ppElement) == S_OK || !_ppElement ? S_OK : E_NOINTERFACE;
  }
  return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
}

STDMETHODIMP CoElement::ElementsGetByID(BSTR _bsElementID, IKElement** _ppElement) {
  if (!_bsElementID || !*_bsElementID) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  // What the path finds, handed out under the child locks of the path: no
  // reference taken and given back on the way.
  HRESULT hr = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  XMLParse::NodeByPathDo(this, _bsElementID, [&](XMLParse::CoXMLNode* node) {
    CoElement* child = node == this || node->IsText() ? nullptr : AsElement(node);
    if (!child) return;
    child->ElementOut(_ppElement);
    hr = S_OK;
  });
  return hr;
}

STDMETHODIMP CoElement::ElementsAdd(BSTR _bsNewID, BSTR _bsType, BSTR _bsDescription, IKElement** _ppElement,
                                    DOUBLE _dblTimeForChange) {
  if (_ppElement) *_ppElement = nullptr;
  const bool isView = TypeIs(u"view");
  std::u16string type = Bstr(_bsType);
  if (!isView && _wcsicmp(type.c_str(), u"view") == 0) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  if (type.empty()) type = u"item";
  const std::u16string description = Bstr(_bsDescription);
  ElementPtr child;
  ElementPtr existing;
  {
    std::unique_lock<XMLParse::NodeMutex> g(ChildLock());
    std::u16string id;
    bool faceType = false;
    for (const OLECHAR* const* f = kFaceTypes; *f; ++f)
      if (_wcsicmp(type.c_str(), *f) == 0) faceType = true;
    if (!faceType && !isView) {
      const std::u16string wanted = Bstr(_bsNewID);
      if (!wanted.empty()) {
        id = wanted;
        existing = ElementPtr(XMLParse::NodeByPathFind(this, wanted.c_str()));
        if (existing.Get() == this) existing = ElementPtr();
      } else {
        id = ElementNameUnique(this, type.c_str(), true);
      }
    }
    if (!existing) {
      child = ElementPtr(NodeChildCreateNamed(type.c_str(), -1, nullptr, -1));
      if (!child) return E_OUTOFMEMORY;
      if (PathIsAbsolute(description.c_str())) XMLParse::NodeLoadFile(child.Get(), description.c_str());
      else if (HasUnquotedLt(description.c_str())) XMLParse::NodeParseText(child.Get(), description.c_str());
      else if (_bsDescription)
        XMLParse::NodeAttributesParse(child.Get(), description.c_str(), nullptr, false, eKUT_Update, true);
      if (!id.empty()) XMLParse::NodeAttributeStringSet(child.Get(), u"id", id.c_str());
      if (XMLParse::NodeAttributeBoolGet(child.Get(), u"show", false) && _dblTimeForChange != 0 && !isView) {
        XMLParse::NodeAttributeBoolSet(child.Get(), u"show", false);
        child->ElementBoolSet(CComBSTR(u"show"), TRUE, _dblTimeForChange);
      }
    }
  }
  if (existing) {
    const HRESULT hr = existing->ElementSet(_bsType, _bsDescription, _dblTimeForChange);
    if (FAILED(hr)) return hr;
    child = existing;
  }
  if (_ppElement) child->ElementOut(_ppElement);
  return S_OK;
}

}  // namespace KScenes
