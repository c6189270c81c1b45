// The byte ring.
#include "runtime/ringbuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// An index moved on by at most the capacity, wrapped (no division: the
// ring's copies are short, and a division per step would show).
inline uint32_t RingIndexAdd(uint32_t index, uint64_t n, uint32_t capacity) {
  uint64_t i = uint64_t{index} + n;
  if (i >= capacity) i -= capacity;
  return static_cast<uint32_t>(i);
}

}  // namespace

CRingBuffer::~CRingBuffer() { std::free(data); }


void RingBufferClear(CRingBuffer* ring) {
  if (!ring) return;
  ring->readIndex = 0;
  ring->writeIndex = -1;
}

uint32_t RingBufferFillGet(const CRingBuffer* ring) {
  if (!ring || !ring->data || ring->writeIndex < 0) return 0;
  const uint32_t w = static_cast<uint32_t>(ring->writeIndex);
  if (ring->readIndex < w) return w - ring->readIndex;
  return w + ring->capacity - ring->readIndex;
}

bool RingBufferConsume(CRingBuffer* ring, size_t n, uint32_t* consumed) {
  if (consumed) *consumed = 0;
  if (!ring || !ring->data) return false;
  if (n == 0) return true;
  const uint32_t held = RingBufferFillGet(ring);
  if (n < held) {
    ring->readIndex = RingIndexAdd(ring->readIndex, n, ring->capacity);
    if (consumed) *consumed = static_cast<uint32_t>(n);
  } else {
    RingBufferClear(ring);
    if (consumed) *consumed = held;
  }
  return true;
}

uint32_t RingBufferRegions(const CRingBuffer* ring, size_t n, const BYTE** first, uint32_t* firstBytes,
                           const BYTE** second, uint32_t* secondBytes) {
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(n, RingBufferFillGet(ring)));
  const uint32_t a = count ? std::min(count, ring->capacity - ring->readIndex) : 0;
  if (first) *first = count ? ring->data + ring->readIndex : nullptr;
  if (firstBytes) *firstBytes = a;
  if (second) *second = count > a ? ring->data : nullptr;
  if (secondBytes) *secondBytes = count - a;
  return count;
}

bool RingBufferCopyOut(const CRingBuffer* ring, void* destination, size_t n, uint32_t* copied) {
  if (copied) *copied = 0;
  if (!ring || !ring->data || !destination) return false;
  const BYTE *p1, *p2;
  uint32_t n1, n2;
  const uint32_t count = RingBufferRegions(ring, n, &p1, &n1, &p2, &n2);
  if (n1) std::memcpy(destination, p1, n1);
  if (n2) std::memcpy(static_cast<BYTE*>(destination) + n1, p2, n2);
  if (copied) *copied = count;
  return true;
}

bool RingBufferRead(CRingBuffer* ring, void* destination, size_t n, uint32_t* read) {
  uint32_t copied = 0;
  if (read) *read = 0;
  if (!RingBufferCopyOut(ring, destination, n, &copied)) return false;
  RingBufferConsume(ring, copied);
  if (read) *read = copied;
  return true;
}

namespace {

bool WriteBytes(CRingBuffer* ring, const void* source, size_t n, uint32_t* written) {
  if (written) *written = 0;
  if (!ring || !ring->data || ring->capacity == 0) return false;
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(n, RingBufferFreeGet(ring)));
  if (count == 0) return true;
  const uint32_t w = ring->writeIndex < 0 ? ring->readIndex : static_cast<uint32_t>(ring->writeIndex);
  const uint32_t a = std::min(count, ring->capacity - w);
  if (source) {
    std::memcpy(ring->data + w, source, a);
    std::memcpy(ring->data, static_cast<const BYTE*>(source) + a, count - a);
  } else {
    std::memset(ring->data + w, 0, a);
    std::memset(ring->data, 0, count - a);
  }
  ring->writeIndex = static_cast<int32_t>(RingIndexAdd(w, count, ring->capacity));
  if (written) *written = count;
  return true;
}

}  // namespace

bool RingBufferWrite(CRingBuffer* ring, const void* source, size_t n, uint32_t* written) {
  if (!source) {
    if (written) *written = 0;
    return false;
  }
  return WriteBytes(ring, source, n, written);
}

bool RingBufferWriteSilence(CRingBuffer* ring, size_t n, uint32_t* written) {
  return WriteBytes(ring, nullptr, n, written);
}

bool RingBufferResize(CRingBuffer* ring, uint32_t capacity, bool force) {
  if (!ring || capacity > static_cast<uint32_t>(INT32_MAX)) return false;  // the write index is signed
  if (capacity == ring->capacity || (capacity < ring->capacity && !force)) return true;
  BYTE* fresh = capacity ? static_cast<BYTE*>(std::malloc(capacity)) : nullptr;
  if (capacity && !fresh) return false;
  uint32_t kept = 0;
  if (fresh) RingBufferCopyOut(ring, fresh, capacity, &kept);
  std::free(ring->data);
  ring->data = fresh;
  ring->capacity = capacity;
  ring->readIndex = 0;
  ring->writeIndex = kept == 0 ? -1 : static_cast<int32_t>(kept % capacity);
  return true;
}

// ---------------------------------------------------------------------------
// The overwriting write and the region access
// ---------------------------------------------------------------------------

namespace {

// Copies (or fills) n bytes into the storage at p, wrapping once.
void StoreBytes(CRingBuffer* ring, uint32_t p, const BYTE* data, int fill, uint32_t n) {
  const uint32_t d = std::min(n, ring->capacity - p);
  if (data) {
    std::memcpy(ring->data + p, data, d);
    std::memcpy(ring->data, data + d, n - d);
  } else {
    MemFillFast(ring->data + p, fill, d);
    MemFillFast(ring->data, fill, n - d);
  }
}

}  // namespace

bool CRingBuffer::Write(const void* source, bool fill128, uint32_t n, uint32_t* overwritten) {
  if (!data || n > capacity) return false;
  if (overwritten) *overwritten = 0;
  if (n == 0) return true;
  const bool wasEmpty = writeIndex < 0;
  const uint32_t held = RingBufferFillGet(this);
  const uint32_t p = wasEmpty ? 0 : static_cast<uint32_t>(writeIndex);
  if (wasEmpty) readIndex = 0;
  StoreBytes(this, p, static_cast<const BYTE*>(source), fill128 ? 128 : 0, n);
  const uint32_t w = RingIndexAdd(p, n, capacity);
  if (!wasEmpty && uint64_t{held} + n > capacity) {
    readIndex = w;  // the oldest bytes were overwritten: full
    if (overwritten) *overwritten = static_cast<uint32_t>(uint64_t{held} + n - capacity);
  }
  writeIndex = static_cast<int32_t>(w);
  return true;
}

bool CRingBuffer::WriteData(const void* source, uint32_t n, uint32_t* overwritten) {
  if (!source) return false;
  return Write(source, true, n, overwritten);
}

bool CRingBuffer::ReadRegions(uint32_t n, BYTE** first, uint32_t* firstBytes, BYTE** second,
                              uint32_t* secondBytes) const {
  if (!first || !firstBytes || !second || !secondBytes || !data) return false;
  const BYTE *p1, *p2;
  RingBufferRegions(this, n, &p1, firstBytes, &p2, secondBytes);
  *first = data + readIndex;
  *second = *secondBytes ? data : nullptr;
  return true;
}

bool CRingBuffer::Peek(void* destination, uint32_t n, uint32_t* copied) const {
  if (!destination) return false;
  if (copied) *copied = 0;
  if (n == 0) return true;
  return RingBufferCopyOut(this, destination, n, copied);
}

bool CRingBuffer::Resize(uint32_t size) {
  if (size == 0 || size > static_cast<uint32_t>(INT32_MAX)) return false;
  BYTE* fresh = static_cast<BYTE*>(std::realloc(data, size));
  if (!fresh) return false;
  data = fresh;
  capacity = size;
  RingBufferClear(this);
  return true;
}

bool CRingBuffer::ResizeKeep(uint32_t size, bool allowShrink) {
  if (size == 0) return false;
  if (size == capacity || (!allowShrink && capacity >= size)) return true;
  const uint32_t held = RingBufferFillGet(this);
  BYTE* kept = held ? static_cast<BYTE*>(std::malloc(held)) : nullptr;
  if (held && !kept) return false;
  if (held) Peek(kept, held);
  const bool resized = Resize(size);
  if (resized && held) WriteData(kept, std::min(held, size));
  std::free(kept);
  return resized;
}

bool CRingBuffer::Skip(uint32_t n, uint32_t* consumed) { return RingBufferConsume(this, n, consumed); }

// ---------------------------------------------------------------------------
// The time-positioned audio ring
// ---------------------------------------------------------------------------

CRingBufferEx::CRingBufferEx(uint32_t size) { RingBufferResize(this, size, true); }

bool CRingBufferEx::FormatSet(uint32_t milliseconds, const WAVEFORMATEX& fmt) {
  if (fmt.nBlockAlign == 0 || fmt.nSamplesPerSec == 0) return false;
  uint64_t bytes = uint64_t{milliseconds} * fmt.nAvgBytesPerSec / 1000;
  bytes -= bytes % fmt.nBlockAlign;
  if (bytes == 0 || bytes > static_cast<uint64_t>(INT32_MAX)) return false;
  if (!Resize(static_cast<uint32_t>(bytes))) return false;
  format = fmt;
  readPos = writePos = 0;
  return true;
}

void CRingBufferEx::Clear() {
  RingBufferClear(this);
  readPos = writePos = 0;
}

uint32_t CRingBufferEx::FreeBytes() const { return capacity - RingBufferFillGet(this); }

int64_t CRingBufferEx::TimeToSamples(LONGLONG t) const {
  const int64_t r = format.nSamplesPerSec;
  return (t / 10000000) * r + ((t % 10000000) * r) / 10000000;
}

LONGLONG CRingBufferEx::SamplesToTime(int64_t samples) const {
  const int64_t r = format.nSamplesPerSec;
  if (r == 0) return 0;
  return (samples / r) * 10000000 + ((samples % r) * 10000000) / r;
}

int64_t CRingBufferEx::OldestSamplePos() const {
  const uint32_t block = format.nBlockAlign ? format.nBlockAlign : 1;
  return writePos - RingBufferFillGet(this) / block;
}

uint32_t CRingBufferEx::WritableBytesAt(const LONGLONG* time) const {
  if (IsEmpty()) return capacity;
  const int64_t gap = time ? TimeToSamples(*time) - writePos : 0;
  const int64_t room = int64_t{FreeBytes()} - gap * format.nBlockAlign;
  return room > 0 ? static_cast<uint32_t>(std::min<int64_t>(room, capacity)) : 0;
}

void CRingBufferEx::DropOldest(int64_t samples) {
  const uint64_t bytes = static_cast<uint64_t>(samples) * format.nBlockAlign;
  if (bytes >= RingBufferFillGet(this)) RingBufferClear(this);
  else RingBufferConsume(this, static_cast<size_t>(bytes));
}

bool CRingBufferEx::SeekWrite(LONGLONG time) {
  const int64_t p = TimeToSamples(time);
  if (IsEmpty()) {
    readPos = writePos = p;
    return false;
  }
  if (!HasFormat()) return false;
  const int64_t gap = p - writePos;
  if (gap <= kTolerance) return false;
  const int64_t frames = capacity / format.nBlockAlign;
  if (gap < frames) Write(nullptr, SilenceByte() == 128, static_cast<uint32_t>(gap * format.nBlockAlign));
  else RingBufferClear(this);
  writePos = p;
  return true;
}

bool CRingBufferEx::WriteAtPos(int64_t p, const void* data, uint32_t bytes, uint32_t* written) {
  if (written) *written = 0;
  if (!HasFormat()) return false;
  const uint32_t block = format.nBlockAlign;
  bytes -= bytes % block;
  const BYTE* src = static_cast<const BYTE*>(data);
  if (IsEmpty()) {
    readPos = writePos = p;
  } else if (p - writePos > kTolerance) {
    const int64_t gap = p - writePos;
    const int64_t frames = capacity / block;
    if (gap < frames) {
      Write(nullptr, SilenceByte() == 128, static_cast<uint32_t>(gap * block));
      if (written) *written += static_cast<uint32_t>(gap * block);
    } else {
      RingBufferClear(this);
    }
    writePos = p;
  } else if (writePos - p > kTolerance) {
    const uint64_t cut = std::min<uint64_t>(bytes, static_cast<uint64_t>(writePos - p) * block);
    bytes -= static_cast<uint32_t>(cut);
    if (src) src += cut;
    if (written) *written += static_cast<uint32_t>(cut);  // dropped audio counts as written
    if (bytes == 0) return true;
  }
  if (bytes == 0) return true;
  if (!Write(src, SilenceByte() == 128, bytes)) return false;
  writePos += bytes / block;
  if (written) *written += bytes;
  return true;
}

bool CRingBufferEx::WriteAt(const LONGLONG* time, const void* data, uint32_t bytes, uint32_t* written) {
  return WriteAtPos(time ? TimeToSamples(*time) : writePos, data, bytes, written);
}

void CRingBufferEx::ReadAtPos(int64_t r, void* buffer, uint32_t bytes) {
  BYTE* out = static_cast<BYTE*>(buffer);
  const uint32_t block = format.nBlockAlign ? format.nBlockAlign : 1;
  const int silence = SilenceByte();
  if (!IsEmpty()) {
    const int64_t oldest = OldestSamplePos();
    if (oldest - r > kTolerance) {
      const uint64_t lead = std::min<uint64_t>(bytes, static_cast<uint64_t>(oldest - r) * block);
      std::memset(out, silence, static_cast<size_t>(lead));
      out += lead;
      bytes -= static_cast<uint32_t>(lead);
      if (bytes == 0) return;
    } else if (r - oldest > kTolerance) {
      const int64_t behind = r - oldest;
      if (static_cast<uint64_t>(behind) * block >= RingBufferFillGet(this)) {
        RingBufferClear(this);
        readPos = writePos = r;
      } else {
        DropOldest(behind);
      }
    }
  }
  uint32_t copied = 0;
  if (!IsEmpty()) Peek(out, bytes, &copied);
  if (copied < bytes) std::memset(out + copied, silence, bytes - copied);
}

void CRingBufferEx::ReadAt(const LONGLONG* time, void* buffer, uint32_t bytes) {
  ReadAtPos(time ? TimeToSamples(*time) : OldestSamplePos(), buffer, bytes);
}

void CRingBufferEx::AdvanceRead(uint32_t bytes) {
  const uint32_t block = format.nBlockAlign ? format.nBlockAlign : 1;
  readPos += bytes / block;
  if (IsEmpty()) return;
  const int64_t ahead = readPos - OldestSamplePos();
  if (ahead <= 16) return;
  if (static_cast<uint64_t>(ahead) * block >= RingBufferFillGet(this)) {
    RingBufferClear(this);
    writePos = readPos;
  } else {
    DropOldest(ahead);
  }
}

bool CRingBufferEx::ReadPlanar(BYTE* const* buffers, uint32_t samples) {
  int size;
  switch (format.wBitsPerSample) {
    case 8: size = 1; break;
    case 16: size = 2; break;
    case 20:
    case 24: size = 3; break;
    case 32: size = 4; break;
    default: return false;
  }
  const int channels = format.nChannels;
  const uint32_t block = format.nBlockAlign;
  if (!buffers || channels < 1 || block < static_cast<uint32_t>(channels * size)) return false;
  BYTE *p1 = nullptr, *p2 = nullptr;
  uint32_t n1 = 0, n2 = 0;
  const uint64_t want = std::min<uint64_t>(uint64_t{samples} * block, UINT32_MAX);
  if (!IsEmpty()) ReadRegions(static_cast<uint32_t>(want), &p1, &n1, &p2, &n2);
  const uint32_t held = (n1 + n2) / block;
  // A byte of the held stream, across the wrap.
  auto copy = [&](BYTE* to, uint64_t offset, int n) {
    for (int k = 0; k < n; ++k, ++offset) to[k] = offset < n1 ? p1[offset] : p2[offset - n1];
  };
  uint32_t s = 0;
  for (; s < held; ++s) {
    const uint64_t base = uint64_t{s} * block;
    if (base + block <= n1) {
      for (int c = 0; c < channels; ++c) std::memcpy(buffers[c] + size_t{s} * size, p1 + base + c * size, size);
    } else {
      for (int c = 0; c < channels; ++c) copy(buffers[c] + size_t{s} * size, base + c * size, size);
    }
  }
  const int silence = SilenceByte();
  for (; s < samples; ++s)
    for (int c = 0; c < channels; ++c) std::memset(buffers[c] + size_t{s} * size, silence, size);
  return true;
}

bool CRingBufferEx::ReadPlanarAtPos(int64_t r, BYTE* const* buffers, uint32_t samples) {
  if (!buffers) return false;
  uint32_t lead = 0;
  if (!IsEmpty()) {
    const int64_t oldest = OldestSamplePos();
    if (oldest - r > kTolerance) {
      lead = static_cast<uint32_t>(std::min<int64_t>(samples, oldest - r));
    } else if (r - oldest > kTolerance) {
      if (static_cast<uint64_t>(r - oldest) * format.nBlockAlign >= RingBufferFillGet(this)) {
        RingBufferClear(this);
        readPos = writePos = r;
      } else {
        DropOldest(r - oldest);
      }
    }
  }
  const int size = format.wBitsPerSample == 8 ? 1 : (format.wBitsPerSample == 16 ? 2 : (format.wBitsPerSample == 32 ? 4 : 3));
  if (lead) {
    BYTE* shifted[32];
    for (int c = 0; c < format.nChannels && c < 32; ++c) {
      std::memset(buffers[c], SilenceByte(), size_t{lead} * size);
      shifted[c] = buffers[c] + size_t{lead} * size;
    }
    return ReadPlanar(shifted, samples - lead);
  }
  return ReadPlanar(buffers, samples);
}

bool CRingBufferEx::ReadPlanarAt(const LONGLONG* time, BYTE* const* buffers, uint32_t samples) {
  return ReadPlanarAtPos(time ? TimeToSamples(*time) : OldestSamplePos(), buffers, samples);
}

uint32_t CRingBufferEx::BufferedBytesFromPos(int64_t position) const {
  if (IsEmpty() || writePos < position) return 0;
  return static_cast<uint32_t>(std::min<int64_t>((writePos - position) * format.nBlockAlign, UINT32_MAX));
}

uint32_t CRingBufferEx::BufferedBytesFrom(const LONGLONG* time) const {
  return BufferedBytesFromPos(time ? TimeToSamples(*time) : readPos);
}

bool CRingBufferEx::SkipTo(LONGLONG time) {
  const int64_t p = TimeToSamples(time);
  const uint32_t held = RingBufferFillGet(this);
  if (held == 0) {
    readPos = writePos = p;
    return true;
  }
  if (!HasFormat()) return false;
  const int64_t d = p - OldestSamplePos();
  if (d <= 16) return false;
  const uint64_t n = static_cast<uint64_t>(d) * format.nBlockAlign;
  if (n > held) {
    RingBufferClear(this);
    writePos = p;
  } else {
    RingBufferConsume(this, static_cast<size_t>(n));
  }
  return true;
}
