// The running-object table, item monikers and bind contexts.
#include <atlbase.h>
#include <atlcom.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

struct IValue : public IUnknown {
  STDMETHOD_(LONG, Value)() = 0;
};
CALDRE_DEFINE_UUID(IValue, 0x7A3C5E9B, 0x2D4F, 0x4A6B, 0x8C, 0x1D, 0x3E, 0x5F, 0x7A, 0x9B, 0x0C, 0x2D);

namespace {

class ATL_NO_VTABLE CValue : public CComObjectRootEx<CComMultiThreadModel>, public IValue {
 public:
  BEGIN_COM_MAP(CValue)
  COM_INTERFACE_ENTRY(IValue)
  END_COM_MAP()
  STDMETHODIMP_(LONG) Value() override { return value; }
  LONG value = 0;
};

CComPtr<IValue> MakeValue(LONG v) {
  CComObject<CValue>* p = nullptr;
  EXPECT_EQ(CComObject<CValue>::CreateInstance(&p), S_OK);
  p->value = v;
  return CComPtr<IValue>(p);
}

ULONG Refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

CComPtr<IMoniker> Item(const char16_t* name) {
  CComPtr<IMoniker> m;
  EXPECT_EQ(CreateItemMoniker(u"!", name, &m), S_OK);
  return m;
}

CComPtr<IRunningObjectTable> Rot() {
  CComPtr<IRunningObjectTable> rot;
  EXPECT_EQ(GetRunningObjectTable(0, &rot), S_OK);
  return rot;
}

HRESULT Lookup(const char16_t* name, IUnknown** out) { return Rot()->GetObject(Item(name), out); }

std::u16string DisplayName(IMoniker* m) {
  LPOLESTR text = nullptr;
  EXPECT_EQ(m->GetDisplayName(nullptr, nullptr, &text), S_OK);
  std::u16string s = text ? text : u"";
  CoTaskMemFree(text);
  return s;
}

class RunningObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(RunningObjects, RegisterLookUpRevoke) {
  CComPtr<IValue> obj = MakeValue(7);
  DWORD cookie = 0;
  ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, obj, Item(u"Caldre.Value"), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(Refs(obj), 2u);  // kept alive by the table

  CComPtr<IUnknown> found;
  ASSERT_EQ(Lookup(u"caldre.VALUE", &found), S_OK);  // item names ignore letter case
  EXPECT_TRUE(found.IsEqualObject(obj));
  EXPECT_EQ(Rot()->IsRunning(Item(u"Caldre.Value")), S_OK);
  EXPECT_EQ(Rot()->IsRunning(Item(u"Caldre.Other")), S_FALSE);
  found.Release();

  ASSERT_EQ(Rot()->Revoke(cookie), S_OK);
  EXPECT_EQ(Refs(obj), 1u);
  EXPECT_EQ(Lookup(u"Caldre.Value", &found), MK_E_UNAVAILABLE);
  EXPECT_FALSE(found);
  EXPECT_EQ(Rot()->Revoke(cookie), E_INVALIDARG);

  // A weak registration holds no reference.
  ASSERT_EQ(Rot()->Register(0, obj, Item(u"Caldre.Weak"), &cookie), S_OK);
  EXPECT_EQ(Refs(obj), 1u);
  ASSERT_EQ(Lookup(u"Caldre.Weak", &found), S_OK);
  found.Release();
  ASSERT_EQ(Rot()->Revoke(cookie), S_OK);
}

TEST_F(RunningObjects, DuplicatesFlagsAndErrors) {
  CComPtr<IValue> a = MakeValue(1), b = MakeValue(2);
  DWORD c1 = 0, c2 = 0;
  // Keep alive and allow any client: every client is in this process.
  ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT, a, Item(u"Dup"), &c1), S_OK);
  ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, b, Item(u"dup"), &c2), MK_S_MONIKERALREADYREGISTERED);
  EXPECT_NE(c1, c2);
  CComPtr<IUnknown> found;
  ASSERT_EQ(Lookup(u"Dup", &found), S_OK);
  EXPECT_TRUE(found.IsEqualObject(a));  // the first registration answers
  found.Release();
  ASSERT_EQ(Rot()->Revoke(c1), S_OK);
  ASSERT_EQ(Lookup(u"Dup", &found), S_OK);
  EXPECT_TRUE(found.IsEqualObject(b));
  found.Release();
  ASSERT_EQ(Rot()->Revoke(c2), S_OK);

  DWORD cookie = 5;
  EXPECT_EQ(Rot()->Register(8, a, Item(u"X"), &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(Rot()->Register(1, nullptr, Item(u"X"), &cookie), E_INVALIDARG);
  EXPECT_EQ(Rot()->Register(1, a, nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(Rot()->Register(1, a, Item(u"X"), nullptr), E_INVALIDARG);
  EXPECT_EQ(GetRunningObjectTable(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(Refs(a), 1u);
}

TEST_F(RunningObjects, EnumerationAndChangeTimes) {
  CComPtr<IValue> obj = MakeValue(3);
  const char16_t* names[] = {u"Korvane_KSender/one", u"Korvane_KSender/two", u"Other"};
  std::vector<DWORD> cookies;
  for (const char16_t* n : names) {
    DWORD c = 0;
    ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, obj, Item(n), &c), S_OK);
    cookies.push_back(c);
  }
  // Listing registered names by prefix, as the sender enumeration does: the
  // display name after its first character ("!").
  CComPtr<IEnumMoniker> e;
  ASSERT_EQ(Rot()->EnumRunning(&e), S_OK);
  std::set<std::u16string> senders;
  IMoniker* m = nullptr;
  while (e->Next(1, &m, nullptr) == S_OK) {
    std::u16string name = DisplayName(m).substr(1);
    if (name.rfind(u"Korvane_KSender", 0) == 0) senders.insert(name);
    m->Release();
  }
  EXPECT_EQ(senders, (std::set<std::u16string>{u"Korvane_KSender/one", u"Korvane_KSender/two"}));

  FILETIME ft{};
  EXPECT_EQ(Rot()->GetTimeOfLastChange(Item(u"Other"), &ft), MK_E_UNAVAILABLE);
  FILETIME noted{0x1234, 0x5678};
  ASSERT_EQ(Rot()->NoteChangeTime(cookies[2], &noted), S_OK);
  ASSERT_EQ(Rot()->GetTimeOfLastChange(Item(u"Other"), &ft), S_OK);
  EXPECT_EQ(ft.dwLowDateTime, 0x1234u);
  EXPECT_EQ(ft.dwHighDateTime, 0x5678u);
  EXPECT_EQ(Rot()->NoteChangeTime(0xFFFFFFF0u, &noted), E_INVALIDARG);
  for (DWORD c : cookies) EXPECT_EQ(Rot()->Revoke(c), S_OK);
}

TEST_F(RunningObjects, ItemMonikers) {
  CComPtr<IMoniker> m = Item(u"Name");
  EXPECT_EQ(DisplayName(m), u"!Name");
  EXPECT_EQ(m->IsEqual(Item(u"NAME")), S_OK);
  EXPECT_EQ(m->IsEqual(Item(u"Other")), S_FALSE);
  DWORD h1 = 0, h2 = 0;
  m->Hash(&h1);
  Item(u"nAmE")->Hash(&h2);
  EXPECT_EQ(h1, h2);
  DWORD sys = 0;
  ASSERT_EQ(m->IsSystemMoniker(&sys), S_OK);
  EXPECT_EQ(sys, static_cast<DWORD>(MKSYS_ITEMMONIKER));
  CLSID clsid;
  ASSERT_EQ(m->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ItemMoniker));

  // Binding an item moniker finds the object in the running-object table.
  CComPtr<IBindCtx> bc;
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  CComPtr<IValue> obj = MakeValue(11);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(m->BindToObject(bc, nullptr, __uuidof(IValue), &p), MK_E_NOOBJECT);
  EXPECT_EQ(p, nullptr);
  DWORD cookie = 0;
  ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, obj, m, &cookie), S_OK);
  CComPtr<IValue> bound;
  ASSERT_EQ(m->BindToObject(bc, nullptr, __uuidof(IValue), reinterpret_cast<void**>(&bound)), S_OK);
  EXPECT_EQ(bound->Value(), 11);
  EXPECT_EQ(m->IsRunning(bc, nullptr, nullptr), S_OK);
  ASSERT_EQ(Rot()->Revoke(cookie), S_OK);
  // The bind context keeps what it bound until it lets go.
  bound.Release();
  EXPECT_EQ(Refs(obj), 2u);
  ASSERT_EQ(bc->ReleaseBoundObjects(), S_OK);
  EXPECT_EQ(Refs(obj), 1u);
  IMoniker* none = nullptr;
  EXPECT_EQ(CreateItemMoniker(u"!", nullptr, &none), E_INVALIDARG);
}

TEST_F(RunningObjects, BindContextParameters) {
  CComPtr<IBindCtx> bc;
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  IBindCtx* refused = nullptr;
  EXPECT_EQ(CreateBindCtx(1, &refused), E_INVALIDARG);
  EXPECT_EQ(refused, nullptr);
  CComPtr<IValue> obj = MakeValue(1);
  OLECHAR key[] = u"key";
  ASSERT_EQ(bc->RegisterObjectParam(key, obj), S_OK);
  CComPtr<IUnknown> got;
  ASSERT_EQ(bc->GetObjectParam(key, &got), S_OK);
  EXPECT_TRUE(got.IsEqualObject(obj));
  CComPtr<IEnumString> keys;
  ASSERT_EQ(bc->EnumObjectParam(&keys), S_OK);
  LPOLESTR k = nullptr;
  ASSERT_EQ(keys->Next(1, &k, nullptr), S_OK);
  EXPECT_EQ(std::u16string(k), u"key");
  CoTaskMemFree(k);
  ASSERT_EQ(bc->RevokeObjectParam(key), S_OK);
  EXPECT_EQ(bc->RevokeObjectParam(key), S_FALSE);
  got.Release();
  EXPECT_EQ(bc->GetObjectParam(key, &got), E_FAIL);

  BIND_OPTS opts{sizeof(BIND_OPTS), BIND_MAYBOTHERUSER, STGM_READ, 1000};
  ASSERT_EQ(bc->SetBindOptions(&opts), S_OK);
  BIND_OPTS read{sizeof(BIND_OPTS), 0, 0, 0};
  ASSERT_EQ(bc->GetBindOptions(&read), S_OK);
  EXPECT_EQ(read.dwTickCountDeadline, 1000u);
  read.cbStruct = 4;
  EXPECT_EQ(bc->GetBindOptions(&read), E_INVALIDARG);
}

// One thread registers, another finds the object and uses it, then revokes.
TEST_F(RunningObjects, SeenFromTwoThreads) {
  CComPtr<IValue> obj = MakeValue(99);
  DWORD cookie = 0;
  ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, obj, Item(u"Shared.Object"), &cookie), S_OK);
  std::thread other([cookie] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CComPtr<IUnknown> found;
    ASSERT_EQ(Lookup(u"Shared.Object", &found), S_OK);
    CComQIPtr<IValue> value(found.p);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->Value(), 99);
    EXPECT_EQ(Rot()->Revoke(cookie), S_OK);
    CoUninitialize();
  });
  other.join();
  CComPtr<IUnknown> found;
  EXPECT_EQ(Lookup(u"Shared.Object", &found), MK_E_UNAVAILABLE);
  EXPECT_EQ(Refs(obj), 1u);

  // Many threads registering, finding and revoking their own names at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      CComPtr<IValue> mine = MakeValue(t);
      const std::u16string name = u"Thread." + std::u16string(1, char16_t(u'A' + t));
      for (int i = 0; i < 200; ++i) {
        DWORD c = 0;
        ASSERT_EQ(Rot()->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, mine, Item(name.c_str()), &c), S_OK);
        CComPtr<IUnknown> f;
        ASSERT_EQ(Lookup(name.c_str(), &f), S_OK);
        ASSERT_TRUE(f.IsEqualObject(mine));
        ASSERT_EQ(Rot()->Revoke(c), S_OK);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
