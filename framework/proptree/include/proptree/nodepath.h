// "::" paths over node trees and the typed attribute access built on them.
//
// A path is made of segments separated by "::": name (the first child of
// that name), name[n] (the n-th child of that name, from 0; a leading 0
// reads the digits as octal), name[text] (the first element child of that
// name whose "id" is text) and [text] (any name). Dots, single colons and
// blanks belong to names. The last segment of an attribute path names the
// attribute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <atlbase.h>

#include "proptree/xmlnode.h"

namespace XMLParse {

struct PathSegment {
  const OLECHAR* name = nullptr;
  int nameLength = 0;
  int index = 0;
  const OLECHAR* selector = nullptr;
  int selectorLength = 0;  // 0: no selector
};

// Scans one segment from `pos`; returns the position of the "::" that ends
// it, or null when it is the last one.
const OLECHAR* PathSegmentNext(const OLECHAR* pos, int* nameLength, int* index, const OLECHAR** selector,
                               int* selectorLength);
// One record per segment (a trailing empty segment included).
int PathSplit(const OLECHAR* path, std::vector<PathSegment>& segments);

// Resolves a path (all of it, or all but the last segment when `last` is
// given). A null or empty path gives the node itself. With `create`, missing
// nodes are made on the way: the lookup and the creation of one missing
// child happen under that parent's child lock, so two threads creating the
// same path make one child.
XMLNodePtr NodeByPathGet(CoXMLNode* node, const OLECHAR* path, PathSegment* last = nullptr, bool create = false,
                         int insertPosition = -1, XMLNodePtr* missingParent = nullptr, int* missingSegment = nullptr);

// Resolves all but the last segment of an attribute path, nothing created,
// and calls fn(holder, name, length) with the holding node and the last
// segment's name, returning its result (false when a node is missing). The
// nodes on the way are found under their parents' child locks, which stay
// held (parent to child, as everywhere) until fn returns: no reference is
// taken and nothing is allocated. fn takes the holder's own locks through
// its members; it must not take a lock of a node above the holder.
template <class Fn>
bool NodeAtPathDo(CoXMLNode* node, const OLECHAR* path, Fn&& fn);

// Finds the node a path resolves to, as NodeByPathGet does without `last`
// and `create` (a null or empty path: the node itself), and calls fn(found)
// while the child locks of the path are still held, parent to child: no
// reference is taken on the way, and the found node stays in its parent for
// as long as fn runs (fn may take a reference of its own). False, without a
// call, when a node is missing. fn must not take a lock of a node above the
// one found.
template <class Fn>
bool NodeByPathDo(CoXMLNode* node, const OLECHAR* path, Fn&& fn);

// The attribute at an attribute path, nothing created on the way; empty when
// the node or the attribute is missing. `holder` receives the node that
// holds it (when that node exists), `child` the holder's child that has the
// last segment's name and index (for callers that accept either form).
XMLAttributePtr AttributeByPathFind(CoXMLNode* node, XMLAttributePtr* attribute, const OLECHAR* path,
                                    XMLNodePtr* holder = nullptr, XMLNodePtr* child = nullptr);

// --- typed reads (nothing is created) ------------------------------------

std::u16string NodeAttributeStringGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* defaultValue = nullptr,
                                      bool* found = nullptr);
int32_t NodeAttributeIntGet(CoXMLNode* node, const OLECHAR* path, int32_t defaultValue, bool* found = nullptr);
int64_t NodeAttributeInt64Get(CoXMLNode* node, const OLECHAR* path, int64_t defaultValue, bool* found = nullptr);
// The unsigned 32-bit value (the attribute's typed value becomes unsigned
// 32-bit); scene elements read "ref_id" with it.
uint32_t NodeAttributeUIntGet(CoXMLNode* node, const OLECHAR* path, uint32_t defaultValue, bool* found = nullptr);
bool NodeAttributeBoolGet(CoXMLNode* node, const OLECHAR* path, bool defaultValue, bool* found = nullptr);
double NodeAttributeDoubleGet(CoXMLNode* node, const OLECHAR* path, double defaultValue, bool* found = nullptr);
uint32_t NodeAttributeColorGet(CoXMLNode* node, const OLECHAR* path, uint32_t defaultValue, bool* found = nullptr);
uint32_t NodeAttributeFourccGet(CoXMLNode* node, const OLECHAR* path, uint32_t defaultValue, bool* found = nullptr);
// BoolFromString of the text with -1 as its fallback.
int AttributeBoolGet(CoXMLNode* node, const OLECHAR* path, int defaultValue, bool* found = nullptr);
bool NodeAttributeHave(CoXMLNode* node, const OLECHAR* path, bool requireNonEmpty = false);
// Position of the attribute's text in a null-terminated name table
// (case-insensitive); false when missing or not in the table.
template <class T>
bool NodeAttributeEnumGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* names, T* index);
bool NodeAttributeEnumIndexGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* names, int* index);

// --- enumerated attributes: words of a null-terminated table ---------------

// Position of the first entry equal to the text (any case); false for a null
// text or no entry (`position` untouched).
bool StringListIndexOf(const OLECHAR* const* table, const OLECHAR* text, int* position);
int StringListIndexOrDefault(const OLECHAR* const* table, const OLECHAR* text, int defaultValue);
// The attribute's word as its position in the table, else the default.
template <class T>
T NodeAttributeEnumValueGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* table, const T* defaultValue);
// Stores the table's word of `value`; false for a value outside the table
// or a missing node.
template <class T>
bool NodeAttributeEnumSet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* table, const T* value,
                          bool create = true, bool addNew = false, int insertIndex = -1);

// --- typed writes ----------------------------------------------------------

// Resolves the path (creating nodes when asked) and stores the value under
// the last segment's name: replacing unless `addNew`, at `insertIndex`
// (-1 appends). False when a node is missing or the value was not stored.
template <class T>
bool NodeAttributeSet(CoXMLNode* node, const OLECHAR* path, const T& value, bool create = true, bool addNew = false,
                      int insertIndex = -1);
bool NodeAttributeStringSet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value, bool create = true,
                            bool addNew = false, int insertIndex = -1);
bool NodeAttributeStringSetA(CoXMLNode* node, const OLECHAR* path, const char* value, bool create = true,
                             bool addNew = false, int insertIndex = -1);
// A BSTR value (read up to its terminating zero) and a BSTR holder (with its
// length) as text.
bool NodeAttributeBstrSet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value, bool create = true,
                          bool addNew = false, int insertIndex = -1);
bool NodeAttributeComBstrSet(CoXMLNode* node, const OLECHAR* path, const CComBSTR& value, bool create = true,
                             bool addNew = false, int insertIndex = -1);
// A colour (0xAABBGGRR), written as colour text.
bool NodeAttributeColorSet(CoXMLNode* node, const OLECHAR* path, uint32_t color, bool create = true,
                           bool addNew = false, int insertIndex = -1);
bool NodeAttributeBoolSet(CoXMLNode* node, const OLECHAR* path, bool value, bool create = true, bool addNew = false,
                          int insertIndex = -1);
bool NodeAttributeIntSet(CoXMLNode* node, const OLECHAR* path, int32_t value, bool create = true, bool addNew = false,
                         int insertIndex = -1);
bool NodeAttributeInt64Set(CoXMLNode* node, const OLECHAR* path, const int64_t* value, bool create = true,
                           bool addNew = false, int insertIndex = -1);
bool NodeAttributeDoubleSet(CoXMLNode* node, const OLECHAR* path, double value, bool create = true, bool addNew = false,
                            int insertIndex = -1);
// A float, stored as a double (its text made when it is read).
inline bool NodeAttributeFloatSet(CoXMLNode* node, const OLECHAR* path, float value, bool create = true,
                                  bool addNew = false, int insertIndex = -1) {
  return NodeAttributeDoubleSet(node, path, static_cast<double>(value), create, addNew, insertIndex);
}

bool NodeAttributeRemove(CoXMLNode* node, const OLECHAR* path);
// Moves the named attributes (a null-ended list) that `from` holds to `to`,
// replacing a value of the same name there; returns how many moved.
int NodeAttributesMove(CoXMLNode* from, CoXMLNode* to, const OLECHAR* const* names);
bool NodeChildRemoveByPath(CoXMLNode* node, const OLECHAR* path);
// Always makes a new child named by the last segment (nodes before it are
// created); its text is set when not empty.
XMLNodePtr NodeChildCreate(CoXMLNode* node, const OLECHAR* path, const OLECHAR* text = nullptr, int insertPosition = -1);
// Sets the text of the node at the path (created when asked).
bool NodeValueSetByPath(CoXMLNode* node, const OLECHAR* path, const OLECHAR* text, bool create);

// --- implementation of the templates -------------------------------------

namespace detail {
XMLNodePtr AttributeHolderGet(CoXMLNode* node, const OLECHAR* path, PathSegment& last, bool create);
std::u16string AttributeTextAt(CoXMLNode* node, const OLECHAR* path, bool* found);
// The child a node segment addresses, under `node`'s child lock (held by the
// caller); valid while that lock is held.
CoXMLNode* PathChildLocked(CoXMLNode* node, const PathSegment& segment);

// The rest of a non-empty path from `node` on (an empty segment is a name
// like any other here, as NodeByPathGet reads a trailing one).
template <class Fn>
bool NodeByPathDoFrom(CoXMLNode* node, const OLECHAR* path, Fn& fn) {
  PathSegment s;
  s.name = path;
  const OLECHAR* next = PathSegmentNext(path, &s.nameLength, &s.index, &s.selector, &s.selectorLength);
  std::lock_guard<NodeMutex> g(node->ChildLock());
  CoXMLNode* child = PathChildLocked(node, s);
  if (!child) return false;
  if (!next) {
    fn(child);
    return true;
  }
  return NodeByPathDoFrom(child, next + 2, fn);
}
}  // namespace detail

template <class Fn>
bool NodeByPathDo(CoXMLNode* node, const OLECHAR* path, Fn&& fn) {
  if (!node) return false;
  if (!path || !*path) {
    fn(node);
    return true;
  }
  return detail::NodeByPathDoFrom(node, path, fn);
}

template <class Fn>
bool NodeAtPathDo(CoXMLNode* node, const OLECHAR* path, Fn&& fn) {
  if (!node) return false;
  if (!path || !*path) return fn(node, u"", 0);
  PathSegment s;
  s.name = path;
  const OLECHAR* next = PathSegmentNext(path, &s.nameLength, &s.index, &s.selector, &s.selectorLength);
  if (!next) return fn(node, s.name, s.nameLength);
  std::lock_guard<NodeMutex> g(node->ChildLock());
  CoXMLNode* child = detail::PathChildLocked(node, s);
  return child && NodeAtPathDo(child, next + 2, fn);
}

template <class T>
bool NodeAttributeSet(CoXMLNode* node, const OLECHAR* path, const T& value, bool create, bool addNew, int insertIndex) {
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, create);
  if (!holder || !last.name) return false;
  return holder->AttributeSet(last.name, last.nameLength, value, !addNew, insertIndex);
}

template <class T>
bool NodeAttributeEnumGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* names, T* index) {
  int i = 0;
  if (!NodeAttributeEnumIndexGet(node, path, names, &i)) return false;
  if (index) *index = static_cast<T>(i);
  return true;
}

template <class T>
T NodeAttributeEnumValueGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* table, const T* defaultValue) {
  const T fallback = defaultValue ? *defaultValue : T{};
  bool found = false;
  const std::u16string text = detail::AttributeTextAt(node, path, &found);
  int position = 0;
  if (!found || !StringListIndexOf(table, text.c_str(), &position)) return fallback;
  return static_cast<T>(position);
}

template <class T>
bool NodeAttributeEnumSet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* table, const T* value,
                          bool create, bool addNew, int insertIndex) {
  if (!value || !table) return false;
  const long long v = static_cast<long long>(*value);
  if (v < 0) return false;
  for (long long i = 0; i < v; ++i) {
    if (!table[i]) return false;
  }
  if (!table[v]) return false;
  return NodeAttributeSet<const OLECHAR*>(node, path, table[v], create, addNew, insertIndex);
}

}  // namespace XMLParse
