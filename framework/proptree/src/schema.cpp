// The attribute schema.
#include "proptree/schema.h"

#include <algorithm>
#include <vector>

#include "proptree/nodepath.h"
#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

// A boolean attribute read with the flag rules; `absent` when missing.
bool FlagAt(CoXMLNode* node, const OLECHAR* path, bool absent) {
  return NodeAttributeBoolGet(node, path, absent);
}

XMLNodePtr SchemaChild(CoXMLNode* node) {
  if (!node) return {};
  const OLECHAR* const* names = node->SpecialNames();
  const OLECHAR* name = (names && names[0]) ? names[0] : kSchemaName;
  return node->NodeChildByName(name, -1, 0);
}

std::u16string SchemaChildName(CoXMLNode* node) {
  const OLECHAR* const* names = node->SpecialNames();
  return (names && names[0]) ? names[0] : kSchemaName;
}

// The type node of a base name, with the fallback to the part before ".".
XMLNodePtr TypeNode(CoXMLNode* global, const std::u16string& base, bool fallback) {
  if (!global) return {};
  XMLNodePtr t = global->NodeChildByName(base.c_str(), -1, 0);
  if (!t && fallback) {
    const size_t dot = base.find(u'.');
    if (dot != std::u16string::npos) t = global->NodeChildByName(base.substr(0, dot).c_str(), -1, 0);
  }
  return t;
}

// The next type of a chain, or empty at its end (or at a type seen before).
XMLNodePtr NextType(CoXMLNode* global, CoXMLNode* type, std::vector<CoXMLNode*>& seen, bool* cycle) {
  bool found = false;
  const std::u16string inherit = NodeAttributeStringGet(type, u"inherit", nullptr, &found);
  if (!found || inherit.empty()) return {};
  XMLNodePtr next = global->NodeChildByName(inherit.c_str(), -1, 0);
  if (next && std::find(seen.begin(), seen.end(), next.Get()) != seen.end()) {
    if (cycle) *cycle = true;
    return {};
  }
  if (next) seen.push_back(next.Get());
  return next;
}

int ElementCount(CoXMLNode* node) { return node ? node->NodeElementChildCount(node->SpecialNames()) : 0; }

}  // namespace

XMLNodePtr AttributeSchemaFind(CoXMLNode* node, const OLECHAR* path, XMLNodePtr* container, bool* cycle) {
  if (!node || !path) return {};
  PathSegment last;
  XMLNodePtr holder = NodeByPathGet(node, path, &last, false);
  if (!holder || !last.name) return {};
  const std::u16string name(last.name, static_cast<size_t>(last.nameLength));
  XMLNodePtr entry;
  XMLNodePtr box = SchemaChild(holder.Get());
  if (box) entry = box->NodeChildByName(name.c_str(), -1, 0);
  if (!entry) {
    XMLNodePtr parent = holder->NodeParentGet();
    if (parent && FlagAt(parent.Get(), (SchemaChildName(parent.Get()) + u"::inherit").c_str(), true) &&
        !(box && !FlagAt(box.Get(), u"inherit", true))) {
      box = SchemaChild(parent.Get());
      if (box) entry = box->NodeChildByName(name.c_str(), -1, 0);
    }
  }
  if (!entry) {
    XMLNodePtr global = holder->ObjectsMapNodeFind(kSchemaName);
    if (global) {
      XMLNodePtr type = TypeNode(global.Get(), holder->NodeNameCopy(true), true);
      std::vector<CoXMLNode*> seen;
      if (type) seen.push_back(type.Get());
      while (type) {
        box = type;
        entry = type->NodeChildByName(name.c_str(), -1, 0);
        if (entry) break;
        type = NextType(global.Get(), type.Get(), seen, cycle);
      }
    }
  }
  if (container && box) *container = box;
  return entry;
}

namespace {

// The first child of that name, made when there is none, under the parent's
// child lock.
XMLNodePtr ChildFindOrCreate(CoXMLNode* parent, const OLECHAR* name, int length) {
  std::lock_guard<NodeMutex> g(parent->ChildLock());
  XMLNodePtr c = parent->NodeChildByName(name, length, 0);
  if (!c) c = parent->NodeChildCreateNamed(name, length, nullptr, -1);
  return c;
}

}  // namespace

XMLNodePtr AttributeSchemaFind(CoXMLNode* node, const OLECHAR* path, bool create) {
  if (!create) return AttributeSchemaFind(node, path);
  if (!node || !path) return {};
  PathSegment last;
  XMLNodePtr holder = NodeByPathGet(node, path, &last, true);
  if (!holder || !last.name) return {};
  const std::u16string rootName = SchemaChildName(holder.Get());
  XMLNodePtr box = rootName.empty() ? holder : ChildFindOrCreate(holder.Get(), rootName.c_str(), -1);
  if (!box) return {};
  return ChildFindOrCreate(box.Get(), last.name, last.nameLength);
}

XMLNodePtr AttributeValueEntryFind(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value) {
  std::u16string v = value ? value : u"";
  if (v.empty()) v = NodeAttributeStringGet(node, path);
  XMLNodePtr container;
  XMLNodePtr entry = AttributeSchemaFind(node, path, &container);
  if (!entry) return {};
  XMLNodePtr hit = entry->NodeChildByName(v.c_str(), -1, 0);
  if (hit) return hit;
  bool has = false;
  const std::u16string from = NodeAttributeStringGet(entry.Get(), u"select_from", nullptr, &has);
  if (!has || !container) return {};
  XMLNodePtr source = from.empty() ? container : container->NodeChildByName(from.c_str(), -1, 0);
  return source ? source->NodeChildByName(v.c_str(), -1, 0) : XMLNodePtr();
}

XMLNodePtr AttributeSchemaEntries(CoXMLNode* node, int* count, int* index, NameSet* names) {
  int total = 0;
  XMLNodePtr result;
  auto addNames = [&](CoXMLNode* box) {
    if (!names) return;
    std::lock_guard<NodeMutex> g(box->ChildLock());
    for (const XMLNodePtr& c : box->NodeChildrenGet()) {
      if (c->IsText()) continue;
      names->NamedMapAdd(c->NodeNameCopy().c_str(), 1);
    }
  };
  XMLNodePtr local = SchemaChild(node);
  if (local) {
    total += local->NodeChildCountGet();
    addNames(local.Get());
    result = local;
  }
  if (!local || FlagAt(local.Get(), u"inherit", true)) {
    XMLNodePtr parent = node->NodeParentGet();
    XMLNodePtr pl = parent ? SchemaChild(parent.Get()) : XMLNodePtr();
    if (pl) {
      const int pn = pl->NodeChildCountGet();
      total += pn;
      addNames(pl.Get());
      if (!local) {
        result = pl;
      } else if (index && *index < pn) {
        result = pl;
      } else if (index) {
        *index -= pn;
      }
    }
  }
  if (!result) {
    XMLNodePtr global = node->ObjectsMapNodeFind(kSchemaName);
    if (global) {
      std::vector<XMLNodePtr> chain;
      std::vector<CoXMLNode*> seen;
      XMLNodePtr type = TypeNode(global.Get(), node->NodeNameCopy(true), true);
      if (type) seen.push_back(type.Get());
      bool endedWithoutType = !type;
      while (type) {
        chain.push_back(type);
        XMLNodePtr next = NextType(global.Get(), type.Get(), seen, nullptr);
        if (!next) {
          bool found = false;
          const std::u16string inherit = NodeAttributeStringGet(type.Get(), u"inherit", nullptr, &found);
          endedWithoutType = found && !inherit.empty() && !global->NodeChildByName(inherit.c_str(), -1, 0);
        }
        type = next;
      }
      for (const XMLNodePtr& t : chain) {
        total += ElementCount(t.Get());
        addNames(t.Get());
      }
      if (index) {
        int rel = *index;
        for (const XMLNodePtr& t : chain) {
          const int n = ElementCount(t.Get());
          if (rel < n) {
            result = t;
            break;
          }
          rel -= n;
        }
        *index = rel;
      } else if (!chain.empty() && !endedWithoutType) {
        result = chain.back();
      }
    }
  }
  if (names && result) {
    std::vector<std::u16string> own;
    node->NodeAttributeNamesGet(&own);
    for (const auto& n : own) names->NamedMapAdd(n.c_str(), 0);
  }
  if (count) *count = total;
  return result;
}

HRESULT SchemaInfoCount(CoXMLNode* node, int* count) {
  if (!count) return E_POINTER;
  AttributeSchemaEntries(node, count, nullptr, nullptr);
  return *count > 0 ? S_OK : S_FALSE;
}

XMLNodePtr AttributeSchemaOwn(CoXMLNode* node) { return SchemaChild(node); }

HRESULT SchemaInfoName(CoXMLNode* node, int index, std::u16string* name) {
  if (index < 0) return E_INVALIDARG;
  if (!name) return E_POINTER;
  int rel = index;
  XMLNodePtr box = AttributeSchemaEntries(node, nullptr, &rel, nullptr);
  if (!box || rel > ElementCount(box.Get())) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  if (rel == ElementCount(box.Get())) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  XMLNodePtr entry = box->NodeElementChildAt(rel, box->SpecialNames());
  if (!entry) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *name = entry->NodeNameCopy();
  return S_OK;
}

HRESULT SchemaInfo(CoXMLNode* node, const OLECHAR* path, int kind, std::u16string* info, bool* written) {
  if (written) *written = false;
  if (!path || !*path || kind < 0 || kind > 6) return E_INVALIDARG;
  XMLNodePtr container;
  bool cycle = false;
  XMLNodePtr entry = AttributeSchemaFind(node, path, &container, &cycle);
  if (!entry) return cycle ? HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY) : S_FALSE;
  static const OLECHAR* const kNames[] = {nullptr, u"type", u"default", u"values", u"min", u"max", u"dynamic"};
  std::u16string result;
  if (kind == 0) entry->NodeTextGet(0, &result);
  else result = NodeAttributeStringGet(entry.Get(), kNames[kind]);
  if (kind == 3 && result.empty()) {
    XMLNodePtr source;
    bool hasFrom = false;
    const std::u16string from = NodeAttributeStringGet(entry.Get(), u"select_from", nullptr, &hasFrom);
    if (hasFrom && ElementCount(entry.Get()) == 0) {
      if (container) source = from.empty() ? container : container->NodeChildByName(from.c_str(), -1, 0);
      if (source) result = NodeAttributeStringGet(source.Get(), u"values");
    } else {
      source = entry;
    }
    if (result.empty() && source) {
      const int n = ElementCount(source.Get());
      for (int i = 0; i < n; ++i) {
        XMLNodePtr c = source->NodeElementChildAt(i, source->SpecialNames());
        if (c) result += c->NodeNameCopy() + u"|";
      }
    }
  }
  if (info) *info = result;
  if (written) *written = true;
  return result.empty() ? S_FALSE : S_OK;
}

HRESULT SchemaValueInfo(CoXMLNode* node, const OLECHAR* path, const OLECHAR* value, const OLECHAR* type,
                        std::u16string* info, bool* written) {
  if (written) *written = false;
  if (!path || !*path || !value || !*value) return E_INVALIDARG;
  XMLNodePtr entry = AttributeValueEntryFind(node, path, value);
  if (!entry) return S_FALSE;
  if (!info) return E_POINTER;
  if (type && *type) *info = NodeAttributeStringGet(entry.Get(), type);
  else entry->NodeTextGet(0, info);
  if (written) *written = true;
  return S_OK;
}

HRESULT SchemaNodeInfo(CoXMLNode* node, const OLECHAR* infoType, std::u16string* info, bool* written) {
  if (written) *written = false;
  if (!info) return E_POINTER;
  XMLNodePtr global = node->ObjectsMapNodeFind(kSchemaName);
  XMLNodePtr type = global ? TypeNode(global.Get(), node->NodeNameCopy(true), false) : XMLNodePtr();
  if (!type) return S_FALSE;
  if (!infoType || !*infoType) {
    // The description when the type has one; the type exists either way.
    const bool has = type->NodeTextGet(0, info);
    if (written) *written = has;
    return S_OK;
  }
  std::vector<CoXMLNode*> seen{type.Get()};
  bool cycle = false;
  while (type) {
    bool found = false;
    const std::u16string v = NodeAttributeStringGet(type.Get(), infoType, nullptr, &found);
    if (found) {
      *info = v;
      if (written) *written = true;
      return S_OK;
    }
    type = NextType(global.Get(), type.Get(), seen, &cycle);
  }
  return cycle ? HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY) : S_FALSE;
}

}  // namespace XMLParse
