// CRingBuffer: a byte ring of a fixed capacity, reference counted like the
// other containers of the framework. The input pins of the sink filter keep
// their delay lines in it, the audio inputs of the packer their audio.
//
// The ring knows how many bytes it holds from its two indices: the write
// index is -1 while the ring is empty; read == write (not -1) means full.
// Two kinds of write: the member Write / WriteData overwrite the oldest
// bytes when the new ones do not fit (a delay line keeps the newest audio)
// and report how many they overwrote; the free RingBufferWrite takes only
// what fits and says how much. No lock: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <mmreg.h>
#include <windows.h>

#include "runtime/autoobj.h"

class CRingBuffer : public AutoObjBase<CRingBuffer, IUnknown> {
 public:
  CRingBuffer() = default;
  ~CRingBuffer() override;
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Appends n bytes: from data, or (null data) bytes of 128 with fill128,
  // else zeros. False, nothing changed, without storage or when n exceeds
  // the capacity. Bytes that do not fit overwrite the oldest ones (the read
  // index then moves to the new write index: the ring is full);
  // *overwritten (optional) receives their number.
  bool Write(const void* data, bool fill128, uint32_t n, uint32_t* overwritten = nullptr);
  // Write with data; false for null data.
  bool WriteData(const void* data, uint32_t n, uint32_t* overwritten = nullptr);
  // The oldest min(n, held) bytes as at most two pieces (the second the
  // start of the storage when they wrap); false for a null out-pointer or
  // without storage.
  bool ReadRegions(uint32_t n, BYTE** first, uint32_t* firstBytes, BYTE** second, uint32_t* secondBytes) const;
  // Copies the oldest min(n, held) bytes to destination without consuming
  // them; false for a null destination or without storage.
  bool Peek(void* destination, uint32_t n, uint32_t* copied = nullptr) const;
  // New storage of `size` bytes (realloc); the ring is emptied, also when the
  // size is unchanged. False, nothing changed, for 0, above 2^31 - 1 or when
  // the storage cannot be had.
  bool Resize(uint32_t size);
  // A new size keeping the held bytes (the oldest that fit). The same size,
  // or a smaller one without allowShrink, changes nothing (true).
  bool ResizeKeep(uint32_t size, bool allowShrink);
  // Drops up to n of the oldest bytes (RingBufferConsume).
  bool Skip(uint32_t n, uint32_t* consumed = nullptr);

  BYTE* data = nullptr;     // C heap, null until sized
  uint32_t capacity = 0;    // bytes
  uint32_t readIndex = 0;
  int32_t writeIndex = -1;  // -1: empty
};

// The time-positioned audio ring of the packer's audio inputs and the file
// sources: the byte ring holds whole sample frames of one wave format; the
// read and write positions are sample indexes on the audio's time line
// (time x rate / 10^7, truncated). Gaps and overlaps of up to 256 samples
// between a write and the audio held are ignored (written on); larger gaps
// become silence, larger overlaps are cut from the new audio. No lock: the
// owner serialises access.
class CRingBufferEx : public CRingBuffer {
 public:
  static constexpr int64_t kTolerance = 256;

  CRingBufferEx() = default;
  // A plain byte ring of that capacity, without a format.
  explicit CRingBufferEx(uint32_t capacity);

  int64_t readPos = 0;   // sample index of the read side (start position)
  int64_t writePos = 0;  // sample index just after the newest sample (end position)
  WAVEFORMATEX format{};

  // Positions 0, emptied, the format copied, the capacity ms x bytes per
  // second / 1000 (whole sample frames). False when the format has no
  // block size or rate, the capacity passes the limit or the storage cannot
  // be had (nothing changed then).
  bool FormatSet(uint32_t milliseconds, const WAVEFORMATEX& fmt);
  // Positions 0, emptied; format kept.
  void Clear();
  bool IsEmpty() const { return capacity == 0 || writeIndex < 0; }
  // Storage and a wave format with a block size and a rate: the sample
  // operations need all three (a plain byte ring has none of the format).
  bool HasFormat() const { return capacity != 0 && format.nBlockAlign != 0 && format.nSamplesPerSec != 0; }
  uint32_t FreeBytes() const;
  // The sample index of a time on this audio's rate (truncated).
  int64_t TimeToSamples(LONGLONG time) const;
  // The sample index of a sample index's time (inverse, truncated).
  LONGLONG SamplesToTime(int64_t samples) const;
  // end position - held bytes / block: the oldest sample held.
  int64_t OldestSamplePos() const;
  // Bytes a write at `time` (null: at the write position) can add without
  // overwriting: all of the capacity when empty, else the free bytes less
  // the gap from the write position to the time (at least 0).
  uint32_t WritableBytesAt(const LONGLONG* time) const;
  // Moves the write position to `time`: on an empty ring both positions go
  // there (false); a gap of more than 256 samples is filled with silence
  // (a gap longer than the capacity empties the ring) (true); else false.
  bool SeekWrite(LONGLONG time);
  // Writes `bytes` (null data: silence) at `time` (null: the write
  // position), as the class comment says. *written (optional) receives the
  // bytes written, silence included. False when the byte ring refuses.
  bool WriteAt(const LONGLONG* time, const void* data, uint32_t bytes, uint32_t* written = nullptr);
  // Copies `bytes` from `time` (null: the oldest sample) into buffer:
  // audio before the oldest sample held comes out as silence; audio held
  // before the time is dropped first; a shortfall is silence. Consumes
  // nothing else.
  void ReadAt(const LONGLONG* time, void* buffer, uint32_t bytes);
  // read position += bytes / block; held samples more than 16 before it are
  // dropped (the ring emptied, write = read, when fewer are held).
  void AdvanceRead(uint32_t bytes);
  // `samples` sample frames from the oldest held into one buffer per
  // channel (bytes of a sample copied as they are: 1, 2, 3 (20 and 24-bit)
  // or 4); missing frames are silence. False for other depths.
  bool ReadPlanar(BYTE* const* buffers, uint32_t samples);
  // ReadAt's positioning, silence for the part before the data, then
  // ReadPlanar for the rest.
  bool ReadPlanarAt(const LONGLONG* time, BYTE* const* buffers, uint32_t samples);
  // Bytes from `time` (null: the read position) to the write position; 0
  // when empty or when the time lies beyond it.
  uint32_t BufferedBytesFrom(const LONGLONG* time) const;
  uint32_t BytesAfter(const LONGLONG* time) const { return BufferedBytesFrom(time); }
  // Drops held audio up to `time`: an empty ring takes the time as both
  // positions (true); a lead of at most 16 samples, or a ring without a
  // format to measure samples by, drops nothing (false); else the samples
  // before the time go (true).
  bool SkipTo(LONGLONG time);
  uint32_t CapacityGet() const { return capacity; }

  // The same operations on sample indexes instead of times.
  void ReadAtPos(int64_t position, void* buffer, uint32_t bytes);
  bool ReadPlanarAtPos(int64_t position, BYTE* const* buffers, uint32_t samples);
  uint32_t BufferedBytesFromPos(int64_t position) const;
  bool WriteAtPos(int64_t position, const void* data, uint32_t bytes, uint32_t* written = nullptr);

 private:
  // Drops `samples` of the oldest held (all: emptied, write position kept).
  void DropOldest(int64_t samples);
  // Silence bytes of one sample (128 for 8-bit audio, else 0).
  int SilenceByte() const { return format.wBitsPerSample == 8 ? 128 : 0; }
};

// Read index 0, write index -1 (empty); the storage stays.
void RingBufferClear(CRingBuffer* ring);
// Bytes held: 0 without storage or when empty; write - read when read <
// write; else write + capacity - read (capacity when read == write).
uint32_t RingBufferFillGet(const CRingBuffer* ring);
inline bool RingBufferIsEmpty(const CRingBuffer* ring) { return RingBufferFillGet(ring) == 0; }
inline uint32_t RingBufferCapacity(const CRingBuffer* ring) { return ring ? ring->capacity : 0; }
inline uint32_t RingBufferFreeGet(const CRingBuffer* ring) {
  return ring ? ring->capacity - RingBufferFillGet(ring) : 0;
}

// Drops up to n bytes from the read side. False without storage. n = 0
// drops nothing; n below the bytes held advances the read index (wrapping);
// otherwise the ring is emptied. *consumed (optional) receives the count.
bool RingBufferConsume(CRingBuffer* ring, size_t n, uint32_t* consumed = nullptr);

// The held bytes from the read index as at most two pieces (the second when
// they wrap), limited to n; the pieces stay valid until the next change.
// Returns the bytes described.
uint32_t RingBufferRegions(const CRingBuffer* ring, size_t n, const BYTE** first, uint32_t* firstBytes,
                           const BYTE** second, uint32_t* secondBytes);

// Copies up to n held bytes to destination without consuming them. False
// without storage or destination; *copied (optional) receives the count.
bool RingBufferCopyOut(const CRingBuffer* ring, void* destination, size_t n, uint32_t* copied = nullptr);
// CopyOut, then Consume of what was copied.
bool RingBufferRead(CRingBuffer* ring, void* destination, size_t n, uint32_t* read = nullptr);

// Appends up to n bytes (as many as are free). False without storage or
// for a null source; *written (optional) receives the count.
bool RingBufferWrite(CRingBuffer* ring, const void* source, size_t n, uint32_t* written = nullptr);
// The same with zero bytes.
bool RingBufferWriteSilence(CRingBuffer* ring, size_t n, uint32_t* written = nullptr);

// Gives the ring a new capacity keeping the bytes held (the oldest, as many
// as the new capacity takes). A capacity equal to the current one, or not
// larger without `force`, changes nothing (true). False, with the ring
// unchanged, when the storage cannot be had or the capacity passes 2^31 - 1.
bool RingBufferResize(CRingBuffer* ring, uint32_t capacity, bool force = false);

// memset with a result, for the ring's fills.
inline bool MemFillFast(void* destination, int value, size_t length) {
  std::memset(destination, value, length);
  return true;
}
