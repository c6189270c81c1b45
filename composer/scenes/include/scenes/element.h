// Scene elements: an element is at once a node of the property tree (names,
// typed attributes, ordered children, "::" paths, XML in and out) and the
// component object clients reach through IKElement, IKElements, IKAttributes
// and IKPersist. Every node of an element's tree is an element (the node
// kind of the property tree: children, copies and parsed nodes are made of
// the same kind), so any child found by path can be handed out.
//
// The type of an element is its tag; its ID (the "id" attribute) is its name
// in its parent's child map. Element children are the children that are not
// text and whose type is not a reserved sub-node name; "text", "crawl" and
// "roll" report none.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <atlbase.h>
#include <proptree/xmlnode.h>
#include <typelib/composer.h>

namespace KScenes {

class CoElement;

// The lock-guarded element pointer: an XMLNodePtr whose node is an element.
class ElementPtr : public XMLParse::XMLNodePtr {
 public:
  ElementPtr() = default;
  explicit ElementPtr(CoElement* element, bool addRef = true);
  // A node of an element tree (empty for a node of another kind).
  explicit ElementPtr(const XMLParse::XMLNodePtr& node);
  CoElement* Get() const;
  CoElement* operator->() const { return Get(); }
};

// Reserved sub-node names: animation, state and text mark-up nodes, never
// counted as element children.
extern const OLECHAR* const kReservedSubNodes[];
// Types that report no element children.
extern const OLECHAR* const kNoElementChildrenTypes[];

class CoElement : public XMLParse::CoXMLNode, public IKElement, public IKElements, public IKPersist {
 public:
  // --- IUnknown (one for every table) --------------------------------------
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override;
  STDMETHOD_(ULONG, AddRef)() override { return CoXMLNode::AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return CoXMLNode::Release(); }

  // --- IKAttributes (the node's) ---------------------------------------------
  // Own attributes, then those of the reserved sub-nodes ("on_show::alpha"),
  // operations.cpp.
  STDMETHOD(AttributesGetCount)(INT* count) override;
  STDMETHOD(AttributesGetByIndex)(INT index, BSTR* name, BSTR* value) override;
  // With the content side effects of an element (operations.cpp).
  STDMETHOD(AttributesRemove)(BSTR name) override;
  STDMETHOD(AttributesRemoveAll)() override { return CoXMLNode::AttributesRemoveAll(); }
  STDMETHOD(AttributesStringSet)(BSTR name, BSTR value) override { return CoXMLNode::AttributesStringSet(name, value); }
  STDMETHOD(AttributesBoolSet)(BSTR name, LONG value) override { return CoXMLNode::AttributesBoolSet(name, value); }
  STDMETHOD(AttributesIntSet)(BSTR name, INT value) override { return CoXMLNode::AttributesIntSet(name, value); }
  STDMETHOD(AttributesDoubleSet)(BSTR name, DOUBLE value) override {
    return CoXMLNode::AttributesDoubleSet(name, value);
  }
  STDMETHOD(AttributesHave)(BSTR name, LONG* have, BSTR* valueOrDefault) override {
    return CoXMLNode::AttributesHave(name, have, valueOrDefault);
  }
  STDMETHOD(AttributesStringGet)(BSTR name, BSTR* value) override { return CoXMLNode::AttributesStringGet(name, value); }
  STDMETHOD(AttributesIntGet)(BSTR name, INT* value) override { return CoXMLNode::AttributesIntGet(name, value); }
  STDMETHOD(AttributesBoolGet)(BSTR name, LONG* value) override { return CoXMLNode::AttributesBoolGet(name, value); }
  STDMETHOD(AttributesDoubleGet)(BSTR name, DOUBLE* value) override {
    return CoXMLNode::AttributesDoubleGet(name, value);
  }
  STDMETHOD(AttributesMultipleSet)(BSTR list, eKUpdateType update) override {
    return CoXMLNode::AttributesMultipleSet(list, update);
  }
  STDMETHOD(AttributesSave)(BSTR* list) override;
  STDMETHOD(AttributesClone)(IKAttributes** clone) override { return CoXMLNode::AttributesClone(clone); }
  STDMETHOD(AttributesSet)(IKAttributes* source, eKUpdateType update) override {
    return CoXMLNode::AttributesSet(source, update);
  }
  STDMETHOD(AttributesInfoGetCount)(INT* count) override { return CoXMLNode::AttributesInfoGetCount(count); }
  STDMETHOD(AttributesInfoGetByIndex)(INT index, BSTR* name) override;
  STDMETHOD(AttributesInfoGet)(BSTR name, eKInfoType type, BSTR* info) override {
    return CoXMLNode::AttributesInfoGet(name, type, info);
  }
  STDMETHOD(AttributesValuesInfoGet)(BSTR name, BSTR value, BSTR type, BSTR* info) override {
    return CoXMLNode::AttributesValuesInfoGet(name, value, type, info);
  }

  // --- IKElement -------------------------------------------------------------
  STDMETHOD(ElementParentGet)(IKElement** _ppParent) override;
  STDMETHOD(ElementParentSet)(IKElement* _pNewParent) override;
  STDMETHOD(ElementBoolSet)(BSTR _bsName, LONG _bValue, DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementDoubleSet)(BSTR _bsName, DOUBLE _dblValue, DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementStringSet)(BSTR _bsName, BSTR _bsValue, DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementMultipleSet)(BSTR _bsAttributesList, DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementSet)(BSTR _bsType, BSTR _bsDescription, DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementMediaSet)(IUnknown*, BSTR, BSTR, DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(ElementTypeGet)(BSTR* _pbsType) override;
  STDMETHOD(ElementGet)(BSTR* _pbsType, BSTR* _pbsXMLDescription) override;
  STDMETHOD(ElementReorder)(LONG _lPositions) override;
  STDMETHOD(ElementInvoke)(BSTR _bsCommand, BSTR _bsParam, DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementDetach)(DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementAbsolutePosGet)(DOUBLE*, DOUBLE*, DOUBLE*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(ElementAbsolutePosSet)(DOUBLE, DOUBLE, DOUBLE, DOUBLE) override { return E_NOTIMPL; }
  STDMETHOD(ElementInfoGet)(BSTR _bsInfoType, BSTR* _pbsDescription) override;

  // --- IKElements --------------------------------------------------------------
  STDMETHOD(ElementsGetCount)(INT* _pnCount) override;
  STDMETHOD(ElementsGetByIndex)(INT _nIndex, IKElement** _ppElement) override;
  STDMETHOD(ElementsGetByID)(BSTR _bsElementID, IKElement** _ppElement) override;
  STDMETHOD(ElementsAdd)(BSTR _bsNewID, BSTR _bsType, BSTR _bsDescription, IKElement** _ppElement,
                         DOUBLE _dblTimeForChange) override;
  STDMETHOD(ElementsMediaAdd)(BSTR, IUnknown*, BSTR, BSTR, IKElement**, DOUBLE) override { return E_NOTIMPL; }

  // --- IKPersist: the element's subtree as XML ---------------------------------------
  STDMETHOD(PersistSaveToFile)(BSTR _bsObject, BSTR _bsFileName, BSTR _bsSaveParam) override;
  STDMETHOD(PersistSaveToString)(BSTR _bsObject, BSTR* _pbsXMLDesc, BSTR _bsSaveParam) override;
  STDMETHOD(PersistLoad)(BSTR _bsObject, BSTR _bsXMLDescOrFile, BSTR _bsLoadParam) override;

  // --- the element itself ---------------------------------------------------------
  // The type (tag when the element has an ID, else its name); empty for a
  // text node.
  std::u16string TypeGet() { return IsText() ? std::u16string() : NodeNameCopy(true); }
  // The type's position in a null-ended list (case-insensitive); with
  // `sub`, "name.sub" matches name too and `sub` receives the rest.
  int TypeIndexIn(const OLECHAR* const* list, std::u16string* sub = nullptr) { return NodeNameInList(list, sub); }
  bool TypeIs(const OLECHAR* type) {
    const OLECHAR* list[] = {type, nullptr};
    return TypeIndexIn(list) == 0;
  }
  // An element child (not text, not a reserved sub-node).
  bool IsElementChild();
  // Element children in order (none for "text", "crawl", "roll").
  std::vector<ElementPtr> ElementChildrenGet();
  ElementPtr ParentElementGet();
  // The scene root's active flag (scene activation).
  bool ActiveGet() const { return active_.load(std::memory_order_acquire); }
  void ActiveSet(bool active) { active_.store(active, std::memory_order_release); }
  // The numeric readings kept between frames (animation.cpp): made at the
  // first reading, kept with the element.
  struct Readings;
  Readings* ReadingsGet();

  // Hands the element out as IKElement (as QueryInterface does, without
  // its comparisons).
  HRESULT ElementOut(IKElement** out) {
    if (!out) return S_OK;
    *out = static_cast<IKElement*>(this);
    CoXMLNode::AddRef();
    return S_OK;
  }

 protected:
  CoXMLNode* NodeMakeSameKind() const override;

 private:
  friend HRESULT ElementCreate(ElementPtr* out, const OLECHAR* name, CoElement* parent, const OLECHAR* naming);
  CoElement() = default;
  ~CoElement() override;

  std::atomic<bool> active_{false};
  std::atomic<Readings*> readings_{nullptr};
};

// The element a node is (null for a node of another kind in an element
// tree). An element is never derived from (its constructor is private), so
// its exact type answers at once; the cast stays for what else could come.
inline CoElement* AsElement(XMLParse::CoXMLNode* node) {
  if (!node) return nullptr;
  if (typeid(*node) == typeid(CoElement)) return static_cast<CoElement*>(node);
  return dynamic_cast<CoElement*>(node);
}

// A free-standing element (linked to `parent` but not among its children)
// named `name` with the ID attribute name `naming` (null: none). E_POINTER,
// E_OUTOFMEMORY.
HRESULT ElementCreate(ElementPtr* out, const OLECHAR* name, CoElement* parent = nullptr,
                      const OLECHAR* naming = u"id");
inline HRESULT SceneElementCreate(ElementPtr* out, const OLECHAR* name, CoElement* parent, const OLECHAR* naming) {
  return ElementCreate(out, name, parent, naming);
}

// The first of base_000 (with the zero suffix) or base, then base_001,
// base_002, ... ("%s_%03d") that no child of the parent is entered under.
std::u16string ElementNameUnique(CoElement* parent, const OLECHAR* base, bool zeroSuffix);
// The "::"-joined names from below the scene root (or the stop element) down
// to the element; false (nothing written) when no name was collected.
bool ElementPathGet(CoElement* element, std::u16string* path, CoElement* stop = nullptr);
// What ElementsCollectByType collects: (path, element) entries in order.
// The list holds a reference on each element while it lives and keeps all
// paths in one text, so that a collection costs a few blocks however much
// it finds (and none when a kept list is cleared and filled again).
class ElementsFound {
 public:
  struct Entry {
    std::u16string_view path;  // valid while the list lives and is not changed
    CoElement* element;        // held by the list
  };
  class Iterator {
   public:
    Iterator(const ElementsFound* list, size_t i) : list_(list), i_(i) {}
    Entry operator*() const { return {list_->PathAt(i_), list_->ElementAt(i_)}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const ElementsFound* list_;
    size_t i_;
  };

  ElementsFound() = default;
  ElementsFound(ElementsFound&& other) noexcept;
  ElementsFound& operator=(ElementsFound&& other) noexcept;
  ElementsFound(const ElementsFound&) = delete;
  ElementsFound& operator=(const ElementsFound&) = delete;
  ~ElementsFound() { Clear(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  CoElement* ElementAt(size_t i) const { return entries_[i].element; }
  std::u16string_view PathAt(size_t i) const {
    const size_t from = i ? entries_[i - 1].pathEnd : 0;
    return std::u16string_view(paths_).substr(from, entries_[i].pathEnd - from);
  }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entries_.size()}; }
  // Gives every reference back; the memory stays for the next collection.
  void Clear();
  // Appends the element with a reference taken here and its path: `path`,
  // or `head` "::" `tail` (just `tail` for an empty head).
  void Add(CoElement* element, std::u16string_view path);
  void Add(CoElement* element, std::u16string_view head, std::u16string_view tail);
  // Moves every entry of `other` (references and paths) to the end of this
  // list, whose memory grows once; `other` is left empty (with its memory,
  // unless that is large).
  void Take(ElementsFound& other);

 private:
  struct Held {
    CoElement* element;
    size_t pathEnd;  // the path's end in paths_ (it starts at the previous one's)
  };
  void RoomMake();
  std::u16string paths_;
  std::vector<Held> entries_;
};

// Appends (path, element) for every element of the subtree whose type is in
// `types`, an element before its children; elements of a type in `skip` are
// neither collected nor entered. Depth counts down per level (negative: no
// limit); the start's path is empty for a null prefix, else prefix "::"
// name. Returns the number appended.
int ElementsCollectByType(CoElement* element, const OLECHAR* const* types, ElementsFound& out, int depth = -1,
                          const OLECHAR* const* skip = nullptr, const OLECHAR* prefix = nullptr);
// The named object as an element, made (SceneElementCreate: the holder's
// type, the holder as parent) and stored when absent and `create` is set.
ElementPtr ObjectElementGet(CoElement* element, const OLECHAR* name, bool create, bool* created = nullptr);
// Removes the named objects except those kept (a name in both lists is
// removed; both lists null: all). True when anything was removed. The deep
// form covers the subtree.
bool ObjectsRemoveExcept(CoElement* element, const OLECHAR* const* remove, const OLECHAR* const* keep);
bool ObjectsRemoveExceptDeep(CoElement* element, const OLECHAR* const* remove, const OLECHAR* const* keep);
// Removes the named object (all of them for null) in the whole subtree.
void ObjectRemoveDeep(CoElement* element, const OLECHAR* name);
// Sets an attribute (a "::" path) to the text, or with no name applies the
// whole text (XML, name=value list or text), keeping the element's ID.
// E_INVALIDARG when the text is refused.
HRESULT ElementApplyXml(CoElement* element, const OLECHAR* name, const OLECHAR* text, bool clearObjects);
// The first text child gets the text (one is appended when there is none).
bool ElementTextSet(CoElement* element, const OLECHAR* text);
// The same object (both empty: true).
bool ElementSameAs(CoElement* a, IUnknown* b);
// Sets a boolean attribute of an element ("show" of a new element, "_new_"
// and "_static_" of ticker content): the path is resolved below the element
// without making nodes (a plain name is the element's own attribute), the
// attribute is found or made after the existing ones and takes the boolean
// as its typed value. False when the path does not resolve.
bool ElementAttributeBoolSet(CoElement* element, const OLECHAR* path, bool value);
// The top-most ancestor (the element itself without a parent).
ElementPtr ElementRootGet(CoElement* element);

}  // namespace KScenes
