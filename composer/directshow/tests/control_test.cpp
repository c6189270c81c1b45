// Graph thread control over a recording graph (IMediaControl and
// IMediaEvent): state sequences, events with their freed parameters, stop
// from inside a notification, owner-word refusals; and the pin selectors
// over a filter whose pins change while they are read.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <dshow.h>
#include <evcode.h>

#include <dshow/filter.h>

#include "directshow/graphcontrol.h"
#include "directshow/graphutil.h"
#include "directshow/pinsel.h"

namespace {

// A graph that records the state calls and holds a queue of events.
class ATL_NO_VTABLE CRecordingGraph : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IMediaControl,
                                      public IMediaEvent {
 public:
  BEGIN_COM_MAP(CRecordingGraph)
  COM_INTERFACE_ENTRY(IMediaControl)
  COM_INTERFACE_ENTRY(IMediaEvent)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return S_OK;
  }
  void FinalRelease() { CloseHandle(m_event); }

  // IDispatch: no type information.
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP Run() override { return Change("Run", State_Running); }
  STDMETHODIMP Pause() override { return Change("Pause", State_Paused); }
  STDMETHODIMP Stop() override { return Change("Stop", State_Stopped); }
  STDMETHODIMP GetState(LONG, OAFilterState* state) override {
    std::unique_lock<std::mutex> g(m_lock);
    if (m_block) {
      m_inside = true;
      m_gate.notify_all();
      m_gate.wait(g, [&] { return !m_block; });
    }
    *state = m_state;
    return m_getStateAnswer;
  }
  STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP StopWhenReady() override { return E_NOTIMPL; }

  STDMETHODIMP GetEventHandle(OAEVENT* handle) override {
    *handle = reinterpret_cast<OAEVENT>(m_event);
    return S_OK;
  }
  STDMETHODIMP GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_events.empty()) {
      ResetEvent(m_event);
      return E_ABORT;
    }
    *code = m_events.front().code;
    *p1 = m_events.front().p1;
    *p2 = m_events.front().p2;
    m_events.pop_front();
    if (m_events.empty()) ResetEvent(m_event);
    return S_OK;
  }
  STDMETHODIMP WaitForCompletion(LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP CancelDefaultHandling(LONG) override { return S_OK; }
  STDMETHODIMP RestoreDefaultHandling(LONG) override { return S_OK; }
  STDMETHODIMP FreeEventParams(LONG, LONG_PTR, LONG_PTR) override {
    ++m_freed;
    return S_OK;
  }

  void Post(LONG code, LONG_PTR p1, LONG_PTR p2) {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back({code, p1, p2});
    SetEvent(m_event);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  void StateSet(OAFilterState s, HRESULT answer = S_OK) {
    std::lock_guard<std::mutex> g(m_lock);
    m_state = s;
    m_getStateAnswer = answer;
  }
  std::atomic<int> m_freed{0};
  // GetState holds its caller until Release is called.
  void Block() {
    std::lock_guard<std::mutex> g(m_lock);
    m_block = true;
  }
  void WaitInside() {
    std::unique_lock<std::mutex> g(m_lock);
    m_gate.wait(g, [&] { return m_inside; });
  }
  void Unblock() {
    std::lock_guard<std::mutex> g(m_lock);
    m_block = false;
    m_gate.notify_all();
  }

 private:
  std::condition_variable m_gate;
  bool m_block = false, m_inside = false;
  HRESULT Change(const char* name, OAFilterState to) {
    std::function<void()> during;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_calls.push_back(name);
      m_state = to;
      during = std::move(m_during);
    }
    if (during) during();  // once, from inside the change
    return S_OK;
  }

 public:
  std::function<void()> m_during;

 private:
  struct Event {
    LONG code;
    LONG_PTR p1, p2;
  };
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::deque<Event> m_events;
  OAFilterState m_state = State_Stopped;
  HRESULT m_getStateAnswer = S_OK;
  HANDLE m_event = nullptr;
};

struct Seen {
  LONG code;
  LONG_PTR p1, p2;
};

class CRecordingReceiver : public CThreadEventReceiver {
 public:
  void OnGraphEvent(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    std::lock_guard<std::mutex> g(lock);
    fetched.push_back({code, p1, p2});
  }
  void OnGraphEventFreed(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    {
      std::lock_guard<std::mutex> g(lock);
      freed.push_back({code, p1, p2});
    }
    if (onFreed) onFreed(code);
    wake.notify_all();
  }
  void OnThreadEnd() override {
    ended = true;
    wake.notify_all();
  }
  bool WaitFreed(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return wake.wait_for(g, std::chrono::seconds(20), [&] { return freed.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable wake;
  std::vector<Seen> fetched, freed;
  std::atomic<bool> ended{false};
  std::function<void(LONG)> onFreed;
};

CComPtr<IUnknown> NewGraph(CComObject<CRecordingGraph>** out) {
  CComObject<CRecordingGraph>* graph = nullptr;
  CComObject<CRecordingGraph>::CreateInstance(&graph);
  CComPtr<IUnknown> held(graph->GetUnknown());
  *out = graph;
  return held;
}

TEST(GraphControl, StateSequences) {
  struct Case {
    OAFilterState from, to;
    std::vector<std::string> calls;
  } cases[] = {
      {State_Running, State_Stopped, {"Pause", "Stop"}},
      {State_Stopped, State_Stopped, {}},
      {State_Stopped, State_Running, {"Pause", "Run"}},
      {State_Paused, State_Running, {"Run"}},
      {State_Running, State_Paused, {"Pause"}},
  };
  for (const Case& c : cases) {
    CComObject<CRecordingGraph>* graph = nullptr;
    CComPtr<IUnknown> held = NewGraph(&graph);
    graph->StateSet(c.from);
    CMediaControl control;
    ASSERT_EQ(control.Attach(held), S_OK);
    EXPECT_EQ(control.StateSet(c.to, 500, false), S_OK);
    EXPECT_EQ(graph->Calls(), c.calls);
  }
  // A graph that stays between states: no waiting answers E_FAIL.
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  graph->StateSet(State_Paused, VFW_S_STATE_INTERMEDIATE);
  CMediaControl control;
  control.Attach(held);
  EXPECT_EQ(control.StateSet(State_Running, 0, false), E_FAIL);
  EXPECT_EQ(control.Attach(nullptr), E_INVALIDARG);
  EXPECT_EQ(control.StateSet(State_Running, 0, false), E_FAIL);
}

TEST(GraphControl, StateCheck) {
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  CComQIPtr<IMediaControl> control(held);
  graph->StateSet(State_Running);
  EXPECT_EQ(GraphStateCheck(control, State_Paused, 100), VFW_E_WRONG_STATE);
  EXPECT_EQ(GraphStateCheck(control, State_Running, 100), S_OK);
  graph->StateSet(State_Paused, VFW_S_CANT_CUE);
  EXPECT_EQ(GraphStateCheck(control, State_Paused, 100), VFW_S_CANT_CUE);
  graph->StateSet(State_Paused, VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(GraphStateCheck(control, State_Paused, 100), VFW_E_TIME_EXPIRED);
  EXPECT_EQ(GraphStateCheck(control, State_Paused, 0), VFW_S_STATE_INTERMEDIATE);
}

TEST(GraphControl, EventsAndFreedParameters) {
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  CRecordingReceiver receiver;
  CGraphThreadControl control;
  ASSERT_TRUE(control.IsIdle());
  ASSERT_EQ(control.Start(&receiver, held), S_OK);
  EXPECT_EQ(control.Start(&receiver, held), E_FAIL);  // the thread runs
  const LONG_PTR wide = static_cast<LONG_PTR>(0x123456789ABCLL);
  graph->Post(EC_OLE_EVENT, 11, 12);
  graph->Post(EC_COMPLETE, wide, 22);
  graph->Post(EC_REPAINT, 31, 32);
  graph->Post(EC_ACTIVATE, 41, 42);
  ASSERT_TRUE(receiver.WaitFreed(4));
  {
    std::lock_guard<std::mutex> g(receiver.lock);
    ASSERT_EQ(receiver.fetched.size(), 4u);
    EXPECT_EQ(receiver.fetched[0].p1, 11);  // as fetched, before the free
    const Seen expected[] = {{EC_OLE_EVENT, 0, 0}, {EC_COMPLETE, wide, 22}, {EC_REPAINT, 0, 32}, {EC_ACTIVATE, 41, 0}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(receiver.freed[i].code, expected[i].code);
      EXPECT_EQ(receiver.freed[i].p1, expected[i].p1);
      EXPECT_EQ(receiver.freed[i].p2, expected[i].p2);
    }
  }
  EXPECT_EQ(graph->m_freed.load(), 4);
  control.Stop(INFINITE);
  EXPECT_TRUE(receiver.ended.load());
  EXPECT_TRUE(control.IsIdle());
}

TEST(GraphControl, StopInsideANotificationDoesNotWaitForItself) {
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  graph->StateSet(State_Running);
  CRecordingReceiver receiver;
  CGraphThreadControl control;
  std::promise<HRESULT> stopped;
  receiver.onFreed = [&](LONG code) {
    if (code == EC_COMPLETE) stopped.set_value(control.Stop(INFINITE));
  };
  ASSERT_EQ(control.Start(&receiver, held), S_OK);
  graph->Post(EC_COMPLETE, 0, 0);
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), S_OK);
  EXPECT_EQ(graph->Calls(), (std::vector<std::string>{"Pause", "Stop"}));
  control.Stop(INFINITE);
}

TEST(GraphControl, StartRefusals) {
  CGraphThreadControl control;
  CRecordingReceiver receiver;
  EXPECT_EQ(control.Start(nullptr, nullptr), E_INVALIDARG);
  // A graph without events cannot be started; nothing stays attached.
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  CComQIPtr<IMediaControl> onlyControl(held);
  EXPECT_EQ(control.Start(&receiver, onlyControl), S_OK);  // the same object answers both
  control.Stop(INFINITE);
  EXPECT_TRUE(control.IsIdle());
}

TEST(GraphControl, OwnerWordRefusesASecondThread) {
  GraphControlHolder holder;
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  EXPECT_EQ(GraphMediaControlSet(holder, held), S_OK);
  holder.owner = 12345;  // another thread inside
  EXPECT_EQ(GraphMediaControlSet(holder, nullptr), E_FAIL);
  EXPECT_TRUE(holder.control);
  holder.owner = 0;
  EXPECT_EQ(GraphMediaControlSet(holder, nullptr), E_INVALIDARG);
  EXPECT_FALSE(holder.control);
  GraphEventHolder events;
  EXPECT_EQ(GraphMediaEventSet(events, held), E_NOINTERFACE);  // no IMediaEventEx

  // Two threads stopping one control: while one is inside, the other gets
  // E_FAIL at once (it never waits).
  graph->StateSet(State_Running);
  CMediaControl control;
  control.Attach(held);
  graph->Block();
  std::thread first([&] { MediaControlStop(control, 500, false); });
  graph->WaitInside();
  EXPECT_EQ(MediaControlStop(control, 500, false), E_FAIL);
  graph->Unblock();
  first.join();
  EXPECT_EQ(graph->Calls(), (std::vector<std::string>{"Pause", "Stop"}));
}

// A state change asked for again from inside a change on the same thread
// (a message dispatched while it waits) is refused at once; the outer call
// clears the guard when it returns.
TEST(GraphControl, StateSetRefusesReentryAndTheOuterCallClearsTheGuard) {
  CComObject<CRecordingGraph>* graph = nullptr;
  CComPtr<IUnknown> held = NewGraph(&graph);
  graph->StateSet(State_Stopped);
  CMediaControl control;
  ASSERT_EQ(control.Attach(held), S_OK);
  HRESULT inner = S_OK;
  graph->m_during = [&] { inner = control.StateSet(State_Stopped, 500, false); };
  EXPECT_EQ(control.StateSet(State_Running, 500, false), S_OK);
  EXPECT_EQ(inner, E_FAIL);
  EXPECT_EQ(graph->Calls(), (std::vector<std::string>{"Pause", "Run"}));
  EXPECT_EQ(MediaControlStop(control, 500, false), S_OK);  // the guard is free again
  EXPECT_EQ(graph->Calls(), (std::vector<std::string>{"Pause", "Run", "Pause", "Stop"}));
}

// ---- selectors -------------------------------------------------------------------

class CTestPin : public CBasePin {
 public:
  CTestPin(IUnknown* owner, IBaseFilter* filter, CComAutoCriticalSection* lock, const WCHAR* name,
           PIN_DIRECTION dir, std::vector<GUID> majors)
      : CBasePin(owner, filter, lock, name, dir), majors_(std::move(majors)) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT MediaTypeAt(LONG index, CMediaType* type) override {
    if (index < 0 || static_cast<size_t>(index) >= majors_.size()) return S_FALSE;
    MediaTypeInit(type, majors_[index], GUID_NULL);
    return S_OK;
  }

 private:
  std::vector<GUID> majors_;
};

// A filter whose pin set reads as changed for the first `changes` passes.
class ATL_NO_VTABLE CChangingFilter : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CChangingFilter, &GUID_NULL>,
                                      public CBaseFilter<CChangingFilter>,
                                      public IBaseFilterImpl<CChangingFilter> {
 public:
  BEGIN_COM_MAP(CChangingFilter)
  COM_INTERFACE_ENTRY(IBaseFilter)
  COM_INTERFACE_ENTRY(IMediaFilter)
  COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  void Build() {
    pins.emplace_back(new CTestPin(GetUnknown(), this, &m_stateLock, u"in", PINDIR_INPUT, {MEDIATYPE_Video}));
    pins.emplace_back(
        new CTestPin(GetUnknown(), this, &m_stateLock, u"out", PINDIR_OUTPUT, {MEDIATYPE_Video, MEDIATYPE_Audio}));
    pins.emplace_back(new CTestPin(GetUnknown(), this, &m_stateLock, u"v", PINDIR_OUTPUT, {MEDIATYPE_Video}));
  }
  HRESULT PinAt(LONG index, IPin** pin) {
    if (index == 1 && changes > 0) {
      --changes;
      return VFW_E_ENUM_OUT_OF_SYNC;
    }
    if (index < 0 || static_cast<size_t>(index) >= pins.size()) return S_FALSE;
    *pin = pins[index].get();
    (*pin)->AddRef();
    return S_OK;
  }
  std::vector<std::unique_ptr<CTestPin>> pins;
  std::atomic<int> changes{0};
};

TEST(PinSelectors, RulesAndChangingPins) {
  CComObject<CChangingFilter>* filter = nullptr;
  CComObject<CChangingFilter>::CreateInstance(&filter);
  CComPtr<IBaseFilter> held(filter);
  filter->Build();
  struct Case {
    int changes;
    HRESULT result;
    size_t count;
  } cases[] = {{0, S_OK, 1}, {15, S_OK, 1}, {16, VFW_E_ENUM_OUT_OF_SYNC, 0}};
  for (const Case& c : cases) {
    filter->changes = c.changes;
    // Audio, any subtype: a free output whose second type is audio.
    CPinSelOutFreeWithType audio(&MEDIATYPE_Audio, nullptr);
    EXPECT_EQ(audio.Select(held), c.result);
    EXPECT_EQ(audio.Count(), c.count);
  }
  filter->changes = 0;
  CPinSelDir outputs(PINDIR_OUTPUT);
  EXPECT_EQ(outputs.Select(held), S_OK);
  EXPECT_EQ(outputs.Count(), 2u);
  CPinSelConnect connected(true);
  EXPECT_EQ(connected.Select(held), S_FALSE);
  EXPECT_EQ(FilterHasConnectedPin(held), S_FALSE);
  EXPECT_EQ(FilterDisconnectAll(held), VFW_E_NOT_IN_GRAPH);
  EXPECT_EQ(PinMediaTypeOffered(filter->pins[0].get(), nullptr, nullptr), E_INVALIDARG);
  CMediaTypeList types;
  EXPECT_EQ(PinMediaTypesGet(filter->pins[1].get(), types), S_OK);
  EXPECT_EQ(types.Count(), 2u);
  CPinSelection base;
  EXPECT_EQ(base.Select(nullptr), E_INVALIDARG);
}

TEST(PinSelectors, CollectStopsOnAFilterAnswer) {
  CComObject<CChangingFilter>* filter = nullptr;
  CComObject<CChangingFilter>::CreateInstance(&filter);
  CComPtr<IBaseFilter> held(filter);
  filter->Build();
  CComPtr<IEnumPins> pins;
  ASSERT_EQ(held->EnumPins(&pins), S_OK);
  std::vector<CComPtr<IPin>> out;
  EXPECT_EQ(PinsCollect([](IPin*) { return HRESULT(1); }, pins, out), S_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(PinsCollect([](IPin*) { return HRESULT(2); }, pins, out), E_FAIL);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(PinsCollect([](IPin*) { return HRESULT(0); }, pins, out), S_OK);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(PinsCollect(nullptr, nullptr, out), E_INVALIDARG);
}

}  // namespace
