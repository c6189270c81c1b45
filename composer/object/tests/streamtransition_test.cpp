// Transitions between a stream's old and new content through the composer,
// as a client asks for them: the composer created by class identifier, a
// stream replaced with a time (StreamsAdd), and the stream's frames taken
// at the stream level, by the per-stream frame route the mix cycle calls
// for every frame it receives. The outgoing source delivers on a thread of
// its own (the transition paces it); the incoming stream's frames come on
// the test thread. The runtime module's frames come through a manifest
// beside the program.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/composer.h>
#include <typelib/devices.h>
#include <win32/text.h>

#include "classfactory.h"
#include "picturefiles.h"
#include "testsupport.h"
#include "transitionframes.h"
#include "kcomposer.h"

namespace {

constexpr OLECHAR kKey[] = u"Software\\Korvane\\Ondaxis\\KComposer";
using namespace transitiontest;
constexpr int kW = 64, kH = 36;
constexpr double kRate = 25.0;
constexpr int kSamples = 1920;
// The streams' and the composer's format: 64 x 36 RGB32 at 25 frames.
const Stream kStream(kRate);

CCoKComposer* g_made = nullptr;
caldre::test::FunctionClassFactory g_composerFactory(+[](REFIID riid, void** ppv) -> HRESULT {
  CComObject<CCoKComposer>* o = nullptr;
  HRESULT hr = CComObject<CCoKComposer>::CreateInstance(&o);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> keep(o->GetUnknown());
  g_made = o;
  return keep->QueryInterface(riid, ppv);
});


// A source handed to the composer: running, optionally a live device;
// records its receiver, its stops and closes.
class ATL_NO_VTABLE CSource : public CComObjectRootEx<CComMultiThreadModel>,
                              public IKObject,
                              public IKPacker_I,
                              public IKDevice {
 public:
  BEGIN_COM_MAP(CSource)
  COM_INTERFACE_ENTRY(IKObject)
  COM_INTERFACE_ENTRY(IKPacker_I)
  COM_INTERFACE_ENTRY(IKObject_I)
  COM_INTERFACE_ENTRY_FUNC(__uuidof(IKDevice), 0, DeviceQuery)
  END_COM_MAP()

  static HRESULT WINAPI DeviceQuery(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CSource*>(pv);
    *ppv = nullptr;
    if (!self->live) return E_NOINTERFACE;
    *ppv = static_cast<IKDevice*>(self);
    self->AddRef();
    return S_OK;
  }
  static CComPtr<CComObject<CSource>> Make(bool live) {
    CComObject<CSource>* p = nullptr;
    CComObject<CSource>::CreateInstance(&p);
    CComPtr<CComObject<CSource>> s(p);
    s->live = live;
    return s;
  }
  HRESULT FinalConstruct() {
    stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return S_OK;
  }
  void FinalRelease() {
    CloseHandle(stopped);
    CloseHandle(closed);
  }

  bool Receiving() {
    CritSecGuard g(lock.Section());
    return receiver != nullptr;
  }

  // IKObject
  STDMETHOD(ObjectNameSet)(BSTR) override { return S_OK; }
  STDMETHOD(ObjectNameGet)(BSTR* n) override { return CComBSTR(u"src").CopyTo(n); }
  STDMETHOD(ObjectStart)(IUnknown*) override { return S_OK; }
  STDMETHOD(ObjectClose)() override {
    ++closes;
    SetEvent(closed);
    return S_OK;
  }
  STDMETHOD(ObjectStateGet)(eKState* s) override {
    *s = eKS_Running;
    return S_OK;
  }
  STDMETHOD(ObjectCallbackSet)(IKCallback*, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCallbackSetFunc)(LONGLONG, LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(ObjectCommandExecute)(BSTR, BSTR, IUnknown*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(ObjectVirtualSourceCreate)(INT, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectFrameGet)(IKFrame**, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(ObjectGetInternal)(BSTR, IUnknown**) override { return E_NOTIMPL; }
  // IKPacker_I
  STDMETHOD(PackerStart)(IUnknown*) override { return S_OK; }
  STDMETHOD(PackerStop)() override {
    ++stops;
    SetEvent(stopped);
    return S_OK;
  }
  STDMETHOD(PackerReceiverSet)(IUnknown* r, BOOL) override {
    CritSecGuard g(lock.Section());
    receiver = r;
    return S_OK;
  }
  STDMETHOD(PackerFormatGet)(K_VID_PROPS*, K_AUD_PROPS*) override { return E_NOTIMPL; }
  STDMETHOD(PackerStateGet)(eKState*, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(PackerReserved)(void*, void*) override { return E_NOTIMPL; }
  STDMETHOD(PackerSourceSet)(BOOL, IUnknown*, IUnknown*, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(PackerFormatCheck)(BSTR, IUnknown*, K_AV_PROPS*) override { return E_NOTIMPL; }
  // IKDevice (live only)
  STDMETHOD(DeviceGetCount)(INT, BSTR, INT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHOD(DeviceGetByIndex)(INT, BSTR, INT, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceSet)(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(DeviceGet)(BSTR, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(DeviceShowProps)(BSTR, BSTR, LONGLONG) override { return E_NOTIMPL; }

  bool live = false;
  CAutoCritSec lock;
  CComPtr<IUnknown> receiver;
  std::atomic<int> stops{0}, closes{0};
  HANDLE stopped = nullptr;
  HANDLE closed = nullptr;
};

// The live inputs the composer makes itself ("live" streams).
CComPtr<IUnknown> g_lastLive;
caldre::test::FunctionClassFactory g_liveFactory(+[](REFIID riid, void** ppv) -> HRESULT {
  CComPtr<IUnknown> made(CSource::Make(true)->GetUnknown());
  g_lastLive = made;
  return made->QueryInterface(riid, ppv);
});

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KComposer, &g_composerFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KLive, &g_liveFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
};
::testing::Environment* g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Frame `index` of a stream as the route takes it.
CComPtr<IKFrame_I> Frame(int index, uint8_t value, int16_t level) {
  return CComQIPtr<IKFrame_I>(kStream.Frame(index, value, level)).p;
}

struct Picture {
  HRESULT hr = E_FAIL;
  CCoKComposer::StreamFrameRouted r;
  FrameContents c;
  uint8_t Byte(size_t i = 0) const { return c.video ? c.video[i] : 0; }
  int16_t Sample(int k) const { return reinterpret_cast<const int16_t*>(c.audio)[2 * k]; }
  int Samples() const { return c.cbAudio / 4; }
};

class StreamTransitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    ASSERT_NE(KXFactoryGet(), nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_KComposer, nullptr, CLSCTX_ALL, __uuidof(IKStreams),
                               reinterpret_cast<void**>(&streams)),
              S_OK);
    composer = g_made;
    object = CComQIPtr<IKObject>(streams);
    props = CComQIPtr<IKProps>(streams);
    props->PropsSet(CComBSTR(u"auto_start"), CComBSTR(u"false"));
    props->PropsSet(CComBSTR(u"last_scene.save"), CComBSTR(u"0"));
    CComQIPtr<IKFormat> format(streams);
    ASSERT_TRUE(SUCCEEDED(format->FormatVideoSet(eKFT_Output, &kStream.av.vidProps)));
    ASSERT_EQ(object->ObjectStart(nullptr), S_OK);
  }
  void TearDown() override {
    StopOutgoing();
    if (object) object->ObjectClose();
    object.Release();
    props.Release();
    streams.Release();
  }

  CComPtr<IKItem> Add(IUnknown* source, const OLECHAR* param, double time) {
    CComPtr<IKItem> item;
    EXPECT_EQ(streams->StreamsAdd(CComBSTR(u"s"), source, nullptr, param ? CComBSTR(param) : CComBSTR(), &item,
                                  time),
              S_OK);
    return item;
  }
  // The stream's content `from` replaced by `to` with the parameter text
  // and the time; the outgoing source delivers from then on.
  CComPtr<IKItem> Replace(const OLECHAR* param, double time, bool live = false) {
    from = CSource::Make(live);
    to = CSource::Make(live);
    old = Add(from->GetUnknown(), u"external_object=false", 0);
    oldRecord = composer::MixStreamGet(CCoKItem::FromUnknown(old), false);
    EXPECT_TRUE(oldRecord && oldRecord->StreamIsStarted());
    CComPtr<IKItem> item = Add(to->GetUnknown(), param, time);
    return item;
  }
  void RunOutgoing() {
    delivered = 0;
    outgoing = std::thread([this, source = CComPtr<CComObject<CSource>>(from)] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0;; ++i) {
        CCoKComposer::StreamFrameRouted r;
        const HRESULT hr = composer->StreamFrameRoute(source->GetUnknown(), Frame(i, kFromValue, kFromLevel), r);
        if (hr != S_OK || !r.taken) {
          lastOutgoing = hr;
          break;
        }
        ++delivered;
      }
      CoUninitialize();
    });
  }
  void StopOutgoing() {
    if (!outgoing.joinable()) return;
    // The stream's removal ends the transition, which releases the outgoing side.
    CComPtr<IKItem> item;
    if (streams->StreamsGet(CComBSTR(u"s"), nullptr, &item) == S_OK) streams->StreamsRemove(item, 0);
    outgoing.join();
  }
  Picture In(int index, uint8_t value = kToValue, int16_t level = kToLevel) {
    Picture p;
    p.hr = composer->StreamFrameRoute(to->GetUnknown(), Frame(index, value, level), p.r);
    if (p.r.frame) p.c.Read(p.r.frame);
    return p;
  }
  void SetPos(IKItem* item, const OLECHAR* value) {
    EXPECT_EQ(CComQIPtr<IKProps>(item)->PropsSet(CComBSTR(u"trans_pos"), CComBSTR(value)), S_OK);
  }

  CComPtr<IKStreams> streams;
  CComPtr<IKObject> object;
  CComPtr<IKProps> props;
  CCoKComposer* composer = nullptr;
  CComPtr<CComObject<CSource>> from, to;
  CComPtr<IKItem> old;
  CComPtr<composer::KComposerStream> oldRecord;
  std::thread outgoing;
  std::atomic<int> delivered{0};
  std::atomic<HRESULT> lastOutgoing{S_OK};
};

// A timed crossfade: the old content keeps running as the outgoing source
// (neither detached nor closed), the record carries over, each incoming
// picture and its audio are mixed by the positions of its start time, and
// after the end the outgoing source is disconnected and stopped while the
// incoming frames pass as they come.
TEST_F(StreamTransitionTest, ATimedCrossfadeRunsUntilEveryPositionPassesOne) {
  CComPtr<IKItem> item = Replace(u"transition=fade", 2.0);
  EXPECT_TRUE(from->Receiving());
  EXPECT_EQ(from->stops.load(), 0);
  EXPECT_EQ(from->closes.load(), 0);
  EXPECT_TRUE(to->Receiving());
  CCoKItem* self = CCoKItem::FromUnknown(item);
  ASSERT_TRUE(self);
  EXPECT_EQ(composer::MixStreamGet(self, false).p, oldRecord.p);
  EXPECT_TRUE(self->TransitionGet().Running());
  RunOutgoing();
  const int frames = int(2.0 * kRate);
  for (int i = 0; i < frames; ++i) {
    Picture m = In(i);
    SCOPED_TRACE(i);
    ASSERT_EQ(m.hr, S_OK);
    ASSERT_FALSE(m.r.taken);
    EXPECT_EQ(m.r.id, CComBSTR(u"s"));
    const double p = double(i) / frames;
    ASSERT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, p));
    ASSERT_EQ(m.Byte(size_t(m.c.cbVideo) - 1), Crossfade(kToValue, kFromValue, p));
    // Sample k of n weighs the incoming audio from the frame's start
    // position towards its end.
    const int n = m.Samples();
    ASSERT_EQ(n, kSamples);
    const double pe = double(i + 1) / frames;
    EXPECT_NEAR(m.Sample(0), kToLevel * p + kFromLevel * (1 - p), 2);
    const double w = p + (n - 1) * (pe - p) / (n + 1);
    EXPECT_NEAR(m.Sample(n - 1), kToLevel * w + kFromLevel * (1 - w), 2);
  }
  // Past 1 with every position: the frame passes and the transition ends.
  for (int i = frames; i < frames + 3; ++i) {
    Picture m = In(i);
    EXPECT_EQ(m.hr, S_OK);
    EXPECT_EQ(m.Byte(0), kToValue);
  }
  EXPECT_FALSE(self->TransitionGet().Running());
  ASSERT_EQ(WaitForSingleObject(from->stopped, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(from->Receiving());
  outgoing.join();
  // Later frames of the old source belong to no stream.
  EXPECT_EQ(lastOutgoing.load(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_GE(delivered.load(), frames - 1);
  EXPECT_EQ(from->closes.load(), 0);  // handed in: stopped, not closed
  // Each step's timing text is in the item's statistics.
  for (const OLECHAR* name : {u"stat::transition.to", u"stat::transition.put_from", u"stat::transition.mix_audio"}) {
    CComBSTR text;
    EXPECT_EQ(CComQIPtr<IKProps>(item)->PropsGet(CComBSTR(name), &text), S_OK);
    EXPECT_NE(text.Length(), 0u);
  }
}

// No transition: a time of 0 cuts whatever the text names; a stream that is
// not started (composer stopped) cuts too. The old content is detached and
// let go at once, and its frames reach no stream.
TEST_F(StreamTransitionTest, ATimeOfZeroOrAStoppedStreamCuts) {
  struct Case {
    const char* name;
    double time;
    bool stopFirst;
  };
  for (const Case& c : {Case{"time 0", 0.0, false}, Case{"stopped composer", 2.0, true}}) {
    SCOPED_TRACE(c.name);
    if (c.stopFirst) object->ObjectClose();
    from = CSource::Make(false);
    to = CSource::Make(false);
    Add(from->GetUnknown(), nullptr, 0);
    CComPtr<IKItem> item = Add(to->GetUnknown(), u"transition=fade", c.time);
    EXPECT_FALSE(from->Receiving());
    EXPECT_FALSE(CCoKItem::FromUnknown(item)->TransitionGet().Running());
    CCoKComposer::StreamFrameRouted r;
    EXPECT_EQ(composer->StreamFrameRoute(from->GetUnknown(), Frame(0, kFromValue, kFromLevel), r),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    if (!c.stopFirst) {
      Picture m = In(0);
      EXPECT_EQ(m.hr, S_OK);
      EXPECT_EQ(m.Byte(0), kToValue);
    }
  }
}

// A manual transition (negative time) follows the new item's "trans_pos":
// created with 0, 1.0 shows only the incoming picture and keeps running,
// anything above 1 ends it at the next frame.
TEST_F(StreamTransitionTest, AManualTransitionFollowsTransPos) {
  CComPtr<IKItem> item = Replace(u"transition=fade", -1);
  CComBSTR pos;
  ASSERT_EQ(CComQIPtr<IKProps>(item)->PropsGet(CComBSTR(u"trans_pos"), &pos), S_OK);
  EXPECT_DOUBLE_EQ(std::stod(std::string(pos.m_str, pos.m_str + pos.Length())), 0.0);
  RunOutgoing();
  struct Step {
    const OLECHAR* pos;
    int expect;
    bool running;
  };
  const Step steps[] = {{u"0", kFromValue, true},
                        {u"0.25", Crossfade(kToValue, kFromValue, 0.25), true},
                        {u"0.5", Crossfade(kToValue, kFromValue, 0.5), true},
                        {u"1.0", kToValue, true},
                        {u"1.5", kToValue, false}};
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(index);
    SetPos(item, s.pos);
    Picture m = In(index++);
    EXPECT_EQ(m.hr, S_OK);
    EXPECT_EQ(m.Byte(0), s.expect);
    EXPECT_EQ(CCoKItem::FromUnknown(item)->TransitionGet().Running(), s.running);
  }
  ASSERT_EQ(WaitForSingleObject(from->stopped, 10000), WAIT_OBJECT_0);
  outgoing.join();
}

// A live stream replaced by a wipe gets the transform prepared ahead and
// mixes by it: the barn's incoming picture in the centred band of width p.
TEST_F(StreamTransitionTest, ALiveStreamReplacedByABarnWipes) {
  CComPtr<IKItem> item = Replace(u"transition=barn", -1, true);
  RunOutgoing();
  SetPos(item, u"0.5");
  Picture m = In(0);
  ASSERT_EQ(m.hr, S_OK);
  ASSERT_EQ(m.c.props.vidProps.nWidth, kW);
  const int row = kW * 4;
  int incoming = 0;
  for (int x = 0; x < kW; ++x) incoming += m.Byte(size_t(row * (kH / 2) + x * 4)) == kToValue;
  EXPECT_EQ(incoming, kW / 2);
  EXPECT_EQ(m.Byte(size_t(row * (kH / 2) + (kW / 2) * 4)), kToValue);  // centre
  EXPECT_EQ(m.Byte(size_t(row * (kH / 2))), kFromValue);                // left edge
  StopOutgoing();
  // Removal ended the transition: the outgoing source let go of the composer.
  EXPECT_FALSE(from->Receiving());
  ASSERT_EQ(WaitForSingleObject(from->stopped, 10000), WAIT_OBJECT_0);
}

// An outgoing source's frames are held back while the stream is paused
// (the route answers 0x80040203 for them and never mixes them).
TEST_F(StreamTransitionTest, OutgoingFramesOfAPausedStreamAreHeldBack) {
  CComPtr<IKItem> item = Replace(u"transition=fade", -1);
  ASSERT_TRUE(SUCCEEDED(CComQIPtr<IKFile>(item)->FilePlayPause(0)));
  std::thread side([this] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CCoKComposer::StreamFrameRouted r;
    lastOutgoing = composer->StreamFrameRoute(from->GetUnknown(), Frame(0, kFromValue, kFromLevel), r);
    EXPECT_TRUE(r.taken);
    CoUninitialize();
  });
  SetPos(item, u"0.5");
  Picture m = In(0);
  side.join();
  EXPECT_EQ(lastOutgoing.load(), static_cast<HRESULT>(0x80040203));
  EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, 0.5));
  // The composer's close ends the transition: the outgoing source, no entry
  // of the list, lets go of the composer too.
  ASSERT_EQ(object->ObjectClose(), S_OK);
  EXPECT_FALSE(from->Receiving());
  EXPECT_FALSE(CCoKItem::FromUnknown(item)->TransitionGet().Running());
  ASSERT_EQ(WaitForSingleObject(from->stopped, 10000), WAIT_OBJECT_0);
}

// With the runtime's "gpu_pipeline" on when the new item is made, its
// transition mixes through the runtime's converter ("mix" is its
// crossfade; the CPU road has no transform of that name and leaves the
// incoming picture).
TEST_F(StreamTransitionTest, TheGpuPipelineMixesThroughTheRuntime) {
  CComQIPtr<IKProps> runtime(KXFactoryGet());
  ASSERT_TRUE(runtime);
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu);
    runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(gpu ? u"true" : u"false"));
    CComPtr<IKItem> item = Replace(u"transition=mix", -1);
    runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"false"));
    RunOutgoing();
    SetPos(item, u"0.5");
    Picture m = In(0);
    ASSERT_EQ(m.hr, S_OK);
    if (gpu) EXPECT_NEAR(m.Byte(0), (kToValue + kFromValue) / 2, 2);
    else EXPECT_EQ(m.Byte(0), kToValue);
    StopOutgoing();
  }
}

// A live input the composer made itself is, as its close would do, stopped
// and closed once the transition away from it ends.
TEST_F(StreamTransitionTest, AnOutgoingInputOfTheComposersOwnIsClosedAtTheEnd) {
  CComPtr<IKItem> first;
  ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"s"), nullptr, CComBSTR(u"cam 1"), CComBSTR(u"live"), &first, 0), S_OK);
  CComQIPtr<IKObject> made(g_lastLive);
  ASSERT_TRUE(made);
  from = static_cast<CComObject<CSource>*>(static_cast<CSource*>(static_cast<IKObject*>(made.p)));
  to = CSource::Make(true);
  CComPtr<IKItem> item = Add(to->GetUnknown(), u"transition=fade", -1);
  RunOutgoing();
  SetPos(item, u"0.5");
  EXPECT_EQ(In(0).Byte(0), Crossfade(kToValue, kFromValue, 0.5));
  SetPos(item, u"2");
  EXPECT_EQ(In(1).Byte(0), kToValue);
  ASSERT_EQ(WaitForSingleObject(from->stopped, 10000), WAIT_OBJECT_0);
  outgoing.join();
  // The close follows the stop on the same pool job.
  ASSERT_EQ(WaitForSingleObject(from->closed, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(from->closes.load(), 1);
  EXPECT_EQ(from->stops.load(), 1);
  g_lastLive.Release();
}

// A second replacement while a transition runs: the content being replaced
// ends its own transition first (the oldest source lets go and stops), then
// becomes the outgoing source of the newest content.
TEST_F(StreamTransitionTest, ASecondReplacementStopsTheOlderTransition) {
  CComPtr<IKItem> middle = Replace(u"transition=fade", -1);
  CComPtr<CComObject<CSource>> oldest = from;
  RunOutgoing();
  SetPos(middle, u"0.5");
  EXPECT_EQ(In(0).Byte(0), Crossfade(kToValue, kFromValue, 0.5));
  CComPtr<CComObject<CSource>> newest = CSource::Make(false);
  CComPtr<IKItem> item = Add(newest->GetUnknown(), u"transition=fade", -1);
  ASSERT_EQ(WaitForSingleObject(oldest->stopped, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(oldest->Receiving());
  outgoing.join();
  EXPECT_FALSE(CCoKItem::FromUnknown(middle)->TransitionGet().Running());
  EXPECT_TRUE(CCoKItem::FromUnknown(item)->TransitionGet().Running());
  // The middle content (incoming value) now goes out under the newest.
  from = to;
  to = newest;
  outgoing = std::thread([this] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0;; ++i) {
      CCoKComposer::StreamFrameRouted r;
      if (composer->StreamFrameRoute(from->GetUnknown(), Frame(i, 120, kFromLevel), r) != S_OK || !r.taken) break;
    }
    CoUninitialize();
  });
  SetPos(item, u"0.5");
  EXPECT_EQ(In(1).Byte(0), Crossfade(kToValue, 120, 0.5));
  EXPECT_EQ(oldest->stops.load(), 1);
}

// The parameter text reaches the transition as the client wrote it, quoted
// inside the stream's parameters: a still picture between the streams
// ("fade(<file>)", shown alone at the middle), and audio ramps of their own
// (the incoming fade-in held back 1 s: at the video's middle the incoming
// audio is still silent and the outgoing one at half; the end waits for the
// later ramp, past 3 s).
TEST_F(StreamTransitionTest, ParameterTextsReachTheTransition) {
  if (caldre::test::HaveFfmpeg()) {
    const std::string png = caldre::test::MakeTempDir("still") + "/grey.png";
    ASSERT_TRUE(caldre::test::Ffmpeg("-f lavfi -i color=c=0x808080:s=64x36", "-pix_fmt rgb24", png));
    const std::u16string param = u"transition='fade(\"" + caldre::Utf8ToUtf16(png) + u"\")'";
    CComPtr<IKItem> item = Replace(param.c_str(), -1);
    RunOutgoing();
    SetPos(item, u"0.5");
    EXPECT_NEAR(In(0).Byte(0), 128, 1);
    SetPos(item, u"0.25");
    EXPECT_NEAR(In(1).Byte(0), (128 * 64 + 64) / 128 + (kFromValue * 64 + 64) / 128, 1);
    StopOutgoing();
  }
  CComPtr<IKItem> item = Replace(u"transition='type=fade audio_delay_to=1'", 2.0);
  CCoKItem* self = CCoKItem::FromUnknown(item);
  RunOutgoing();
  int i = 0;
  for (; self->TransitionGet().Running() && i < 100; ++i) {
    Picture m = In(i);
    SCOPED_TRACE(i);
    const double s = i / kRate;
    const double p = std::min(1.0, s / 2), to = std::clamp((s - 1) / 2, 0.0, 1.0);
    if (!self->TransitionGet().Running()) break;  // this frame ended it
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, p));
    EXPECT_NEAR(m.Sample(0), kToLevel * to + kFromLevel * (1 - p), 2);
  }
  // Frame 75 starts at 3 s (the fade-in at 1, not past it) and still
  // mixes; frame 76 ends the transition.
  EXPECT_EQ(i, 76);
  ASSERT_EQ(WaitForSingleObject(from->stopped, 10000), WAIT_OBJECT_0);
  outgoing.join();
}

}  // namespace
