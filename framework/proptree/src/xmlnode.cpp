// Nodes, attributes and children of the XML object model.
#include "proptree/xmlnode.h"

#include <atlbase.h>

#include <chrono>
#include <cstring>

#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

const OLECHAR* const kDefaultSpecialNames[] = {u"attributes_info", nullptr};

namespace {

int64_t ClockNow() {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(steady_clock::now().time_since_epoch()).count();
}

bool InList(const OLECHAR* const* list, const OLECHAR* name) {
  if (!list) return false;
  for (int i = 0; list[i]; ++i) {
    if (Equal(list[i], name)) return true;
  }
  return false;
}

int Length(const OLECHAR* name, int length) { return length < 0 ? static_cast<int>(WLen(name)) : length; }

}  // namespace

// ---------------------------------------------------------------------------
// XMLAttribute
// ---------------------------------------------------------------------------

// The stamp matters only to a timer, which sets it.
XMLAttribute::XMLAttribute() = default;

void XMLAttribute::TextRebuild() {
  if (kind_ == eXVK_Timer) {
    const double seconds = static_cast<double>(ClockNow() - stamp_) / 10000000.0;
    OLECHAR buf[kNumberTextSize * 4];
    text_ = DoubleText(seconds, buf, -1);
    hasText_ = true;
    return;  // never current
  }
  text_ = XMLValueText(kind_, value_);
  hasText_ = true;
  textCurrent_ = true;
}

const OLECHAR* XMLAttribute::AttributeTextGet() {
  if (kind_ != eXVK_Text && (!textCurrent_ || kind_ == eXVK_Timer)) TextRebuild();
  return hasText_ ? text_.c_str() : nullptr;
}

void XMLAttribute::AttributeTextSet(const OLECHAR* text) {
  Written();
  hasText_ = text != nullptr;
  if (text) text_.assign(text);
  else text_.clear();
  kind_ = eXVK_Text;
  textCurrent_ = true;
}

void XMLAttribute::AttributeTextSet(const OLECHAR* text, size_t length) {
  Written();
  hasText_ = text != nullptr;
  if (text) text_.assign(text, length);
  else text_.clear();
  kind_ = eXVK_Text;
  textCurrent_ = true;
}

void XMLAttribute::AttributeTextTake(std::u16string&& text) {
  Written();
  text_ = std::move(text);
  hasText_ = true;
  kind_ = eXVK_Text;
  textCurrent_ = true;
}

void XMLAttribute::AttributeTextSetA(const char* text) {
  if (!text) {
    AttributeTextSet(nullptr);
    return;
  }
  const int n = static_cast<int>(std::strlen(text));
  std::u16string w(static_cast<size_t>(n) + 1, u'\0');
  const int got = n ? MultiByteToWideChar(CP_ACP, 0, text, n, w.data(), n + 1) : 0;
  w.resize(got > 0 ? static_cast<size_t>(got) : 0);
  AttributeTextSet(w.c_str());
}

void XMLAttribute::AttributeBoolSet(bool v) {
  Written();
  value_ = {};
  value_.flag = v ? 1 : 0;
  kind_ = eXVK_Bool;
  textCurrent_ = false;
}
void XMLAttribute::AttributeIntSet(int32_t v) {
  Written();
  value_ = {};
  value_.i32 = v;
  kind_ = eXVK_Int32;
  textCurrent_ = false;
}
void XMLAttribute::AttributeUIntSet(uint32_t v) {
  Written();
  value_ = {};
  value_.u32 = v;
  kind_ = eXVK_UInt32;
  textCurrent_ = false;
}
void XMLAttribute::AttributeInt64Set(int64_t v) {
  Written();
  value_ = {};
  value_.i64 = v;
  kind_ = eXVK_Int64;
  textCurrent_ = false;
}
void XMLAttribute::AttributeUInt64Set(uint64_t v) {
  Written();
  value_ = {};
  value_.u64 = v;
  kind_ = eXVK_UInt64;
  textCurrent_ = false;
}
void XMLAttribute::AttributeDoubleSet(double v) {
  Written();
  value_ = {};
  value_.dbl = v;
  kind_ = eXVK_Double;
  textCurrent_ = false;
}
void XMLAttribute::AttributeColorSet(uint32_t color) {
  Written();
  value_ = {};
  value_.color = color;
  kind_ = eXVK_Color;
  textCurrent_ = false;
}
void XMLAttribute::AttributeTimerSet(int64_t offset) {
  Written();
  text_.clear();
  hasText_ = false;
  kind_ = eXVK_Timer;
  textCurrent_ = false;
  stamp_ = ClockNow() + offset;
}
void XMLAttribute::AttributeCopy(XMLAttribute& other) {
  if (&other == this) return;
  Written();
  text_ = other.text_;
  hasText_ = other.hasText_;
  textCurrent_ = other.textCurrent_;
  kind_ = other.kind_;
  value_ = other.value_;
  stamp_ = other.stamp_;
}

void XMLAttribute::AttributeTypedToText() {
  if (kind_ != eXVK_Text) TextRebuild();
}

void XMLAttribute::ParseInto(int32_t kind) {
  XMLValueParse(hasText_ ? text_.c_str() : nullptr, kind, value_);
  if (kind_ != eXVK_Timer) kind_ = static_cast<int16_t>(kind);
}

// The text as it stands may differ from a typed value set after it: the
// value changes.
void XMLAttribute::TypedValueParse(int32_t kind) {
  Written();
  ParseInto(kind);
}

// The text is made current first, so the value stays what it was.
void XMLAttribute::TypedValueUpdate(int32_t kind) {
  if (kind_ != eXVK_Text && (!textCurrent_ || kind_ == eXVK_Timer)) TextRebuild();
  ParseInto(kind);
}

const XMLValue& XMLAttribute::TypedConvert(int32_t kind) {
  TypedValueUpdate(kind);
  return value_;
}

// ---------------------------------------------------------------------------
// XMLNodePtr
// ---------------------------------------------------------------------------

XMLNodePtr::XMLNodePtr(CoXMLNode* node, bool addRef) : node_(node) {
  if (node_ && addRef) node_->AddRef();
}

XMLNodePtr::XMLNodePtr(const OLECHAR* name, CoXMLNode* parent, const OLECHAR* naming) {
  NodeCreate(this, name, parent, naming);
}

CoXMLNode* XMLNodePtr::Take() const {
  Lock();
  CoXMLNode* n = node_;
  if (n) n->AddRef();
  Unlock();
  return n;
}

XMLNodePtr::XMLNodePtr(const XMLNodePtr& other) : node_(other.Take()) {}

XMLNodePtr::XMLNodePtr(XMLNodePtr&& other) noexcept {
  other.Lock();
  node_ = other.node_;
  other.node_ = nullptr;
  other.Unlock();
}

XMLNodePtr& XMLNodePtr::operator=(const XMLNodePtr& other) {
  if (&other == this) return *this;
  Attach(other.Take());
  return *this;
}

XMLNodePtr& XMLNodePtr::operator=(XMLNodePtr&& other) noexcept {
  if (&other == this) return *this;
  Attach(other.Detach());
  return *this;
}

// A holder being destroyed is used by no one else: no lock for the pointer.
XMLNodePtr::~XMLNodePtr() {
  if (node_) node_->Release();
}

HRESULT XMLNodePtr::AttributesQuery(IKAttributes** out) const {
  XMLNodePtr keep(*this);
  if (!keep) return E_NOINTERFACE;
  return keep->QueryInterface(__uuidof(IKAttributes), reinterpret_cast<void**>(out));
}

HRESULT XMLNodePtr::NodeQuery(IKNode** out) const {
  XMLNodePtr keep(*this);
  if (!keep) return E_NOINTERFACE;
  return keep->QueryInterface(__uuidof(IKNode), reinterpret_cast<void**>(out));
}

void XMLNodePtr::Clear() { Attach(nullptr); }

void XMLNodePtr::Attach(CoXMLNode* node) {
  Lock();
  CoXMLNode* old = node_;
  node_ = node;
  Unlock();
  if (old) old->Release();
}

CoXMLNode* XMLNodePtr::Detach() {
  Lock();
  CoXMLNode* n = node_;
  node_ = nullptr;
  Unlock();
  return n;
}

// ---------------------------------------------------------------------------
// Creation and lifetime
// ---------------------------------------------------------------------------

// The module cannot unload while nodes live.
CoXMLNode::CoXMLNode() {
  if (_pAtlModule) _pAtlModule->Lock();
}

CoXMLNode::~CoXMLNode() {
  // The last reference is gone, so no other thread reaches this node any
  // more (a child asking for its parent finds the count at 0 and stops):
  // its maps are emptied without its locks and without copies. Every child
  // loses its parent link first, also one that only this node holds: a
  // grandchild may take a reference to it meanwhile (through its own parent
  // link), and it must not then find this node. Nothing here runs under a
  // lock of this node.
  attributes_.NamedMapRemoveAll();
  delete objectTable_.load(std::memory_order_acquire);
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) children_.NamedMapValueAt(i)->ParentLinkDrop(this);
  children_.NamedMapRemoveAll();
  if (_pAtlModule) _pAtlModule->Unlock();
}

ULONG STDMETHODCALLTYPE CoXMLNode::Release() {
  const long n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

CoXMLNode* CoXMLNode::NodeMakeSameKind() const { return new (std::nothrow) CoXMLNode(); }

HRESULT NodeCreateMade(XMLNodePtr* holder, CoXMLNode* n, const OLECHAR* name, CoXMLNode* parent,
                       const OLECHAR* naming) {
  if (!holder) {
    delete n;
    return E_POINTER;
  }
  if (!n) {
    holder->Clear();
    return E_OUTOFMEMORY;
  }
  n->isText_ = false;
  n->nameValue_.AttributeTextSet(name);
  n->TypeKeyUpdateLocked();
  n->parent_.store(parent, std::memory_order_relaxed);
  n->namingAttr_ = naming;
  n->refs_.store(1, std::memory_order_relaxed);  // the holder's, published by Attach
  holder->Attach(n);
  return S_OK;
}

HRESULT NodeCreate(XMLNodePtr* holder, const OLECHAR* name, CoXMLNode* parent, const OLECHAR* naming,
                   const CoXMLNode* kind) {
  if (!holder) return E_POINTER;
  if (!kind) kind = parent;
  return NodeCreateMade(holder, kind ? kind->NodeMakeSameKind() : new (std::nothrow) CoXMLNode(), name, parent,
                        naming);
}

HRESULT NodeCreateNamed(XMLNodePtr* holder, const OLECHAR* name, int length, CoXMLNode* parent) {
  if (!holder) return E_POINTER;
  std::u16string copy;
  if (name) copy.assign(name, static_cast<size_t>(Length(name, length)));
  return NodeCreate(holder, name ? copy.c_str() : nullptr, parent, parent ? parent->namingAttr_ : nullptr);
}

HRESULT NodeTextCreate(XMLNodePtr* holder, const OLECHAR* text, CoXMLNode* parent) {
  const HRESULT hr = NodeCreate(holder, text, parent, nullptr);
  if (SUCCEEDED(hr)) holder->Get()->isText_ = true;
  return hr;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

std::u16string CoXMLNode::NodeNameCopy(bool base) {
  if (isText_) return {};
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (base && hasBaseName_) return baseName_;
  return nameValue_.AttributeTextCopy();
}

bool CoXMLNode::NodeNameIsNull(bool base) {
  if (isText_) return true;
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (base && hasBaseName_) return false;
  return nameValue_.AttributeTextGet() == nullptr;
}

std::u16string_view CoXMLNode::NodeTextViewOf(XMLAttribute& value) {
  // The terminated form: up to the first U+0000.
  const std::u16string_view v = value.AttributeTextView();
  const size_t z = v.find(u'\0');
  return z == std::u16string_view::npos ? v : v.substr(0, z);
}

std::u16string_view CoXMLNode::NodeNameViewLocked(bool base) {
  if (isText_) return {};
  if (base && hasBaseName_) return baseName_;
  return NodeTextViewOf(nameValue_);
}

void CoXMLNode::TypeKeyUpdateLocked() {
  typeKey_.store(isText_ ? 0 : NodeTypeKeyOf(NodeNameViewLocked(true)), std::memory_order_release);
}

// The child map's changes. The counts are written only under the child lock,
// so a load and a store keep them; readers without the lock load them.
void CoXMLNode::ChildCountsStore(int elementsAdded) {
  childCount_.store(children_.NamedMapGetSize(), std::memory_order_release);
  if (elementsAdded != 0)
    elementCount_.store(elementCount_.load(std::memory_order_relaxed) + elementsAdded, std::memory_order_release);
}

bool CoXMLNode::ChildMapAdd(const OLECHAR* key, int length, XMLNodePtr&& child, NameKeyPool* keys) {
  const int element = child && !child->isText_ ? 1 : 0;
  if (!children_.NamedMapAdd(key, length, std::move(child), keys)) return false;
  ChildCountsStore(element);
  return true;
}

bool CoXMLNode::ChildMapInsertAt(int position, const OLECHAR* key, const XMLNodePtr& child) {
  if (!children_.NamedMapInsertAt(position, key, child)) return false;
  ChildCountsStore(child && !child->isText_ ? 1 : 0);
  return true;
}

void CoXMLNode::ChildMapRemoveAt(int position) {
  if (position < 0 || position >= children_.NamedMapGetSize()) return;
  const XMLNodePtr& child = children_.NamedMapValueAt(position);
  const int element = child && !child->isText_ ? 1 : 0;
  if (children_.NamedMapRemoveAt(position)) ChildCountsStore(-element);
}

void CoXMLNode::ChildMapRemoveAll() {
  children_.NamedMapRemoveAll();
  childCount_.store(0, std::memory_order_release);
  elementCount_.store(0, std::memory_order_release);
}

namespace {

void PrefetchBytes(const void* p, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  for (uintptr_t a = first; a < end; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a));
}

constexpr int kPrefetchChildren = 4;

}  // namespace

void CoXMLNode::PrefetchForWalk(int stage) {
  if (stage < 0) return;
  if (stage == 0) {
    // The part a walk reads (up to the child map; see the member order).
    PrefetchBytes(this, static_cast<size_t>(reinterpret_cast<const char*>(&children_ + 1) -
                                            reinterpret_cast<const char*>(this)));
    return;
  }
  if (stage <= 3) {
    std::lock_guard<NodeMutex> g(nodeLock_);
    const int n = attributes_.NamedMapGetSize();
    if (stage == 1) {
      nameValue_.TextPrefetch();
      if (n > 0) {
        PrefetchBytes(attributes_.NamedMapKeys(), sizeof(BSTR) * static_cast<size_t>(n));
        PrefetchBytes(&attributes_.NamedMapValueAt(0), sizeof(XMLAttributePtr) * static_cast<size_t>(n));
      }
    } else if (stage == 2) {
      const BSTR* keys = attributes_.NamedMapKeys();
      for (int i = 0; i < n; ++i) {
        PrefetchBytes(attributes_.NamedMapValueAt(i).get(), sizeof(XMLAttribute));
        if (keys[i]) __builtin_prefetch(reinterpret_cast<const char*>(keys[i]) - sizeof(uint32_t));
      }
    } else {
      for (int i = 0; i < n; ++i) attributes_.NamedMapValueAt(i)->TextPrefetch();
    }
  }
  std::lock_guard<NodeMutex> g(childLock_);
  const int c = std::min(children_.NamedMapGetSize(), kPrefetchChildren);
  if (c == 0) return;
  if (stage == 1) {
    PrefetchBytes(&children_.NamedMapValueAt(0), sizeof(XMLNodePtr) * static_cast<size_t>(c));
  } else {
    for (int i = 0; i < c; ++i) children_.NamedMapValueAt(i)->PrefetchForWalk(stage - 2);
  }
}

bool CoXMLNode::HasBaseName() {
  std::lock_guard<NodeMutex> g(nodeLock_);
  return hasBaseName_;
}

std::u16string CoXMLNode::NodeText() {
  std::lock_guard<NodeMutex> g(nodeLock_);
  return nameValue_.AttributeTextCopy();
}

bool CoXMLNode::NodeNameSet(const OLECHAR* name) {
  if (isText_ || !name) return false;
  {
    std::lock_guard<NodeMutex> g(nodeLock_);
    const OLECHAR* cur = nameValue_.AttributeTextGet();
    if (std::u16string_view(cur ? cur : u"") == std::u16string_view(name)) return false;
    nameValue_.AttributeTextSet(name);
    if (!hasBaseName_) TypeKeyUpdateLocked();  // else the key is the base name's, which stays
    Reshaped();
  }
  // The parent is held while its child map is re-keyed: a parent released
  // on another thread meanwhile is not touched.
  XMLNodePtr holder = NodeParentGet();
  CoXMLNode* parent = holder.Get();
  if (!parent) return true;
  std::lock_guard<NodeMutex> g(parent->childLock_);
  for (int i = 0; i < parent->children_.NamedMapGetSize(); ++i) {
    if (parent->children_.NamedMapValueAt(i).Get() == this) {
      XMLNodePtr keep = parent->children_.NamedMapValueAt(i);
      parent->Reshaped();
      return parent->children_.NamedMapSetAt(i, name, keep);
    }
  }
  return false;
}

void CoXMLNode::NodeBaseNameClear() {
  std::lock_guard<NodeMutex> g(nodeLock_);
  hasBaseName_ = false;
  baseName_.clear();
  TypeKeyUpdateLocked();
  Reshaped();
}

bool CoXMLNode::NodeTypeSet(const OLECHAR* type) {
  if (isText_ || !type) return false;
  {
    std::lock_guard<NodeMutex> g(nodeLock_);
    if (hasBaseName_) {
      baseName_ = type;
      TypeKeyUpdateLocked();
      Reshaped();
      return true;
    }
  }
  return NodeNameSet(type);
}

int CoXMLNode::NodeNameInList(const OLECHAR* const* list, std::u16string* rest, OLECHAR separator) {
  if (isText_ || !list) return -1;
  const std::u16string name = NodeNameCopy(true);
  for (int i = 0; list[i]; ++i) {
    if (!rest) {
      if (EqualNoCase(std::u16string_view(list[i]), std::u16string_view(name))) return i;
      continue;
    }
    const size_t l = WLen(list[i]);
    if (l <= name.size() && EqualNoCase(std::u16string_view(list[i], l), std::u16string_view(name).substr(0, l)) &&
        (l == name.size() || name[l] == separator)) {
      *rest = l == name.size() ? std::u16string() : name.substr(l + 1);
      return i;
    }
  }
  return -1;
}

bool CoXMLNode::TryAddRef() {
  long r = refs_.load(std::memory_order_relaxed);
  while (r > 0) {
    if (refs_.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;
}

XMLNodePtr CoXMLNode::NodeParentGet() {
  XMLNodePtr holder;
  ParentLock();
  CoXMLNode* p = parent_.load(std::memory_order_acquire);
  // A parent whose count reached 0 is being destroyed: it clears this link
  // (under this lock) before its memory goes, and counts as gone already.
  if (p && p->TryAddRef()) holder.Attach(p);
  ParentUnlock();
  return holder;
}

void CoXMLNode::NodeParentSet(CoXMLNode* parent) {
  ParentLock();
  parent_.store(parent, std::memory_order_release);
  ParentUnlock();
}

void CoXMLNode::ParentLinkDrop(CoXMLNode* parent) {
  ParentLock();
  if (parent_.load(std::memory_order_relaxed) == parent) parent_.store(nullptr, std::memory_order_release);
  ParentUnlock();
}

XMLNodePtr CoXMLNode::NodeAncestorFind(const OLECHAR* name) {
  XMLNodePtr cur = NodeParentGet();
  if (!name || !*name) return cur;
  while (cur) {
    if (!cur->isText_ && EqualNoCase(std::u16string_view(name), std::u16string_view(cur->NodeNameCopy(true)))) return cur;
    cur = cur->NodeParentGet();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

bool CoXMLNode::IsNamingName(const OLECHAR* name, int length) const {
  if (!namingAttr_ || !name) return false;
  const size_t l = static_cast<size_t>(Length(name, length));
  return std::u16string_view(namingAttr_) == std::u16string_view(name, l);
}

template <class Setter>
bool CoXMLNode::AttributeSetWith(const OLECHAR* name, int length, bool replace, int position, Setter&& set,
                                 NodeReadStore* store) {
  std::unique_lock<NodeMutex> g(nodeLock_);
  if (IsNamingName(name, length)) {
    if (!hasBaseName_) {
      baseName_ = nameValue_.AttributeTextCopy();
      hasBaseName_ = true;
      TypeKeyUpdateLocked();
      Reshaped();
    }
    XMLAttribute fresh;
    set(fresh);
    // A value without text (a null string) keeps the name: an empty name
    // would lose the node to every look-up by its id.
    if (!fresh.HasText()) return true;
    const std::u16string text = fresh.AttributeTextCopy();
    g.unlock();
    NodeNameSet(text.c_str());
    return true;
  }
  if (replace) {
    const int pos = attributes_.NameMapFind(name, length);
    if (pos >= 0) {
      set(*attributes_.NamedMapValueAt(pos));
      return true;
    }
  }
  XMLAttributePtr a = store ? store->AttributeTake() : std::make_shared<XMLAttribute>();
  if (!a) return false;
  set(*a);
  const int count = attributes_.NamedMapGetSize();
  Reshaped();
  if (position < 0 || position >= count)
    return attributes_.NamedMapAdd(name ? name : u"", name ? length : -1, std::move(a), store ? &store->Keys() : nullptr);
  const std::u16string key(name ? name : u"", static_cast<size_t>(name ? Length(name, length) : 0));
  return attributes_.NamedMapInsertAt(position, key.c_str(), a);
}

bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, const OLECHAR* value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeTextSet(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, std::u16string&& value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position,
                          [&](XMLAttribute& a) { a.AttributeTextTake(std::move(value)); });
}
bool CoXMLNode::AttributeSetRead(const OLECHAR* name, int length, std::u16string&& value, bool replace,
                                 NodeReadStore& store) {
  return AttributeSetWith(
      name, length, replace, -1, [&](XMLAttribute& a) { a.AttributeTextTake(std::move(value)); }, &store);
}

XMLAttributePtr NodeReadStore::AttributeTake() {
  if (next_ == kBlock) {
    try {
      block_ = std::make_shared<XMLAttribute[]>(kBlock);
    } catch (const std::bad_alloc&) {
      block_.reset();
      return {};
    }
    next_ = 0;
  }
  return XMLAttributePtr(block_, &block_[next_++]);
}

bool CoXMLNode::AttributeSetA(const OLECHAR* name, int length, const char* value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeTextSetA(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, bool value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeBoolSet(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, int32_t value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeIntSet(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, uint32_t value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeUIntSet(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, int64_t value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeInt64Set(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, double value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeDoubleSet(value); });
}
bool CoXMLNode::AttributeSet(const OLECHAR* name, int length, XMLAttribute& value, bool replace, int position) {
  // The source may belong to another node: copy it out first so that no
  // two node locks are held at once.
  XMLAttribute copy;
  copy.AttributeCopy(value);
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeCopy(copy); });
}

bool CoXMLNode::AttributeBstrSet(const OLECHAR* name, int length, BSTR value, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) {
    if (value) a.AttributeTextSet(value, SysStringLen(value));
    else a.AttributeTextSet(nullptr);
  });
}
bool CoXMLNode::AttributeColorSet(const OLECHAR* name, int length, uint32_t color, bool replace, int position) {
  return AttributeSetWith(name, length, replace, position, [&](XMLAttribute& a) { a.AttributeColorSet(color); });
}

XMLAttribute* CoXMLNode::AttributeAddLocked(const OLECHAR* name, int length) {
  XMLAttributePtr a = std::make_shared<XMLAttribute>();
  const std::u16string key(name, static_cast<size_t>(Length(name, length)));
  Reshaped();
  return attributes_.NamedMapAdd(key.c_str(), a) ? a.get() : nullptr;
}

XMLAttributePtr CoXMLNode::AttributeFindOrCreate(const OLECHAR* name, int length, bool create, int position) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (IsNamingName(name, length) && hasBaseName_ && nameValue_.AttributeTextGet()) {
    // The naming attribute reads as the current name.
    XMLAttributePtr a = std::make_shared<XMLAttribute>();
    a->AttributeCopy(nameValue_);
    return a;
  }
  const int pos = attributes_.NameMapFind(name, length);
  if (pos >= 0) return attributes_.NamedMapValueAt(pos);
  if (!create || !name) return {};
  XMLAttributePtr a = std::make_shared<XMLAttribute>();
  const std::u16string key(name, static_cast<size_t>(Length(name, length)));
  const int count = attributes_.NamedMapGetSize();
  Reshaped();
  const bool ok = (position < 0 || position >= count) ? attributes_.NamedMapAdd(key.c_str(), a)
                                                      : attributes_.NamedMapInsertAt(position, key.c_str(), a);
  return ok ? a : XMLAttributePtr();
}

bool CoXMLNode::AttributeRemove(const OLECHAR* name, int length) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  const int pos = attributes_.NameMapFind(name, length);
  Reshaped();
  return pos >= 0 && attributes_.NamedMapRemoveAt(pos);
}

int CoXMLNode::AttributeIndexFind(const OLECHAR* name, int length) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  return attributes_.NameMapFind(name, length);
}

int CoXMLNode::AttributeCount() {
  std::lock_guard<NodeMutex> g(nodeLock_);
  return attributes_.NamedMapGetSize();
}

int CoXMLNode::NodeAttributeNamesGet(std::vector<std::u16string>* names) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  const int n = attributes_.NamedMapGetSize();
  if (names) {
    for (int i = 0; i < n; ++i) {
      const OLECHAR* k = attributes_.NamedMapKeyAt(i);
      names->emplace_back(k ? k : u"");
    }
  }
  return n;
}

bool CoXMLNode::AttributeNameByIndex(int index, std::u16string* name) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (index < 0 || index >= attributes_.NamedMapGetSize()) return false;
  if (name) {
    const OLECHAR* k = attributes_.NamedMapKeyAt(index);
    *name = k ? k : u"";
  }
  return true;
}

bool CoXMLNode::AttributeValueByIndex(int index, std::u16string* value) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (index < 0 || index >= attributes_.NamedMapGetSize()) return false;
  if (value) *value = attributes_.NamedMapValueAt(index)->AttributeTextCopy();
  return true;
}

bool CoXMLNode::AttributeTextSetAt(int index, const OLECHAR* text) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (index < 0 || index >= attributes_.NamedMapGetSize()) return false;
  attributes_.NamedMapValueAt(index)->AttributeTextSet(text);
  return true;
}

int CoXMLNode::NodeAttributesRemove(const OLECHAR* const* names, const OLECHAR* const* exclusions) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  int n = 0;
  if (names) {
    for (int i = 0; names[i]; ++i) {
      if (InList(exclusions, names[i])) continue;
      AttributeRemove(names[i]);
      ++n;
    }
    return n;
  }
  if (exclusions) {
    for (int i = attributes_.NamedMapGetSize() - 1; i >= 0; --i) {
      if (InList(exclusions, attributes_.NamedMapKeyAt(i))) continue;
      Reshaped();
      attributes_.NamedMapRemoveAt(i);
      ++n;
    }
    return n;
  }
  n = attributes_.NamedMapGetSize();
  Reshaped();
  attributes_.NamedMapRemoveAll();
  return n;
}

bool CoXMLNode::NodeAttributesSnapshot(std::vector<AttributePair>& attributes, AttributePair* namingPair) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  bool naming = false;
  if (namingPair && namingAttr_ && hasBaseName_) {
    namingPair->name = namingAttr_;
    namingPair->value = nameValue_.AttributeTextCopy();
    naming = true;
  }
  const int n = attributes_.NamedMapGetSize();
  attributes.reserve(attributes.size() + static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const OLECHAR* k = attributes_.NamedMapKeyAt(i);
    attributes.push_back({k ? k : u"", attributes_.NamedMapValueAt(i)->AttributeTextCopy()});
  }
  return naming;
}

// ---------------------------------------------------------------------------
// Children
// ---------------------------------------------------------------------------

bool CoXMLNode::NodeChildInsert(const XMLNodePtr& child, int position) {
  XMLNodePtr copy(child);
  return NodeChildInsert(std::move(copy), position);
}

bool CoXMLNode::NodeChildInsert(XMLNodePtr&& child, int position) {
  if (!child) return false;
  // The key is copied under the child's node lock, which is let go before
  // this node's child lock is taken (parent to child only).
  std::u16string key;
  bool nullKey;
  {
    std::lock_guard<NodeMutex> g(child->nodeLock_);
    const OLECHAR* name = child->isText_ ? nullptr : child->nameValue_.AttributeTextGet();
    nullKey = !name;
    if (name) key = name;
  }
  std::lock_guard<NodeMutex> g(childLock_);
  const int count = children_.NamedMapGetSize();
  Reshaped();
  if (position < 0 || position >= count) return ChildMapAdd(nullKey ? nullptr : key.c_str(), -1, std::move(child));
  return ChildMapInsertAt(position, nullKey ? nullptr : key.c_str(), child);
}

bool CoXMLNode::NodeChildrenAppendRead(XMLNodePtr* children, int count, NodeReadStore& store) {
  if (count <= 0) return true;
  std::lock_guard<NodeMutex> g(childLock_);
  Reshaped();
  if (!children_.NamedMapReserve(children_.NamedMapGetSize() + count)) return false;
  bool all = true;
  for (int i = 0; i < count; ++i) {
    XMLNodePtr& child = children[i];
    if (!child) continue;
    // Parent before child: this node's child lock, then the child's lock,
    // held while its name is the key being made.
    CoXMLNode* const made = child.Get();
    std::lock_guard<NodeMutex> name(made->nodeLock_);
    const OLECHAR* key = made->isText_ ? nullptr : made->nameValue_.AttributeTextGet();
    const int length = key ? static_cast<int>(made->nameValue_.AttributeTextView().size()) : -1;
    all = ChildMapAdd(key, length, std::move(child), &store.Keys()) && all;
  }
  return all;
}

XMLNodePtr CoXMLNode::NodeChildCreateNamed(const OLECHAR* name, int length, const OLECHAR* text, int position) {
  XMLNodePtr child;
  if (FAILED(NodeCreateNamed(&child, name, length, this))) return {};
  if (text && *text) child->NodeTextSet(text);
  if (!NodeChildInsert(child, position)) return {};
  return child;
}

bool CoXMLNode::NodeTextAppend(std::u16string&& text) {
  if (text.empty()) return false;
  {
    std::lock_guard<NodeMutex> g(childLock_);
    const int n = children_.NamedMapGetSize();
    if (n == 0 || !children_.NamedMapValueAt(n - 1)->isText_) {
      XMLNodePtr tn;
      if (FAILED(NodeTextCreate(&tn, nullptr, this))) return false;
      tn->nameValue_.AttributeTextTake(std::move(text));
      Reshaped();
      return ChildMapAdd(nullptr, -1, std::move(tn));
    }
  }
  return NodeTextAppend(text.c_str());
}

bool CoXMLNode::NodeTextAppend(const OLECHAR* text) {
  if (!text || !*text) return false;
  std::lock_guard<NodeMutex> g(childLock_);
  const int n = children_.NamedMapGetSize();
  if (n > 0) {
    CoXMLNode* last = children_.NamedMapValueAt(n - 1).Get();
    if (last && last->isText_) {
      std::lock_guard<NodeMutex> g2(last->nodeLock_);
      std::u16string t = last->nameValue_.AttributeTextCopy();
      t += text;
      last->nameValue_.AttributeTextSet(t.c_str());
      return true;
    }
  }
  XMLNodePtr tn;
  if (FAILED(NodeTextCreate(&tn, text, this))) return false;
  Reshaped();
  return ChildMapAdd(nullptr, -1, std::move(tn));
}

bool CoXMLNode::NodeTextSet(const OLECHAR* text) {
  std::lock_guard<NodeMutex> g(childLock_);
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
    CoXMLNode* c = children_.NamedMapValueAt(i).Get();
    if (c && c->isText_) {
      std::lock_guard<NodeMutex> g2(c->nodeLock_);
      c->nameValue_.AttributeTextSet(text);
      return true;
    }
  }
  XMLNodePtr tn;
  if (FAILED(NodeTextCreate(&tn, text, this))) return false;
  Reshaped();
  ChildMapAdd(nullptr, -1, std::move(tn));
  return true;
}

bool CoXMLNode::NodeTextGet(int n, std::u16string* text) {
  std::lock_guard<NodeMutex> g(childLock_);
  int k = 0;
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
    CoXMLNode* c = children_.NamedMapValueAt(i).Get();
    if (c && c->isText_ && k++ == n) {
      if (text) *text = c->NodeText();
      return true;
    }
  }
  if (text) text->clear();
  return false;
}

int CoXMLNode::NodeChildCountGet(const OLECHAR* name) {
  std::lock_guard<NodeMutex> g(childLock_);
  if (name && *name) {
    const int n = children_.NameMapCountOf(name);
    return n < 0 ? 0 : n;
  }
  return children_.NamedMapGetSize();
}

XMLNodePtr CoXMLNode::NodeChildAt(int position) {
  std::lock_guard<NodeMutex> g(childLock_);
  if (position < 0 || position >= children_.NamedMapGetSize()) return {};
  return children_.NamedMapValueAt(position);
}

XMLNodePtr CoXMLNode::NodeChildByName(const OLECHAR* name, int length, int n) {
  std::lock_guard<NodeMutex> g(childLock_);
  const int pos = children_.NameMapFindNth(name, length, n);
  return pos >= 0 ? children_.NamedMapValueAt(pos) : XMLNodePtr();
}

std::vector<XMLNodePtr> CoXMLNode::NodeChildrenGet() {
  std::lock_guard<NodeMutex> g(childLock_);
  std::vector<XMLNodePtr> out;
  out.reserve(static_cast<size_t>(children_.NamedMapGetSize()));
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) out.push_back(children_.NamedMapValueAt(i));
  return out;
}

bool CoXMLNode::NodeHasElementChildren() {
  std::lock_guard<NodeMutex> g(childLock_);
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
    if (!children_.NamedMapValueAt(i)->isText_) return true;
  }
  return false;
}

XMLNodePtr CoXMLNode::NodeElementChildAt(int n, const OLECHAR* const* exclusions) {
  if (!exclusions) exclusions = specialNames_;
  std::lock_guard<NodeMutex> g(childLock_);
  int k = 0;
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
    CoXMLNode* c = children_.NamedMapValueAt(i).Get();
    if (c->isText_ || c->NodeNameInList(exclusions) >= 0) continue;
    if (k++ >= n) return children_.NamedMapValueAt(i);
  }
  return {};
}

int CoXMLNode::NodeElementChildCount(const OLECHAR* const* exclusions) {
  if (!exclusions) exclusions = specialNames_;
  std::lock_guard<NodeMutex> g(childLock_);
  int k = 0;
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
    CoXMLNode* c = children_.NamedMapValueAt(i).Get();
    if (!c->isText_ && (!exclusions || c->NodeNameInList(exclusions) < 0)) ++k;
  }
  return k;
}

// Removes one entry under the child lock (held). The removed child no longer
// points at this node: it cannot keep a dangling link to a parent that does
// not hold it.
bool CoXMLNode::ChildRemoveAtLocked(int position, bool merge) {
  if (position < 0 || position >= children_.NamedMapGetSize()) return false;
  XMLNodePtr child = children_.NamedMapValueAt(position);
  child->ParentLinkDrop(this);
  Reshaped();
  ChildMapRemoveAt(position);
  const int p = position;
  if (merge && p >= 1 && p < children_.NamedMapGetSize()) {
    CoXMLNode* left = children_.NamedMapValueAt(p - 1).Get();
    CoXMLNode* right = children_.NamedMapValueAt(p).Get();
    if (left->isText_ && right->isText_) {
      const std::u16string rt = right->NodeText();
      {
        std::lock_guard<NodeMutex> g(left->nodeLock_);
        std::u16string t = left->nameValue_.AttributeTextCopy();
        t += rt;
        left->nameValue_.AttributeTextSet(t.c_str());
      }
      ChildRemoveAtLocked(p, false);
    }
  }
  return true;
}

bool CoXMLNode::NodeChildRemoveAt(int position) {
  if (isText_) return false;
  std::lock_guard<NodeMutex> g(childLock_);
  return ChildRemoveAtLocked(position, true);
}

bool CoXMLNode::NodeChildDetach(CoXMLNode* child) {
  if (isText_ || !child) return false;
  std::lock_guard<NodeMutex> g(childLock_);
  for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
    if (children_.NamedMapValueAt(i).Get() == child) return ChildRemoveAtLocked(i, true);
  }
  return false;
}

HRESULT CoXMLNode::NodeChildMove(CoXMLNode* child, int steps, const OLECHAR* const* excluded) {
  if (steps == 0) return S_FALSE;
  if (isText_ || !child) return S_OK;
  std::lock_guard<NodeMutex> g(childLock_);
  const int count = children_.NamedMapGetSize();
  int i = -1;
  for (int k = 0; k < count; ++k)
    if (children_.NamedMapValueAt(k).Get() == child) {
      i = k;
      break;
    }
  if (i < 0) return S_OK;
  auto counts = [&](int j) {
    CoXMLNode* n = children_.NamedMapValueAt(j).Get();
    return !n->isText_ && n->NodeNameInList(excluded) < 0;
  };
  int target = -1;
  if (steps > 0) {
    for (int j = i; j < count && steps > 0; ++j)
      if (counts(j)) {
        target = std::min(j + 2, count);
        --steps;
      }
  } else {
    for (int j = i; j >= 0 && steps < 0; --j)
      if (counts(j)) {
        target = std::max(j - 1, 0);
        ++steps;
      }
  }
  if (target < 0 || target == i || target == i + 1) return S_FALSE;  // it would stay where it is
  XMLNodePtr moved = children_.NamedMapValueAt(i);
  const std::u16string key = children_.NamedMapKeyAt(i) ? std::u16string(children_.NamedMapKeyAt(i)) : std::u16string();
  const bool nullKey = !children_.NamedMapKeyAt(i);
  Reshaped();
  if (target >= count) ChildMapAdd(nullKey ? nullptr : key.c_str(), -1, XMLNodePtr(moved));
  else ChildMapInsertAt(target, nullKey ? nullptr : key.c_str(), moved);
  ChildRemoveAtLocked(i < target ? i : i + 1, true);
  moved->NodeParentSet(this);  // the removal of the old entry cleared it
  return S_OK;
}

int CoXMLNode::NodeChildrenRemove(const OLECHAR* const* names, const OLECHAR* const* exclusions) {
  std::lock_guard<NodeMutex> g(childLock_);
  int removed = 0;
  if (names) {
    for (int i = 0; names[i]; ++i) {
      if (InList(exclusions, names[i])) continue;
      for (int pos; (pos = children_.NameMapFindNth(names[i], 0)) >= 0;) {
        ChildRemoveAtLocked(pos, false);
        ++removed;
      }
    }
    return removed;
  }
  for (int i = children_.NamedMapGetSize() - 1; i >= 0; --i) {
    const OLECHAR* key = children_.NamedMapKeyAt(i);
    if (exclusions && key && InList(exclusions, key)) continue;
    ChildRemoveAtLocked(i, false);
    ++removed;
  }
  return removed;
}

void CoXMLNode::NodeClear(bool clearName) {
  {
    std::lock_guard<NodeMutex> g(nodeLock_);
    if (clearName) nameValue_.AttributeTextSet(nullptr);
    TypeKeyUpdateLocked();
    Reshaped();
    attributes_.NamedMapRemoveAll();
  }
  ObjectsMapRemove(nullptr);
  // Children are released after the lock is let go: a child's destruction
  // must not run under this node's lock.
  std::vector<XMLNodePtr> hold;
  {
    std::lock_guard<NodeMutex> g(childLock_);
    hold.reserve(static_cast<size_t>(children_.NamedMapGetSize()));
    for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
      children_.NamedMapValueAt(i)->ParentLinkDrop(this);
      hold.push_back(std::move(children_.NamedMapValueAt(i)));
    }
    Reshaped();
    ChildMapRemoveAll();
  }
  hold.clear();
}

// ---------------------------------------------------------------------------
// Object map
// ---------------------------------------------------------------------------

XMLNodePtr CoXMLNode::ObjectsMapNodeFind(const OLECHAR* name, XMLNodePtr* owner) {
  XMLNodePtr cur(this);
  while (cur) {
    XMLNodePtr hit = cur->ObjectsMapNodeGet(name);
    if (hit) {
      if (owner) *owner = cur;
      return hit;
    }
    cur = cur->NodeParentGet();
  }
  return {};
}

CoXMLNode::ObjectTable* CoXMLNode::ObjectTableMake() { return AtomicMakeOnce(objectTable_); }

bool CoXMLNode::ObjectsMapRemove(const OLECHAR* name) {
  ObjectTable* t = ObjectTableGet();
  if (!t) return !name;
  std::vector<CAutoObj<ObjectBase>> gone;  // released after the lock is let go
  std::unique_lock<std::shared_mutex> g(t->lock);
  if (!name) {
    for (int i = 0; i < t->map.NamedMapGetSize(); ++i) gone.push_back(std::move(t->map.NamedMapValueAt(i)));
    Reshaped();
    t->map.NamedMapRemoveAll();
    g.unlock();
    return true;
  }
  const int pos = t->map.NameMapFind(name);
  if (pos < 0) return false;
  gone.push_back(std::move(t->map.NamedMapValueAt(pos)));
  Reshaped();
  t->map.NamedMapRemoveAt(pos);
  g.unlock();
  return true;
}

bool CoXMLNode::ObjectsMapRemoveExcept(const OLECHAR* const* remove, const OLECHAR* const* keep) {
  ObjectTable* t = ObjectTableGet();
  if (!t) return false;
  auto listed = [](const OLECHAR* const* list, const OLECHAR* name) {
    if (!list || !name) return false;
    for (; *list; ++list)
      if (std::u16string_view(*list) == name) return true;
    return false;
  };
  std::vector<CAutoObj<ObjectBase>> gone;  // released after the lock is let go
  std::unique_lock<std::shared_mutex> g(t->lock);
  for (int i = t->map.NamedMapGetSize() - 1; i >= 0; --i) {
    const OLECHAR* name = t->map.NamedMapKeyAt(i);
    if ((remove || keep) && listed(keep, name) && !listed(remove, name)) continue;
    gone.push_back(std::move(t->map.NamedMapValueAt(i)));
    Reshaped();
    t->map.NamedMapRemoveAt(i);
  }
  g.unlock();
  return !gone.empty();
}

int CoXMLNode::ObjectsMapCount() {
  ObjectTable* t = ObjectTableGet();
  if (!t) return 0;
  std::shared_lock<std::shared_mutex> g(t->lock);
  return t->map.NamedMapGetSize();
}

XMLNodePtr ObjectValNodeGet(ObjectBase* value) {
  ObjectVal<XMLNodePtr>* v = ObjectValCast<XMLNodePtr>(value);
  return v ? v->ValueGet() : XMLNodePtr();
}

int NodeValueAttrMatch(CoXMLNode* node, const OLECHAR* name, int length) {
  const OLECHAR* naming = node ? node->NamingAttribute() : nullptr;
  if (!naming || !*naming) return 0;
  if (!name) return 2;
  const size_t l = static_cast<size_t>(Length(name, length));
  return std::u16string_view(naming) == std::u16string_view(name, l) ? 1 : 0;
}

bool NodeIsPlain(CoXMLNode* node) {
  return node && (node->IsText() || (node->AttributeCount() == 0 && !node->NodeHasElementChildren()));
}

// ---------------------------------------------------------------------------
// Copying
// ---------------------------------------------------------------------------

// Copies go through a private snapshot of the source: the source's locks are
// held only while the snapshot is taken (parent to child, as everywhere),
// and the destination is written afterwards, when no source lock is held.
// So a copy between two nodes of one tree (in either direction, also into
// the source's own subtree) never nests locks against the tree order.
class NodeCopier {
 public:
  struct Snap {
    bool isText = false;
    std::u16string text;       // text node
    std::u16string key;        // element: key name in the parent's map
    std::u16string name;       // NodeNameRef(base) when the node has a naming attribute, else the name
    bool hasNaming = false;
    CoXMLNode::AttributePair naming;
    std::vector<CoXMLNode::AttributePair> attributes;
    std::vector<Snap> children;
  };

  static void Take(CoXMLNode* node, Snap& s, const OLECHAR* const* exclusions) {
    s.isText = node->isText_;
    if (s.isText) {
      s.text = node->NodeText();
      return;
    }
    s.hasNaming = node->NodeAttributesSnapshot(s.attributes, &s.naming);
    s.name = node->NodeNameCopy(node->namingAttr_ != nullptr);
    std::lock_guard<NodeMutex> g(node->childLock_);
    for (int i = 0; i < node->children_.NamedMapGetSize(); ++i) {
      CoXMLNode* c = node->children_.NamedMapValueAt(i).Get();
      const OLECHAR* key = node->children_.NamedMapKeyAt(i);
      if (!c->isText_ && key && InList(exclusions, key)) continue;
      Snap cs;
      if (key) cs.key = key;
      Take(c, cs, exclusions);
      s.children.push_back(std::move(cs));
    }
  }

  static void AttributesApply(const Snap& s, CoXMLNode* dst, eKUpdateType update) {
    if (update == eKUT_ClearDest) dst->NodeAttributesRemove(nullptr, nullptr);
    if (s.hasNaming) dst->AttributeSet(s.naming.name.c_str(), -1, s.naming.value.c_str(), true, -1);
    for (const auto& a : s.attributes) {
      dst->AttributeSet(a.name.c_str(), -1, a.value.c_str(), update == eKUT_Update, -1);
    }
  }

  static int Apply(const Snap& s, CoXMLNode* dst, bool copyName, eKUpdateType update) {
    dst->NodeChildrenRemove(nullptr, nullptr);
    if (copyName) dst->NodeNameSet(s.name.c_str());
    AttributesApply(s, dst, update);
    int copied = 0;
    for (const Snap& c : s.children) {
      if (c.isText) {
        dst->NodeTextAppend(c.text.c_str());
        continue;
      }
      XMLNodePtr child = dst->NodeChildCreateNamed(c.key.c_str(), -1, nullptr, -1);
      if (!child) continue;
      copied += 1 + Apply(c, child.Get(), true, update);
    }
    return copied;
  }
};

int CoXMLNode::NodeCopyTo(CoXMLNode* destination, bool copyName, eKUpdateType update, const OLECHAR* const* exclusions) {
  if (isText_ || !destination || destination == this) return -1;
  NodeCopier::Snap snap;
  NodeCopier::Take(this, snap, exclusions);
  return NodeCopier::Apply(snap, destination, copyName, update);
}

int CoXMLNode::NodeAttributesCopy(CoXMLNode* destination, eKUpdateType update, const OLECHAR* const* include,
                                  const OLECHAR* const* exclude, const OLECHAR* const* childList) {
  if (!destination || destination == this) return -1;
  std::vector<AttributePair> attrs;
  AttributePair naming;
  const bool hasNaming = NodeAttributesSnapshot(attrs, &naming);
  auto passes = [&](const std::u16string& n) {
    return (!include || InList(include, n.c_str())) && (!exclude || !InList(exclude, n.c_str()));
  };
  if (update == eKUT_ClearDest) destination->NodeAttributesRemove(nullptr, nullptr);
  if (hasNaming && passes(naming.name)) destination->AttributeSet(naming.name.c_str(), -1, naming.value.c_str(), true, -1);
  int n = 0;
  for (const auto& a : attrs) {
    if (!passes(a.name)) continue;
    destination->AttributeSet(a.name.c_str(), -1, a.value.c_str(), update == eKUT_Update, -1);
    ++n;
  }
  if (childList) {
    std::vector<std::pair<std::u16string, XMLNodePtr>> kids;
    {
      std::lock_guard<NodeMutex> g(childLock_);
      for (int i = 0; i < children_.NamedMapGetSize(); ++i) {
        const OLECHAR* key = children_.NamedMapKeyAt(i);
        if (!key) continue;
        bool named = !childList[0];
        for (int k = 0; !named && childList[k]; ++k) named = EqualNoCase(childList[k], key);
        if (named) kids.emplace_back(key, children_.NamedMapValueAt(i));
      }
    }
    for (auto& [key, kid] : kids) {
      XMLNodePtr target = destination->NodeChildByName(key.c_str(), -1, 0);
      if (!target) {
        // Found or created under the destination's child lock: one child.
        std::lock_guard<NodeMutex> g(destination->childLock_);
        target = destination->NodeChildByName(key.c_str(), -1, 0);
        if (!target) target = destination->NodeChildCreateNamed(key.c_str(), -1, nullptr, -1);
      }
      if (target) {
        const int r = kid->NodeAttributesCopy(target.Get(), update, include, exclude, childList);
        if (r > 0) n += r;
      }
    }
  }
  return n;
}

}  // namespace XMLParse
