// Frames between threads and processes: the frame queue of one pull reader
// of a source (KReader) with its bound, process-local frames, and the flag
// helpers of the source's flag parsing.
#pragma once

#include <deque>

#include <atlbase.h>
#include <windows.h>

#include <runtime/autoobj.h>
#include <runtime/clock.h>
#include <runtime/runtimeobj.h>
#include <runtime/synchro.h>
#include <typelib/frames.h>

// --- process-local frames ----------------------------------------------------

// The frame made usable in this process, as the interface Q: first through
// the runtime's frame service, then through its buffer transfer. E_INVALIDARG
// for a null frame; the failure of the last way tried.
template <class Q>
HRESULT FrameMakeLocal(IUnknown* frame, Q** slot, bool force) {
  if (!frame) return E_INVALIDARG;
  if (!slot) return E_POINTER;
  CComPtr<IKXFrame> local;
  HRESULT hr = FactoryFrameMakeLocal(frame, &local, force);
  if (SUCCEEDED(hr) && local) return local->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(slot));
  CComPtr<IKXBuffer> buffer;
  hr = BufferMakeLocal(frame, &buffer, force);
  if (FAILED(hr)) return hr;
  if (!buffer) return E_UNEXPECTED;
  return buffer->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(slot));
}

// Replaces the held frame by its local form: S_OK when replaced, S_FALSE
// when no frame came back, the failure otherwise (the holder keeps its
// frame; E_INVALIDARG for an empty holder).
template <class Q>
HRESULT FrameHolderMakeLocal(CComPtr<Q>& holder, bool force) {
  if (!holder) return E_INVALIDARG;
  CComPtr<Q> local;
  const HRESULT hr = FrameMakeLocal<Q>(holder, &local, force);
  if (FAILED(hr)) return hr;
  if (!local) return S_FALSE;
  holder = local;
  return S_OK;
}
template <class Q>
HRESULT FrameMakeLocalInPlace(CComPtr<Q>& holder, bool force) {
  return FrameHolderMakeLocal(holder, force);
}

// --- flag words ----------------------------------------------------------------

inline INT32 FlagsSet(INT32& word, INT32 bits) { return word = word | bits; }
inline INT32 FlagsClear(INT32& word, INT32 bits) { return word = word & ~bits; }
template <class E>
E FlagsSet(E& word, INT32 bits) {
  return word = static_cast<E>(static_cast<INT32>(word) | bits);
}
template <class E>
E FlagsClear(E& word, INT32 bits) {
  return word = static_cast<E>(static_cast<INT32>(word) & ~bits);
}

// --- the reader's frame queue ------------------------------------------------

// Whether a frame carries neither valid video nor valid audio. Such frames
// travel through a reader's queue but never count against its bound.
typedef bool (*FrameDataOnlyTest)(IKXFrame* frame);
bool FrameIsDataOnlyByFormat(IKXFrame* frame);

// One pull reader of a source: its queue of frames (oldest first) with
// its bound, the events that tell its side about frames and room, and its
// flags. Reference counted: the source's map holds one reference, a get
// holds its own while it waits.
class KReader : public AutoObjBase<KReader, IUnknown> {
 public:
  // bufferCount: the bound in media frames (0 counts as 1). synchronous:
  // the source's put waits for this reader while its queue is full.
  explicit KReader(int bufferCount, FrameDataOnlyTest dataOnly = &FrameIsDataOnlyByFormat, bool synchronous = false);
  ~KReader() override;
  KReader(const KReader&) = delete;
  KReader& operator=(const KReader&) = delete;

  // Media frames queued (data-only frames not counted), under the lock.
  int KReaderMediaCount();
  int FrameCount() { return KReaderMediaCount(); }
  // The put (KReaderFramePut) as a member.
  bool FramePut(IKXFrame* frame, BYTE* dropped = nullptr);
  // Takes the oldest frame (with its reference); null when empty.
  IKXFrame* KReaderFrameTake();
  size_t KReaderQueueSize();
  int QueueLength() { return static_cast<int>(KReaderQueueSize()); }

  // Takes a frame into `holder`: mode < 0 the newest (the queue emptied;
  // a break when older frames went with it); 0 the oldest, left queued; 1
  // the oldest, removed; 2 or more the oldest, the queue emptied (counted
  // as an overflow when others went with it). With `clone` a reference
  // clone made by the runtime object, else the frame itself. A frame taken
  // after overflows (or the first frame a reader takes) carries Break and
  // SkippedFrame. False (holder empty) when the queue is empty; true with an
  // empty holder when the frame was taken but its clone could not be made.
  bool FrameTake(CComPtr<IKXFrame>& holder, int mode, bool clone);
  // Resets the frame-ready event when nothing is queued (under the lock, so
  // a put in between keeps it set).
  void FrameEventResetIfEmpty();
  // Media frames at or above the bound.
  bool IsFull() { return KReaderMediaCount() >= m_bufferCount; }
  // Milliseconds since the creation stamp of the oldest frame (0 without a
  // stamp), -1 for an empty queue.
  double OldestDelay();
  double OldestFrameAge() { return OldestDelay(); }
  // Overflows since the last take (-1 before the first take or overflow).
  LONG OverflowCountGet();
  // Whether the queue has reached its bound; *counter (optional) receives
  // the overflow count.
  bool QueueFull(LONG* counter = nullptr) {
    if (counter) *counter = OverflowCountGet();
    return IsFull();
  }

  CRITICAL_SECTION& Lock() { return m_lock.Section(); }
  HANDLE FrameEvent() const { return m_frameEvent; }
  HANDLE RoomEvent() const { return m_roomEvent; }
  int BufferCount() const { return m_bufferCount; }
  LONG DropCount(int which);
  bool Synchronous() const { return m_synchronous; }
  bool KeptGet() const { return __atomic_load_n(&m_kept, __ATOMIC_ACQUIRE); }
  void KeptSet(bool kept) { __atomic_store_n(&m_kept, kept, __ATOMIC_RELEASE); }
  WaitClock& Waiter() { return m_waitClock; }

 private:
  friend bool KReaderFramePut(KReader& reader, IKXFrame* frame, BYTE* dropped);
  int MediaCount_I() const;

  CAutoCritSec m_lock;
  std::deque<IKXFrame*> m_queue;  // one reference each
  int m_bufferCount;
  LONG m_drops[2] = {-1, 0};  // overflows since the last take (-1 at first), drops in all
  bool m_synchronous = false;
  HANDLE m_frameEvent;  // manual reset, set after every put
  HANDLE m_roomEvent;   // manual reset, reset while the queue is full
  WaitClock m_waitClock;
  bool m_kept = false;
  FrameDataOnlyTest m_dataOnly;
};

// Appends the frame; when more media frames than the bound are queued, the
// oldest media frame goes (both drop counters rise; `dropped` says so).
// Data-only frames do not count against the bound, but at most
// kReaderDataOnlyLimit of them wait in a queue: beyond that the oldest
// data-only frame goes (counted in the total drops; `dropped` says so).
// False for a null frame.
inline constexpr int kReaderDataOnlyLimit = 64;
bool KReaderFramePut(KReader& reader, IKXFrame* frame, BYTE* dropped = nullptr);
