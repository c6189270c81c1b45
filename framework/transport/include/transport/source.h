// IKSourceImpl<T>: the source part of a sending object. Pull readers
// (KReader, one per 64-bit reader id, each with its own bounded queue)
// take the object's frames through IKSource / IKSource_I (media objects)
// or IKXSource_I (frame-level objects, flags as a text). The object's send
// step hands every frame to Source_PutFrame, which may first wait a short
// while for a slow synchronous reader, then appends the frame to every
// queue and publishes the "pull." statistics.
//
// The owner T may offer, found by name: PropsNodeGet() (its property root:
// "output.buffers", "pull_mode.put_wait", "pull_mode.cycles_before_disconnect",
// "pull_mode.wait_till_get", "rate_control") and StatisticsNodeGet() (the
// node the "pull." counters go to). IKSource_I slots 7-9 are the external
// part's (IKXExternalImpl<T>, a base of this part).
//
// Locks: the readers lock (a slim reader/writer lock) guards the map and
// the default reader id: shared for look-ups and the put's scan, exclusive
// for creating, removing and every put. Each reader's queue has its own
// lock, always taken inside the readers lock. No wait happens while the
// readers lock is held.
//
// Waits without limit (max wait -1) end on a frame, a flush or the
// object's stop (the abort event), the end of the stream, or the reader's
// removal; they never wait for nothing.
//
// Owner hooks (optional, found by name): HRESULT SourceBeforeWait() runs
// before a get waits for a frame and at the end of SourceReaderKeep (a
// failure goes back to the reader instead of a frame; the capture objects
// start their device there); HRESULT SourceReaderGone(int left) runs after
// SourceReaderRemove took its reader out, with the number of readers left,
// and its result is the removal's (the capture objects close their device
// with the last reader). An owner with `static constexpr bool
// kSourceKeepsReaders = true` never has a reader disconnected by a put.
//
// Readers that fall behind: a reader that has overflowed more than 100
// puts in a row without taking a frame, and that is not kept
// (SourceReaderKeep), is disconnected by the put ("pull.diconnect_readers"
// counts it); "pull.dropped" lists each reader's overflows since its last
// take.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <object/external.h>
#include <object/reader.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <runtime/clock.h>
#include <runtime/frameaccess.h>
#include <runtime/holders.h>
#include <runtime/valuetext.h>
#include <typelib/internal.h>
#include <typelib/transport.h>

#include "transport/common.h"

// The flags and buffer count of a frame-level flag text: "remove_reader"
// (the whole text, any case) gives -1; otherwise "flush_reader",
// "sync_reader" and "get_events" anywhere (any case) add their flags, and
// "buffers" followed by "=" (blanks allowed around it) and a value (quoted
// or up to the next blank) gives the buffer count, clamped to 1..255 (-1
// without one). A null or empty text gives 0 and -1.
void SourceFlagsParse(const OLECHAR* text, INT* flags, INT* buffers);
// The depth of a new reader: buffers when above 0, else 1 for a
// synchronous reader, else "output.buffers" (default 4); at most 255.
int SourceReaderDepth(int buffers, bool synchronous, int outputBuffers);

template <class T>
class ATL_NO_VTABLE IKSourceImpl : public IKXSource_I, public IKSource_I, public IKXExternalImpl<T> {
 public:
  static constexpr int kDisconnectOverflows = 100;

  IKSourceImpl() {
    InitializeSRWLock(&m_readersLock);
    m_hReadersPresent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hAbort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hEndOfStream = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hPutRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~IKSourceImpl() {
    SourceClose();
    for (HANDLE h : {m_hReadersPresent, m_hAbort, m_hEndOfStream, m_hPutRelease})
      if (h) CloseHandle(h);
  }
  IKSourceImpl(const IKSourceImpl&) = delete;
  IKSourceImpl& operator=(const IKSourceImpl&) = delete;

  // --- IKSource -----------------------------------------------------------

  STDMETHOD(SourceFrameGet)(LONGLONG _llMaxWait, IKFrame** _ppFrame, INT _nFlags) override {
    CComPtr<IKXFrame> frame;
    const HRESULT hr = SourceFrameGetEx_I(nullptr, &frame, _llMaxWait, _nFlags, (_nFlags >> 8) & 0xFF);
    if (FAILED(hr)) return S_FALSE;
    if (frame && _ppFrame) return frame->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(_ppFrame));
    return hr;
  }

  STDMETHOD(SourceFrameGetEx)(LONGLONG* _pllReaderID, LONGLONG _llMaxWait, IKFrame** _ppFrame,
                              eFrameGetFlags _eFlags) override {
    CComPtr<IKXFrame> frame;
    const INT flags = static_cast<INT>(_eFlags);
    const HRESULT hr = SourceFrameGetEx_I(_pllReaderID, _ppFrame ? &frame : nullptr, _llMaxWait, flags,
                                          flags == eFGT_Remove ? -1 : (flags >> 8) & 0xFF);
    if (FAILED(hr)) return hr;
    if (frame && _ppFrame) return frame->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(_ppFrame));
    return hr;
  }

  // --- IKSource_I / IKXSource_I ----------------------------------------------

  STDMETHOD(SourceReaderKeep)(LONGLONG* _pllReaderID) override {
    if (!_pllReaderID) return E_POINTER;
    SourceFrameGetEx(_pllReaderID, 0, nullptr, static_cast<eFrameGetFlags>(0));
    {
      SRWGuard g(m_readersLock, true);
      auto it = m_readers.find(*_pllReaderID);
      if (it != m_readers.end()) {
        CComPtr<KReader> reader;
        reader.Attach(it->second.AutoObjAddRefGet());
        if (reader) reader->KeptSet(true);
      }
    }
    LastFrameSet(nullptr);
    if constexpr (requires(T* t) { t->SourceBeforeWait(); }) return Owner()->SourceBeforeWait();
    return S_FALSE;
  }

  STDMETHOD(SourceReaderRemove)(LONGLONG _llReaderID) override {
    CComPtr<KReader> removed;
    int left;
    {
      SRWGuard g(m_readersLock, true);
      const LONGLONG id = _llReaderID ? _llReaderID : m_llDefaultReader;
      auto it = id ? m_readers.find(id) : m_readers.end();
      if (it == m_readers.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
      removed.Attach(it->second.AutoObjAddRefGet());
      SetEvent(removed->RoomEvent());
      SetEvent(removed->FrameEvent());
      m_readers.erase(it);
      if (m_readers.empty()) ResetEvent(m_hReadersPresent);
      if (_llReaderID == 0 || _llReaderID == m_llDefaultReader) m_llDefaultReader = 0;
      left = static_cast<int>(m_readers.size());
    }
    if constexpr (requires(T* t) { t->SourceReaderGone(0); }) return Owner()->SourceReaderGone(left);
    (void)left;
    return S_FALSE;
  }

  STDMETHOD(ExternalClientAdd)(DWORD _dwProcessId) override {
    return IKXExternalImpl<T>::ExternalClientAdd(_dwProcessId);
  }
  STDMETHOD(ExternalClientRemove)(DWORD _dwProcessId) override {
    return IKXExternalImpl<T>::ExternalClientRemove(_dwProcessId);
  }
  STDMETHOD(ExternalClientsCheck)(HANDLE* _phNoClients) override {
    return IKXExternalImpl<T>::ExternalClientsCheck(_phNoClients);
  }

  STDMETHOD(SourceFrameGetDefault)(IKXFrame** _ppFrame, LONGLONG _llMaxWait, BSTR _bsFlags) override {
    return SourceFrameGetByFlags(nullptr, _ppFrame, _llMaxWait, _bsFlags);
  }

  STDMETHOD(SourceFrameGetByFlags)(LONGLONG* _pllReaderID, IKXFrame** _ppFrame, LONGLONG _llMaxWait,
                                   BSTR _bsFlags) override {
    INT flags = 0, buffers = -1;
    SourceFlagsParse(_bsFlags, &flags, &buffers);
    CComPtr<IKXFrame> frame;
    const HRESULT hr = SourceFrameGetEx_I(_pllReaderID, _ppFrame ? &frame : nullptr, _llMaxWait, flags, buffers);
    if (SUCCEEDED(hr) && _ppFrame) *_ppFrame = frame.Detach();
    return hr;
  }

  STDMETHOD(SourceFormatGet)(K_AV_PROPS* _pAVProps) override {
    CComPtr<IKXFrame> last = LastFrameGet();
    if (!last) return HRESULT_FROM_WIN32(ERROR_EMPTY);
    if (!_pAVProps) return E_POINTER;
    return last->KXAVPropsGet(_pAVProps, nullptr);
  }

  STDMETHOD(SourceReadersWake)() override {
    SRWGuard g(m_readersLock, true);
    const bool wasSet = WaitForSingleObject(m_hAbort, 0) == WAIT_OBJECT_0;
    if (!wasSet) SetEvent(m_hAbort);
    for (auto& entry : m_readers) {
      CComPtr<KReader> reader;
      reader.Attach(entry.second.AutoObjAddRefGet());
      CComPtr<IKXFrame> dropped;
      if (reader) reader->FrameTake(dropped, -2, false);
    }
    if (!wasSet) ResetEvent(m_hAbort);
    return S_OK;
  }

  // --- the part's own operations -------------------------------------------

  // The common get: reader *readerId (null: the default reader; 0: a new
  // one, whose id comes back), a frame into `holder` (null: register or
  // look up only), waiting up to maxWait (100 ns; -1 without limit).
  HRESULT SourceFrameGetEx_I(LONGLONG* readerId, IKXFrame** holder, LONGLONG maxWait, INT flags,
                             INT buffers) {
    LONGLONG defaultId = 0;
    LONGLONG* id = readerId;
    if (!id) {
      SRWGuard g(m_readersLock, false);
      defaultId = m_llDefaultReader;
      id = &defaultId;
    }
    if (flags == eFGT_Remove) return SourceReaderRemove(readerId ? *readerId : 0);
    const int mode = (flags & eFGT_FlushBuffers) ? -1 : 1;
    CComPtr<KReader> reader;
    while (!reader) {
      if (*id == 0) {
        const bool sync = (flags & eFGT_Sync) != 0;
        const int depth = SourceReaderDepth(buffers, sync, PropInt(u"output.buffers", 4));
        KReader* fresh = new KReader(depth, &FrameIsDataOnly, sync);
        reader = fresh;
        LONGLONG newId = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(fresh));
        {
          SRWGuard g(m_readersLock, true);
          while (m_readers.count(newId)) ++newId;
          m_readers[newId] = CAutoObj<KReader>(fresh);
          if (!readerId) m_llDefaultReader = newId;
          SetEvent(m_hReadersPresent);
          ResetEvent(m_hAbort);
        }
        *id = newId;
        break;
      }
      bool stale = false;
      {
        SRWGuard g(m_readersLock, false);
        auto it = m_readers.find(*id);
        if (it != m_readers.end()) reader.Attach(it->second.AutoObjAddRefGet());
        else stale = !readerId || *id == m_llDefaultReader;
      }
      if (reader) break;
      if (!stale) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
      {
        SRWGuard g(m_readersLock, true);
        if (m_llDefaultReader == *id) m_llDefaultReader = 0;
      }
      *id = 0;
    }
    if (!holder) return S_OK;
    *holder = nullptr;
    if constexpr (requires(T* t) { t->SourceBeforeWait(); }) {
      const HRESULT started = Owner()->SourceBeforeWait();
      if (FAILED(started)) return started;
    }

    const bool unlimited = maxWait == -1;
    LONGLONG waited = 0;
    CComPtr<IKXFrame> frame;
    for (;;) {
      if (!unlimited && maxWait < 0) {
        if (frame) break;  // the wait ran out: the last data-only frame
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      }
      HANDLE waits[3] = {reader->FrameEvent(), m_hAbort, m_hEndOfStream};
      LONGLONG took = 0;
      const DWORD r = reader->Waiter().WaitMultiple(3, waits, unlimited ? -1 : maxWait, &took, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) return E_ABORT;
      if (r == WAIT_OBJECT_0 + 2) return HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA);
      if (r != WAIT_OBJECT_0) {
        if (frame) break;  // the last data-only frame
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      }
      if (!unlimited) maxWait -= took;
      waited += took;
      CComPtr<IKXFrame> taken;
      if (!reader->FrameTake(taken, mode, true)) {
        if (frame) break;
        reader->FrameEventResetIfEmpty();  // a flush's wake-up is reported once
        return E_ABORT;  // emptied between the wake and the take (a removal, a wake-up or a flush)
      }
      if (!taken) continue;  // taken, but its clone could not be made: the next one
      frame = taken;
      if ((flags & eFGT_GetEvents) || !FrameIsDataOnly(frame)) break;
    }
    StoreValueSet(frame, u"AFPT", m_sourceClock.TimeGet(), 0);
    StoreValueSet(frame, u"WAIT", waited, 0);
    StoreValueSet(frame, u"_reader_deq_", reader->QueueLength(), 0);
    *holder = frame.Detach();
    return S_OK;
  }

  // Hands a frame to every reader (see the class comment). S_OK when there
  // was a reader, S_FALSE when none; VFW_E_WRONG_STATE (a non-break frame
  // after a flush or the end of the stream).
  HRESULT Source_PutFrame(IKXFrame* frame, int defaultPutWait, LONGLONG maxWait, int* readerCount = nullptr,
                          int* syncCount = nullptr) {
    K_TIME time{};
    if (frame) frame->KXTimeGet(&time);
    const INT32 flags = time.eFFlags;
    XMLParse::XMLNodePtr stat = StatNode();
    if (frame && FrameFlagsBreak(flags)) {
      Count(stat, u"pull.breaks_in");
      ResetEvent(m_hAbort);
      ResetEvent(m_hEndOfStream);
    } else if (Signalled(m_hAbort) || Signalled(m_hEndOfStream)) {
      Count(stat, u"pull.skipped_flush_eos");
      return VFW_E_WRONG_STATE;
    }
    const int putWait = PropInt(u"pull_mode.put_wait", defaultPutWait);
    const bool live = FrameFlagsLive(flags);
    std::vector<CComPtr<KReader>> sync;
    bool waitForReader = false;
    if (!(live && putWait <= 1)) {
      const int cycles = PropInt(u"pull_mode.cycles_before_disconnect", 15);
      if (cycles > 0 || putWait > 0) {
        SRWGuard g(m_readersLock, false);
        for (auto& entry : m_readers) {
          CComPtr<KReader> r;
          r.Attach(entry.second.AutoObjAddRefGet());
          if (r && r->Synchronous() && r->IsFull() && (r->OverflowCountGet() < cycles || FrameFlagsPause(flags))) {
            sync.push_back(r);
            break;
          }
        }
        waitForReader = m_readers.empty() && putWait > 0 && !live;
      }
    }
    if (syncCount) *syncCount = static_cast<int>(sync.size());
    if (!sync.empty()) {
      LONGLONG timeout = (time.rtEndTime - time.rtStartTime) * 2;
      timeout = timeout >= 0 ? (timeout + 1) / 3 : -((-timeout + 1) / 3);
      if (putWait > 0) timeout += static_cast<LONGLONG>(PropInt(u"pull_mode.wait_till_get", 200)) * 10000;
      if (maxWait >= 0 && timeout > maxWait) timeout = maxWait;
      const bool abortTakesPart = !(putWait > 0 && timeout < 10000000);
      HANDLE rooms[1] = {sync[0]->RoomEvent()};
      const DWORD r = m_putWait.WaitAll(1, rooms, abortTakesPart ? 1 : 0, abortTakesPart ? &m_hAbort : nullptr,
                                        timeout > 0 ? timeout : 1);
      if (stat) XMLParse::NodeAttributeIntSet(stat.Get(), u"pull.sync_readers", static_cast<int>(sync.size()));
      if (r == WAIT_TIMEOUT) Count(stat, u"pull.sync_timeout");
      else if (r == WAIT_FAILED) Count(stat, u"pull.sync_failed");
    } else {
      if (waitForReader && !(putWait & 0x4)) {
        HANDLE waits[4] = {m_hEndOfStream, m_hAbort, m_hReadersPresent, m_hPutRelease};
        m_putWait.WaitMultiple(4, waits, maxWait >= 0 ? maxWait : -1, nullptr, INFINITE);
      }
      if (stat) XMLParse::NodeAttributeIntSet(stat.Get(), u"pull.sync_readers", 0);
    }

    // The put loop with its statistics.
    std::u16string buffersText, delayText, droppedText;
    int count = 0;
    std::vector<CComPtr<KReader>> gone;
    {
      SRWGuard g(m_readersLock, true);
      m_sourceClock.Reset(0);
      for (auto it = m_readers.begin(); it != m_readers.end();) {
        CComPtr<KReader> r;
        r.Attach(it->second.AutoObjAddRefGet());
        BYTE dropped = 0;
        if (frame && r) r->FramePut(frame, &dropped);
        if (dropped) Count(stat, u"pull.frames_dropped");
        const LONG overflows = r ? r->OverflowCountGet() : 0;
        if (r && overflows > kDisconnectOverflows && !r->KeptGet() && !KeepsReaders()) {
          Count(stat, u"pull.diconnect_readers");
          SetEvent(r->FrameEvent());
          gone.push_back(r);
          if (it->first == m_llDefaultReader) m_llDefaultReader = 0;
          it = m_readers.erase(it);
          continue;
        }
        OLECHAR number[64];
        const OLECHAR* sep = count ? u", " : u"";
        buffersText += sep;
        buffersText += DoubleText(r ? r->QueueLength() : 0, number, 3);
        delayText += sep;
        delayText += DoubleText(r ? r->OldestDelay() : -1, number, 3);
        droppedText += sep;
        droppedText += DoubleText(overflows > 0 ? overflows : 0, number, 3);
        ++count;
        ++it;
      }
      if (!gone.empty() && m_readers.empty()) {
        ResetEvent(m_hReadersPresent);
        XMLParse::XMLNodePtr root = PropsRoot();
        if (root && XMLParse::NodeAttributeIntGet(root.Get(), u"rate_control", 0) == 4)
          XMLParse::NodeAttributeIntSet(root.Get(), u"rate_control", 3);
      }
      if (frame && !FrameIsDataOnly(frame)) LastFrameSet(frame);
      if (stat) {
        XMLParse::NodeAttributeIntSet(stat.Get(), u"pull.readers", count);
        if (count == 0) {
          XMLParse::NodeAttributeRemove(stat.Get(), u"pull.buffers");
          XMLParse::NodeAttributeRemove(stat.Get(), u"pull.delay");
          XMLParse::NodeAttributeRemove(stat.Get(), u"pull.dropped");
        } else {
          XMLParse::NodeAttributeStringSet(stat.Get(), u"pull.buffers", buffersText.c_str());
          XMLParse::NodeAttributeStringSet(stat.Get(), u"pull.delay", delayText.c_str());
          XMLParse::NodeAttributeStringSet(stat.Get(), u"pull.dropped", droppedText.c_str());
        }
      }
    }
    if (readerCount) *readerCount = count;
    return count ? S_OK : S_FALSE;
  }

  // Puts the source into the aborted state: waiting and new gets end with
  // E_ABORT, non-break puts are refused until a break frame or a new reader.
  HRESULT SourceFlush(bool resetEndOfStream) {
    SetEvent(m_hAbort);
    if (resetEndOfStream) ResetEvent(m_hEndOfStream);
    LastFrameSet(nullptr);
    return S_OK;
  }
  // The end of the stream: waiting gets end with ERROR_END_OF_MEDIA.
  void SourceEndOfStream() { SetEvent(m_hEndOfStream); }
  // Empties every reader's queue and wakes the readers: a get waiting now,
  // or else the reader's next get that finds nothing queued, ends with
  // E_ABORT (once); frames put afterwards are taken as usual. The source
  // stays open (unlike SourceFlush). Returns the number of frames dropped.
  int SourceReadersFlush() {
    int dropped = 0;
    std::vector<CComPtr<KReader>> readers;
    {
      SRWGuard g(m_readersLock, false);
      for (auto& entry : m_readers) {
        CComPtr<KReader> r;
        r.Attach(entry.second.AutoObjAddRefGet());
        if (r) readers.push_back(r);
      }
    }
    for (auto& r : readers) {
      dropped += r->QueueLength();
      CComPtr<IKXFrame> gone;
      r->FrameTake(gone, -1, false);
      SetEvent(r->FrameEvent());
    }
    return dropped;
  }
  // While on, a put never waits for a first reader (the owner switches it
  // on while it stops the thread that puts).
  void SourcePutRelease(bool on) { on ? SetEvent(m_hPutRelease) : ResetEvent(m_hPutRelease); }
  // Aborts every wait and drops every reader (the object's destruction).
  void SourceClose() {
    std::map<LONGLONG, CAutoObj<KReader>> readers;
    {
      SRWGuard g(m_readersLock, true);
      SetEvent(m_hAbort);
      readers.swap(m_readers);
      m_llDefaultReader = 0;
      ResetEvent(m_hReadersPresent);
    }
  }
  int SourceReaderCount() {
    SRWGuard g(m_readersLock, false);
    return static_cast<int>(m_readers.size());
  }
  CComPtr<IKXFrame> LastFrameGet() {
    SRWGuard g(m_lastLock, false);
    return m_pLastFrame;
  }

 protected:
  T* Owner() { return static_cast<T*>(this); }
  static bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }
  static constexpr bool KeepsReaders() {
    if constexpr (requires { T::kSourceKeepsReaders; }) return T::kSourceKeepsReaders;
    else return false;
  }
  XMLParse::XMLNodePtr StatNode() { return OwnerStatisticsNode(Owner()); }
  XMLParse::XMLNodePtr PropsRoot() { return OwnerPropsRoot(Owner()); }
  int PropInt(const OLECHAR* name, int defaultValue) { return OwnerPropInt(Owner(), name, defaultValue); }
  static void Count(const XMLParse::XMLNodePtr& stat, const OLECHAR* name) {
    if (stat) XMLParse::PropsCounterAdd(stat.Get(), name, int64_t{1});
  }
  void LastFrameSet(IKXFrame* frame) {
    CComPtr<IKXFrame> old;
    {
      SRWGuard g(m_lastLock, true);
      old = m_pLastFrame;
      m_pLastFrame = frame;
    }
  }

  HANDLE m_hReadersPresent = nullptr;
  SRWLOCK m_readersLock;
  std::map<LONGLONG, CAutoObj<KReader>> m_readers;
  LONGLONG m_llDefaultReader = 0;
  HANDLE m_hAbort = nullptr;
  HANDLE m_hEndOfStream = nullptr;
  HANDLE m_hPutRelease = nullptr;
  KClock m_sourceClock;
  SRWLOCK m_lastLock = SRWLOCK_INIT;
  CComPtr<IKXFrame> m_pLastFrame;
  WaitClock m_putWait;
};
