// Helpers of the property part.
#include "object/propsutil.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>
#include <runtime/paths.h>
#include <typelib/nodes.h>

#include "object/runtimeobject.h"

using namespace XMLParse;

namespace {

bool IsQuote(OLECHAR c) { return c == u'\'' || c == u'"'; }

size_t Length(const OLECHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value kinds
// ---------------------------------------------------------------------------

const OLECHAR* StringFindUnquoted(const OLECHAR* text, OLECHAR c) {
  if (!text) return nullptr;
  OLECHAR quote = 0;
  for (const OLECHAR* p = text; *p; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
      continue;
    }
    if (*p == c) return p;
    if (IsQuote(*p)) quote = *p;
  }
  return nullptr;
}

PropsValueKindType PropsValueKind(const OLECHAR* value) {
  if (!value || !*value) return PropsValueEmpty;
  if (!StringFindUnquoted(value, u'=')) return PropsValuePlain;
  return StringFindUnquoted(value, u'<') ? PropsValueXml : PropsValueAttributes;
}

HRESULT PropsNodeValueApply(CoXMLNode* node, const OLECHAR* value) {
  if (!node) return E_INVALIDARG;
  switch (PropsValueKind(value)) {
    case PropsValueEmpty:
      node->NodeClear(false);
      return S_OK;
    case PropsValueAttributes:
      return NodeAttributesParse(node, value, nullptr, false, eKUT_Update, true) ? S_OK : E_FAIL;
    case PropsValueXml:
      return NodeParseText(node, value);
    case PropsValuePlain:
      return node->NodeTextSet(value) ? S_OK : E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Option lists and string lists
// ---------------------------------------------------------------------------

namespace {

template <class IsSeparator>
HRESULT SplitRuns(const OLECHAR* text, StringList& list, IsSeparator&& isSeparator) {
  if (!text || !*text) return E_INVALIDARG;
  if (list.count == 0 && !StringListInit(list)) return E_OUTOFMEMORY;
  const OLECHAR* p = text;
  while (*p) {
    const OLECHAR* start = p;
    while (*p && !isSeparator(*p)) ++p;
    if (StringListAdd(list, start, static_cast<int>(p - start)) < 0) return E_OUTOFMEMORY;
    while (*p && isSeparator(*p)) ++p;
  }
  return S_OK;
}

}  // namespace

HRESULT OptionsSplit(const OLECHAR* text, StringList& list) {
  return SplitRuns(text, list, [](OLECHAR c) { return IsOptionDelimiter(c); });
}

HRESULT OptionsSplitAtChar(const OLECHAR* text, StringList& list, OLECHAR separator) {
  return SplitRuns(text, list, [separator](OLECHAR c) { return c == separator; });
}

void OptionsListBuild(const OLECHAR* valuesText, StringList& list) {
  StringListInit(list);
  if (!valuesText || !*valuesText) return;
  bool bar = false;
  for (const OLECHAR* p = valuesText; *p; ++p) bar |= *p == u'|';
  if (bar) OptionsSplitAtChar(valuesText, list, u'|');
  else OptionsSplit(valuesText, list);
}

HRESULT StringListJoin(const StringList& list, BSTR* out, const OLECHAR* separator) {
  if (!out) return E_POINTER;
  const int n = StringListSize(list);
  if (n <= 0) return E_INVALIDARG;
  std::u16string joined;
  for (int i = 0; i < n; ++i) {
    if (i && separator) joined += separator;
    if (list.items[i]) joined += list.items[i];
  }
  *out = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT StringListSplit(const OLECHAR* text, StringList& list, const OLECHAR* separator) {
  if (!text) return E_INVALIDARG;
  if (list.count == 0) StringListInit(list);
  const size_t sepLength = Length(separator);
  const OLECHAR* p = text;
  if (sepLength > 0) {
    for (;;) {
      const OLECHAR* hit = nullptr;
      for (const OLECHAR* q = p; *q; ++q) {
        if (std::memcmp(q, separator, sepLength * sizeof(OLECHAR)) == 0) {
          hit = q;
          break;
        }
      }
      if (!hit) break;
      StringListAdd(list, p, static_cast<int>(hit - p));  // a failed append is skipped
      p = hit + sepLength;
    }
  }
  if (*p) StringListAdd(list, p);
  return StringListSize(list) > 0 ? S_OK : S_FALSE;
}

int StringListIndex(const StringList& list, const OLECHAR* text) {
  const int n = StringListSize(list);
  const OLECHAR* t = text ? text : u"";
  for (int i = 0; i < n; ++i) {
    const OLECHAR* item = list.items[i] ? list.items[i] : u"";
    if (std::u16string_view(item) == std::u16string_view(t)) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Names and texts of a tree
// ---------------------------------------------------------------------------

namespace {

// Names of the node and its ancestors below the root, joined with "::".
std::u16string PathBelowRoot(CoXMLNode* node) {
  std::vector<std::u16string> names;
  XMLNodePtr current(node);
  for (;;) {
    XMLNodePtr parent = current->NodeParentGet();
    if (!parent) break;  // the root itself is not named
    names.push_back(current->NodeNameCopy(false));
    current = parent;
  }
  std::u16string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += u"::";
    path += *it;
  }
  return path;
}

}  // namespace

bool AttributeFullNameGet(CoXMLNode* node, int index, std::u16string* fullName, std::u16string* name) {
  if (!node || index < 0) return false;
  std::u16string own;
  {
    std::lock_guard<XMLParse::NodeMutex> g(node->NodeLock());
    if (!node->AttributeNameByIndex(index, &own)) return false;
  }
  if (fullName) {
    const std::u16string path = PathBelowRoot(node);
    *fullName = path.empty() ? own : path + u"::" + own;
  }
  if (name) *name = std::move(own);
  return true;
}

HRESULT PropsTreeText(XMLNodePtr node, BSTR* out, int indent, int mode) {
  if (!out) return E_POINTER;
  if (!node) return E_INVALIDARG;
  std::u16string text;
  HRESULT hr = NodeSaveText(node.Get(), &text, indent, mode != 0);
  if (FAILED(hr)) return hr;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? hr : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// Properties of any object
// ---------------------------------------------------------------------------

namespace {

// The object itself or, without one, the runtime object; asked first for
// IKXProps, then (only a given object) for IKProps.
template <class Op>
HRESULT WithObjectProps(IUnknown* object, Op&& op) {
  IUnknown* target = object ? object : ObjectRuntimeGet();
  if (target) {
    CComPtr<IKXProps> xprops;
    if (SUCCEEDED(target->QueryInterface(__uuidof(IKXProps), reinterpret_cast<void**>(&xprops))) && xprops)
      return op(static_cast<IKXProps*>(xprops));
  }
  if (object) {
    CComPtr<IKProps> props;
    if (SUCCEEDED(object->QueryInterface(__uuidof(IKProps), reinterpret_cast<void**>(&props))) && props)
      return op(static_cast<IKProps*>(props));
    return E_NOINTERFACE;
  }
  return E_POINTER;
}

}  // namespace

HRESULT ObjectPropGet(IUnknown* object, const OLECHAR* name, BSTR* out) {
  CComBSTR n(name);
  return WithObjectProps(object, [&](auto* props) { return props->PropsGet(n, out); });
}

HRESULT ObjectPropSet(IUnknown* object, const OLECHAR* name, const OLECHAR* value) {
  CComBSTR n(name);
  CComBSTR v(value);
  return WithObjectProps(object, [&](auto* props) { return props->PropsSet(n, v); });
}

CComBSTR ObjectPropGetBstr(IUnknown* object, const OLECHAR* name) {
  CComBSTR value;
  if (FAILED(ObjectPropGet(object, name, &value))) value.Empty();
  return value;
}

int ObjectPropBoolGet(IUnknown* object, const OLECHAR* name, int defaultValue) {
  CComBSTR value = ObjectPropGetBstr(object, name);
  return BoolFromString(value.m_str, defaultValue);
}

int ObjectPropIntGet(IUnknown* object, const OLECHAR* name, int defaultValue) {
  CComBSTR value = ObjectPropGetBstr(object, name);
  if (!value.m_str || !*value.m_str) return defaultValue;
  // The leading decimal integer; a text that is not a number is 0.
  const long long n = wcstoll(value.m_str, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

bool GpuPipelineEnabled(int* supported) {
  IUnknown* runtime = ObjectRuntimeGet();
  if (supported) *supported = runtime ? ObjectPropIntGet(runtime, u"gpu_supported", 0) : 0;
  return runtime && ObjectPropBoolGet(runtime, u"gpu_pipeline", 0) > 0;
}

// ---------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------

int PropsCounterAdd(CoXMLNode* node, const OLECHAR* path, const int* increment, bool create, int modulo) {
  if (!node || !path) return -1;
  const int inc = increment ? *increment : 0;
  auto apply = [&](int32_t old) {
    int32_t value = static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(inc));
    if (modulo > 0) value %= modulo;
    return value;
  };
  // One look-up under the holding node's lock reads, adds and writes in
  // place; the nodes on the way are neither created nor referenced.
  int32_t result = -1;
  bool naming = false;
  const bool reached = NodeAtPathDo(node, path, [&](CoXMLNode* holder, const OLECHAR* name, int length) {
    if (holder->NamingAttribute() && NodeValueAttrMatch(holder, name, length) == 1) {
      naming = true;  // the node's name: see below
      return true;
    }
    holder->AttributeUpdate(name, length, create, [&](XMLAttribute& a, bool found) {
      result = apply(found ? a.AttributeIntValue() : 0);
      a.AttributeIntSet(result);
    });
    return true;
  });
  if (!reached) return create ? apply(0) : -1;
  if (!naming) return result;
  // A counter kept in the naming attribute renames its node, which takes the
  // parent's child lock: no lock of this path may be held meanwhile.
  PathSegment last;
  XMLNodePtr holder = detail::AttributeHolderGet(node, path, last, false);
  if (!holder) return create ? apply(0) : -1;
  int32_t old = 0;
  const bool found = holder->AttributeWith(last.name, last.nameLength,
                                           [&](XMLAttribute& a) { old = a.AttributeIntValue(); });
  if (!found && !create) return -1;
  const int32_t value = apply(old);
  holder->AttributeSet(last.name, last.nameLength, value, true);
  return value;
}

// ---------------------------------------------------------------------------
// Copying values onto an object
// ---------------------------------------------------------------------------

namespace {

struct ApplyTarget {
  CComPtr<IKProps> props;
  CComPtr<IKXProps> xprops;
  CComPtr<IKAttributes> attributes;

  bool HasProps() const { return props || xprops; }
  HRESULT Set(const OLECHAR* name, const OLECHAR* value) {
    CComBSTR n(name), v(value);
    if (props) return props->PropsSet(n, v);
    if (xprops) return xprops->PropsSet(n, v);
    if (attributes) return attributes->AttributesStringSet(n, v);
    return E_NOINTERFACE;
  }
  // True when the target gives a text for the name.
  bool Has(const OLECHAR* name) {
    CComBSTR n(name), v;
    HRESULT hr = props ? props->PropsGet(n, &v) : xprops->PropsGet(n, &v);
    return hr == S_OK && v.m_str != nullptr;
  }
};

void ApplyWholeNode(CoXMLNode* source, ApplyTarget& target, const std::u16string& prefix, bool nested,
                    bool force) {
  std::vector<CoXMLNode::AttributePair> attributes;
  source->NodeAttributesSnapshot(attributes, nullptr);
  for (const auto& a : attributes) {
    const std::u16string full = prefix + a.name;
    if (target.HasProps()) {
      if (force || !target.Has(full.c_str())) target.Set(full.c_str(), a.value.c_str());
    } else {
      target.Set(full.c_str(), a.value.c_str());
    }
  }
  if (!nested) return;
  for (XMLNodePtr& child : source->NodeChildrenGet()) {
    if (!child || child->IsText()) continue;
    ApplyWholeNode(child.Get(), target, prefix + child->NodeNameCopy(false) + u"::", false, true);
  }
}

}  // namespace

int PropsApplyToObject(const XMLNodePtr& source, IUnknown* target, const OLECHAR* const* names,
                       const OLECHAR* prefix, bool nested, bool force) {
  if (!source || !target) return 0;
  ApplyTarget t;
  target->QueryInterface(__uuidof(IKAttributes), reinterpret_cast<void**>(&t.attributes));
  if (FAILED(target->QueryInterface(__uuidof(IKProps), reinterpret_cast<void**>(&t.props))))
    target->QueryInterface(__uuidof(IKXProps), reinterpret_cast<void**>(&t.xprops));
  if (!t.HasProps() && !t.attributes) return 0;
  if (names) {
    int count = 0;
    for (int i = 0; names[i]; ++i) {
      bool found = false;
      const std::u16string value = NodeAttributeStringGet(source.Get(), names[i], nullptr, &found);
      if (!found) continue;
      t.Set(names[i], value.c_str());
      ++count;
    }
    return count;
  }
  ApplyWholeNode(source.Get(), t, prefix ? prefix : u"", nested, force);
  return 0;
}

// ---------------------------------------------------------------------------
// Module information
// ---------------------------------------------------------------------------

HRESULT ModuleVersionGet(const OLECHAR* path, ModuleVersion* out) {
  if (!path) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = ModuleVersion{};
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  // Shared objects of this system carry no version resource.
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

std::u16string ModuleVersionText(DWORD ms, DWORD ls) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(HIWORD(ms)), static_cast<int>(LOWORD(ms)),
                static_cast<int>(HIWORD(ls)), static_cast<int>(LOWORD(ls)));
  return std::u16string(text, text + std::strlen(text));
}

std::u16string ModuleBuildDateText() {
  static const char kDate[] = __DATE__ " " __TIME__;
  return std::u16string(kDate, kDate + std::strlen(kDate));
}

bool PropsInfoNameAnswer(const OLECHAR* name, std::u16string* value) {
  if (!name || !*name) return false;
  OLECHAR buffer[1040] = {};
  auto ascii = [](const char* s) { return std::u16string(s, s + std::strlen(s)); };
  if (_wcsicmp(name, u"_process_name_") == 0) {
    GetModuleFileNameW(nullptr, buffer, 1040);
    *value = buffer;
  } else if (_wcsicmp(name, u"_process_pid_") == 0) {
    *value = ascii(std::to_string(GetCurrentProcessId()).c_str());
  } else if (_wcsicmp(name, u"dll-version") == 0 || _wcsicmp(name, u"dll-file-version") == 0) {
    ModuleVersion v;
    ModuleFileNameGet(buffer, 1040);
    ModuleVersionGet(buffer, &v);  // 0.0.0.0 when the module has none
    const bool product = _wcsicmp(name, u"dll-version") == 0;
    *value = product ? ModuleVersionText(v.productMS, v.productLS) : ModuleVersionText(v.fileMS, v.fileLS);
  } else if (_wcsicmp(name, u"dll-path") == 0) {
    ModuleFileNameGet(buffer, 1040);
    *value = buffer;
  } else if (_wcsicmp(name, u"dll-date") == 0) {
    *value = ModuleBuildDateText();
  } else {
    return false;
  }
  return true;
}
