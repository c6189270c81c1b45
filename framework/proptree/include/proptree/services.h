// Operations of the property tree under the names other subsystems use for
// them, and the small helpers they rely on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <typelib/types.h>

#include "proptree/nodepath.h"
#include "proptree/schema.h"
#include "proptree/timecode.h"
#include "proptree/valueparse.h"
#include "proptree/xmlnode.h"

namespace XMLParse {

// The node at a path, created on the way when asked.
inline XMLNodePtr NodeByPathFind(CoXMLNode* node, const OLECHAR* path, bool create = false) {
  return NodeByPathGet(node, path, nullptr, create);
}
// Sets the text of the node at a path (its first text child, else a new
// one), the node made on the way when `create` is set: false for a null
// node or path, or when there is no node there. The registry loader writes
// the values that are node texts with it.
bool NodeTextSetAt(CoXMLNode* node, const OLECHAR* path, const OLECHAR* text, bool create);
// Text of the n-th text child (0: the node's text); empty when none.
std::u16string NodeAttributeValueByIndexGet(CoXMLNode* node, int n);
// Removes a child (text coming together is merged); false for a text node,
// no child or a node that is not its child.
inline bool NodeChildRemove(CoXMLNode* node, CoXMLNode* child) { return node && node->NodeChildDetach(child); }
// Collects the values parked on the nodes of a tree under a name (holder
// values: one that tests false is none) with the node that carries each,
// depth first (a node before its children, children in order), appended to
// `out`; the number collected.
template <class T>
int NodeValuesCollect(CoXMLNode* node, const OLECHAR* name, std::deque<std::pair<T, XMLNodePtr>>& out) {
  if (!node || node->IsText()) return 0;
  int n = 0;
  if (T value = node->ObjectsMapValueGet<T>(name)) {
    out.emplace_back(std::move(value), XMLNodePtr(node));
    n = 1;
  }
  for (const XMLNodePtr& child : node->NodeChildrenGet()) n += NodeValuesCollect<T>(child.Get(), name, out);
  return n;
}
// Detaches the element at the path from its parent.
inline bool NodeDetachByPath(CoXMLNode* node, const OLECHAR* path) { return NodeChildRemoveByPath(node, path); }
// Removes the attribute at the path, else the child at the path.
bool NodeRemoveByPath(CoXMLNode* node, const OLECHAR* path);
// Removes the attributes of the node at `path` (the node itself for an
// empty path) whose names begin with `prefix` (any case); the number removed.
int NodeAttributesRemoveByPrefix(CoXMLNode* node, const OLECHAR* path, const OLECHAR* prefix);
// The child at a position under the child lock; a position below 0 or past
// the end gives the last child.
XMLNodePtr NodeChildGetByIndex(CoXMLNode* node, int index);
inline bool NodeIsText(CoXMLNode* node) { return node && node->IsText(); }
// The attribute's text at a path (a copy), the default when missing.
inline std::u16string AttributeStringGetByPath(CoXMLNode* node, const OLECHAR* path, const OLECHAR* defaultValue,
                                               bool* found = nullptr) {
  return NodeAttributeStringGet(node, path, defaultValue, found);
}
inline int32_t AttributeIntGet(CoXMLNode* node, const OLECHAR* path, int32_t defaultValue, bool* found = nullptr) {
  return NodeAttributeIntGet(node, path, defaultValue, found);
}
// The attribute object at a path (text and typed value), empty when absent.
XMLAttributePtr AttributeCellGet(CoXMLNode* node, const OLECHAR* path);
inline XMLAttributePtr AttributeByPathFind(CoXMLNode* node, const OLECHAR* path) {
  return AttributeCellGet(node, path);
}
// The option node of a property's schema for a value (the current value
// when none is given).
inline XMLNodePtr AttributeValuesFromSelect(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value) {
  return AttributeValueEntryFind(node, path, value);
}
// The schema of a node; appends the declared names and then the node's own
// attribute names to `names`, each once (1 for declared, 0 for own).
inline XMLNodePtr AttributeSchemaNamesCollect(CoXMLNode* node, NameSet* names) {
  return AttributeSchemaEntries(node, nullptr, nullptr, names);
}
// Adds each name of a null-terminated list that the set does not hold yet;
// the number added.
int NameListMerge(NameSet& set, const OLECHAR* const* names, uint8_t flag);
// A node stored by name in the object map of the node or an ancestor.
inline XMLNodePtr NamedNodeFind(CoXMLNode* node, const OLECHAR* name, bool stop, XMLNodePtr* owner = nullptr) {
  if (stop || !node) return {};
  return node->ObjectsMapNodeFind(name, owner);
}
// A new empty attribute / node.
HRESULT XMLAttributeCreate(XMLAttributePtr* holder);
HRESULT XMLNodeCreate(XMLNodePtr* node);
// Writes a node and its subtree to a file.
HRESULT NodeSaveFile(CoXMLNode* node, const OLECHAR* path, bool unicode, const OLECHAR* header = nullptr);

// Adds `delta` to an integer attribute (absent: 0; without `create` a
// missing attribute is left alone and -1 returned), optionally modulo, and
// writes it back; the new value.
int64_t PropsCounterAdd(CoXMLNode* node, const OLECHAR* path, int64_t delta, bool create = true, int64_t modulo = 0);
// The statistics counters under their names: StatInt64Add is the 64-bit
// counter above; StatDoubleAdd the same for a double (absent: 0; without
// `create` a missing attribute stays missing and -1 is returned);
// StatInt64Get the typed read; NodeAttributeInt32Set the 32-bit set.
inline int64_t StatInt64Add(CoXMLNode* node, const OLECHAR* path, int64_t delta, bool create = true,
                            int64_t modulo = 0) {
  return PropsCounterAdd(node, path, delta, create, modulo);
}
double StatDoubleAdd(CoXMLNode* node, const OLECHAR* path, double delta, bool create = true);
inline int64_t StatInt64Get(CoXMLNode* node, const OLECHAR* path, int64_t defaultValue, bool* found = nullptr) {
  return NodeAttributeInt64Get(node, path, defaultValue, found);
}
inline bool NodeAttributeInt32Set(CoXMLNode* node, const OLECHAR* path, int32_t value) {
  return NodeAttributeIntSet(node, path, value);
}
// Creates or resets the schema entry of a property under the node's
// "attributes_info": one option child per value (display texts as their
// text) or, without display texts, a "values" list joined by "|"; "type" is
// "option_fixed" for a fixed set, else "option". Returns the option nodes.
std::vector<XMLNodePtr> PropsInfoDefine(CoXMLNode* node, const OLECHAR* name, const std::vector<std::u16string>& values,
                                        const std::vector<std::u16string>* texts, bool fixed);
// Creates or resets the schema entry with a type and a description.
XMLNodePtr PropsTypeDefine(CoXMLNode* node, const OLECHAR* name, const OLECHAR* type, const OLECHAR* description);

// A boolean property of an object's IKXProps (the runtime object when none
// is given), read with BoolFromString; the default when it is missing.
bool ObjectPropBoolGet(IUnknown* object, const OLECHAR* name, bool defaultValue);

// Blanks of the XML text: TAB, LF, CR, space and U+FDEF to U+FFFF.
inline bool XmlIsSpace(OLECHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ' || c >= 0xFDEF; }

inline K_TIMECODE TimecodeFromText(const OLECHAR* text, double rate, int dropFrame) {
  return TimecodeFromString(text, rate, dropFrame);
}

// Value text under other names.
inline std::u16string DoubleToString(double value, int decimals) {
  OLECHAR buf[kNumberTextSize * 4];
  return DoubleText(value, buf, decimals);
}
inline std::u16string FourccToString(uint32_t code) {
  OLECHAR buf[kFourccTextSize];
  return FourccText(code, buf);
}
inline std::u16string ColorToString(uint32_t color) {
  OLECHAR buf[kColorTextSize];
  return ColorToText(color, buf);
}
inline uint32_t ColorParse(const OLECHAR* text, uint32_t defaultColor) { return ColorFromString(text, defaultColor); }
HRESULT DoubleListToText(const std::vector<double>& values, BSTR* out);
HRESULT IntListToText(const std::vector<int>& values, BSTR* out);
// The GPU texture format that holds a pixel format.
inline uint32_t GpuTextureFormatOf(uint32_t fcc) { return FourccToDxgiFormat(fcc); }

// The key of a per-format resource: name ":" video text audio text, blanks
// as "_" and ":" as "|".
std::u16string FormatKeyText(const OLECHAR* name, const K_AV_PROPS& format);
inline std::u16string CSFileNameBuild(const OLECHAR* path, const K_AV_PROPS& format) {
  return FormatKeyText(path, format);
}

// 4:2:2 byte orders: each 4-byte group of `width` x 2 bytes per row turned
// (b0 b1 b2 b3) -> (b1 b2 b3 b0) (left) or (b3 b0 b1 b2) (right).
void PackedRotateLeft(const uint8_t* src, uint8_t* dst, SIZE size, int bytesPerPixel, int srcStride, int dstStride);
void PackedRotateRight(const uint8_t* src, uint8_t* dst, SIZE size, int bytesPerPixel, int srcStride, int dstStride);

}  // namespace XMLParse
