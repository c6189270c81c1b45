// The caption queue: push with its drop policy and XDS repair, pop, clear.
#include "transport/captionqueue.h"

#include <cstring>

#include <runtime/frameaccess.h>

uint32_t FrameCea608WordGet(IUnknown* frame) {
  CComQIPtr<IKXFrame> x(frame);
  if (!x) return kCea608Null;
  CComBSTR name(u"C608");
  INT size = 0;
  LONGLONG value = 0;
  if (x->KXDataGet(name, &size, &value) != S_OK || size < 4 || value == 0) return kCea608Null;
  uint8_t bytes[4];
  std::memcpy(bytes, reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), 4);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

int CaptionQueue::CaptionQueuePush(IUnknown* frame, int limit) {
  CComQIPtr<IKXFrame> x(frame);
  if (!x) return 0;
  KX_FRAME_INFO info{};
  x->KXAllGet(&info);
  if (info.nDataCount <= 0 && info.nObjCount <= 0 && info.nStrCount <= 0) return 0;
  uint32_t word = FrameCea608WordGet(frame);
  // A packet cut by a drop is ended; a field-2 XDS code starts or continues
  // one and ends the repair.
  if (dropping_ && !Cea608IsXdsControl(word)) word = (word & 0xFFFFu) | kCea608XdsEnd;
  else dropping_ = false;
  CComPtr<IKXFrame> clone;
  x->KXClone(&clone, eKFC_Props, eKXCC_Default);
  const bool fieldOne = Cea608HasData(word, true);
  CritSecGuard g(lock_.Section());
  const int n = static_cast<int>(entries_.size());
  bool drop = n > 2 * limit || (n > limit && !fieldOne);
  if (!drop && n > 3 && !fieldOne && !Cea608HasData(entries_.back().second, true)) drop = true;
  if (drop) {
    dropping_ = true;
    return n;
  }
  CComPtr<IUnknown> held(clone);
  entries_.emplace_back(std::move(held), word);
  return n + 1;
}

bool CaptionQueue::CaptionQueuePop(IUnknown* outgoing, bool remove) {
  CComPtr<IUnknown> front;
  {
    CritSecGuard g(lock_.Section());
    if (entries_.empty()) return false;
    front = entries_.front().first;
    if (remove) entries_.pop_front();
  }
  if (outgoing) FrameSideDataCopy(front, outgoing);
  return true;
}

void CaptionQueue::LockedQueueClear() {
  std::deque<std::pair<CComPtr<IUnknown>, uint32_t>> gone;
  {
    CritSecGuard g(lock_.Section());
    gone.swap(entries_);
  }
}

int CaptionQueue::CountGet() {
  CritSecGuard g(lock_.Section());
  return static_cast<int>(entries_.size());
}

uint32_t CaptionQueue::WordAt(int index) {
  CritSecGuard g(lock_.Section());
  if (index < 0 || index >= static_cast<int>(entries_.size())) return kCea608Null;
  return entries_[static_cast<size_t>(index)].second;
}
