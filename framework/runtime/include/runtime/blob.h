// Memory blocks: CBLOBHolder<Alloc>, a reference-counted byte block with a
// used size and a capacity, over one of four allocators (task memory, the
// process heap, array new, virtual memory); and the bulk copy routine.
//
// Used size and capacity are 32-bit; every size is computed in 64 bits and a
// block that would need 4 GiB or more is refused like a failed allocation.
// Nothing here locks: the owner of a block serialises access to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <windows.h>

#include "runtime/autoobj.h"

// ---------------------------------------------------------------------------
// Allocators. Allocate takes the wanted capacity, may raise it, and returns
// null (capacity 0) on failure; Free takes what Allocate gave.
// ---------------------------------------------------------------------------

// COM task memory; 0 bytes gives no block.
struct CCoTaskAlloc {
  static BYTE* Allocate(uint64_t bytes, uint32_t& capacity);
  static void Free(BYTE* data, uint32_t capacity);
};

// Process heap, data 16-byte aligned: the two bytes before the data hold its
// distance from the start of the heap block. Blocks of 64 KiB and more start
// their data in 64-byte steps within a page, one step further for each (so
// that blocks used side by side do not share cache sets). 0 bytes gives no
// block.
struct CHeapAlloc {
  static BYTE* Allocate(uint64_t bytes, uint32_t& capacity);
  static void Free(BYTE* data, uint32_t capacity);
};

// Array new.
struct CNewAlloc {
  static BYTE* Allocate(uint64_t bytes, uint32_t& capacity);
  static void Free(BYTE* data, uint32_t capacity);
};

// Committed read/write pages; the capacity is rounded up to whole pages of
// 4096 bytes. 0 bytes gives no block.
struct CVirtualAlloc {
  static BYTE* Allocate(uint64_t bytes, uint32_t& capacity);
  static void Free(BYTE* data, uint32_t capacity);
};

// ---------------------------------------------------------------------------
// Bulk copy
// ---------------------------------------------------------------------------

// Copies `length` bytes. Copies of at least MemCopyStreamThreshold() bytes
// send their whole 16-byte blocks with cache-bypassing stores to a 16-byte
// aligned destination; smaller ones stay in the cache for their reader. The
// ranges must not overlap.
void MemCopyAligned(void* destination, const void* source, size_t length);
// The size from which MemCopyAligned streams: half the last-level cache (a
// copy whose source and target fill the cache only pushes its reader's data
// out), but at most kMemCopyStreamCeiling: virtual machines report shared
// caches of hundreds of MiB (the test machines, whose copies fall out of the
// cache from 16 MiB on, report 384 and 480 MiB), so half of the reported size
// would keep every frame copy off the streaming path. Unknown cache sizes (0 or below)
// give the ceiling.
inline constexpr size_t kMemCopyStreamCeiling = size_t{16} << 20;
size_t MemCopyStreamThresholdFor(long lastLevelCacheBytes);
// The threshold of this machine, read once.
size_t MemCopyStreamThreshold();
// The same; returns true.
inline bool MemCopyFast(void* destination, const void* source, size_t length) {
  MemCopyAligned(destination, source, length);
  return true;
}

// ---------------------------------------------------------------------------
// The block
// ---------------------------------------------------------------------------

// A block of task memory handed from one owner to another (a decoded
// picture's pixels): its size in bytes and its address.
struct BlobBlock {
  uint32_t size = 0;
  BYTE* data = nullptr;
};

template <class TAlloc>
class CBLOBHolder : public AutoObjBase<CBLOBHolder<TAlloc>, IUnknown> {
 public:
  using Allocator = TAlloc;

  CBLOBHolder() = default;

  // A copy of another block's used bytes (task-memory blocks); empty when
  // the allocation fails.
  CBLOBHolder(const CBLOBHolder& other)
    requires std::is_same_v<TAlloc, CCoTaskAlloc>
      : AutoObjBase<CBLOBHolder<TAlloc>, IUnknown>() {
    if (other.used_ == 0) return;
    data_ = TAlloc::Allocate(other.used_, capacity_);
    if (!data_) return;
    std::memcpy(data_, other.data_, other.used_);
    used_ = other.used_;
  }

  // A block of `bytes` bytes (heap blocks): copied from `source`, or zeroed
  // when there is no source and `zeroFill` is set. Empty when the allocation
  // fails.
  CBLOBHolder(const void* source, uint32_t bytes, bool zeroFill)
    requires std::is_same_v<TAlloc, CHeapAlloc>
  {
    if (bytes == 0) return;
    data_ = TAlloc::Allocate(bytes, capacity_);
    if (!data_) return;
    used_ = bytes;
    if (source) std::memcpy(data_, source, bytes);
    else if (zeroFill) std::memset(data_, 0, bytes);
  }

  CBLOBHolder& operator=(const CBLOBHolder&) = delete;
  ~CBLOBHolder() override { TAlloc::Free(data_, capacity_); }

  BYTE* Data() const { return data_; }
  uint32_t SizeGet() const { return used_; }
  uint32_t CapacityGet() const { return capacity_; }

  // Sets the used size to n. S_FALSE when the capacity already holds n (the
  // content stays); otherwise a new block of capacity n (content not kept),
  // S_OK, or E_OUTOFMEMORY with the holder empty.
  HRESULT Resize(uint64_t n) {
    if (capacity_ >= n) {
      used_ = static_cast<uint32_t>(n);
      return S_FALSE;
    }
    Free();
    data_ = TAlloc::Allocate(n, capacity_);
    if (!data_) {
      Free();
      return E_OUTOFMEMORY;
    }
    used_ = static_cast<uint32_t>(n);
    return S_OK;
  }

  // Resize(n); with `fill` the n bytes are set to fillByte (virtual-memory
  // blocks: the whole capacity, so that work buffers are clean up to their
  // page end); a usedSize of 0 or more is then set with BlobSizeSet.
  // Returns Resize's result.
  HRESULT Alloc(uint64_t n, bool fill = false, BYTE fillByte = 0, int64_t usedSize = -1) {
    const HRESULT hr = Resize(n);
    if (FAILED(hr)) return hr;
    if constexpr (std::is_same_v<TAlloc, CVirtualAlloc>) {
      if (fill && capacity_) std::memset(data_, fillByte, capacity_);
    } else {
      if (fill && n) std::memset(data_, fillByte, n);
    }
    if (usedSize >= 0) BlobSizeSet(static_cast<uint64_t>(usedSize));
    return hr;
  }
  HRESULT BlobAlloc(uint64_t n, bool fill = false, BYTE fillByte = 0, int64_t usedSize = -1) {
    return Alloc(n, fill, fillByte, usedSize);
  }

  // E_INVALIDARG when n exceeds the capacity.
  HRESULT BlobSizeSet(uint64_t n) {
    if (n > capacity_) return E_INVALIDARG;
    used_ = static_cast<uint32_t>(n);
    return S_OK;
  }

  // data + offset when the offset is below the capacity, else null.
  BYTE* DataAt(uint64_t offset) const { return offset < capacity_ ? data_ + offset : nullptr; }
  BYTE* BlobDataAt(uint64_t offset) const { return DataAt(offset); }
  // Used bytes from the offset on; 0 past the used size.
  uint32_t SizeFrom(uint64_t offset) const { return offset > used_ ? 0 : static_cast<uint32_t>(used_ - offset); }
  bool HasData() const { return used_ != 0; }

  void Free() {
    TAlloc::Free(data_, capacity_);
    Reset();
  }
  // Forgets the block without freeing it (it was handed elsewhere).
  void Reset() {
    used_ = 0;
    data_ = nullptr;
    capacity_ = 0;
  }
  // Hands the block out (task-memory blocks): the caller frees it with the
  // allocator's free (CoTaskMemFree).
  BYTE* Detach(uint32_t* sizeOut)
    requires std::is_same_v<TAlloc, CCoTaskAlloc>
  {
    if (sizeOut) *sizeOut = used_;
    BYTE* data = data_;
    Reset();
    return data;
  }

  // Exchanges the blocks (and sizes) of two holders of one allocator.
  void Swap(CBLOBHolder& other) {
    std::swap(used_, other.used_);
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
  }

  // Takes over a block of task memory (task-memory blocks): the block held
  // so far is freed, the new one is owned from now on and freed like any
  // block of the holder's own. Used size and capacity become the block's
  // size, or 0 for a block without data (whatever size it names).
  CBLOBHolder& Attach(const BlobBlock& block)
    requires std::is_same_v<TAlloc, CCoTaskAlloc>
  {
    if (data_) TAlloc::Free(data_, capacity_);
    data_ = block.data;
    used_ = capacity_ = block.data ? block.size : 0;
    return *this;
  }

  // A byte queue whose first *consumed bytes have been read: makes room for
  // n live bytes. S_FALSE when the block already has room behind the
  // consumed prefix (which stays); otherwise the live bytes move to the
  // start (into a new block when the capacity is below n), *consumed becomes
  // 0 and the result is S_OK. E_OUTOFMEMORY empties the holder.
  HRESULT Compact(uint64_t n, uint32_t* consumed = nullptr) {
    const uint64_t u = used_;
    const uint64_t c = consumed ? std::min<uint64_t>(*consumed, u) : 0;
    const uint64_t live = u - c;
    if (capacity_ >= n + c && n != 0 && live != 0) {
      used_ = static_cast<uint32_t>(n + c);
      return S_FALSE;
    }
    if (capacity_ < n) {
      uint32_t capacity = 0;
      BYTE* block = TAlloc::Allocate(n, capacity);
      if (!block) {
        Free();
        return E_OUTOFMEMORY;
      }
      if (live) std::memcpy(block, data_ + c, live);
      TAlloc::Free(data_, capacity_);
      data_ = block;
      capacity_ = capacity;
    } else if (live && c) {
      std::memmove(data_, data_ + c, live);
    }
    used_ = static_cast<uint32_t>(n);
    if (consumed) *consumed = 0;
    return S_OK;
  }

  // Compact, then (unless it failed or fill is clear) the bytes that became
  // live beyond the previous live data are set to fillByte.
  HRESULT CompactFill(uint64_t n, bool fill, BYTE fillByte, uint32_t* consumed = nullptr) {
    const uint64_t u = used_;
    const uint64_t c = consumed ? std::min<uint64_t>(*consumed, u) : 0;
    const HRESULT hr = Compact(n, consumed);
    if (FAILED(hr) || !fill) return hr;
    const uint64_t from = hr == S_OK ? u - c : u;
    if (used_ > from) std::memset(data_ + from, fillByte, used_ - from);
    return hr;
  }

  // Adds n bytes after the used size, copied from source or zeros. When the
  // block is short, the queue is compacted first (dropping the consumed
  // prefix; *consumed becomes 0) and grown by at least minGrow bytes. After
  // a failed growth the holder is empty and nothing is added.
  void Append(const void* source, uint64_t n, uint32_t* consumed = nullptr, uint64_t minGrow = 0) {
    if (n == 0) return;
    if (capacity_ < static_cast<uint64_t>(used_) + n) {
      const uint64_t u = used_;
      const uint64_t c = consumed ? std::min<uint64_t>(*consumed, u) : 0;
      CompactFill(u + std::max(n, minGrow) - c, false, 0, consumed);
      BlobSizeSet(u - c);
      if (consumed) *consumed = 0;
    }
    const uint64_t count = std::min<uint64_t>(n, capacity_ - used_);
    if (count == 0) return;
    if (source) std::memcpy(data_ + used_, source, count);
    else std::memset(data_ + used_, 0, count);
    used_ += static_cast<uint32_t>(count);
  }

  // Copies count bytes to data + offset, cut at the used size.
  void BlobWriteAt(const void* source, uint64_t count, uint64_t offset) {
    if (offset >= used_ || !source) return;
    std::memcpy(data_ + offset, source, std::min<uint64_t>(count, used_ - offset));
  }

  // Sets bytes to value from the offset (cut to the used size): count bytes
  // (cut to the used size), or all of them for a negative count.
  void FillRange(BYTE value, uint64_t offset, int64_t count = -1) {
    const uint64_t start = std::min<uint64_t>(offset, used_);
    uint64_t n = used_ - start;
    if (count >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(count));
    if (n) std::memset(data_ + start, value, n);
  }

 private:
  uint32_t used_ = 0;
  BYTE* data_ = nullptr;
  uint32_t capacity_ = 0;
};

// Reads a whole stream into a block (array-new blocks). E_POINTER for no
// stream; E_OUTOFMEMORY for a stream of 4 GiB or more or when the block
// cannot be had; otherwise the first failing step's result. A short read
// leaves the used size at the bytes read (and gives the read's S_FALSE).
template <class Stream>
HRESULT BlobFromStream(CBLOBHolder<CNewAlloc>& holder, Stream* stream) {
  if (!stream) return E_POINTER;
  constexpr DWORD kSeekSet = 0;  // STREAM_SEEK_SET
  constexpr DWORD kSeekEnd = 2;  // STREAM_SEEK_END
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  HRESULT hr = stream->Seek(zero, kSeekEnd, &end);
  if (FAILED(hr)) return hr;
  if (end.QuadPart >= 0x100000000ull) return E_OUTOFMEMORY;
  hr = holder.Resize(end.QuadPart);
  if (FAILED(hr)) return hr;
  hr = stream->Seek(zero, kSeekSet, nullptr);
  if (FAILED(hr)) return hr;
  ULONG read = 0;
  hr = stream->Read(holder.Data(), static_cast<ULONG>(end.QuadPart), &read);
  if (FAILED(hr)) return hr;
  if (read < end.QuadPart) {
    holder.BlobSizeSet(read);
    return S_FALSE;
  }
  return S_OK;
}
