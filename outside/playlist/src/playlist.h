// KPlaylist: a list of entries (media files, nested playlists, live inputs,
// commands) played one after the other on one time line, without a gap.
//
// Entries are items made by the composer module's source factory
// (KSourceFactory_I) with this object as their container. A playing entry's
// inner object delivers into this object (its packer started with a run's
// receiver, "internal_receiver" 1); the next entry is opened ahead and its
// first frames held (its source decoding on until the hold is full), so
// the switch at the current entry's end only lets the held ones go. Frames are restamped onto the list's own
// time line and sent out through the proxy part (format, conversion,
// geometry, sender channels).
//
// Threads: client threads (list changes, play, cue, queries), the entries'
// delivery threads (frames, ends), one worker of this object that alone
// starts and closes the entries' sources and runs command entries (so
// that no delivery thread ever stops its own source, and a source is
// never started and closed at once), and one output thread that sends the
// queued output frames at the sender's pace.
//
// Locks, in this order: m_deliverLock (one output frame at a time; a cut
// takes it to change the current run), m_playLock (the runs: current,
// next; the play state; never held while an inner object is driven),
// m_listLock (the entries), a run's own lock (its phase, who drives its
// inner object), m_outLock (the output time line).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <audio/tracks.h>
#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <transport/activeconverter.h>
#include <transport/proxy.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/events.h>
#include <typelib/internal.h>
#include <typelib/nodes.h>
#include <typelib/playlist.h>

namespace playlist {

// The local wall clock: the current time as a UTC file time (100 ns since
// 1601). The one function tests replace; null restores the system clock.
using ClockFunction = int64_t (*)();
void PlaylistClockSet(ClockFunction clock);
int64_t PlaylistClockNow();
// A UTC file time as the local wall-clock count (the fields of the local
// time counted with no zone shift, as start times are stored).
int64_t LocalWallClock(int64_t utcFileTime);

inline constexpr HRESULT kNotHandled = static_cast<HRESULT>(0x80040203L);
inline constexpr HRESULT kBadIndex = HRESULT_FROM_WIN32(1413);  // ERROR_INVALID_INDEX
inline constexpr HRESULT kListEmpty = HRESULT_FROM_WIN32(4306);  // ERROR_EMPTY
inline constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(2);      // ERROR_FILE_NOT_FOUND
inline constexpr HRESULT kNotHere = HRESULT_FROM_WIN32(12);      // ERROR_INVALID_ACCESS

class CKPlaylist;

// A break of an entry placed by position: where it plays in the entry's
// content (100 ns from the entry's in point) and for how long.
struct BreakMark {
  CComPtr<IKItem> item;
  int64_t key = 0;
  int64_t playTime = 0;
  bool command = false;  // runs when the content passes its key, in no time
};

// A break of an entry placed by clock time: its start as a local wall-clock
// count, or a time of day (every day).
struct ClockMark {
  CComPtr<IKItem> item;
  int64_t time = 0;
  bool daily = false;
};

// One play of an entry, or of one part of it: the entry's content from a
// position up to its next break, or one of its breaks. The item played,
// its inner object, the receiver its inner object delivers into, and where
// it stands.
struct Run {
  enum Phase { kHeld, kCurrent, kCancelled };
  CComPtr<IKItem> item;   // what plays: the entry, or its break
  CComPtr<IKItem> entry;  // the list entry this run belongs to
  CComPtr<IUnknown> inner;
  int breakIndex = -1;             // the break played (-1: the entry's content)
  std::vector<BreakMark> breaks;   // the entry's breaks by position, in key order
  size_t firstMark = 0;            // content: the first break still ahead at its start
  size_t nextMark = 0;             // content: the next break to reach (the delivery thread's)
  int64_t stopAt = -1;             // content: gives way to break `stopMark` here (entry position)
  size_t stopMark = 0;
  int64_t contentLength = 0;       // the entry's own play time, without its breaks
  bool entryStart = false;         // the entry from its start
  std::vector<CComPtr<IKItem>> leading;  // its entry's command breaks before where it begins
  CComPtr<IUnknown> receiver;
  double startSeconds = 0;  // where the entry was started, seconds from its in point
  bool background = false;
  // Content: its entry's breaks by clock time, and the clock's last reading
  // (the delivery thread's). A clock break's run: where the content gave
  // way (entry position) and its next break by position then.
  std::vector<ClockMark> clockMarks;
  int64_t lastClock = INT64_MIN;
  std::atomic<bool> clockCut{false};  // content that gave way to a clock break: sends nothing more
  bool clockBreak = false;
  int64_t resumeAt = 0;
  size_t resumeMark = 0;

  std::mutex lock;
  std::condition_variable changed;
  Phase phase = kHeld;  // guarded by lock
  // Opened ahead, its first frames wait here (guarded by lock): up to
  // kHeldAhead of them (and while their pictures hold less than
  // kHeldBytes) are taken at once, so that its source goes on decoding
  // while it waits and the frames after the switch are ready (a source
  // held on its first picture has two pictures to decode for its second
  // frame, and a decoder's first steps after its start are slow, on the
  // output path); the next one waits in its delivery. A crossfade into the
  // run takes them from the front.
  static constexpr size_t kHeldAhead = 8;
  static constexpr int64_t kHeldBytes = 64 << 20;
  std::deque<CComPtr<IKFrame_I>> heldFrames;
  CComBSTR heldChannel;
  bool sourceEnded = false;  // its source ended while it waited: no more frames come

  // It follows a run that reached its end (a switch, not a cut): its first
  // frame continues the list's output and carries no break mark (receivers
  // take a break for a discontinuity and drop what they hold, the composer
  // the sound its stream had pending).
  std::atomic<bool> seamless{false};
  std::atomic<bool> firstSeen{false};
  std::atomic<int64_t> firstStart{0};  // the first frame's start (the source's time)
  std::atomic<int64_t> base{0};        // the list time of that frame on the output
  std::atomic<int64_t> position{0};    // the entry position of the last frame (100 ns, from the in point)
  std::atomic<bool> ended{false};
  std::atomic<bool> started{false};   // its inner object was started
  std::atomic<bool> pauseIn{false};    // hold the first frame when it becomes current
  double fadeIn = 0, fadeOut = 0;      // "Fade" transitions in and out, seconds
  double mixOut = 0;                   // "mix" out: crossfaded into the next entry over its last seconds
  bool mixFeed = false;                // live and held, feeding the crossfade of the run before (guarded by lock)
  bool mixWaited = false;              // its mix out waited for the next run once (the delivery's)
  // A stop with a fade: the entry position where it began and its length
  // (100 ns); -1 while none; kStopFadeAsked from the stop until the next
  // frame's delivery (under the delivery lock) puts its own start there.
  static constexpr int64_t kStopFadeAsked = INT64_MAX;
  std::atomic<int64_t> stopFadeAt{-1};
  std::atomic<int64_t> stopFadeLength{0};
  double length = 0;                   // the entry's play time, seconds
  std::vector<CComPtr<IKItem>> commands;  // command entries passed on the way to this one
  std::atomic<HRESULT> status{S_OK};  // written by the start on the worker, read by deliveries
  // Who drives the inner object (guarded by lock). Only the worker starts
  // and closes inner objects (a client's stop hands the close to it), so
  // a source is never closed while it is being started, nor by two
  // parties at once; a stop that meets a start under way only marks the
  // run (`stopAsked`) and the start's end closes what it started. No stop
  // waits for the worker. A run stops once and never starts after it.
  enum Drive { kIdle, kStarting, kStarted, kStopped };
  Drive drive = kIdle;
  bool stopAsked = false;
  // A live input (its inner object answers IKDevice) is read through a
  // channel of its sender, as any other reader of it: its delivery thread
  // serves them all, so a live run never holds it (held or paused, its
  // frames are let go) and its end is the entry's play time, not the
  // input's. The input itself is never closed by a run it was running for.
  bool live = false;
  CComPtr<IKSender_I> liveSender;
  CComBSTR liveChannel;
  int64_t liveElapsed = 0;  // what it played so far, 100 ns (the delivery's, under m_deliverLock)
};
using RunPtr = std::shared_ptr<Run>;

// What the receivers reach: the playlist while it lives. Calls count
// themselves in; Clear waits for the calls under way.
struct Link {
  std::mutex lock;
  std::condition_variable idle;
  CKPlaylist* owner = nullptr;
  int calls = 0;
  CKPlaylist* Enter();
  void Leave();
  void Clear();
};
using LinkPtr = std::shared_ptr<Link>;

// The owner the list's active converter sees: the list's property root,
// statistics, output computation and output step, and no playback rate
// (the entries' own sources play at the list's rate already; the converter
// would apply it a second time).
struct ConverterOwner {
  CKPlaylist* list = nullptr;
  XMLParse::XMLNodePtr PropsNodeGet();
  XMLParse::XMLNodePtr StatisticsNodeGet();
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out);
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame);
  HANDLE ConverterStoppedEvent();
};

class ATL_NO_VTABLE CKPlaylist : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CKPlaylist, &CLSID_KPlaylist>,
                                 public IKPropsImpl<CKPlaylist, IKPropsDual>,
                                 public IKProxyImpl2<CKPlaylist>,
                                 public IKPluginsImpl<CKPlaylist, IKPlugins_I>,
                                 public IKObjectImpl<CKPlaylist>,
                                 public IKAudioImpl<CKPlaylist>,
                                 public IConnectionPointContainerImpl<CKPlaylist>,
                                 public IKPlaylist,
                                 public IKFile,
                                 public IKContainer_I,
                                 public IKContainerLink_I,
                                 public IKPersist,
                                 public IKPreview {
 public:
  DECLARE_REGISTRY_CLASS(u"KPlaylist Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CKPlaylist)
  COM_INTERFACE_ENTRY(IKPlaylist)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKAudio_I)
  COM_INTERFACE_ENTRY(IKContainer_I)
  COM_INTERFACE_ENTRY(IKContainerLink_I)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IKPreview)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CKPlaylist)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsFrame))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // --- hooks of the parts -----------------------------------------------------
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  HRESULT OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame);
  eKState ProxyObjectStateGet() { return eKS_Running; }
  // The preview's own settings ("preview.crop", ...) go on to the preview
  // object as they are set (one it refuses keeps the value before); a whole
  // tree set passes on those it holds.
  HRESULT PropsChangedHook(const OLECHAR* name, const OLECHAR* value, const OLECHAR* previous);
  // Cross-process access ("external_access", "object::external_access"):
  // read at the start, followed at every change while started.
  static bool ExternalAccessNameIs(const OLECHAR* name);
  bool ExternalAccessWanted();
  void ExternalAccessApply(const OLECHAR* name);
  // The audio tracks of the output (their gains, mutes and layout).
  XMLParse::XMLNodePtr AudioPropsNodeGet() { return PropsNodeGet(u"audio"); }
  bool AudioOutputFormatGet(K_AUD_PROPS* out) {
    if (out) *out = FormatRecordGet(eKFT_Output).audProps;
    return true;
  }

  // The active converter: every output frame of the list passes it on its
  // way out (the proxy part's converter road), so the list's output is in
  // the chosen conversion format and on its frame rate; frames already in
  // that format pass unchanged.
  HRESULT ProxyConverterIntake(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return m_converter.ConverterIntake(ProxyPause(), channel, sender, frame, [](IUnknown*) { return true; });
  }
  bool ActiveConverterStop() { return m_converter.ConverterStop(); }
  bool ActiveConverterRunning() { return m_converter.Running(); }
  int ActiveConverterFlush(BOOL begin, bool clear) {
    const bool running = m_converter.Running();
    m_converter.ConverterFlush(begin != FALSE, clear);
    return running ? 1 : 0;
  }
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(*this, in, out); }
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return OutputStep(channel, sender, frame);
  }
  HANDLE ConverterStoppedEvent() { return PackerStoppedEvent(); }

  // --- IKObject ------------------------------------------------------------
  STDMETHOD(ObjectClose)() override;
  STDMETHOD(ObjectNameSet)(BSTR _bsName) override;

  // --- IKPlaylist ----------------------------------------------------------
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
  STDMETHOD(PlaylistGetByOffset)(DOUBLE _dblListTime, INT* _pnIndex, DOUBLE* _pdblFileOffset,
                                 IKItem** _ppItem) override;
  STDMETHOD(PlaylistBackgroundSet)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParams, IKItem** _ppItem) override;
  STDMETHOD(PlaylistBackgroundGet)(BSTR* _pbsPath, IKItem** _ppItem) override;

  // --- IKFile (the list as one source) ---------------------------------------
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
  STDMETHOD(FileInOutSetTC)(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileInOutGetTC)(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosSetTC)(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FilePosGetTC)(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHOD(FileFrameGetByTC)(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  // --- IKContainer_I (the container of the entries) ---------------------------
  STDMETHOD(ContainerItemStartTimeSet)(IKItem* _pItem) override;
  STDMETHOD(ContainerFilePosSet)(IKItem* _pItem, DOUBLE _dblPos, DOUBLE _dblPreroll) override;
  STDMETHOD(ContainerFileRateSet)(IKItem* _pItem, DOUBLE _dblRate) override;
  STDMETHOD(ContainerFilePlayStart)(IKItem* _pItem) override;
  STDMETHOD(ContainerFilePlayPause)(IKItem* _pItem, DOUBLE _dblTime) override;
  STDMETHOD(ContainerFilePlayStop)(IKItem* _pItem, DOUBLE _dblTime) override;
  STDMETHOD(ContainerFileStateGet)(IKItem* _pItem, eKState* _peState, DOUBLE* _pdblTime) override;
  STDMETHOD(ContainerFileFrameGet)(IKItem*, IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHOD_(DOUBLE, ContainerFrameRateGet)(IKItem* _pItem) override;

  // --- IKContainerLink_I (this list as the inner object of an item) -----------
  STDMETHOD(ContainerLinkSet)(IUnknown* _pContainer, INT _bStream) override;

  // --- IKPersist (the entries as a document) ----------------------------------
  STDMETHOD(PersistSaveToFile)(BSTR _bsObject, BSTR _bsFileName, BSTR _bsSaveParam) override;
  STDMETHOD(PersistSaveToString)(BSTR _bsObject, BSTR* _pbsXMLDesc, BSTR _bsSaveParam) override;
  STDMETHOD(PersistLoad)(BSTR _bsObject, BSTR _bsXMLDescOrFile, BSTR _bsLoadParam) override;

  // --- IKPreview: every call to the preview object made at construction
  // (E_NOINTERFACE without one) --------------------------------------------------
  STDMETHOD(PreviewEnable)(BSTR _bsChannelID, INT _bAudio, INT _bVideo) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewEnable(_bsChannelID, _bAudio, _bVideo); });
  }
  STDMETHOD(PreviewWindowSet)(BSTR _bsChannelID, LONGLONG _llParentWindow) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewWindowSet(_bsChannelID, _llParentWindow); });
  }
  STDMETHOD(PreviewFullScreen)(BSTR _bsChannelID, INT _bFullScreen, INT _nDisplay) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewFullScreen(_bsChannelID, _bFullScreen, _nDisplay); });
  }
  STDMETHOD(PreviewIsFullScreen)(BSTR _bsChannelID, INT* _pbFullScreen, INT* _pnDisplay) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewIsFullScreen(_bsChannelID, _pbFullScreen, _pnDisplay); });
  }
  STDMETHOD(PreviewAudioVolumeSet)(BSTR _bsChannelID, INT _nChannel, DOUBLE _dblAttenuation) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewAudioVolumeSet(_bsChannelID, _nChannel, _dblAttenuation); });
  }
  STDMETHOD(PreviewAudioVolumeGet)(BSTR _bsChannelID, INT _nChannel, DOUBLE* _pdblAttenuation) override {
    return PreviewCall(
        [&](IKPreview* p) { return p->PreviewAudioVolumeGet(_bsChannelID, _nChannel, _pdblAttenuation); });
  }
  STDMETHOD(PreviewSetCursor)(BSTR _bsChannelID, eKCursorType _eCursor) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewSetCursor(_bsChannelID, _eCursor); });
  }
  STDMETHOD(PreviewIsEnabled)(BSTR _bsChannelID, INT* _pbAudio, INT* _pbVideo) override {
    return PreviewCall([&](IKPreview* p) { return p->PreviewIsEnabled(_bsChannelID, _pbAudio, _pbVideo); });
  }
  STDMETHOD(PreviewWindowSetVB6)(BSTR _bsChannelID, LONG _lParentWindow) override {
    return PreviewWindowSet(_bsChannelID, static_cast<LONGLONG>(_lParentWindow));  // widened with its sign
  }

  // --- from the runs' receivers -------------------------------------------------
  HRESULT RunFrame(const RunPtr& run, BSTR channel, IKFrame_I* frame);
  // The end of a run's source: a run opened ahead waits for its switch and
  // sends its held frames first.
  void RunSourceEnd(const RunPtr& run);
  void RunEnd(const RunPtr& run);
  // The switch: a run becomes current (under m_playLock); true when its
  // source ended while it waited, so that its held frames are sent
  // (RunHeldDrain, never on a delivery thread, which may hold its own
  // source's locks) and it ends.
  static bool RunPromote(Run& run, bool seamless = false);
  static int64_t PictureBytes(IKFrame_I* frame);
  void RunHeldDrain(const RunPtr& run);

 private:
  enum class Play { kStopped, kRunning, kPaused };

  bool PropBool(const OLECHAR* path, bool fallback);
  void EventFire(const OLECHAR* name, const OLECHAR* param);
  std::vector<CComPtr<IKItem>> EntriesSnapshot();
  int IndexOf(IKItem* item);
  static bool IsCommand(IKItem* item);
  static void PlayTimeRecount(IKItem* item);
  static bool PauseInOf(IKItem* item);
  static double PlayTimeOf(IKItem* item);
  // Where each entry starts on the list's time line, and (last) the total.
  static std::vector<double> ListOffsets(const std::vector<CComPtr<IKItem>>& entries);
  HRESULT Insert(std::vector<CComPtr<IKItem>> items, INT* index);
  HRESULT EntriesLoadText(const OLECHAR* text, BSTR params, INT* index, IKItem** first);
  void ScheduleRebuild();

  // Playback.
  // The entry to play after `index` (commands on the way collected), -1 at
  // the end of the list (`wrapped` set when "loop" went round to 0).
  int NextPlayable(int index, std::vector<CComPtr<IKItem>>* commands, bool* wrapped);
  // A run of entry `item` from `seconds` of its content (`breakIndex` -1),
  // or of its break `breakIndex`; `firstMark` the first break still ahead
  // (-1: the first at or after `seconds`).
  RunPtr RunCreate(IKItem* item, double seconds, bool background, int breakIndex = -1, int firstMark = -1);
  // What plays after `run` inside its own entry (its next break, or the
  // content after a break): false when the entry ends with it.
  struct Segment {
    double seconds = 0;
    int breakIndex = -1;
    int firstMark = -1;
  };
  static bool SegmentAfter(const Run& run, Segment* next);
  static bool SegmentIs(const Run& run, IKItem* entry, const Segment& segment);
  // The run's place in its entry on the time line that holds its breaks.
  static int64_t EntryTime(const Run& run);
  // Whether two runs begin at one place (a run prepared ahead serves a cue).
  static bool SameStart(const Run& a, const Run& b) {
    return a.entry.IsEqualObject(b.entry) && a.breakIndex == b.breakIndex && a.startSeconds == b.startSeconds &&
           (a.breakIndex >= 0 || a.firstMark == b.firstMark);
  }
  // A run's start (on the worker) and its stop (anywhere; what it releases
  // is released on the worker) in turn: see Run::drive.
  HRESULT RunStart(const RunPtr& run);
  HRESULT RunStartFile(const RunPtr& run);
  HRESULT RunStartLive(const RunPtr& run);
  void RunStop(const RunPtr& run);
  // What a run's start took: its live channel, else its inner object's
  // readers and threads.
  void RunRelease(Run& run);
  // The live inputs the runs read: one started by a run (it was not running)
  // is closed when its last run stops; one that was running is left so.
  struct LiveUse {
    CComPtr<IUnknown> input;
    int runs = 0;
    bool started = false;
  };
  HRESULT LiveAcquire(IUnknown* input);
  void LiveRelease(IUnknown* input);
  std::mutex m_liveLock;  // taken alone; held while an input starts or closes
  std::vector<LiveUse> m_liveUses;
  static bool IsLive(IKItem* item);
  int RunIndex(const RunPtr& run);
  // Starts entry `index` at `seconds` as the current run (stopping what
  // plays) and prepares the one after it; on the worker.
  void CueAndPlay(int index, double seconds, bool play, const Segment* segment = nullptr, IKItem* entry = nullptr);
  void PrepareNext();
  // The list runs and no entry plays: the background is current (also one
  // that did not open).
  bool BackgroundOnly();
  void StopAll(bool events);
  // A job for the worker; false when none is taken any more (the object
  // on its way out).
  bool Post(std::function<void()> job);
  bool OnWorker() const { return m_worker.get_id() == std::this_thread::get_id(); }
  // What must run on the worker (inner objects closed): posted, or run here
  // on the worker itself and when no job is taken any more.
  void OnWorkerRun(std::function<void()> job);
  void CommandsRun(const std::vector<CComPtr<IKItem>>& commands);
  void ScheduleCheck();
  void HoldWhilePaused(const RunPtr& run);
  static void LevelsMeasure(IKFrame_I* frame);
  // The "Fade" transitions of a run: the frame from and to black and
  // silence; the frame that goes out.
  CComPtr<IKFrame_I> FadeApply(const RunPtr& run, IKFrame_I* frame, int64_t start, int64_t end);
  // The "mix" out of a run: its frame crossfaded with the next run's frame
  // of the same place on the output (taken from the next run's hold).
  CComPtr<IKFrame_I> MixApply(const RunPtr& run, IKFrame_I* frame, const K_TIME& stamped, int64_t start, int64_t end);
  CComPtr<IKXTransition> Fader();
  // One frame of a run that plays onto the output.
  HRESULT Deliver(const RunPtr& run, BSTR channel, IKFrame_I* frame);

  // The output queue: the restamped frames wait here for the list's
  // sender, which paces them on its own thread, so that a run's source
  // decodes ahead of the pacing (a slow picture no longer adds to the
  // output's interval). A delivery returns once its frame is queued and
  // waits only while the queue is full; nothing of a file is dropped (a
  // live run, which cannot wait, has a deeper room, below). A cut or a stop
  // empties it (nothing of an old run goes out after it); the list's end, a
  // fade at stop and a seamless switch let it run out (OutputAfter).
 public:
  static constexpr size_t kQueuedFrames = 3;
  static constexpr int64_t kQueuedBytes = 32 << 20;  // three UHD 4:2:2 pictures and the third
  // A live input cannot wait for room: its frames may queue deeper (as far
  // as a switch's hold) before one is let go, so a short stall of the
  // output's receivers loses nothing.
  static constexpr size_t kLiveQueuedFrames = 8;
  static constexpr int64_t kLiveQueuedBytes = 64 << 20;
  size_t OutputQueued();

 private:
  struct Queued {
    CComPtr<IKFrame_I> frame;
    CComBSTR channel;
    RunPtr run;
    bool pauseIn = false;  // the entry's first frame with "pause_in": the list pauses as it goes out
    int64_t bytes = 0;
    std::function<void()> job;  // no frame: a job that waits for the frames before it
  };
  struct OutputQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Queued> items;
    int64_t bytes = 0;
    size_t frames = 0;
    bool busy = false;    // a frame is being sent
    bool paused = false;  // the list pauses: nothing more is sent
    bool stop = false;
    // Each output thread serves one generation: a stop ends the thread it
    // joins, though a frame pushed meanwhile starts the next one.
    uint64_t generation = 0;
    std::thread thread;
    std::thread::id id;
  };
  std::shared_ptr<OutputQueue> m_output = std::make_shared<OutputQueue>();
  static void OutputMain(std::shared_ptr<OutputQueue> queue, std::function<void(Queued&)> send, uint64_t generation);
  void OutputSend(Queued& item);
  // Waits for room for one more frame of `run` (before the delivery lock:
  // a cut takes that lock); returns at once when the run is no longer
  // current.
  void OutputRoomWait(const RunPtr& run);
  bool OutputLiveFull();
  void OutputPush(const RunPtr& run, BSTR channel, IKFrame_I* frame, bool pauseIn);
  // Empties the queue; with `idle`, also waits for a frame being sent (not
  // on the output thread itself).
  void OutputFlush(bool idle);
  void OutputIdleWait();
  // `job` goes to the worker once the frames queued before it went out
  // (or were dropped by a flush): the list's end, a fade's stop, the
  // "EOL" of a list going round.
  void OutputAfter(std::function<void()> job);
  void OutputPausedSet(bool paused);
  void OutputWake();
  // Ends the output thread (`final`: the object goes, also when its last
  // release comes on that thread, which is then joined later).
  void OutputThreadStop(bool final);

  template <class Call>
  HRESULT PreviewCall(Call&& call) {
    CComQIPtr<IKPreview> preview(m_preview);
    return preview ? call(preview.p) : E_NOINTERFACE;
  }
  CComPtr<IKObject> m_preview;  // the preview object, fed through "_preview_"; none without its module

  CComPtr<IKSourceFactory_I> m_factory;
  std::mutex m_fadeLock;
  CComPtr<IKXTransition> m_fader;  // the runtime converter's transitions, made on first need
  CComPtr<IUnknown> m_anchor;
  LinkPtr m_link;

  std::mutex m_listLock;
  std::vector<CComPtr<IKItem>> m_entries;
  CComPtr<IKItem> m_background;
  std::vector<CComPtr<IKItem>> m_recountAtOpen;  // entries whose play time is read at their first open

  // A break of the current content's entry placed by clock time: the
  // content gives way at the frame that found it due, the break plays, and
  // the content goes on from there.
  void ClockBreakPlay(const RunPtr& content, IKItem* item, int64_t at, size_t mark);
  struct Scheduled {
    CComPtr<IKItem> item;
    int64_t time = 0;  // local wall-clock count, or a time of day
    bool daily = false;
    int64_t firedDay = -1;
  };
  std::mutex m_scheduleLock;
  std::vector<Scheduled> m_schedule;
  int64_t m_lastClock = INT64_MIN;

  std::recursive_mutex m_playLock;
  RunPtr m_current, m_next;
  Play m_play = Play::kStopped;
  std::condition_variable_any m_resume;
  std::atomic<bool> m_paused{false};
  int m_cueIndex = -1;       // where a start begins (-1: the first entry)
  int m_startIndex = -1;     // a start's entry until its first run is made (-1: none)
  double m_startSeconds = 0;
  CComPtr<IKItem> m_startPauseIn;  // the entry a start begins with, when its "pause_in" was true then
  double m_cueSeconds = 0;
  std::atomic<double> m_rate{1.0};
  std::atomic<bool> m_closed{false};
  std::mutex m_accessLock;  // the start, the close and access changes in turn
  bool m_accessStarted = false;
  std::atomic<bool> m_errorEntry{false};

  std::mutex m_deliverLock;  // one output frame at a time (before m_playLock)
  std::mutex m_outLock;
  int64_t m_outNext = 0;  // the list's output time line: the next frame's start

  // The worker's queue, shared with its thread: a job holds a reference to
  // the object, so the object's last release may come at the end of a job,
  // on the worker, after which the thread touches only the queue.
  struct WorkQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::pair<std::function<void()>, IUnknown*>> jobs;
    bool stop = false;
    bool busy = false;             // a job runs (its reference not yet given back)
    std::condition_variable idle;  // no job runs and none waits
  };
  std::shared_ptr<WorkQueue> m_work = std::make_shared<WorkQueue>();
  std::thread m_worker;
  static void WorkerMain(std::shared_ptr<WorkQueue> queue);

  CComBSTR m_fileName;

  ConverterOwner m_converterOwner{this};
  CActiveAVConverter<ConverterOwner> m_converter{&m_converterOwner};
};

inline XMLParse::XMLNodePtr ConverterOwner::PropsNodeGet() { return list->PropsNodeGet(); }
inline XMLParse::XMLNodePtr ConverterOwner::StatisticsNodeGet() { return list->StatisticsNodeGet(); }
inline int ConverterOwner::ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) {
  return list->ConverterFormatUpdate(in, out);
}
inline HRESULT ConverterOwner::ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
  return list->ConverterFramePass(channel, sender, frame);
}
inline HANDLE ConverterOwner::ConverterStoppedEvent() { return list->ConverterStoppedEvent(); }

}  // namespace playlist
