// The framework's in-memory XML object model: nodes with a name, typed
// attributes in insertion order, children in document order (elements and
// text), a back link to the parent, and the locks that make a node usable
// from any thread.
//
// Locks of one node: the node lock (name, base name, attributes and every
// read of an attribute, since reads refresh cached text and typed values)
// and the child lock (the child map). Both are exclusive and re-entrant on
// the owning thread. Nesting goes from parent to child only: a node's child
// lock may be held while a child's node or child lock is taken, never the
// reverse. Operations that involve two nodes that are not parent and child
// (copies) never hold a lock of one while taking a lock of the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <oleauto.h>
#include <windows.h>

#include <typelib/nodes.h>
#include <typelib/types.h>

#include "proptree/nodemutex.h"
#include "proptree/valueparse.h"
#include "runtime/autoobj.h"
#include "runtime/holders.h"
#include "runtime/namemap.h"

namespace XMLParse {

class CoXMLNode;

// One attribute value: a text form and a typed form that follow each other
// lazily. Not synchronised: the holding node's node lock guards it.
class XMLAttribute {
 public:
  XMLAttribute();
  // A copy has the source's text and value and a write count of its own.
  XMLAttribute(const XMLAttribute& other) : XMLAttribute() { AttributeCopy(const_cast<XMLAttribute&>(other)); }
  XMLAttribute& operator=(const XMLAttribute& other) {
    AttributeCopy(const_cast<XMLAttribute&>(other));
    return *this;
  }

  // The text form, rebuilt from the typed value when it is stale; null when
  // the attribute has no text.
  const OLECHAR* AttributeTextGet();
  std::u16string AttributeTextCopy() { const OLECHAR* t = AttributeTextGet(); return t ? t : u""; }
  // The text form with its length (empty when there is no text); it may
  // hold U+0000, where the terminated form ends.
  std::u16string_view AttributeTextView() {
    AttributeTextGet();
    return hasText_ ? std::u16string_view(text_) : std::u16string_view();
  }
  void AttributeTextSet(const OLECHAR* text);
  void AttributeTextSet(const OLECHAR* text, size_t length);
  // Takes the text over (the reader's decoded values).
  void AttributeTextTake(std::u16string&& text);
  // 8-bit text, widened with the ANSI code page.
  void AttributeTextSetA(const char* text);

  void AttributeBoolSet(bool v);
  void AttributeIntSet(int32_t v);
  void AttributeUIntSet(uint32_t v);
  void AttributeInt64Set(int64_t v);
  void AttributeUInt64Set(uint64_t v);
  void AttributeDoubleSet(double v);
  // A colour (0xAABBGGRR, kind 10); its text is the colour text.
  void AttributeColorSet(uint32_t color);
  // A timer: its text is the seconds since now + offset (100-ns units).
  void AttributeTimerSet(int64_t offset);
  // Text, kind, value and stamp of another attribute.
  void AttributeCopy(XMLAttribute& other);

  // The value read as a kind (converted from the text when needed).
  bool AttributeBoolValue() { return Typed(eXVK_Bool).flag != 0; }
  int32_t AttributeIntValue() { return Typed(eXVK_Int32).i32; }
  uint32_t AttributeUIntValue() { return Typed(eXVK_UInt32).u32; }
  int64_t AttributeInt64Value() { return Typed(eXVK_Int64).i64; }
  uint64_t AttributeUInt64Value() { return Typed(eXVK_UInt64).u64; }
  double AttributeDoubleValue() { return Typed(eXVK_Double).dbl; }
  uint32_t AttributeFourccValue() { return Typed(eXVK_Fourcc).fcc; }
  uint32_t AttributeColorValue() { return Typed(eXVK_Color).color; }
  SizeValue AttributeSizeValue() { return Typed(eXVK_Size).size; }
  GUID AttributeGuidValue() { return Typed(eXVK_Guid).guid; }
  SYSTEMTIME AttributeDateTimeValue() { return Typed(eXVK_DateTime).time; }

  int32_t Kind() const { return kind_; }
  // A count that moves on at every change of the value (every setter, a
  // copy into it, a parse of its text); conversions a read makes between
  // the text and the typed form leave it. Read without a lock: a reader
  // that copied the value under the holding node's lock may use its copy
  // for as long as the count it saw then has not moved.
  uint32_t AttributeWritesGet() const { return writes_.load(std::memory_order_acquire); }
  bool TextCurrent() const { return textCurrent_; }
  bool HasText() { return AttributeTextGet() != nullptr; }

  // A hint that the text form will be read soon.
  void TextPrefetch() const { __builtin_prefetch(text_.data()); }

  // Refreshes the typed value as `kind` (text first made current).
  void TypedValueUpdate(int32_t kind);
  // Parses the text as it stands into the value of `kind` (a null or empty
  // text gives an all-zero value); the kind becomes `kind` except for a
  // timer, which stays one. The text is not touched.
  void TypedValueParse(int32_t kind);
  // Formats the typed value as text and marks the text current (a timer's
  // text never is); nothing for a text value.
  void AttributeTypedToText();
  const XMLValue& Typed(int32_t kind) {
    if (kind_ == kind && kind != eXVK_Timer) return value_;
    return TypedConvert(kind);
  }

 private:
  void TextRebuild();
  const XMLValue& TypedConvert(int32_t kind);
  void ParseInto(int32_t kind);
  // Under the holding node's lock (or by the attribute's only owner), so a
  // load and a store suffice.
  void Written() { writes_.store(writes_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  std::u16string text_;
  bool hasText_ = false;
  bool textCurrent_ = false;
  int16_t kind_ = 0;
  std::atomic<uint32_t> writes_{0};
  XMLValue value_{};
  int64_t stamp_ = 0;
};
// The write count lies in what was padding: an attribute stays 64 bytes.
static_assert(sizeof(XMLAttribute) == 64);

using XMLAttributePtr = std::shared_ptr<XMLAttribute>;

// What one read of XML text shares between the nodes it makes: the keys of
// the names it has seen (an attribute name on every element, a tag on every
// child: one key block each) and blocks of attributes handed out in turn (a
// block holds kBlock attributes and goes with the last of its attributes;
// each attribute is still held on its own, as one made alone is). Used by
// one reader on one thread.
class NodeReadStore {
 public:
  static constexpr int kBlock = 16;

  NameKeyPool& Keys() { return keys_; }
  // A fresh attribute (no text); empty when memory runs out.
  XMLAttributePtr AttributeTake();

 private:
  NameKeyPool keys_;
  std::shared_ptr<XMLAttribute[]> block_;
  int next_ = kBlock;
};

// A thread-safe counted reference to a node: the pointer and a small lock
// that guards only the pointer.
class XMLNodePtr {
 public:
  XMLNodePtr() = default;
  explicit XMLNodePtr(CoXMLNode* node, bool addRef = true);
  // A new node made by NodeCreate (empty on failure).
  XMLNodePtr(const OLECHAR* name, CoXMLNode* parent, const OLECHAR* namingAttribute);
  XMLNodePtr(const XMLNodePtr& other);
  XMLNodePtr(XMLNodePtr&& other) noexcept;
  XMLNodePtr& operator=(const XMLNodePtr& other);
  XMLNodePtr& operator=(XMLNodePtr&& other) noexcept;
  ~XMLNodePtr();

  CoXMLNode* Get() const { return node_; }
  CoXMLNode* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const XMLNodePtr& o) const { return node_ == o.node_; }
  void Clear();
  // Takes over a reference the caller owns.
  void Attach(CoXMLNode* node);
  CoXMLNode* Detach();
  // The held node's IKAttributes / IKNode; E_NOINTERFACE when empty.
  HRESULT AttributesQuery(IKAttributes** out) const;
  HRESULT NodeQuery(IKNode** out) const;

 private:
  void Lock() const {
    while (lock_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void Unlock() const { lock_.clear(std::memory_order_release); }
  CoXMLNode* Take() const;  // the pointer with a new reference

  CoXMLNode* node_ = nullptr;
  mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

// The list of names that enumeration hides by default: entry 0 names the
// schema child, further entries attribute groups.
extern const OLECHAR* const kDefaultSpecialNames[];

// The node object: the node data below and the IKNode / IKAttributes
// interfaces over it (attribute names and node paths are "::" paths).
class CoXMLNode : public IKNode {
 public:
  CoXMLNode(const CoXMLNode&) = delete;
  CoXMLNode& operator=(const CoXMLNode&) = delete;

  // --- IUnknown --------------------------------------------------------
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override;
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }
  STDMETHOD_(ULONG, Release)() override;

  // --- IKAttributes ----------------------------------------------------
  STDMETHOD(AttributesGetCount)(INT* count) override;
  STDMETHOD(AttributesGetByIndex)(INT index, BSTR* name, BSTR* value) override;
  STDMETHOD(AttributesRemove)(BSTR name) override;
  STDMETHOD(AttributesRemoveAll)() override;
  STDMETHOD(AttributesStringSet)(BSTR name, BSTR value) override;
  STDMETHOD(AttributesBoolSet)(BSTR name, LONG value) override;
  STDMETHOD(AttributesIntSet)(BSTR name, INT value) override;
  STDMETHOD(AttributesDoubleSet)(BSTR name, DOUBLE value) override;
  STDMETHOD(AttributesHave)(BSTR name, LONG* have, BSTR* valueOrDefault) override;
  STDMETHOD(AttributesStringGet)(BSTR name, BSTR* value) override;
  STDMETHOD(AttributesIntGet)(BSTR name, INT* value) override;
  STDMETHOD(AttributesBoolGet)(BSTR name, LONG* value) override;
  STDMETHOD(AttributesDoubleGet)(BSTR name, DOUBLE* value) override;
  STDMETHOD(AttributesMultipleSet)(BSTR list, eKUpdateType update) override;
  STDMETHOD(AttributesSave)(BSTR* list) override;
  STDMETHOD(AttributesClone)(IKAttributes** clone) override;
  STDMETHOD(AttributesSet)(IKAttributes* source, eKUpdateType update) override;
  STDMETHOD(AttributesInfoGetCount)(INT* count) override;
  STDMETHOD(AttributesInfoGetByIndex)(INT index, BSTR* name) override;
  STDMETHOD(AttributesInfoGet)(BSTR name, eKInfoType type, BSTR* info) override;
  STDMETHOD(AttributesValuesInfoGet)(BSTR name, BSTR value, BSTR type, BSTR* info) override;

  // --- IKNode ------------------------------------------------------------
  STDMETHOD(NodeNameGet)(BSTR* name) override;
  STDMETHOD(NodeNameSet)(BSTR name) override;
  STDMETHOD(NodeValueGet)(BSTR* value) override;
  STDMETHOD(NodeValueSet)(BSTR value) override;
  STDMETHOD(NodePathGet)(BSTR* path, IKNode* root) override;
  STDMETHOD(NodeParentGet)(IKNode** parent) override;
  STDMETHOD(NodeDetach)() override;
  STDMETHOD(NodeGetCount)(INT* count) override;
  STDMETHOD(NodeGetByIndex)(INT index, BSTR* name, IKNode** node) override;
  STDMETHOD(NodeAdd)(BSTR path, BSTR value, IKNode** node) override;
  STDMETHOD(NodeGet)(BSTR path, LONG createNew, IKNode** node) override;
  STDMETHOD(NodeRemove)(BSTR path) override;
  STDMETHOD(NodeRemoveAll)(LONG removeAttributes) override;
  STDMETHOD(NodeParse)(BSTR xml, LONG updateName) override;
  STDMETHOD(NodeSave)(BSTR* xml) override;
  STDMETHOD(NodeClone)(IKNode** clone) override;
  STDMETHOD(NodeSet)(IKNode* source, eKUpdateType update) override;
  STDMETHOD(NodeInfoGet)(BSTR infoType, BSTR* description) override;

  // --- names ---------------------------------------------------------
  bool IsText() const { return isText_; }
  const OLECHAR* NamingAttribute() const { return namingAttr_; }
  // The node's current name (base name when asked and kept); a text node
  // answers null. Copy: the same as text.
  std::u16string NodeNameCopy(bool base = false);
  bool NodeNameIsNull(bool base = false);
  // Renames (internal form; the interface method takes a BSTR).
  bool NodeNameSet(const OLECHAR* name);
  bool HasBaseName();
  // Sets the node's type: its tag when an ID names it, else its name.
  bool NodeTypeSet(const OLECHAR* type);
  // Forgets the tag kept for an ID (a node read anew takes both from its
  // new text).
  void NodeBaseNameClear();
  int NodeNameInList(const OLECHAR* const* list, std::u16string* rest = nullptr, OLECHAR separator = u'.');
  XMLNodePtr NodeAncestorFind(const OLECHAR* name);
  XMLNodePtr NodeParentGet();
  // Sets the parent link (the reader, when it attaches a child it built).
  void NodeParentSet(CoXMLNode* parent);
  // A text node's text.
  std::u16string NodeText();

  // --- attributes ----------------------------------------------------
  bool AttributeSet(const OLECHAR* name, int length, const OLECHAR* value, bool replace, int position = -1);
  // The same, the text taken over.
  bool AttributeSet(const OLECHAR* name, int length, std::u16string&& value, bool replace, int position = -1);
  bool AttributeSetA(const OLECHAR* name, int length, const char* value, bool replace, int position = -1);
  bool AttributeSet(const OLECHAR* name, int length, bool value, bool replace, int position = -1);
  bool AttributeSet(const OLECHAR* name, int length, int32_t value, bool replace, int position = -1);
  bool AttributeSet(const OLECHAR* name, int length, uint32_t value, bool replace, int position = -1);
  bool AttributeSet(const OLECHAR* name, int length, int64_t value, bool replace, int position = -1);
  bool AttributeSet(const OLECHAR* name, int length, double value, bool replace, int position = -1);
  bool AttributeSet(const OLECHAR* name, int length, float value, bool replace, int position = -1) {
    return AttributeSet(name, length, static_cast<double>(value), replace, position);
  }
  bool AttributeSet(const OLECHAR* name, int length, XMLAttribute& value, bool replace, int position = -1);
  bool AttributeInt64Set(const OLECHAR* name, int length, const int64_t* value, bool replace, int index) {
    return value && AttributeSet(name, length, *value, replace, index);
  }
  // A BSTR value with its length (it may hold U+0000); null stores no text.
  bool AttributeBstrSet(const OLECHAR* name, int length, BSTR value, bool replace, int position = -1);
  bool AttributeColorSet(const OLECHAR* name, int length, uint32_t color, bool replace, int position = -1);
  // The same setters under the names other parts use (name, value, replace,
  // index).
  bool AttributeStringSet(const OLECHAR* name, int length, const OLECHAR* value, bool replace, int index = -1) {
    return AttributeSet(name, length, value, replace, index);
  }
  bool AttributeStringSetA(const OLECHAR* name, int length, const char* value, bool replace, int index = -1) {
    return AttributeSetA(name, length, value, replace, index);
  }
  bool AttributeTextSet(const OLECHAR* name, int length, XMLAttribute& value, bool replace, int index = -1) {
    return AttributeSet(name, length, value, replace, index);
  }
  bool AttributeIntSet(const OLECHAR* name, int length, int32_t value, bool replace, int index = -1) {
    return AttributeSet(name, length, value, replace, index);
  }
  bool AttributeUIntSet(const OLECHAR* name, int length, uint32_t value, bool replace, int index = -1) {
    return AttributeSet(name, length, value, replace, index);
  }
  bool AttributeBoolSet(const OLECHAR* name, int length, bool value, bool replace, int index = -1) {
    return AttributeSet(name, length, value, replace, index);
  }
  bool AttributeDoubleSet(const OLECHAR* name, int length, double value, bool replace, int index = -1) {
    return AttributeSet(name, length, value, replace, index);
  }
  // The attribute, created (empty) when asked; null when absent.
  XMLAttributePtr AttributeFindOrCreate(const OLECHAR* name, int length, bool create, int position = -1);
  // Runs `fn(XMLAttribute&)` on the named attribute under the node lock;
  // false when absent.
  template <class Fn>
  bool AttributeWith(const OLECHAR* name, int length, Fn&& fn);
  // One look-up that updates in place: under the node lock, runs
  // `fn(XMLAttribute&, bool found)` on the named attribute, which is first
  // added (no text, at the end) when it is absent and `create` is set. False
  // when it is absent and not created, and for the naming attribute, whose
  // value is the node's name (set that one with AttributeSet).
  template <class Fn>
  bool AttributeUpdate(const OLECHAR* name, int length, bool create, Fn&& fn);
  bool AttributeRemove(const OLECHAR* name, int length = -1);
  bool NodeAttributeRemoveByName(const OLECHAR* name, int length = -1) { return AttributeRemove(name, length); }
  // Position of the attribute in the attribute map; -1 when absent.
  int AttributeIndexFind(const OLECHAR* name, int length = -1);
  int AttributeCount();
  int NodeAttributeNamesGet(std::vector<std::u16string>* names);
  bool AttributeNameByIndex(int index, std::u16string* name);
  bool AttributeValueByIndex(int index, std::u16string* value);
  // Sets the text of the attribute at the position (names that fold to one
  // another may stand side by side: the position tells them apart).
  bool AttributeTextSetAt(int index, const OLECHAR* text);
  int NodeAttributesRemove(const OLECHAR* const* names, const OLECHAR* const* exclusions);
  // (name, text) of the naming pair (when the node has one) and every
  // attribute in order, read under the node lock.
  struct AttributePair {
    std::u16string name;
    std::u16string value;
  };
  bool NodeAttributesSnapshot(std::vector<AttributePair>& attributes, AttributePair* namingPair);
  // Calls fn(name, text) for the naming pair (when the node has one) and
  // then every attribute in order, under the node lock; returns the number
  // of attributes of the map.
  template <class Fn>
  int NodeAttributesVisit(Fn&& fn);

  // --- children ------------------------------------------------------
  bool NodeChildInsert(const XMLNodePtr& child, int position);
  // The same, the holder's reference taken over (the holder is emptied when
  // the child was inserted).
  bool NodeChildInsert(XMLNodePtr&& child, int position);
  XMLNodePtr NodeChildCreateNamed(const OLECHAR* name, int length, const OLECHAR* text, int position);
  bool NodeTextAppend(const OLECHAR* text);
  // The same, the text taken over when it makes a new text child.
  bool NodeTextAppend(std::u16string&& text);
  // The reader's forms: AttributeSet(name, length, std::move(value),
  // replace) with a new attribute and its key from the read's store, and
  // the children a read made, appended in order in one hold of the child
  // lock with the child map grown once (keys from the store; the holders
  // are emptied).
  bool AttributeSetRead(const OLECHAR* name, int length, std::u16string&& value, bool replace, NodeReadStore& store);
  bool NodeChildrenAppendRead(XMLNodePtr* children, int count, NodeReadStore& store);
  bool NodeTextSet(const OLECHAR* text);
  bool NodeTextGet(int n, std::u16string* text);
  int NodeChildCountGet(const OLECHAR* name = nullptr);
  XMLNodePtr NodeChildAt(int position);
  // The n-th child with the name (as the child map matches names).
  XMLNodePtr NodeChildByName(const OLECHAR* name, int length, int n);
  std::vector<XMLNodePtr> NodeChildrenGet();
  bool NodeHasElementChildren();
  XMLNodePtr NodeElementChildAt(int n, const OLECHAR* const* exclusions = nullptr);
  int NodeElementChildCount(const OLECHAR* const* exclusions = nullptr);
  bool NodeChildRemoveAt(int position);
  bool NodeChildDetach(CoXMLNode* child);
  // Moves the child among this node's children by `steps` counting siblings
  // (not text, type not in `excluded`, any case; the child itself counts
  // first): +1 after the next one, -1 before the previous one. S_FALSE for
  // 0 steps or when the place does not change; S_OK after a move and when
  // the child is not found.
  HRESULT NodeChildMove(CoXMLNode* child, int steps, const OLECHAR* const* excluded);
  int NodeChildrenRemove(const OLECHAR* const* names, const OLECHAR* const* exclusions);
  void NodeClear(bool clearName);
  int NodeCopyTo(CoXMLNode* destination, bool copyName, eKUpdateType update, const OLECHAR* const* exclusions);
  int NodeAttributesCopy(CoXMLNode* destination, eKUpdateType update, const OLECHAR* const* include,
                         const OLECHAR* const* exclude, const OLECHAR* const* childList);

  // --- object map: named side objects ------------------------------------
  // Reference-counted value objects (ObjectVal<T> holding a holder or a
  // value, ObjectPtr<T> owning a pointer) under a reader/writer lock. A get
  // of one kind never converts another kind. The global attribute schema is
  // kept here under "attributes_info" as an ObjectVal<XMLNodePtr>.
  template <class T>
  T ObjectsMapValueGet(const OLECHAR* name);
  // The value under the name, made by `create` (a callable returning T) and
  // stored when absent. Lookup, creation and insertion happen under one
  // exclusive hold: two threads asking at once get the same object and one
  // sees `created`. A name that holds another kind gives an empty value and
  // DISP_E_TYPEMISMATCH in `result`; a failed creation or insertion an empty
  // value and E_OUTOFMEMORY.
  template <class T, class Create>
  T ObjectsMapValueGetOrCreate(const OLECHAR* name, uint8_t* created, Create&& create, HRESULT* result = nullptr);
  // False for a null name or when the same object is already held.
  template <class T>
  bool ObjectsMapValueSet(const OLECHAR* name, const T& value);
  // The pointer owned by an ObjectPtr<T> entry (null when absent or of
  // another kind); valid while the entry keeps it.
  template <class T>
  T* ObjectsMapPtrGet(const OLECHAR* name);
  // Ownership of the pointer passes to the map when stored.
  template <class T>
  bool ObjectsMapPtrSet(const OLECHAR* name, T* pointer);

  bool ObjectsMapNodeSet(const OLECHAR* name, const XMLNodePtr& node) { return ObjectsMapValueSet<XMLNodePtr>(name, node); }
  XMLNodePtr ObjectsMapNodeGet(const OLECHAR* name) { return ObjectsMapValueGet<XMLNodePtr>(name); }
  // This node's entry, else the nearest ancestor's; `owner` receives the
  // node whose map held it.
  XMLNodePtr ObjectsMapNodeFind(const OLECHAR* name, XMLNodePtr* owner = nullptr);
  // Removes the entry (all entries for a null name).
  bool ObjectsMapRemove(const OLECHAR* name);
  // Removes every entry except those named in `keep` and not in `remove`
  // (names with case; both null: all); true when anything was removed.
  bool ObjectsMapRemoveExcept(const OLECHAR* const* remove, const OLECHAR* const* keep);
  int ObjectsMapCount();

  const OLECHAR* const* SpecialNames() const { return specialNames_; }

  // A count that moves on whenever the node's shape changes: an attribute
  // added or removed, a child entered, removed or renamed, an object-map
  // entry set or removed, the node renamed. Values set in place leave it.
  // Readers that keep what they looked up (attributes, children) compare it
  // to know their look-ups still hold.
  uint32_t NodeShapeGet() const { return shape_.load(std::memory_order_acquire); }
  // A key of the node's type (base name, else name) with ASCII letters
  // folded to lower case, read without a lock: types equal without regard
  // to case have equal keys. 0 for a text node and for a type beyond ASCII
  // (whose comparison the key cannot stand for); unequal keys other than 0
  // mean unequal types. NodeTypeKeyOf gives the key of a type text.
  // A short ASCII type (up to five letters, digits or "_-.:") is its own
  // key: for such keys (NodeTypeKeyExact) equal keys also mean types equal
  // without regard to case, so the type need not be read.
  uint32_t NodeTypeKeyGet() const { return typeKey_.load(std::memory_order_acquire); }
  // (Evaluated at compile time for a constant type.)
  static constexpr uint32_t NodeTypeKeyOf(std::u16string_view type);
  static constexpr uint32_t kTypeKeyExact = 0x80000000u;
  static bool NodeTypeKeyExact(uint32_t key) { return (key & kTypeKeyExact) != 0; }
  // The number of children after the last change of the child map, and of
  // those that are elements (not text), read without the child lock: a walk
  // skips the lock of a node without any, and a walk over elements the lock
  // of a node whose children are all text.
  int ChildCountHint() const { return childCount_.load(std::memory_order_acquire); }
  int ElementChildCountHint() const { return elementCount_.load(std::memory_order_acquire); }
  // Asks for the line that holds IsText, NodeTypeKeyGet and the two counts
  // (a walk does so for every child before it looks at the first).
  void PrefetchWalkHints() const { __builtin_prefetch(&isText_); }

  // Locks, for the reader and writer and for callers that read a sequence
  // of values consistently.
  NodeMutex& NodeLock() { return nodeLock_; }
  NodeMutex& ChildLock() { return childLock_; }

  // Child-map access under ChildLock() held by the caller.
  int ChildCountLocked() const { return children_.NamedMapGetSize(); }
  const XMLNodePtr& ChildAtLocked(int i) const { return children_.NamedMapValueAt(i); }
  // The name the map holds the child under (the child's name as NodeNameCopy
  // gives it, set at entry and at every rename; empty for a text child):
  // paths resolve by it. Valid while the child lock stays held.
  std::u16string_view ChildKeyAtLocked(int i) const {
    const BSTR key = children_.NamedMapKeyAt(i);
    return key ? std::u16string_view(key) : std::u16string_view();
  }
  // Position of the n-th child with the name (its first `length` units, all
  // of it for -1); -1 when none.
  int ChildFindLocked(const OLECHAR* name, int length, int n) const { return children_.NameMapFindNth(name, length, n); }

  // Node data under NodeLock() held by the caller, without copies (the
  // writer's access). The name as NodeNameCopy gives it (empty for a text
  // node); a text node's text (the terminated form); the attributes as
  // NodeAttributesVisit gives them, with the name's length and the value's
  // text view.
  std::u16string_view NodeNameViewLocked(bool base);
  std::u16string_view NodeTextViewLocked() { return NodeTextViewOf(nameValue_); }
  template <class Fn>
  int NodeAttributesVisitLocked(Fn&& fn);
  // Hints for a walk that will read this node soon (the writer runs them a
  // few siblings ahead). Stage 0 touches no field of the node; stages 1 to 3
  // read its maps under its own locks and reach one level further each, and
  // its first children get the stage two lower. Nothing changes.
  void PrefetchForWalk(int stage);

 private:
  friend HRESULT NodeCreate(XMLNodePtr* holder, const OLECHAR* name, CoXMLNode* parent, const OLECHAR* naming,
                            const CoXMLNode* kind);
  friend HRESULT NodeCreateMade(XMLNodePtr* holder, CoXMLNode* made, const OLECHAR* name, CoXMLNode* parent,
                                const OLECHAR* naming);
  friend HRESULT NodeCreateNamed(XMLNodePtr* holder, const OLECHAR* name, int length, CoXMLNode* parent);
  friend HRESULT NodeTextCreate(XMLNodePtr* holder, const OLECHAR* text, CoXMLNode* parent);
  friend class NodeCopier;


 protected:
  // Node kinds: a class derived from the node (a scene element) makes the
  // nodes of its trees of its own kind, so that every child, copy and parsed
  // node of such a tree is one (NodeMakeSameKind; null when memory runs out).
  CoXMLNode();
  virtual ~CoXMLNode();
  virtual CoXMLNode* NodeMakeSameKind() const;

 private:

  // With a store, a new attribute and its key come from it.
  template <class Setter>
  bool AttributeSetWith(const OLECHAR* name, int length, bool replace, int position, Setter&& set,
                        NodeReadStore* store = nullptr);
  bool IsNamingName(const OLECHAR* name, int length) const;
  // Appends a fresh attribute (no text) under the node lock (held); null
  // when the map cannot take it.
  XMLAttribute* AttributeAddLocked(const OLECHAR* name, int length);
  static std::u16string_view NodeTextViewOf(XMLAttribute& value);
  bool ChildRemoveAtLocked(int position, bool merge);
  // A reference taken only while the count is not 0 (not on a node that is
  // being destroyed).
  bool TryAddRef();
  // Clears the parent link when it points at `parent`.
  void ParentLinkDrop(CoXMLNode* parent);
  // Under the lock that guards the map that changes.
  void Reshaped() { shape_.fetch_add(1, std::memory_order_acq_rel); }
  // Under the node lock, after the name or base name changed.
  void TypeKeyUpdateLocked();
  // Every child entered into or taken out of the map goes through these,
  // under the child lock: each keeps the two counts (ChildCountHint,
  // ElementChildCountHint) right as it returns. A node's kind (text or
  // element) is fixed before it is entered anywhere. The destructor alone
  // empties the map without them (no one reads a node being destroyed).
  bool ChildMapAdd(const OLECHAR* key, int length, XMLNodePtr&& child, NameKeyPool* keys = nullptr);
  bool ChildMapInsertAt(int position, const OLECHAR* key, const XMLNodePtr& child);
  void ChildMapRemoveAt(int position);
  void ChildMapRemoveAll();
  void ChildCountsStore(int elementsAdded);
  void ParentLock() const {
    while (parentLock_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void ParentUnlock() const { parentLock_.clear(std::memory_order_release); }

  // What a walk over the tree reads (the writer, path lookups) comes first
  // and together, so that a node costs few cache lines. What a walk reads
  // of a child before it enters it (kind, type key, the two counts) are the
  // 16 bytes from offset 16: aligned as the node is (16), they never
  // straddle two lines (PrefetchWalkHints asks for that one line).
  std::atomic<long> refs_{0};
  bool isText_ = false;
  bool hasBaseName_ = false;
  // The small lock of the parent link (below).
  mutable std::atomic_flag parentLock_ = ATOMIC_FLAG_INIT;
  std::atomic<uint32_t> typeKey_{0};
  std::atomic<int32_t> elementCount_{0};
  std::atomic<int32_t> childCount_{0};
  std::atomic<uint32_t> shape_{0};
  const OLECHAR* namingAttr_ = nullptr;  // static text
  NodeMutex nodeLock_;
  XMLAttribute nameValue_;
  NameMap<XMLAttributePtr> attributes_{true, 4};
  NodeMutex childLock_;
  NameMultiMap<XMLNodePtr> children_;
  std::u16string baseName_;
  // The parent link, guarded by parentLock_: a child reaches its parent only
  // under it, and a parent clears its children's links under it before its
  // memory goes.
  std::atomic<CoXMLNode*> parent_{nullptr};
  const OLECHAR* const* specialNames_ = kDefaultSpecialNames;
  // The object map with its lock, made at its first entry: most nodes never
  // hold one, and a node read from a document is smaller without it.
  struct ObjectTable {
    std::shared_mutex lock;
    NameMap<CAutoObj<ObjectBase>> map;
  };
  ObjectTable* ObjectTableGet() const { return objectTable_.load(std::memory_order_acquire); }
  // The table, made when there is none yet (null when memory runs out).
  ObjectTable* ObjectTableMake();
  std::atomic<ObjectTable*> objectTable_{nullptr};
};

namespace detail {
// The six-bit code of a unit a type can be its own key with (letters folded
// to lower case); 0 for any other.
constexpr uint32_t TypeKeyUnit(char16_t c) {
  if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  if (c >= u'a' && c <= u'z') return 1 + (c - u'a');
  if (c >= u'0' && c <= u'9') return 27 + (c - u'0');
  switch (c) {
    case u'_': return 37;
    case u'-': return 38;
    case u'.': return 39;
    case u':': return 40;
    default: return 0;
  }
}
}  // namespace detail

constexpr uint32_t CoXMLNode::NodeTypeKeyOf(std::u16string_view type) {
  // Up to five units of letters, digits and "_-.:" are their own key: the
  // units' codes (none 0, so lengths differ too) below the exact bit.
  if (type.size() <= 5) {
    uint32_t packed = 0;
    size_t i = 0;
    for (; i < type.size(); ++i) {
      const uint32_t unit = detail::TypeKeyUnit(type[i]);
      if (!unit) break;
      packed = packed << 6 | unit;
    }
    if (i == type.size()) return kTypeKeyExact | packed;
  }
  uint32_t h = 2166136261u;  // FNV-1a over the units folded to lower case
  for (char16_t c : type) {
    if (c >= 128) return 0;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    h = (h ^ c) * 16777619u;
  }
  h &= ~kTypeKeyExact;
  return h ? h : 1;
}

template <class Fn>
bool CoXMLNode::AttributeWith(const OLECHAR* name, int length, Fn&& fn) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (namingAttr_ && IsNamingName(name, length) && hasBaseName_ && nameValue_.AttributeTextGet()) {
    fn(nameValue_);
    return true;
  }
  const int pos = attributes_.NameMapFind(name, length);
  if (pos < 0) return false;
  fn(*attributes_.NamedMapValueAt(pos));
  return true;
}

template <class Fn>
bool CoXMLNode::AttributeUpdate(const OLECHAR* name, int length, bool create, Fn&& fn) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (namingAttr_ && IsNamingName(name, length)) return false;
  const int pos = attributes_.NameMapFind(name, length);
  if (pos >= 0) {
    fn(*attributes_.NamedMapValueAt(pos), true);
    return true;
  }
  if (!create || !name) return false;
  XMLAttribute* added = AttributeAddLocked(name, length);
  if (!added) return false;
  fn(*added, false);
  return true;
}

template <class Fn>
int CoXMLNode::NodeAttributesVisit(Fn&& fn) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (namingAttr_ && hasBaseName_) {
    const OLECHAR* v = nameValue_.AttributeTextGet();
    fn(namingAttr_, v ? v : u"");
  }
  const int n = attributes_.NamedMapGetSize();
  for (int i = 0; i < n; ++i) {
    const OLECHAR* k = attributes_.NamedMapKeyAt(i);
    const OLECHAR* v = attributes_.NamedMapValueAt(i)->AttributeTextGet();
    fn(k ? k : u"", v ? v : u"");
  }
  return n;
}

template <class Fn>
int CoXMLNode::NodeAttributesVisitLocked(Fn&& fn) {
  if (namingAttr_ && hasBaseName_) fn(std::u16string_view(namingAttr_), nameValue_.AttributeTextView(), true);
  const int n = attributes_.NamedMapGetSize();
  for (int i = 0; i < n; ++i) {
    // Keys are BSTRs (their length in front) without U+0000 inside.
    BSTR k = attributes_.NamedMapKeyAt(i);
    fn(k ? std::u16string_view(k, SysStringLen(k)) : std::u16string_view(),
       attributes_.NamedMapValueAt(i)->AttributeTextView(), false);
  }
  return n;
}

namespace detail {
// The object a holder value refers to (pointer identity), or null for
// values without one.
template <class T>
const void* ValueIdentity(const T& value) {
  if constexpr (requires { value.AutoObjPtr(); }) {
    return value.AutoObjPtr();
  } else if constexpr (requires { value.Get(); }) {
    return value.Get();
  } else if constexpr (requires { value.p; }) {
    return value.p;  // CComPtr
  } else {
    return nullptr;
  }
}
}  // namespace detail

template <class T>
T CoXMLNode::ObjectsMapValueGet(const OLECHAR* name) {
  ObjectTable* t = ObjectTableGet();
  if (!t) return T{};
  std::shared_lock<std::shared_mutex> g(t->lock);
  const int pos = t->map.NameMapFind(name);
  if (pos < 0) return T{};
  ObjectVal<T>* v = ObjectValCast<T>(t->map.NamedMapValueAt(pos).AutoObjPtr());
  return v ? v->ValueGet() : T{};
}

template <class T, class Create>
T CoXMLNode::ObjectsMapValueGetOrCreate(const OLECHAR* name, uint8_t* created, Create&& create, HRESULT* result) {
  if (created) *created = 0;
  if (result) *result = S_OK;
  ObjectTable* t = ObjectTableMake();
  if (!t) {
    if (result) *result = E_OUTOFMEMORY;
    return T{};
  }
  std::unique_lock<std::shared_mutex> g(t->lock);
  const int pos = t->map.NameMapFind(name);
  if (pos >= 0) {
    ObjectVal<T>* v = ObjectValCast<T>(t->map.NamedMapValueAt(pos).AutoObjPtr());
    if (v) return v->ValueGet();
    if (result) *result = DISP_E_TYPEMISMATCH;
    return T{};
  }
  T value = create();
  ObjectVal<T>* box = (value && name) ? new (std::nothrow) ObjectVal<T>(value) : nullptr;
  CAutoObj<ObjectBase> holder(box);  // deletes the box when it is not stored
  Reshaped();
  if (!box || !t->map.NamedMapAdd(name, holder)) {
    if (result) *result = E_OUTOFMEMORY;
    return T{};
  }
  if (created) *created = 1;
  return value;
}

template <class T>
bool CoXMLNode::ObjectsMapValueSet(const OLECHAR* name, const T& value) {
  if (!name) return false;
  ObjectTable* t = ObjectTableMake();
  if (!t) return false;
  CAutoObj<ObjectBase> old;  // released after the lock is let go
  std::unique_lock<std::shared_mutex> g(t->lock);
  const int pos = t->map.NameMapFind(name);
  if (pos >= 0) {
    ObjectVal<T>* v = ObjectValCast<T>(t->map.NamedMapValueAt(pos).AutoObjPtr());
    const void* id = detail::ValueIdentity(value);
    if (v && id && detail::ValueIdentity(v->Value()) == id) return false;
  }
  ObjectVal<T>* box = new (std::nothrow) ObjectVal<T>(value);
  if (!box) return false;
  CAutoObj<ObjectBase> holder(box);
  if (pos >= 0) {
    old = t->map.NamedMapValueAt(pos);
    Reshaped();
    t->map.NamedMapValueAt(pos) = holder;
    return true;
  }
  Reshaped();
  return t->map.NamedMapAdd(name, holder);
}

template <class T>
T* CoXMLNode::ObjectsMapPtrGet(const OLECHAR* name) {
  ObjectTable* t = ObjectTableGet();
  if (!t) return nullptr;
  std::shared_lock<std::shared_mutex> g(t->lock);
  const int pos = t->map.NameMapFind(name);
  if (pos < 0) return nullptr;
  auto* p = dynamic_cast<ObjectPtr<T>*>(t->map.NamedMapValueAt(pos).AutoObjPtr());
  return p ? p->Get() : nullptr;
}

template <class T>
bool CoXMLNode::ObjectsMapPtrSet(const OLECHAR* name, T* pointer) {
  if (!name) return false;
  ObjectTable* t = ObjectTableMake();
  if (!t) return false;
  CAutoObj<ObjectBase> old;
  std::unique_lock<std::shared_mutex> g(t->lock);
  const int pos = t->map.NameMapFind(name);
  if (pos >= 0) {
    auto* p = dynamic_cast<ObjectPtr<T>*>(t->map.NamedMapValueAt(pos).AutoObjPtr());
    if (p && p->Get() == pointer) return false;
  }
  ObjectPtr<T>* box = new (std::nothrow) ObjectPtr<T>(pointer);
  if (!box) return false;
  CAutoObj<ObjectBase> holder(box);
  if (pos >= 0) {
    old = t->map.NamedMapValueAt(pos);
    Reshaped();
    t->map.NamedMapValueAt(pos) = holder;
    return true;
  }
  Reshaped();
  return t->map.NamedMapAdd(name, holder);
}

// The node's own text (a text node's text, an element's name), read under
// the node's lock; a typed value is formatted as text first. Empty for no
// node.
inline std::u16string NodeTextGet(CoXMLNode* node) { return node ? node->NodeText() : std::u16string(); }

// --- creation ----------------------------------------------------------

// A new node of the kind of `kind`, else of the parent's, else a plain node.
// The parent is only linked (not entered among its children).
HRESULT NodeCreate(XMLNodePtr* holder, const OLECHAR* name, CoXMLNode* parent, const OLECHAR* namingAttribute,
                   const CoXMLNode* kind = nullptr);
// The same for a node of a derived kind that the caller made (reference
// count 0; the holder takes the first reference). E_OUTOFMEMORY for null.
HRESULT NodeCreateMade(XMLNodePtr* holder, CoXMLNode* made, const OLECHAR* name, CoXMLNode* parent,
                       const OLECHAR* namingAttribute);
// The naming-attribute name is taken from the parent.
HRESULT NodeCreateNamed(XMLNodePtr* holder, const OLECHAR* name, int length, CoXMLNode* parent);
HRESULT NodeTextCreate(XMLNodePtr* holder, const OLECHAR* text, CoXMLNode* parent);
inline XMLNodePtr XMLNodePtrCreate(const OLECHAR* name, CoXMLNode* parent = nullptr, const OLECHAR* naming = nullptr) {
  return XMLNodePtr(name, parent, naming);
}
// The holder as a value: whether it holds a node, the node, and letting it go.
inline bool XMLNodePtrValue(const XMLNodePtr& holder) { return static_cast<bool>(holder); }
inline CoXMLNode* XMLNodePtrGet(const XMLNodePtr& holder) { return holder.Get(); }
inline void XMLNodePtrRelease(XMLNodePtr& holder) { holder.Clear(); }

// 0 when the node has no naming attribute (null or empty); 2 when no name is
// given; 1 when the name (its first `length` units, -1: all) is the naming
// attribute's name (case-sensitive); else 0.
int NodeValueAttrMatch(CoXMLNode* node, const OLECHAR* name, int length = -1);
// True for a node without attributes and element children (text nodes and
// empty elements): the rich-text writer keeps such nodes on the line.
bool NodeIsPlain(CoXMLNode* node);
// The node holder kept by an object-map value (an ObjectVal<XMLNodePtr>);
// empty for any other value.
XMLNodePtr ObjectValNodeGet(ObjectBase* value);

// The attribute value operations under the names the typed readers and the
// counters use. None takes a lock: the caller holds the node lock of the
// node that holds the attribute, or owns the attribute.
inline void TypedValueParse(XMLAttribute& attribute, int32_t kind) { attribute.TypedValueParse(kind); }
inline void TypedValueUpdate(XMLAttribute& attribute, int32_t kind) { attribute.TypedValueUpdate(kind); }
inline void AttributeTypedToText(XMLAttribute& attribute) { attribute.AttributeTypedToText(); }
inline void XMLValueInt64Set(XMLAttribute& attribute, const int64_t* value) {
  if (value) attribute.AttributeInt64Set(*value);
}
inline void XMLValueUInt32Set(XMLAttribute& attribute, const uint32_t* value) {
  if (value) attribute.AttributeUIntSet(*value);
}
inline void XMLValueTextSetA(XMLAttribute& attribute, const char* text) { attribute.AttributeTextSetA(text); }
// Text, text-current flag, kind, value and stamp of `source`.
inline XMLAttribute& XMLValueCopy(XMLAttribute& target, XMLAttribute& source) {
  target.AttributeCopy(source);
  return target;
}
// A new node from text: type 0 names the node by the text; 1 and 2 read the
// text as an attribute list into "node_param"; 3 parses one element, 4 a
// fragment.
XMLNodePtr XMLNodePtrFromText(const OLECHAR* text, int type);

}  // namespace XMLParse
