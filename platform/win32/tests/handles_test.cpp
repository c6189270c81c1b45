#include <atomic>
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

// An object that knows its number and says when it is destroyed.
struct Tagged : KernelObject {
  Tagged(int id, std::atomic<int>* destroyed) : KernelObject(ObjectKind::Other), id(id), destroyed(destroyed) {}
  ~Tagged() override {
    if (destroyed) destroyed->fetch_add(1);
  }
  const int id;
  std::atomic<int>* destroyed;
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
  // The other calls on handles, with a closed handle among the bad ones.
  HANDLE closed = InsertHandle(std::make_shared<Dummy>());
  ASSERT_TRUE(CloseHandle(closed));
  struct Call {
    const char* name;
    BOOL (*run)(HANDLE);
  };
  const Call calls[] = {
      {"DuplicateHandle",
       [](HANDLE h) {
         HANDLE dup = reinterpret_cast<HANDLE>(uintptr_t{1});
         const BOOL ok =
             DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
         return ok || dup != reinterpret_cast<HANDLE>(uintptr_t{1}) ? TRUE : FALSE;  // the target is left alone
       }},
      {"DuplicateHandle closing the source",
       [](HANDLE h) {
         return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), nullptr, 0, FALSE,
                                DUPLICATE_CLOSE_SOURCE);
       }},
      {"GetHandleInformation",
       [](HANDLE h) {
         DWORD flags = 0;
         return GetHandleInformation(h, &flags);
       }},
      {"SetHandleInformation", [](HANDLE h) { return SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0); }},
  };
  for (const Call& c : calls) {
    for (HANDLE h : {closed, bad[1], bad[2], bad[3]}) {
      SetLastError(0);
      EXPECT_FALSE(c.run(h)) << c.name << " " << h;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.name << " " << h;
    }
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

// Readers race closes that reuse the same slots at once: a look-up through a
// closed handle finds nothing, never the slot's next object, and an object
// is never freed while a reader uses it (the sanitizer builds see that).
TEST(Handles, LookupsRacingCloseNeverReachAnotherObject) {
  constexpr int kSlots = 8;
  struct Entry {
    std::atomic<HANDLE> h{nullptr};
    std::atomic<int> id{0};
  };
  Entry entries[kSlots];
  std::atomic<int> nextId{1};
  for (auto& e : entries) {
    int id = nextId++;
    e.h = InsertHandle(std::make_shared<Tagged>(id, nullptr));
    e.id = id;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> hits{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      ++started;
      for (unsigned i = r; !stop.load(std::memory_order_relaxed); ++i) {
        Entry& e = entries[i % kSlots];
        // The id is read before the handle: the handle belongs to that id
        // or to a later one, never to an earlier one.
        int atLeast = e.id.load();
        HANDLE h = e.h.load();
        if (i % 2) {
          ObjectRef ref = BorrowHandle(h);
          if (ref) {
            int id = static_cast<Tagged*>(ref.get())->id;
            ASSERT_GE(id, atLeast);
            auto owned = LookupHandle(h);  // closed meanwhile, or the same object
            ASSERT_TRUE(!owned || owned.get() == ref.get());
            ++hits;
          }
        } else if (auto object = LookupHandle(h)) {
          ASSERT_GE(static_cast<Tagged*>(object.get())->id, atLeast);
          ++hits;
        }
      }
    });
  }
  // The writer replaces each entry's object; the closed handle's slot is
  // the next one handed out, so stale handles name reused slots.
  while (started.load() < 4) std::this_thread::yield();
  for (int round = 0; round < 20000 || hits.load() < 2000; ++round) {
    Entry& e = entries[round % kSlots];
    HANDLE old = e.h.load();
    int id = nextId++;
    ASSERT_TRUE(CloseHandle(old));
    HANDLE fresh = InsertHandle(std::make_shared<Tagged>(id, nullptr));
    ASSERT_NE(fresh, old);
    e.h = fresh;
    e.id = id;
    EXPECT_FALSE(BorrowHandle(old));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(hits.load(), 0);
  for (auto& e : entries) EXPECT_TRUE(CloseHandle(e.h.load()));
}

// CloseHandle of the last handle keeps the object until a borrowed
// reference taken before the close has ended; the handle itself is invalid
// at once.
TEST(Handles, CloseWaitsForBorrowedReference) {
  std::atomic<int> destroyed{0};
  HANDLE h = InsertHandle(std::make_shared<Tagged>(7, &destroyed));
  const size_t open = OpenHandleCount();
  ObjectRef ref = BorrowHandle(h);
  ASSERT_TRUE(ref);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(CloseHandle(h));
    closed = true;
  });
  while (OpenHandleCount() != open - 1) std::this_thread::yield();
  EXPECT_FALSE(BorrowHandle(h));
  EXPECT_EQ(LookupHandle(h), nullptr);
  EXPECT_EQ(static_cast<Tagged*>(ref.get())->id, 7);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_FALSE(closed.load());
  ref.Reset();
  closer.join();
  EXPECT_EQ(destroyed.load(), 1);
}

// More references at once than a thread has hazard slots: the rest are
// owning references, and all of them keep their objects.
TEST(Handles, ManyBorrowsAtOnceAndSharing) {
  std::atomic<int> destroyed{0};
  constexpr int kCount = 10;
  HANDLE handles[kCount];
  for (int i = 0; i < kCount; ++i) handles[i] = InsertHandle(std::make_shared<Tagged>(i, &destroyed));
  std::vector<ObjectRef> refs;
  for (HANDLE h : handles) refs.push_back(BorrowHandle(h));
  std::vector<std::shared_ptr<KernelObject>> shared;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(refs[i]) << i;
    EXPECT_EQ(static_cast<Tagged*>(refs[i].get())->id, i);
    shared.push_back(refs[i].Share());
  }
  refs.clear();  // ended before the closes: a thread never closes what it borrows
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(destroyed.load(), 0) << "Share() keeps the objects";
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(static_cast<Tagged*>(shared[i].get())->id, i);
  shared.clear();
  EXPECT_EQ(destroyed.load(), kCount);
  // Pseudo-handles borrow through their resolver.
  ObjectRef self = BorrowHandle(GetCurrentThread());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Kind(), ObjectKind::Thread);
}

}  // namespace
