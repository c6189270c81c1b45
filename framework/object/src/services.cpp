// Small services of the object base.
#include "object/services.h"

#include <map>
#include <mutex>
#include <string>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <runtime/paths.h>
#include <runtime/runtimeobj.h>

#include "object/objerror.h"
#include "object/propsutil.h"
#include "object/runtimeobject.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

// --- frames through the runtime object -------------------------------------------------

HRESULT FrameCloneByFactoryAs(IUnknown* frame, REFIID iid, void** out, eKFrameClone type, eKXCC fourcc) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IKFrame> clone;
  const HRESULT hr = FrameCloneViaFactory(frame, &clone, type, fourcc);
  if (FAILED(hr)) return hr;
  if (!clone) return E_UNEXPECTED;
  return clone->QueryInterface(iid, out);
}

HRESULT FrameCreate(INT bytes, IKXFrame** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IKXFactory> factory;
  factory.p = ObjectRuntimeQuery<IKXFactory>();
  if (!factory) return CO_E_CLASS_CREATE_FAILED;
  const HRESULT hr = factory->KXFrameCreatePlain(bytes, out);
  if (FAILED(hr)) return hr;
  return *out ? hr : E_UNEXPECTED;
}

HRESULT ImageToFrame(const OLECHAR* path, IKXFrame** out, const OLECHAR* params) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IKXFactory> factory;
  factory.p = ObjectRuntimeQuery<IKXFactory>();
  if (!factory) return E_UNEXPECTED;
  CComBSTR p(path), h(params);
  const HRESULT hr = factory->KXFrameCreateFromFile(p, out, h);
  if (FAILED(hr)) return hr;
  return *out ? hr : E_UNEXPECTED;
}

HRESULT FrameHolderClone(CComPtr<IKXFrame>& holder, eKFrameClone type) {
  if (!holder) return E_INVALIDARG;
  CComPtr<IKXFrame> clone;
  const HRESULT hr = holder->KXClone(&clone, type, static_cast<eKXCC>(0));
  if (FAILED(hr)) return hr;
  if (!clone) return E_UNEXPECTED;
  holder = clone;
  return S_OK;
}

HRESULT FrameObjectGet(IUnknown* frame, const OLECHAR* name, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComQIPtr<IKXFrame> kx(frame);
  if (!kx) return E_NOINTERFACE;
  CComBSTR n(name);
  CComPtr<IUnknown> object;
  const HRESULT hr = kx->KXObjGet(n, &object, FALSE);
  if (FAILED(hr)) return hr;
  if (!object) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  return object->QueryInterface(iid, out);
}

// --- named items ---------------------------------------------------------------------

HRESULT StoreObjectQuery(IUnknown* object, const OLECHAR* name, bool makeLocal, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* owner = object ? object : ObjectRuntimeGet();
  CComQIPtr<IKXSideData> side(owner);
  if (!side) return E_NOINTERFACE;
  CComBSTR n(name);
  CComPtr<IUnknown> held;
  const HRESULT hr = side->KXObjGet(n, &held, makeLocal ? TRUE : FALSE);
  if (FAILED(hr) || !held) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  return held->QueryInterface(iid, out);
}

CComBSTR StoreStringGet(IUnknown* object, const OLECHAR* name) {
  CComBSTR value;
  IUnknown* owner = object ? object : ObjectRuntimeGet();
  CComQIPtr<IKXSideData> side(owner);
  if (!side) return value;
  CComBSTR n(name);
  if (FAILED(side->KXStrGet(n, &value))) value.Empty();
  return value;
}

// --- typed property reads ----------------------------------------------------------------

HRESULT ObjectPropFloatListGet(IUnknown* object, const OLECHAR* name, std::vector<float>& values) {
  CComBSTR text = ObjectPropGetBstr(object, name);
  if (!text.m_str || !*text.m_str) return E_INVALIDARG;
  return FloatListParse(text.m_str, values);
}

// --- holders ----------------------------------------------------------------------

HRESULT ItemInnerDeckControlGet(const CAutoObj<IUnknown>& inner, IKDeckControl** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IUnknown> held;
  held.Attach(inner.AutoObjAddRefGet());
  if (!held) return E_UNEXPECTED;
  return held->QueryInterface(__uuidof(IKDeckControl), reinterpret_cast<void**>(out));
}

// --- the open count ------------------------------------------------------------------

int ObjectOpenCountChange(LONG& started, bool open, const OLECHAR* kind) {
  const LONG from = open ? 0 : 1;
  if (InterlockedCompareExchange(&started, open ? 1 : 0, from) != from) return -1;
  static std::mutex lock;
  static std::map<std::u16string, int> counts;
  int count = 0;
  const std::u16string k = kind ? kind : u"";
  {
    std::lock_guard<std::mutex> g(lock);
    count = counts[k] += open ? 1 : -1;
  }
  const std::u16string name = k + u".open";
  const std::string digits = std::to_string(count);
  ObjectPropSet(nullptr, name.c_str(), std::u16string(digits.begin(), digits.end()).c_str());
  return count;
}

// --- paths along a tree ------------------------------------------------------------------

std::u16string PathNormalize(const std::u16string& path) {
  // The root part stays as written: "scheme://", "//", "/", a drive "X:".
  size_t rootEnd = 0;
  const size_t scheme = path.find(u"://");
  if (scheme != std::u16string::npos && scheme > 1) {
    rootEnd = scheme + 3;
  } else if (path.size() >= 2 && path[1] == u':') {
    rootEnd = 2;
    while (rootEnd < path.size() && (path[rootEnd] == u'/' || path[rootEnd] == u'\\')) ++rootEnd;
  } else {
    while (rootEnd < path.size() && (path[rootEnd] == u'/' || path[rootEnd] == u'\\')) ++rootEnd;
  }
  std::u16string root = path.substr(0, rootEnd);
  for (OLECHAR& c : root)
    if (c == u'\\') c = u'/';
  std::vector<std::u16string> parts;
  size_t i = rootEnd;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && path[j] != u'/' && path[j] != u'\\') ++j;
    const std::u16string part = path.substr(i, j - i);
    if (part == u"..") {
      if (!parts.empty() && parts.back() != u"..") parts.pop_back();
      else if (root.empty()) parts.push_back(part);  // a relative path keeps what climbs above it
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::u16string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += u'/';
    out += parts[k];
  }
  return out;
}

void NodePathResolve(std::u16string& path, CoXMLNode* element, const OLECHAR* attribute, CoXMLNode* extra) {
  if (!path.empty() && !PathIsAbsolute(path.c_str()) && element && attribute) {
    std::vector<XMLNodePtr> chain;
    for (XMLNodePtr n = element->NodeParentGet(); n; n = n->NodeParentGet()) chain.push_back(n);
    if (extra) chain.emplace_back(extra);
    for (const XMLNodePtr& n : chain) {
      const std::u16string base = XMLParse::NodeAttributeStringGet(n.Get(), attribute);
      if (base.empty() || !PathIsAbsolute(base.c_str())) continue;
      CComBSTR combined(path.c_str());
      if (PathMakeAbsolute(combined, base.c_str()) && combined.m_str) path = combined.m_str;
      break;
    }
  }
  path = PathNormalize(path);
}
