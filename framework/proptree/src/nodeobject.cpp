// The IKNode and IKAttributes interfaces of the node object.
#include <oleauto.h>

#include "proptree/nodepath.h"
#include "proptree/schema.h"
#include "proptree/xmlnode.h"
#include "proptree/xmltext.h"
#include "ptutil.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kInvalidIndex = HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);

HRESULT Out(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) return E_OUTOFMEMORY;
  *out = b;
  return S_OK;
}

HRESULT NodeOut(CoXMLNode* node, IKNode** out) {
  if (!out) return S_OK;
  if (!node) return E_NOINTERFACE;
  return node->QueryInterface(__uuidof(IKNode), reinterpret_cast<void**>(out));
}

// Attribute groups: the special names after the schema name.
std::vector<XMLNodePtr> Groups(CoXMLNode* node, std::vector<std::u16string>* names) {
  std::vector<XMLNodePtr> groups;
  const OLECHAR* const* list = node->SpecialNames();
  if (!list || !list[0]) return groups;
  for (int i = 1; list[i]; ++i) {
    XMLNodePtr g = NodeByPathGet(node, list[i]);
    if (!g) continue;
    groups.push_back(g);
    if (names) names->emplace_back(list[i]);
  }
  return groups;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CoXMLNode::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IKNode)) || IsEqualGUID(iid, __uuidof(IKAttributes))) {
    *object = static_cast<IKNode*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// --- IKAttributes ------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesGetCount(INT* count) {
  int n = AttributeCount();
  for (const XMLNodePtr& g : Groups(this, nullptr)) n += g->AttributeCount();
  if (count) *count = n;
  return n == 0 ? S_FALSE : S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesGetByIndex(INT index, BSTR* name, BSTR* value) {
  std::lock_guard<NodeMutex> g(nodeLock_);
  if (index < 0) return kInvalidIndex;
  std::u16string n, v;
  if (AttributeNameByIndex(index, &n)) {
    AttributeValueByIndex(index, &v);
  } else {
    int rest = index - AttributeCount();
    std::vector<std::u16string> groupNames;
    bool found = false;
    std::vector<XMLNodePtr> groups = Groups(this, &groupNames);
    for (size_t k = 0; k < groups.size() && !found; ++k) {
      const int c = groups[k]->AttributeCount();
      if (rest < c) {
        groups[k]->AttributeNameByIndex(rest, &n);
        groups[k]->AttributeValueByIndex(rest, &v);
        n = groupNames[k] + u"::" + n;
        found = true;
      } else {
        rest -= c;
      }
    }
    if (!found) return kInvalidIndex;
  }
  if (name) {
    HRESULT hr = Out(n, name);
    if (FAILED(hr)) return hr;
  }
  if (value) {
    HRESULT hr = Out(v, value);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesRemove(BSTR name) {
  return XMLParse::NodeAttributeRemove(this, name) ? S_OK : kNotFound;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesRemoveAll() {
  NodeAttributesRemove(nullptr, nullptr);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesStringSet(BSTR name, BSTR value) {
  return XMLParse::NodeAttributeStringSet(this, name, value) ? S_OK : E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesBoolSet(BSTR name, LONG value) {
  return XMLParse::NodeAttributeBoolSet(this, name, value != 0) ? S_OK : E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesIntSet(BSTR name, INT value) {
  return XMLParse::NodeAttributeIntSet(this, name, value) ? S_OK : E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesDoubleSet(BSTR name, DOUBLE value) {
  return XMLParse::NodeAttributeDoubleSet(this, name, value) ? S_OK : E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesHave(BSTR name, LONG* have, BSTR* valueOrDefault) {
  bool found = false;
  const std::u16string v = detail::AttributeTextAt(this, name, &found);
  if (have) *have = found ? 1 : 0;
  if (found) {
    if (valueOrDefault) {
      HRESULT hr = Out(v, valueOrDefault);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // Through the interface, so that a class that answers schema queries
  // itself is asked.
  if (valueOrDefault) static_cast<IKAttributes*>(this)->AttributesInfoGet(name, eKIT_Default, valueOrDefault);
  return S_FALSE;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesStringGet(BSTR name, BSTR* value) {
  if (!value) return E_POINTER;
  bool found = false;
  const std::u16string v = detail::AttributeTextAt(this, name, &found);
  if (!found) return kNotFound;
  return Out(v, value);
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesIntGet(BSTR name, INT* value) {
  if (!value) return E_POINTER;
  bool found = false;
  *value = XMLParse::NodeAttributeIntGet(this, name, 0, &found);
  return found ? S_OK : kNotFound;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesBoolGet(BSTR name, LONG* value) {
  if (!value) return E_POINTER;
  bool found = false;
  *value = XMLParse::NodeAttributeBoolGet(this, name, false, &found) ? 1 : 0;
  return found ? S_OK : kNotFound;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesDoubleGet(BSTR name, DOUBLE* value) {
  if (!value) return E_POINTER;
  bool found = false;
  *value = XMLParse::NodeAttributeDoubleGet(this, name, 0.0, &found);
  return found ? S_OK : kNotFound;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesMultipleSet(BSTR list, eKUpdateType update) {
  if (!list) return E_INVALIDARG;
  if (update == eKUT_ClearDest) NodeAttributesRemove(nullptr, nullptr);
  return NodeAttributesParse(this, list, nullptr, false, eKUT_Update, true) ? S_FALSE : S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesSave(BSTR* list) {
  if (!list) return E_POINTER;
  std::u16string text;
  NodeAttributesSave(this, &text);
  std::vector<std::u16string> names;
  std::vector<XMLNodePtr> groups = Groups(this, &names);
  for (size_t k = 0; k < groups.size(); ++k) {
    std::u16string part;
    NodeAttributesSave(groups[k].Get(), &part, (names[k] + u"::").c_str());
    text += u" " + part;
  }
  return Out(text, list);
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesClone(IKAttributes** clone) {
  XMLNodePtr copy;
  HRESULT hr = NodeCreate(&copy, u"m_attributes", nullptr, nullptr);
  if (FAILED(hr)) return hr;
  NodeAttributesCopy(copy.Get(), eKUT_AddNew, nullptr, nullptr, nullptr);
  if (!clone) return E_POINTER;
  return copy->QueryInterface(__uuidof(IKAttributes), reinterpret_cast<void**>(clone));
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesSet(IKAttributes* source, eKUpdateType update) {
  if (!source) return E_INVALIDARG;
  if (update == eKUT_ClearDest) NodeAttributesRemove(nullptr, nullptr);
  INT n = 0;
  source->AttributesGetCount(&n);
  for (INT i = 0; i < n; ++i) {
    BSTR name = nullptr;
    BSTR value = nullptr;
    if (FAILED(source->AttributesGetByIndex(i, &name, &value))) continue;
    if (update == eKUT_AddNew) {
      if (!XMLParse::NodeAttributeHave(this, name)) XMLParse::NodeAttributeStringSet(this, name, value, false, false);
    } else {
      XMLParse::NodeAttributeStringSet(this, name, value, false, false);
    }
    SysFreeString(name);
    SysFreeString(value);
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesInfoGetCount(INT* count) {
  if (!count) return E_POINTER;
  int n = 0;
  const HRESULT hr = SchemaInfoCount(this, &n);
  *count = n;
  return hr;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesInfoGetByIndex(INT index, BSTR* name) {
  if (index < 0) return E_INVALIDARG;
  if (!name) return E_POINTER;
  std::u16string n;
  HRESULT hr = SchemaInfoName(this, index, &n);
  if (hr != S_OK) return hr;
  return Out(n, name);
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesInfoGet(BSTR name, eKInfoType type, BSTR* info) {
  std::u16string text;
  bool written = false;
  const HRESULT hr = SchemaInfo(this, name, static_cast<int>(type), &text, &written);
  if (written && info) {
    const HRESULT out = Out(text, info);
    if (FAILED(out)) return out;
  }
  return hr;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::AttributesValuesInfoGet(BSTR name, BSTR value, BSTR type, BSTR* info) {
  if (!name || !*name || !value || !*value) return E_INVALIDARG;
  std::u16string text;
  bool written = false;
  const HRESULT hr = SchemaValueInfo(this, name, value, type, &text, &written);
  if (!written) return hr;
  return Out(text, info);
}

// --- IKNode --------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeNameGet(BSTR* name) {
  if (!name) return E_POINTER;
  if (isText_) return S_OK;
  return Out(NodeNameCopy(false), name);
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeNameSet(BSTR name) {
  if (!name || !*name) return E_INVALIDARG;
  NodeNameSet(static_cast<const OLECHAR*>(name));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeValueGet(BSTR* value) {
  if (!value) return E_POINTER;
  std::u16string text;
  if (NodeTextGet(0, &text)) return Out(text, value);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeValueSet(BSTR value) {
  NodeTextSet(value);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodePathGet(BSTR* path, IKNode* root) {
  if (isText_ || !path) return S_OK;
  IUnknown* rootIdentity = nullptr;
  if (root) root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&rootIdentity));
  std::u16string text;
  XMLNodePtr cur(this);
  while (cur) {
    XMLNodePtr parent = cur->NodeParentGet();
    if (!parent) break;  // the tree's root is not part of the path
    if (rootIdentity && static_cast<IUnknown*>(static_cast<IKNode*>(cur.Get())) == rootIdentity) break;
    text = text.empty() ? cur->NodeNameCopy(false) : cur->NodeNameCopy(false) + u"::" + text;
    cur = parent;
  }
  if (rootIdentity) rootIdentity->Release();
  if (text.empty()) return S_OK;
  return Out(text, path);
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeParentGet(IKNode** parent) {
  XMLNodePtr p = NodeParentGet();
  if (!p) return S_FALSE;
  if (!parent) return E_POINTER;
  return p->QueryInterface(__uuidof(IKNode), reinterpret_cast<void**>(parent));
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeDetach() {
  XMLNodePtr parent = NodeParentGet();
  if (!parent) return S_FALSE;
  XMLNodePtr self(this);  // kept alive while the parent lets go
  NodeClear(false);
  parent->NodeChildDetach(this);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeGetCount(INT* count) {
  if (!count) return E_POINTER;
  *count = NodeElementChildCount(specialNames_);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeGetByIndex(INT index, BSTR* name, IKNode** node) {
  XMLNodePtr child = NodeElementChildAt(index, specialNames_);
  if (!child) return kInvalidIndex;
  if (name) {
    HRESULT hr = Out(child->NodeNameCopy(false), name);
    if (FAILED(hr)) return hr;
  }
  if (node) NodeOut(child.Get(), node);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeAdd(BSTR path, BSTR value, IKNode** node) {
  if (!path || !*path) return E_INVALIDARG;
  XMLNodePtr child = NodeChildCreate(this, path, value, -1);
  if (!child) return E_FAIL;
  if (node) NodeOut(child.Get(), node);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeGet(BSTR path, LONG createNew, IKNode** node) {
  if (!path || !*path) return E_INVALIDARG;
  XMLNodePtr found = NodeByPathGet(this, path, nullptr, createNew != 0);
  if (!found) return kNotFound;
  if (node) NodeOut(found.Get(), node);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeRemove(BSTR path) {
  if (!path || !*path) return E_INVALIDARG;
  return NodeChildRemoveByPath(this, path) ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeRemoveAll(LONG removeAttributes) {
  NodeChildrenRemove(nullptr, nullptr);
  if (removeAttributes) NodeAttributesRemove(nullptr, nullptr);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeParse(BSTR xml, LONG updateName) {
  std::u16string keep;
  if (!updateName) keep = NodeNameCopy(false);
  const HRESULT hr = NodeParseText(this, xml);
  if (FAILED(hr)) return hr;
  if (!updateName && !keep.empty()) NodeNameSet(keep.c_str());
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeSave(BSTR* xml) {
  if (!xml) return E_POINTER;
  std::u16string text;
  const HRESULT hr = NodeSaveText(this, &text);
  if (FAILED(hr)) return hr;
  return Out(text, xml);
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeClone(IKNode** clone) {
  if (!clone) return E_POINTER;
  XMLNodePtr copy;
  if (FAILED(NodeCreate(&copy, u"clone", nullptr, nullptr))) return E_NOINTERFACE;
  NodeCopyTo(copy.Get(), true, eKUT_ClearDest, nullptr);
  return copy->QueryInterface(__uuidof(IKNode), reinterpret_cast<void**>(clone));
}

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeSet(IKNode*, eKUpdateType) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CoXMLNode::NodeInfoGet(BSTR infoType, BSTR* description) {
  if (!description) return E_POINTER;
  std::u16string text;
  bool written = false;
  const HRESULT hr = SchemaNodeInfo(this, infoType, &text, &written);
  if (hr != S_OK || !written) return hr;
  return Out(text, description);
}

}  // namespace XMLParse
