// KSourceFactory_I: file sources, entry and command items and their
// documents for the outside source modules.
#include "sourcefactory.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <runtime/runtimeobj.h>
#include <text/sources.h>

#include "sources/filesource.h"
#include "sources/item.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

// The anchor's own face (only this file asks: an anchor of ours from any
// other object).
struct IEntryAnchorSelf : public IUnknown {
  virtual ContainerAnchorPtr AnchorGet() = 0;

 protected:
  ~IEntryAnchorSelf() = default;
};
CALDRE_DEFINE_UUID(IEntryAnchorSelf, 0xE9B9EF04, 0x46EF, 0x4F5B, 0x84, 0xD6, 0x95, 0xA9, 0x11, 0xF9, 0xF2, 0xF0);

namespace {

constexpr HRESULT kEmptyList = HRESULT_FROM_WIN32(1006);  // ERROR_FILE_INVALID

// A container's anchor as an object: its last release empties the anchor
// (waiting for the calls under way), so the entries made with it find no
// container from then on.
class ATL_NO_VTABLE CEntryAnchor : public CComObjectRootEx<CComMultiThreadModel>, public IEntryAnchorSelf {
 public:
  BEGIN_COM_MAP(CEntryAnchor)
  COM_INTERFACE_ENTRY(IEntryAnchorSelf)
  END_COM_MAP()

  void FinalRelease() {
    if (anchor) anchor->Clear();
  }
  ContainerAnchorPtr AnchorGet() override { return anchor; }
  static ContainerAnchorPtr Of(IUnknown* object) {
    CComQIPtr<IEntryAnchorSelf> self(object);
    return self ? self->AnchorGet() : ContainerAnchorPtr{};
  }

  ContainerAnchorPtr anchor;
};

bool Empty(BSTR text) { return !text || !*text; }

// The new inner object of an entry by the kind rule; `config` (a saved
// configuration to load instead of the path) may be empty.
HRESULT InnerCreate(const std::u16string& config, BSTR path, BSTR params, CoXMLNode* words, IUnknown** inner) {
  const bool copied = !config.empty();
  const CComBSTR configText(config.c_str());
  if (XMLParse::NodeAttributeHave(words, u"live")) {
    CComPtr<IKObject> live;
    HRESULT hr = ObjectCreateInstance(&live, CLSID_KLive);
    if (FAILED(hr)) return hr;
    if (copied) {
      CComQIPtr<IKPersist> persist(live);
      if (!persist) return E_NOINTERFACE;
      hr = persist->PersistLoad(nullptr, configText, nullptr);
    } else {
      hr = live->ObjectNameSet(path);
    }
    if (FAILED(hr)) return hr;
    return live->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(inner));
  }
  std::u16string listed;
  const bool listText = !Empty(path) && text::ListFileTextGet(path, &listed);
  if (XMLParse::NodeAttributeHave(words, u"playlist") || listText) {
    CComPtr<IKObject> object;
    HRESULT hr = ObjectCreateInstance(&object, CLSID_KPlaylist);
    if (FAILED(hr)) return hr;
    CComQIPtr<IKPlaylist> list(object);
    if (!list) return E_UNEXPECTED;
    if (copied) {
      CComQIPtr<IKPersist> persist(object);
      if (!persist) return E_NOINTERFACE;
      if (FAILED(hr = persist->PersistLoad(nullptr, configText, nullptr))) return hr;
    } else if (!Empty(path)) {
      if (FAILED(hr = list->PlaylistAdd(nullptr, path, nullptr, nullptr, nullptr))) return hr;
      INT count = 0;
      list->PlaylistGetCount(&count, nullptr);
      if (count < 1) return kEmptyList;
    }
    return object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(inner));
  }
  CComPtr<IKFile> file;
  HRESULT hr = FileSourceCreate(&file, 0);
  if (FAILED(hr)) return hr;
  // An entry opens when its turn comes (or when its owner asks), never on
  // its name alone.
  if (CComQIPtr<IKProps> props(file); props) props->PropsSet(CComBSTR(u"object::auto_start"), CComBSTR(u"false"));
  if (copied) {
    CComQIPtr<IKPersist> persist(file);
    if (!persist) return E_NOINTERFACE;
    hr = persist->PersistLoad(nullptr, configText, nullptr);
  } else {
    hr = file->FileNameSet(path, params);
  }
  if (FAILED(hr)) return hr;
  return file->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(inner));
}

bool IsEntryName(const std::u16string& name) {
  return name == u"file" || name == u"live" || name == u"playlist" || name == u"command";
}

std::vector<XMLNodePtr> ElementsOf(CoXMLNode* node) {
  std::vector<XMLNodePtr> out;
  for (XMLNodePtr& child : node->NodeChildrenGet())
    if (child && !child->IsText()) out.push_back(child);
  return out;
}

// The entries of a parsed document: one element holding entries is the
// document around them (whatever its name: a saved list, a nested list's
// description); otherwise every top-level entry element is an entry.
std::vector<XMLNodePtr> EntriesOf(CoXMLNode* doc) {
  std::vector<XMLNodePtr> elements = ElementsOf(doc);
  if (elements.size() == 1 && elements[0]->NodeNameCopy() == u"playlist") {
    // A lone "playlist" element is the document itself (a nested list's
    // entry gives its own list its entries this way), empty or not.
    std::vector<XMLNodePtr> entries;
    for (XMLNodePtr& e : ElementsOf(elements[0].Get()))
      if (IsEntryName(e->NodeNameCopy())) entries.push_back(e);
    return entries;
  }
  if (elements.size() == 1) {
    std::vector<XMLNodePtr> inside = ElementsOf(elements[0].Get());
    bool holds = false;
    for (XMLNodePtr& e : inside) holds = holds || IsEntryName(e->NodeNameCopy());
    if (holds) elements = inside;
  }
  std::vector<XMLNodePtr> entries;
  for (XMLNodePtr& e : elements)
    if (IsEntryName(e->NodeNameCopy())) entries.push_back(e);
  return entries;
}

// The depth of documents being read on this thread (a list entry reads its
// own list's document inside its reader's).
constexpr int kNestingMax = 16;
thread_local int t_nesting = 0;
struct NestingGuard {
  bool ok;
  NestingGuard() : ok(++t_nesting <= kNestingMax) {}
  ~NestingGuard() { --t_nesting; }
};

XMLNodePtr ParamsNode(BSTR params) {
  XMLNodePtr node(u"param", nullptr, nullptr);
  if (Empty(params)) return node;
  // The item reader hands its parameters on as an element; clients give
  // name=value lists.
  const OLECHAR* p = params;
  while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n') ++p;
  if (*p == u'<') {
    if (FAILED(XMLParse::NodeParseText(node.Get(), params))) node = XMLNodePtr(u"param", nullptr, nullptr);
  } else {
    XMLParse::NodeAttributesParse(node.Get(), params, nullptr, true, eKUT_Update, false);
  }
  return node;
}

}  // namespace

STDMETHODIMP CKSourceFactory::FactoryFileSourceCreate(IUnknown** _ppSource) {
  if (!_ppSource) return E_POINTER;
  *_ppSource = nullptr;
  return FileSourceCreate(IID_IUnknown, reinterpret_cast<void**>(_ppSource), 0);
}

STDMETHODIMP CKSourceFactory::FactoryAnchorCreate(IUnknown* _pContainer, IUnknown** _ppAnchor) {
  if (!_ppAnchor) return E_POINTER;
  *_ppAnchor = nullptr;
  CComQIPtr<IKContainer_I> container(_pContainer);
  if (!container) return E_NOINTERFACE;
  CComObject<CEntryAnchor>* anchor = nullptr;
  HRESULT hr = CComObject<CEntryAnchor>::CreateInstance(&anchor);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> hold(anchor->GetUnknown());
  try {
    // Held without a reference: the container owns the anchor.
    anchor->anchor = std::make_shared<ContainerAnchor>(container.p);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  *_ppAnchor = hold.Detach();
  return S_OK;
}

STDMETHODIMP CKSourceFactory::FactoryEntryCreate(IUnknown* _pObject, BSTR _bsPath, BSTR _bsParams,
                                                 IUnknown* _pAnchor, IKItem** _ppItem) {
  if (!_ppItem) return E_POINTER;
  *_ppItem = nullptr;
  if (!_pObject && Empty(_bsPath)) return E_INVALIDARG;
  XMLNodePtr words = ParamsNode(_bsParams);
  CComPtr<IUnknown> inner(_pObject);
  std::u16string config;
  if (inner && XMLParse::NodeAttributeHave(words.Get(), u"copy")) {
    if (CComQIPtr<IKPersist> persist(inner); persist) {
      CComBSTR text;
      if (SUCCEEDED(persist->PersistSaveToString(nullptr, &text, nullptr)) && text.Length() > 0) {
        config.assign(text.m_str, text.Length());
        inner.Release();
      }
    }
  }
  if (!inner) {
    const HRESULT hr = InnerCreate(config, _bsPath, _bsParams, words.Get(), &inner);
    if (FAILED(hr)) return hr;
  }
  return StreamItemCreate(inner, CEntryAnchor::Of(_pAnchor), _ppItem, 0);
}

STDMETHODIMP CKSourceFactory::FactoryCommandCreate(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget,
                                                   IUnknown* _pAnchor, IKItem** _ppItem) {
  if (!_ppItem) return E_POINTER;
  *_ppItem = nullptr;
  if (Empty(_bsCommand)) return E_INVALIDARG;
  CComPtr<IKItem> item;
  HRESULT hr = StreamItemCreate(nullptr, CEntryAnchor::Of(_pAnchor), &item, 0);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = item->ItemCommandSet(_bsCommand, _bsParams, _pTarget))) return hr;
  *_ppItem = item.Detach();
  return S_OK;
}

STDMETHODIMP CKSourceFactory::FactoryEntriesSave(INT _nCount, IKItem** _ppItems, BSTR _bsParams, BSTR* _pbsText) {
  if (!_pbsText) return E_POINTER;
  *_pbsText = nullptr;
  if (_nCount < 0 || (_nCount > 0 && !_ppItems)) return E_INVALIDARG;
  XMLNodePtr doc(u"playlist", nullptr, nullptr);
  XMLNodePtr params = ParamsNode(_bsParams);
  for (INT i = 0; i < _nCount; ++i)
    if (_ppItems[i]) ItemXmlWrite(_ppItems[i], doc.Get(), params.Get(), nullptr);
  return XMLParse::NodeSaveText(doc.Get(), _pbsText);
}

STDMETHODIMP CKSourceFactory::FactoryEntriesLoad(BSTR _bsText, BSTR _bsParams, IUnknown* _pAnchor, INT _nMax,
                                                 IKItem** _ppItems, INT* _pnCount) {
  if (!_pnCount) return E_POINTER;
  *_pnCount = 0;
  if (Empty(_bsText)) return E_INVALIDARG;
  XMLNodePtr doc(u"doc", nullptr, nullptr);
  HRESULT hr = XMLParse::NodeParseText(doc.Get(), _bsText, nullptr, true);
  if (FAILED(hr)) return E_INVALIDARG;
  const std::vector<XMLNodePtr> entries = EntriesOf(doc.Get());
  if (!_ppItems) {
    *_pnCount = static_cast<INT>(entries.size());
    return S_OK;
  }
  // Lists inside lists: a document that names itself (or a chain that
  // comes back) ends here instead of without end.
  NestingGuard nesting;
  if (!nesting.ok) return HRESULT_FROM_WIN32(1006);
  XMLNodePtr params = ParamsNode(_bsParams);
  const ContainerAnchorPtr anchor = CEntryAnchor::Of(_pAnchor);
  // Inner objects by their written "ref_id": only equal written values
  // share one object (an entry without one gets its own).
  std::map<int64_t, CComPtr<IUnknown>> shared;
  INT made = 0;
  for (const XMLNodePtr& entry : entries) {
    if (made >= _nMax) break;
    const std::u16string name = entry->NodeNameCopy();
    CComPtr<IKItem> item;
    if (name == u"command") {
      if (FAILED(StreamItemCreate(nullptr, anchor, &item, 0))) continue;
      if (FAILED(ItemXmlRead(item, entry.Get(), params.Get(), 0))) continue;
    } else {
      bool haveRef = false;
      const int64_t ref = XMLParse::NodeAttributeInt64Get(entry.Get(), u"ref_id", 0, &haveRef);
      CComPtr<IUnknown> inner;
      bool reused = false;
      if (haveRef) {
        if (auto it = shared.find(ref); it != shared.end()) {
          inner = it->second;
          reused = true;
        }
      }
      if (!inner) {
        if (FAILED(ItemInnerCreateByName(name.c_str(), &inner))) continue;
        if (name == u"file") {
          if (CComQIPtr<IKProps> props(inner); props)
            props->PropsSet(CComBSTR(u"object::auto_start"), CComBSTR(u"false"));
        }
        if (haveRef) shared.emplace(ref, inner);
      }
      if (FAILED(StreamItemCreate(inner, anchor, &item, 0))) continue;
      if (FAILED(ItemXmlRead(item, entry.Get(), params.Get(), reused ? 1 : 0))) continue;
    }
    _ppItems[made++] = item.Detach();
  }
  *_pnCount = made;
  return S_OK;
}

STDMETHODIMP CKSourceFactory::PlaylistTextDetect(BSTR _bsSource, BSTR* _pbsText) {
  if (_pbsText) *_pbsText = nullptr;
  if (Empty(_bsSource)) return S_FALSE;
  std::u16string text;
  if (!text::ListFileTextGet(_bsSource, &text)) return S_FALSE;
  if (_pbsText) {
    *_pbsText = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!*_pbsText) return E_OUTOFMEMORY;
  }
  return S_OK;
}
