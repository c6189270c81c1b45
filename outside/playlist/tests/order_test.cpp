// A run's start on the list's worker against a client's stop and the
// list's close: the entry's source is a stand-in whose start waits on a
// gate the test opens, so the stop or the close comes while the start is
// under way. The source is never closed while a start call runs in it, a
// stop never waits for the worker, and whatever was started is closed in
// the end.
#include <future>

#include "playlisttest.h"

#include <typelib/propsnotimpl.h>

using namespace pltest;

namespace {

// The calls of a run's start and stop that the stand-in records.
enum class Step { kPackerStart, kFilePosSet, kFilePlayStart, kClose, kNone };

const char* StepName(Step s) {
  switch (s) {
    case Step::kPackerStart: return "PackerStart";
    case Step::kFilePosSet: return "FilePosSet";
    case Step::kFilePlayStart: return "FilePlayStart";
    case Step::kClose: return "ObjectClose";
    default: return "-";
  }
}

// A file source whose start (one chosen call) waits on a gate. It counts
// calls that ran while another of the recorded ones was under way.
class ATL_NO_VTABLE CSlowSource : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKObject,
                                  public IKFile,
                                  public IKPacker_I,
                                  public PropsNotImplemented<IKProps> {
 public:
  BEGIN_COM_MAP(CSlowSource)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKFile)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()

  static CComPtr<CComObject<CSlowSource>> Make(Step blocking) {
    CComObject<CSlowSource>* r = nullptr;
    CComObject<CSlowSource>::CreateInstance(&r);
    r->blocking_ = blocking;
    return CComPtr<CComObject<CSlowSource>>(r);
  }

  // IKObject
  STDMETHODIMP ObjectNameSet(BSTR) override { return S_OK; }
  STDMETHODIMP ObjectNameGet(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectStart(IUnknown*) override { return S_OK; }
  STDMETHODIMP ObjectClose() override { return Call(Step::kClose); }
  STDMETHODIMP ObjectStateGet(eKState* state) override {
    if (state) *state = eKS_Stopped;
    return S_OK;
  }
  STDMETHODIMP ObjectCallbackSet(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCallbackSetFunc(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectCommandExecute(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectVirtualSourceCreate(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectFrameGet(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP ObjectGetInternal(BSTR, IUnknown**) override { return E_NOTIMPL; }

  // IKFile
  STDMETHODIMP FileNameSet(BSTR, BSTR) override { return S_OK; }
  STDMETHODIMP FileNameGet(BSTR* name) override {
    if (name) *name = CComBSTR(u"slow").Detach();
    return S_OK;
  }
  STDMETHODIMP FileInOutSet(DOUBLE, DOUBLE) override { return S_OK; }
  STDMETHODIMP FileInOutGet(DOUBLE* in, DOUBLE* out, DOUBLE* duration) override {
    if (in) *in = 0;
    if (out) *out = 0;
    if (duration) *duration = 2.0;
    return S_OK;
  }
  STDMETHODIMP FilePosSet(DOUBLE, DOUBLE) override { return Call(Step::kFilePosSet); }
  STDMETHODIMP FilePosGet(DOUBLE* pos) override {
    if (pos) *pos = 0;
    return S_OK;
  }
  STDMETHODIMP FilePlayStart() override { return Call(Step::kFilePlayStart); }
  STDMETHODIMP FilePlayPause(DOUBLE) override { return S_OK; }
  STDMETHODIMP FilePlayStop(DOUBLE) override { return S_OK; }
  STDMETHODIMP FileStateGet(eKState* state, DOUBLE*) override {
    if (state) *state = eKS_Stopped;
    return S_OK;
  }
  STDMETHODIMP FileRateSet(DOUBLE) override { return S_OK; }
  STDMETHODIMP FileRateGet(DOUBLE* rate) override {
    if (rate) *rate = 1.0;
    return S_OK;
  }
  STDMETHODIMP FileFrameGet(DOUBLE, DOUBLE, IKFrame**) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutSetTC(const K_TIMECODE*, const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileInOutGetTC(K_TIMECODE*, K_TIMECODE*, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosSetTC(const K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FilePosGetTC(K_TIMECODE*) override { return E_NOTIMPL; }
  STDMETHODIMP FileFrameGetByTC(const K_TIMECODE*, IKFrame**) override { return E_NOTIMPL; }

  // IKPacker_I
  STDMETHODIMP PackerStart(IUnknown*) override { return Call(Step::kPackerStart); }
  STDMETHODIMP PackerStop() override { return S_OK; }
  STDMETHODIMP PackerReceiverSet(IUnknown*, BOOL) override { return S_OK; }
  STDMETHODIMP PackerFormatGet(K_VID_PROPS*, K_AUD_PROPS*) override { return E_NOTIMPL; }
  STDMETHODIMP PackerStateGet(eKState* state, IUnknown** receiver) override {
    if (state) *state = eKS_Stopped;
    if (receiver) *receiver = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP PackerReserved(void*, void*) override { return E_NOTIMPL; }
  STDMETHODIMP PackerSourceSet(BOOL, IUnknown*, IUnknown*, BSTR) override { return S_OK; }
  STDMETHODIMP PackerFormatCheck(BSTR, IUnknown*, K_AV_PROPS*) override { return S_OK; }

  // IKProps: the start's settings are taken, nothing is read back.
  STDMETHODIMP PropsSet(BSTR, BSTR) override { return S_OK; }

  caldre::test::Counter blocked;  // the blocking call has begun
  caldre::test::Counter closes;
  caldre::test::Gate gate;
  std::vector<Step> Calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  int Overlaps() { return overlaps_.load(); }

 private:
  HRESULT Call(Step step) {
    if (busy_.fetch_add(1) != 0) ++overlaps_;
    {
      std::lock_guard<std::mutex> g(lock_);
      calls_.push_back(step);
    }
    if (step == blocking_) {
      blocked.Add();
      gate.Wait();
    }
    busy_.fetch_sub(1);
    if (step == Step::kClose) closes.Add();
    return S_OK;
  }

  Step blocking_ = Step::kNone;
  std::atomic<int> busy_{0};
  std::atomic<int> overlaps_{0};
  std::mutex lock_;
  std::vector<Step> calls_;
};

bool Ready(std::future<HRESULT>& f, int seconds = 20) {
  return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

// The list's state reaches `state` (no event tells it: looked at every
// millisecond, for at most 20 s).
bool StateReaches(PlaylistUnderTest& t, eKState state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (t.State() != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Where the worker is held when the client acts, and what the client does.
struct Case {
  const char* name;
  Step blocking;   // the source's call that waits (kNone: a command entry before it waits)
  double cue;      // where the start begins (a cue > 0 seeks: FilePosSet)
  bool close;      // the list's close, else a client's stop
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OrderTest : public ::testing::TestWithParam<Case> {};

TEST_P(OrderTest, AStopOrCloseMeetsAStartUnderWay) {
  const Case c = GetParam();
  auto t = std::make_unique<PlaylistUnderTest>();
  // A command entry's target that holds the worker until its gate opens.
  CComPtr<CComObject<CCommandLog>> command = CCommandLog::Make();
  caldre::test::Gate commandGate;
  command->hold = &commandGate;
  if (c.blocking == Step::kNone)
    ASSERT_EQ(t->list->PlaylistCommandAdd(CComBSTR(u"hold"), CComBSTR(u"x"), command->GetUnknown(), nullptr, nullptr),
              S_OK);
  CComPtr<CComObject<CSlowSource>> slow = CSlowSource::Make(c.blocking);
  // A second entry, never started.
  CComPtr<CComObject<CSlowSource>> after = CSlowSource::Make(Step::kNone);
  ASSERT_EQ(t->list->PlaylistAdd(slow->GetUnknown(), nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(t->list->PlaylistAdd(after->GetUnknown(), nullptr, nullptr, nullptr, nullptr), S_OK);
  if (c.cue > 0) ASSERT_EQ(t->list->PlaylistPosSet(0, c.cue, 0), S_OK);
  ASSERT_EQ(t->file->FilePlayStart(), S_OK);
  caldre::test::Counter& blocked = c.blocking == Step::kNone ? command->Count() : slow->blocked;
  caldre::test::Gate& gate = c.blocking == Step::kNone ? commandGate : slow->gate;
  struct OpenAtEnd {  // a failed check leaves no worker held on the gate
    caldre::test::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  ASSERT_TRUE(blocked.WaitFor(1)) << "the start never reached the gate";

  std::future<HRESULT> action = std::async(std::launch::async, [&] {
    ComEnter();
    return c.close ? t->object->ObjectClose() : t->file->FilePlayStop(0);
  });
  if (c.close) {
    // The list is closed while the start waits; the close answers once the
    // worker is done (the entries closed after the start).
    ASSERT_TRUE(StateReaches(*t, eKS_Closed)) << "the close did not come through";
  } else {
    ASSERT_TRUE(Ready(action)) << "the stop waited for the start under way";
    EXPECT_EQ(action.get(), S_OK);
    EXPECT_EQ(t->State(), eKS_Stopped);
  }
  if (c.blocking != Step::kNone) EXPECT_EQ(slow->closes.Get(), 0) << "the source was closed during its start";
  gate.Open();
  if (c.close) {
    ASSERT_TRUE(Ready(action)) << "the close did not come back";
    EXPECT_EQ(action.get(), S_OK);
    EXPECT_GE(after->closes.Get(), 1) << "the close answered before the entries were closed";
  }
  // What was started is closed in the end, after its start.
  ASSERT_TRUE(slow->closes.WaitFor(1)) << "the source was left open";
  const std::vector<Step> calls = slow->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), Step::kClose) << "a start came after the close: " << StepName(calls.back());
  EXPECT_EQ(slow->Overlaps(), 0) << "the source was driven from two threads at once";
  if (c.blocking == Step::kNone) {
    // Stopped before its start came: nothing was started at all.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Step::kPackerStart), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Step::kFilePlayStart), 0);
  } else {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Step::kPackerStart), 1);
  }
  // Nothing else starts: the list is stopped (or closed) and stays so.
  t.reset();
  EXPECT_EQ(slow->Calls().back(), Step::kClose);
  const std::vector<Step> second = after->Calls();
  EXPECT_EQ(std::count(second.begin(), second.end(), Step::kPackerStart), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OrderTest,
    ::testing::Values(Case{"StopDuringOpen", Step::kPackerStart, 0, false},
                      Case{"StopDuringSeek", Step::kFilePosSet, 0.5, false},
                      Case{"StopDuringPlayStart", Step::kFilePlayStart, 0, false},
                      Case{"StopBeforeStart", Step::kNone, 0, false},
                      Case{"CloseDuringOpen", Step::kPackerStart, 0, true},
                      Case{"CloseDuringSeek", Step::kFilePosSet, 0.5, true},
                      Case{"CloseDuringPlayStart", Step::kFilePlayStart, 0, true},
                      Case{"CloseBeforeStart", Step::kNone, 0, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
