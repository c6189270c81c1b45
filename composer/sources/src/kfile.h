// CCoKFile: the file source object. It plays one source at a time (a file
// or URL through the decoder module's reader; still pictures and other
// objects' output through the readers that come with them) and delivers it
// on its output like every framework object: it never decodes itself. Two
// reader slots hold the current reader and the one prepared for the next
// source (the same file again when looping, the "next" or "break" source,
// a new name), so that the end of a source only makes the other slot
// current.
//
// Frames come in on the packer part's IKReceiver_I (the reader's delivery
// thread): the receive step of the intake (MediaReceive), the video filter
// stage, the frame logic (in and out points, duplicates, the image stub,
// timecode, the position and the end of the source), the delay stage and
// the audio tracks, then the proxy part's conversion and the active
// converter, and out through the output stage (COutputStage).
//
// Property nodes: the root holds playback switches ("loop", "eof_stop",
// "auto_start", preview settings), "file" what describes the source and is
// handed to the reader ("file::"), "object" the object's behaviour
// ("object::", also what the registry key fills), "stat" the statistics.
//
// Locks, in this order: the update lock (openings of the object's own
// threads), the object lock (the object part's state lock: exclusive while
// a reader is opened or a play starts or the rate changes, shared by stop,
// seek and in/out reads; the frame path only tries it), the frame lock (one
// frame at a time; also guards the image stub), the property part's lock.
// Reader slots, the source name, the server records, the frame-fetch
// record and the small frame-path records have locks of their own, taken
// alone. No lock of this object is held while a reader delivers into it,
// except that a reader's seek may run under the object lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <output/marshaler.h>

#include <audio/extaudio.h>
#include <audio/tracks.h>
#include <common/cgcommand.h>
#include <object/objectimpl.h>
#include <object/pluginsimpl.h>
#include <object/propsimpl.h>
#include <object/server.h>
#include <output/outputstage.h>
#include <proptree/persistimpl.h>
#include <proptree/timecode.h>
#include <runtime/clock.h>
#include <runtime/holders.h>
#include <runtime/thread.h>
#include <transport/activeconverter.h>
#include <transport/deq.h>
#include <transport/proxy.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/playlist.h>

#include "filedelay.h"
#include "sources/fileimpl_tc.h"

// Result codes the file object answers.
inline constexpr HRESULT kFileWrongState = static_cast<HRESULT>(0x80040227L);   // VFW_E_WRONG_STATE
inline constexpr HRESULT kFileNotHandled = static_cast<HRESULT>(0x80040203L);   // the next part should
inline constexpr HRESULT kFileNotRunning = static_cast<HRESULT>(0x80040226L);   // VFW_E_NOT_RUNNING
inline constexpr HRESULT kFileIntermediate = static_cast<HRESULT>(0x00040237L);  // VFW_S_STATE_INTERMEDIATE
inline constexpr HRESULT kFileBusy = HRESULT_FROM_WIN32(ERROR_BUSY);             // 0x800700AA
inline constexpr HRESULT kFileTooLate = HRESULT_FROM_WIN32(ERROR_TIMEOUT);       // 0x800705B4
inline constexpr HRESULT kFileNetworkSource = HRESULT_FROM_WIN32(50);           // ERROR_NOT_SUPPORTED
inline constexpr HRESULT kFileNoVideo = HRESULT_FROM_WIN32(4300);
inline constexpr HRESULT kFileCompleteWait = HRESULT_FROM_WIN32(25);            // ERROR_SEEK

// The registry key of the file object's defaults (HKEY_CURRENT_USER).
inline constexpr OLECHAR kFileRegistryKey[] = u"Software\\Korvane\\Ondaxis\\KFile";

// Reader kinds.
enum FileReaderKind : int32_t { kReaderDecoder = 0, kReaderImage = 1, kReaderObject = 2, kReaderNetwork = 3 };

// Change types of a new file name.
enum FileChangeType : int { kChangeNormal = 0, kChangeNext = 1, kChangeBreak = 2, kChangeReplace = 3, kChangeNextNoCache = 4 };

// An item of the frame queue ("object::experimental.buffers").
struct DEQ_ITEM_OD {
  CComBSTR channel;
  CComPtr<IUnknown> sender;
  CComPtr<IKFrame_I> frame;
};

class CCoKFile;

// The watchdog's control block: the thread and the object share it, so the
// thread never reaches an object that is being destroyed (it takes the
// object only through `owner` under `lock`, with a reference of its own).
struct FileWatchdogControl {
  CAutoCritSec lock;
  CCoKFile* owner = nullptr;          // cleared by the object before it goes
  std::atomic<int32_t> state{0};      // 0 no thread, 1 running, 3 stop requested, 4 stopped
  HANDLE wake = nullptr;              // auto-reset
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  ~FileWatchdogControl() {
    if (wake) CloseHandle(wake);
    if (thread) CloseHandle(thread);
  }
};

// The frame-fetch reader of FileFrameGet (the file worker record): the
// reader (possibly in a server process) with its lock, held during a
// fetch, its activity countdown, the status of the last fetch and the
// thread that lets it go 1 to 2 s after the last fetch.
struct FileFetchRecord {
  ExternalObjectHolder holder;  // holder.lock: the frame-fetch critical section
  std::atomic<LONG> activity{0};
  HRESULT status = S_FALSE;
  std::atomic<DWORD> serverPid{0};  // the reader's server process (0: in this process)
  CSimpleThreadBase<FileFetchRecord> releaseThread;
};

class ATL_NO_VTABLE CCoKFile : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CCoKFile, &CLSID_KFile>,
                               public IKPropsImpl<CCoKFile, IKPropsDual>,
                               public IKProxyImpl2<CCoKFile>,
                               public IKPluginsImpl<CCoKFile, IKPlugins_I>,
                               public KExtAudioImpl<CCoKFile>,
                               public IKObjectImpl<CCoKFile>,
                               public IConnectionPointContainerImpl<CCoKFile>,
                               public IKAudioImpl<CCoKFile>,
                               public IKFileImpl_TC<CCoKFile>,
                               public CKDelayImpl<CCoKFile>,
                               public COutputStage<CCoKFile>,
                               public XMLParse::IKPersistImpl<CCoKFile> {
 public:
  CCoKFile();
  ~CCoKFile();

  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKFile)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKFormat)
  COM_INTERFACE_ENTRY(IKPlugins_I)
  COM_INTERFACE_ENTRY2(IKPlugins, IKPlugins_I)
  COM_INTERFACE_ENTRY(IKAudio)
  COM_INTERFACE_ENTRY(IKAudio_I)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKSender_I)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY2(IKObject_I, IKPacker_I)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IKPersist)
  COM_INTERFACE_ENTRY(IPersistStream)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery<CCoKFile>)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCoKFile)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsFrame))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  // The internal creation with the transition-clone flag (FinalConstruct
  // reads it).
  void CloneFlagSet(bool clone) { m_transitionClone = clone; }

  // --- IKProps (class additions; the rest is the property part's) ----------
  STDMETHOD(PropsSet)(BSTR _bsPropName, BSTR _bsPropValue) override;
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) override;
  HRESULT PropsClassTargetGet(CComBSTR& name, PropsOp op, REFIID iid, void** out);
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);
  // The "cg" command word (the object part's hook).
  HRESULT ObjectCgCommand(IKVCharGen* cg, const OLECHAR* baseFolder, XMLParse::CoXMLNode* params) {
    return CgCommand(cg, baseFolder, params);
  }

  // --- IKReceiver_I: the intake (in place of the proxy part's) ---------------
  STDMETHOD(MediaReceive)(BSTR _bsChannelID, IUnknown* _pSender, IKFrame_I* _pFrame) override;
  STDMETHOD(MediaEnd)(BSTR _bsChannelID, IUnknown* _pSender, INT _nFlags) override;
  STDMETHOD(MediaFlush)(BSTR _bsChannelID, IUnknown* _pSender, BOOL _bBegin) override;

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

  // --- persistence (filepersist.cpp): the description of the open source
  // with its formats, audio tracks, settings and in and out points.
  XMLParse::XMLNodePtr PersistNodeGet() { return {}; }
  HRESULT ObjectConfigSave(const OLECHAR* object, XMLParse::CoXMLNode* target, const OLECHAR* path,
                           XMLParse::CoXMLNode* param);
  HRESULT ObjectConfigLoad(const OLECHAR* object, XMLParse::CoXMLNode* loaded, const OLECHAR* path,
                           XMLParse::CoXMLNode* param);
  void InOutWrite(XMLParse::CoXMLNode* target);

  // --- IKObject (the close; the rest is the object part's) --------------------
  STDMETHOD(ObjectClose)() override;

  // --- hooks of the parts -----------------------------------------------------
  // Object part: the start and close steps, the configuration tree.
  HRESULT OnObjectStart(IUnknown* source, CComBSTR& name, eKState& state);
  HRESULT OnObjectClose();
  XMLParse::XMLNodePtr ObjectConfigNodeGet() const { return m_objectNode; }
  // Timecode part.
  double TimecodeRateGet();
  double TimecodePrerollGet();
  // Audio part.
  bool AudioOutputFormatGet(K_AUD_PROPS* out);
  XMLParse::XMLNodePtr AudioPropsNodeGet() { return PropsNodeGet(u"audio"); }
  // Proxy part and the active converter.
  HRESULT ProxyConverterIntake(BSTR channel, IUnknown* sender, IKFrame_I* frame);
  bool ActiveConverterStop() { return m_converter.ConverterStop(); }
  bool ActiveConverterRunning() { return m_converter.Running(); }
  int ActiveConverterFlush(BOOL begin, bool clear);
  eKState ProxyObjectStateGet() { return StateGet(); }
  int ConverterFormatUpdate(K_AV_PROPS* in, K_AV_PROPS* out) { return OutputFormatUpdate(*this, in, out); }
  HRESULT ConverterFramePass(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return OutputStep(channel, sender, frame);
  }
  HANDLE ConverterStoppedEvent() { return PackerStoppedEvent(); }
  void ConverterPauseDone(BSTR channel);
  // Output stage: the proxy's output step, the packer's own delivery.
  HRESULT OutputFrameDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return OutputFrameSend(channel, sender, frame);
  }
  HRESULT PackerOutputDeliver(BSTR channel, IUnknown* sender, IKFrame_I* frame) {
    return IKPackerImpl<CCoKFile>::MediaReceive(channel, sender, frame);
  }
  static const OLECHAR* ObjectClassNameGet() { return u"CCoKFile"; }
  // Delay stage.
  HRESULT DelayLiveFrameSend(IKFrame_I* frame) { return FileSenderSend(SenderObjectGet(), frame, -1, 0); }
  // Frame queue.
  HRESULT DeqProcess(DEQ_ITEM_OD& item, int remaining);

  // --- the engine (for the tests and the other parts) ---------------------------
  // Opening (fileopen.cpp).
  HRESULT UpdateFile_I(int32_t slot, const OLECHAR* path, bool rewind, double position, bool tryLock,
                       const char* caller, bool openAnew);
  HRESULT ReaderCreate_I(int32_t slot, const OLECHAR* decoder);
  HRESULT UpdateFileInfo(IUnknown* reader);
  bool FileReaderConvertFormatGet();
  void TimecodePropsResolve(XMLParse::CoXMLNode* fileProps, double rate);
  HRESULT InitFile(IUnknown* reader, double preroll, double position, double rate);
  double FileStartSeek(IUnknown* reader, double preroll, double position, double rate);
  // Switching (fileswitch.cpp).
  bool UpdateNext_I(bool tryLock, bool asynchronous, bool openAnew);
  HRESULT SwitchToNext_Int(bool takeNext, int32_t nextRequestAfter);
  HRESULT OnFileComplete(BSTR senderName, IUnknown* reader, int direction, int pause);
  HRESULT OnFileNameChange(double position, int changeType, bool forceClose);
  int OutPointCheck(K_TIME& time, double rate, bool* lastFrameOut);
  // The name-change step of FileNameSet and of a loaded description.
  HRESULT FileOpenFromDescription(const OLECHAR* path, XMLParse::CoXMLNode* description);
  // Watchdog (filewatchdog.cpp).
  bool WatchDogStart();
  DWORD ExternalProcessRelease(int32_t slot, DWORD waitMs);
  int32_t WatchDogStateGet() const { return m_watchdog->state.load(); }

  // State reads.
  CComPtr<IKPacker_I> SlotReaderGet(int32_t slot);
  CComPtr<IKPacker_I> CurrentReaderGet() { return SlotReaderGet(SlotCounterGet()); }
  int32_t SlotCounterGet() const { return m_slotCounter.load(std::memory_order_acquire); }
  int32_t ReaderKindGet() const { return m_readerKind.load(std::memory_order_acquire); }
  int32_t UpdateRequestGet() const { return m_updateRequest.load(std::memory_order_acquire); }
  CComBSTR SourceNameGet(bool fullPath = true);
  bool SourceNameEmpty();
  DWORD ServerProcessIdGet(int32_t slot);
  LONG PauseControlGet() const { return ProxyPauseStateGet(); }
  XMLParse::XMLNodePtr FileNodeGet() const { return m_fileNode; }
  // The process-wide decoder-module availability: 1 available, 0 not, -1
  // not yet probed.
  static int DecoderModuleAvailability();

 private:
  friend struct FileWatchdogThread;
  template <class>
  friend HRESULT WINAPI MarshalerQuery(void*, REFIID, LPVOID*, DWORD_PTR);

  // --- construction (filesource.cpp) ---
  void DefaultsWrite();
  void CountTotal(int delta);
  void OpenCountAdd();
  void OpenCountRelease();
  HRESULT ExternalAudioUpdate();
  int ExternalAudioDevicesPublish();
  void ReadersTake();
  void ReadersLetGo();
  void SourceNameSet(const OLECHAR* name);
  bool FilePropBool(const OLECHAR* name, bool fallback);
  double FilePropDouble(const OLECHAR* name, double fallback);
  std::u16string FilePropText(const OLECHAR* name);
  bool ObjectPropBool(const OLECHAR* name, bool fallback);
  int ObjectPropInt(const OLECHAR* name, int fallback);
  bool RootPropBool(const OLECHAR* name, bool fallback);
  void EventFire(const OLECHAR* name, const OLECHAR* param, bool sync);
  bool EventSync() { return ObjectPropBool(u"on_event.sync", false); }

  // --- playback (fileplay.cpp) ---
  HRESULT PlayStart_I(double seconds);
  HRESULT PlaySetUp(double seconds);
  void FetchReaderRelease(DWORD waitMs);
  static unsigned __stdcall FetchReleaseProc(void* context);
  void FetchReleaseLoop();
  HRESULT FetchReaderMake(BSTR name);

  // --- opening (fileopen.cpp) ---
  HRESULT DecoderParamsBuild(XMLParse::CoXMLNode* params);
  static DWORD WINAPI UpdateFile_Thread(LPVOID context);

  // --- the frame path (fileframe.cpp) ---
  HRESULT FileFrameProcess(BSTR channel, IUnknown* sender, IKFrame_I* frame);
  HRESULT FrameReceiveStep(BSTR channel, IUnknown* sender, IKFrame_I* frame);
  bool SourceCheck(IUnknown* sender);
  bool PackerHasReceiver() { return IKPackerImpl<CCoKFile>::PackerStateGet(nullptr, nullptr) == S_OK; }
  void LastFrameTimeClear();

  // --- watchdog (filewatchdog.cpp) ---
  void WatchDogStop(DWORD waitMs);
  // The object lock for the end of `reader`'s source, taken only while that
  // reader stays the current source (a stale end gives up instead of
  // waiting for the switch that made it stale).
  bool EndLockTake(IUnknown* reader);
  void WatchDogCycle(int32_t period, int32_t lockMax, int32_t frameGetMax, int32_t& stall, int32_t& grab);

  // Nodes.
  XMLParse::XMLNodePtr m_fileNode;
  XMLParse::XMLNodePtr m_objectNode;
  bool m_transitionClone = false;
  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;

  // Readers and the engine.
  CAtomicPtr<IKPacker_I> m_slots[2];
  std::atomic<int32_t> m_slotCounter{0};
  std::atomic<int32_t> m_readerKind{kReaderDecoder};
  std::atomic<double> m_rate{1.0};
  std::atomic<double> m_position{0.0};
  std::atomic<double> m_pendingPosition{-1.0};
  std::atomic<int32_t> m_updateRequest{0};
  CAutoCritSec m_updateLock;
  HANDLE m_updateStarted = nullptr;  // auto-reset
  std::atomic<bool> m_pausedByRate{false};
  std::atomic<int32_t> m_fastRewind{0};
  std::atomic<int32_t> m_internalReceiver{0};
  std::atomic<int32_t> m_activeFrc{1};
  SRWLOCK m_nameLock;
  CComBSTR m_sourceName;
  KClock m_growingClock;
  bool m_growingClockStarted = false;
  CAutoCritSec m_growingLock;

  // Server processes of the slots, the watchdog, the frame-fetch reader.
  CAutoCritSec m_serverLock;
  ServerProcessInfo m_servers[2];
  std::u16string m_serverPath;
  std::shared_ptr<FileWatchdogControl> m_watchdog;
  CAutoCritSec m_watchdogStartLock;
  FileFetchRecord m_fetch;

  // The frame path.
  CAutoCritSec m_frameLock;        // one frame at a time; the image stub
  std::atomic<bool> m_frameInProgress{false};
  std::atomic<int32_t> m_heartbeat{0};
  CAutoCritSec m_lastTimeLock;
  K_TIME m_lastFrameTime{};
  bool m_lastFrameTimeSet = false;
  std::atomic<bool> m_breakPending{false};
  LONGLONG m_netTimeBase = LLONG_MAX;  // under the frame lock
  KTimeCorrector m_timeCorrector;       // under the frame lock
  TimecodeState m_tcFiller;             // under the frame lock
  CComPtr<IKFrame_I> m_stubFrame;       // under the frame lock
  CComBSTR m_stubPath;
  bool m_stubSet = false;
  CAutoCritSec m_filterLock;
  CComPtr<IUnknown> m_audioFilter;
  CComPtr<IUnknown> m_videoFilter;

  // A close in progress; the readers it took out, stopped after the lock.
  std::atomic<bool> m_closing{false};
  CAutoCritSec m_closedLock;
  std::vector<CComPtr<IKPacker_I>> m_closedReaders;
  std::vector<ServerProcessInfo> m_closedServers;

  // Counts.
  std::atomic<int32_t> m_totalMark{0};
  std::atomic<int32_t> m_openMark{0};
  std::atomic<bool> m_eventsEnabled{true};

  CActiveAVConverter<CCoKFile> m_converter;
  CDeqActive<CCoKFile, DEQ_ITEM_OD> m_deq;
};
