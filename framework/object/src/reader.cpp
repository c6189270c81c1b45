// The reader's frame queue and process-local frames.
#include "object/reader.h"

#include <vector>

#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>

#include "object/runtimeobject.h"

bool FrameIsDataOnlyByFormat(IKXFrame* frame) {
  if (!frame) return false;
  K_AV_PROPS props{};
  INT samples = 0;
  if (FAILED(frame->KXAVPropsGet(&props, &samples))) return false;
  return !VidPropsCheck(&props.vidProps, true) && !(AudPropsCheck(&props.audProps, true) && samples > 0);
}

KReader::KReader(int bufferCount, FrameDataOnlyTest dataOnly, bool synchronous)
    : m_bufferCount(bufferCount < 1 ? 1 : bufferCount),
      m_synchronous(synchronous),
      m_dataOnly(dataOnly ? dataOnly : &FrameIsDataOnlyByFormat) {
  m_frameEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_roomEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

KReader::~KReader() {
  for (IKXFrame* f : m_queue) f->Release();
  if (m_frameEvent) CloseHandle(m_frameEvent);
  if (m_roomEvent) CloseHandle(m_roomEvent);
}

int KReader::MediaCount_I() const {
  int n = 0;
  for (IKXFrame* f : m_queue) n += !m_dataOnly(f);
  return n;
}

int KReader::KReaderMediaCount() {
  CritSecGuard g(m_lock.Section());
  return MediaCount_I();
}

IKXFrame* KReader::KReaderFrameTake() {
  CritSecGuard g(m_lock.Section());
  if (m_queue.empty()) return nullptr;
  IKXFrame* f = m_queue.front();
  m_queue.pop_front();
  if (m_queue.empty()) ResetEvent(m_frameEvent);
  SetEvent(m_roomEvent);
  return f;
}

size_t KReader::KReaderQueueSize() {
  CritSecGuard g(m_lock.Section());
  return m_queue.size();
}

LONG KReader::DropCount(int which) {
  CritSecGuard g(m_lock.Section());
  return which == 0 ? m_drops[0] : m_drops[1];
}

LONG KReader::OverflowCountGet() { return DropCount(0); }

bool KReaderFramePut(KReader& reader, IKXFrame* frame, BYTE* dropped) {
  if (!frame) return false;
  frame->AddRef();
  IKXFrame* gone = nullptr;
  {
    CritSecGuard g(reader.m_lock.Section());
    reader.m_queue.push_back(frame);
    if (reader.MediaCount_I() > reader.m_bufferCount) {
      ++reader.m_drops[0];
      ++reader.m_drops[1];
      for (auto it = reader.m_queue.begin(); it != reader.m_queue.end(); ++it) {
        if (!reader.m_dataOnly(*it)) {
          gone = *it;
          reader.m_queue.erase(it);
          break;
        }
      }
    }
    if (!gone && reader.m_dataOnly(frame) &&
        static_cast<int>(reader.m_queue.size()) - reader.MediaCount_I() > kReaderDataOnlyLimit) {
      for (auto it = reader.m_queue.begin(); it != reader.m_queue.end(); ++it) {
        if (reader.m_dataOnly(*it)) {
          gone = *it;
          reader.m_queue.erase(it);
          ++reader.m_drops[1];
          break;
        }
      }
    }
    if (dropped) *dropped = gone ? 1 : 0;
    SetEvent(reader.m_frameEvent);
    if (reader.MediaCount_I() >= reader.m_bufferCount) ResetEvent(reader.m_roomEvent);
  }
  if (gone) gone->Release();
  return true;
}

bool KReader::FramePut(IKXFrame* frame, BYTE* dropped) { return KReaderFramePut(*this, frame, dropped); }

bool KReader::FrameTake(CComPtr<IKXFrame>& holder, int mode, bool clone) {
  holder.Release();
  IKXFrame* taken = nullptr;
  std::vector<IKXFrame*> released;
  bool forceBreak;
  {
    CritSecGuard g(m_lock.Section());
    if (m_queue.empty()) return false;
    forceBreak = m_drops[0] != 0;
    m_drops[0] = 0;
    const size_t held = m_queue.size();
    if (mode < 0) {
      taken = m_queue.back();
      m_queue.pop_back();
      if (held >= 2) forceBreak = true;
      released.assign(m_queue.begin(), m_queue.end());
      m_queue.clear();
    } else {
      taken = m_queue.front();
      if (mode == 0) {
        taken->AddRef();
      } else {
        m_queue.pop_front();
        if (mode >= 2) {
          if (held >= 2) ++m_drops[0];
          released.assign(m_queue.begin(), m_queue.end());
          m_queue.clear();
        }
      }
    }
    if (m_queue.empty()) ResetEvent(m_frameEvent);
    SetEvent(m_roomEvent);
  }
  for (IKXFrame* f : released) f->Release();
  if (clone) {
    CComPtr<IKFrame> copy;
    if (SUCCEEDED(FrameCloneViaFactory(taken, &copy, eKFC_Reference, static_cast<eKXCC>(0))) && copy)
      copy->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(&holder));
  } else {
    holder = taken;
  }
  taken->Release();
  // A failed clone hands out nothing, yet the frame was taken: the queue's
  // change and the consumed break mark stand.
  if (!holder) return true;
  if (forceBreak) {
    K_TIME t{};
    holder->KXTimeGet(&t);
    const INT32 flags = static_cast<INT32>(t.eFFlags) | eKFF_Break | eKFF_SkippedFrame;
    if (flags != static_cast<INT32>(t.eFFlags)) {
      t.eFFlags = static_cast<eKFrameFlags>(flags);
      holder->KXTimeSet(&t);
    }
  }
  return true;
}

void KReader::FrameEventResetIfEmpty() {
  CritSecGuard g(m_lock.Section());
  if (m_queue.empty()) ResetEvent(m_frameEvent);
}

double KReader::OldestDelay() {
  IKXFrame* oldest = nullptr;
  {
    CritSecGuard g(m_lock.Section());
    if (m_queue.empty()) return -1;
    oldest = m_queue.front();
    oldest->AddRef();
  }
  INT size = 0;
  const LONGLONG stamp = StoreValueGet(oldest, kFrameCreationStamp, &size, 0);
  oldest->Release();
  if (stamp == 0) return 0;
  return static_cast<double>(LocalTimeGet() - stamp) / 10000.0;
}
