// Frames between threads and processes: the frame queue of one pull reader
// of a source (KReader) with its bound, process-local frames, and the flag
// helpers of the source's flag parsing.
#pragma once

#include <deque>

#include <atlbase.h>
#include <windows.h>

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

// One pull reader of a source: its queue of frames (oldest first) and the
// events that tell its side about frames and room.
class KReader {
 public:
  // bufferCount: the bound in media frames (0 counts as 1).
  explicit KReader(int bufferCount, FrameDataOnlyTest dataOnly = &FrameIsDataOnlyByFormat);
  ~KReader();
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

  CRITICAL_SECTION& Lock() { return m_lock.Section(); }
  HANDLE FrameEvent() const { return m_frameEvent; }
  HANDLE RoomEvent() const { return m_roomEvent; }
  int BufferCount() const { return m_bufferCount; }
  LONG DropCount(int which) const { return which == 0 ? m_drops[0] : m_drops[1]; }

 private:
  friend bool KReaderFramePut(KReader& reader, IKXFrame* frame, BYTE* dropped);

  CAutoCritSec m_lock;
  std::deque<IKXFrame*> m_queue;  // one reference each
  int m_bufferCount;
  LONG m_drops[2] = {-1, 0};
  HANDLE m_frameEvent;  // manual reset, set after every put
  HANDLE m_roomEvent;   // manual reset, reset while the queue is full
  FrameDataOnlyTest m_dataOnly;
};

// Appends the frame; when more media frames than the bound are queued, the
// oldest media frame goes (both drop counters rise; `dropped` says so).
// False for a null frame.
bool KReaderFramePut(KReader& reader, IKXFrame* frame, BYTE* dropped = nullptr);
