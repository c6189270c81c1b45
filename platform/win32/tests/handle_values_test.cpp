// Handle values that were never handed out: every call on them fails with
// ERROR_INVALID_HANDLE and never reaches an open object.
#include <cstdint>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"

using namespace synctest;

namespace {

// A live handle with one bit flipped, for every bit that cannot turn it into
// another handle this table hands out: the two low bits (handles are
// multiples of 4), the generation bits (its slot has one generation open at
// a time) and every bit above them.
TEST(HandleValues, OneBitFromALiveHandleIsNoHandle) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(event.h, nullptr);
  const uintptr_t live = reinterpret_cast<uintptr_t>(event.h);
  struct Call {
    const char* name;
    bool (*fails)(HANDLE);
  };
  const Call calls[] = {
      {"SetEvent", [](HANDLE h) { return !SetEvent(h); }},
      {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
      {"GetHandleInformation",
       [](HANDLE h) {
         DWORD flags = 0;
         return !GetHandleInformation(h, &flags);
       }},
      {"DuplicateHandle",
       [](HANDLE h) {
         HANDLE copy = nullptr;
         return !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS);
       }},
      {"CloseHandle", [](HANDLE h) { return !CloseHandle(h); }},
  };
  int checked = 0;
  for (int bit = 0; bit < 64; ++bit) {
    if (bit >= 2 && bit < 26) continue;  // slot index bits: may name another open handle
    const HANDLE other = reinterpret_cast<HANDLE>(live ^ (uintptr_t{1} << bit));
    if (other == GetCurrentProcess() || other == GetCurrentThread()) continue;
    for (const Call& call : calls) {
      SetLastError(0);
      EXPECT_TRUE(call.fails(other)) << call.name << " bit " << bit;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << call.name << " bit " << bit;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 40);
  // The live handle was neither signalled nor closed through any of them.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(event, &flags));
}

}  // namespace
