// KChannelsBuffer: planar audio, one byte block per channel with a common
// read offset. It counts bytes and knows nothing of sample formats; its
// users decide the sample size (2 for 16-bit audio, 4 for everything else).
//
// Storage: each channel is a CBLOBHolder<CHeapAlloc> (data 16-byte
// aligned). All channels have the same used size and capacity; 0 <= read
// offset <= used <= capacity. Growth past the capacity asks for
// (needed + 0xBFFFF) & ~0x7FFFF bytes (whole 512 KiB with at least 256 KiB
// headroom), computed in 64 bits; the capacity never shrinks except by
// ChannelsBufferFree. So a buffer fed and read at a steady rate stops
// allocating once it has grown: appends and reads move offsets, and unread
// data moves to the block start only when a block would overflow.
//
// Limits: at most 128 channels; byte counts are 64-bit and anything above
// 2^31 - 1 bytes per channel is refused (E_INVALIDARG, nothing changed). A
// channel index outside the buffer resolves to a zeroed scratch block as
// long as one channel's unread data: it reads as silence and absorbs writes.
//
// Locking: every operation takes the buffer's critical section (recursive),
// so one buffer may be used from several threads; names ending in _I expect
// the caller to hold it. Pointers handed out (data pointers, the pointer
// table) stay valid until the next operation that reallocates or compacts;
// users keep the buffer locked, or own it alone, while they use them.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

#include "runtime/autoobj.h"
#include "runtime/blob.h"
#include "runtime/holders.h"
#include "runtime/synchro.h"

class KChannelsBuffer : public AutoObjBase<KChannelsBuffer, IUnknown> {
 public:
  static constexpr int kMaxChannels = 128;
  static constexpr int64_t kMaxChannelBytes = 0x7FFFFFFF;
  using Block = CBLOBHolder<CHeapAlloc>;

  KChannelsBuffer();
  ~KChannelsBuffer() override;
  KChannelsBuffer(const KChannelsBuffer&) = delete;
  KChannelsBuffer& operator=(const KChannelsBuffer&) = delete;

  // Sets the channel count (-1 keeps it), drops all content and gives every
  // channel `bytes` unread bytes (zeroed with `zero`). Capacity by the
  // growth rule, never below what channel 0 has.
  HRESULT Alloc(int64_t bytes, int channels = -1, bool zero = false);
  // Makes every channel's unread part exactly `bytes` long, keeping the
  // unread audio; grown bytes are zeroed with `zero`. Channels above a
  // smaller count are dropped; missing ones are added (silent).
  HRESULT Realloc(int64_t bytes, int channels = -1, bool zero = false);
  // Appends `bytes` bytes to every channel from sources[i] (silence for
  // i >= count or a null source). Without `anyCount`, count must equal the
  // channel count (else E_INVALIDARG, nothing changed).
  HRESULT AppendAudio(int count, const void* const* sources, int64_t bytes, bool anyCount = false);
  // bytes >= 0: consumes that many unread bytes (all of them when bytes >=
  // unread). bytes < 0: moves the read position back by -bytes, the bytes
  // moved over reading as silence (channels grow at the front where the
  // read offset does not reach). Returns bytes; 0 (and read offset 0) when
  // nothing is held or a backward move would pass the size limit.
  int64_t Move(int64_t bytes);
  // Unread bytes per channel (0 without channels); freeCapacity receives
  // capacity - read offset.
  uint32_t ChannelBytes(uint32_t* freeCapacity = nullptr);
  // Count cut to 0..128. New channels come empty, or with `allocate` and
  // storage present, with channel 0's capacity and used size, silent over
  // the unread range. 1 when no channel was added, 0 when some were, or
  // the allocation error (the buffer then freed).
  HRESULT SetChannelsCount_I(int channels, bool allocate);
  int GetChannelsCount();

  CRITICAL_SECTION& Section() { return lock_.Section(); }
  int32_t ReadOffsetGet() const { return readOffset_; }
  BYTE** PtrTable() { return ptrTable_; }

  // The channel's block (null outside); caller holds the lock.
  Block* BlockAt_I(int index) const {
    return index >= 0 && index < static_cast<int>(channels_.size()) ? channels_[index].AutoObjPtr() : nullptr;
  }

 private:
  friend BYTE* ChannelsBufferDataPtr(KChannelsBuffer* buffer, int index, int64_t byteOffset);
  friend BYTE** ChannelsBufferPtrTable(KChannelsBuffer* buffer, int64_t byteOffset, int first, int count);
  friend void ChannelsBufferFree(KChannelsBuffer* buffer);
  friend void ChannelsBufferReset(KChannelsBuffer* buffer);
  friend void ChannelsBufferSwap(KChannelsBuffer* a, KChannelsBuffer* b);
  friend HRESULT ChannelsBufferDiscard(KChannelsBuffer* buffer, int64_t byteOffset, int64_t byteCount, BYTE fill);

  CAutoCritSec lock_;
  BYTE* ptrTable_[kMaxChannels] = {};
  std::vector<CAutoObj<Block>> channels_;
  int32_t readOffset_ = 0;
  CBLOBHolder<CNewAlloc> scratch_;
};

// The growth rule: (needed + 0xBFFFF) & ~0x7FFFF.
inline int64_t ChannelsBufferGrowth(int64_t needed) { return (needed + 0xBFFFF) & ~int64_t{0x7FFFF}; }

// The channel's unread data plus the byte offset (null past its capacity);
// for an index outside the buffer the zeroed scratch block (offset ignored).
BYTE* ChannelsBufferDataPtr(KChannelsBuffer* buffer, int index, int64_t byteOffset);
// Releases every channel and the scratch block; no channels afterwards.
void ChannelsBufferFree(KChannelsBuffer* buffer);
// Every channel's used size and the read offset to 0; storage kept.
void ChannelsBufferReset(KChannelsBuffer* buffer);
// SetChannelsCount_I with `allocate`, under the lock.
HRESULT SetChannelsCount(KChannelsBuffer* buffer, int channels);
// Exchanges the channels and read offsets of two buffers.
void ChannelsBufferSwap(KChannelsBuffer* a, KChannelsBuffer* b);

// The pointer table (128 entries, cleared first) with the data pointers of
// channels first .. first+count-1 (count < 0: all channels from first) at
// the byte offset; returned until the next table call.
BYTE** ChannelsBufferPtrTable(KChannelsBuffer* buffer, int64_t byteOffset, int first = 0, int count = -1);
// The table from an index list (empty: all channels), at most 128 entries.
BYTE** ChannelsBufferPtrsFromList(KChannelsBuffer* buffer, const std::vector<int>& list, int64_t byteOffset);
inline BYTE** ChannelsBufferPointersFromList(KChannelsBuffer* buffer, const std::vector<int>& list,
                                            int64_t byteOffset) {
  return ChannelsBufferPtrsFromList(buffer, list, byteOffset);
}
// The table of the channels a channel-list text names (parsed against the
// buffer's channel count); null when it names none. *count receives the
// number of entries.
BYTE** ChannelsBufferPtrsByList(KChannelsBuffer* buffer, const OLECHAR* text, int* count, int64_t byteOffset);
inline BYTE** ChannelsByListText(KChannelsBuffer* buffer, const OLECHAR* text, int* count, int64_t byteOffset) {
  return ChannelsBufferPtrsByList(buffer, text, count, byteOffset);
}

// Channel lists: indices in a text (characters other than digits and '-'
// separate; 0x hexadecimal and leading-0 octal; a part after '.' is
// skipped; numbers beyond the int range stay at its ends). An empty or
// missing text, or one without numbers, means 0 .. count-1. -1 for count <=
// 0; otherwise the number of entries, with *highest (optional) the largest
// (0 when all are negative).
int ChannelListParse(int count, const OLECHAR* text, std::vector<int>& list, int* highest = nullptr);

// Copies between two buffers, the source locked during the copy; the
// destination is Alloc'ed with the source's unread samples for firstDst +
// count channels (count 0: all source channels), zeroed when firstDst > 0.
// 16-bit to float (x 2^-15) and float to 16-bit (x 2^15, rounded,
// saturated); the plain copy cut to byteLimit (<= 0: none).
void ChannelsBuffer16To32f(KChannelsBuffer* src, KChannelsBuffer* dst, int count = 0, int firstSrc = 0, int firstDst = 0);
void ChannelsBuffer32fTo16(KChannelsBuffer* src, KChannelsBuffer* dst, int count = 0, int firstSrc = 0, int firstDst = 0);
void ChannelsBufferCopyRange(KChannelsBuffer* src, KChannelsBuffer* dst, int count = 0, int firstSrc = 0,
                             int firstDst = 0, int64_t byteLimit = 0);

// Mixes the channels down to `target` with saturating 16-bit or float
// additions: to 1 channel everything into channel 0; from 3 channels
// channel 2 into 0 and 1; from 6 to 3 channel 3 into 2; from 6 to other
// counts channels 2 and 3 into 0 and 1, then channel i (from 4, or from 5
// when the target is 5) into i mod 2; from other counts channel i (from the
// target up) into i mod 2; then the count is cut. A target at or above the
// count (or nothing held) only sets the count. False for target <= 0.
// With `cut` false the additions are made and the channels kept (the
// caller reads the first `target`; nothing is freed or made again).
bool ChannelsBufferMixDown(KChannelsBuffer* buffer, int target, bool isFloat, bool cut = true);

// Removes byteCount bytes at byteOffset of every channel's unread data (the
// rest moves down); a negative count inserts -byteCount bytes of `fill`
// there instead (the rest moves up). E_INVALIDARG for an offset outside the
// unread data or a size past the limit.
HRESULT ChannelsBufferDiscard(KChannelsBuffer* buffer, int64_t byteOffset, int64_t byteCount, BYTE fill = 0);
