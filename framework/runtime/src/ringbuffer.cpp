// The byte ring.
#include "runtime/ringbuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

CRingBuffer::~CRingBuffer() { std::free(data); }

CRingBufferEx::CRingBufferEx(uint32_t capacity) { RingBufferResize(this, capacity, true); }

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
    ring->readIndex = static_cast<uint32_t>((uint64_t{ring->readIndex} + n) % ring->capacity);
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
  ring->writeIndex = static_cast<int32_t>((uint64_t{w} + count) % ring->capacity);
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
  const uint32_t w = static_cast<uint32_t>((uint64_t{p} + n) % capacity);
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
