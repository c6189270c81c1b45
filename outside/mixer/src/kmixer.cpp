#include "kmixer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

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

class CElementFace;
using Face = CComObject<CElementFace>;

}  // namespace

// The faces handed out, one per composer element, each kept (with its
// element) from one call to the next: every placement command finds the
// scene and its layer, and a face made and released for each was most of
// the mixer's part of the request. A face held only by the table is let go
// when the table has doubled since the last sweep, so an element removed
// from the scene is held a bounded while at most; an element detached
// through its face is let go at once. After the mixer's end the table keeps
// nothing: every face is let go, and faces asked for later (through a face
// a client still holds) are made for that call only, as they were before.
class FaceTable {
 public:
  // The face of `inner` with one reference for the caller.
  HRESULT Out(const std::shared_ptr<FaceTable>& self, IKElement* inner, IKElement** out);
  // Lets go of the face of an element that left the scene.
  void Forget(IKElement* inner);
  // The mixer's end.
  void Close();

 private:
  static constexpr size_t kFirstSweep = 64;

  // Takes the faces no client holds out of the table (under the lock);
  // the caller releases them after giving the lock back.
  void SweepLocked(std::vector<Face*>& released);

  // Shared for a face found (what every call after the first does: many
  // clients at once do not wait for each other), alone for a change.
  std::shared_mutex lock_;
  std::unordered_map<IKElement*, Face*> faces_;  // one reference each
  size_t sweepAt_ = kFirstSweep;
  bool closed_ = false;
};

namespace {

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

// The answer `hr` with the element it gave (read after the call) in a face
// of `table` (none: a face for the caller only).
HRESULT Wrap(HRESULT hr, IKElement* inner, IKElement** out, const std::shared_ptr<FaceTable>& table);

// One element of the composer seen through the mixer: every slot forwarded,
// names renamed on the way in, elements wrapped on the way out.
class ATL_NO_VTABLE CElementFace : public CComObjectRootEx<CComMultiThreadModelNoCS>,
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

  // Set once, before the face is handed out.
  void Bind(IKElement* element, std::shared_ptr<FaceTable> faces) {
    inner = element;
    table = std::move(faces);
    // The element's children interface is the element's own (taken once:
    // an object's interfaces do not change).
    inner->QueryInterface(__uuidof(IKElements), reinterpret_cast<void**>(&children));
  }
  IKElement* Inner() const { return inner; }

  static HRESULT WINAPI ElementsQuery(void* self, REFIID, void** ppv, DWORD_PTR) {
    auto* face = static_cast<CElementFace*>(self);
    if (!face->children) {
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
    return Wrap(hr, got, parent, table);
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
  STDMETHODIMP ElementDetach(DOUBLE t) override {
    const HRESULT hr = inner->ElementDetach(t);
    if (SUCCEEDED(hr) && table) table->Forget(inner);
    return hr;
  }
  STDMETHODIMP ElementAbsolutePosGet(DOUBLE* x, DOUBLE* y, DOUBLE* w, DOUBLE* h) override {
    return inner->ElementAbsolutePosGet(x, y, w, h);
  }
  STDMETHODIMP ElementAbsolutePosSet(DOUBLE x, DOUBLE y, DOUBLE w, DOUBLE h) override {
    return inner->ElementAbsolutePosSet(x, y, w, h);
  }
  STDMETHODIMP ElementInfoGet(BSTR type, BSTR* description) override { return inner->ElementInfoGet(type, description); }

  // IKElements: the children
  STDMETHODIMP ElementsGetCount(INT* n) override { return children ? children->ElementsGetCount(n) : E_NOINTERFACE; }
  STDMETHODIMP ElementsGetByIndex(INT i, IKElement** out) override {
    if (!children) return E_NOINTERFACE;
    if (!out) return E_POINTER;
    CComPtr<IKElement> got;
    const HRESULT hr = children->ElementsGetByIndex(i, &got);
    return Wrap(hr, got, out, table);
  }
  STDMETHODIMP ElementsGetByID(BSTR id, IKElement** out) override {
    if (!children) return E_NOINTERFACE;
    if (!out) return E_POINTER;
    CComPtr<IKElement> got;
    const HRESULT hr = children->ElementsGetByID(id, &got);
    return Wrap(hr, got, out, table);
  }
  STDMETHODIMP ElementsAdd(BSTR id, BSTR type, BSTR description, IKElement** out, DOUBLE t) override {
    if (!children) return E_NOINTERFACE;
    CComPtr<IKElement> got;
    const std::u16string list = ComposerAttributeList({description ? description : u"", SysStringLen(description)});
    const HRESULT hr = children->ElementsAdd(id, type, CComBSTR(static_cast<int>(list.size()), list.data()), &got, t);
    return out ? Wrap(hr, got, out, table) : hr;
  }
  STDMETHODIMP ElementsMediaAdd(BSTR id, IUnknown* object, BSTR path, BSTR param, IKElement** out, DOUBLE t) override {
    if (!children) return E_NOINTERFACE;
    CComPtr<IKElement> got;
    const HRESULT hr = children->ElementsMediaAdd(id, object, path, param, &got, t);
    return out ? Wrap(hr, got, out, table) : hr;
  }

 private:
  CComPtr<IKElement> inner;
  CComPtr<IKElements> children;  // null for an element without children
  std::shared_ptr<FaceTable> table;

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

// A new face of `inner` with one reference.
HRESULT NewFace(IKElement* inner, std::shared_ptr<FaceTable> table, Face** out) {
  Face* face = nullptr;
  const HRESULT made = Face::CreateInstance(&face);
  if (FAILED(made)) return made;
  face->Bind(inner, std::move(table));
  face->AddRef();
  *out = face;
  return S_OK;
}

// The composer's answer with its element in a face; no element, none.
HRESULT Wrap(HRESULT hr, IKElement* inner, IKElement** out, const std::shared_ptr<FaceTable>& table) {
  *out = nullptr;
  if (!inner) return hr;
  if (table) {
    const HRESULT made = table->Out(table, inner, out);
    return FAILED(made) ? made : hr;
  }
  Face* face = nullptr;
  const HRESULT made = NewFace(inner, nullptr, &face);
  if (FAILED(made)) return made;
  *out = face;
  return hr;
}

// The face's count of references, read without changing it.
LONG References(Face* face) { return std::atomic_ref<LONG>(face->m_dwRef).load(std::memory_order_acquire); }

}  // namespace

HRESULT FaceTable::Out(const std::shared_ptr<FaceTable>& self, IKElement* inner, IKElement** out) {
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (auto it = faces_.find(inner); it != faces_.end()) {
      it->second->AddRef();
      *out = it->second;
      return S_OK;
    }
  }
  std::vector<Face*> released;
  Face* face = nullptr;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::shared_mutex> g(lock_);
    if (auto it = faces_.find(inner); it != faces_.end()) {
      face = it->second;
      face->AddRef();
    } else if (closed_) {
      hr = NewFace(inner, nullptr, &face);
    } else if (SUCCEEDED(hr = NewFace(inner, self, &face))) {
      // Out of memory, the face is the caller's alone (as before the table).
      try {
        if (faces_.size() >= sweepAt_) SweepLocked(released);
        faces_.emplace(inner, face);
        face->AddRef();  // the table's
      } catch (const std::bad_alloc&) {
      }
    }
  }
  for (Face* f : released) f->Release();
  if (FAILED(hr)) return hr;
  *out = face;
  return S_OK;
}

void FaceTable::SweepLocked(std::vector<Face*>& released) {
  for (auto it = faces_.begin(); it != faces_.end();) {
    // Held by the table alone: no client can take it but through the table
    // (whose lock this sweep holds alone).
    if (References(it->second) == 1) {
      released.push_back(it->second);  // before the erase: a throw leaves the entry
      it = faces_.erase(it);
    } else {
      ++it;
    }
  }
  sweepAt_ = std::max(kFirstSweep, 2 * faces_.size());
}

void FaceTable::Forget(IKElement* inner) {
  Face* face = nullptr;
  {
    std::lock_guard<std::shared_mutex> g(lock_);
    auto it = faces_.find(inner);
    if (it == faces_.end()) return;
    face = it->second;
    faces_.erase(it);
  }
  face->Release();
}

void FaceTable::Close() {
  std::unordered_map<IKElement*, Face*> faces;
  {
    std::lock_guard<std::shared_mutex> g(lock_);
    closed_ = true;
    faces.swap(faces_);
  }
  for (auto& [inner, face] : faces) face->Release();
}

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
  m_faces = std::make_shared<FaceTable>();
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
  // The faces (and the composer's elements they hold) go first, while the
  // composer is still there.
  if (m_faces) m_faces->Close();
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
  return Wrap(hr, got, element, m_faces);
}

STDMETHODIMP CKMixer::ElementsGetByID(BSTR id, IKElement** element) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  if (!element) return E_POINTER;
  CComPtr<IKElement> got;
  const HRESULT hr = e->ElementsGetByID(id, &got);
  return Wrap(hr, got, element, m_faces);
}

STDMETHODIMP CKMixer::ElementsAdd(BSTR id, BSTR type, BSTR description, IKElement** element, DOUBLE timeForChange) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  CComPtr<IKElement> got;
  const std::u16string list = ComposerAttributeList({description ? description : u"", SysStringLen(description)});
  const HRESULT hr =
      e->ElementsAdd(id, type, CComBSTR(static_cast<int>(list.size()), list.data()), &got, timeForChange);
  return element ? Wrap(hr, got, element, m_faces) : hr;
}

STDMETHODIMP CKMixer::ElementsMediaAdd(BSTR id, IUnknown* externOrRef, BSTR path, BSTR param, IKElement** element,
                                       DOUBLE timeForChange) {
  IKElements* e = Inner();
  if (!e) return E_UNEXPECTED;
  CComPtr<IKElement> got;
  const HRESULT hr = e->ElementsMediaAdd(id, externOrRef, path, param, &got, timeForChange);
  return element ? Wrap(hr, got, element, m_faces) : hr;
}

}  // namespace kmixer
