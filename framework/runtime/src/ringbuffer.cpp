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
