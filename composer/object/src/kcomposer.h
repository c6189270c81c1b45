// CCoKComposer: the composer object, the one class of the composer module's
// object map (KComposer). This is the object as a whole: its parts, its
// settings (composer/settings.h), construction, the change handler and the
// start and close steps. The scenes, streams, mix and drawing parts join it
// from their own folders.
#pragma once

#include <atomic>
#include <memory>

#include <atlbase.h>
#include <atlcom.h>
#include <output/marshaler.h>

#include <audio/tracks.h>
#include <sources/item.h>
#include <typelib/composer.h>
#include <typelib/internal.h>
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

#include "composer/streamlist.h"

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
                                   public IKPersist,
                                   public IKStreams,
                                   public IKContainer_I {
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
  COM_INTERFACE_ENTRY(IKStreams)
  COM_INTERFACE_ENTRY(IKScenes)
  COM_INTERFACE_ENTRY(IKElements)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY_IID(__uuidof(IKPlugin), IKPlugins_I)
  COM_INTERFACE_ENTRY(IKContainer_I)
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

  // --- IKStreams (streams.cpp) ---------------------------------------------------
  STDMETHOD(StreamsGetCount)(INT* _pnCount) override;
  STDMETHOD(StreamsGetByIndex)(INT _nIndex, BSTR* _pbsStreamID, IKItem** _ppStream) override;
  STDMETHOD(StreamsGet)(BSTR _bsStreamID, INT* _pnIndex, IKItem** _ppStream) override;
  STDMETHOD(StreamsAdd)(BSTR _bsStreamID, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam, IKItem** _ppStream,
                        DOUBLE _dblTimeForChange) override;
  STDMETHOD(StreamsRemove)(IKItem* _pStream, DOUBLE _dblTimeForChange) override;
  STDMETHOD(StreamsRemoveByIndex)(INT _nIndex, INT _nExtra, DOUBLE _dblTimeForChange) override;
  STDMETHOD(StreamsReorder)(IKItem* _pStream, INT _nIndexShift, DOUBLE _dblTimeForChange) override;
  STDMETHOD(StreamsBackgroundSet)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam, IKItem** _ppStream,
                                  DOUBLE _dblTimeForChange) override;
  STDMETHOD(StreamsBackgroundGet)(BSTR* _pbsPath, IKItem** _ppStream) override;

  // --- IKContainer_I: the composer's streams driven through their items ---------
  STDMETHOD(ContainerItemStartTimeSet)(IKItem* _pItem) override;
  STDMETHOD(ContainerFilePosSet)(IKItem* _pItem, DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(ContainerFileRateSet)(IKItem* _pItem, DOUBLE _dblRate) override;
  STDMETHOD(ContainerFilePlayStart)(IKItem* _pItem) override;
  STDMETHOD(ContainerFilePlayPause)(IKItem* _pItem, DOUBLE _dblTime) override;
  STDMETHOD(ContainerFilePlayStop)(IKItem* _pItem, DOUBLE _dblTime) override;
  STDMETHOD(ContainerFileStateGet)(IKItem* _pItem, eKState* _peState, DOUBLE* _pdblTime) override;
  STDMETHOD(ContainerFileFrameGet)(IKItem* _pItem, IKFrame** _ppFrame, BSTR _bsParam) override;
  STDMETHOD_(DOUBLE, ContainerFrameRateGet)(IKItem* _pItem) override;

  // --- the streams part for the mix cycle (streams.cpp) ------------------------
  // The list, its locks and the released records (composer/streamlist.h).
  composer::StreamList& StreamsListGet() { return m_streams; }
  // The stream item that serves `object` (a stream item, or the inner object
  // of one): the background item or the first entry whose inner object
  // matches; with `viaTransition`, an entry whose transition takes its frames
  // from the object (none yet: transitions join later). `record`, `index`,
  // `id` are filled when given (the record made when missing). Null: none.
  CComPtr<CCoKItem> StreamResolve(IUnknown* object, composer::KComposerStream** record, int* index,
                                  CComBSTR* id, bool* viaTransition);
  // Attaches (connect) or detaches a stream item: the record's start and
  // pause (time >= 0: held at that position; below 0: running), the inner
  // object's playback and its output towards the composer (detach: the
  // record's stop, the output taken away). "connect" / "disconnect" go to
  // the event line under `ticket` (0: none is raised). Call with no
  // composer lock held. E_UNEXPECTED for a null item, E_NOINTERFACE for an
  // inner object without IKObject_I.
  HRESULT StreamAttach(CCoKItem* item, bool connect, double time, const OLECHAR* reason, uint64_t ticket);
  // Lets go of an item that left the list: its breaks closed; an external
  // object let go without being stopped (S_FALSE); else the inner object's
  // packer stopped (`flag` with a playlist: "internal_receiver" off for the
  // stop). E_POINTER for null, E_NOINTERFACE without IKObject_I.
  HRESULT StreamItemClose(CCoKItem* item, const OLECHAR* reason, bool flag);
  // Delivers the reserved "connect" / "disconnect" events (no lock held).
  void StreamEventsDeliver();
  // The background stream of a mixer description: the first element child
  // of the scene's "background" names its kind ("file", "playlist", "live",
  // with case) and is the item's own XML. The new item is read, started
  // and, with its inner object's "loop" on, takes the background's place:
  // the old one detached, the new one attached ("disconnect" and
  // "connect" in that order), the old one closed after. S_FALSE when there
  // is none to load or `options` says "add"; E_INVALIDARG for no scene; a
  // failure of making, reading or starting closes the new item and leaves
  // the background as it was. Call with no composer lock held.
  HRESULT BackgroundStreamLoad(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options);

  // --- hooks of the parts -----------------------------------------------------
  // Property part: after every PropsSet that changed the tree (null name: a
  // full refresh); its result is the result of PropsSet.
  HRESULT OnPropsChange(const OLECHAR* name, const OLECHAR* value);
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) { return OnPropsChange(name, value); }
  // Object part; the composer's close detaches its streams first.
  STDMETHOD(ObjectClose)() override;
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
  // Streams (streams.cpp).
  HRESULT StreamInnerCreate(IUnknown* external, BSTR path, BSTR param, bool noOwner, bool loop,
                            CComPtr<CCoKItem>& item);
  HRESULT StreamStartOne(IKItem* item, double time);
  void StreamsDetachAll();
  // The output half of attaching (the inner object's playback and output,
  // the event); no lock held.
  HRESULT StreamOutputAttach(CCoKItem* item, bool connect, uint64_t ticket);
  // Attaches the output, then takes it away again when the item left the
  // list meanwhile.
  void StreamOutputAttachChecked(CCoKItem* item, uint64_t ticket);
  bool StreamListed(CCoKItem* item);
  // StreamResolve's lookup with the streams lock held by the caller.
  CComPtr<CCoKItem> StreamResolveLocked(IUnknown* object);
  void StreamsRelease();

  CComPtr<IKObject> m_preview;
  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;
  CAutoCritSec m_nameLock;
  CComBSTR m_channelName;
  XMLParse::XMLNodePtr m_objectNode;
  XMLParse::XMLNodePtr m_fileNode;
  std::atomic<int32_t> m_activeFrc{1};
  CDeqActive<CCoKComposer, CComPtr<IKFrame_I>> m_deq;
  composer::StreamList m_streams;
  // What the composer's stream items hold instead of a reference to it;
  // cleared first in FinalRelease.
  ContainerAnchorPtr m_anchor;
  // The composer's own pause position (100 ns), shared with its file part.
  std::atomic<int64_t> m_pausePosition{0};
};
