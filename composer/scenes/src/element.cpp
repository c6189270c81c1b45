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

constexpr const OLECHAR* const kReservedSubNodes[] = {u"attributes_info", u"on_show", u"on_hide", u"on_select",
                                                      u"add",  u"set", u"vary", u"br", u"b", u"tab", u"up", u"lo",
                                                      u"font", u"i",   nullptr};
const OLECHAR* const kNoElementChildrenTypes[] = {u"text", u"crawl", u"roll", nullptr};

// --- ElementPtr ------------------------------------------------------------------------

ElementPtr::ElementPtr(CoElement* element, bool addRef)
    : XMLParse::XMLNodePtr(static_cast<XMLParse::CoXMLNode*>(element), addRef) {}

ElementPtr::ElementPtr(const XMLParse::XMLNodePtr& node)
    : XMLParse::XMLNodePtr(AsElement(node.Get()) ? node : XMLParse::XMLNodePtr()) {}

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
// for it (beyond ASCII) or the list is longer than the keys kept, so that
// every element is compared in full.
struct TypeKeys {
  static constexpr int kKept = 16;
  uint32_t keys[kKept];
  int count = 0;
  bool unkeyed = false;
  explicit TypeKeys(const OLECHAR* const* list) {
    for (; list && *list; ++list) {
      const uint32_t k = XMLParse::CoXMLNode::NodeTypeKeyOf(*list);
      if (k == 0 || count == kKept) unkeyed = true;
      if (count < kKept) keys[count++] = k;
    }
  }
  // False only when the type cannot be in the list.
  bool MayHold(uint32_t key) const {
    if (count == 0) return false;
    if (key == 0 || unkeyed) return true;
    for (int i = 0; i < count; ++i)
      if (keys[i] == key) return true;
    return false;
  }
  // Whether the type of `key` is in the list: 1 or 0 when the key tells
  // (a type that is its own key), -1 when only the type read in full can.
  int Knows(uint32_t key) const {
    if (!MayHold(key)) return 0;
    if (!XMLParse::CoXMLNode::NodeTypeKeyExact(key)) return -1;
    for (int i = 0; i < count; ++i)
      if (keys[i] == key) return 1;
    return unkeyed ? -1 : 0;
  }
};

// The low six bits of the reserved names' type keys, one bit each, made at
// compile time: equal types have equal keys, so a type whose key's bit is
// not set is none of them (a key of 0, a type beyond ASCII, is never ruled
// out this way).
constexpr uint64_t ReservedKeySieve() {
  uint64_t sieve = 0;
  for (const OLECHAR* const* name = kReservedSubNodes; *name; ++name)
    sieve |= uint64_t{1} << (XMLParse::CoXMLNode::NodeTypeKeyOf(*name) & 63);
  return sieve;
}
constexpr uint64_t kReservedKeySieve = ReservedKeySieve();

// A type among the reserved sub-node names: the type key rules out most
// types without the node lock or a copy of the name, the most of them by
// its low bits alone (no look at a table).
bool ReservedSubNode(CoElement* element) {
  const uint32_t key = element->NodeTypeKeyGet();
  if (key != 0 && !(kReservedKeySieve >> (key & 63) & 1)) return false;
  static const TypeKeys keys(kReservedSubNodes);
  return keys.MayHold(key) && element->TypeIndexIn(kReservedSubNodes) >= 0;
}

// One walk: each element's type key is compared without a lock, and only a
// type that may be listed is read (under its node lock) and compared in
// full; children are visited under the parent's child lock, which a node
// without element children is not asked for. Paths are made only for what
// may be collected: the names of the elements on the way down are the names
// their parents' child maps hold them under (read under those child locks,
// which stay held while the walk is below them: the names paths resolve
// by, without a node lock), appended to one path buffer when something
// below them may be collected first; the collected element's own name goes
// into the caller's list the same way, with the reference the list keeps.
// Only the type of an element whose type key matches and cannot tell by
// itself (a type of more than five units or beyond ASCII) is read under its
// node lock.
// The walk's buffers, kept per thread between walks (a walk calls nothing
// that could start another on the same thread).
struct WalkBuffers {
  std::u16string path;
  std::vector<std::u16string_view> chain;
  std::vector<size_t> ends;
  // What is collected, handed to the caller's list in one piece at the end
  // (its memory grows once, by what was found).
  ElementsFound found;
  // Emptied for the next walk; what a very long path or a very deep tree
  // made is not kept.
  void Reset() {
    if (path.capacity() > 4096) std::u16string().swap(path);
    if (chain.capacity() > 1024) std::vector<std::u16string_view>().swap(chain);
    if (ends.capacity() > 1024) std::vector<size_t>().swap(ends);
    path.clear();
    chain.clear();
    ends.clear();
    found.Clear();
  }
};

struct TypeWalk {
  const OLECHAR* const* types;
  const OLECHAR* const* skip;
  TypeKeys typeKeys, skipKeys;
  ElementsFound& out;
  // The start's path (empty without a prefix), then the names of
  // chain[0..named) (the elements below the start on the way down);
  // ends[i] is the buffer's length after chain[i]'s name.
  std::u16string& path;
  size_t base;
  std::vector<std::u16string_view>& chain;
  std::vector<size_t>& ends;
  size_t named = 0;

  // Appends the names of the chain's elements above the current one still
  // missing.
  void AncestorsName() {
    for (; named + 1 < chain.size(); ++named) {
      if (!path.empty()) path += u"::";
      path += chain[named];
      ends.push_back(path.size());
    }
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
  // node, or an element neither listed nor with element children to enter.
  bool Entered(XMLParse::CoXMLNode* node, int depth) const {
    if (node->IsText()) return false;
    const uint32_t key = node->NodeTypeKeyGet();
    return typeKeys.MayHold(key) || skipKeys.MayHold(key) || (depth != 1 && node->ElementChildCountHint() != 0);
  }

  int Visit(CoElement* e, int depth) {
    int count = 0;
    const uint32_t key = e->NodeTypeKeyGet();
    int skipped = skipKeys.Knows(key), wanted = typeKeys.Knows(key);
    if (skipped < 0 || wanted < 0) {
      // The key cannot tell: the type is compared in full.
      std::lock_guard<XMLParse::NodeMutex> g(e->NodeLock());
      const std::u16string_view type = e->NodeNameViewLocked(true);
      if (skipped < 0) skipped = InTypeList(type, skip);
      if (wanted < 0) wanted = InTypeList(type, types);
    }
    if (skipped) return 0;
    if (wanted) {
      // The start's path is its own; below it, the chain's and its name.
      AncestorsName();
      if (chain.empty())
        out.Add(e, path);
      else
        out.Add(e, path, chain.back());
      ++count;
    }
    if (depth == 0 || e->ElementChildCountHint() == 0) return count;
    std::lock_guard<XMLParse::NodeMutex> g(e->ChildLock());
    const int n = e->ChildCountLocked();
    // The children's lines of kind, type key and counts are asked for at
    // once instead of one after the other.
    for (int i = 0; i < n; ++i) e->ChildAtLocked(i)->PrefetchWalkHints();
    for (int i = 0; i < n; ++i) {
      XMLParse::CoXMLNode* node = e->ChildAtLocked(i).Get();
      if (!Entered(node, depth)) continue;
      CoElement* child = AsElement(node);
      if (!child) continue;
      chain.push_back(e->ChildKeyAtLocked(i));
      count += Visit(child, depth - 1);
      Leave();
    }
    return count;
  }
};

}  // namespace

ElementsFound::ElementsFound(ElementsFound&& other) noexcept
    : paths_(std::move(other.paths_)), entries_(std::move(other.entries_)) {
  other.paths_.clear();
  other.entries_.clear();
}

ElementsFound& ElementsFound::operator=(ElementsFound&& other) noexcept {
  if (this != &other) {
    Clear();
    paths_.swap(other.paths_);
    entries_.swap(other.entries_);
  }
  return *this;
}

void ElementsFound::Clear() {
  for (const Held& h : entries_) h.element->CoXMLNode::Release();
  entries_.clear();
  paths_.clear();
}

void ElementsFound::RoomMake() {
  // Room for one more entry before its path is appended, so that the entry
  // cannot fail once the path is in. A few dozen entries of short paths
  // at first: most collections grow no further.
  if (entries_.size() < entries_.capacity()) return;
  entries_.reserve(entries_.empty() ? 32 : entries_.capacity() * 2);
  if (paths_.capacity() < 32 * 12) paths_.reserve(32 * 12);
}

void ElementsFound::Add(CoElement* element, std::u16string_view path) {
  RoomMake();
  paths_ += path;
  entries_.push_back({element, paths_.size()});
  element->CoXMLNode::AddRef();  // the node's own count, without the table call
}

void ElementsFound::Add(CoElement* element, std::u16string_view head, std::u16string_view tail) {
  if (head.empty()) return Add(element, tail);
  RoomMake();
  paths_.append(head).append(u"::", 2).append(tail);
  entries_.push_back({element, paths_.size()});
  element->CoXMLNode::AddRef();  // the node's own count, without the table call
}

void ElementsFound::Take(ElementsFound& other) {
  if (other.entries_.empty()) return;
  entries_.reserve(entries_.size() + other.entries_.size());
  paths_.reserve(paths_.size() + other.paths_.size());
  const size_t at = paths_.size();
  paths_ += other.paths_;
  for (const Held& h : other.entries_) entries_.push_back({h.element, at + h.pathEnd});
  other.entries_.clear();
  other.paths_.clear();
  // The memory of a very large collection is not kept.
  if (other.entries_.capacity() > 4096) std::vector<Held>().swap(other.entries_);
  if (other.paths_.capacity() > 65536) std::u16string().swap(other.paths_);
}

int ElementsCollectByType(CoElement* element, const OLECHAR* const* types, ElementsFound& out, int depth,
                          const OLECHAR* const* skip, const OLECHAR* prefix) {
  if (!element || !types || element->IsText()) return 0;
  thread_local WalkBuffers buffers;
  buffers.Reset();
  std::u16string& path = buffers.path;
  if (prefix) {
    path = prefix;
    if (*prefix) path += u"::";
    std::lock_guard<XMLParse::NodeMutex> g(element->NodeLock());
    path += element->NodeNameViewLocked(false);
  }
  TypeWalk walk{types, skip, TypeKeys(types), TypeKeys(skip), buffers.found, path, path.size(), buffers.chain,
                buffers.ends};
  const int count = walk.Visit(element, depth);
  out.Take(buffers.found);
  buffers.Reset();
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
  std::lock_guard<XMLParse::NodeMutex> g(element->ChildLock());
  for (int i = 0; i < element->ChildCountLocked(); ++i) {
    ElementPtr child(element->ChildAtLocked(i));
    if (child) removed |= ObjectsRemoveExceptDeep(child.Get(), remove, keep);
  }
  return removed;
}

void ObjectRemoveDeep(CoElement* element, const OLECHAR* name) {
  if (!element) return;
  element->ObjectsMapRemove(name);
  std::lock_guard<XMLParse::NodeMutex> g(element->ChildLock());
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
