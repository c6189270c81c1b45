// CCoKComposer: the composer object, the one class of the composer module's
// object map (KComposer). This is the object as a whole: its parts, its
// settings (composer/settings.h), construction, the change handler and the
// start and close steps. The scenes, streams, mix and drawing parts join it
// from their own folders.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <atlbase.h>
#include <atlcom.h>
#include <output/marshaler.h>

#include <audio/audiobuffer.h>
#include <audio/tracks.h>
#include <sources/item.h>
#include <typelib/composer.h>
#include <typelib/internal.h>
#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <object/previewredir.h>
#include <scenes/scenes.h>
#include <proptree/xmlnode.h>
#include <runtime/synchro.h>
#include <transport/deq.h>
#include <transport/proxy.h>
#include <typelib/classes.h>

#include <mix/drawloop.h>
#include <output/outputstage.h>
#include <sources/fileimpl_tc.h>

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
                                   public IKContainer_I,
                                   public IKFileImpl_TC<CCoKComposer>,
                                   public COutputStage<CCoKComposer>,
                                   public mix::MixCycleHost {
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
  COM_INTERFACE_ENTRY(IKFile)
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
  // from the object (then set true). `record`, `index`,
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
  // The mixer description of a scene (mixerxml.cpp). Loading: unless
  // `options` says "add", every stream goes first; the background is
  // loaded; then each "mixer_streams" child ("file", "playlist", "live",
  // any case) becomes a stream read from it and started, children with
  // equal "ref_id" sharing one inner object; a stream whose "stream_id" is
  // taken is dropped, one that fails is skipped. Streams loaded while the
  // composer is paused or running are attached at once. E_INVALIDARG for
  // no scene, else S_OK. Saving: one child per stream in list order with
  // its "stream_id" (no background); S_FALSE without streams. No composer
  // lock held.
  HRESULT MixerLoadXML(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options);
  HRESULT MixerSaveXML(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options);
  // The streams' seek (mixerseek.cpp): the position stored, every stream
  // flushed, then each sought (a looping one within its play duration,
  // any other less its start on the time line); "sync_seek" holds the add
  // lock throughout. The position and the longest play duration (3600 and
  // S_FALSE without streams).
  HRESULT StreamsSeek(double position, double preroll);
  HRESULT ComposerPositionGet(double* position, double* duration);
  // The streams' items' common rate (0 without streams; 1 and 0x40237 when
  // two differ); the rate set on every stream item.
  HRESULT StreamsRateGet(double* rate);
  HRESULT StreamsRateSet(double rate);

  // --- stream transitions and the per-stream frame route (streams.cpp) -----------
  // What the route found for one frame.
  struct StreamFrameRouted {
    CComPtr<CCoKItem> item;                    // the stream the frame belongs to
    CComPtr<composer::KComposerStream> record;  // its record
    int index = -1;                             // its position (-1: the background)
    CComBSTR id;                                // its identifier
    CComPtr<IKFrame_I> frame;                   // the frame to mix (a transition's mix, or the frame)
    bool taken = false;                         // an outgoing source's frame, taken by the transition
  };
  // The stream part of the mix cycle's receive, for every frame a stream's
  // inner object or a transition's outgoing source delivers: the stream
  // that serves `sender` (also as another stream's outgoing source) and its
  // transition's part in the frame, with the composer's output format
  // (scale type ignored). S_OK with `frame` to mix; with `taken` the frame
  // went to the transition and is not mixed (S_OK, or 0x80040203 while
  // that stream is paused: the sender is held back); not found:
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); a stream without a record:
  // E_OUTOFMEMORY. Blocks an outgoing source's thread until the incoming
  // stream takes its frame (the transition's pacing). No composer lock held.
  HRESULT StreamFrameRoute(IUnknown* sender, IKFrame_I* frame, StreamFrameRouted& out);

  // --- hooks of the parts -----------------------------------------------------
  // Property part: after every PropsSet that changed the tree (null name: a
  // full refresh); its result is the result of PropsSet.
  HRESULT OnPropsChange(const OLECHAR* name, const OLECHAR* value);
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value) { return OnPropsChange(name, value); }
  // Object part; the composer's close detaches its streams first.
  STDMETHOD(ObjectClose)() override;
  // The object part's start; "start-error" after it when the mixer failed.
  STDMETHOD(ObjectStart)(IUnknown* _pSource) override;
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
  // Output stage (output/outputstage.h): the packer's own delivery.
  HRESULT PackerOutputDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return IKPackerImpl<CCoKComposer>::MediaReceive(channel, sender, frame);
  }

  // --- the mixer (mixer.cpp) ---------------------------------------------------
  // Starts the GL draw thread and its mix cycle (S_FALSE when it runs); the
  // draw loop's failure otherwise.
  HRESULT MixerStart();
  HRESULT MixerStop();
  mix::GLDrawLoop& MixerLoopGet() { return m_mixer; }
  // The mix cycle's host (mix/drawloop.h), called on the draw thread.
  K_VID_PROPS MixOutputFormatGet() override;
  XMLParse::XMLNodePtr MixObjectNodeGet() override { return m_objectNode; }
  XMLParse::XMLNodePtr MixRootNodeGet() override { return PropsNodeGet(); }
  bool MixPausedGet() override { return StateGet() == eKS_Paused; }
  KScenes::ElementPtr MixSceneGet() override { return ActiveSceneGet(); }
  void MixFrameOut(IKFrame_I* frame) override;
  void MixInputsGet(std::vector<mix::MixInput>& out) override;
  bool MixWaitLimitGet() override;
  bool MixRateControlGet() override { return SenderRateEventIsSet(); }
  // The active scene's layer through the draw loop's scene drawer.
  HRESULT MixLayerDraw(KScenes::CoElement* layer, double time, int eye, double viewDistance) override;
  // The drawing's events ("trans-done") on the composer's channel.
  void MixEventFire(const OLECHAR* event, const OLECHAR* parameter) override;
  // The streams' frames into their records (the mixer's intake): the
  // picture into the stream's slot towards the upload, held back to the
  // composer's pace. The background item's frames are not mixed (S_FALSE).
  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override;
  STDMETHOD(MediaEnd)(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) override;
  STDMETHOD(MediaFlush)(BSTR _bsChannelID, IUnknown* _pSender, BOOL _bBegin) override;
  HRESULT StreamFrameAccept(composer::KComposerStream* record, IKFrame_I* frame);
  // The streams' audio mixed into the frame with their gains from the
  // scene (draw thread); true when the frame got audio in a valid format.
  bool AudioMix(IKFrame_I* frame);
  // The streams' captions and side data onto the output frame.
  void CaptionsStep(IKFrame_I* frame);
  void MixStatisticSet(const OLECHAR* name, double milliseconds) override;

  // --- the composer's own IKFile (fileplay.cpp) ------------------------------------
  // Play control: every stream connected with the time (>= 0: held there),
  // the mix cycle started; "start" / "pause" / "start-error" after the locks.
  STDMETHOD(FileNameSet)(BSTR _bsFileName, BSTR _bsParams) override;
  STDMETHOD(FileNameGet)(BSTR* _pbsFileName) override;
  STDMETHOD(FileInOutSet)(DOUBLE _dblIn, DOUBLE _dblOut) override;
  STDMETHOD(FileInOutGet)(DOUBLE* _pdblIn, DOUBLE* _pdblOut, DOUBLE* _pdblDuration) override;
  STDMETHOD(FilePosSet)(DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(FilePosGet)(DOUBLE* _pdblPos) override;
  STDMETHOD(FilePlayStart)() override;
  STDMETHOD(FilePlayPause)(DOUBLE _dblTime) override;
  STDMETHOD(FilePlayStop)(DOUBLE _dblTime) override;
  STDMETHOD(FileStateGet)(eKState* _peState, DOUBLE* _pdblTimeRemaining) override;
  STDMETHOD(FileRateSet)(DOUBLE _dblRate) override;
  STDMETHOD(FileRateGet)(DOUBLE* _pdblRate) override;
  STDMETHOD(FileFrameGet)(DOUBLE _dblPos, DOUBLE _dblPreroll, IKFrame** _ppFrame) override;
  // The timecode slots: the output's rate, "tc_preroll"; in and out points
  // are not stored.
  static constexpr bool kInOutTimecodesStored = false;
  double TimecodeRateGet();
  double TimecodePrerollGet();
  // Every listed stream attached (connect) or every started one detached,
  // with the time; the result of the last attach. No composer lock held.
  HRESULT MixerConnect(bool connect, double time, const OLECHAR* reason);
  // The mixer's start for the play control (the streams connected under
  // the add lock, then the draw thread) and its stop (detached, the pause
  // position cleared, the draw thread stopped).
  HRESULT MixerPlayStart(double seconds);
  void MixerPlayStop();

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
  // The play control's events, raised once its locks are let go.
  struct PlayEvents {
    struct Event {
      const OLECHAR* name;
      std::u16string parameter;
      bool hasParameter;
    };
    std::vector<Event> list;
    void Add(const OLECHAR* name, std::u16string parameter, bool hasParameter);
  };
  void PlayEventsRaise(const PlayEvents& events);
  HRESULT FilePlayControl(double seconds);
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
  // StreamsAdd's transition steps: the wipe prepared for a live outgoing
  // stream; the transition into `item` begun from the started stream now
  // under `id` (that item, or null when none begins).
  void TransitionPrepare(CCoKItem* item, CCoKItem* outgoing, XMLParse::CoXMLNode* description);
  CComPtr<CCoKItem> TransitionBegin(CCoKItem* item, const OLECHAR* id, XMLParse::CoXMLNode* description,
                                    bool manual);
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
  // Serialises play, pause and stop of the composer's IKFile.
  CAutoCritSec m_playLock;
  // The GL draw thread with the mix cycle; stopped before the parts go.
  mix::GLDrawLoop m_mixer;
  // The audio mix's output buffer and sample counter (draw thread).
  KAudioBuffer2 m_mixAudio;
  KAudioCalc m_mixCalc;
  // The streams' position (100 ns), written by their seek.
  std::atomic<double> m_streamPosition{0};
  // The mixer start's failure within an object start (raised after it).
  std::atomic<HRESULT> m_mixerStartError{S_OK};
};
