// The sink filter with stand-in input pins (the sink input's come with their
// own work) and a stand-in for the outside proxy class: pins and names, the
// proxy made on joining, receiver binding (the old receiver told after the
// binding lock is left), state changes with their format announcements and
// ends, "live_input", and seeking forwarded upstream.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <memory>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <dshow.h>
#include <dshow/filter.h>
#include <transport/ksink.h>
#include <typelib/classes.h>

#include <dshow/seeking.h>
#include <transport/common.h>

#include "classfactory.h"
#include "standin.h"

namespace {

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

// A receiver that records what reaches it; its end may run a hook.
class ATL_NO_VTABLE CRecordingReceiver : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I {
 public:
  BEGIN_COM_MAP(CRecordingReceiver)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override { return S_OK; }
  STDMETHODIMP MediaEnd(BSTR channel, IUnknown*, INT) override {
    Record(std::u16string(u"end:") + (channel ? channel : u""));
    if (onEnd) onEnd();
    return S_OK;
  }
  STDMETHODIMP MediaFlush(BSTR channel, IUnknown*, BOOL) override {
    Record(std::u16string(u"flush:") + (channel ? channel : u""));
    return S_OK;
  }
  void Record(const std::u16string& what) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(what);
  }
  std::vector<std::u16string> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
  std::mutex lock;
  std::vector<std::u16string> calls;
  std::function<void()> onEnd;
};

// The stand-in proxy: a receiver that is also an object.
std::atomic<int> g_proxyStarts{0}, g_proxyCloses{0};
class ATL_NO_VTABLE CStandInProxy : public CComObjectRootEx<CComMultiThreadModel>, public IKReceiver_I, public IKObject {
 public:
  BEGIN_COM_MAP(CStandInProxy)
  COM_INTERFACE_ENTRY(IKReceiver_I)
  COM_INTERFACE_ENTRY(IKObject)
  END_COM_MAP()
  STDMETHODIMP MediaReceive(BSTR, IUnknown*, IKFrame_I*) override { return S_OK; }
  STDMETHODIMP MediaEnd(BSTR, IUnknown*, INT) override { return S_OK; }
  STDMETHODIMP MediaFlush(BSTR, IUnknown*, BOOL) override { return S_OK; }
  STDMETHODIMP ObjectNameSet(BSTR) override { return S_OK; }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown*) override {
    ++g_proxyStarts;
    return S_OK;
  }
  STDMETHODIMP ObjectClose() override {
    ++g_proxyCloses;
    return S_OK;
  }
  STDMETHODIMP ObjectStateGet(eKState*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }
};

// An upstream filter with output pins that answer seeking and record it.
class CSeekPin;
std::atomic<int> g_seeks[20];

class CSeekPin : public CPinWith<CBasePin, CSeekingForward, IMediaSeeking> {
 public:
  CSeekPin(IUnknown* owner, IBaseFilter* filter, CComAutoCriticalSection* lock, const WCHAR* name, int index)
      : CPinWith(owner, filter, lock, name, PINDIR_OUTPUT), index_(index) {}
  CComPtr<IMediaSeeking> Upstream() override { return nullptr; }
  HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT MediaTypeAt(LONG i, CMediaType* type) override {
    if (i) return S_FALSE;
    MediaTypeInit(type, index_ ? MEDIATYPE_Audio : MEDIATYPE_Video, GUID_NULL);
    type->formattype = FORMAT_None;
    return S_OK;
  }
  STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override {
    ++g_seeks[index_];
    return S_OK;
  }
  STDMETHODIMP GetDuration(LONGLONG* d) override {
    *d = 12345;
    return S_OK;
  }

 private:
  int index_;
};

class ATL_NO_VTABLE CUpstream : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CUpstream, &GUID_NULL>,
                                public CBaseFilter<CUpstream>,
                                public IBaseFilterImpl<CUpstream> {
 public:
  BEGIN_COM_MAP(CUpstream)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  void Build(int count) {
    for (int i = 0; i < count; ++i) {
      WCHAR name[16];
      swprintf(name, 16, u"out%d", i);
      pins.emplace_back(new CSeekPin(GetUnknown(), this, &m_stateLock, name, i));
    }
  }
  HRESULT PinAt(LONG index, IPin** pin) {
    if (index < 0 || static_cast<size_t>(index) >= pins.size()) return S_FALSE;
    *pin = pins[index].get();
    (*pin)->AddRef();
    return S_OK;
  }
  std::vector<std::unique_ptr<CSeekPin>> pins;
};

class SinkFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ComApartment com;
    StandInPinsInstall();
    static caldre::test::FunctionClassFactory proxies(&caldre::test::ComObjectMake<CStandInProxy>);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KProxy, &proxies, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
  void SetUp() override {
    ASSERT_EQ(CCoKSink::Create(&sink, {}), S_OK);
    self = static_cast<CCoKSink*>(static_cast<IBaseFilterImpl<CCoKSink>*>(sink.p));
  }
  CComPtr<IBaseFilter> Upstream(int pins) {
    CComObject<CUpstream>* up = nullptr;
    CComObject<CUpstream>::CreateInstance(&up);
    CComPtr<IBaseFilter> held(up);
    up->Build(pins);
    upstream = up;
    return held;
  }
  // Connects upstream output i to the sink's pin by index (no graph).
  HRESULT Connect(int out, LONG in) {
    CComPtr<IPin> pin;
    self->PinAt(in, &pin);
    const HRESULT hr = upstream->pins[out]->Connect(pin, nullptr);
    if (SUCCEEDED(hr) && in > 0) self->AudioPinConnected();
    return hr;
  }
  std::vector<std::u16string> PinNames() {
    std::vector<std::u16string> names;
    CComPtr<IEnumPins> pins;
    sink->EnumPins(&pins);
    for (;;) {
      CComPtr<IPin> pin;
      if (pins->Next(1, &pin, nullptr) != S_OK) break;
      PIN_INFO info{};
      pin->QueryPinInfo(&info);
      info.pFilter->Release();
      names.push_back(info.achName);
    }
    return names;
  }
  CComPtr<IBaseFilter> sink;
  CCoKSink* self = nullptr;
  CUpstream* upstream = nullptr;
};

TEST_F(SinkFilter, PinsNamesAndTheSixteenthAudioPin) {
  EXPECT_EQ(PinNames(), (std::vector<std::u16string>{u"Video", u"Audio 1"}));
  CComPtr<IPin> found;
  EXPECT_EQ(sink->FindPin(u"Audio 1", &found), S_OK);
  found.Release();
  EXPECT_EQ(sink->FindPin(u"audio 1", &found), VFW_E_NOT_FOUND);
  CComQIPtr<IAMFilterMiscFlags> flags(sink);
  EXPECT_EQ(flags->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_RENDERER));
  CComPtr<IBaseFilter> up = Upstream(18);
  for (LONG i = 1; i <= 16; ++i) ASSERT_EQ(Connect(static_cast<int>(i), i), S_OK) << i;
  const std::vector<std::u16string> names = PinNames();
  ASSERT_EQ(names.size(), 17u);  // Video and Audio 1..16: no seventeenth
  EXPECT_EQ(names.back(), u"Audio 16");
  for (auto& pin : upstream->pins) pin->Disconnect();
  self->SinkInputPinsRelease();
}

// A pin's name: given ones kept up to 127 characters, a missing or empty
// one made from the direction and the identifier.
TEST_F(SinkFilter, PinNamesGivenCutOrMade) {
  const std::u16string long200(200, u'x');
  struct Case {
    const WCHAR* name;
    int stream;
    std::u16string want;
  } cases[] = {{u"Audio 4", 5, u"Audio 4"}, {nullptr, 3, u"In 3"}, {u"", 17, u"In 17"},
               {long200.c_str(), 2, std::u16string(127, u'x')}};
  for (const Case& c : cases) {
    // Not handed to the filter: a pin shares its filter's count, so this
    // one is deleted here and never released.
    auto pin = std::make_unique<CStandInPin>(self, c.name, c.stream);
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    if (info.pFilter) info.pFilter->Release();
    EXPECT_EQ(std::u16string(info.achName), c.want);
    EXPECT_EQ(info.dir, PINDIR_INPUT);
  }
}

TEST_F(SinkFilter, ProxyOnJoiningAndASecondGraph) {
  CComPtr<IGraphBuilder> graph, other;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphBuilder),
                             reinterpret_cast<void**>(&graph)),
            S_OK);
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphBuilder),
                   reinterpret_cast<void**>(&other));
  const int starts = g_proxyStarts, closes = g_proxyCloses;
  ASSERT_EQ(graph->AddFilter(sink, u"Korvane KSink"), S_OK);
  EXPECT_EQ(g_proxyStarts, starts + 1);
  EXPECT_TRUE(FAILED(sink->JoinFilterGraph(other, u"again")));
  EXPECT_EQ(graph->RemoveFilter(sink), S_OK);
  EXPECT_EQ(g_proxyCloses, closes + 1);
  // Unbound with the proxy flag cleared: nothing is made.
  CComQIPtr<IKSinkDS> binding(sink);
  binding->SinkReceiverSet(nullptr, nullptr, FALSE);
  ASSERT_EQ(graph->AddFilter(sink, u"Korvane KSink"), S_OK);
  EXPECT_EQ(g_proxyStarts, starts + 1);
  graph->RemoveFilter(sink);
}

TEST_F(SinkFilter, BindingTellsTheOldReceiverOutsideTheLock) {
  CComObject<CRecordingReceiver>* first = nullptr;
  CComObject<CRecordingReceiver>* second = nullptr;
  CComObject<CRecordingReceiver>::CreateInstance(&first);
  CComObject<CRecordingReceiver>::CreateInstance(&second);
  CComPtr<IUnknown> a(first->GetUnknown()), b(second->GetUnknown());
  CComQIPtr<IKSinkDS> binding(sink);
  ASSERT_EQ(binding->SinkReceiverSet(a, nullptr, FALSE), S_OK);
  ASSERT_EQ(binding->SinkReceiverSet(a, nullptr, FALSE), S_OK);  // the same: nothing told
  EXPECT_TRUE(first->Calls().empty());
  // While the old receiver hears of its end, a delivery on another thread
  // reads the binding: with the lock still held it would wait for ever.
  first->onEnd = [&] {
    auto reader = std::async(std::launch::async, [&] {
      CComPtr<IKReceiver_I> receiver;
      CComPtr<IUnknown> sender;
      self->BindingGet(receiver, sender);
      return receiver.p != nullptr;
    });
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
  };
  ASSERT_EQ(binding->SinkReceiverSet(b, nullptr, FALSE), S_OK);
  EXPECT_EQ(first->Calls(), (std::vector<std::u16string>{u"flush:", u"end:"}));
  first->onEnd = nullptr;
  CComPtr<IKReceiver_I> receiver;
  CComPtr<IUnknown> sender;
  self->BindingGet(receiver, sender);
  EXPECT_TRUE(ComObjectsEqual(sender, sink));  // no sender bound: the filter itself
  binding->SinkReceiverSet(nullptr, nullptr, FALSE);
  EXPECT_EQ(second->Calls(), (std::vector<std::u16string>{u"flush:", u"end:"}));
}

TEST_F(SinkFilter, StatesAnnounceOnceAndEndEveryChannel) {
  CComObject<CRecordingReceiver>* rec = nullptr;
  CComObject<CRecordingReceiver>::CreateInstance(&rec);
  CComPtr<IUnknown> held(rec->GetUnknown());
  CComQIPtr<IKSinkDS>(sink)->SinkReceiverSet(held, nullptr, FALSE);
  CComPtr<IBaseFilter> up = Upstream(2);
  ASSERT_EQ(Connect(0, 0), S_OK);
  ASSERT_EQ(Connect(1, 1), S_OK);
  g_announcements = 0;
  ASSERT_EQ(sink->Run(0), S_OK);  // through Paused
  EXPECT_EQ(g_announcements.load(), 2);  // video and the connected audio pin, once
  EXPECT_EQ(WaitForSingleObject(self->RunEvent(), 0), WAIT_OBJECT_0);
  ASSERT_EQ(sink->Pause(), S_OK);
  EXPECT_EQ(WaitForSingleObject(self->RunEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(sink->Stop(), S_OK);
  EXPECT_EQ(g_announcements.load(), 2);
  EXPECT_EQ(rec->Calls(), (std::vector<std::u16string>{u"end:Video", u"end:Audio 1", u"end:Audio 2"}));
  // "live_input" was resolved at the first start: no graph, no file source.
  CComQIPtr<IKProps> props(sink);
  CComBSTR live;
  props->PropsGet(CComBSTR(u"live_input"), &live);
  EXPECT_EQ(std::u16string(live.m_str), u"true");
  for (auto& pin : upstream->pins) pin->Disconnect();
  self->SinkInputPinsRelease();
}

TEST_F(SinkFilter, LiveInputFromTheGraphsFilters) {
  CComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphBuilder),
                             reinterpret_cast<void**>(&graph)),
            S_OK);
  CComQIPtr<IKSinkDS>(sink)->SinkReceiverSet(nullptr, nullptr, FALSE);
  CComPtr<IBaseFilter> source;
  ASSERT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IBaseFilter),
                             reinterpret_cast<void**>(&source)),
            S_OK);
  graph->AddFilter(source, u"source");
  graph->AddFilter(sink, u"Korvane KSink");
  CComQIPtr<IKProps> props(sink);
  CComBSTR live;
  props->PropsGet(CComBSTR(u"live_input"), &live);
  EXPECT_EQ(std::u16string(live.m_str), u"auto");  // until the first start
  sink->Pause();
  sink->Stop();
  live.Empty();
  props->PropsGet(CComBSTR(u"live_input"), &live);
  EXPECT_EQ(std::u16string(live.m_str), u"false");
  graph->RemoveFilter(sink);
  graph->RemoveFilter(source);
}

TEST_F(SinkFilter, SeekingForwardedUpstream) {
  CComQIPtr<IMediaSeeking> seeking(sink);
  LONGLONG at = 10;
  EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), VFW_E_NOT_CONNECTED);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL);
  GUID media = TIME_FORMAT_MEDIA_TIME;
  EXPECT_EQ(seeking->IsUsingTimeFormat(&media), S_OK);
  CComPtr<IBaseFilter> up = Upstream(3);
  // Audio only: audio is seeked whatever "seek-audio" says.
  CComQIPtr<IKProps> props(sink);
  props->PropsSet(CComBSTR(u"seek-audio"), CComBSTR(u"false"));
  ASSERT_EQ(Connect(1, 1), S_OK);
  for (auto& s : g_seeks) s = 0;
  EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(g_seeks[1].load(), 1);
  // With video: "seek-audio" false leaves the audio upstream alone.
  ASSERT_EQ(Connect(0, 0), S_OK);
  for (auto& s : g_seeks) s = 0;
  EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(g_seeks[0].load(), 1);
  EXPECT_EQ(g_seeks[1].load(), 0);
  props->PropsSet(CComBSTR(u"seek-audio"), CComBSTR(u"true"));
  EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(g_seeks[1].load(), 1);
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 12345);
  for (auto& pin : upstream->pins) pin->Disconnect();
  self->SinkInputPinsRelease();
}

}  // namespace
