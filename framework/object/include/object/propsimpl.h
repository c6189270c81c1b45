// The property part of every framework object: IKPropsImpl<T, I> gives a
// class the ten operations of IKProps (or IKXProps, I) over a property
// tree rooted at "k-props", after routing names to other objects.
//
// Routing. Every operation first asks PropsTargetGet for another target:
// the class's own rule (T::PropsClassTargetGet), then the runtime rule
// ("runtime::" names, and the bare word "runtime" for every operation but
// PropsGet, go to the process-wide runtime object without that prefix).
// PropsSet, PropsGet, the count and by-index reads and PropsRemove ask for
// an IKProps target, then (the caller's name restored) an IKXProps one; the
// information and option operations ask only for IKXProps. A routed
// PropsSet answers the target's result; the other operations turn a
// target's failure into S_FALSE.
//
// Hooks a class may define (hiding the defaults below):
//   HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out);
//   HRESULT PropsChangedHook(const OLECHAR* name, const OLECHAR* value, const OLECHAR* previous);
//   HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);
//   void StatisticsRender();  // before the own tree is read (the plug-in part has one)
//
// Locks: the part's reader/writer lock guards the tree as a whole (PropsGet
// and PropsInfoGet read; PropsSet, PropsRemove and the enumeration write;
// the option operations take none). It is never held while a routed target
// or a change hook is called, except that the enumeration with the
// values-through-get flag reads through the object's own PropsGet.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/synchro.h>

#include "object/objerror.h"
#include "object/propsschema.h"
#include "object/propsutil.h"
#include "object/runtimeobject.h"

// The two property names whose read marks the answering object (2 and 3):
// an object that wraps another marks its inner object this way.
inline constexpr OLECHAR kPropsMarkName2[] = u"{FC9E9C79-250E-4C64-A06F-03B9B2C94D38}";
inline constexpr OLECHAR kPropsMarkName3[] = u"{240F4C66-1F03-4410-8553-6FDCB45FA8A9}";

// The runtime rule of PropsTargetGet (step 2 onwards): S_FALSE when the name
// is not a runtime name or the runtime object cannot serve; else the name
// loses its prefix and the runtime object is asked for `iid`.
HRESULT PropsRuntimeTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out);

// A name route: the class rule, then the runtime rule. S_FALSE (out stays
// null) when nothing routed the name.
template <class T>
HRESULT PropsTargetGet(T* object, CComBSTR& name, PropsOp op, REFIID iid, void** out) {
  *out = nullptr;
  CComPtr<IUnknown> target;
  HRESULT hr = object->PropsClassTargetGet(name, op, iid, reinterpret_cast<void**>(&target));
  if (hr >= 0 && target) {
    *out = target.Detach();
    return hr;
  }
  target.Release();  // a failing rule's object is not used
  return PropsRuntimeTargetGet(name, op, iid, out);
}

// Both property interfaces with one implementation: IKPropsImpl<T,
// IKPropsDual> overrides the methods of both; a COM map then lists
// COM_INTERFACE_ENTRY(IKProps) and COM_INTERFACE_ENTRY(IKXProps).
struct IKPropsDual : public IKProps, public IKXProps {
 protected:
  ~IKPropsDual() = default;
};

template <class T, class I = IKProps>
class ATL_NO_VTABLE IKPropsImpl : public I {
 public:
  IKPropsImpl() : m_propsRoot(u"k-props", nullptr, nullptr) {}
  IKPropsImpl(const IKPropsImpl&) = delete;
  IKPropsImpl& operator=(const IKPropsImpl&) = delete;

  // --- hooks (defaults) -------------------------------------------------
  HRESULT PropsClassTargetGet(CComBSTR&, PropsOp, REFIID, void** out) {
    *out = nullptr;
    return S_FALSE;
  }
  HRESULT PropsChangedHook(const OLECHAR*, const OLECHAR*, const OLECHAR*) { return E_NOTIMPL; }
  HRESULT PropsChangedHandler(const OLECHAR*, const OLECHAR*) { return S_OK; }

  // --- the tree -------------------------------------------------------
  // A new holder of the root.
  XMLNodePtr PropsRootGet() const { return m_propsRoot; }
  XMLNodePtr PropsTreeGet() const { return m_propsRoot; }
  // The mark a read of one of the two mark names left on the object (0:
  // none; 2 or 3).
  int PropsMarkGet() const { return m_propsMark.load(std::memory_order_acquire); }
  // The root for an empty path, else the node at the path (created when
  // missing). No lock taken.
  XMLNodePtr PropsNodeGet(const OLECHAR* path = nullptr) const {
    if (!path || !*path || !m_propsRoot) return m_propsRoot;
    return XMLParse::NodeByPathGet(m_propsRoot.Get(), path, nullptr, true);
  }
  // The same without creating anything (empty when a node is missing).
  XMLNodePtr PropsNodeFind(const OLECHAR* path) const {
    if (!path || !*path || !m_propsRoot) return m_propsRoot;
    return XMLParse::NodeByPathGet(m_propsRoot.Get(), path, nullptr, false);
  }
  XMLNodePtr NodeOrRootGet(const OLECHAR* name) const { return PropsNodeFind(name); }
  // The node named by "object::statistics.extended" ("stat" when absent),
  // else the fallback name; created when missing; empty when no name.
  XMLNodePtr StatisticsNodeGet(const OLECHAR* fallback = nullptr) const {
    bool found = false;
    std::u16string name =
        XMLParse::NodeAttributeStringGet(m_propsRoot.Get(), u"object::statistics.extended", nullptr, &found);
    if (!found) name = u"stat";
    if (name.empty()) {
      if (!fallback) return {};
      name = fallback;
    }
    return PropsNodeGet(name.c_str());
  }
  // Replaces the whole tree (a creator hands an object another object's tree).
  void PropsRootSet(const XMLNodePtr& root) { m_propsRoot = root; }
  CRWSynchroLiteRW& PropsLock() { return m_propsLock; }

  // --- IKProps / IKXProps ------------------------------------------------
  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) override {
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpSet, true, routed,
              [&](auto* target, BSTR name) { return target->PropsSet(name, _bsPropValue); }))
      return routed;  // a routed set answers the target's result unchanged
    return OwnPropsSet(_bsPropName, _bsPropValue);
  }

  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) override {
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpGet, true, routed,
              [&](auto* target, BSTR name) { return target->PropsGet(name, _pbsPropValue); }))
      return FAILED(routed) ? S_FALSE : routed;
    return OwnPropsGet(_bsPropName, _pbsPropValue);
  }

  STDMETHOD(PropsGetCount)(BSTR _bsNodeName, INT* _pnCount) override {
    if (!_pnCount) return E_POINTER;
    HRESULT routed = S_OK;
    if (Route(_bsNodeName, PropsOpNode, true, routed,
              [&](auto* target, BSTR name) { return target->PropsGetCount(name, _pnCount); }))
      return FAILED(routed) ? S_FALSE : routed;
    ReadPrepare();
    SynchroGuard guard(m_propsLock, true, "PropsGetCount");
    XMLNodePtr node = PropsNodeFind(_bsNodeName);
    if (!node) return E_INVALIDARG;
    const bool schema = CacheFill(node.Get());
    *_pnCount = (schema ? static_cast<int>(m_propsNames.size()) : node->AttributeCount()) + ChildCount(node.Get());
    return S_OK;
  }

  STDMETHOD(PropsGetByIndex)(BSTR _bsNodeName, INT _nIndex, BSTR* _pbsPropName, BSTR* _pbsPropValue,
                             INT* _pbNode) override {
    HRESULT routed = S_OK;
    if (Route(_bsNodeName, PropsOpNode, true, routed, [&](auto* target, BSTR name) {
          return target->PropsGetByIndex(name, _nIndex, _pbsPropName, _pbsPropValue, _pbNode);
        }))
      return FAILED(routed) ? S_FALSE : routed;
    return OwnPropsGetByIndex(_bsNodeName, _nIndex, _pbsPropName, _pbsPropValue, _pbNode);
  }

  STDMETHOD(PropsRemove)(BSTR _bsPropName) override {
    if (!_bsPropName || !*_bsPropName) return E_INVALIDARG;
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpRemove, true, routed,
              [&](auto* target, BSTR name) { return target->PropsRemove(name); }))
      return FAILED(routed) ? S_FALSE : routed;
    SynchroGuard guard(m_propsLock, true, "PropsRemove");
    m_propsNames.clear();
    XMLNodePtr root = m_propsRoot;
    if (!root) return E_FAIL;
    if (_wcsicmp(_bsPropName, u"_all_props_") == 0) {
      root->NodeAttributesRemove(nullptr, nullptr);
      return S_OK;
    }
    if (_wcsicmp(_bsPropName, u"_all_nodes_") == 0) {
      for (XMLNodePtr& child : root->NodeChildrenGet())
        if (child && !child->IsText()) root->NodeChildDetach(child.Get());
      return S_OK;
    }
    if (XMLParse::NodeAttributeRemove(root.Get(), _bsPropName)) return S_OK;
    XMLNodePtr node = XMLParse::NodeByPathGet(root.Get(), _bsPropName, nullptr, false);
    if (node && node != root && !node->IsText()) {
      XMLNodePtr parent = node->NodeParentGet();
      if (parent && parent->NodeChildDetach(node.Get())) return S_OK;
    }
    return E_INVALIDARG;
  }

  STDMETHOD(PropsInfoGet)(BSTR _bsPropName, eKInfoType _eType, BSTR* _pbsInfo) override {
    if (!_bsPropName || !*_bsPropName) return E_INVALIDARG;
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpInfo, false, routed,
              [&](auto* target, BSTR name) { return target->PropsInfoGet(name, _eType, _pbsInfo); }))
      return FAILED(routed) ? S_FALSE : routed;
    SynchroGuard guard(m_propsLock, false);
    XMLNodePtr root = m_propsRoot;
    if (!root) return E_FAIL;
    std::u16string info;
    HRESULT hr = PropsSchemaInfoGet(root.Get(), _bsPropName, _eType, &info);
    if (hr == S_OK) {
      if (!_pbsInfo) return E_POINTER;
      *_pbsInfo = SysAllocStringLen(info.data(), static_cast<UINT>(info.size()));
      if (!*_pbsInfo) return E_OUTOFMEMORY;
    }
    return hr;
  }

  STDMETHOD(PropsOptionGetCount)(BSTR _bsPropName, INT* _pnOptionCount) override {
    if (!_pnOptionCount) return E_POINTER;
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpInfo, false, routed,
              [&](auto* target, BSTR name) { return target->PropsOptionGetCount(name, _pnOptionCount); }))
      return FAILED(routed) ? S_FALSE : routed;
    XMLNodePtr root = m_propsRoot;
    if (!root) return E_FAIL;
    StringList options;
    OptionsOf(root.Get(), _bsPropName, options);
    *_pnOptionCount = StringListSize(options);
    return S_OK;
  }

  STDMETHOD(PropsOptionGetByIndex)(BSTR _bsPropName, INT _nOptionIdx, BSTR* _pbsOptionValue,
                                   BSTR* _pbsHelp) override {
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpInfo, false, routed, [&](auto* target, BSTR name) {
          return target->PropsOptionGetByIndex(name, _nOptionIdx, _pbsOptionValue, _pbsHelp);
        }))
      return FAILED(routed) ? S_FALSE : routed;
    XMLNodePtr root = m_propsRoot;
    if (!root) return E_FAIL;
    StringList options;
    OptionsOf(root.Get(), _bsPropName, options);
    if (_nOptionIdx < 0 || _nOptionIdx >= StringListSize(options)) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    const OLECHAR* option = options.items[_nOptionIdx] ? options.items[_nOptionIdx] : u"";
    if (_pbsOptionValue) {
      *_pbsOptionValue = SysAllocString(option);
      if (!*_pbsOptionValue) return E_OUTOFMEMORY;
    }
    if (_pbsHelp) HelpOut(root.Get(), _bsPropName, option, _pbsHelp);
    return S_OK;
  }

  STDMETHOD(PropsOptionSetByIndex)(BSTR _bsPropName, INT _nOptionInx) override {
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpInfo, false, routed,
              [&](auto* target, BSTR name) { return target->PropsOptionSetByIndex(name, _nOptionInx); }))
      return FAILED(routed) ? S_FALSE : routed;
    XMLNodePtr root = m_propsRoot;
    if (!root) return E_FAIL;
    StringList options;
    OptionsOf(root.Get(), _bsPropName, options);
    if (_nOptionInx < 0 || _nOptionInx >= StringListSize(options)) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    CComBSTR value(options.items[_nOptionInx] ? options.items[_nOptionInx] : u"");
    // Through the object's own interface: routing, class additions and
    // change handlers apply.
    return Self()->PropsSet(_bsPropName, value);
  }

  STDMETHOD(PropsOptionGet)(BSTR _bsPropName, INT* _pnOptionIdx, BSTR* _pbsOptionValue, BSTR* _pbsHelp) override {
    if (_pnOptionIdx) *_pnOptionIdx = -1;
    HRESULT routed = S_OK;
    if (Route(_bsPropName, PropsOpInfo, false, routed, [&](auto* target, BSTR name) {
          return target->PropsOptionGet(name, _pnOptionIdx, _pbsOptionValue, _pbsHelp);
        }))
      return FAILED(routed) ? S_FALSE : routed;
    XMLNodePtr root = m_propsRoot;
    if (!root) return E_FAIL;
    bool found = false;
    const std::u16string current = XMLParse::NodeAttributeStringGet(root.Get(), _bsPropName, nullptr, &found);
    if (!found) return S_FALSE;
    if (_pnOptionIdx) {
      StringList options;
      OptionsOf(root.Get(), _bsPropName, options);
      *_pnOptionIdx = StringListIndex(options, current.c_str());
    }
    if (_pbsHelp) HelpOut(root.Get(), _bsPropName, current.c_str(), _pbsHelp);
    return S_OK;
  }

 protected:
  // Values of PropsGetByIndex through the object's own PropsGet.
  bool m_bPropsValuesThroughGet = false;
  // PropsSet answers S_FALSE for a value equal to the one stored.
  bool m_bPropsSkipUnchanged = false;

 private:
  T* Owner() { return static_cast<T*>(this); }
  // The object's own operations through their virtual slots (class
  // additions apply).
  IKPropsImpl* Self() { return this; }

  // The routing prologue. True when a target took the call (its result in
  // `result`); false when the operation works on the own tree.
  template <class Call>
  bool Route(BSTR name, PropsOp op, bool tryProps, HRESULT& result, Call&& call) {
    if (tryProps) {
      CComBSTR routedName(name);
      CComPtr<IKProps> target;
      PropsTargetGet(Owner(), routedName, op, __uuidof(IKProps), reinterpret_cast<void**>(&target));
      if (target) {
        result = call(target.p, routedName.m_str);
        return true;
      }
    }
    CComBSTR routedName(name);
    CComPtr<IKXProps> target;
    PropsTargetGet(Owner(), routedName, op, __uuidof(IKXProps), reinterpret_cast<void**>(&target));
    if (!target) return false;
    result = call(target.p, routedName.m_str);
    return true;
  }

  HRESULT OwnPropsSet(BSTR name, BSTR value) {
    std::u16string previous;
    bool havePrevious = false;
    {
      SynchroGuard guard(m_propsLock, true, "PropsSet");
      XMLNodePtr root = m_propsRoot;
      if (!root) return E_FAIL;
      if (name && *name) {
        XMLNodePtr node = XMLParse::NodeByPathGet(root.Get(), name, nullptr, false);
        if (node && node != root && !node->IsText()) {
          if (!node->NodeTextSet(value ? value : u"")) return E_OUTOFMEMORY;
        } else {
          previous = XMLParse::NodeAttributeStringGet(root.Get(), name, nullptr, &havePrevious);
          if (!XMLParse::NodeAttributeStringSet(root.Get(), name, value ? value : u"", true)) return E_INVALIDARG;
          AttributeToNode(root.Get(), name);
        }
      } else {
        if (!value || !*value) return E_INVALIDARG;
        HRESULT hr = PropsNodeValueApply(root.Get(), value);
        if (FAILED(hr)) return hr;
      }
      if (m_bPropsSkipUnchanged && value && *value && havePrevious && !previous.empty() &&
          previous == std::u16string_view(value))
        return S_FALSE;
    }
    const OLECHAR* n = name ? name : u"";
    const OLECHAR* v = value ? value : u"";
    HRESULT hr = Owner()->PropsChangedHook(n, v, havePrevious ? previous.c_str() : u"");
    if (hr != E_NOTIMPL) return hr;
    return Owner()->PropsChangedHandler(n, v);
  }

  // After "x::y" was set: an attribute "x" on the node above the parent
  // path gives its value to the node "x" as text and goes.
  static void AttributeToNode(CoXMLNode* root, const OLECHAR* name) {
    StringList segments;
    StringListSplit(name, segments, u"::");
    const int n = StringListSize(segments);
    if (n < 2) return;
    std::u16string parentPath;
    for (int i = 0; i < n - 1; ++i) {
      if (i) parentPath += u"::";
      if (segments.items[i]) parentPath += segments.items[i];
    }
    bool found = false;
    const std::u16string text = XMLParse::NodeAttributeStringGet(root, parentPath.c_str(), nullptr, &found);
    if (!found) return;
    XMLNodePtr node = XMLParse::NodeByPathGet(root, parentPath.c_str(), nullptr, false);
    if (node && node.Get() != root && !node->IsText()) node->NodeTextSet(text.c_str());
    XMLParse::NodeAttributeRemove(root, parentPath.c_str());
  }

  // Figures kept as numbers are written into the tree before it is read.
  void ReadPrepare() {
    if constexpr (requires(T* t) { t->StatisticsRender(); }) Owner()->StatisticsRender();
  }

  HRESULT OwnPropsGet(BSTR name, BSTR* out) {
    if (!out) return E_POINTER;
    ReadPrepare();
    if (name) {
      if (_wcsicmp(name, kPropsMarkName2) == 0) m_propsMark.store(2, std::memory_order_release);
      else if (_wcsicmp(name, kPropsMarkName3) == 0) m_propsMark.store(3, std::memory_order_release);
    }
    SynchroGuard guard(m_propsLock, false);
    XMLNodePtr root = m_propsRoot;
    std::u16string value;
    if (name && *name) {
      if (!PropsInfoNameAnswer(name, &value)) {
        if (!root) return E_FAIL;
        bool found = false;
        value = XMLParse::NodeAttributeStringGet(root.Get(), name, nullptr, &found);
        if (!found) {
          XMLNodePtr node = XMLParse::NodeByPathGet(root.Get(), name, nullptr, false);
          if (!node || node->IsText()) return S_FALSE;
          if (!node->NodeTextGet(0, &value)) {
            XMLParse::NodeAttributesSave(node.Get(), &value);
            if (!value.empty() && value[0] == u' ') value.erase(0, 1);
          }
        }
      }
    } else {
      if (!root) return E_FAIL;
      return PropsTreeText(root, out, 0, 0);
    }
    *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // The node's element children that enumeration shows.
  static int ChildCount(CoXMLNode* node) { return node->NodeElementChildCount(XMLParse::kDefaultSpecialNames); }

  // Refills the name cache from the node's schema and its attributes; false
  // (cache left empty) when the node has no schema.
  bool CacheFill(CoXMLNode* node) { return PropsSchemaNamesCollect(node, m_propsNames); }

  static HRESULT TextOut(const std::u16string& text, BSTR* out) {
    if (!out) return S_OK;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT OwnPropsGetByIndex(BSTR nodeName, INT index, BSTR* nameOut, BSTR* valueOut, INT* isNode) {
    ReadPrepare();
    SynchroGuard guard(m_propsLock, true, "PropsGetByIndex");
    if (isNode) *isNode = 0;
    XMLNodePtr node = PropsNodeFind(nodeName);
    if (!node) {
      if (!nodeName || _wcsicmp(nodeName, u"_info_") != 0) return E_INVALIDARG;
      XMLNodePtr root = m_propsRoot;
      std::u16string entry;
      if (!root || !PropsSchemaEntryName(root.Get(), index, &entry) || entry.empty()) return E_INVALIDARG;
      return TextOut(XMLParse::NodeAttributeStringGet(root.Get(), entry.c_str()), valueOut);
    }
    if (index < 0) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    // Only a schema child of the node's own fills an empty cache here; a
    // count fills it from inherited and global schemas too.
    if (m_propsNames.empty() && PropsSchemaOwnHas(node.Get())) CacheFill(node.Get());
    int i = index;
    if (!m_propsNames.empty()) {
      if (i < static_cast<int>(m_propsNames.size())) {
        const std::u16string& name = m_propsNames[static_cast<size_t>(i)].first;
        HRESULT hr = TextOut(name, nameOut);
        if (FAILED(hr)) return hr;
        std::u16string value;
        node->AttributeWith(name.c_str(), -1, [&](XMLParse::XMLAttribute& a) { value = a.AttributeTextCopy(); });
        return TextOut(value, valueOut);
      }
      i -= static_cast<int>(m_propsNames.size());
    } else {
      const int attributes = node->AttributeCount();
      if (i < attributes) {
        std::u16string name, full, value;
        if (!AttributeFullNameGet(node.Get(), i, &full, &name)) return E_UNEXPECTED;
        HRESULT hr = TextOut(name, nameOut);
        if (FAILED(hr)) return hr;
        if (m_bPropsValuesThroughGet) {
          CComBSTR routedName(full.c_str());
          CComBSTR got;
          Self()->PropsGet(routedName, &got);
          if (got.m_str) value = got.m_str;
        } else {
          node->AttributeValueByIndex(i, &value);
        }
        return TextOut(value, valueOut);
      }
      i -= attributes;
    }
    if (i < ChildCount(node.Get())) {
      XMLNodePtr child = node->NodeElementChildAt(i, XMLParse::kDefaultSpecialNames);
      if (!child) return E_UNEXPECTED;
      HRESULT hr = TextOut(child->NodeNameCopy(false), nameOut);
      if (FAILED(hr)) return hr;
      std::u16string text;
      child->NodeTextGet(0, &text);
      hr = TextOut(text, valueOut);
      if (isNode) *isNode = 1;
      return hr;
    }
    return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  }

  static void OptionsOf(CoXMLNode* root, const OLECHAR* name, StringList& options) {
    std::u16string values;
    PropsSchemaInfoGet(root, name, eKIT_Values, &values);
    OptionsListBuild(values.c_str(), options);
  }
  static void HelpOut(CoXMLNode* root, const OLECHAR* name, const OLECHAR* value, BSTR* out) {
    std::u16string help;
    PropsSchemaValueHelpGet(root, name, value, &help);
    *out = help.empty() ? nullptr : SysAllocStringLen(help.data(), static_cast<UINT>(help.size()));
  }

  CRWSynchroLiteRW m_propsLock{kSynchroSpinCount};
  std::atomic<int> m_propsMark{0};
  // Names of the last enumerated node (schema names first), each with
  // whether the schema declares it.
  std::vector<std::pair<std::u16string, bool>> m_propsNames;
  XMLNodePtr m_propsRoot;
};
