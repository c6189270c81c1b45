// The ATL-like templates: smart pointers, CComBSTR, CComVariant, object
// roots and interface maps, the CComObject family with aggregation, the
// module object with its object map, enumerators and connection points.
#include <atlbase.h>
#include <atlcom.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

struct IAlpha : public IUnknown {
  STDMETHOD_(int, Alpha)() = 0;
};
CALDRE_DEFINE_UUID(IAlpha, 0xB199047B, 0x138E, 0x4DB1, 0xBF, 0x9C, 0xF9, 0x53, 0xC4, 0x82, 0x65, 0x27);
struct IBeta : public IUnknown {
  STDMETHOD_(int, Beta)() = 0;
};
CALDRE_DEFINE_UUID(IBeta, 0x586771D2, 0xE838, 0x48C2, 0xB1, 0x57, 0x9F, 0x71, 0x74, 0x03, 0xFC, 0x4B);
struct IGamma : public IUnknown {};
CALDRE_DEFINE_UUID(IGamma, 0xF426CB68, 0xD3B3, 0x4281, 0x93, 0x1E, 0xD1, 0x6B, 0xAE, 0x78, 0xAA, 0xE0);
struct IOuter : public IUnknown {
  STDMETHOD_(int, Outer)() = 0;
};
CALDRE_DEFINE_UUID(IOuter, 0xA51947F6, 0xB715, 0x4AA9, 0x8D, 0x13, 0x9D, 0xBB, 0x04, 0x97, 0x67, 0xF4);
struct ISink1 : public IUnknown {
  STDMETHOD_(void, Ping)() = 0;
};
CALDRE_DEFINE_UUID(ISink1, 0x03663C0B, 0xB36E, 0x42C5, 0x9F, 0x2A, 0xB6, 0x88, 0x83, 0xAA, 0x38, 0x70);
struct ISink2 : public IUnknown {};
CALDRE_DEFINE_UUID(ISink2, 0x52EC5738, 0xC36A, 0x4431, 0xB6, 0xF4, 0xF5, 0x3C, 0xCE, 0xF7, 0xA5, 0xF5);

namespace {

constexpr CLSID kClsidAlphaBeta = {0x5A477AE4, 0xDC09, 0x4A58, {0x84, 0x5D, 0x78, 0xD8, 0x40, 0x81, 0xDE, 0xB3}};
constexpr CLSID kClsidUnknown = {0xD46B6494, 0xC3EF, 0x448B, {0xA2, 0xA9, 0x24, 0x31, 0x89, 0x82, 0x21, 0x12}};

std::atomic<int> g_finalReleases{0};

class ATL_NO_VTABLE CAlphaBeta : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CAlphaBeta, &kClsidAlphaBeta>,
                                 public IAlpha,
                                 public IBeta {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CAlphaBeta)
  COM_INTERFACE_ENTRY(IAlpha)
  COM_INTERFACE_ENTRY(IBeta)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IGamma), 0, Refuse)
  END_COM_MAP()

  static HRESULT WINAPI Refuse(void*, REFIID, LPVOID* ppv, DWORD_PTR) {
    *ppv = nullptr;
    return E_ACCESSDENIED;
  }
  void FinalRelease() { ++g_finalReleases; }
  STDMETHODIMP_(int) Alpha() override { return 1; }
  STDMETHODIMP_(int) Beta() override { return 2; }
};

// Adds an interface and continues with the base class's map.
class ATL_NO_VTABLE CDerived : public CAlphaBeta, public IOuter {
 public:
  BEGIN_COM_MAP(CDerived)
  COM_INTERFACE_ENTRY(IOuter)
  COM_INTERFACE_ENTRY_CHAIN(CAlphaBeta)
  END_COM_MAP()
  STDMETHODIMP_(int) Outer() override { return 3; }
};

class ATL_NO_VTABLE CFailing : public CComObjectRootEx<CComMultiThreadModel>, public IAlpha {
 public:
  BEGIN_COM_MAP(CFailing)
  COM_INTERFACE_ENTRY(IAlpha)
  END_COM_MAP()
  HRESULT FinalConstruct() { return E_ACCESSDENIED; }
  void FinalRelease() { ++g_finalReleases; }
  STDMETHODIMP_(int) Alpha() override { return 0; }
};

class ATL_NO_VTABLE CThrowing : public CComObjectRootEx<CComMultiThreadModel>, public IAlpha {
 public:
  CThrowing() { AtlThrow(E_ABORT); }
  BEGIN_COM_MAP(CThrowing)
  COM_INTERFACE_ENTRY(IAlpha)
  END_COM_MAP()
  STDMETHODIMP_(int) Alpha() override { return 0; }
};

// Hands itself out during FinalConstruct: survives only with the protection.
class ATL_NO_VTABLE CSelfReferencing : public CComObjectRootEx<CComMultiThreadModel>, public IAlpha {
 public:
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  BEGIN_COM_MAP(CSelfReferencing)
  COM_INTERFACE_ENTRY(IAlpha)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    CComPtr<IAlpha> self;
    return QueryInterface(&self);
  }
  STDMETHODIMP_(int) Alpha() override { return 5; }
};

class ATL_NO_VTABLE CNoAggregation : public CComObjectRootEx<CComMultiThreadModel>, public IAlpha {
 public:
  DECLARE_NOT_AGGREGATABLE(CNoAggregation)
  BEGIN_COM_MAP(CNoAggregation)
  COM_INTERFACE_ENTRY(IAlpha)
  END_COM_MAP()
  STDMETHODIMP_(int) Alpha() override { return 0; }
};

// An outer object aggregating a CAlphaBeta for IAlpha and IBeta.
class ATL_NO_VTABLE COuter : public CComObjectRootEx<CComMultiThreadModel>, public IOuter {
 public:
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  BEGIN_COM_MAP(COuter)
  COM_INTERFACE_ENTRY(IOuter)
  COM_INTERFACE_ENTRY_AGGREGATE(__uuidof(IAlpha), m_inner.p)
  COM_INTERFACE_ENTRY_AGGREGATE_BLIND(m_inner.p)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    return CAlphaBeta::_CreatorClass::CreateInstance(GetControllingUnknown(), IID_IUnknown,
                                                     reinterpret_cast<void**>(&m_inner.p));
  }
  void FinalRelease() { m_inner.Release(); }
  STDMETHODIMP_(int) Outer() override { return 9; }
  CComPtr<IUnknown> m_inner;
};

BEGIN_OBJECT_MAP(TestObjectMap)
OBJECT_ENTRY(kClsidAlphaBeta, CAlphaBeta)
END_OBJECT_MAP()

class CAtlTestModule : public CAtlDllModuleT<CAtlTestModule> {
 public:
  DECLARE_OBJECT_MAP(TestObjectMap)
};
CAtlTestModule g_module;

template <class T>
CComPtr<IUnknown> Make() {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
  return CComPtr<IUnknown>(p ? p->GetUnknown() : nullptr);
}

// The reference count seen through AddRef/Release.
ULONG Refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST(SmartPointers, CountReferences) {
  CComPtr<IUnknown> obj = Make<CAlphaBeta>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(Refs(obj), 1u);
  {
    CComPtr<IUnknown> copy = obj;
    EXPECT_EQ(Refs(obj), 2u);
    CComPtr<IUnknown> moved = std::move(copy);
    EXPECT_EQ(Refs(obj), 2u);
    EXPECT_FALSE(copy);
    moved = moved.p;  // self-assignment keeps the object
    EXPECT_EQ(Refs(obj), 2u);
  }
  EXPECT_EQ(Refs(obj), 1u);

  CComQIPtr<IBeta> beta(obj.p);
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->Beta(), 2);
  CComQIPtr<IOuter> none(obj.p);
  EXPECT_FALSE(none);
  CComQIPtr<IUnknown> identity(static_cast<IUnknown*>(beta.p));
  EXPECT_EQ(identity.p, obj.p);
  EXPECT_TRUE(beta.IsEqualObject(obj));

  IBeta* raw = nullptr;
  ASSERT_EQ(beta.CopyTo(&raw), S_OK);
  CComPtr<IBeta> attached;
  attached.Attach(raw);
  EXPECT_EQ(Refs(obj), 4u);  // obj, beta, identity, attached
  attached.Detach()->Release();
  CComPtr<IAlpha> alpha;
  alpha = beta;  // assignment from another interface asks for it
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->Alpha(), 1);
}

TEST(Strings, CComBSTRBehaviour) {
  CComBSTR fromUtf8("gr\xC3\xBC\xC3\x9F");  // "grüß"
  EXPECT_EQ(fromUtf8.Length(), 4u);
  EXPECT_EQ(fromUtf8.m_str[2], u'\u00FC');
  CComBSTR a(u"abc");
  ASSERT_EQ(a.Append(u"def"), S_OK);
  ASSERT_EQ(a.Append(u'!'), S_OK);
  EXPECT_TRUE(a == u"abcdef!");
  EXPECT_TRUE(CComBSTR() == CComBSTR(u""));  // null and empty compare equal
  EXPECT_TRUE(!CComBSTR());
  EXPECT_FALSE(!CComBSTR(u""));
  EXPECT_TRUE(CComBSTR(u"abc") < CComBSTR(u"abd"));
  CComBSTR g(kClsidAlphaBeta);
  EXPECT_TRUE(g == u"{5A477AE4-DC09-4A58-845D-78D84081DEB3}");

  BSTR copy = nullptr;
  ASSERT_EQ(a.CopyTo(&copy), S_OK);
  EXPECT_NE(copy, a.m_str);
  SysFreeString(copy);

  // Stream form: byte count with the terminator, then the bytes; 0 for null.
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(a.WriteToStream(stream), S_OK);
  ASSERT_EQ(CComBSTR().WriteToStream(stream), S_OK);
  STATSTG st;
  ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 4u + 16u + 4u);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  CComBSTR back, nothing;
  ASSERT_EQ(back.ReadFromStream(stream), S_OK);
  EXPECT_TRUE(back == a);
  ASSERT_EQ(nothing.ReadFromStream(stream), S_OK);
  EXPECT_EQ(nothing.m_str, nullptr);
}

TEST(Strings, CComVariantBehaviour) {
  CComVariant i(42);
  EXPECT_EQ(i.vt, VT_I4);
  CComVariant s(u"42");
  EXPECT_EQ(s.vt, VT_BSTR);
  EXPECT_FALSE(i == s);
  ASSERT_EQ(s.ChangeType(VT_I4), S_OK);
  EXPECT_TRUE(i == s);
  CComVariant b(true);
  EXPECT_EQ(b.boolVal, VARIANT_TRUE);
  CComVariant l(LONGLONG{1} << 40);
  EXPECT_EQ(l.vt, VT_I8);
  CComVariant copy = CComVariant(u"text");
  CComVariant other(copy);
  EXPECT_TRUE(other == copy);
  EXPECT_NE(other.bstrVal, copy.bstrVal);
  BSTR out = nullptr;
  ASSERT_EQ(other.CopyTo(&out), S_OK);
  SysFreeString(out);
  VARIANT raw;
  VariantInit(&raw);
  ASSERT_EQ(other.Detach(&raw), S_OK);
  EXPECT_EQ(other.vt, VT_EMPTY);
  VariantClear(&raw);
}

TEST(Objects, InterfaceMapAndIdentity) {
  CComPtr<IUnknown> obj = Make<CAlphaBeta>();
  CComPtr<IAlpha> alpha;
  CComPtr<IBeta> beta;
  ASSERT_EQ(obj->QueryInterface(&alpha), S_OK);
  ASSERT_EQ(obj->QueryInterface(&beta), S_OK);
  CComPtr<IUnknown> fromAlpha, fromBeta;
  alpha->QueryInterface(&fromAlpha);
  beta->QueryInterface(&fromBeta);
  EXPECT_EQ(fromAlpha.p, obj.p);
  EXPECT_EQ(fromBeta.p, obj.p);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(obj->QueryInterface(__uuidof(IOuter), &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // A function entry's failure ends the search with its result.
  EXPECT_EQ(obj->QueryInterface(__uuidof(IGamma), &p), E_ACCESSDENIED);
  EXPECT_EQ(obj->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // A chained map answers the base class's interfaces too.
  CComPtr<IUnknown> derived = Make<CDerived>();
  CComPtr<IAlpha> dAlpha;
  CComPtr<IOuter> dOuter;
  EXPECT_EQ(derived->QueryInterface(&dOuter), S_OK);
  EXPECT_EQ(derived->QueryInterface(&dAlpha), S_OK);
  EXPECT_EQ(dAlpha->Alpha(), 1);
}

TEST(Objects, ConstructionFailures) {
  const int before = g_finalReleases;
  CComObject<CFailing>* failing = reinterpret_cast<CComObject<CFailing>*>(1);
  EXPECT_EQ(CComObject<CFailing>::CreateInstance(&failing), E_ACCESSDENIED);
  EXPECT_EQ(failing, nullptr);
  EXPECT_EQ(g_finalReleases, before + 1);  // the object was destroyed

  CComObject<CThrowing>* throwing = nullptr;
  EXPECT_EQ(CComObject<CThrowing>::CreateInstance(&throwing), E_ABORT);
  IUnknown* p = nullptr;
  EXPECT_EQ((CComCreator<CComObject<CThrowing>>::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p))),
            E_ABORT);

  CComPtr<IUnknown> self = Make<CSelfReferencing>();
  ASSERT_TRUE(self);
  EXPECT_EQ(Refs(self), 1u);

  // Creators: a class that refuses aggregation, and the class factory rule
  // that an aggregated object is only handed out as IUnknown.
  CComPtr<IUnknown> outer = Make<CAlphaBeta>();
  EXPECT_EQ(CNoAggregation::_CreatorClass::CreateInstance(outer.p, IID_IUnknown, reinterpret_cast<void**>(&p)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CNoAggregation::_CreatorClass::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p)), S_OK);
  p->Release();
}

TEST(Objects, AggregationDelegatesToTheOuterObject) {
  CComPtr<IUnknown> outer = Make<COuter>();
  ASSERT_TRUE(outer);
  CComPtr<IAlpha> alpha;
  CComPtr<IBeta> beta;
  ASSERT_EQ(outer->QueryInterface(&alpha), S_OK);
  ASSERT_EQ(outer->QueryInterface(&beta), S_OK);  // through the blind entry
  EXPECT_EQ(alpha->Alpha(), 1);
  EXPECT_EQ(beta->Beta(), 2);
  // The inner object's interfaces answer IUnknown and IOuter with the outer's.
  CComPtr<IUnknown> identity;
  CComPtr<IOuter> back;
  ASSERT_EQ(alpha->QueryInterface(&identity), S_OK);
  EXPECT_EQ(identity.p, outer.p);
  ASSERT_EQ(beta->QueryInterface(&back), S_OK);
  EXPECT_EQ(back->Outer(), 9);
  // References through inner interfaces count on the outer object.
  const ULONG base = Refs(outer);
  alpha->AddRef();
  EXPECT_EQ(Refs(outer), base + 1);
  alpha->Release();
  // The inner unknown the outer holds is the inner object's own.
  CComPtr<IUnknown> innerSelf;
  auto* ob = static_cast<CComObject<COuter>*>(static_cast<IOuter*>(back.p));
  ASSERT_EQ(ob->m_inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerSelf)), S_OK);
  EXPECT_EQ(innerSelf.p, ob->m_inner.p);
  EXPECT_NE(innerSelf.p, outer.p);
}

TEST(Objects, PolyObjectWorksAloneAndAggregated) {
  IUnknown* alone = nullptr;
  ASSERT_EQ(CComCreator<CComPolyObject<CAlphaBeta>>::CreateInstance(nullptr, IID_IUnknown,
                                                                    reinterpret_cast<void**>(&alone)),
            S_OK);
  CComPtr<IAlpha> alpha;
  ASSERT_EQ(alone->QueryInterface(__uuidof(IAlpha), reinterpret_cast<void**>(&alpha)), S_OK);
  CComPtr<IUnknown> identity;
  alpha->QueryInterface(&identity);
  EXPECT_EQ(identity.p, alone);
  alpha.Release();
  identity.Release();
  EXPECT_EQ(alone->Release(), 0u);
}

TEST(Module, ClassObjectsAndLockCount) {
  ASSERT_EQ(g_module.DllCanUnloadNow(), S_OK);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(g_module.DllGetClassObject(kClsidUnknown, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);

  CComPtr<IClassFactory> f1, f2;
  ASSERT_EQ(g_module.DllGetClassObject(kClsidAlphaBeta, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
  ASSERT_EQ(g_module.DllGetClassObject(kClsidAlphaBeta, IID_IClassFactory, reinterpret_cast<void**>(&f2)), S_OK);
  EXPECT_EQ(f1.p, f2.p);  // cached
  EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);  // references beyond the cache's lock the module
  f2.Release();
  CComPtr<IAlpha> obj;
  ASSERT_EQ(f1->CreateInstance(nullptr, __uuidof(IAlpha), reinterpret_cast<void**>(&obj)), S_OK);
  EXPECT_EQ(f1->CreateInstance(obj, __uuidof(IAlpha), reinterpret_cast<void**>(&p)), CLASS_E_NOAGGREGATION);
  f1.Release();
  EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);  // the object
  ASSERT_EQ(g_module.DllGetClassObject(kClsidAlphaBeta, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
  obj.Release();
  ASSERT_EQ(f1->LockServer(TRUE), S_OK);
  f1.Release();
  EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);  // the server lock
  ASSERT_EQ(g_module.DllGetClassObject(kClsidAlphaBeta, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
  f1->LockServer(FALSE);
  f1.Release();
  EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK);
}

// --- connection points -------------------------------------------------------

// A sink table whose cookies carry a table number in their upper bits.
class CTaggedTable : public CComDynamicUnkArray {
 public:
  static constexpr DWORD kTag = 0x10000;
  DWORD Add(IUnknown* p) {
    DWORD c = CComDynamicUnkArray::Add(p);
    return c ? c | kTag : 0;
  }
  BOOL Remove(DWORD c) { return (c & ~0xFFFFu) == kTag ? CComDynamicUnkArray::Remove(c & 0xFFFF) : FALSE; }
  IUnknown* GetUnknown(DWORD c) const {
    return (c & ~0xFFFFu) == kTag ? CComDynamicUnkArray::GetUnknown(c & 0xFFFF) : nullptr;
  }
  DWORD GetCookie(IUnknown* const* pp) const { return CComDynamicUnkArray::GetCookie(pp) | kTag; }
};

class ATL_NO_VTABLE CSource : public CComObjectRootEx<CComMultiThreadModel>,
                              public IConnectionPointContainerImpl<CSource>,
                              public IConnectionPointImpl<CSource, &__uuidof(ISink1)>,
                              public IConnectionPointImpl<CSource, &__uuidof(ISink2), CTaggedTable> {
 public:
  BEGIN_COM_MAP(CSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CSource)
  CONNECTION_POINT_ENTRY(__uuidof(ISink2))
  CONNECTION_POINT_ENTRY(__uuidof(ISink1))
  END_CONNECTION_POINT_MAP()

  typedef IConnectionPointImpl<CSource, &__uuidof(ISink1)> Point1;
  typedef IConnectionPointImpl<CSource, &__uuidof(ISink2), CTaggedTable> Point2;

  // One Unadvise for both points: the cookie alone names the table.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    ++unadviseCalls;
    return (cookie & 0x10000) ? Point2::Unadvise(cookie) : Point1::Unadvise(cookie);
  }
  // Delivery as event proxies do it: one sink at a time under the lock.
  int PingAll() {
    int n = 0;
    for (int i = 0; i < Point1::m_vec.GetSize(); ++i) {
      Lock();
      CComPtr<IUnknown> sink = Point1::m_vec.GetAt(i);
      Unlock();
      if (sink) {
        static_cast<ISink1*>(sink.p)->Ping();
        ++n;
      }
    }
    return n;
  }
  std::atomic<int> unadviseCalls{0};
};

class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>, public ISink1, public ISink2 {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(ISink1)
  COM_INTERFACE_ENTRY(ISink2)
  END_COM_MAP()
  STDMETHODIMP_(void) Ping() override { ++pings; }
  std::atomic<int> pings{0};
};

CComPtr<IConnectionPoint> Point(IUnknown* source, REFIID iid) {
  CComQIPtr<IConnectionPointContainer> cpc(source);
  CComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(iid, &cp), S_OK);
  return cp;
}

TEST(ConnectionPoints, FindEnumerateAndIdentity) {
  CComPtr<IUnknown> source = Make<CSource>();
  CComQIPtr<IConnectionPointContainer> cpc(source);
  CComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(__uuidof(IAlpha), &cp), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cpc->FindConnectionPoint(__uuidof(ISink1), nullptr), E_POINTER);

  // Enumeration follows the map's order.
  CComPtr<IEnumConnectionPoints> e;
  ASSERT_EQ(cpc->EnumConnectionPoints(&e), S_OK);
  IConnectionPoint* got[3] = {};
  ULONG n = 0;
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  IID iid;
  got[0]->GetConnectionInterface(&iid);
  EXPECT_TRUE(IsEqualIID(iid, __uuidof(ISink2)));
  got[1]->GetConnectionInterface(&iid);
  EXPECT_TRUE(IsEqualIID(iid, __uuidof(ISink1)));
  got[0]->Release();
  got[1]->Release();

  // A connection point is its own object for QueryInterface; its
  // references are the object's.
  cp = Point(source, __uuidof(ISink1));
  CComPtr<IUnknown> cpUnknown;
  ASSERT_EQ(cp->QueryInterface(&cpUnknown), S_OK);
  EXPECT_EQ(cpUnknown.p, static_cast<IUnknown*>(cp.p));
  EXPECT_NE(cpUnknown.p, source.p);
  void* p;
  EXPECT_EQ(cp->QueryInterface(IID_IConnectionPointContainer, &p), E_NOINTERFACE);
  const ULONG before = Refs(source);
  cp->AddRef();
  EXPECT_EQ(Refs(source), before + 1);
  cp->Release();
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(cp->GetConnectionPointContainer(&container), S_OK);
  EXPECT_TRUE(container.IsEqualObject(source));
}

TEST(ConnectionPoints, CookiesSlotsAndErrors) {
  CComPtr<IUnknown> source = Make<CSource>();
  auto* src = static_cast<CComObject<CSource>*>(static_cast<IConnectionPointContainer*>(
      CComQIPtr<IConnectionPointContainer>(source).p));
  CComPtr<IConnectionPoint> cp1 = Point(source, __uuidof(ISink1));
  CComPtr<IConnectionPoint> cp2 = Point(source, __uuidof(ISink2));
  std::vector<CComPtr<IUnknown>> sinks;
  for (int i = 0; i < 6; ++i) sinks.push_back(Make<CSink>());

  // The first four sinks get cookies 1..4; the fifth grows the table.
  for (DWORD i = 0; i < 5; ++i) {
    DWORD cookie = 0;
    ASSERT_EQ(cp1->Advise(sinks[i], &cookie), S_OK);
    EXPECT_EQ(cookie, i + 1);
  }
  EXPECT_EQ(src->PingAll(), 5);
  // A freed slot is taken again by the next sink.
  ASSERT_EQ(cp1->Unadvise(2), S_OK);
  EXPECT_EQ(src->PingAll(), 4);
  DWORD cookie = 0;
  ASSERT_EQ(cp1->Advise(sinks[5], &cookie), S_OK);
  EXPECT_EQ(cookie, 2u);

  // The pluggable table of the second point makes its own cookies.
  DWORD tagged = 0;
  ASSERT_EQ(cp2->Advise(sinks[0], &tagged), S_OK);
  EXPECT_EQ(tagged, 0x10001u);
  CComPtr<IEnumConnections> e;
  ASSERT_EQ(cp2->EnumConnections(&e), S_OK);
  CONNECTDATA cd[2];
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(2, cd, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(cd[0].dwCookie, 0x10001u);
  EXPECT_TRUE(CComPtr<IUnknown>(cd[0].pUnk).IsEqualObject(sinks[0]));
  cd[0].pUnk->Release();

  // The class's Unadvise serves both points: either accepts either cookie.
  EXPECT_EQ(cp1->Unadvise(0x10001), S_OK);
  EXPECT_EQ(src->unadviseCalls, 2);
  struct Bad {
    DWORD cookie;
  } bad[] = {{0}, {0x10001}, {99}, {0x30001}, {2 + 0x10000}};
  for (const Bad& b : bad) EXPECT_EQ(cp1->Unadvise(b.cookie), CONNECT_E_NOCONNECTION) << std::hex << b.cookie;

  // A sink without the interface cannot connect.
  CComPtr<IUnknown> notASink = Make<CAlphaBeta>();
  cookie = 7;
  EXPECT_EQ(cp1->Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(cp1->Advise(nullptr, &cookie), E_POINTER);
  // The source releases the sinks still connected when it goes.
  const ULONG held = Refs(sinks[3]);
  source.Release();
  cp1.Release();
  cp2.Release();
  EXPECT_EQ(Refs(sinks[3]), held - 1);
}

TEST(ConnectionPoints, ConcurrentAdviseAndDelivery) {
  CComPtr<IUnknown> source = Make<CSource>();
  auto* src = static_cast<CComObject<CSource>*>(static_cast<IConnectionPointContainer*>(
      CComQIPtr<IConnectionPointContainer>(source).p));
  CComPtr<IConnectionPoint> cp = Point(source, __uuidof(ISink1));
  std::atomic<bool> stop{false};
  std::thread deliverer([&] {
    while (!stop) src->PingAll();
  });
  std::vector<std::thread> advisers;
  for (int t = 0; t < 4; ++t) {
    advisers.emplace_back([&] {
      CComPtr<IUnknown> sink = Make<CSink>();
      for (int i = 0; i < 500; ++i) {
        DWORD cookie = 0;
        ASSERT_EQ(cp->Advise(sink, &cookie), S_OK);
        ASSERT_EQ(cp->Unadvise(cookie), S_OK);
      }
    });
  }
  for (auto& t : advisers) t.join();
  stop = true;
  deliverer.join();
  EXPECT_EQ(src->PingAll(), 0);
}

TEST(Enumerators, NextSkipResetClone) {
  CComObject<CComEnumConnections>* e = nullptr;
  ASSERT_EQ(CComObject<CComEnumConnections>::CreateInstance(&e), S_OK);
  CComPtr<IEnumConnections> keep;
  e->QueryInterface(&keep);
  CComPtr<IUnknown> sink = Make<CSink>();
  CONNECTDATA items[3] = {{sink, 1}, {sink, 2}, {sink, 3}};
  ASSERT_EQ(e->Init(items, items + 3, nullptr, AtlFlagCopy), S_OK);
  EXPECT_EQ(Refs(sink), 4u);  // the copy holds its own references

  CONNECTDATA out[3];
  EXPECT_EQ(keep->Next(2, out, nullptr), E_INVALIDARG);
  ULONG n = 0;
  ASSERT_EQ(keep->Next(1, out, nullptr), S_OK);
  EXPECT_EQ(out[0].dwCookie, 1u);
  out[0].pUnk->Release();
  CComPtr<IEnumConnections> clone;
  ASSERT_EQ(keep->Clone(&clone), S_OK);
  EXPECT_EQ(keep->Skip(5), S_FALSE);
  EXPECT_EQ(keep->Next(1, out, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(clone->Next(3, out, &n), S_FALSE);  // the clone starts where its original was
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(out[0].dwCookie, 2u);
  EXPECT_EQ(out[1].dwCookie, 3u);
  out[0].pUnk->Release();
  out[1].pUnk->Release();
  ASSERT_EQ(keep->Reset(), S_OK);
  ASSERT_EQ(keep->Skip(3), S_OK);
  keep.Release();
  clone.Release();
  EXPECT_EQ(Refs(sink), 1u);
}

TEST(Locks, CriticalSectionsAndExceptions) {
  CComAutoCriticalSection cs;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CComCritSecLock<CComCriticalSection> outer(cs);
        CComCritSecLock<CComCriticalSection> inner(cs);  // recursive
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);

  try {
    AtlThrow(E_ACCESSDENIED);
    FAIL();
  } catch (const CAtlException& e) {
    EXPECT_EQ(static_cast<HRESULT>(e), E_ACCESSDENIED);
  }
  EXPECT_THROW(ATLENSURE_THROW(false, E_INVALIDARG), CAtlException);
}

}  // namespace
