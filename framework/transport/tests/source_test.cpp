// The source part on frames of the runtime module: readers and their ids,
// queues with bounds, overflows and breaks, take modes, data-only frames,
// flushes, synchronous readers, flag texts, and the caller-side get.
#include <gtest/gtest.h>

#include <thread>

#include <runtime/sourceget.h>

#include "signals.h"
#include "transport/source.h"
#include "transporttest.h"

using namespace ttest;

namespace {

class ATL_NO_VTABLE CSourceOwner : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKPropsImpl<CSourceOwner, IKPropsDual>,
                                   public IKSourceImpl<CSourceOwner> {
 public:
  BEGIN_COM_MAP(CSourceOwner)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKSource)
  COM_INTERFACE_ENTRY(IKXSource_I)
  END_COM_MAP()

  static CComPtr<CComObject<CSourceOwner>> Make() {
    CComObject<CSourceOwner>* o = nullptr;
    CComObject<CSourceOwner>::CreateInstance(&o);
    return CComPtr<CComObject<CSourceOwner>>(o);
  }
  HRESULT Put(int number, int flags = 0) {
    K_AV_PROPS p{};
    p.vidProps = Video();
    auto f = MakeFrame(p, number * 400000LL, (number + 1) * 400000LL, flags, number);
    CComQIPtr<IKXFrame> x(f);
    return Source_PutFrame(x, 0, -1);
  }
  HRESULT PutDataOnly() {
    auto f = MakeFrame(K_AV_PROPS{}, 0, 400000, 0, -1);
    CComQIPtr<IKXFrame> x(f);
    return Source_PutFrame(x, 0, -1);
  }
  int Counter(const char16_t* name) {
    return XMLParse::NodeAttributeIntGet(StatisticsNodeGet().Get(), name, 0);
  }
  // Counts the gets that are about to wait (a test awaits that, not a
  // time); answers S_FALSE, as the part does without this hook (the end of
  // SourceReaderKeep answers the hook's result).
  caldre::test::Counter* waits = nullptr;
  HRESULT SourceBeforeWait() {
    if (waits) waits->Add();
    return S_FALSE;
  }
};

struct Taken {
  HRESULT hr;
  int number;
  int flags;
};
Taken Take(CSourceOwner* s, LONGLONG* id, int flags = 0, LONGLONG wait = 0) {
  CComPtr<IKFrame> f;
  Taken t{s->SourceFrameGetEx(id, wait, &f, static_cast<eFrameGetFlags>(flags)), -1, 0};
  if (f) {
    CComQIPtr<IKFrame_I> fi(f);
    t.number = FrameNumber(fi);
    K_TIME time{};
    f->FrameTimeGet(&time);
    t.flags = time.eFFlags;
  }
  return t;
}

class Source : public ::testing::Test {
 protected:
  void SetUp() override {
    ComEnter();
    ASSERT_NE(KXFactoryGet(), nullptr);
    source = CSourceOwner::Make();
  }
  CComPtr<CComObject<CSourceOwner>> source;
};

TEST_F(Source, ReaderIds) {
  LONGLONG a = 0, b = 0;
  EXPECT_EQ(source->SourceFrameGetEx(&a, 0, nullptr, static_cast<eFrameGetFlags>(0)), S_OK);
  EXPECT_NE(a, 0);
  EXPECT_EQ(source->SourceFrameGetEx(&b, 0, nullptr, static_cast<eFrameGetFlags>(0)), S_OK);
  EXPECT_NE(b, a);
  EXPECT_EQ(source->SourceReaderRemove(a), S_FALSE);
  EXPECT_EQ(Take(source, &a).hr, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(source->SourceReaderRemove(a), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The default reader: removed, then silently made again by the next get.
  CComPtr<IKFrame> f;
  EXPECT_EQ(source->SourceFrameGet(0, &f, 0), S_FALSE);  // nothing queued: every failure is S_FALSE
  EXPECT_EQ(source->SourceReaderCount(), 2);
  EXPECT_EQ(source->SourceReaderRemove(0), S_FALSE);
  EXPECT_EQ(source->SourceFrameGet(0, &f, 0), S_FALSE);
  EXPECT_EQ(source->SourceReaderCount(), 2);
  LONGLONG keep = 0;
  EXPECT_EQ(source->SourceReaderKeep(&keep), S_FALSE);
  EXPECT_NE(keep, 0);
  EXPECT_EQ(source->SourceReaderKeep(nullptr), E_POINTER);
}

TEST_F(Source, QueuesOverflowsAndBreaks) {
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetEx(&id, 0, nullptr, static_cast<eFrameGetFlags>(4 << 8)), S_OK);  // depth 4
  ASSERT_EQ(source->Put(0), S_OK);
  Taken t = Take(source, &id);
  EXPECT_EQ(t.number, 0);
  EXPECT_EQ(t.flags & 0x81, 0x81);  // a reader's first frame: break and skipped
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(source->Put(i), S_OK);  // one more than the depth
  EXPECT_EQ(source->Counter(u"pull.frames_dropped"), 1);
  t = Take(source, &id);
  EXPECT_EQ(t.number, 2);  // frame 1 was dropped
  EXPECT_EQ(t.flags & 0x81, 0x81);
  t = Take(source, &id);
  EXPECT_EQ(t.number, 3);
  EXPECT_EQ(t.flags & 0x81, 0);
  // The newest frame, the rest discarded: a break.
  t = Take(source, &id, eFGT_FlushBuffers);
  EXPECT_EQ(t.number, 5);
  EXPECT_EQ(t.flags & 0x81, 0x81);
  EXPECT_EQ(Take(source, &id).hr, HRESULT_FROM_WIN32(ERROR_TIMEOUT));

  // Exactly one overflowing put before the first take: no break then.
  LONGLONG other = 0;
  ASSERT_EQ(source->SourceFrameGetEx(&other, 0, nullptr, static_cast<eFrameGetFlags>(1 << 8)), S_OK);  // depth 1
  source->Put(10);
  source->Put(11);
  t = Take(source, &other);
  EXPECT_EQ(t.number, 11);
  EXPECT_EQ(t.flags & 0x81, 0);
  XMLParse::XMLNodePtr stat = source->StatisticsNodeGet();
  EXPECT_EQ(XMLParse::NodeAttributeIntGet(stat.Get(), u"pull.readers", 0), 2);
  EXPECT_TRUE(XMLParse::NodeAttributeHave(stat.Get(), u"pull.buffers"));
}

TEST_F(Source, DataOnlyFramesAndFlushes) {
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetEx(&id, 0, nullptr, static_cast<eFrameGetFlags>(0)), S_OK);
  source->PutDataOnly();
  source->Put(7);
  EXPECT_EQ(Take(source, &id, 0, 10000000).number, 7);  // the data-only frame is passed over
  source->PutDataOnly();
  source->Put(8);
  Taken t = Take(source, &id, eFGT_GetEvents, 10000000);
  EXPECT_EQ(t.hr, S_OK);
  EXPECT_EQ(t.number, -1);  // the data-only frame itself
  EXPECT_EQ(Take(source, &id).number, 8);

  // A flush ends a waiting get (also one without limit) and refuses puts
  // until a break frame.
  std::thread waiter([&] {
    LONGLONG mine = id;
    EXPECT_EQ(Take(source, &mine, 0, -1).hr, E_ABORT);
  });
  Sleep(20);  // the get is (or soon will be) waiting; the flush ends it either way
  source->SourceFlush(true);
  waiter.join();
  EXPECT_EQ(source->Put(9), VFW_E_WRONG_STATE);
  EXPECT_EQ(source->Counter(u"pull.skipped_flush_eos"), 1);
  EXPECT_EQ(source->Put(10, eKFF_Break), S_OK);
  EXPECT_EQ(Take(source, &id).number, 10);
  K_AV_PROPS props{};
  EXPECT_EQ(source->SourceFormatGet(&props), S_OK);
  EXPECT_EQ(props.vidProps.nWidth, 64);
}

// A get without limit also ends when its reader is removed.
TEST_F(Source, UnlimitedGetEndsOnRemoval) {
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetEx(&id, 0, nullptr, static_cast<eFrameGetFlags>(0)), S_OK);
  caldre::test::Counter waits;
  source->waits = &waits;
  std::thread waiter([&] {
    LONGLONG mine = id;
    EXPECT_EQ(Take(source, &mine, 0, -1).hr, E_ABORT);
  });
  ASSERT_TRUE(waits.WaitFor(1));  // the get has its reader and waits (or is about to)
  EXPECT_EQ(source->SourceReaderRemove(id), S_FALSE);
  waiter.join();
}

// A synchronous reader that does not read makes a put wait at most two
// thirds of the frame's duration; one that reads loses nothing.
TEST_F(Source, SynchronousReaders) {
  LONGLONG id = 0;
  ASSERT_EQ(source->SourceFrameGetEx(&id, 0, nullptr, eFGT_Sync), S_OK);  // depth 1
  source->Put(0);
  source->Put(1);  // full: waits up to 26.7 ms, then overflows
  EXPECT_EQ(source->Counter(u"pull.sync_timeout"), 1);
  EXPECT_EQ(Take(source, &id, eFGT_Sync).number, 1);
  std::thread reader([&] {
    LONGLONG mine = id;
    for (int i = 2; i < 12; ++i) EXPECT_EQ(Take(source, &mine, eFGT_Sync, 10000000).number, i);
  });
  for (int i = 2; i < 12; ++i) source->Put(i);
  reader.join();
  EXPECT_EQ(source->Counter(u"pull.frames_dropped"), 1);
}

TEST(SourceFlags, Texts) {
  struct Case {
    const char16_t* text;
    INT flags, buffers;
  };
  const Case cases[] = {
      {nullptr, 0, -1},
      {u"", 0, -1},
      {u"remove_reader", -1, -1},
      {u"REMOVE_READER", -1, -1},
      {u"remove_reader ", 0, -1},  // not the whole text
      {u"sync_reader flush_reader get_events", 0x61, -1},
      {u"buffers=3", 0, 3},
      {u"buffers = 3", 0, 3},
      {u"buffers='3'", 0, 3},
      {u"Buffers=\"3\" sync_reader", 1, 3},
      {u"buffers=1000", 0, 255},  // depths are clamped
      {u"buffers=0", 0, 1},
      {u"buffers=x", 0, -1},
  };
  for (const Case& c : cases) {
    INT flags = 7, buffers = 7;
    SourceFlagsParse(c.text, &flags, &buffers);
    EXPECT_EQ(flags, c.flags) << (c.text ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "");
    EXPECT_EQ(buffers, c.buffers);
  }
  EXPECT_EQ(SourceReaderDepth(-1, false, 4), 4);
  EXPECT_EQ(SourceReaderDepth(-1, true, 4), 1);
  EXPECT_EQ(SourceReaderDepth(-1, false, 100000), 255);
  EXPECT_EQ(SourceReaderDepth(-1, false, -5), 1);
  OLECHAR text[64];
  EXPECT_EQ(std::u16string(SourceFlagsText(0x61, text, 64)), u"sync_reader flush_readerget_events");
  EXPECT_EQ(std::u16string(SourceFlagsText(-1, text, 64)), u"remove_reader");
}

// The caller-side get through either interface.
TEST_F(Source, CallerSideGet) {
  LONGLONG id = 0;
  CComPtr<IKFrame> f;
  EXPECT_EQ(KX_SourceFrameGetEx(source->GetUnknown(), &id, &f, 0, 0), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_NE(id, 0);
  source->Put(3);
  EXPECT_EQ(KX_SourceFrameGetEx(source->GetUnknown(), &id, &f, 0, 0), S_OK);
  ASSERT_TRUE(f);
  f.Release();
  EXPECT_EQ(KX_SourceFrameGetEx(source->GetUnknown(), &id, &f, 0, -1), S_OK);  // removal
  f.Release();
  EXPECT_EQ(source->SourceReaderCount(), 0);
  auto plain = CRecorder::Make();
  EXPECT_EQ(KX_SourceFrameGetEx(plain, &id, &f, 0, 0), E_NOINTERFACE);
  f.Release();
  // Through the frame-level interface (flags as a text).
  CComQIPtr<IKXSource_I> x(source->GetUnknown());
  ASSERT_TRUE(x);
  LONGLONG xid = 0;
  CComPtr<IKXFrame> xf;
  EXPECT_EQ(x->SourceFrameGetByFlags(&xid, &xf, 0, CComBSTR(u"buffers=2")), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  source->Put(4);
  source->Put(5);
  source->Put(6);
  xf.Release();
  EXPECT_EQ(x->SourceFrameGetByFlags(&xid, &xf, 0, CComBSTR(u"flush_reader")), S_OK);
  CComQIPtr<IKFrame_I> fi(xf);
  EXPECT_EQ(FrameNumber(fi), 6);
}

}  // namespace
