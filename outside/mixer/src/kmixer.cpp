#include "kmixer.h"

#include <cstring>

#include <runtime/runtimeobj.h>
#include <typelib/nodes.h>
#include <typelib/objects.h>

// The module's own face of an element (never leaves the module): the
// composer's element behind it, so an element handed back (a new parent)
// reaches the composer as its own.
struct IMixerFace : public IUnknown {
  STDMETHOD(FaceInnerGet)(IKElement** inner) = 0;

 protected:
  ~IMixerFace() = default;
};
CALDRE_DEFINE_UUID(IMixerFace, 0x8D2E41B7, 0x5C0A, 0x4E93, 0xA6, 0x1F, 0x3B, 0x72, 0xC9, 0x05, 0xE8, 0x14);

namespace kmixer {

namespace {

// The mixer's attribute names and the composer's.
struct Rename {
  std::u16string_view mixer;
  const OLECHAR* composer;
};
constexpr Rename kRenames[] = {{u"borders", u"border"}, {u"borders_color", u"color"}};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Calls fn(start, length, composer name) for each name of an attribute list
// ("name=value ...", values quoted in single or double quotes or plain up
// to a blank) that the composer calls otherwise, in order. Values are
// skipped, never read as names.
template <class Fn>
void RenamedNames(std::u16string_view list, Fn&& fn) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsBlank(list[i])) ++i;
    // The name, up to "=" or a blank.
    const size_t start = i;
    while (i < list.size() && list[i] != u'=' && !IsBlank(list[i])) ++i;
    const std::u16string_view name = list.substr(start, i - start);
    for (const Rename& r : kRenames)
      if (name == r.mixer) {
        fn(start, name.size(), r.composer);
        break;
      }
    if (i >= list.size() || list[i] != u'=') continue;
    ++i;
    // The value: quoted up to its closing quote, else up to a blank.
    if (i < list.size() && (list[i] == u'\'' || list[i] == u'"')) {
      const char16_t quote = list[i++];
      while (i < list.size() && list[i] != quote) ++i;
      if (i < list.size()) ++i;
    } else {
      while (i < list.size() && !IsBlank(list[i])) ++i;
    }
  }
}

// An attribute list as the composer takes it: the caller's own string when
// no name changes (the list of every placement command is not copied), else
// the renamed copy. A null list reaches the composer as an empty one.
class ComposerList {
 public:
  explicit ComposerList(BSTR list) : given_(list) {
    const std::u16string_view text{list ? list : u"", SysStringLen(list)};
    bool renamed = !list;
    RenamedNames(text, [&](size_t, size_t, const OLECHAR*) { renamed = true; });
    if (!renamed) return;
    const std::u16string composer = ComposerAttributeList(text);
    made_ = CComBSTR(static_cast<int>(composer.size()), composer.data());
  }
  operator BSTR() const { return made_ ? made_.m_str : given_; }

 private:
  BSTR given_;
  CComBSTR made_;
};

// The answer `hr` with the element it gave (read after the call) in a face.
HRESULT Wrap(HRESULT hr, IKElement* inner, IKElement** out);

// One element of the composer seen through the mixer: every slot forwarded,
// names renamed on the way in, elements wrapped on the way out.
class ATL_NO_VTABLE CElementFace : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKElement,
                                   public IKElements,
                                   public IMixerFace {
 public:
  BEGIN_COM_MAP(CElementFace)
  COM_INTERFACE_ENTRY(IKElement)
  COM_INTERFACE_ENTRY(IKAttributes)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKElements), 0, ElementsQuery)
  COM_INTERFACE_ENTRY(IMixerFace)
  END_COM_MAP()

  CComPtr<IKElement> inner;

  static HRESULT WINAPI ElementsQuery(void* self, REFIID, void** ppv, DWORD_PTR) {
    auto* face = static_cast<CElementFace*>(self);
    CComPtr<IKElements> children;
    if (FAILED(face->inner->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(&children))) || !children) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IKElements*>(face);
    static_cast<IKElements*>(face)->AddRef();
    return S_OK;
  }

  // IMixerFace
  STDMETHODIMP FaceInnerGet(IKElement** out) override { return inner.CopyTo(out); }

  // IKAttributes
  STDMETHODIMP AttributesGetCount(INT* n) override { return inner->AttributesGetCount(n); }
  STDMETHODIMP AttributesGetByIndex(INT i, BSTR* name, BSTR* value) override {
    return inner->AttributesGetByIndex(i, name, value);
  }
  STDMETHODIMP AttributesRemove(BSTR name) override { return inner->AttributesRemove(Name(name)); }
  STDMETHODIMP AttributesRemoveAll() override { return inner->AttributesRemoveAll(); }
  STDMETHODIMP AttributesStringSet(BSTR name, BSTR value) override {
    return inner->AttributesStringSet(Name(name), value);
  }
  STDMETHODIMP AttributesBoolSet(BSTR name, LONG value) override { return inner->AttributesBoolSet(Name(name), value); }
  STDMETHODIMP AttributesIntSet(BSTR name, INT value) override { return inner->AttributesIntSet(Name(name), value); }
  STDMETHODIMP AttributesDoubleSet(BSTR name, DOUBLE value) override {
    return inner->AttributesDoubleSet(Name(name), value);
  }
  STDMETHODIMP AttributesHave(BSTR name, LONG* have, BSTR* value) override {
    return inner->AttributesHave(Name(name), have, value);
  }
  STDMETHODIMP AttributesStringGet(BSTR name, BSTR* value) override {
    return inner->AttributesStringGet(Name(name), value);
  }
  STDMETHODIMP AttributesIntGet(BSTR name, INT* value) override { return inner->AttributesIntGet(Name(name), value); }
  STDMETHODIMP AttributesBoolGet(BSTR name, LONG* value) override { return inner->AttributesBoolGet(Name(name), value); }
  STDMETHODIMP AttributesDoubleGet(BSTR name, DOUBLE* value) override {
    return inner->AttributesDoubleGet(Name(name), value);
  }
  STDMETHODIMP AttributesMultipleSet(BSTR list, eKUpdateType type) override {
    return inner->AttributesMultipleSet(ComposerList(list), type);
  }
  STDMETHODIMP AttributesSave(BSTR* text) override { return inner->AttributesSave(text); }
  STDMETHODIMP AttributesClone(IKAttributes** clone) override { return inner->AttributesClone(clone); }
  STDMETHODIMP AttributesSet(IKAttributes* from, eKUpdateType type) override { return inner->AttributesSet(from, type); }
  STDMETHODIMP AttributesInfoGetCount(INT* n) override { return inner->AttributesInfoGetCount(n); }
  STDMETHODIMP AttributesInfoGetByIndex(INT i, BSTR* name) override { return inner->AttributesInfoGetByIndex(i, name); }
  STDMETHODIMP AttributesInfoGet(BSTR name, eKInfoType type, BSTR* info) override {
    return inner->AttributesInfoGet(Name(name), type, info);
  }
  STDMETHODIMP AttributesValuesInfoGet(BSTR name, BSTR a, BSTR b, BSTR* info) override {
    return inner->AttributesValuesInfoGet(Name(name), a, b, info);
  }

  // IKElement
  STDMETHODIMP ElementParentGet(IKElement** parent) override {
    if (!parent) return E_POINTER;
    CComPtr<IKElement> got;
    const HRESULT hr = inner->ElementParentGet(&got);
    return Wrap(hr, got, parent);
  }
  STDMETHODIMP ElementParentSet(IKElement* parent) override { return inner->ElementParentSet(Unwrapped(parent)); }
  STDMETHODIMP ElementBoolSet(BSTR name, LONG value, DOUBLE t) override {
    return inner->ElementBoolSet(Name(name), value, t);
  }
  STDMETHODIMP ElementDoubleSet(BSTR name, DOUBLE value, DOUBLE t) override {
    return inner->ElementDoubleSet(Name(name), value, t);
  }
  STDMETHODIMP ElementStringSet(BSTR name, BSTR value, DOUBLE t) override {
    return inner->ElementStringSet(Name(name), value, t);
  }
  STDMETHODIMP ElementMultipleSet(BSTR list, DOUBLE t) override {
    return inner->ElementMultipleSet(ComposerList(list), t);
  }
  STDMETHODIMP ElementSet(BSTR type, BSTR description, DOUBLE t) override {
    return inner->ElementSet(type, description, t);
  }
  STDMETHODIMP ElementMediaSet(IUnknown* object, BSTR path, BSTR param, DOUBLE t) override {
    return inner->ElementMediaSet(object, path, param, t);
  }
  STDMETHODIMP ElementTypeGet(BSTR* type) override { return inner->ElementTypeGet(type); }
  STDMETHODIMP ElementGet(BSTR* type, BSTR* xml) override { return inner->ElementGet(type, xml); }
  STDMETHODIMP ElementReorder(LONG positions) override { return inner->ElementReorder(positions); }
  STDMETHODIMP ElementInvoke(BSTR command, BSTR param, DOUBLE t) override {
    return inner->ElementInvoke(command, param, t);
  }
  STDMETHODIMP ElementDetach(DOUBLE t) override { return inner->ElementDetach(t); }
  STDMETHODIMP ElementAbsolutePosGet(DOUBLE* x, DOUBLE* y, DOUBLE* w, DOUBLE* h) override {
    return inner->ElementAbsolutePosGet(x, y, w, h);
  }
  STDMETHODIMP ElementAbsolutePosSet(DOUBLE x, DOUBLE y, DOUBLE w, DOUBLE h) override {
    return inner->ElementAbsolutePosSet(x, y, w, h);
  }
  STDMETHODIMP ElementInfoGet(BSTR type, BSTR* description) override { return inner->ElementInfoGet(type, description); }

  // IKElements: the children
  STDMETHODIMP ElementsGetCount(INT* n) override {
    CComPtr<IKElements> c = Children();
    return c ? c->ElementsGetCount(n) : E_NOINTERFACE;
  }
  STDMETHODIMP ElementsGetByIndex(INT i, IKElement** out) override {
    CComPtr<IKElements> c = Children();
    if (!c) return E_NOINTERFACE;
    if (!out) return E_POINTER;
    CComPtr<IKElement> got;
    const HRESULT hr = c->ElementsGetByIndex(i, &got);
    return Wrap(hr, got, out);
  }
  STDMETHODIMP ElementsGetByID(BSTR id, IKElement** out) override {
    CComPtr<IKElements> c = Children();
    if (!c) return E_NOINTERFACE;
    if (!out) return E_POINTER;
    CComPtr<IKElement> got;
    const HRESULT hr = c->ElementsGetByID(id, &got);
    return Wrap(hr, got, out);
  }
  STDMETHODIMP ElementsAdd(BSTR id, BSTR type, BSTR description, IKElement** out, DOUBLE t) override {
    CComPtr<IKElements> c = Children();
    if (!c) return E_NOINTERFACE;
    CComPtr<IKElement> got;
    const std::u16string list = ComposerAttributeList({description ? description : u"", SysStringLen(description)});
    const HRESULT hr = c->ElementsAdd(id, type, CComBSTR(static_cast<int>(list.size()), list.data()), &got, t);
    return out ? Wrap(hr, got, out) : hr;
  }
  STDMETHODIMP ElementsMediaAdd(BSTR id, IUnknown* object, BSTR path, BSTR param, IKElement** out, DOUBLE t) override {
    CComPtr<IKElements> c = Children();
    if (!c) return E_NOINTERFACE;
    CComPtr<IKElement> got;
    const HRESULT hr = c->ElementsMediaAdd(id, object, path, param, &got, t);
    return out ? Wrap(hr, got, out) : hr;
  }

 private:
  CComPtr<IKElements> Children() {
    CComPtr<IKElements> c;
    inner->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(&c));
    return c;
  }
  static CComBSTR Name(BSTR name) { return CComBSTR(ComposerAttributeName(name)); }
  static IKElement* Unwrapped(IKElement* element) {
    CComPtr<IMixerFace> face;
    if (!element || FAILED(element->QueryInterface(__uuidof(IMixerFace), reinterpret_cast<void**>(&face))) || !face)
      return element;
    CComPtr<IKElement> composerOwn;
    face->FaceInnerGet(&composerOwn);
    return composerOwn;  // still held by the face, which the caller holds
  }
};

// The composer's answer with its element in a face; no element, none.
HRESULT Wrap(HRESULT hr, IKElement* inner, IKElement** out) {
  *out = nullptr;
  if (!inner) return hr;
  CComObject<CElementFace>* face = nullptr;
  const HRESULT made = CComObject<CElementFace>::CreateInstance(&face);
  if (FAILED(made)) return made;
  face->inner = inner;
  face->AddRef();
  *out = face;
  return hr;
}

}  // namespace

const OLECHAR* ComposerAttributeName(const OLECHAR* name) {
  if (!name) return name;
  const std::u16string_view given(name);
  for (const Rename& r : kRenames)
    if (given == r.mixer) return r.composer;
  return name;
}

std::u16string ComposerAttributeList(std::u16string_view list) {
  std::u16string out;
  out.reserve(list.size());
  size_t copied = 0;
  RenamedNames(list, [&](size_t start, size_t length, const OLECHAR* composer) {
    out.append(list.substr(copied, start - copied));
    out += composer;
    copied = start + length;
  });
  out.append(list.substr(copied));
  return out;
}

HRESULT CKMixer::FinalConstruct() {
  HRESULT hr;
  {
    // The composer class comes from the host's manifest.
    ActCtxScope context;
    hr = CoCreateInstance(CLSID_KComposer, GetControllingUnknown(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&m_composer));
  }
  if (FAILED(hr)) return hr;
  if (!m_composer) return E_NOINTERFACE;
  // The composer's own faces count on this object: each is released at
  // once after its call.
  CComPtr<IKObject> object;
  if (FAILED(hr = m_composer->QueryInterface(__uuidof(IKObject), reinterpret_cast<void**>(&object)))) return hr;
  hr = object->ObjectNameSet(CComBSTR(u"KMixer"));
  object.Release();
  if (FAILED(hr)) return hr;
  CComPtr<IKProps> props;
  if (FAILED(hr = m_composer->QueryInterface(__uuidof(IKProps), reinterpret_cast<void**>(&props)))) return hr;
  if (SUCCEEDED(hr = props->PropsSet(CComBSTR(u"last_scene.load"), CComBSTR(u"0"))))
    hr = props->PropsSet(CComBSTR(u"last_scene.save"), CComBSTR(u"0"));
  props.Release();
  if (FAILED(hr)) return hr;
  // Kept for the element calls (every placement command goes through
  // them): the reference on this object is given back.
  if (SUCCEEDED(m_composer->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(&m_composerElements))) &&
      m_composerElements)
    GetControllingUnknown()->Release();
  else
    m_composerElements = nullptr;
  return hr;
}

void CKMixer::FinalRelease() {
  if (m_composerElements) {
    GetControllingUnknown()->AddRef();
    m_composerElements->Release();
    m_composerElements = nullptr;
  }
  m_composer.Release();
}

STDMETHODIMP CKMixer::ElementsGetCount(INT* count) {
  IKElements* e = Inner();
  return e ? e->ElementsGetCount(count) : E_UNEXPECTED;
}

STDMETHODIMP CKMixer::ElementsGetByIndex(INT index, IKElement** element) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  if (!element) return E_POINTER;
  CComPtr<IKElement> got;
  const HRESULT hr = e->ElementsGetByIndex(index, &got);
    return Wrap(hr, got, element);
}

STDMETHODIMP CKMixer::ElementsGetByID(BSTR id, IKElement** element) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  if (!element) return E_POINTER;
  CComPtr<IKElement> got;
  const HRESULT hr = e->ElementsGetByID(id, &got);
    return Wrap(hr, got, element);
}

STDMETHODIMP CKMixer::ElementsAdd(BSTR id, BSTR type, BSTR description, IKElement** element, DOUBLE timeForChange) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  CComPtr<IKElement> got;
  const std::u16string list = ComposerAttributeList({description ? description : u"", SysStringLen(description)});
  const HRESULT hr =
      e->ElementsAdd(id, type, CComBSTR(static_cast<int>(list.size()), list.data()), &got, timeForChange);
  return element ? Wrap(hr, got, element) : hr;
}

STDMETHODIMP CKMixer::ElementsMediaAdd(BSTR id, IUnknown* externOrRef, BSTR path, BSTR param, IKElement** element,
                                       DOUBLE timeForChange) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  CComPtr<IKElement> got;
  const HRESULT hr = e->ElementsMediaAdd(id, externOrRef, path, param, &got, timeForChange);
  return element ? Wrap(hr, got, element) : hr;
}

}  // namespace kmixer
