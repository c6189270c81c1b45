// Memory services: virtual memory, the process heap, global/local handles,
// aligned blocks and debugger output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testsupport.h"

namespace {

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

void Pattern(void* p, size_t n, unsigned seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool HasPattern(const void* p, size_t n, unsigned seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

// Absurd sizes that must fail cleanly, never abort.
const std::vector<SIZE_T> kAbsurdSizes = {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX / 2, SIZE_T{1} << 62, SIZE_T{1} << 41};

TEST(Memory, VirtualCommitIsZeroedAndReleasable) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Commit and reserve in one call; a size that is no whole page still gives
  // whole pages.
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 3 * page + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  EXPECT_TRUE(AllZero(p, 4 * page));
  Pattern(p, 4 * page, 1);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));

  // MEM_COMMIT alone without an address reserves as well.
  p = static_cast<unsigned char*>(VirtualAlloc(nullptr, page, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, page));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));

  // Reserve, commit a part, decommit it, commit again: zero again; pages
  // committed twice keep their content.
  auto* r = static_cast<unsigned char*>(VirtualAlloc(nullptr, 8 * page, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(VirtualAlloc(r + 2 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE), r + 2 * page);
  EXPECT_TRUE(AllZero(r + 2 * page, 2 * page));
  Pattern(r + 2 * page, 2 * page, 3);
  EXPECT_EQ(VirtualAlloc(r + 2 * page + 5, 1, MEM_COMMIT, PAGE_READWRITE), r + 2 * page) << "rounded to its page";
  EXPECT_TRUE(HasPattern(r + 2 * page, 2 * page, 3));
  EXPECT_TRUE(VirtualFree(r + 2 * page, 2 * page, MEM_DECOMMIT));
  EXPECT_EQ(VirtualAlloc(r + 2 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE), r + 2 * page);
  EXPECT_TRUE(AllZero(r + 2 * page, 2 * page));
  EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
}

TEST(Memory, VirtualFailures) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* r = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(r, nullptr);
  int onStack = 0;
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call failed as it should
    DWORD error;
  };
  std::vector<Case> cases = {
      {"size 0", [] { return !VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE); }, ERROR_INVALID_PARAMETER},
      {"no allocation type", [] { return !VirtualAlloc(nullptr, 1, 0, PAGE_READWRITE); }, ERROR_INVALID_PARAMETER},
      {"unknown protection", [] { return !VirtualAlloc(nullptr, 1, MEM_COMMIT, 0x40); }, ERROR_INVALID_PARAMETER},
      {"commit beyond the reservation", [&] { return !VirtualAlloc(r + 3 * page, 2 * page, MEM_COMMIT, PAGE_READWRITE); },
       ERROR_INVALID_ADDRESS},
      {"commit where nothing is reserved",
       [&] { return !VirtualAlloc(&onStack, 1, MEM_COMMIT, PAGE_READWRITE); }, ERROR_INVALID_ADDRESS},
      {"reserve over a reservation", [&] { return !VirtualAlloc(r, page, MEM_RESERVE, PAGE_NOACCESS); },
       ERROR_INVALID_ADDRESS},
      {"release with a size", [&] { return !VirtualFree(r, page, MEM_RELEASE); }, ERROR_INVALID_PARAMETER},
      {"release inside a reservation", [&] { return !VirtualFree(r + page, 0, MEM_RELEASE); }, ERROR_INVALID_ADDRESS},
      {"release of a foreign address", [&] { return !VirtualFree(&onStack, 0, MEM_RELEASE); }, ERROR_INVALID_ADDRESS},
      {"unknown free type", [&] { return !VirtualFree(r, 0, 0x1); }, ERROR_INVALID_PARAMETER},
  };
  for (SIZE_T size : kAbsurdSizes) {
    if (size < (SIZE_T{1} << 48)) continue;  // could be mapped where memory is overcommitted
    cases.push_back({"absurd size", [size] { return !VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); },
                     ERROR_NOT_ENOUGH_MEMORY});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
}

TEST(Memory, HeapBlocks) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{31}, SIZE_T{4096}, SIZE_T{1} << 20}) {
    SCOPED_TRACE(size);
    void* p = HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(HeapSize(heap, 0, p), size);
    EXPECT_TRUE(AllZero(p, size));
    EXPECT_TRUE(HeapFree(heap, 0, p));
  }

  // Growth keeps the content and zeroes what is added.
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, 0, 100));
  ASSERT_NE(p, nullptr);
  Pattern(p, 100, 5);
  p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 100000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 100000u);
  EXPECT_TRUE(HasPattern(p, 100, 5));
  EXPECT_TRUE(AllZero(p + 100, 100000 - 100));
  p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, 50));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 50u);
  EXPECT_TRUE(HasPattern(p, 50, 5));
  // In place only: shrinking stays, a large growth fails and keeps the block.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 10), p);
  SetLastError(0);
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 10 << 20), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(HeapSize(heap, 0, p), 10u);
  EXPECT_TRUE(HasPattern(p, 10, 5));

  // Absurd sizes fail with ERROR_NOT_ENOUGH_MEMORY and leave blocks alone.
  for (SIZE_T size : kAbsurdSizes) {
    SCOPED_TRACE(size);
    SetLastError(0);
    EXPECT_EQ(HeapAlloc(heap, 0, size), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    SetLastError(0);
    EXPECT_EQ(HeapReAlloc(heap, 0, p, size), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(HasPattern(p, 10, 5));
  }

  // Pointers that are no block of ours, and foreign heaps.
  void* inside = HeapAlloc(heap, 0, 64);
  SetLastError(0);
  EXPECT_FALSE(HeapFree(heap, 0, static_cast<char*>(inside) + 16));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(HeapSize(heap, 0, static_cast<char*>(inside) + 16), static_cast<SIZE_T>(-1));
  SetLastError(0);
  EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x1234), 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_TRUE(HeapFree(heap, 0, inside));
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(Memory, GlobalFixedBlocks) {
  HGLOBAL g = GlobalAlloc(GPTR, 64);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(GlobalLock(g), g) << "a fixed handle is the block's address";
  EXPECT_TRUE(AllZero(g, 64));
  EXPECT_EQ(GlobalSize(g), 64u);
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_FALSE(GlobalUnlock(g));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  Pattern(g, 64, 9);
  // Without GMEM_MOVEABLE a fixed block only changes in place.
  SetLastError(0);
  EXPECT_EQ(GlobalReAlloc(g, 1 << 20, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  HGLOBAL moved = GlobalReAlloc(g, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(GlobalSize(moved), 1u << 20);
  EXPECT_TRUE(HasPattern(moved, 64, 9));
  EXPECT_TRUE(AllZero(static_cast<char*>(moved) + 64, (1 << 20) - 64));
  EXPECT_EQ(GlobalFree(moved), nullptr);

  HLOCAL l = LocalAlloc(LPTR, 10);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(LocalSize(l), 10u);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, l)) << "fixed blocks are process-heap blocks";
}

TEST(Memory, GlobalMoveableBlocks) {
  HGLOBAL h = GlobalAlloc(GHND, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 16u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(static_cast<void*>(p), h) << "a moveable handle is not the address";
  EXPECT_TRUE(AllZero(p, 16));
  Pattern(p, 16, 11);
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_TRUE(GlobalUnlock(h)) << "one lock remains";
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  SetLastError(0);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));

  // Growth of an unlocked block: the handle stays, the content is kept and
  // the growth is zero (what a memory stream needs of GlobalReAlloc).
  for (SIZE_T size : {SIZE_T{1000}, SIZE_T{1} << 20, SIZE_T{8} << 20}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(GlobalReAlloc(h, size, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalSize(h), size);
    auto* q = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(HasPattern(q, 16, 11));
    EXPECT_TRUE(AllZero(q + 16, size - 16));
    GlobalUnlock(h);
  }
  EXPECT_EQ(GlobalReAlloc(h, 8, GMEM_MOVEABLE), h);
  EXPECT_EQ(GlobalSize(h), 8u);
  p = static_cast<unsigned char*>(GlobalLock(h));
  EXPECT_TRUE(HasPattern(p, 8, 11));
  // Locked: only in place.
  SetLastError(0);
  EXPECT_EQ(GlobalReAlloc(h, 64 << 20, GMEM_MOVEABLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GlobalSize(h), 8u);
  EXPECT_EQ(GlobalLock(h), p);
  GlobalUnlock(h);
  GlobalUnlock(h);

  // Absurd sizes fail and keep the block.
  for (SIZE_T size : kAbsurdSizes) {
    SetLastError(0);
    EXPECT_EQ(GlobalReAlloc(h, size, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    SetLastError(0);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, size), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  EXPECT_EQ(GlobalSize(h), 8u);
  EXPECT_EQ(GlobalFree(h), nullptr);
  SetLastError(0);
  EXPECT_EQ(GlobalFree(h), h) << "a freed handle is refused";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalSize(h), 0u);

  // A moveable block of size 0 has no memory until it is given a size.
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalSize(empty), 0u);
  SetLastError(0);
  EXPECT_EQ(GlobalLock(empty), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISCARDED));
  EXPECT_EQ(GlobalReAlloc(empty, 10, GMEM_MOVEABLE | GMEM_ZEROINIT), empty);
  void* q = GlobalLock(empty);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(AllZero(q, 10));
  GlobalUnlock(empty);
  EXPECT_EQ(LocalFree(empty), nullptr);

  SetLastError(0);
  EXPECT_EQ(GlobalAlloc(0x0080 /* GMEM_MODIFY */, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Memory, AlignedBlocks) {
  for (size_t alignment : {size_t{1}, size_t{2}, size_t{16}, size_t{64}, size_t{4096}, size_t{1} << 21}) {
    SCOPED_TRACE(alignment);
    void* p = _aligned_malloc(100, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    std::memset(p, 0xAB, 100);
    _aligned_free(p);
  }
  errno = 0;
  EXPECT_EQ(_aligned_malloc(16, 3), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_aligned_malloc(16, 0), nullptr);
  for (SIZE_T size : kAbsurdSizes) EXPECT_EQ(_aligned_malloc(size, 64), nullptr);
  void* zero = _aligned_malloc(0, 32);
  EXPECT_NE(zero, nullptr);
  _aligned_free(zero);
  _aligned_free(nullptr);
}

// Captures what is written to standard error while f runs.
std::string CaptureStderr(const std::function<void()>& f) {
  std::string path = caldre::test::MakeTempDir("err") + "/stderr.txt";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  f();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Memory, DebugOutputGoesToStderrOnlyWhenAsked) {
  struct Case {
    const char* value;  // null: unset
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{nullptr, ""},
                                         {"", ""},
                                         {"0", ""},
                                         {"1", "[SC] narrow\n[SC] wide \xE2\x82\xAC\n"}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("CALDRE_DEBUG_OUTPUT", c.value, 1);
    else unsetenv("CALDRE_DEBUG_OUTPUT");
    std::string got = CaptureStderr([] {
      OutputDebugStringA("[SC] narrow\n");
      OutputDebugStringW(u"[SC] wide \u20AC\n");
      OutputDebugStringA(nullptr);
    });
    EXPECT_EQ(got, c.expected);
  }
  unsetenv("CALDRE_DEBUG_OUTPUT");
}

}  // namespace
