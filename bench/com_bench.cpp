// The COM layer's hot paths, each beside its anchor measured in the same run.
#include <atlbase.h>
#include <atlcom.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

struct IBenchA : public IUnknown {
  STDMETHOD_(LONG, A)() = 0;
};
CALDRE_DEFINE_UUID(IBenchA, 0x4B1E7C22, 0x5A9D, 0x4F3B, 0x8E, 0x61, 0x2C, 0x7D, 0x9A, 0x0B, 0x3E, 0x51);
struct IBenchB : public IUnknown {
  STDMETHOD_(LONG, B)() = 0;
};
CALDRE_DEFINE_UUID(IBenchB, 0x9C3D5E71, 0x0F2A, 0x4B6C, 0x9D, 0x14, 0x6E, 0x8F, 0x1A, 0x2B, 0x4C, 0x7D);
// What an event sink does when called directly instead of through Invoke.
struct IBenchEvents : public IDispatch {
  STDMETHOD(OnEvent)(BSTR channel, BSTR name, BSTR param, IUnknown* object) = 0;
};
CALDRE_DEFINE_UUID(IBenchEvents, 0x1E2F3A4B, 0x5C6D, 0x4E7F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7);

namespace {

class ATL_NO_VTABLE CBenchObject : public CComObjectRootEx<CComMultiThreadModel>, public IBenchA, public IBenchB {
 public:
  BEGIN_COM_MAP(CBenchObject)
  COM_INTERFACE_ENTRY(IBenchA)
  COM_INTERFACE_ENTRY(IBenchB)
  END_COM_MAP()
  STDMETHODIMP_(LONG) A() override { return 1; }
  STDMETHODIMP_(LONG) B() override { return 2; }
};

CComPtr<IBenchA> MakeObject() {
  CComObject<CBenchObject>* p = nullptr;
  CComObject<CBenchObject>::CreateInstance(&p);
  return CComPtr<IBenchA>(p);
}

void BM_Anchor_AtomicIncrementDecrement(benchmark::State& state) {
  std::atomic<long> count{1};
  for (auto _ : state) {
    count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(count.fetch_sub(1, std::memory_order_acq_rel));
  }
}
BENCHMARK(BM_Anchor_AtomicIncrementDecrement);

void BM_AddRefRelease(benchmark::State& state) {
  CComPtr<IBenchA> obj = MakeObject();
  IBenchA* p = obj;
  for (auto _ : state) {
    p->AddRef();
    benchmark::DoNotOptimize(p->Release());
  }
}
BENCHMARK(BM_AddRefRelease);

void BM_QueryInterfaceRelease(benchmark::State& state) {
  CComPtr<IBenchA> obj = MakeObject();
  IBenchA* p = obj;
  for (auto _ : state) {
    IBenchB* b = nullptr;
    p->QueryInterface(__uuidof(IBenchB), reinterpret_cast<void**>(&b));
    benchmark::DoNotOptimize(b);
    b->Release();
  }
}
BENCHMARK(BM_QueryInterfaceRelease);

const char16_t kText64[] = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void BM_Anchor_MallocFree64Chars(benchmark::State& state) {
  for (auto _ : state) {
    // The same bytes a 64-character BSTR needs: length, text, terminator.
    void* p = std::malloc(4 + 128 + 2);
    benchmark::DoNotOptimize(p);
    std::memcpy(static_cast<char*>(p) + 4, kText64, 128);
    std::free(p);
  }
}
BENCHMARK(BM_Anchor_MallocFree64Chars);

void BM_BstrAllocFree64Chars(benchmark::State& state) {
  for (auto _ : state) {
    BSTR b = SysAllocStringLen(kText64, 64);
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
}
BENCHMARK(BM_BstrAllocFree64Chars);

class ATL_NO_VTABLE CBenchSink : public CComObjectRootEx<CComMultiThreadModel>, public IBenchEvents {
 public:
  BEGIN_COM_MAP(CBenchSink)
  COM_INTERFACE_ENTRY(IBenchEvents)
  COM_INTERFACE_ENTRY2(IDispatch, IBenchEvents)
  END_COM_MAP()
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Member 1: OnEvent(channel, name, param, object), arguments in reverse order.
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (member != 1 || params->cArgs != 4) return DISP_E_MEMBERNOTFOUND;
    const VARIANT* a = params->rgvarg;
    return OnEvent(a[3].bstrVal, a[2].bstrVal, a[1].bstrVal, a[0].punkVal);
  }
  STDMETHODIMP OnEvent(BSTR channel, BSTR name, BSTR, IUnknown*) override {
    seen += SysStringLen(channel) + SysStringLen(name);
    return S_OK;
  }
  long seen = 0;
};

class ATL_NO_VTABLE CBenchSource : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IConnectionPointContainerImpl<CBenchSource>,
                                   public IConnectionPointImpl<CBenchSource, &__uuidof(IBenchEvents)> {
 public:
  BEGIN_COM_MAP(CBenchSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CBenchSource)
  CONNECTION_POINT_ENTRY(__uuidof(IBenchEvents))
  END_CONNECTION_POINT_MAP()

  // As an event proxy fires: one sink at a time, fetched under the lock.
  HRESULT Fire_OnEvent(BSTR channel, BSTR name, BSTR param, IUnknown* object) {
    HRESULT hr = S_OK;
    const int n = m_vec.GetSize();
    for (int i = 0; i < n; ++i) {
      Lock();
      CComPtr<IUnknown> sink = m_vec.GetAt(i);
      Unlock();
      if (!sink) continue;
      VARIANT args[4];
      args[0].vt = VT_UNKNOWN;
      args[0].punkVal = object;
      args[1].vt = VT_BSTR;
      args[1].bstrVal = param;
      args[2].vt = VT_BSTR;
      args[2].bstrVal = name;
      args[3].vt = VT_BSTR;
      args[3].bstrVal = channel;
      DISPPARAMS params{args, nullptr, 4, 0};
      VARIANT result;
      VariantInit(&result);
      hr = static_cast<IDispatch*>(sink.p)->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                                   &result, nullptr, nullptr);
      VariantClear(&result);
    }
    return hr;
  }
};

struct FanOut {
  FanOut() {
    CComObject<CBenchSource>* s = nullptr;
    CComObject<CBenchSource>::CreateInstance(&s);
    source = s;
    holder = s->GetUnknown();
    for (int i = 0; i < 4; ++i) {
      CComObject<CBenchSink>* k = nullptr;
      CComObject<CBenchSink>::CreateInstance(&k);
      CComPtr<IBenchEvents> sink(k);
      sinks.push_back(sink);
      DWORD cookie;
      AtlAdvise(holder, sink, __uuidof(IBenchEvents), &cookie);
    }
  }
  CComObject<CBenchSource>* source = nullptr;
  CComPtr<IUnknown> holder;
  std::vector<CComPtr<IBenchEvents>> sinks;
  CComBSTR channel{u"channel"}, name{u"EOL"}, param{u"param"};
};

void BM_Anchor_FourDirectCalls(benchmark::State& state) {
  FanOut f;
  for (auto _ : state) {
    for (auto& s : f.sinks) benchmark::DoNotOptimize(s->OnEvent(f.channel, f.name, f.param, f.holder));
  }
}
BENCHMARK(BM_Anchor_FourDirectCalls);

void BM_ConnectionPointFanOutToFourSinks(benchmark::State& state) {
  FanOut f;
  for (auto _ : state) benchmark::DoNotOptimize(f.source->Fire_OnEvent(f.channel, f.name, f.param, f.holder));
}
BENCHMARK(BM_ConnectionPointFanOutToFourSinks);

}  // namespace

BENCHMARK_MAIN();
