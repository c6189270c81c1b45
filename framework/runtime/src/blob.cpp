// Allocators of the memory blocks and the bulk copy routine.
#include "runtime/blob.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <objbase.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr uint64_t kMaxBlock = 0xFFFFFFFFull;
constexpr uint64_t kPage = 4096;
}  // namespace

BYTE* CCoTaskAlloc::Allocate(uint64_t bytes, uint32_t& capacity) {
  capacity = 0;
  if (bytes == 0 || bytes > kMaxBlock) return nullptr;
  auto* data = static_cast<BYTE*>(CoTaskMemAlloc(static_cast<SIZE_T>(bytes)));
  if (data) capacity = static_cast<uint32_t>(bytes);
  return data;
}

void CCoTaskAlloc::Free(BYTE* data, uint32_t) {
  if (data) CoTaskMemFree(data);
}

// Large blocks come page-aligned from the heap, and so would every block of
// a set allocated together (the channels of a planar buffer): a loop over
// several at once would meet in the same cache sets, each read or write
// evicting the others. Their data starts in 64-byte steps within a page
// instead, one step further for each large block.
namespace {
std::atomic<uint32_t> g_heapStagger{0};
constexpr uint64_t kStaggerFrom = 65536;
}  // namespace

BYTE* CHeapAlloc::Allocate(uint64_t bytes, uint32_t& capacity) {
  capacity = 0;
  if (bytes == 0 || bytes > kMaxBlock) return nullptr;
  const uint64_t stagger =
      bytes >= kStaggerFrom ? uint64_t{64} * (g_heapStagger.fetch_add(1, std::memory_order_relaxed) % 64) : 0;
  // Room for the alignment step (up to 17 bytes in), the distance and the
  // stagger.
  const uint64_t blockSize = (bytes + 31 + stagger) & ~uint64_t{7};
  auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(blockSize)));
  if (!block) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t aligned = ((start + 2 + 15) & ~uintptr_t{15}) + stagger;
  BYTE* data = block + (aligned - start);
  const auto distance = static_cast<uint16_t>(aligned - start);
  std::memcpy(data - 2, &distance, 2);
  capacity = static_cast<uint32_t>(bytes);
  return data;
}

void CHeapAlloc::Free(BYTE* data, uint32_t capacity) {
  if (!data || capacity == 0) return;
  uint16_t distance;
  std::memcpy(&distance, data - 2, 2);
  HeapFree(GetProcessHeap(), 0, data - distance);
}

BYTE* CNewAlloc::Allocate(uint64_t bytes, uint32_t& capacity) {
  capacity = 0;
  if (bytes > kMaxBlock) return nullptr;
  auto* data = new (std::nothrow) BYTE[static_cast<size_t>(bytes)];
  if (data) capacity = static_cast<uint32_t>(bytes);
  return data;
}

void CNewAlloc::Free(BYTE* data, uint32_t) { delete[] data; }

BYTE* CVirtualAlloc::Allocate(uint64_t bytes, uint32_t& capacity) {
  capacity = 0;
  const uint64_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
  if (bytes == 0 || rounded > kMaxBlock) return nullptr;
  auto* data = static_cast<BYTE*>(
      VirtualAlloc(nullptr, static_cast<SIZE_T>(rounded), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (data) capacity = static_cast<uint32_t>(rounded);
  return data;
}

void CVirtualAlloc::Free(BYTE* data, uint32_t capacity) {
  if (data && capacity) VirtualFree(data, 0, MEM_RELEASE);
}

size_t MemCopyStreamThresholdFor(long lastLevelCacheBytes) {
  if (lastLevelCacheBytes <= 0) return kMemCopyStreamCeiling;
  return std::min(static_cast<size_t>(lastLevelCacheBytes) / 2, kMemCopyStreamCeiling);
}

size_t MemCopyStreamThreshold() {
  static const size_t threshold = [] {
    long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (cache <= 0) cache = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    return MemCopyStreamThresholdFor(cache);
  }();
  return threshold;
}

void MemCopyAligned(void* destination, const void* source, size_t length) {
  auto* d = static_cast<BYTE*>(destination);
  auto* s = static_cast<const BYTE*>(source);
#if defined(__SSE2__)
  // Streaming stores pay off only for copies that would push the rest of the
  // cache out; a smaller copy stays in the cache for its reader and memcpy
  // is faster there.
  static const size_t kStreamFrom = MemCopyStreamThreshold();
  if (length < 128 || length < kStreamFrom) {
    std::memcpy(d, s, length);
    return;
  }
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  length -= head;
  size_t blocks = length / 16;
  // Four blocks per round keep the store buffers busy.
  for (; blocks >= 4; blocks -= 4, d += 64, s += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(s) + 1024, _MM_HINT_NTA);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  for (; blocks > 0; --blocks, d += 16, s += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  }
  // Streaming stores are weakly ordered: make them visible before the copy
  // is reported done.
  _mm_sfence();
  std::memcpy(d, s, length % 16);
#else
  std::memcpy(d, s, length);
#endif
}
