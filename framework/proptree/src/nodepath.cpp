// "::" paths and typed attribute access.
#include "proptree/nodepath.h"

#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

const OLECHAR* PathSegmentNext(const OLECHAR* pos, int* nameLength, int* index, const OLECHAR** selector,
                               int* selectorLength) {
  int nl = 0;
  int idx = 0;
  const OLECHAR* sel = nullptr;
  int sl = 0;
  // The segment ends at "::" or the end of the path; most have no "[".
  const OLECHAR* end = pos;
  bool anyBracket = false;
  for (;; ++end) {
    const OLECHAR c = *end;
    if (c > u'[') continue;  // lower-case letters, '_' and beyond: most of a name, one test
    if (c == 0) break;
    if (c == u':') {
      if (end[1] == u':') break;
    } else if (c == u'[') {
      anyBracket = true;
    }
  }
  const OLECHAR* bracket = nullptr;
  for (const OLECHAR* p = pos; anyBracket && p < end; ++p) {
    if (*p != u'[') continue;
    const OLECHAR* close = p + 1;
    while (close < end && *close != u']') ++close;
    if (close < end && close + 2 < end && close[1] != u':' && close[2] != u':') {
      p = close;  // "[...]" inside the name: ordinary characters
      continue;
    }
    bracket = p;
    break;
  }
  if (!bracket) {
    nl = static_cast<int>(end - pos);
  } else {
    nl = static_cast<int>(bracket - pos);
    const OLECHAR* b = bracket + 1;
    const OLECHAR* close = b;
    while (close < end && *close != u']') ++close;
    const int bl = static_cast<int>(close - b);
    bool digits = bl <= 6;
    for (int i = 0; digits && i < bl; ++i) digits = b[i] >= u'0' && b[i] <= u'9';
    if (digits) {
      // C conversion with base 0: a leading 0 is octal, reading stops at
      // the first digit that the base does not have.
      int64_t v = 0;
      int i = 0;
      const int base = (bl > 1 && b[0] == u'0') ? 8 : 10;
      for (; i < bl && (b[i] - u'0') < base; ++i) v = v * base + (b[i] - u'0');
      idx = static_cast<int>(v);
    } else {
      sel = b;
      sl = bl;
    }
  }
  if (nameLength) *nameLength = nl;
  if (index) *index = idx;
  if (selector) *selector = sel;
  if (selectorLength) *selectorLength = sl;
  return *end ? end : nullptr;
}

int PathSplit(const OLECHAR* path, std::vector<PathSegment>& segments) {
  if (!path) return 0;
  int n = 0;
  const OLECHAR* p = path;
  for (;;) {
    PathSegment s;
    s.name = p;
    const OLECHAR* next = PathSegmentNext(p, &s.nameLength, &s.index, &s.selector, &s.selectorLength);
    segments.push_back(s);
    ++n;
    if (!next) break;
    p = next + 2;
  }
  return n;
}

namespace {

bool IdEquals(CoXMLNode* child, const OLECHAR* sel, int selLength) {
  bool same = false;
  child->AttributeWith(u"id", -1, [&](XMLAttribute& a) {
    const OLECHAR* t = a.AttributeTextGet();
    same = t && std::u16string_view(t) == std::u16string_view(sel, static_cast<size_t>(selLength));
  });
  return same;
}

bool BaseNameIs(CoXMLNode* node, std::u16string_view name) {
  std::lock_guard<NodeMutex> g(node->NodeLock());
  return EqualNoCase(name, node->NodeNameViewLocked(true));
}

}  // namespace

namespace detail {

CoXMLNode* PathChildLocked(CoXMLNode* node, const PathSegment& s) {
  if (s.selectorLength > 0) {
    const std::u16string_view name(s.name, static_cast<size_t>(s.nameLength));
    for (int i = 0; i < node->ChildCountLocked(); ++i) {
      CoXMLNode* c = node->ChildAtLocked(i).Get();
      if (c->IsText()) continue;
      // The element's type: a node renamed by its naming attribute is still
      // found by the name it was made with (item[x] finds what it made).
      if (!name.empty() && !BaseNameIs(c, name)) continue;
      if (IdEquals(c, s.selector, s.selectorLength)) return c;
    }
    return nullptr;
  }
  const int pos = node->ChildFindLocked(s.name, s.nameLength, s.index);
  return pos >= 0 ? node->ChildAtLocked(pos).Get() : nullptr;
}

}  // namespace detail

XMLNodePtr NodeByPathGet(CoXMLNode* node, const OLECHAR* path, PathSegment* last, bool create, int insertPosition,
                         XMLNodePtr* missingParent, int* missingSegment) {
  if (!node) return {};
  XMLNodePtr cur(node);
  if (!path || !*path) {
    // The node itself; as an attribute path, its attribute with the empty name.
    if (last) {
      *last = PathSegment{};
      last->name = u"";
    }
    return cur;
  }
  // Segment by segment, without building a list of them.
  const OLECHAR* p = path;
  for (int i = 0;; ++i) {
    PathSegment s;
    s.name = p;
    const OLECHAR* next = PathSegmentNext(p, &s.nameLength, &s.index, &s.selector, &s.selectorLength);
    if (!next && last) {
      *last = s;
      break;
    }
    XMLNodePtr keep = cur;  // outlives the lock below
    CoXMLNode* c = keep.Get();
    std::lock_guard<NodeMutex> g(c->ChildLock());
    XMLNodePtr found(detail::PathChildLocked(c, s));
    if (!found) {
      if (!create) {
        if (missingParent) *missingParent = cur;
        if (missingSegment) *missingSegment = i;
        return {};
      }
      if (FAILED(NodeCreateNamed(&found, s.name, s.nameLength, c))) return {};
      if (s.selectorLength > 0) {
        const std::u16string sel(s.selector, static_cast<size_t>(s.selectorLength));
        found->AttributeSet(u"id", -1, sel.c_str(), true, -1);
      }
      const int count = c->ChildCountLocked();
      if (!c->NodeChildInsert(found, (insertPosition >= 0 && insertPosition < count) ? insertPosition : -1)) return {};
    }
    cur = std::move(found);
    if (!next) break;
    p = next + 2;
  }
  return cur;
}

namespace detail {

XMLNodePtr AttributeHolderGet(CoXMLNode* node, const OLECHAR* path, PathSegment& last, bool create) {
  if (!node) return {};
  return NodeByPathGet(node, path, &last, create, -1);
}

}  // namespace detail

XMLAttributePtr AttributeByPathFind(CoXMLNode* node, XMLAttributePtr* attribute, const OLECHAR* path,
                                    XMLNodePtr* holderOut, XMLNodePtr* childOut) {
  if (attribute) attribute->reset();
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, false);
  if (holderOut) *holderOut = holder;
  if (!holder || !last.name) return {};
  if (childOut) *childOut = holder->NodeChildByName(last.name, last.nameLength, last.index);
  XMLAttributePtr a = holder->AttributeFindOrCreate(last.name, last.nameLength, false);
  if (attribute) *attribute = a;
  return a;
}

namespace {

template <class Fn>
bool WithAttribute(CoXMLNode* node, const OLECHAR* path, Fn&& fn) {
  return NodeAtPathDo(node, path, [&](CoXMLNode* holder, const OLECHAR* name, int length) {
    return holder->AttributeWith(name, length, fn);
  });
}

}  // namespace

namespace detail {

std::u16string AttributeTextAt(CoXMLNode* node, const OLECHAR* path, bool* found) {
  std::u16string out;
  const bool ok = WithAttribute(node, path, [&](XMLAttribute& a) { out = a.AttributeTextCopy(); });
  if (found) *found = ok;
  return out;
}

}  // namespace detail

std::u16string NodeAttributeStringGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* defaultValue, bool* found) {
  bool ok = false;
  std::u16string t = detail::AttributeTextAt(node, path, &ok);
  if (found) *found = ok;
  if (!ok) return defaultValue ? defaultValue : u"";
  return t;
}

#define CALDRE_TYPED_GET(Name, Type, Reader)                                              \
  Type Name(CoXMLNode* node, const OLECHAR* path, Type defaultValue, bool* found) {       \
    Type v = defaultValue;                                                                \
    const bool ok = WithAttribute(node, path, [&](XMLAttribute& a) { v = a.Reader(); }); \
    if (found) *found = ok;                                                               \
    return ok ? v : defaultValue;                                                         \
  }

CALDRE_TYPED_GET(NodeAttributeIntGet, int32_t, AttributeIntValue)
CALDRE_TYPED_GET(NodeAttributeInt64Get, int64_t, AttributeInt64Value)
CALDRE_TYPED_GET(NodeAttributeUIntGet, uint32_t, AttributeUIntValue)
CALDRE_TYPED_GET(NodeAttributeBoolGet, bool, AttributeBoolValue)
CALDRE_TYPED_GET(NodeAttributeDoubleGet, double, AttributeDoubleValue)
CALDRE_TYPED_GET(NodeAttributeColorGet, uint32_t, AttributeColorValue)
CALDRE_TYPED_GET(NodeAttributeFourccGet, uint32_t, AttributeFourccValue)
#undef CALDRE_TYPED_GET

int AttributeBoolGet(CoXMLNode* node, const OLECHAR* path, int defaultValue, bool* found) {
  bool ok = false;
  const std::u16string t = detail::AttributeTextAt(node, path, &ok);
  if (found) *found = ok;
  return ok ? BoolFromString(t.c_str(), -1) : defaultValue;
}

bool NodeAttributeHave(CoXMLNode* node, const OLECHAR* path, bool requireNonEmpty) {
  // Presence alone formats no typed value as text.
  bool nonEmpty = false;
  const bool ok = WithAttribute(node, path, [&](XMLAttribute& a) {
    if (!requireNonEmpty) return;
    const OLECHAR* t = a.AttributeTextGet();
    nonEmpty = t && *t;
  });
  return ok && (!requireNonEmpty || nonEmpty);
}

bool NodeAttributeEnumIndexGet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* const* names, int* index) {
  bool hit = false;
  WithAttribute(node, path, [&](XMLAttribute& a) {
    const OLECHAR* t = a.AttributeTextGet();
    if (!t || !names) return;
    for (int i = 0; names[i]; ++i) {
      if (EqualNoCase(names[i], t)) {
        if (index) *index = i;
        hit = true;
        return;
      }
    }
  });
  return hit;
}

bool StringListIndexOf(const OLECHAR* const* table, const OLECHAR* text, int* position) {
  if (!table || !text) return false;
  for (int i = 0; table[i]; ++i) {
    if (EqualNoCase(table[i], text)) {
      if (position) *position = i;
      return true;
    }
  }
  return false;
}

int StringListIndexOrDefault(const OLECHAR* const* table, const OLECHAR* text, int defaultValue) {
  int position = defaultValue;
  StringListIndexOf(table, text, &position);
  return position;
}

bool NodeAttributeStringSet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value, bool create, bool addNew,
                            int insertIndex) {
  return NodeAttributeSet<const OLECHAR*>(node, path, value, create, addNew, insertIndex);
}

bool NodeAttributeStringSetA(CoXMLNode* node, const OLECHAR* path, const char* value, bool create, bool addNew,
                             int insertIndex) {
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, create);
  if (!holder || !last.name) return false;
  return holder->AttributeSetA(last.name, last.nameLength, value, !addNew, insertIndex);
}

bool NodeAttributeBstrSet(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value, bool create, bool addNew,
                          int insertIndex) {
  return NodeAttributeSet<const OLECHAR*>(node, path, value, create, addNew, insertIndex);
}

bool NodeAttributeComBstrSet(CoXMLNode* node, const OLECHAR* path, const CComBSTR& value, bool create, bool addNew,
                             int insertIndex) {
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, create);
  if (!holder || !last.name) return false;
  return holder->AttributeBstrSet(last.name, last.nameLength, value.m_str, !addNew, insertIndex);
}

bool NodeAttributeColorSet(CoXMLNode* node, const OLECHAR* path, uint32_t color, bool create, bool addNew,
                           int insertIndex) {
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, create);
  if (!holder || !last.name) return false;
  return holder->AttributeColorSet(last.name, last.nameLength, color, !addNew, insertIndex);
}

bool NodeAttributeBoolSet(CoXMLNode* node, const OLECHAR* path, bool value, bool create, bool addNew, int insertIndex) {
  return NodeAttributeSet<bool>(node, path, value, create, addNew, insertIndex);
}

bool NodeAttributeIntSet(CoXMLNode* node, const OLECHAR* path, int32_t value, bool create, bool addNew,
                         int insertIndex) {
  return NodeAttributeSet<int32_t>(node, path, value, create, addNew, insertIndex);
}

bool NodeAttributeInt64Set(CoXMLNode* node, const OLECHAR* path, const int64_t* value, bool create, bool addNew,
                           int insertIndex) {
  if (!value) return false;
  return NodeAttributeSet<int64_t>(node, path, *value, create, addNew, insertIndex);
}

bool NodeAttributeDoubleSet(CoXMLNode* node, const OLECHAR* path, double value, bool create, bool addNew,
                            int insertIndex) {
  return NodeAttributeSet<double>(node, path, value, create, addNew, insertIndex);
}

bool NodeAttributeRemove(CoXMLNode* node, const OLECHAR* path) {
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, false);
  if (!holder || !last.name) return false;
  return holder->AttributeRemove(last.name, last.nameLength);
}

int NodeAttributesMove(CoXMLNode* from, CoXMLNode* to, const OLECHAR* const* names) {
  if (!from || !to || !names) return 0;
  int moved = 0;
  for (const OLECHAR* const* n = names; *n; ++n) {
    bool found = false;
    const std::u16string value = NodeAttributeStringGet(from, *n, nullptr, &found);
    if (!found) continue;
    NodeAttributeStringSet(to, *n, value.c_str());
    NodeAttributeRemove(from, *n);
    ++moved;
  }
  return moved;
}

bool NodeChildRemoveByPath(CoXMLNode* node, const OLECHAR* path) {
  if (!node || node->IsText() || !path || !*path) return false;
  XMLNodePtr target = NodeByPathGet(node, path, nullptr, false);
  if (!target || target.Get() == node) return false;
  XMLNodePtr parent = target->NodeParentGet();
  if (!parent) return false;
  return parent->NodeChildDetach(target.Get());
}

XMLNodePtr NodeChildCreate(CoXMLNode* node, const OLECHAR* path, const OLECHAR* text, int insertPosition) {
  if (!node || node->IsText() || !path) return {};
  PathSegment last;
  XMLNodePtr holder = NodeByPathGet(node, path, &last, true, -1);
  if (!holder) return {};
  return holder->NodeChildCreateNamed(last.name, last.nameLength, text, insertPosition);
}

bool NodeValueSetByPath(CoXMLNode* node, const OLECHAR* path, const OLECHAR* text, bool create) {
  XMLNodePtr target = NodeByPathGet(node, path, nullptr, create);
  if (!target) return false;
  return target->NodeTextSet(text);
}

}  // namespace XMLParse
