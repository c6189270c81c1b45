// CCoKItem: one entry of a composition, a playlist or an item's breaks. It
// wraps one inner object (file source, live input, playlist, an object
// handed in) or only a command, forwards most calls to the inner object and
// keeps the item's own state: play time, start time, breaks, command.
//
// Locks (each taken alone unless said): the command lock (command,
// parameter, target), the play-time lock (the play-time computation and the
// positions), the breaks lock (the breaks map, its total, the current and
// pending break; a break's play-time update runs under it, which takes the
// break's own play-time lock: parent's breaks lock before a child's locks,
// never the other way). The inner object and the container are held in
// locked holders; no item lock is held while the inner object or the
// container works, except the breaks lock during a recalculation.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <output/marshaler.h>

#include <object/itemimpl.h>
#include <object/propsimpl.h>
#include <proptree/persistimpl.h>
#include <runtime/holders.h>
#include <runtime/synchro.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/internal.h>
#include <typelib/nodes.h>
#include <typelib/playlist.h>
#include <transitions/transition.h>

#include "sources/item.h"

// Results the item answers.
inline constexpr HRESULT kItemNotHandled = static_cast<HRESULT>(0x80040203L);
inline constexpr HRESULT kItemNotCommand = HRESULT_FROM_WIN32(117);   // ERROR_INVALID_CATEGORY
inline constexpr HRESULT kItemNotHere = HRESULT_FROM_WIN32(12);       // ERROR_INVALID_ACCESS
inline constexpr HRESULT kItemBadIndex = HRESULT_FROM_WIN32(1413);    // ERROR_INVALID_INDEX
inline constexpr HRESULT kItemNoBreaks = HRESULT_FROM_WIN32(4306);    // ERROR_EMPTY
inline constexpr HRESULT kItemBreakBusy = HRESULT_FROM_WIN32(170);    // ERROR_BUSY
inline constexpr HRESULT kItemNotFound = HRESULT_FROM_WIN32(2);       // ERROR_FILE_NOT_FOUND
inline constexpr HRESULT kItemEmptyList = HRESULT_FROM_WIN32(1006);   // ERROR_FILE_INVALID

// The identifier CCoKItem answers with its own address (only the module's
// code asks: it tells an item of ours from any other IKItem).
struct CCoKItemSelf;
CALDRE_DEFINE_UUID(CCoKItemSelf, 0x5C0D3A4B, 0x6E21, 0x4F7A, 0x9B, 0x3C, 0x2D, 0x8E, 0x1F, 0x60, 0x4A, 0x17);

class ATL_NO_VTABLE CCoKItem : public CComObjectRootEx<CComMultiThreadModel>,
                               public IKPropsImpl<CCoKItem, IKPropsDual>,
                               public IKObjectItemImpl<CCoKItem>,
                               public IKPluginsItemImpl<CCoKItem>,
                               public XMLParse::IKPersistImpl<CCoKItem>,
                               public IKItem,
                               public IKBreaks,
                               public IKFormat,
                               public IKDevice,
                               public IKPreview,
                               public IKPlaylist,
                               public IKAudio,
                               public IKDeckControl,
                               public IKContainer_I,
                               public IConnectionPointContainer,
                               public TransitionItem {
 public:
  CCoKItem();
  ~CCoKItem();

  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKItem)
  COM_INTERFACE_ENTRY(IKItem)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKBreaks)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKDevice)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IKPlaylist)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IPersistStream)
  COM_INTERFACE_ENTRY(IKDeckControl)
  COM_INTERFACE_ENTRY(IKContainer_I)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery<CCoKItem>)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(CCoKItemSelf), 0, SelfQuery)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- creation and attachment --------------------------------------------
  // Stores the inner object and the container, tells a linking inner object
  // its container, writes the property defaults and computes the play time.
  void ItemAttach(IUnknown* inner, const ContainerAnchorPtr& parent, bool stream);
  // The anchor this item gives its breaks.
  const ContainerAnchorPtr& AnchorGet() const { return m_anchor; }
  static CCoKItem* FromUnknown(IUnknown* object);  // null for any other object

  // --- hooks of the parts ---------------------------------------------------
  IUnknown* ItemInnerGet();  // with a reference, or null
  // Starts (seconds < 0) or pauses (seconds >= 0) the inner object itself,
  // never this item's own IKFile (which would ask the container again).
  // A file's playback: with `async` its start is queued on the thread pool
  // and S_OK comes at once (the pool's result is dropped; the play time is
  // not refreshed), else the start or pause is called and, on S_OK, the
  // play time refreshed. An object only reports its state: closed or failed
  // 0x80040227. Anything else E_NOINTERFACE.
  HRESULT ItemPlay(bool async, double seconds);
  HRESULT ItemOnStarted(HRESULT innerResult);
  void ItemBeforeClose();
  HRESULT ItemOnClosed(HRESULT innerResult);
  HRESULT ItemHostFrameGet(IKFrame** frame, BSTR param);
  XMLParse::XMLNodePtr PersistNodeGet() { return {}; }
  HRESULT ObjectConfigSave(const OLECHAR* object, XMLParse::CoXMLNode* target, const OLECHAR* path,
                           XMLParse::CoXMLNode* param);
  HRESULT ObjectConfigLoad(const OLECHAR* object, XMLParse::CoXMLNode* loaded, const OLECHAR* path,
                           XMLParse::CoXMLNode* param);
  HRESULT PropsChangedHandler(const OLECHAR*, const OLECHAR*) { return S_OK; }

  // --- IKFile ---------------------------------------------------------------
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
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) override;
  STDMETHOD(FileInOutGetTC)(K_TIMECODE* _pIn, K_TIMECODE* _pOut, INT* _pbOutGiven) override;
  STDMETHOD(FilePosSetTC)(const K_TIMECODE* _pPos) override;
  STDMETHOD(FilePosGetTC)(K_TIMECODE* _pPos) override;
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE* _pPos, IKFrame** _ppFrame) override;

  // --- IKItem ---------------------------------------------------------------
  STDMETHOD(ItemTypeGet)(eKItemType* _peType) override;
  STDMETHOD(ItemStartTimeSet)(const K_DATETIME* _pStart, eKStartType _eStartType) override;
  STDMETHOD(ItemTimesGet)(K_DATETIME* _pStart, K_DATETIME* _pStop, eKStartType* _peStartType) override;
  STDMETHOD(ItemPlayTimeGet)(DOUBLE* _pdblPlayTime) override;
  STDMETHOD(ItemCommandSet)(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget) override;
  STDMETHOD(ItemCommandGet)(BSTR* _pbsCommand, BSTR* _pbsParams, IUnknown** _ppTarget) override;
  STDMETHOD(ItemInnerGet)(IUnknown** _ppInner) override;
  STDMETHOD(ItemCommandExecute)(IUnknown* _pSource) override;
  STDMETHOD(ItemPosGet)(DOUBLE* _pdblPos, INT* _pnIndex) override;

  // --- IKBreaks -------------------------------------------------------------
  STDMETHOD(BreaksGetCount)(INT* _pnCount, DOUBLE* _pdblTotalDuration) override;
  STDMETHOD(BreaksGetByIndex)(INT _nIndex, DOUBLE* _pdblBreakTime, BSTR* _pbsPath, IKItem** _ppBreak) override;
  STDMETHOD(BreaksAdd)(DOUBLE _dblTime, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams,
                       IKItem** _ppBreak) override;
  STDMETHOD(BreaksCommandAdd)(DOUBLE _dblTime, BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget,
                              IKItem** _ppBreak) override;
  STDMETHOD(BreaksRemove)(IKItem* _pBreak) override;
  STDMETHOD(BreaksRemoveByIndex)(INT _nIndex, INT _nExtra) override;
  STDMETHOD(BreaksTimeSet)(INT _nIndex, DOUBLE _dblTime) override;
  // The internal operations of the breaks part.
  HRESULT BreaksCurrentGet(double* position, double* breakTime, int* index, IKItem** current);
  HRESULT BreaksUpdate(CCoKItem* from);
  void BreaksClose(int reason);
  // The playback logic's holders (the composer sets them).
  void BreakCurrentSet(CCoKItem* item);
  void BreakPendingSet(CCoKItem* item);
  CComPtr<IKItem> BreakActiveGet();
  // Position `position` (100 ns) on the time line that counts the breaks
  // played before it.
  int64_t OverallPosition(int64_t position);
  // The inverse: the place in the item's own content (100 ns) of a position
  // on the time line with the breaks; a place inside a break is the break's
  // key.
  int64_t InnerPosition(int64_t overall);
  void BreakRelease(CCoKItem* item, int flag);

  // --- IKContainer_I (as the container of its breaks) -----------------------
  STDMETHOD(ContainerItemStartTimeSet)(IKItem* _pItem) override;
  STDMETHOD(ContainerFilePosSet)(IKItem* _pItem, DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(ContainerFileRateSet)(IKItem* _pItem, DOUBLE _dblRate) override;
  STDMETHOD(ContainerFilePlayStart)(IKItem* _pItem) override;
  STDMETHOD(ContainerFilePlayPause)(IKItem* _pItem, DOUBLE _dblTime) override;
  STDMETHOD(ContainerFilePlayStop)(IKItem* _pItem, DOUBLE _dblTime) override;
  STDMETHOD(ContainerFileStateGet)(IKItem* _pItem, eKState* _peState, DOUBLE* _pdblTime) override;
  STDMETHOD(ContainerFileFrameGet)(IKItem* _pItem, IKFrame** _ppFrame, BSTR _bsParam) override;
  STDMETHOD_(DOUBLE, ContainerFrameRateGet)(IKItem* _pItem) override;

  // --- forwarded interfaces -------------------------------------------------
  STDMETHOD(FormatVideoGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatVideoGetByIndex)(eKFormatType eType, INT nIndex, K_VID_PROPS* pVidProps, BSTR* pbsName) override;
  STDMETHOD(FormatVideoSet)(eKFormatType eType, const K_VID_PROPS* pVidProps) override;
  STDMETHOD(FormatVideoGet)(eKFormatType eType, K_VID_PROPS* pVidProps, INT* pnIndex, BSTR* pbsName) override;
  STDMETHOD(FormatAudioGetCount)(eKFormatType eType, INT* pnCount) override;
  STDMETHOD(FormatAudioGetByIndex)(eKFormatType eType, INT nIndex, K_AUD_PROPS* pAudProps, BSTR* pbsName) override;
  STDMETHOD(FormatAudioSet)(eKFormatType eType, const K_AUD_PROPS* pAudProps) override;
  STDMETHOD(FormatAudioGet)(eKFormatType eType, K_AUD_PROPS* pAudProps, INT* pnIndex, BSTR* pbsName) override;

  STDMETHOD(DeviceGetCount)(INT nTypesEnum, BSTR bsKind, INT* pnCount) override;
  STDMETHOD(DeviceGetByIndex)(INT nTypesEnum, BSTR bsKind, INT nIndex, BSTR* pbsName, BSTR* pbsXMLDescription) override;
  STDMETHOD(DeviceSet)(BSTR bsKind, BSTR bsName, BSTR bsParams) override;
  STDMETHOD(DeviceGet)(BSTR bsKind, BSTR* pbsName, BSTR* pbsXMLDescription) override;
  STDMETHOD(DeviceShowProps)(BSTR bsKind, BSTR bsPropsType, LONGLONG llParentWindow) override;

  STDMETHOD(PreviewEnable)(BSTR _bsChannelID, INT _bAudio, INT _bVideo) override;
  STDMETHOD(PreviewWindowSet)(BSTR _bsChannelID, LONGLONG _llParentWindow) override;
  STDMETHOD(PreviewFullScreen)(BSTR _bsChannelID, INT _bFullScreen, INT _nDisplay) override;
  STDMETHOD(PreviewIsFullScreen)(BSTR _bsChannelID, INT* _pbFullScreen, INT* _pnDisplay) override;
  STDMETHOD(PreviewAudioVolumeSet)(BSTR _bsChannelID, INT _nChannel, DOUBLE _dblAttenuation) override;
  STDMETHOD(PreviewAudioVolumeGet)(BSTR _bsChannelID, INT _nChannel, DOUBLE* _pdblAttenuation) override;
  STDMETHOD(PreviewSetCursor)(BSTR _bsChannelID, eKCursorType _eCursor) override;
  STDMETHOD(PreviewIsEnabled)(BSTR _bsChannelID, INT* _pbAudio, INT* _pbVideo) override;
  STDMETHOD(PreviewWindowSetVB6)(BSTR _bsChannelID, LONG _lParentWindow) override;

  STDMETHOD(PlaylistGetCount)(INT* _pnCount, DOUBLE* _pdblTotalDuration) override;
  STDMETHOD(PlaylistGetByIndex)(INT _nIndex, DOUBLE* _pdblFileOffset, BSTR* _pbsPath, IKItem** _ppItem) override;
  STDMETHOD(PlaylistAdd)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams, INT* _pnIndex,
                         IKItem** _ppItem) override;
  STDMETHOD(PlaylistCommandAdd)(BSTR _bsCommand, BSTR _bsParams, IUnknown* _pTarget, INT* _pnIndex,
                                IKItem** _ppItem) override;
  STDMETHOD(PlaylistRemove)(IKItem* _pItem) override;
  STDMETHOD(PlaylistRemoveByIndex)(INT _nIndex, INT _nExtra) override;
  STDMETHOD(PlaylistReorder)(INT _nIndex, INT _nMoveBy) override;
  STDMETHOD(PlaylistPosSet)(INT _nIndex, DOUBLE _dblTime, DOUBLE _dblPreroll) override;
  STDMETHOD(PlaylistPosGet)(INT* _pnIndex, INT* _pnNextIndex, DOUBLE* _pdblFileTime, DOUBLE* _pdblListTime) override;
  STDMETHOD(PlaylistGetByOffset)(DOUBLE _dblListTime, INT* _pnIndex, DOUBLE* _pdblFileOffset, IKItem** _ppItem) override;
  STDMETHOD(PlaylistBackgroundSet)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams, IKItem** _ppItem) override;
  STDMETHOD(PlaylistBackgroundGet)(BSTR* _pbsPath, IKItem** _ppItem) override;

  STDMETHOD(AudioSplitStringGet)(BSTR* _pbsSplit, INT* _pnChannels) override;
  STDMETHOD(AudioSplitStringSet)(BSTR _bsSplit) override;
  STDMETHOD(AudioTracksSetCount)(INT _nTracks) override;
  STDMETHOD(AudioTracksGetCount)(INT* _pnTracks) override;
  STDMETHOD(AudioTrackGetByIndex)(INT _nIndex, BSTR* _pbsDescription, IKAudioTrack** _ppTrack) override;
  STDMETHOD(AudioChannelsPerTrackSet)(INT _nChannels) override;
  STDMETHOD(AudioChannelsPerTrackGet)(INT* _pnChannels) override;
  STDMETHOD(AudioTrackAdd)(INT _nSourceTrack, BSTR _bsUseChannels, BSTR _bsDescription,
                           IKAudioTrack** _ppTrack) override;
  STDMETHOD(AudioTrackRemove)(IKAudioTrack* _pTrack) override;

  STDMETHOD(DeckOpen)(BSTR _bsParams) override;
  STDMETHOD(DeckClose)() override;
  STDMETHOD(DeckGetCurrentState)(LONG* _plState) override;
  STDMETHOD(DeckSetStandby)(LONG _bStandby) override;
  STDMETHOD(DeckSendCommand)(BSTR _bsCommand, BSTR* _pbsReply) override;
  STDMETHOD(DeckSendCommand_I)(BYTE* _pCommand, LONG _lCommandSize, BYTE* _pReply, LONG* _plReplySize) override;
  STDMETHOD(DeckPlay)() override;
  STDMETHOD(DeckStop)() override;
  STDMETHOD(DeckTogglePlayStop)() override;
  STDMETHOD(DeckEject)() override;
  STDMETHOD(DeckGoToTimecode)(const K_TIMECODE* _pTimecode) override;
  STDMETHOD(DeckFastForward)() override;
  STDMETHOD(DeckRewind)() override;
  STDMETHOD(DeckStepForward)() override;
  STDMETHOD(DeckStepBack)() override;
  STDMETHOD(DeckJog)(DOUBLE _dblRate) override;
  STDMETHOD(DeckShuttle)(DOUBLE _dblRate) override;
  STDMETHOD(DeckGetTimecodeString)(BSTR* _pbsTimecode) override;
  STDMETHOD(DeckGetTimecode)(K_TIMECODE* _pTimecode) override;
  STDMETHOD(DeckSetPreroll)(LONG _lFrames) override;
  STDMETHOD(DeckGetPreroll)(LONG* _plFrames) override;
  STDMETHOD(DeckSetCaptureOffset)(LONG _lFrames) override;
  STDMETHOD(DeckGetCaptureOffset)(LONG* _plFrames) override;
  STDMETHOD(DeckSetExportOffset)(LONG _lFrames) override;
  STDMETHOD(DeckGetExportOffset)(LONG* _plFrames) override;
  STDMETHOD(DeckGetManualExportOffset)(LONG* _plFrames) override;
  STDMETHOD(DeckStartExport)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) override;
  STDMETHOD(DeckStartCapture)(const K_TIMECODE* _pIn, const K_TIMECODE* _pOut) override;
  STDMETHOD(DeckGetDeviceID)(BSTR* _pbsDeviceID) override;
  STDMETHOD(DeckAbort)() override;
  STDMETHOD(DeckCrashRecordStart)() override;
  STDMETHOD(DeckCrashRecordStop)() override;

  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override;

  // --- item state the XML, the breaks and the composer read ---------------
  // The full play-time update; returns the play time (100 ns).
  int64_t UpdatePlayTime(bool updatePosition, bool rangeRead);
  int64_t PlayTimeCached();
  int64_t PlayTimeQueryNow();
  int64_t TimelinePos(int64_t position, CCoKItem* activeBreak, bool store);
  bool IsCommand() { return m_inner.AutoObjIsNull(); }
  bool IsStream() const { return m_stream; }
  eKStartType StartTypeGet() const { return m_startType.load(); }
  int64_t StartTimeGet() const { return m_startTime.load(); }
  void StartSet(eKStartType type, int64_t time) {
    m_startType = type;
    m_startTime = time;
  }
  double BreakPosGet() const { return m_breakPos.load(); }
  int64_t BreakKeyGet() const { return m_breakKey.load(); }
  // The command word and parameter text (a copy taken under the command lock).
  void CommandCopy(CComBSTR& command, CComBSTR& param, CComPtr<IUnknown>& target);
  void CommandSetRaw(const OLECHAR* command, const OLECHAR* param);
  // Change notification to the inner playlist or the container.
  HRESULT ChangedNotify();
  // The breaks for the XML writer: a snapshot in key order.
  std::vector<CComPtr<CCoKItem>> BreaksSnapshot();
  // Inserts a made break item by the key rule (the XML reader and BreaksAdd).
  // Inserts a made break item by the key rule and recalculates (the XML
  // reader and BreaksAdd); `startTime` counts for breaks by clock time.
  void BreakInsert(CCoKItem* item, double position, eKStartType kind, int64_t startTime);
  void BreakKindSet(double position, eKStartType kind, int64_t startTime) {
    m_breakPos = position;
    m_startType = kind;
    m_startTime = startTime;
  }
  bool ExternalObjectGet();
  void InnerDetach();
  // The transition into this stream (the stream list starts it, the mix
  // cycle's receive routes frames through it).
  IKTransitionImpl& TransitionGet() { return m_transition; }
  // Ends any transition running into this item.
  void TransitionStop() { ::TransitionStop(m_transition, true); }

  // --- TransitionItem -----------------------------------------------------------
  // The item itself: the stream's own frames reach the transition with the
  // item as their sender (the composer's frame route puts it there).
  IUnknown* TransitionItemIdentity() override { return GetUnknown(); }
  bool TransitionPositionGet(double* position) override;
  void TransitionPositionReset(bool manual) override;
  void TransitionStatisticSet(const OLECHAR* name, const OLECHAR* text) override;

  template <class>
  friend HRESULT WINAPI MarshalerQuery(void*, REFIID, LPVOID*, DWORD_PTR);
  static HRESULT WINAPI SelfQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);

 private:
  // The inner object's interface I with a reference (empty without).
  template <class I>
  CComPtr<I> InnerAs() {
    CComPtr<IUnknown> inner;
    inner.Attach(m_inner.AutoObjAddRefGet());
    CComQIPtr<I> q(inner);
    return CComPtr<I>(q);
  }
  bool ContainerFirst() const { return m_parent && !m_parent->Empty(); }
  template <class Fn>
  HRESULT ParentCall(Fn&& fn, HRESULT gone) {
    ContainerAnchorPtr parent = m_parent;
    if (!parent) return gone;
    return parent->Call(std::forward<Fn>(fn), gone);
  }
  int64_t FrameDuration();
  double RangeLength(double in, double out, double duration, IUnknown* inner);
  struct BreakRange {
    double in = 0, out = 0, duration = 0;
    bool relative = true;
  };
  BreakRange BreakRangeRead();
  static int64_t KeyFor(const BreakRange& range, double position);
  HRESULT BreaksRecalcLocked(const BreakRange& range, CCoKItem* from);
  // The recalculation without the item's own follow-up (play time, parent).
  HRESULT BreaksRecalc(CCoKItem* from);
  void BreaksFollowUp();
  HRESULT PlaylistChanged(HRESULT hr);

  // Inner object, container.
  CAutoObj<IUnknown> m_inner;
  ContainerAnchorPtr m_parent;
  ContainerAnchorPtr m_anchor;  // what this item gives its breaks
  bool m_stream = false;
  std::atomic<bool> m_linked{false};

  // Command.
  CAutoCritSec m_commandLock;
  CComBSTR m_command;
  CComBSTR m_param;
  CComPtr<IUnknown> m_target;

  // Times.
  CAutoCritSec m_playLock;
  std::atomic<int64_t> m_playTime{0};
  std::atomic<bool> m_growing{false};
  std::atomic<bool> m_live{false};
  std::atomic<int64_t> m_startTime{0};
  std::atomic<eKStartType> m_startType{eKST_Off};
  std::atomic<int64_t> m_breakKey{0};
  std::atomic<int64_t> m_timelineOffset{0};
  std::atomic<int> m_index{-1};
  std::atomic<double> m_breakPos{0};
  std::atomic<int64_t> m_inPoint{0};
  std::atomic<int64_t> m_endPoint{0};
  std::atomic<double> m_rate{1.0};
  std::atomic<double> m_frameRate{0};
  int64_t m_innerPos = 0;
  int64_t m_overallPos = 0;

  // Breaks.
  CAutoCritSec m_breaksLock;
  std::map<int64_t, CComPtr<CCoKItem>> m_breaks;
  std::atomic<int64_t> m_breaksTotal{0};
  CComPtr<CCoKItem> m_current;
  CComPtr<CCoKItem> m_pending;
  int64_t m_positionMarker = INT64_MIN;
  bool m_recalculated = false;

  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;

  // Last: made when every other member exists, gone before them.
  IKTransitionImpl m_transition{this};
};
