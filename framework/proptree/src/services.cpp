// Operations of the property tree under the names other subsystems use.
#include "proptree/services.h"

#include <atlbase.h>
#include <oleauto.h>

#include <typelib/objects.h>

#include "proptree/persist.h"
#include "ptutil.h"
#include "runtime/runtimeobj.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

std::u16string NodeAttributeValueByIndexGet(CoXMLNode* node, int n) {
  std::u16string text;
  if (node) node->NodeTextGet(n, &text);
  return text;
}

bool NodeTextSetAt(CoXMLNode* node, const OLECHAR* path, const OLECHAR* text, bool create) {
  if (!node || !path) return false;
  XMLNodePtr target = NodeByPathFind(node, path, create);
  return target && target->NodeTextSet(text);
}

bool NodeRemoveByPath(CoXMLNode* node, const OLECHAR* path) {
  return NodeAttributeRemove(node, path) || NodeChildRemoveByPath(node, path);
}

int NodeAttributesRemoveByPrefix(CoXMLNode* node, const OLECHAR* path, const OLECHAR* prefix) {
  XMLNodePtr target = NodeByPathGet(node, path);
  if (!target || !prefix) return 0;
  const std::u16string_view pre(prefix);
  std::vector<std::u16string> names;
  target->NodeAttributeNamesGet(&names);
  int removed = 0;
  for (const auto& n : names) {
    if (n.size() >= pre.size() && EqualNoCase(std::u16string_view(n).substr(0, pre.size()), pre)) {
      removed += target->AttributeRemove(n.c_str()) ? 1 : 0;
    }
  }
  return removed;
}

XMLNodePtr NodeChildGetByIndex(CoXMLNode* node, int index) {
  if (!node) return {};
  std::lock_guard<NodeMutex> g(node->ChildLock());
  const int n = node->ChildCountLocked();
  if (n == 0) return {};
  return node->ChildAtLocked(index < 0 || index >= n ? n - 1 : index);
}

XMLAttributePtr AttributeCellGet(CoXMLNode* node, const OLECHAR* path) {
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, false);
  if (!holder || !last.name) return {};
  return holder->AttributeFindOrCreate(last.name, last.nameLength, false);
}

int NameListMerge(NameSet& set, const OLECHAR* const* names, uint8_t flag) {
  int added = 0;
  for (int i = 0; names && names[i]; ++i) added += set.NamedMapAdd(names[i], flag) ? 1 : 0;
  return added;
}

HRESULT XMLAttributeCreate(XMLAttributePtr* holder) {
  if (!holder) return E_POINTER;
  *holder = std::make_shared<XMLAttribute>();
  return S_OK;
}

HRESULT XMLNodeCreate(XMLNodePtr* node) { return NodeCreate(node, nullptr, nullptr, nullptr); }

HRESULT NodeSaveFile(CoXMLNode* node, const OLECHAR* path, bool unicode, const OLECHAR* header) {
  return NodeSaveToFile(node, path, unicode, nullptr, false, header);
}

namespace {

// Read, add and write under one hold of the node lock: concurrent counters
// lose no increment. `add` maps the attribute to its new value and stores
// it; -1 when the path or (without `create`) the attribute is missing.
template <class V, class Add>
V CounterUpdate(CoXMLNode* node, const OLECHAR* path, bool create, Add add) {
  if (!node || !path) return -1;
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, create);
  if (!holder || !last.name) return -1;
  std::lock_guard<NodeMutex> g(holder->NodeLock());
  XMLAttributePtr a = holder->AttributeFindOrCreate(last.name, last.nameLength, create);
  if (!a) return -1;
  return add(*a);
}

}  // namespace

int64_t PropsCounterAdd(CoXMLNode* node, const OLECHAR* path, int64_t delta, bool create, int64_t modulo) {
  return CounterUpdate<int64_t>(node, path, create, [&](XMLAttribute& a) {
    int64_t v = a.AttributeInt64Value() + delta;
    if (modulo > 0) v %= modulo;
    a.AttributeInt64Set(v);
    return v;
  });
}

double StatDoubleAdd(CoXMLNode* node, const OLECHAR* path, double delta, bool create) {
  return CounterUpdate<double>(node, path, create, [&](XMLAttribute& a) {
    const double v = a.AttributeDoubleValue() + delta;
    a.AttributeDoubleSet(v);
    return v;
  });
}

namespace {

// The entry of the property (a "::" path: the entry lies in the schema of
// the node that holds the attribute, where the lookups find it), emptied.
XMLNodePtr SchemaEntryReset(CoXMLNode* node, const OLECHAR* name) {
  if (!node || !name) return {};
  XMLNodePtr entry = AttributeSchemaFind(node, name, true);
  if (entry) entry->NodeClear(false);
  return entry;
}

}  // namespace

std::vector<XMLNodePtr> PropsInfoDefine(CoXMLNode* node, const OLECHAR* name, const std::vector<std::u16string>& values,
                                        const std::vector<std::u16string>* texts, bool fixed) {
  std::vector<XMLNodePtr> options;
  XMLNodePtr entry = SchemaEntryReset(node, name);
  if (!entry) return options;
  entry->AttributeSet(u"type", -1, fixed ? u"option_fixed" : u"option", true);
  if (!texts) {
    std::u16string list;
    for (size_t i = 0; i < values.size(); ++i) list += (i ? u"|" : u"") + values[i];
    entry->AttributeSet(u"values", -1, list.c_str(), true);
    return options;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const OLECHAR* text = i < texts->size() ? (*texts)[i].c_str() : nullptr;
    XMLNodePtr option = entry->NodeChildCreateNamed(values[i].c_str(), -1, text, -1);
    if (option) options.push_back(option);
  }
  return options;
}

XMLNodePtr PropsTypeDefine(CoXMLNode* node, const OLECHAR* name, const OLECHAR* type, const OLECHAR* description) {
  XMLNodePtr entry = SchemaEntryReset(node, name);
  if (!entry) return {};
  entry->AttributeSet(u"type", -1, type, true);
  if (description && *description) entry->NodeTextSet(description);
  return entry;
}

bool ObjectPropBoolGet(IUnknown* object, const OLECHAR* name, bool defaultValue) {
  IUnknown* target = object ? object : static_cast<IUnknown*>(KXFactoryGet());
  if (!target || !name) return defaultValue;
  CComPtr<IKXProps> props;
  if (FAILED(target->QueryInterface(__uuidof(IKXProps), reinterpret_cast<void**>(&props))) || !props) {
    return defaultValue;
  }
  CComBSTR n(name);
  CComBSTR value;
  if (FAILED(props->PropsGet(n, &value)) || !value || !value[0]) return defaultValue;
  return BoolFromString(value, defaultValue ? 1 : 0) != 0;
}

HRESULT DoubleListToText(const std::vector<double>& values, BSTR* out) {
  if (!out) return E_POINTER;
  std::u16string text;
  const HRESULT hr = DoubleListText(values, &text);
  if (FAILED(hr)) return hr;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT IntListToText(const std::vector<int>& values, BSTR* out) {
  if (!out) return E_POINTER;
  std::u16string text;
  const HRESULT hr = IntListText(values.data(), static_cast<int>(values.size()), &text, u", ");
  if (hr != S_OK) return hr;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::u16string FormatKeyText(const OLECHAR* name, const K_AV_PROPS& format) {
  OLECHAR video[kVidPropsTextSize];
  OLECHAR audio[kAudPropsTextSize];
  std::u16string formats = VidPropsText(&format.vidProps, video, kVidPropsTextSize);
  formats += AudPropsText(&format.audProps, audio, kAudPropsTextSize);
  for (OLECHAR& c : formats) {
    if (c == u' ') c = u'_';
    else if (c == u':') c = u'|';
  }
  return std::u16string(name ? name : u"") + u":" + formats;
}

namespace {

void Rotate(const uint8_t* src, uint8_t* dst, SIZE size, int bytesPerPixel, int srcStride, int dstStride, bool left) {
  if (!src || !dst || size.cx <= 0 || size.cy <= 0) return;
  const int64_t rowBytes = static_cast<int64_t>(size.cx) * (bytesPerPixel > 0 ? bytesPerPixel : 2);
  for (LONG y = 0; y < size.cy; ++y) {
    const uint8_t* s = src + static_cast<int64_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<int64_t>(y) * dstStride;
    for (int64_t i = 0; i + 3 < rowBytes; i += 4) {
      const uint8_t b0 = s[i], b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3];
      if (left) {
        d[i] = b1, d[i + 1] = b2, d[i + 2] = b3, d[i + 3] = b0;
      } else {
        d[i] = b3, d[i + 1] = b0, d[i + 2] = b1, d[i + 3] = b2;
      }
    }
  }
}

}  // namespace

void PackedRotateLeft(const uint8_t* src, uint8_t* dst, SIZE size, int bytesPerPixel, int srcStride, int dstStride) {
  Rotate(src, dst, size, bytesPerPixel, srcStride, dstStride, true);
}

void PackedRotateRight(const uint8_t* src, uint8_t* dst, SIZE size, int bytesPerPixel, int srcStride, int dstStride) {
  Rotate(src, dst, size, bytesPerPixel, srcStride, dstStride, false);
}

}  // namespace XMLParse
