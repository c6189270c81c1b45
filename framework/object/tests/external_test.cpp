// Interfaces between threads, the pull member, sender lookup, display
// names, external clients and the running-object table.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "objtest.h"

#include "object/crossthread.h"
#include "object/external.h"

using namespace objtest;

namespace {

class CrossThread : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRuntimeInstall();
    FakeRuntime()->Reset();
  }
};

// The reference count of an object, read by one AddRef/Release pair.
ULONG Refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST_F(CrossThread, StreamsCarryOneReference) {
  auto object = CTestObject::Make();
  CComPtr<IStream> stream;
  EXPECT_EQ(StreamMarshal<IKObject>(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(StreamMarshal<IUnknown>(Unk(object), nullptr), E_POINTER);
  const ULONG before = Refs(Unk(object));
  ASSERT_EQ(StreamMarshal<IUnknown>(Unk(object), &stream), S_OK);
  EXPECT_EQ(Refs(Unk(object)), before + 1);
  // Unmarshalled on another thread, after the read position moved.
  char skip[2];
  stream->Read(skip, 2, nullptr);
  CComPtr<IKObject> there;
  std::thread user([&] { EXPECT_EQ(StreamUnmarshal<IKObject>(stream, &there), S_OK); });
  user.join();
  EXPECT_TRUE(there.IsEqualObject(Unk(object)));
  there.Release();
  EXPECT_EQ(Refs(Unk(object)), before);
  EXPECT_EQ(StreamUnmarshal<IKObject>(nullptr, &there), E_INVALIDARG);
  EXPECT_EQ(StreamUnmarshal<IKObject>(stream, nullptr), E_POINTER);
  // A stream that was never used gives its reference back when freed.
  CComPtr<IStream> unused;
  StreamMarshal<IUnknown>(Unk(object), &unused);
  StreamMarshalledRelease(IID_IUnknown, unused);
  EXPECT_FALSE(unused);
  EXPECT_EQ(Refs(Unk(object)), before);
}

TEST_F(CrossThread, SendersByNameAndDisplayNames) {
  auto sender = CTestObject::Make();
  FakeRuntime()->senders.emplace_back(u"out1", CComPtr<IUnknown>(Unk(sender)));
  CComPtr<IUnknown> found;
  EXPECT_EQ(SenderGetByName(u"out1", &found, false), S_OK);
  EXPECT_EQ(FakeRuntime()->senderRefreshes.load(), 0);  // no refresh without the flag
  EXPECT_TRUE(found.IsEqualObject(Unk(sender)));
  found.Release();
  EXPECT_EQ(SenderGetByName(u"none", &found, true), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FakeRuntime()->senderRefreshes.load(), 1);
  EXPECT_FALSE(found);
  // Display names: the sender name (through the transport's hook), else
  // the object name, else "object_name".
  auto object = CTestObject::Make();
  EXPECT_EQ(ObjectDisplayNameGet(nullptr).m_str, nullptr);
  EXPECT_EQ(ObjectDisplayNameGet(Unk(object)).m_str, nullptr);
  Set(object, "object_name", "by property");
  EXPECT_EQ(N(ObjectDisplayNameGet(Unk(object)).m_str), "by property");
  object->ObjectNameSet(CComBSTR(u"by name"));
  EXPECT_EQ(N(ObjectDisplayNameGet(Unk(object)).m_str), "by name");
  static IUnknown* named = nullptr;
  named = Unk(object);
  SenderNameHookSet([](IUnknown* o, BSTR* name) -> HRESULT {
    *name = SysAllocString(o == named ? u"sender" : u"");
    return S_OK;
  });
  EXPECT_EQ(N(ObjectNameLookup(Unk(object)).m_str), "sender");
  EXPECT_EQ(ObjectNameLookup(Unk(sender)).m_str, nullptr);  // an empty sender name falls through
  SenderNameHookSet(nullptr);
}

// A pull member whose thread counts its wakes.
class CountingPull : public CPullImpl {
 public:
  ~CountingPull() override { PullStop(); }
  Counter wakes;

 protected:
  void PullThreadBody() override {
    while (ThreadRunning()) {
      WaitForSingleObject(ThreadWakeEvent(), INFINITE);
      if (ThreadRunning()) wakes.Add();
    }
  }
};

TEST_F(CrossThread, PullStartTakesTheNewestSource) {
  auto first = CTestObject::Make(), second = CTestObject::Make();
  first->ObjectNameSet(CComBSTR(u"first"));
  second->ObjectNameSet(CComBSTR(u"second"));
  const ULONG firstRefs = Refs(Unk(first));
  {
    CountingPull pull;
    EXPECT_EQ(pull.PullStart(Unk(first), nullptr), S_OK);
    EXPECT_EQ(N(pull.PullChannelGet().m_str), "first");  // the source's name when none is given
    ASSERT_TRUE(pull.wakes.WaitFor(1));
    EXPECT_EQ(pull.PullStart(Unk(second), u"chan"), S_OK);
    ASSERT_TRUE(pull.wakes.WaitFor(2));  // the same thread, woken again
    EXPECT_EQ(N(pull.PullChannelGet().m_str), "chan");
    EXPECT_EQ(N(pull.PullSourceNameGet().m_str), "second");
    EXPECT_EQ(Refs(Unk(first)), firstRefs);  // the first source and its stream are let go
    CComPtr<IUnknown> source;
    EXPECT_EQ(pull.PullSourceUnmarshal(&source), S_OK);
    EXPECT_TRUE(source.IsEqualObject(Unk(second)));
    EXPECT_EQ(pull.PullStart(nullptr, nullptr), S_OK);  // stops
    EXPECT_FALSE(pull.PullHasSource());
    EXPECT_EQ(pull.ThreadStateGet(nullptr), 0);
  }
  CountingPull never;  // destroyed without a start
}

// --- external clients -------------------------------------------------------------

class CExternalObject : public CComObjectRootEx<CComMultiThreadModel>, public IKXExternalImpl<CExternalObject> {
 public:
  BEGIN_COM_MAP(CExternalObject)
  COM_INTERFACE_ENTRY(IKXExternal)
  END_COM_MAP()
};

TEST(ExternalClients, CountsRemovalsAndTheEvent) {
  CComObject<CExternalObject>* object = nullptr;
  CComObject<CExternalObject>::CreateInstance(&object);
  CComPtr<IKXExternal> external(object);
  DWORD pid = 0;
  EXPECT_EQ(external->ExternalProcessIdGet(nullptr), E_POINTER);
  EXPECT_EQ(external->ExternalProcessIdGet(&pid), S_OK);
  EXPECT_EQ(pid, GetCurrentProcessId());
  // A part that never had a client: the event is made set.
  HANDLE event = nullptr;
  EXPECT_EQ(external->ExternalClientsCheck(&event), S_FALSE);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  const DWORD self = GetCurrentProcessId();  // a client that stays alive
  EXPECT_EQ(external->ExternalClientAdd(self), S_OK);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(external->ExternalClientAdd(self), S_FALSE);
  EXPECT_EQ(external->ExternalClientsCheck(nullptr), S_OK);
  EXPECT_EQ(external->ExternalClientRemove(self), S_FALSE);  // the count was 2
  EXPECT_EQ(object->ExternalClients().ClientCount(), 1);
  EXPECT_EQ(external->ExternalClientRemove(self), S_OK);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(external->ExternalClientRemove(self), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(external->ExternalClientRemove(12345), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST(ExternalClients, AddsAndRemovesFromManyThreads) {
  CComObject<CExternalObject>* object = nullptr;
  CComObject<CExternalObject>::CreateInstance(&object);
  CComPtr<IKXExternal> external(object);
  const DWORD self = GetCurrentProcessId();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        external->ExternalClientAdd(self);
        external->ExternalClientsCheck(nullptr);
        external->ExternalClientRemove(self);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(object->ExternalClients().ClientCount(), 0);
  HANDLE event = nullptr;
  EXPECT_EQ(external->ExternalClientsCheck(&event), S_FALSE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
}

// --- running-object table -----------------------------------------------------------

TEST(ObjectTable, NamesByPrefix) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CComPtr<IRunningObjectTable> table;
  ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
  auto object = CTestObject::Make();
  std::vector<DWORD> cookies;
  for (const OLECHAR* name : {u"Korvane_KSender one", u"Korvane_KSender two", u"other"}) {
    CComPtr<IMoniker> moniker;
    ASSERT_EQ(CreateItemMoniker(u"!", name, &moniker), S_OK);
    DWORD cookie = 0;
    ASSERT_TRUE(SUCCEEDED(table->Register(1, Unk(object), moniker, &cookie)));
    cookies.push_back(cookie);
  }
  StringList names;
  EXPECT_EQ(ObjectTableNamesGet(u"Korvane_KSender", names), S_OK);
  std::vector<std::string> got;
  for (int i = 0; i < StringListSize(names); ++i) got.push_back(N(names.items[i]));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Korvane_KSender one", "Korvane_KSender two"}));
  StringList all;
  EXPECT_EQ(ObjectTableNamesGet(u"", all), S_OK);
  EXPECT_GE(StringListSize(all), 3);
  StringList none;
  EXPECT_EQ(ObjectTableNamesGet(u"Korvane_KSender one and more", none), S_FALSE);
  for (DWORD c : cookies) table->Revoke(c);
}

}  // namespace
