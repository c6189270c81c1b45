#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "kobject.h"

using namespace caldre::win32;

namespace {

struct Dummy : KernelObject {
  Dummy() : KernelObject(ObjectKind::Other) {}
};

TEST(Handles, InsertLookupClose) {
  auto obj = std::make_shared<Dummy>();
  HANDLE h = InsertHandle(obj);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
  EXPECT_EQ(LookupHandle(h), obj);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(LookupHandle(h), nullptr);
}

TEST(Handles, PseudoHandlesCloseAsNoOps) {
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST(Handles, BadHandlesGiveInvalidHandle) {
  const HANDLE bad[] = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{3}),
                        reinterpret_cast<HANDLE>(uintptr_t{0x12345678}),
                        reinterpret_cast<HANDLE>(~uintptr_t{3})};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << h;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
  }
}

TEST(Handles, ClosedHandleStaysInvalidAfterSlotReuse) {
  HANDLE first = InsertHandle(std::make_shared<Dummy>());
  ASSERT_TRUE(CloseHandle(first));
  auto second = std::make_shared<Dummy>();
  HANDLE reused = InsertHandle(second);
  EXPECT_NE(first, reused);
  EXPECT_EQ(LookupHandle(first), nullptr);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(LookupHandle(reused), second);
  EXPECT_TRUE(CloseHandle(reused));
}

TEST(Handles, DuplicateKeepsObjectAliveAfterSourceCloses) {
  auto obj = std::make_shared<Dummy>();
  HANDLE h = InsertHandle(obj);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(LookupHandle(h), nullptr);
  EXPECT_EQ(LookupHandle(dup), obj);
  EXPECT_TRUE(CloseHandle(dup));
}

TEST(Handles, ProtectFromClose) {
  HANDLE h = InsertHandle(std::make_shared<Dummy>());
  ASSERT_TRUE(SetHandleInformation(h, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE));
  EXPECT_FALSE(CloseHandle(h));
  ASSERT_TRUE(SetHandleInformation(h, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Handles, ConcurrentInsertAndClose) {
  const size_t before = OpenHandleCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        auto obj = std::make_shared<Dummy>();
        HANDLE h = InsertHandle(obj);
        ASSERT_EQ(LookupHandle(h), obj);
        ASSERT_TRUE(CloseHandle(h));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(OpenHandleCount(), before);
}

}  // namespace
