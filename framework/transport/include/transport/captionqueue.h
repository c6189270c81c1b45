// CaptionQueue: carries the named items of incoming frames (captions
// "C608"/"C708", ATSC "GA94", SCTE messages, any other named value, string
// or object) over to outgoing frames one to one where an object changes the
// frame cadence (the active converter; a composer stream).
//
// Producers push every frame they accept (CaptionQueuePush); the output side
// removes the caption items of each frame it sends and pops the front entry
// onto it (CaptionQueuePop), so each outgoing frame carries the side data of
// at most one incoming frame, in arrival order. When output runs slower than
// input the queue drops entries, keeping those with field-1 caption data the
// longest, and repairs the CEA-608 field-2 stream so that an XDS packet cut
// by a drop is ended with the XDS end code instead of running on.
//
// One pushing thread and one popping thread at a time; the lock guards the
// deque, `dropping` belongs to the pushing thread.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include <atlbase.h>
#include <runtime/synchro.h>
#include <typelib/frames.h>

// The CEA-608 word of no caption data (null bytes with odd parity).
inline constexpr uint32_t kCea608Null = 0x80808080u;
// The field-2 pair that ends an XDS packet: 0x0F 0x00 with parity bits.
inline constexpr uint32_t kCea608XdsEnd = 0x808F0000u;
// The limit every caller passes (entries with field-1 data wait up to twice
// as many).
inline constexpr int kCaptionQueueLimit = 128;

// Field-1 pair only, or both pairs, hold a bit other than parity.
inline bool Cea608HasData(uint32_t word, bool fieldOneOnly) {
  return fieldOneOnly ? (word | 0xFFFF8080u) != 0xFFFF8080u : (word | kCea608Null) != kCea608Null;
}
// The field-2 first byte (parity ignored) is an XDS start or continue code.
inline bool Cea608IsXdsControl(uint32_t word) {
  const uint32_t b = (word >> 16) & 0x7Fu;
  return b >= 1 && b <= 14;
}
// The CEA-608 word of a frame's "C608" item (little-endian, its first 4
// bytes); kCea608Null without the item or with fewer than 4 bytes.
uint32_t FrameCea608WordGet(IUnknown* frame);

class CaptionQueue {
 public:
  CaptionQueue() = default;
  ~CaptionQueue() { LockedQueueClear(); }
  CaptionQueue(const CaptionQueue&) = delete;
  CaptionQueue& operator=(const CaptionQueue&) = delete;

  // Queues a properties-only clone of the frame with its (repaired) CEA-608
  // word, or drops it (see captionqueue.cpp). Returns the number of entries
  // after the call; 0 for a frame without named items (nothing queued).
  int CaptionQueuePush(IUnknown* frame, int limit);
  // Copies every named item of the front entry onto `outgoing` and removes
  // the entry when `remove` is set; false for an empty queue.
  bool CaptionQueuePop(IUnknown* outgoing, bool remove);
  // Releases every waiting entry; `dropping` stays as it is.
  void LockedQueueClear();

  int CountGet();
  bool DroppingGet() const { return dropping_; }
  // The word of the entry at `index` (0 front); kCea608Null when none.
  uint32_t WordAt(int index);

 private:
  CAutoCritSec lock_;
  std::deque<std::pair<CComPtr<IUnknown>, uint32_t>> entries_;
  bool dropping_ = false;
};
