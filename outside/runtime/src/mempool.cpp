// The frame memory pool: size classes with idle lists.
#include "mempool.h"

#include <unknwn.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace kxrt {

namespace {

constexpr size_t kSmallLimit = 4096;
constexpr int kSmallClasses = kSmallLimit / 64;      // 64, 128, ... 4096
constexpr int kLargeClasses = (31 - 12) * 4;         // four steps per octave up to 2^31
constexpr int kClassCount = kSmallClasses + kLargeClasses;
constexpr size_t kPageAlignFrom = 64 * 1024;

int BitWidth(size_t v) { return v ? 64 - __builtin_clzll(static_cast<unsigned long long>(v)) : 0; }

}  // namespace

struct MemPool::Impl {
  struct Cls {
    std::mutex m;
    std::vector<MemBlock*> idle;
  };
  Cls classes[kClassCount];
  std::atomic<size_t> idleBytes{0};
  std::atomic<size_t> idleBlocks{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<uint64_t> fresh{0};
};

size_t MemPool::ClassSize(size_t bytes, int* index) {
  if (bytes == 0) bytes = 1;
  if (bytes <= kSmallLimit) {
    const size_t s = (bytes + 63) & ~size_t{63};
    if (index) *index = static_cast<int>(s / 64) - 1;
    return s;
  }
  const int e = BitWidth(bytes - 1) - 1;  // 2^e <= bytes - 1 < 2^(e+1)
  const size_t base = size_t{1} << e;
  const size_t step = base / 4;
  const size_t m = (bytes - base + step - 1) / step;  // 1 .. 4
  if (index) *index = kSmallClasses + (e - 12) * 4 + static_cast<int>(m) - 1;
  return base + m * step;
}

MemPool::MemPool() : impl_(new Impl) {}
MemPool::~MemPool() = default;  // never runs: the pool lives for the process

MemPool& MemPool::Instance() {
  // Deliberately never destroyed: frames may be released by threads that
  // outlive static destruction.
  static MemPool* pool = new MemPool;
  return *pool;
}

BlockRef MemPool::Alloc(size_t bytes) {
  if (bytes > kMaxBlock) return BlockRef();
  int index = -1;
  const size_t cap = ClassSize(bytes, &index);
  Impl::Cls& c = impl_->classes[index];
  MemBlock* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (!c.idle.empty()) {
      b = c.idle.back();
      c.idle.pop_back();
    }
  }
  if (b) {
    impl_->idleBytes.fetch_sub(b->capacity_, std::memory_order_relaxed);
    impl_->idleBlocks.fetch_sub(1, std::memory_order_relaxed);
    impl_->reused.fetch_add(1, std::memory_order_relaxed);
  } else {
    void* mem = nullptr;
    const size_t align = cap >= kPageAlignFrom ? 4096 : 64;
    if (posix_memalign(&mem, align, cap) != 0) return BlockRef();
    b = new (std::nothrow) MemBlock;
    if (!b) {
      free(mem);
      return BlockRef();
    }
    b->data_ = static_cast<uint8_t*>(mem);
    b->capacity_ = cap;
    b->sizeClass_ = index;
    impl_->fresh.fetch_add(1, std::memory_order_relaxed);
  }
  b->size_ = bytes;
  b->refs_.store(1, std::memory_order_relaxed);
  return BlockRef(b);
}

BlockRef MemPool::Wrap(uint8_t* data, size_t bytes, IUnknown* owner) {
  if (!owner || !data) return BlockRef();
  auto* b = new (std::nothrow) MemBlock;
  if (!b) return BlockRef();
  b->data_ = data;
  b->size_ = b->capacity_ = bytes;
  b->owner_ = owner;
  owner->AddRef();
  b->refs_.store(1, std::memory_order_relaxed);
  return BlockRef(b);
}

void MemPool::Return(MemBlock* b) {
  if (b->owner_) {
    // An outside block: its memory is its owner's.
    b->owner_->Release();
    delete b;
    return;
  }
  if (b->sizeClass_ >= 0 &&
      impl_->idleBytes.load(std::memory_order_relaxed) + b->capacity_ <= kMaxIdleBytes) {
    Impl::Cls& c = impl_->classes[b->sizeClass_];
    std::unique_lock<std::mutex> lock(c.m);
    if (c.idle.size() < kMaxIdlePerClass) {
      c.idle.push_back(b);
      lock.unlock();
      impl_->idleBytes.fetch_add(b->capacity_, std::memory_order_relaxed);
      impl_->idleBlocks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  free(b->data_);
  delete b;
}

void MemPool::Trim() {
  for (auto& c : impl_->classes) {
    std::vector<MemBlock*> idle;
    {
      std::lock_guard<std::mutex> lock(c.m);
      idle.swap(c.idle);
    }
    for (MemBlock* b : idle) {
      impl_->idleBytes.fetch_sub(b->capacity_, std::memory_order_relaxed);
      impl_->idleBlocks.fetch_sub(1, std::memory_order_relaxed);
      free(b->data_);
      delete b;
    }
  }
}

MemPool::Stats MemPool::StatsGet() {
  return Stats{impl_->idleBlocks.load(), impl_->idleBytes.load(), impl_->reused.load(), impl_->fresh.load()};
}

void MemBlock::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) MemPool::Instance().Return(this);
}

}  // namespace kxrt
