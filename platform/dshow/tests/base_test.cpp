// The bases every filter and pin is built from: media-type records, the
// allocator and its samples, the enumerator template.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <dshow/allocator.h>
#include <dshow/dsenum.h>
#include <dshow/mediatype.h>
#include <uuids.h>

#include "signals.h"

namespace {

typedef CMemoryAllocatorT<CBufferOnVirtualAlloc> Allocator;

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

CComPtr<IMemAllocator> MakeAllocator() {
  CComPtr<IMemAllocator> a;
  EXPECT_EQ(Allocator::Create(&a), S_OK);
  return a;
}

ALLOCATOR_PROPERTIES Props(LONG count, LONG size, LONG align, LONG prefix) { return {count, size, align, prefix}; }

// ---------------------------------------------------------------------------
// Media types

TEST(DshowMediaType, AssignCopiesTheBlockAndHoldsTheObject) {
  struct Counted : IUnknown {
    LONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
  } unk;
  CMediaType a;
  MediaTypeInit(&a, MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
  const BYTE bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(a.FormatSet(bytes, 5));
  a.pUnk = &unk;
  unk.AddRef();
  {
    CMediaType b;
    ASSERT_EQ(MediaTypeAssign(&b, &a), S_OK);
    EXPECT_NE(b.pbFormat, a.pbFormat);
    EXPECT_EQ(std::memcmp(b.pbFormat, bytes, 5), 0);
    EXPECT_EQ(unk.refs, 3);
    EXPECT_TRUE(MediaTypeEqual(a, b));
    AM_MEDIA_TYPE* c = MediaTypeCreateCopy(&b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(unk.refs, 4);
    MediaTypeDelete(c);
    EXPECT_EQ(unk.refs, 3);
  }
  EXPECT_EQ(unk.refs, 2);
  MediaTypeReset(&a);
  EXPECT_EQ(unk.refs, 1);
  EXPECT_FALSE(MediaTypeIsSet(&a));
  EXPECT_EQ(a.bFixedSizeSamples, TRUE);
  EXPECT_EQ(a.lSampleSize, 1u);
}

TEST(DshowMediaType, FormatCopyRefusesInconsistentRecords) {
  AM_MEDIA_TYPE t{};
  BYTE* out = reinterpret_cast<BYTE*>(1);
  EXPECT_EQ(MediaTypeFormatCopy(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(MediaTypeFormatCopy(&t, nullptr), E_POINTER);
  EXPECT_EQ(MediaTypeFormatCopy(&t, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  t.cbFormat = 4;  // says bytes, has no block
  EXPECT_EQ(MediaTypeFormatCopy(&t, &out), E_UNEXPECTED);
  BYTE block[4] = {};
  t.pbFormat = block;
  t.cbFormat = 0;  // a block of no bytes
  EXPECT_EQ(MediaTypeFormatCopy(&t, &out), E_UNEXPECTED);
  // A failed assignment leaves the target as it was.
  CMediaType target;
  MediaTypeInit(&target, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  EXPECT_EQ(MediaTypeAssign(&target, &t), E_UNEXPECTED);
  EXPECT_EQ(target.majortype, MEDIATYPE_Audio);
  EXPECT_EQ(MediaTypeFormatAlloc(0, block), nullptr);
}

// ---------------------------------------------------------------------------
// Allocator

TEST(DshowAllocator, SetPropertiesAdjustsAlignmentAndSize) {
  ComApartment com;
  struct Case {
    ALLOCATOR_PROPERTIES in;
    HRESULT hr;
    LONG align, size;
  };
  // clang-format off
  const Case cases[] = {
      {Props(1, 100, 0, 0), S_OK, 1, 100},
      {Props(1, 100, 1, 0), S_OK, 1, 100},
      {Props(1, 100, 3, 0), S_OK, 4, 100},
      {Props(1, 100, 16, 0), S_OK, 16, 112},
      {Props(4, 1000, 16, 8), S_OK, 16, 1000},
      {Props(2, 1000, 16, 0), S_OK, 16, 1008},
      {Props(1, 100, 1 << 30, 0), S_OK, 1 << 30, 1 << 30},
      {Props(1, 100, -1, 0), VFW_E_BADALIGN, 0, 0},
      {Props(1, 100, 0x40000001, 0), VFW_E_BADALIGN, 0, 0},
      {Props(0, 100, 1, 0), VFW_E_SIZENOTSET, 0, 0},
      {Props(1, 0, 1, 0), VFW_E_SIZENOTSET, 0, 0},
      // Sizes past 32 bits are refused, not wrapped.
      {Props(1, 0x7FFFFFF0, 64, 0), VFW_E_SIZENOTSET, 0, 0},
      {Props(1, 0x7FFFFFFF, 1, 0x7FFFFFFF), VFW_E_SIZENOTSET, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    CComPtr<IMemAllocator> a = MakeAllocator();
    ALLOCATOR_PROPERTIES req = c.in, got = Props(9, 9, 9, 9);
    EXPECT_EQ(a->SetProperties(&req, &got), c.hr) << c.in.cbBuffer << "/" << c.in.cbAlign;
    if (c.hr == S_OK) {
      EXPECT_EQ(got.cbAlign, c.align);
      EXPECT_EQ(got.cbBuffer, c.size);
    } else {
      EXPECT_EQ(got.cBuffers | got.cbBuffer | got.cbAlign | got.cbPrefix, 0);
    }
  }
}

TEST(DshowAllocator, StatesAnswerByTheTable) {
  ComApartment com;
  CComPtr<IMemAllocator> a = MakeAllocator();
  CComQIPtr<IMemAllocatorCallbackTemp> cb(a);
  ASSERT_TRUE(cb);
  ALLOCATOR_PROPERTIES p{};
  LONG free = 7;
  CComPtr<IMediaSample> s;
  EXPECT_EQ(a->GetProperties(&p), VFW_E_BUFFER_NOTSET);
  EXPECT_EQ(a->Commit(), E_FAIL);
  EXPECT_EQ(a->Decommit(), E_FAIL);
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_BUFFER_NOTSET);
  EXPECT_EQ(cb->GetFreeCount(&free), VFW_E_BUFFER_NOTSET);
  EXPECT_EQ(free, 0);
  ALLOCATOR_PROPERTIES req = Props(2, 1000, 1, 0), got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(a->Decommit(), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  EXPECT_EQ(a->SetProperties(&req, &got), VFW_E_ALREADY_COMMITTED);
  EXPECT_EQ(cb->GetFreeCount(&free), S_OK);
  EXPECT_EQ(free, 2);
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(a->Decommit(), S_OK);
  EXPECT_EQ(a->SetProperties(&req, &got), VFW_E_BUFFERS_OUTSTANDING);
  EXPECT_EQ(cb->GetFreeCount(&free), VFW_E_NOT_COMMITTED);
  s.Release();
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(a->SetProperties(&req, &got), S_OK);  // decommitted again
}

TEST(DshowAllocator, BuffersAreAlignedAndApart) {
  ComApartment com;
  CComPtr<IMemAllocator> a = MakeAllocator();
  ALLOCATOR_PROPERTIES req = Props(3, 1000, 1, 0), got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  CComPtr<IMediaSample> s[3];
  BYTE* p[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(a->GetBuffer(&s[i], nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(s[i]->GetPointer(&p[i]), S_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p[i]) % 16, 0u);
    EXPECT_EQ(s[i]->GetSize(), 1000);
    EXPECT_EQ(s[i]->GetActualDataLength(), 0);
  }
  EXPECT_EQ(p[1] - p[0], 1008);
  EXPECT_EQ(p[2] - p[1], 1008);
  std::memset(p[2], 0xAB, 1000);  // the whole buffer is ours
  // All out: no wait asked, no buffer.
  CComPtr<IMediaSample> extra;
  EXPECT_EQ(a->GetBuffer(&extra, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  for (auto& x : s) x.Release();
  a->Decommit();
}

TEST(DshowAllocator, WaitingCallerGetsTheReleasedBuffer) {
  ComApartment com;
  CComPtr<IMemAllocator> a = MakeAllocator();
  ALLOCATOR_PROPERTIES req = Props(1, 64, 1, 0), got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  CComPtr<IMediaSample> held;
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  BYTE* heldPtr = nullptr;
  held->GetPointer(&heldPtr);
  std::atomic<BYTE*> gotPtr{nullptr};
  std::atomic<HRESULT> hr{E_PENDING};
  std::thread waiter([&] {
    CComPtr<IMediaSample> s;
    hr = a->GetBuffer(&s, nullptr, nullptr, 0);
    BYTE* p = nullptr;
    if (s) s->GetPointer(&p);
    gotPtr = p;
  });
  // The waiter sleeps on the semaphore until the sample goes back.
  CComQIPtr<IMemAllocatorCallbackTemp> cb(a);
  held.Release();
  waiter.join();
  EXPECT_EQ(hr.load(), S_OK);
  EXPECT_EQ(gotPtr.load(), heldPtr);
  a->Decommit();
}

TEST(DshowAllocator, DecommitWakesWaitersAndEndsWithTheLastSample) {
  ComApartment com;
  CComPtr<IMemAllocator> a = MakeAllocator();
  CComQIPtr<IMemAllocatorCallbackTemp> cb(a);
  ALLOCATOR_PROPERTIES req = Props(2, 64, 1, 0), got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  CComPtr<IMediaSample> s1, s2;
  ASSERT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a->GetBuffer(&s2, nullptr, nullptr, 0), S_OK);
  std::atomic<HRESULT> blocked{E_PENDING};
  caldre::test::Gate started;
  std::thread waiter([&] {
    CComPtr<IMediaSample> s;
    started.Open();
    blocked = a->GetBuffer(&s, nullptr, nullptr, 0);
  });
  started.Wait();
  // Whether the waiter sleeps already or not, decommit ends its wait.
  EXPECT_EQ(a->Decommit(), S_OK);
  waiter.join();
  EXPECT_EQ(blocked.load(), VFW_E_NOT_COMMITTED);
  s1.Release();
  LONG free = 0;
  EXPECT_EQ(cb->GetFreeCount(&free), VFW_E_NOT_COMMITTED);
  // Commit while a sample is out revives the allocator without new memory:
  // the last buffer returned is the first handed out.
  BYTE *p2 = nullptr, *again = nullptr;
  s2->GetPointer(&p2);
  ASSERT_EQ(a->Commit(), S_OK);
  s2.Release();
  CComPtr<IMediaSample> s3;
  ASSERT_EQ(a->GetBuffer(&s3, nullptr, nullptr, 0), S_OK);
  s3->GetPointer(&again);
  EXPECT_EQ(again, p2);
  s3.Release();
  EXPECT_EQ(a->Decommit(), S_OK);
  EXPECT_EQ(cb->GetFreeCount(&free), VFW_E_NOT_COMMITTED);
}

// The release notification may call back into the allocator: it runs after
// the allocator lock is left, so another thread can use the allocator
// meanwhile (it would deadlock with the lock held across the callback).
TEST(DshowAllocator, NotifyReleaseRunsOutsideTheLock) {
  ComApartment com;
  CComPtr<IMemAllocator> a = MakeAllocator();
  CComQIPtr<IMemAllocatorCallbackTemp> cb(a);
  ALLOCATOR_PROPERTIES req = Props(2, 64, 1, 0), got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  struct Notify : IMemAllocatorNotifyCallbackTemp {
    IMemAllocatorCallbackTemp* alloc = nullptr;
    std::atomic<int> calls{0};
    std::atomic<HRESULT> other{E_PENDING};
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP NotifyRelease() override {
      ++calls;
      // Another thread takes the allocator lock while we are inside.
      std::thread t([&] {
        LONG n = 0;
        other = alloc->GetFreeCount(&n);
      });
      t.join();
      return S_OK;
    }
  } notify;
  notify.alloc = cb;
  ASSERT_EQ(cb->SetNotify(&notify), S_OK);
  CComPtr<IMediaSample> s;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  s.Release();
  EXPECT_EQ(notify.calls.load(), 1);
  EXPECT_EQ(notify.other.load(), S_OK);
  cb->SetNotify(nullptr);
  a->Decommit();
}

TEST(DshowAllocator, PendingTypeMarksOneSample) {
  ComApartment com;
  CComPtr<IMemAllocator> a = MakeAllocator();
  CComQIPtr<IMemAllocatorEx> ex(a);
  ASSERT_TRUE(ex);
  ALLOCATOR_PROPERTIES req = Props(2, 64, 1, 0), got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  CMediaType mt;
  MediaTypeInit(&mt, MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
  ASSERT_EQ(ex->SetPendingMediaType(&mt), S_OK);
  CComPtr<IMediaSample> s1, s2;
  ASSERT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a->GetBuffer(&s2, nullptr, nullptr, 0), S_OK);
  AM_MEDIA_TYPE* t = nullptr;
  EXPECT_EQ(s1->GetMediaType(&t), S_OK);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->majortype, MEDIATYPE_Audio);
  MediaTypeDelete(t);
  EXPECT_EQ(s2->GetMediaType(&t), S_FALSE);
  EXPECT_EQ(t, nullptr);
  s1.Release();
  s2.Release();
  a->Decommit();
}

// ---------------------------------------------------------------------------
// Samples

class DshowSample : public ::testing::Test {
 protected:
  void SetUp() override {
    a = MakeAllocator();
    ALLOCATOR_PROPERTIES req = Props(1, 100, 1, 0), got{};
    ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
    ASSERT_EQ(a->Commit(), S_OK);
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    s2 = s;
    ASSERT_TRUE(s2);
  }
  void TearDown() override {
    s2.Release();
    s.Release();
    a->Decommit();
  }
  ComApartment com;
  CComPtr<IMemAllocator> a;
  CComPtr<IMediaSample> s;
  CComQIPtr<IMediaSample2> s2;
};

TEST_F(DshowSample, TimesAndLengths) {
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetTime(nullptr, &stop), E_INVALIDARG);
  REFERENCE_TIME t0 = 500, t1 = 400;
  EXPECT_EQ(s->SetTime(&t0, &t1), E_INVALIDARG);
  EXPECT_EQ(s->SetTime(&t0, nullptr), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(start, 500);
  EXPECT_EQ(stop, 501);
  t1 = 900;
  EXPECT_EQ(s->SetTime(&t0, &t1), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(stop, 900);
  EXPECT_EQ(s->SetTime(nullptr, nullptr), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->SetActualDataLength(100), S_OK);
  EXPECT_EQ(s->SetActualDataLength(101), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->GetActualDataLength(), 100);
  LONGLONG m0 = 0, m1 = 0;
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
  LONGLONG a0 = 10;
  EXPECT_EQ(s->SetMediaTime(&a0, nullptr), E_INVALIDARG);
  LONGLONG a1 = 20;
  EXPECT_EQ(s->SetMediaTime(&a0, &a1), S_OK);
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), S_OK);
  EXPECT_EQ(m1, 20);
}

TEST_F(DshowSample, PropertiesRoundTripAndChecks) {
  ASSERT_EQ(s->SetSyncPoint(TRUE), S_OK);
  ASSERT_EQ(s->SetDiscontinuity(TRUE), S_OK);
  LONGLONG a0 = 1, a1 = 2;
  s->SetMediaTime(&a0, &a1);
  AM_SAMPLE2_PROPERTIES p{};
  ASSERT_EQ(s2->GetProperties(sizeof p, reinterpret_cast<BYTE*>(&p)), S_OK);
  EXPECT_EQ(p.cbData, sizeof p);
  EXPECT_EQ(p.dwSampleFlags, DWORD{AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_DATADISCONTINUITY});  // media time not reported
  EXPECT_EQ(p.cbBuffer, 100);
  EXPECT_EQ(s2->GetProperties(0, nullptr), S_OK);
  EXPECT_EQ(s2->GetProperties(4, nullptr), E_POINTER);

  struct Case {
    const char* what;
    void (*edit)(AM_SAMPLE2_PROPERTIES&);
    HRESULT hr;
  };
  const Case cases[] = {
      {"undefined flag", [](AM_SAMPLE2_PROPERTIES& q) { q.dwSampleFlags = 0x20; }, E_INVALIDARG},
      {"other buffer", [](AM_SAMPLE2_PROPERTIES& q) { q.pbBuffer += 1; }, E_INVALIDARG},
      {"other size", [](AM_SAMPLE2_PROPERTIES& q) { q.cbBuffer = 50; }, E_INVALIDARG},
      {"actual past size", [](AM_SAMPLE2_PROPERTIES& q) { q.lActual = 101; }, E_INVALIDARG},
      {"larger record", [](AM_SAMPLE2_PROPERTIES& q) { q.cbData = sizeof q + 4; }, S_OK},  // min(size, cbData)
      {"times",
       [](AM_SAMPLE2_PROPERTIES& q) {
         q.dwSampleFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
         q.tStart = 7;
         q.tStop = 9;
       },
       S_OK},
  };
  for (const Case& c : cases) {
    AM_SAMPLE2_PROPERTIES q = p;
    c.edit(q);
    EXPECT_EQ(s2->SetProperties(sizeof q, reinterpret_cast<const BYTE*>(&q)), c.hr) << c.what;
  }

  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_EQ(s->GetTime(&t0, &t1), S_OK);
  EXPECT_EQ(t0, 7);
  EXPECT_EQ(t1, 9);
  LONGLONG m0 = 0, m1 = 0;
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), S_OK);  // kept through SetProperties
  // Short records change nothing.
  EXPECT_EQ(s2->SetProperties(4, reinterpret_cast<const BYTE*>(&p)), S_OK);
  // A type given through the record marks the sample.
  CMediaType mt;
  MediaTypeInit(&mt, MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
  AM_SAMPLE2_PROPERTIES q = p;
  q.pMediaType = &mt;
  ASSERT_EQ(s2->SetProperties(sizeof q, reinterpret_cast<const BYTE*>(&q)), S_OK);
  AM_MEDIA_TYPE* got = nullptr;
  EXPECT_EQ(s->GetMediaType(&got), S_OK);
  MediaTypeDelete(got);
  // A record that reaches the actual length but not the buffer size still
  // gets its actual length checked against the sample's buffer.
  struct Short {
    LONG actual;
    HRESULT hr;
  } shorts[] = {{101, E_INVALIDARG}, {-1, E_INVALIDARG}, {100, S_OK}, {0, S_OK}};
  const DWORD toActual = offsetof(AM_SAMPLE2_PROPERTIES, lActual) + sizeof(LONG);
  for (const Short& c : shorts) {
    AM_SAMPLE2_PROPERTIES q = p;
    q.cbData = toActual;
    q.lActual = c.actual;
    EXPECT_EQ(s2->SetProperties(toActual, reinterpret_cast<const BYTE*>(&q)), c.hr) << c.actual;
    EXPECT_LE(s->GetActualDataLength(), s->GetSize());
    EXPECT_GE(s->GetActualDataLength(), 0);
  }
  s->SetActualDataLength(p.lActual);
}

// ---------------------------------------------------------------------------
// The enumerator template over a pin's one media type

struct FakePin : IUnknown {
  LONG refs = 1;
  CMediaType type;
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  IUnknown* GetUnknown() { return this; }
  const AM_MEDIA_TYPE* CurrentMediaType() const { return &type; }
};
typedef CComDSEnum<CMediaTypesAccessor<FakePin>, IEnumMediaTypes> TypesEnum;

TEST(DshowEnumerator, NextSkipResetClone) {
  ComApartment com;
  FakePin pin;
  MediaTypeInit(&pin.type, MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
  IEnumMediaTypes* bad = nullptr;
  EXPECT_EQ(TypesEnum::Create(nullptr, 0, &bad), E_INVALIDARG);
  CComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(TypesEnum::Create(&pin, 0, &e), S_OK);
  EXPECT_EQ(pin.refs, 2);  // the enumerator holds the pin
  AM_MEDIA_TYPE* types[3] = {};
  ULONG fetched = 9;
  EXPECT_EQ(e->Next(2, types, nullptr), E_INVALIDARG);
  EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(e->Next(1, types, nullptr), S_OK);
  EXPECT_EQ(types[0]->subtype, MEDIASUBTYPE_UYVY);
  MediaTypeDelete(types[0]);
  EXPECT_EQ(e->Next(1, types, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  e->Reset();
  EXPECT_EQ(e->Next(3, types, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  MediaTypeDelete(types[0]);
  e->Reset();
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Next(1, types, &fetched), S_FALSE);  // position 5: nothing
  e->Reset();
  CComPtr<IEnumMediaTypes> c;
  ASSERT_EQ(e->Clone(&c), S_OK);
  EXPECT_EQ(pin.refs, 3);
  EXPECT_EQ(c->Next(1, types, &fetched), S_OK);
  MediaTypeDelete(types[0]);
  // A pin without a type gives nothing.
  MediaTypeReset(&pin.type);
  e->Reset();
  EXPECT_EQ(e->Next(1, types, &fetched), S_FALSE);
  c.Release();
  e.Release();
  EXPECT_EQ(pin.refs, 1);
}

// An accessor that reports the source changed: the enumerator stays out of
// sync until Reset, and a failed Next returns nothing of what it fetched.
struct SyncSource : IUnknown {
  LONG refs = 1;
  LONG limit = 3;
  bool changed = false;
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  IUnknown* GetUnknown() { return this; }
};
struct SyncAccessor {
  typedef IUnknown* ItemType;
  typedef SyncSource SourceType;
  SyncSource* src = nullptr;
  HRESULT AccessorInit(SyncSource* s) {
    src = s;
    return S_OK;
  }
  HRESULT Get(LONG pos, IUnknown** item) {
    *item = nullptr;
    if (src->changed && pos >= 1) return VFW_E_ENUM_OUT_OF_SYNC;
    if (pos >= src->limit) return S_FALSE;
    *item = src;
    src->AddRef();
    return S_OK;
  }
  static void FreeItem(IUnknown* item) {
    if (item) item->Release();
  }
};
typedef CComDSEnum<SyncAccessor, IEnumUnknown> SyncEnum;

TEST(DshowEnumerator, OutOfSyncIsStickyUntilReset) {
  ComApartment com;
  SyncSource src;
  CComPtr<IEnumUnknown> e;
  ASSERT_EQ(SyncEnum::Create(&src, 0, &e), S_OK);
  src.changed = true;
  IUnknown* items[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(3, items, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(items[0], nullptr);  // the item fetched before the failure was released
  EXPECT_EQ(src.refs, 1);        // nothing of the failed call is held
  EXPECT_EQ(e->Next(1, items, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(e->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  CComPtr<IEnumUnknown> c;
  EXPECT_EQ(e->Clone(&c), VFW_E_ENUM_OUT_OF_SYNC);
  src.changed = false;
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Next(3, items, &fetched), S_OK);
  for (auto* i : items) i->Release();
}

}  // namespace
