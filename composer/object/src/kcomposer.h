// CCoKComposer: the composer object, the one class of the composer module's
// object map (KComposer). This is the object as a whole: its parts, its
// settings (composer/settings.h), construction, the change handler and the
// start and close steps. The scenes, streams, mix and drawing parts join it
// from their own folders.
#pragma once

#include <atomic>

#include <atlbase.h>
#include <atlcom.h>
#include <output/marshaler.h>

#include <audio/tracks.h>
#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <output/preview.h>
#include <scenes/scenes.h>
#include <proptree/xmlnode.h>
#include <runtime/synchro.h>
#include <transport/deq.h>
#include <transport/proxy.h>
#include <typelib/classes.h>

class ATL_NO_VTABLE CCoKComposer : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CCoKComposer, &CLSID_KComposer>,
                                   public IKPropsImpl<CCoKComposer, IKPropsDual>,
                                   public KScenes::IKScenesImpl<CCoKComposer>,
                                   public IKProxyImpl2<CCoKComposer, FormatTraitsComposer>,
                                   public IKPluginsImpl<CCoKComposer, IKPlugins_I>,
                                   public IKObjectImpl<CCoKComposer>,
                                   public IConnectionPointContainerImpl<CCoKComposer>,
                                   public IKAudioImpl<CCoKComposer>,
                                   public IKPreviewRedir<CCoKComposer>,
                                   public IProvideClassInfoImpl<&CLSID_KComposer>,
                                   public IKPersist {
 public:
  CCoKComposer();
  ~CCoKComposer();

  DECLARE_REGISTRY_CLASS(u"Korvane KComposer Class", u"Ondaxis.KComposer.1", u"Ondaxis.KComposer", u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  // In the composer's order; the streams, file and container parts take
  // their places as they join.
  BEGIN_COM_MAP(CCoKComposer)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKScenes)
  COM_INTERFACE_ENTRY(IKElements)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY_IID(__uuidof(IKPlugin), IKPlugins_I)
  COM_INTERFACE_ENTRY(IKAudio_I)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY_IID(__uuidof(IKXFormat), IKFormat)  // the same slots
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery<CCoKComposer>)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCoKComposer)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsFrame))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKPersist: the scene set ("scenes") or the whole configuration ----------
  STDMETHOD(PersistSaveToFile)(BSTR _bsObject, BSTR _bsFileName, BSTR _bsSaveParam) override;
  STDMETHOD(PersistSaveToString)(BSTR _bsObject, BSTR* _pbsXMLDesc, BSTR _bsSaveParam) override;
  STDMETHOD(PersistLoad)(BSTR _bsObject, BSTR _bsXMLDescOrFile, BSTR _bsLoadParam) override;

  // --- hooks of the parts -----------------------------------------------------
  // Property part: after every PropsSet that changed the tree (null name: a
  // full refresh); its result is the result of PropsSet.
  HRESULT OnPropsChange(const OLECHAR* name, const OLECHAR* value);
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) { return OnPropsChange(name, value); }
  // Object part.
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  XMLParse::XMLNodePtr ObjectConfigNodeGet() const { return m_objectNode; }
  // Audio part.
  XMLParse::XMLNodePtr AudioPropsNodeGet() { return PropsNodeGet(u"audio"); }
  bool AudioOutputFormatGet(K_AUD_PROPS* out) {
    if (out) *out = FormatRecordGet(eKFT_Output).audProps;
    return true;
  }
  eKState ProxyObjectStateGet() { return StateGet(); }
  // Scenes part: a scene became active or inactive.
  void SceneActiveNotify(KScenes::CoElement* root, bool active);
  // Preview part.
  HRESULT PreviewTargetGet(IKPreview** out);
  // The output frame queue.
  HRESULT DeqProcess(CComPtr<IKFrame_I>& frame, int remaining);

  // --- reads for the other parts and the tests -----------------------------------
  XMLParse::XMLNodePtr ObjectNodeGet() const { return m_objectNode; }
  XMLParse::XMLNodePtr FileNodeGet() const { return m_fileNode; }
  // The converter's frame-rate conversion mode ("active_frc" of the root).
  int32_t ActiveFrcGet() const { return m_activeFrc.load(std::memory_order_acquire); }
  // The channel of the events the composer raises for its own playback.
  CComBSTR ChannelNameGet();
  void ChannelNameSet(const OLECHAR* name);
  // The output queue's buffer count.
  int OutputBuffersGet() {
    int maximum = 0;
    m_deq.Size(&maximum);
    return maximum;
  }
  static const OLECHAR* ObjectClassNameGet() { return u"CCoKComposer"; }

 private:
  template <class>
  friend HRESULT WINAPI MarshalerQuery(void*, REFIID, LPVOID*, DWORD_PTR);
  void ActiveFrcRefresh();
  void OutputBuffersRefresh();
  // The last scene set: read at construction, written at close.
  void LastSceneLoad();
  void LastSceneSave();
  bool EventSync();

  CComPtr<IKObject> m_preview;
  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;
  CAutoCritSec m_nameLock;
  CComBSTR m_channelName;
  XMLParse::XMLNodePtr m_objectNode;
  XMLParse::XMLNodePtr m_fileNode;
  std::atomic<int32_t> m_activeFrc{1};
  CDeqActive<CCoKComposer, CComPtr<IKFrame_I>> m_deq;
};
