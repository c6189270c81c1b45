// Memory streams, marshalling between threads and the free-threaded
// marshaler.
// <fcntl.h> first: its LOCK_WRITE macro must not break the stream headers.
#include <fcntl.h>

#include <atlbase.h>
#include <atlcom.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

struct IEcho : public IUnknown {
  STDMETHOD_(LONG, Echo)(LONG v) = 0;
};
CALDRE_DEFINE_UUID(IEcho, 0x6C0E2D5A, 0x1B7F, 0x4C3E, 0x9D, 0x21, 0x3A, 0x5B, 0x7C, 0x9D, 0x0E, 0x1F);
struct INotImplemented : public IUnknown {};
CALDRE_DEFINE_UUID(INotImplemented, 0x2E4F6A8C, 0x0B1D, 0x4E3F, 0xA5, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23);

namespace {

class ATL_NO_VTABLE CEcho : public CComObjectRootEx<CComMultiThreadModel>, public IEcho {
 public:
  BEGIN_COM_MAP(CEcho)
  COM_INTERFACE_ENTRY(IEcho)
  END_COM_MAP()
  STDMETHODIMP_(LONG) Echo(LONG v) override {
    lastThread = std::this_thread::get_id();
    return v;
  }
  std::thread::id lastThread;
};

CComPtr<IEcho> MakeEcho(CComObject<CEcho>** raw = nullptr) {
  CComObject<CEcho>* p = nullptr;
  EXPECT_EQ(CComObject<CEcho>::CreateInstance(&p), S_OK);
  if (raw) *raw = p;
  return CComPtr<IEcho>(p);
}

ULONG Refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

CComPtr<IStream> NewStream() {
  CComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  return s;
}

HRESULT SeekTo(IStream* s, LONGLONG offset, DWORD origin, ULONGLONG* pos = nullptr) {
  LARGE_INTEGER li;
  li.QuadPart = offset;
  ULARGE_INTEGER out{};
  HRESULT hr = s->Seek(li, origin, &out);
  if (pos) *pos = out.QuadPart;
  return hr;
}

std::string ReadAll(IStream* s, ULONG max = 256) {
  std::string buf(max, '\0');
  ULONG got = 0;
  EXPECT_EQ(s->Read(buf.data(), max, &got), S_OK);
  buf.resize(got);
  return buf;
}

class Apartment : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST(Stream, ReadWriteSeekAndSize) {
  CComPtr<IStream> s = NewStream();
  ULONG written = 0;
  ASSERT_EQ(s->Write("hello", 5, &written), S_OK);
  EXPECT_EQ(written, 5u);
  ULONGLONG pos;
  ASSERT_EQ(SeekTo(s, 0, STREAM_SEEK_SET), S_OK);
  EXPECT_EQ(ReadAll(s), "hello");  // a short read is S_OK
  EXPECT_EQ(ReadAll(s), "");
  ASSERT_EQ(SeekTo(s, -2, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(ReadAll(s), "lo");

  // Seeking before the start fails and leaves the position.
  EXPECT_EQ(SeekTo(s, -100, STREAM_SEEK_CUR), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(SeekTo(s, 0, 7), STG_E_INVALIDFUNCTION);
  ASSERT_EQ(SeekTo(s, 0, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 5u);

  // Writing past the end fills the gap with zeros.
  ASSERT_EQ(SeekTo(s, 8, STREAM_SEEK_SET), S_OK);
  ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(st.cbSize.QuadPart, 9u);
  SeekTo(s, 0, STREAM_SEEK_SET);
  EXPECT_EQ(ReadAll(s), std::string("hello\0\0\0!", 9));

  ULARGE_INTEGER size;
  size.QuadPart = 2;
  ASSERT_EQ(s->SetSize(size), S_OK);
  size.QuadPart = 4;
  ASSERT_EQ(s->SetSize(size), S_OK);
  SeekTo(s, 0, STREAM_SEEK_SET);
  EXPECT_EQ(ReadAll(s), std::string("he\0\0", 4));

  ULARGE_INTEGER off{}, len{};
  EXPECT_EQ(s->LockRegion(off, len, LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s->Write(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
}

// Positions and sizes are 64-bit: nothing is cut to 32 bits, and a move or
// a size past the largest the stream can hold is refused without change.
TEST(Stream, PositionsBeyondThirtyTwoBits) {
  CComPtr<IStream> s = NewStream();
  ASSERT_EQ(s->Write("abc", 3, nullptr), S_OK);
  constexpr LONGLONG kMax = INT64_MAX;
  struct Case {
    const char* what;
    LONGLONG start;  // absolute position before the call
    LONGLONG move;
    DWORD origin;
    HRESULT hr;
    ULONGLONG after;  // position after the call
  };
  const Case cases[] = {
      {"set beyond 4 GB", 0, 0x100000003ll, STREAM_SEEK_SET, S_OK, 0x100000003ull},
      {"end plus 4 GB", 0, 0x100000000ll, STREAM_SEEK_END, S_OK, 0x100000003ull},
      {"current plus 4 GB", 0x100000000ll, 0x100000000ll, STREAM_SEEK_CUR, S_OK, 0x200000000ull},
      {"current past the largest position", kMax, 1, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, static_cast<ULONGLONG>(kMax)},
      {"end past the largest position", 5, kMax, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 5},
      {"current below zero", 0x100000000ll, -0x100000001ll, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0x100000000ull},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SeekTo(s, c.start, STREAM_SEEK_SET), S_OK) << c.what;
    EXPECT_EQ(SeekTo(s, c.move, c.origin), c.hr) << c.what;
    ULONGLONG pos = 0;
    ASSERT_EQ(SeekTo(s, 0, STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos, c.after) << c.what;
  }
  // Reading beyond the end gives nothing; writing where the end would pass
  // the largest size, or asking for such a size, leaves the stream as it was.
  ASSERT_EQ(SeekTo(s, 0x100000000ll, STREAM_SEEK_SET), S_OK);
  EXPECT_EQ(ReadAll(s), "");
  ASSERT_EQ(SeekTo(s, kMax, STREAM_SEEK_SET), S_OK);
  ULONG written = 7;
  EXPECT_EQ(s->Write("x", 1, &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 0u);
  ULARGE_INTEGER size;
  size.QuadPart = ~0ull;
  EXPECT_EQ(s->SetSize(size), STG_E_MEDIUMFULL);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 3u);
  ASSERT_EQ(SeekTo(s, 0, STREAM_SEEK_SET), S_OK);
  EXPECT_EQ(ReadAll(s), "abc");
}

TEST(Stream, ClonesShareTheDataNotThePosition) {
  CComPtr<IStream> s = NewStream();
  s->Write("abcdef", 6, nullptr);
  SeekTo(s, 2, STREAM_SEEK_SET);
  CComPtr<IStream> clone;
  ASSERT_EQ(s->Clone(&clone), S_OK);
  EXPECT_EQ(ReadAll(clone, 2), "cd");
  EXPECT_EQ(ReadAll(s, 1), "c");  // the original kept its own position
  SeekTo(clone, 0, STREAM_SEEK_END);
  clone->Write("gh", 2, nullptr);
  s.Release();  // the block lives while a clone does
  SeekTo(clone, 0, STREAM_SEEK_SET);
  EXPECT_EQ(ReadAll(clone), "abcdefgh");

  // CopyTo moves at most cb bytes from the current position.
  CComPtr<IStream> target = NewStream();
  SeekTo(clone, 1, STREAM_SEEK_SET);
  ULARGE_INTEGER cb, read, written;
  cb.QuadPart = 3;
  ASSERT_EQ(clone->CopyTo(target, cb, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  EXPECT_EQ(written.QuadPart, 3u);
  SeekTo(target, 0, STREAM_SEEK_SET);
  EXPECT_EQ(ReadAll(target), "bcd");
}

TEST(Stream, GlobalMemoryBlocks) {
  // The stream's block is a global memory handle the caller may keep.
  CComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, FALSE, &s), S_OK);
  s->Write("data", 4, nullptr);
  HGLOBAL h = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  ASSERT_NE(h, nullptr);
  s.Release();
  auto* p = static_cast<const char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 4), "data");
  GlobalUnlock(h);

  // A stream over an existing block starts with its content.
  CComPtr<IStream> over;
  ASSERT_EQ(CreateStreamOnHGlobal(h, TRUE, &over), S_OK);
  STATSTG st;
  over->Stat(&st, STATFLAG_NONAME);
  EXPECT_GE(st.cbSize.QuadPart, 4u);
  EXPECT_EQ(ReadAll(over, 4), "data");
  over.Release();  // frees h

  EXPECT_EQ(GetHGlobalFromStream(nullptr, &h), E_INVALIDARG);
}

TEST_F(Apartment, MarshalToAnotherThread) {
  CComObject<CEcho>* raw = nullptr;
  CComPtr<IEcho> echo = MakeEcho(&raw);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IEcho), echo, &stream), S_OK);
  EXPECT_EQ(Refs(echo), 2u);  // the stream carries a reference
  std::thread::id worker;
  std::thread t([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IEcho* there = nullptr;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, __uuidof(IEcho), reinterpret_cast<void**>(&there)), S_OK);
    EXPECT_EQ(there->Echo(41), 41);
    worker = std::this_thread::get_id();
    there->Release();
    CoUninitialize();
  });
  t.join();
  EXPECT_EQ(raw->lastThread, worker);
  EXPECT_EQ(Refs(echo), 1u);
}

TEST_F(Apartment, MarshalledDataIsConsumedOnce) {
  CComPtr<IEcho> echo = MakeEcho();
  CComPtr<IStream> s = NewStream();
  ASSERT_EQ(CoMarshalInterface(s, __uuidof(IEcho), echo, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  // The reader rewinds first, wherever the position was left.
  ReadAll(s, 3);
  SeekTo(s, 0, STREAM_SEEK_SET);
  CComPtr<IUnknown> first;
  ASSERT_EQ(CoUnmarshalInterface(s, IID_IUnknown, reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_TRUE(first.IsEqualObject(echo));
  SeekTo(s, 0, STREAM_SEEK_SET);
  void* again = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoUnmarshalInterface(s, __uuidof(IEcho), &again), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(again, nullptr);
  first.Release();
  EXPECT_EQ(Refs(echo), 1u);

  // Asking for an interface the object lacks still consumes the data.
  CComPtr<IStream> s2 = NewStream();
  ASSERT_EQ(CoMarshalInterface(s2, __uuidof(IEcho), echo, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  SeekTo(s2, 0, STREAM_SEEK_SET);
  EXPECT_EQ(CoUnmarshalInterface(s2, __uuidof(INotImplemented), &again), E_NOINTERFACE);
  EXPECT_EQ(Refs(echo), 1u);

  // Released without being unmarshalled: the reference goes.
  CComPtr<IStream> s3 = NewStream();
  ASSERT_EQ(CoMarshalInterface(s3, __uuidof(IEcho), echo, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  EXPECT_EQ(Refs(echo), 2u);
  SeekTo(s3, 0, STREAM_SEEK_SET);
  ASSERT_EQ(CoReleaseMarshalData(s3), S_OK);
  EXPECT_EQ(Refs(echo), 1u);
  SeekTo(s3, 0, STREAM_SEEK_SET);
  EXPECT_EQ(CoReleaseMarshalData(s3), CO_E_OBJNOTCONNECTED);

  // Table-marshalled data serves every unmarshal until it is released.
  CComPtr<IStream> s4 = NewStream();
  ASSERT_EQ(CoMarshalInterface(s4, __uuidof(IEcho), echo, MSHCTX_INPROC, nullptr, MSHLFLAGS_TABLESTRONG), S_OK);
  for (int i = 0; i < 2; ++i) {
    SeekTo(s4, 0, STREAM_SEEK_SET);
    CComPtr<IEcho> got;
    ASSERT_EQ(CoUnmarshalInterface(s4, __uuidof(IEcho), reinterpret_cast<void**>(&got)), S_OK);
  }
  SeekTo(s4, 0, STREAM_SEEK_SET);
  ASSERT_EQ(CoReleaseMarshalData(s4), S_OK);
  EXPECT_EQ(Refs(echo), 1u);
}

TEST_F(Apartment, MarshallingErrors) {
  CComPtr<IEcho> echo = MakeEcho();
  CComPtr<IStream> s = NewStream();
  EXPECT_EQ(CoMarshalInterface(s, __uuidof(INotImplemented), echo, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
            E_NOINTERFACE);
  STATSTG st;
  s->Stat(&st, STATFLAG_NONAME);
  EXPECT_EQ(st.cbSize.QuadPart, 0u);  // nothing written
  EXPECT_EQ(CoMarshalInterface(s, __uuidof(IEcho), echo, MSHCTX_INPROC, nullptr, 8), E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterface(s, __uuidof(IEcho), nullptr, MSHCTX_INPROC, nullptr, 0), E_INVALIDARG);

  s->Write("not marshal data at all, not at all", 34, nullptr);
  SeekTo(s, 0, STREAM_SEEK_SET);
  void* p;
  EXPECT_EQ(CoUnmarshalInterface(s, IID_IUnknown, &p), RPC_E_INVALID_OBJREF);
  EXPECT_EQ(CoUnmarshalInterface(nullptr, IID_IUnknown, &p), E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IEcho), echo, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(nullptr, __uuidof(IEcho), &p), E_INVALIDARG);
  EXPECT_EQ(Refs(echo), 1u);
}

// An object that aggregates the free-threaded marshaler.
class ATL_NO_VTABLE CAgile : public CComObjectRootEx<CComMultiThreadModel>, public IEcho {
 public:
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  BEGIN_COM_MAP(CAgile)
  COM_INTERFACE_ENTRY(IEcho)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_marshaler.p)
  END_COM_MAP()
  HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_marshaler.p); }
  void FinalRelease() { m_marshaler.Release(); }
  STDMETHODIMP_(LONG) Echo(LONG v) override { return v; }
  CComPtr<IUnknown> m_marshaler;
};

TEST_F(Apartment, FreeThreadedMarshalerIsAggregated) {
  CComObject<CAgile>* raw = nullptr;
  ASSERT_EQ(CComObject<CAgile>::CreateInstance(&raw), S_OK);
  CComPtr<IEcho> agile(raw);
  CComPtr<IMarshal> marshal;
  ASSERT_EQ(agile->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
  // IMarshal's identity and references are the object's.
  CComPtr<IUnknown> identity;
  marshal->QueryInterface(&identity);
  EXPECT_TRUE(identity.IsEqualObject(agile));
  CComPtr<IEcho> back;
  EXPECT_EQ(marshal->QueryInterface(&back), S_OK);
  const ULONG base = Refs(agile);
  marshal->AddRef();
  EXPECT_EQ(Refs(agile), base + 1);
  marshal->Release();

  CLSID unmarshaler{};
  ASSERT_EQ(marshal->GetUnmarshalClass(__uuidof(IEcho), static_cast<IEcho*>(agile), MSHCTX_INPROC, nullptr,
                                       MSHLFLAGS_NORMAL, &unmarshaler),
            S_OK);
  EXPECT_TRUE(IsEqualCLSID(unmarshaler, CLSID_InProcFreeMarshaler));
  CComPtr<IStream> s = NewStream();
  ASSERT_EQ(marshal->MarshalInterface(s, __uuidof(IEcho), static_cast<IEcho*>(agile), MSHCTX_INPROC, nullptr,
                                      MSHLFLAGS_NORMAL),
            S_OK);
  SeekTo(s, 0, STREAM_SEEK_SET);
  CComPtr<IEcho> same;
  ASSERT_EQ(marshal->UnmarshalInterface(s, __uuidof(IEcho), reinterpret_cast<void**>(&same)), S_OK);
  EXPECT_EQ(same.p, agile.p);

  // Standalone, the marshaler is its own controlling unknown.
  CComPtr<IUnknown> alone;
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, &alone), S_OK);
  CComPtr<IMarshal> m2;
  ASSERT_EQ(alone->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&m2)), S_OK);
  CComPtr<IUnknown> id2;
  m2->QueryInterface(&id2);
  EXPECT_EQ(id2.p, alone.p);
}

}  // namespace
