// Reference-counted bases and the locked holders.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/autoobj.h"
#include "runtime/holders.h"
#include "runtime/namedhandle.h"

namespace {

struct IProbe : IUnknown {
  virtual int Value() = 0;

 protected:
  ~IProbe() = default;
};
struct IOther : IUnknown {
 protected:
  ~IOther() = default;
};
}  // namespace
CALDRE_DEFINE_UUID(IProbe, 0x1C1F7F0A, 0x39B2, 0x4E0E, 0x9D, 0x51, 0x6A, 0x33, 0x0B, 0x9E, 0x20, 0x11);
CALDRE_DEFINE_UUID(IOther, 0x1C1F7F0B, 0x39B2, 0x4E0E, 0x9D, 0x51, 0x6A, 0x33, 0x0B, 0x9E, 0x20, 0x12);

namespace {

struct Tracked : AutoObjBase<Tracked, IUnknown> {
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }
  int* destroyed_;
};

struct Probe : AutoObjBase<Probe, IProbe> {
  explicit Probe(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Probe() override {
    if (destroyed_) ++*destroyed_;
  }
  int Value() override { return 42; }
  int* destroyed_;
};

struct Cached : AutoObjBaseGC<Cached, IUnknown> {};

TEST(AutoObjBase, CountLifeAndQueryInterface) {
  int destroyed = 0;
  auto* obj = new Tracked(&destroyed);
  EXPECT_EQ(obj->RefCountGet(), 0);
  EXPECT_EQ(obj->AddRef(), 1u);

  struct Case {
    const char* name;
    IID iid;
    bool nullOut;
    HRESULT hr;
    LONG countAfter;
  };
  const Case cases[] = {
      {"IUnknown", __uuidof(IUnknown), false, S_OK, 2},
      {"unknown iid", __uuidof(IOther), false, E_NOINTERFACE, 1},
      {"null out", __uuidof(IUnknown), true, E_POINTER, 1},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    HRESULT hr = obj->QueryInterface(c.iid, c.nullOut ? nullptr : &out);
    EXPECT_EQ(hr, c.hr) << c.name;
    EXPECT_EQ(obj->RefCountGet(), c.countAfter) << c.name;
    if (!c.nullOut) {
      EXPECT_EQ(out, hr == S_OK ? static_cast<void*>(static_cast<IUnknown*>(obj)) : nullptr) << c.name;
    }
    if (hr == S_OK) obj->Release();
  }
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(destroyed, 1);

  // The presented interface is offered beside IUnknown.
  auto* probe = new Probe;
  IProbe* p = nullptr;
  ASSERT_EQ(probe->QueryInterface(__uuidof(IProbe), reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(p->Value(), 42);
  EXPECT_EQ(p->Release(), 0u);
}

TEST(AutoObjBaseGC, ExpiryCountsReferencesBeyondTheFirstAndKeepTime) {
  auto* obj = new Cached;
  obj->AddRef();
  LONGLONG freq = 0;
  // Held once: expiry is the last use itself.
  EXPECT_EQ(obj->ExpiryTimeGet(10'000'000'000LL, &freq), obj->LastUseGet());
  EXPECT_GT(freq, 0);

  obj->AddRef();
  const LONGLONG lastUse = obj->LastUseGet();
  // 1000 s for the extra reference, 0.5 s of keep time.
  obj->KeepTimeSet(5'000'000);
  const LONGLONG expected = lastUse + caldre::runtime::detail::RoundHalfAway(1000.5 * static_cast<double>(freq));
  EXPECT_EQ(obj->ExpiryTimeGet(10'000'000'000LL), expected);
  obj->Release();
  EXPECT_GE(obj->LastUseGet(), lastUse);  // Release stamps too
  obj->Release();
}

TEST(ObjectVal, ValuesPointersAndHeldObjects) {
  int destroyed = 0;
  {
    auto* owner = new ObjectPtr<Tracked>(new Tracked(&destroyed));
    owner->AddRef();
    owner->Release();
  }
  EXPECT_EQ(destroyed, 1);

  auto* held = new Tracked(&destroyed);
  {
    auto* val = new ObjectVal<CAutoObj<Tracked>>(CAutoObj<Tracked>(held));
    val->AddRef();
    EXPECT_EQ(held->RefCountGet(), 1);
    EXPECT_EQ(val->PtrGet(), held);
    {
      CAutoObj<Tracked> copy = val->ValueGet();
      EXPECT_EQ(held->RefCountGet(), 2);
    }
    EXPECT_EQ(held->RefCountGet(), 1);
    ObjectBase* base = val;
    EXPECT_NE(ObjectValCast<CAutoObj<Tracked>>(base), nullptr);
    EXPECT_EQ(ObjectValCast<int>(base), nullptr);
    val->Release();
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(CAutoObj, CopyAssignReleaseAndQuery) {
  int destroyed = 0;
  auto* a = new Tracked(&destroyed);
  auto* b = new Tracked(&destroyed);
  {
    CAutoObj<Tracked> h1(a);
    EXPECT_EQ(a->RefCountGet(), 1);
    {
      CAutoObj<Tracked> h2(h1);
      EXPECT_EQ(a->RefCountGet(), 2);
    }
    EXPECT_EQ(a->RefCountGet(), 1);

    EXPECT_EQ(h1.AutoObjAssign(a), a);  // the same object: count unchanged
    EXPECT_EQ(a->RefCountGet(), 1);

    CAutoObj<Tracked> h3(b);
    h1.AutoObjAssign(h3);
    EXPECT_EQ(destroyed, 1);  // a lost its last holder
    EXPECT_EQ(b->RefCountGet(), 2);

    IUnknown* unk = h1.AutoObjQuery(__uuidof(IUnknown));
    ASSERT_NE(unk, nullptr);
    EXPECT_EQ(b->RefCountGet(), 3);
    unk->Release();
    EXPECT_EQ(h1.AutoObjQuery(__uuidof(IOther)), nullptr);

    Tracked* ref = h1.AutoObjAddRefGet();
    EXPECT_EQ(ref, b);
    ref->Release();

    h1.AutoObjRelease();
    EXPECT_TRUE(h1.AutoObjIsNull());
    h1.AutoObjRelease();  // empty: nothing
    EXPECT_EQ(h1.AutoObjQuery(__uuidof(IUnknown)), nullptr);
    EXPECT_EQ(h1.AutoObjAddRefGet(), nullptr);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(CAutoObj, InterfaceHolderFromObject) {
  int destroyed = 0;
  auto* probe = new Probe(&destroyed);
  probe->AddRef();
  {
    CAutoObj<IProbe> has(static_cast<IUnknown*>(probe));
    ASSERT_FALSE(has.AutoObjIsNull());
    EXPECT_EQ(has->Value(), 42);
    CAutoObj<IOther> lacks(static_cast<IUnknown*>(probe));
    EXPECT_TRUE(lacks.AutoObjIsNull());
    EXPECT_EQ(probe->RefCountGet(), 2);

    // Assigning by query: the interface, or empty.
    CAutoObj<IProbe> slot;
    EXPECT_NE(slot.AutoObjQueryAssign(static_cast<IUnknown*>(probe)), nullptr);
    EXPECT_EQ(probe->RefCountGet(), 3);
    IProbe* got = LockedPtrGet(slot);
    EXPECT_EQ(probe->RefCountGet(), 4);
    got->Release();
    EXPECT_EQ(lacks.AutoObjQueryAssign(static_cast<IUnknown*>(probe)), nullptr);
    LockedPtrRelease(slot);
    EXPECT_TRUE(slot.AutoObjIsNull());
    EXPECT_EQ(probe->RefCountGet(), 2);
  }
  probe->Release();
  EXPECT_EQ(destroyed, 1);
}

// Readers take references while a writer keeps replacing the object; every
// object ends destroyed exactly once.
TEST(CAutoObj, ReadersAndWriterShareOneHolder) {
  std::atomic<int> destroyed{0};
  struct Counted : AutoObjBase<Counted, IUnknown> {
    explicit Counted(std::atomic<int>* d) : d_(d) {}
    ~Counted() override { ++*d_; }
    std::atomic<int>* d_;
  };
  constexpr int kSwaps = 2000;
  {
    CAutoObj<Counted> holder(new Counted(&destroyed));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          if (Counted* c = holder.AutoObjAddRefGet()) c->Release();
        }
      });
    }
    for (int i = 0; i < kSwaps; ++i) holder.AutoObjAssign(new Counted(&destroyed));
    stop = true;
    for (auto& t : readers) t.join();
  }
  EXPECT_EQ(destroyed, kSwaps + 1);
}

TEST(CAtomicPtr, AssignDetachClear) {
  int destroyed = 0;
  auto* p = new Probe(&destroyed);
  auto* q = new Probe(&destroyed);
  CAtomicPtr<IProbe> slot;
  EXPECT_TRUE(slot.AtomicPtrIsNull());
  EXPECT_EQ(slot.AtomicPtrAssign(p), p);
  EXPECT_EQ(p->RefCountGet(), 1);
  EXPECT_EQ(slot.AtomicPtrAssign(p), p);  // unchanged pointer: nothing
  EXPECT_EQ(p->RefCountGet(), 1);

  IProbe* got = slot.AtomicPtrGet();
  EXPECT_EQ(got, p);
  EXPECT_EQ(p->RefCountGet(), 2);
  got->Release();

  CAtomicPtr<IProbe> copy(slot);
  EXPECT_EQ(p->RefCountGet(), 2);

  IProbe* detached = slot.AtomicPtrDetach();
  EXPECT_EQ(detached, p);
  EXPECT_TRUE(slot.AtomicPtrIsNull());
  EXPECT_EQ(p->RefCountGet(), 2);  // the slot's reference went to the caller
  detached->Release();

  copy.AtomicPtrAssign(q);
  EXPECT_EQ(destroyed, 1);
  copy.AtomicPtrClear();
  EXPECT_EQ(destroyed, 2);
}

bool HandleIsOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != FALSE;
}

TEST(CHandleHolder, CloseAndAttachRules) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  {
    CHandleHolder h;
    EXPECT_TRUE(h.HandleIsNull());
    EXPECT_EQ(h.HandleAttach(nullptr), S_OK);
    EXPECT_EQ(h.HandleAttach(INVALID_HANDLE_VALUE), S_OK);  // both count as none
    EXPECT_EQ(h.HandleAttach(a), S_OK);
    EXPECT_EQ(h.HandleAttach(a), E_INVALIDARG);  // the same valid handle
    EXPECT_TRUE(HandleIsOpen(a));
    EXPECT_EQ(h.HandleGet(), a);

    EXPECT_EQ(h.HandleAttach(INVALID_HANDLE_VALUE), S_OK);  // closes a, holds -1
    EXPECT_FALSE(HandleIsOpen(a));
    EXPECT_TRUE(h.HandleIsNull());
    EXPECT_EQ(h.HandleGet(), nullptr);
    EXPECT_EQ(h.HandleClose(), S_OK);

    EXPECT_EQ(h.HandleAttach(b), S_OK);
  }
  EXPECT_FALSE(HandleIsOpen(b));  // closed by the destructor

  // A close that fails reports the system's error.
  CHandleHolder stale(a);  // already closed above
  EXPECT_EQ(stale.HandleClose(), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(stale.HandleDetach(), nullptr);
}

// A duplicate names the same object; the holder's old handle is closed; no
// source leaves the holder empty with the error.
TEST(CHandleHolder, DuplicateAndNamedReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE old = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CHandleHolder holder(old);
  ASSERT_EQ(HandleDuplicate(event, holder), S_OK);
  ASSERT_NE(holder.HandleGet(), event);
  SetEvent(holder.HandleGet());
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(HandleDuplicate(nullptr, holder), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(holder.HandleIsNull());

  NamedHandle named;
  ASSERT_EQ(HandleDuplicate(event, named.handle), S_OK);
  HANDLE copy = named.handle.HandleGet();
  named.name = u"stop";
  NamedHandleReset(named);
  EXPECT_EQ(named.name.m_str, nullptr);
  EXPECT_TRUE(named.handle.HandleIsNull());
  EXPECT_FALSE(HandleIsOpen(copy));
  CloseHandle(event);
}

}  // namespace
