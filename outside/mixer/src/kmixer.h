// KMixer: a live mix of layers for the host's Mixer commands. The object is
// an outer object aggregating a KComposer (free-threaded, aggregatable),
// made through the manifest at construction: every interface the composer
// answers is the mixer's (so a mixer can be another mixer's stream), except
// IKElements. The mixer's IKElements hands out the composer's scene and
// elements in thin faces, forwarded slot by slot, that take the mixer's
// attribute names: "borders" is the composer's "border" and
// "borders_color" its "color", in ElementMultipleSet, the single setters
// and the attribute reads. Once aggregated it names itself "KMixer" (its
// sender name) and keeps no scene file ("last_scene.load" and
// "last_scene.save" 0).
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <memory>
#include <string>

#include <typelib/classes.h>
#include <typelib/composer.h>

namespace kmixer {

// The composer's name for an attribute named by a mixer client.
const OLECHAR* ComposerAttributeName(const OLECHAR* name);
// An attribute list ("name=value ...", values quoted or plain) with the
// names turned into the composer's; values are never touched.
std::u16string ComposerAttributeList(std::u16string_view list);

// The faces of the composer's elements that the mixer has handed out, one
// per element, kept from one call to the next (kmixer.cpp).
class FaceTable;

class ATL_NO_VTABLE CKMixer : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CKMixer, &CLSID_KMixer>,
                              public IKElements {
 public:
  DECLARE_REGISTRY_CLASS(u"KMixer Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CKMixer)
  COM_INTERFACE_ENTRY(IKElements)
  COM_INTERFACE_ENTRY_AGGREGATE_BLIND(m_composer.p)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IKElements: the composer's, each element handed out in a face.
  STDMETHODIMP ElementsGetCount(INT* count) override;
  STDMETHODIMP ElementsGetByIndex(INT index, IKElement** element) override;
  STDMETHODIMP ElementsGetByID(BSTR id, IKElement** element) override;
  STDMETHODIMP ElementsAdd(BSTR id, BSTR type, BSTR description, IKElement** element, DOUBLE timeForChange) override;
  STDMETHODIMP ElementsMediaAdd(BSTR id, IUnknown* externOrRef, BSTR path, BSTR param, IKElement** element,
                                DOUBLE timeForChange) override;

 private:
  // The composer's IKElements, taken once at construction: an interface of
  // the aggregated object counts on this one, the outer, so the reference
  // it took is given back at once and taken again at the end (the usual
  // rule of an outer object keeping an inner one's interface).
  IKElements* Inner() const { return m_composerElements; }

  CComPtr<IUnknown> m_composer;  // the aggregated composer's own IUnknown
  IKElements* m_composerElements = nullptr;
  std::shared_ptr<FaceTable> m_faces;
};

}  // namespace kmixer
