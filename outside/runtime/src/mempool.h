// Frame memory: reference-counted blocks handed out by a process-wide pool.
//
// Blocks are aligned to 64 bytes (to the page for blocks of 64 KiB and
// more). A released block goes back to the pool of its size class and is
// handed out again as it is: the pool never clears memory. Whoever needs
// zeros (silent audio, a cleared picture) writes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct IUnknown;

namespace kxrt {

class MemPool;

class MemBlock {
 public:
  uint8_t* Data() const { return data_; }
  // The bytes asked for when the block was handed out.
  size_t Size() const { return size_; }
  // The bytes the block really has (at least Size()).
  size_t Capacity() const { return capacity_; }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  bool IsShared() const { return refs_.load(std::memory_order_acquire) > 1; }
  // The object whose memory an outside block shows (a GPU frame's texture);
  // null for the pool's blocks.
  IUnknown* Owner() const { return owner_; }

 private:
  friend class MemPool;
  MemBlock() = default;
  IUnknown* owner_ = nullptr;  // referenced; released with the block
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  int sizeClass_ = -1;  // -1: not pooled
  std::atomic<int> refs_{0};
};

// A counted reference to a block.
class BlockRef {
 public:
  BlockRef() = default;
  explicit BlockRef(MemBlock* adopted) : b_(adopted) {}
  BlockRef(const BlockRef& o) : b_(o.b_) {
    if (b_) b_->AddRef();
  }
  BlockRef(BlockRef&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  BlockRef& operator=(const BlockRef& o) {
    if (o.b_) o.b_->AddRef();
    reset();
    b_ = o.b_;
    return *this;
  }
  BlockRef& operator=(BlockRef&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  ~BlockRef() { reset(); }
  void reset() {
    if (b_) b_->Release();
    b_ = nullptr;
  }
  MemBlock* get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  uint8_t* data() const { return b_ ? b_->Data() : nullptr; }
  size_t size() const { return b_ ? b_->Size() : 0; }

 private:
  MemBlock* b_ = nullptr;
};

class MemPool {
 public:
  // The largest block the pool hands out (2 GiB, the most a 32-bit byte
  // count of the frame interfaces can describe).
  static constexpr size_t kMaxBlock = size_t{1} << 31;
  // At most this many idle blocks are kept per size class, and at most
  // kMaxIdleBytes in all; blocks released beyond that are freed.
  static constexpr size_t kMaxIdlePerClass = 64;
  static constexpr size_t kMaxIdleBytes = size_t{1} << 30;

  static MemPool& Instance();

  // A block of at least `bytes` bytes with one reference, or an empty
  // reference when memory runs out or the size is beyond kMaxBlock.
  BlockRef Alloc(size_t bytes);
  // A block over memory the pool does not own: `owner` (referenced here)
  // keeps it alive and is released with the block's last reference.
  static BlockRef Wrap(uint8_t* data, size_t bytes, IUnknown* owner);

  // Frees every idle block.
  void Trim();

  struct Stats {
    size_t idleBlocks;
    size_t idleBytes;
    uint64_t reused;   // allocations served from idle blocks
    uint64_t fresh;    // allocations that took new memory
  };
  Stats StatsGet();

  static size_t ClassSize(size_t bytes, int* index);

 private:
  friend class MemBlock;
  MemPool();
  ~MemPool();
  void Return(MemBlock* b);
  struct Impl;
  Impl* impl_;
};

}  // namespace kxrt
