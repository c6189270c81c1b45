// Memory blocks over the four allocators, byte queues and the bulk copy.
#include "runtime/blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

template <class A>
struct Block {
  CBLOBHolder<A>* p = new CBLOBHolder<A>;
  Block() { p->AddRef(); }
  ~Block() { p->Release(); }
  CBLOBHolder<A>* operator->() { return p; }
};

void FillSequence(BYTE* data, size_t n, BYTE first = 0) {
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<BYTE>(first + i);
}

template <class A>
void CheckResizeRules() {
  Block<A> b;
  EXPECT_EQ(b->Resize(100), S_OK);
  const uint32_t capacity = b->CapacityGet();
  EXPECT_GE(capacity, 100u);
  FillSequence(b->Data(), 100);
  EXPECT_EQ(b->Resize(50), S_FALSE);  // within the capacity: content stays
  EXPECT_EQ(b->SizeGet(), 50u);
  EXPECT_EQ(b->Data()[49], 49);

  EXPECT_NE(b->DataAt(capacity - 1), nullptr);
  EXPECT_EQ(b->DataAt(capacity), nullptr);
  EXPECT_EQ(b->SizeFrom(20), 30u);
  EXPECT_EQ(b->SizeFrom(51), 0u);
  EXPECT_EQ(b->BlobSizeSet(capacity + 1), E_INVALIDARG);
  EXPECT_EQ(b->SizeGet(), 50u);
  EXPECT_EQ(b->BlobSizeSet(capacity), S_OK);

  EXPECT_EQ(b->Alloc(capacity + 1, true, 0xAB, 7), S_OK);
  EXPECT_EQ(b->SizeGet(), 7u);
  EXPECT_EQ(b->Data()[capacity], 0xAB);

  // Sizes of 4 GiB and more are refused and leave the block empty.
  EXPECT_EQ(b->Resize(0x100000000ull), E_OUTOFMEMORY);
  EXPECT_EQ(b->Data(), nullptr);
  EXPECT_EQ(b->CapacityGet(), 0u);
  EXPECT_EQ(b->SizeGet(), 0u);
}

// A fill covers the n bytes asked for; a virtual-memory block is filled up
// to its page end.
TEST(BlobHolder, AllocFillReach) {
  auto check = [](auto& b, uint32_t expectedBeyond) {
    ASSERT_EQ(b->Alloc(6000), S_OK);
    std::fill(b->Data(), b->Data() + b->CapacityGet(), BYTE{0x11});
    ASSERT_EQ(b->Alloc(5000, true, 0x22), S_FALSE);  // same block
    const uint32_t capacity = b->CapacityGet();
    uint32_t filled = 0;
    while (filled < capacity && b->Data()[filled] == 0x22) ++filled;
    EXPECT_EQ(filled, 5000u + expectedBeyond);
    for (uint32_t i = filled; i < capacity; ++i) ASSERT_EQ(b->Data()[i], 0x11) << i;
  };
  Block<CHeapAlloc> heap;
  check(heap, 0);
  Block<CNewAlloc> array;
  check(array, 0);
  Block<CVirtualAlloc> pages;
  check(pages, 8192 - 5000);
}

TEST(BlobHolder, ResizeAllocAndAccessorsOnEveryAllocator) {
  CheckResizeRules<CHeapAlloc>();
  CheckResizeRules<CNewAlloc>();
  CheckResizeRules<CVirtualAlloc>();
}

TEST(BlobHolder, AllocatorShapes) {
  // Heap blocks are 16-byte aligned whatever their size.
  for (uint32_t n : {1u, 3u, 15u, 16u, 17u, 1000u, 65537u}) {
    Block<CHeapAlloc> b;
    ASSERT_EQ(b->Resize(n), S_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->Data()) % 16, 0u) << n;
    EXPECT_EQ(b->CapacityGet(), n);
    std::memset(b->Data(), 0x5A, n);  // the whole capacity is usable
  }
  // Large heap blocks allocated together start in different 64-byte steps
  // of a page (not all at the page's start, where they would share cache
  // sets), still 16-byte aligned and usable to their end.
  {
    Block<CHeapAlloc> set[16];
    std::vector<uintptr_t> steps;
    for (auto& b : set) {
      ASSERT_EQ(b->Resize(1u << 19), S_OK);
      const auto at = reinterpret_cast<uintptr_t>(b->Data());
      EXPECT_EQ(at % 16, 0u);
      std::memset(b->Data(), 0x5A, b->CapacityGet());
      steps.push_back(at % 4096 / 64);
    }
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(std::unique(steps.begin(), steps.end()), steps.end()) << "two blocks start in the same step";
  }
  // Virtual blocks come in pages.
  Block<CVirtualAlloc> v;
  ASSERT_EQ(v->Resize(5000), S_OK);
  EXPECT_EQ(v->CapacityGet(), 8192u);
  EXPECT_EQ(v->SizeGet(), 5000u);
  // Zero bytes give no block.
  Block<CHeapAlloc> z;
  EXPECT_EQ(z->Resize(0), S_FALSE);
  EXPECT_EQ(z->Data(), nullptr);
}

TEST(BlobHolder, ConstructorsCopyDetach) {
  const BYTE bytes[5] = {1, 2, 3, 4, 5};
  auto* fromBytes = new CBLOBHolder<CHeapAlloc>(bytes, 5, false);
  fromBytes->AddRef();
  EXPECT_EQ(fromBytes->SizeGet(), 5u);
  EXPECT_EQ(std::memcmp(fromBytes->Data(), bytes, 5), 0);
  fromBytes->Release();

  auto* zeroed = new CBLOBHolder<CHeapAlloc>(nullptr, 9, true);
  zeroed->AddRef();
  EXPECT_EQ(std::count(zeroed->Data(), zeroed->Data() + 9, 0), 9);
  zeroed->Release();

  // Task-memory blocks copy their used bytes and hand the block out.
  CBLOBHolder<CCoTaskAlloc> src;
  src.AddRef();
  ASSERT_EQ(src.Resize(8), S_OK);
  FillSequence(src.Data(), 8, 10);
  src.BlobSizeSet(6);
  CBLOBHolder<CCoTaskAlloc> copy(src);
  EXPECT_EQ(copy.SizeGet(), 6u);
  EXPECT_EQ(copy.CapacityGet(), 6u);
  EXPECT_EQ(std::memcmp(copy.Data(), src.Data(), 6), 0);
  uint32_t handed = 0;
  BYTE* block = copy.Detach(&handed);
  EXPECT_EQ(handed, 6u);
  EXPECT_EQ(block[5], 15);
  EXPECT_EQ(copy.Data(), nullptr);
  CCoTaskAlloc::Free(block, handed);

  CBLOBHolder<CCoTaskAlloc> empty;
  empty.AddRef();
  CBLOBHolder<CCoTaskAlloc> emptyCopy(empty);
  EXPECT_EQ(emptyCopy.Data(), nullptr);
  uint32_t size = 99;
  EXPECT_EQ(emptyCopy.Detach(&size), nullptr);
  EXPECT_EQ(size, 0u);
}

// A decoder's block handed to a holder: the holder owns it from then on (the
// address sanitizer's leak check sees every block freed once).
TEST(BlobHolder, AttachTakesOverTaskMemory) {
  CBLOBHolder<CCoTaskAlloc> holder;
  ASSERT_EQ(holder.Resize(16), S_OK);
  uint32_t capacity = 0;
  BYTE* decoded = CCoTaskAlloc::Allocate(12, capacity);
  ASSERT_NE(decoded, nullptr);
  FillSequence(decoded, 12, 40);
  holder.Attach({12, decoded});  // the 16-byte block is freed
  EXPECT_EQ(holder.Data(), decoded);
  EXPECT_EQ(holder.SizeGet(), 12u);
  EXPECT_EQ(holder.CapacityGet(), 12u);
  EXPECT_EQ(holder.Data()[11], 51);
  // A record without data empties the holder, whatever size it names.
  holder.Attach({1000, nullptr});
  EXPECT_EQ(holder.Data(), nullptr);
  EXPECT_EQ(holder.SizeGet(), 0u);
  EXPECT_EQ(holder.CapacityGet(), 0u);
  EXPECT_EQ(holder.Resize(4), S_OK);  // and still works as a holder
}

struct CompactCase {
  const char* name;
  uint32_t capacity, used, consumed, n;
  HRESULT hr;
  uint32_t usedAfter, consumedAfter;
  int firstByte;  // value at data[0] afterwards, -1 to skip
};

TEST(BlobHolder, CompactTable) {
  const CompactCase cases[] = {
      {"grows into a new block", 6, 6, 2, 8, S_OK, 8, 0, 2},
      {"room behind the prefix", 16, 6, 2, 4, S_FALSE, 6, 2, 0},
      {"moves live bytes to the front", 16, 10, 4, 14, S_OK, 14, 0, 4},
      {"empty queue restarts at 0", 16, 6, 6, 4, S_OK, 4, 0, -1},
      {"consumed beyond used is cut", 16, 6, 9, 4, S_OK, 4, 0, -1},
      {"n of 0 empties", 16, 6, 2, 0, S_OK, 0, 0, -1},
  };
  for (const CompactCase& c : cases) {
    Block<CHeapAlloc> b;
    ASSERT_EQ(b->Resize(c.capacity), S_OK);
    FillSequence(b->Data(), c.capacity);
    b->BlobSizeSet(c.used);
    uint32_t consumed = c.consumed;
    EXPECT_EQ(b->Compact(c.n, &consumed), c.hr) << c.name;
    EXPECT_EQ(b->SizeGet(), c.usedAfter) << c.name;
    EXPECT_EQ(consumed, c.consumedAfter) << c.name;
    if (c.firstByte >= 0) {
      EXPECT_EQ(b->Data()[0], c.firstByte) << c.name;
    }
  }

  // The live bytes travel intact into a new block.
  Block<CNewAlloc> q;
  q->Resize(6);
  FillSequence(q->Data(), 6);
  uint32_t consumed = 2;
  ASSERT_EQ(q->Compact(8, &consumed), S_OK);
  EXPECT_EQ(std::vector<BYTE>(q->Data(), q->Data() + 4), (std::vector<BYTE>{2, 3, 4, 5}));
}

TEST(BlobHolder, CompactFillMarksOnlyNewBytes) {
  Block<CHeapAlloc> b;
  b->Resize(16);
  FillSequence(b->Data(), 16);
  b->BlobSizeSet(6);
  uint32_t consumed = 2;
  // S_FALSE: bytes from the old used size to the new one are filled.
  ASSERT_EQ(b->CompactFill(8, true, 0xEE, &consumed), S_FALSE);
  EXPECT_EQ(b->SizeGet(), 10u);
  EXPECT_EQ(b->Data()[5], 5);
  EXPECT_EQ(b->Data()[6], 0xEE);
  EXPECT_EQ(b->Data()[9], 0xEE);
  EXPECT_EQ(b->Data()[10], 10);

  // S_OK: bytes after the moved live data are filled.
  consumed = 8;
  ASSERT_EQ(b->CompactFill(12, true, 0x11, &consumed), S_OK);
  EXPECT_EQ(b->SizeGet(), 12u);
  EXPECT_EQ(b->Data()[0], 0xEE);
  EXPECT_EQ(b->Data()[1], 0xEE);
  EXPECT_EQ(b->Data()[2], 0x11);
  EXPECT_EQ(b->Data()[11], 0x11);
}

TEST(BlobHolder, AppendAsByteQueue) {
  Block<CHeapAlloc> b;
  BYTE chunk[10];
  FillSequence(chunk, 10, 100);
  uint32_t consumed = 0;
  b->Append(chunk, 10, &consumed, 16);
  EXPECT_EQ(b->SizeGet(), 10u);
  EXPECT_EQ(b->CapacityGet(), 16u);

  consumed = 7;  // a reader took 7 bytes
  b->Append(chunk, 10, &consumed, 0);
  // Compacted: the 3 unread bytes first, then the new 10.
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(b->SizeGet(), 13u);
  EXPECT_EQ(b->Data()[0], 107);
  EXPECT_EQ(b->Data()[3], 100);
  EXPECT_EQ(b->Data()[12], 109);

  b->Append(nullptr, 3, nullptr, 0);  // zeros
  EXPECT_EQ(b->SizeGet(), 16u);
  EXPECT_EQ(b->Data()[15], 0);
  b->Append(chunk, 0);  // nothing
  EXPECT_EQ(b->SizeGet(), 16u);

  // A growth the 32-bit sizes cannot hold (the sum is taken in 64 bits, so
  // it cannot wrap to a small block): the holder is emptied, nothing added.
  struct Huge {
    const char* name;
    uint64_t n, minGrow;
    uint32_t consumed;
  };
  const Huge huge[] = {{"count of 4 GiB", 0x100000000ull, 0, 4},
                       {"count reaching 4 GiB with the used bytes", 0xFFFFFFF0ull, 0, 0},
                       {"minimum growth of 4 GiB", 1, 0x100000000ull, 4}};
  for (const Huge& h : huge) {
    Block<CHeapAlloc> q;
    q->Append(chunk, 10, nullptr, 16);
    q->Append(chunk, 6);
    ASSERT_EQ(q->SizeGet(), 16u) << h.name;
    consumed = h.consumed;
    q->Append(nullptr, h.n, &consumed, h.minGrow);
    EXPECT_EQ(q->SizeGet(), 0u) << h.name;
    EXPECT_EQ(q->CapacityGet(), 0u) << h.name;
    EXPECT_EQ(q->Data(), nullptr) << h.name;
    EXPECT_EQ(consumed, 0u) << h.name;
  }
}

TEST(BlobHolder, WriteAtAndFillRangeStayInsideTheUsedSize) {
  struct Case {
    const char* name;
    uint64_t offset;
    int64_t count;
    int firstChanged, lastChanged;  // -1: nothing changes
  };
  const Case fills[] = {
      {"rest from 4", 4, -1, 4, 9},
      {"two bytes", 2, 2, 2, 3},
      {"count cut at used", 8, 50, 8, 9},
      {"offset past used", 12, -1, -1, -1},
  };
  for (const Case& c : fills) {
    Block<CNewAlloc> b;
    b->Resize(16);
    std::memset(b->Data(), 0x77, 16);
    b->BlobSizeSet(10);
    b->FillRange(0, c.offset, c.count);
    for (int i = 0; i < 16; ++i) {
      const bool changed = c.firstChanged >= 0 && i >= c.firstChanged && i <= c.lastChanged;
      EXPECT_EQ(b->Data()[i], changed ? 0 : 0x77) << c.name << " byte " << i;
    }
  }

  Block<CVirtualAlloc> v;
  v->Resize(10);
  std::memset(v->Data(), 0, 4096);
  const BYTE src[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  v->BlobWriteAt(src, 8, 6);  // cut to 4 bytes
  EXPECT_EQ(v->Data()[9], 1);
  EXPECT_EQ(v->Data()[10], 0);
  v->BlobWriteAt(src, 8, 10);  // at the used size: nothing
  EXPECT_EQ(v->Data()[10], 0);
}

// A stream over a byte vector, optionally delivering fewer bytes than asked
// or claiming a size beyond 4 GiB.
struct FakeStream {
  std::vector<BYTE> bytes;
  uint64_t claimedSize = 0;
  ULONG shortBy = 0;
  uint64_t pos = 0;
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) {
    const uint64_t size = claimedSize ? claimedSize : bytes.size();
    pos = origin == 2 ? size + move.QuadPart : static_cast<uint64_t>(move.QuadPart);
    if (newPos) newPos->QuadPart = pos;
    return S_OK;
  }
  HRESULT Read(void* pv, ULONG cb, ULONG* read) {
    ULONG n = std::min<ULONG>(cb, static_cast<ULONG>(bytes.size() - pos));
    n = n > shortBy ? n - shortBy : 0;
    std::memcpy(pv, bytes.data() + pos, n);
    pos += n;
    *read = n;
    return n < cb ? S_FALSE : S_OK;
  }
};

TEST(BlobHolder, FromStream) {
  CBLOBHolder<CNewAlloc> b;
  b.AddRef();
  EXPECT_EQ(BlobFromStream(b, static_cast<FakeStream*>(nullptr)), E_POINTER);

  FakeStream whole;
  whole.bytes.resize(1000);
  FillSequence(whole.bytes.data(), 1000);
  ASSERT_EQ(BlobFromStream(b, &whole), S_OK);
  EXPECT_EQ(b.SizeGet(), 1000u);
  EXPECT_EQ(b.Data()[999], static_cast<BYTE>(999));

  FakeStream shortRead = whole;
  shortRead.shortBy = 100;
  EXPECT_EQ(BlobFromStream(b, &shortRead), S_FALSE);
  EXPECT_EQ(b.SizeGet(), 900u);  // no unread bytes counted as content

  FakeStream huge;
  huge.claimedSize = 0x100000010ull;
  EXPECT_EQ(BlobFromStream(b, &huge), E_OUTOFMEMORY);
}

// The streaming threshold: half the last-level cache, never above the
// ceiling, the ceiling when the cache size is unknown.
TEST(MemCopyAligned, StreamingThreshold) {
  struct Case {
    const char* what;
    long cache;
    size_t threshold;
  };
  const Case cases[] = {
      {"a shared cache of hundreds of MiB is capped", 480L << 20, kMemCopyStreamCeiling},
      {"exactly twice the ceiling", static_cast<long>(2 * kMemCopyStreamCeiling), kMemCopyStreamCeiling},
      {"a small cache: half of it", 4L << 20, size_t{2} << 20},
      {"a 32 MiB cache: half of it", 32L << 20, size_t{16} << 20},
      {"unknown (sysconf answers 0)", 0, kMemCopyStreamCeiling},
      {"unknown (sysconf answers -1)", -1, kMemCopyStreamCeiling},
  };
  for (const Case& c : cases) EXPECT_EQ(MemCopyStreamThresholdFor(c.cache), c.threshold) << c.what;
  EXPECT_LE(MemCopyStreamThreshold(), kMemCopyStreamCeiling);
  EXPECT_GT(MemCopyStreamThreshold(), 0u);
}

TEST(MemCopyAligned, ByteExactForEveryShape) {
  struct Case {
    size_t length, dstOffset, srcOffset;
  };
  // Copies from the threshold on take the streaming path.
  const size_t stream = MemCopyStreamThreshold();
  const Case cases[] = {{0, 0, 0},    {1, 3, 0},     {127, 5, 1},    {128, 0, 0},    {129, 1, 7},
                        {200, 3, 0},  {200, 3, 11},  {4096, 15, 2},  {100000, 9, 4}, {65536, 0, 8},
                        {stream - 1, 0, 0}, {stream, 0, 0}, {stream + 5, 3, 1}, {stream + 77, 15, 9}};
  for (const Case& c : cases) {
    std::vector<BYTE> src(c.length + c.srcOffset + 32), dst(c.length + c.dstOffset + 32, 0xCC);
    std::iota(src.begin(), src.end(), static_cast<BYTE>(1));
    // Place the destination relative to a 16-byte boundary.
    BYTE* base = dst.data() + ((16 - reinterpret_cast<uintptr_t>(dst.data()) % 16) % 16);
    ASSERT_LE(static_cast<size_t>(base - dst.data()) + c.dstOffset + c.length, dst.size());
    BYTE* d = base + c.dstOffset;
    EXPECT_TRUE(MemCopyFast(d, src.data() + c.srcOffset, c.length));
    EXPECT_EQ(std::memcmp(d, src.data() + c.srcOffset, c.length), 0) << c.length << "/" << c.dstOffset;
    EXPECT_EQ(d[c.length], 0xCC) << "wrote past the end";
    if (d > dst.data()) {
      EXPECT_EQ(d[-1], 0xCC) << "wrote before the start";
    }
  }
}

}  // namespace
