// The reader's frame queue and process-local frames.
#include "object/reader.h"

#include <runtime/mediaformat.h>

#include "object/runtimeobject.h"

bool FrameIsDataOnlyByFormat(IKXFrame* frame) {
  if (!frame) return false;
  K_AV_PROPS props{};
  INT samples = 0;
  if (FAILED(frame->KXAVPropsGet(&props, &samples))) return false;
  return !VidPropsCheck(&props.vidProps, true) && !(AudPropsCheck(&props.audProps, true) && samples > 0);
}

KReader::KReader(int bufferCount, FrameDataOnlyTest dataOnly)
    : m_bufferCount(bufferCount < 1 ? 1 : bufferCount), m_dataOnly(dataOnly ? dataOnly : &FrameIsDataOnlyByFormat) {
  m_frameEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_roomEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

KReader::~KReader() {
  for (IKXFrame* f : m_queue) f->Release();
  if (m_frameEvent) CloseHandle(m_frameEvent);
  if (m_roomEvent) CloseHandle(m_roomEvent);
}

int KReader::KReaderMediaCount() {
  CritSecGuard g(m_lock.Section());
  int n = 0;
  for (IKXFrame* f : m_queue) n += !m_dataOnly(f);
  return n;
}

IKXFrame* KReader::KReaderFrameTake() {
  CritSecGuard g(m_lock.Section());
  if (m_queue.empty()) return nullptr;
  IKXFrame* f = m_queue.front();
  m_queue.pop_front();
  return f;
}

size_t KReader::KReaderQueueSize() {
  CritSecGuard g(m_lock.Section());
  return m_queue.size();
}

bool KReaderFramePut(KReader& reader, IKXFrame* frame, BYTE* dropped) {
  if (!frame) return false;
  frame->AddRef();
  {
    CritSecGuard g(reader.m_lock.Section());
    reader.m_queue.push_back(frame);
  }
  if (reader.KReaderMediaCount() <= reader.m_bufferCount) {
    if (dropped) *dropped = 0;
  } else {
    InterlockedIncrement(&reader.m_drops[0]);
    InterlockedIncrement(&reader.m_drops[1]);
    IKXFrame* gone = nullptr;
    {
      CritSecGuard g(reader.m_lock.Section());
      for (auto it = reader.m_queue.begin(); it != reader.m_queue.end(); ++it) {
        if (!reader.m_dataOnly(*it)) {
          gone = *it;
          reader.m_queue.erase(it);
          break;
        }
      }
    }
    if (gone) gone->Release();
    if (dropped) *dropped = 1;
  }
  SetEvent(reader.m_frameEvent);
  if (reader.KReaderMediaCount() >= reader.m_bufferCount) ResetEvent(reader.m_roomEvent);
  return true;
}

bool KReader::FramePut(IKXFrame* frame, BYTE* dropped) { return KReaderFramePut(*this, frame, dropped); }
