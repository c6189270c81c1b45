// Stream transitions on frames of two test sources, as the composer's
// stream list and mix cycle will drive them: the outgoing source delivers
// on a thread of its own (paced by the transition), the incoming stream's
// frames come on the test thread; pictures and audio weights per frame are
// checked against the positions' formulas. The runtime module's frames come
// through a manifest beside the program.
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>

#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <transport/common.h>
#include <typelib/classes.h>

#include "picturefiles.h"
#include "testsupport.h"
#include "transitionframes.h"
#include "transitions/transition.h"

namespace {

using namespace transitiontest;

// The outgoing source (or the incoming item's identity): records being
// disconnected and stopped.
class ATL_NO_VTABLE CFakeSource : public CComObjectRootEx<CComMultiThreadModel>, public IKPacker_I {
 public:
  BEGIN_COM_MAP(CFakeSource)
  COM_INTERFACE_ENTRY(IKPacker_I)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return S_OK;
  }
  void FinalRelease() { CloseHandle(stopped); }
  STDMETHOD(PackerStart)(IUnknown*) override { return S_OK; }
  STDMETHOD(PackerStop)() override {
    ++stops;
    SetEvent(stopped);
    return S_OK;
  }
  STDMETHOD(PackerReceiverSet)(IUnknown* receiver, BOOL) override {
    if (!receiver) ++disconnected;
    return S_OK;
  }
  STDMETHOD(PackerFormatGet)(K_VID_PROPS*, K_AUD_PROPS*) override { return E_NOTIMPL; }
  STDMETHOD(PackerStateGet)(eKState*, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(PackerReserved)(void*, void*) override { return E_NOTIMPL; }
  STDMETHOD(PackerSourceSet)(BOOL, IUnknown*, IUnknown*, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(PackerFormatCheck)(BSTR, IUnknown*, K_AV_PROPS*) override { return E_NOTIMPL; }

  static CComPtr<CComObject<CFakeSource>> Make() {
    CComObject<CFakeSource>* p = nullptr;
    CComObject<CFakeSource>::CreateInstance(&p);
    return CComPtr<CComObject<CFakeSource>>(p);
  }
  std::atomic<int> stops{0}, disconnected{0};
  HANDLE stopped = nullptr;
};

// The incoming item: its identity, "trans_pos" and statistics.
struct FakeItem : TransitionItem {
  CComPtr<CComObject<CFakeSource>> self = CFakeSource::Make();
  std::mutex lock;
  std::optional<double> pos;
  std::map<std::u16string, std::u16string> stats;

  IUnknown* TransitionItemIdentity() override { return self->GetUnknown(); }
  bool TransitionPositionGet(double* position) override {
    std::lock_guard<std::mutex> g(lock);
    if (!pos) return false;
    *position = *pos;
    return true;
  }
  void TransitionPositionReset(bool manual) override {
    std::lock_guard<std::mutex> g(lock);
    pos.reset();
    if (manual) pos = 0.0;
  }
  void TransitionStatisticSet(const OLECHAR* name, const OLECHAR* text) override {
    std::lock_guard<std::mutex> g(lock);
    stats[name] = text;
  }
  void PosSet(double p) {
    std::lock_guard<std::mutex> g(lock);
    pos = p;
  }
  std::u16string Stat(const char16_t* name) {
    std::lock_guard<std::mutex> g(lock);
    auto it = stats.find(name);
    return it == stats.end() ? u"" : it->second;
  }
};

// The outgoing source's delivery thread: frames until the transition no
// longer takes them (or `count` frames, then it stops delivering).
struct Outgoing {
  std::thread thread;
  std::atomic<int> delivered{0};
  void Run(IKTransitionImpl& t, IUnknown* source, const Stream& s, int count = 1 << 30,
           eKFrameFlags flags = eKFrameFlags(0)) {
    thread = std::thread([&t, source, s, count, flags, this] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < count; ++i) {
        CComPtr<IKFrame_I> unused;
        HRESULT hr = t.FrameRoute(source, s.Frame(i, kFromValue, kFromLevel, flags), unused, s.av);
        if (hr != 1) break;
        ++delivered;
      }
      CoUninitialize();
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

struct Mixed {
  HRESULT hr = E_FAIL;
  CComPtr<IKFrame_I> frame;
  FrameContents c;
  int16_t First() const { return reinterpret_cast<const int16_t*>(c.audio)[0]; }
  int16_t Last() const { return reinterpret_cast<const int16_t*>(c.audio)[Samples() * 2 - 1]; }
  int Samples() const { return c.cbAudio / 4; }
  uint8_t Byte(size_t i = 0) const { return c.video[i]; }
};

struct Transitions : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_NE(KXFactoryGet(), nullptr);
  }
  void TearDown() override { CoUninitialize(); }

  Mixed In(IKTransitionImpl& t, const Stream& s, int index, uint8_t value = kToValue, int16_t level = kToLevel,
           const K_AV_PROPS* output = nullptr) {
    Mixed m;
    CComPtr<IKXFrame> f = s.Frame(index, value, level);
    m.hr = t.FrameRoute(item.TransitionItemIdentity(), f, m.frame, output ? *output : s.av);
    if (!m.frame) f->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&m.frame));
    m.c.Read(m.frame);
    return m;
  }
  int Start(IKTransitionImpl& t, const char16_t* param, double time, bool external = false) {
    XMLParse::XMLNodePtr d = TransitionPropsBuild(param, time);
    TransitionOutgoing o;
    o.source = source->GetUnknown();
    o.external = external;
    return t.Start(o, d.Get(), time < 0);
  }
  FakeItem item;
  CComPtr<CComObject<CFakeSource>> source = CFakeSource::Make();
};

// A timed crossfade of 20 s at 2 frames per second: picture and audio of
// every incoming frame by the positions p = s / T, the outgoing source
// paced by the incoming frames, the end after p passes 1 with the outgoing
// source disconnected and stopped.
TEST_F(Transitions, TimedCrossfadeWeighsPicturesAndAudioPerFrame) {
  Stream s(2.0);
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition=fade", 20.0), 0);
  EXPECT_FALSE(item.pos.has_value());
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  const double T = 20e7;
  int k = 0;
  for (;; ++k) {
    ASSERT_LT(k, 60);
    Mixed m = In(t, s, k);
    ASSERT_EQ(m.hr, S_OK);
    if (!t.Running()) break;
    const double p = std::min(1.0, k * s.period / T), pe = std::min(1.0, (k + 1) * s.period / T);
    SCOPED_TRACE(k);
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, p));
    ASSERT_EQ(m.Samples(), s.samples);
    const int n = m.Samples();
    EXPECT_NEAR(m.First(), kToLevel * p + kFromLevel * (1 - p), 1.5);
    EXPECT_NEAR(m.Last(), kToLevel * Weight(p, pe, n - 1, n) + kFromLevel * Weight(1 - p, 1 - pe, n - 1, n), 1.5);
  }
  // Frame 40 (p = 1) still mixes; frame 41 ends it.
  EXPECT_EQ(k, 41);
  ASSERT_EQ(WaitForSingleObject(source->stopped, 10000), WAIT_OBJECT_0);
  out.Join();
  EXPECT_EQ(source->disconnected, 1);
  EXPECT_EQ(source->stops, 1);
  EXPECT_GE(out.delivered, 40);
  EXPECT_EQ(t.FromLateCount(), 0);
  EXPECT_EQ(In(t, s, k + 1).hr, kTransitionNone);
  EXPECT_NE(item.Stat(u"transition.mix_video"), u"");
  EXPECT_NE(item.Stat(u"transition.mix_audio"), u"");
}

// Delays and lengths of the audio ramps against the formulas: the incoming
// fade-in held back 5 s, the outgoing fade-out 10 s long; the end waits for
// the later ramp.
TEST_F(Transitions, AudioDelaysAndLengthsMoveTheRamps) {
  Stream s(2.0);
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition='type=fade audio_delay_to=5 audio_time_from=10'", 10.0), 0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  int k = 0;
  for (;; ++k) {
    ASSERT_LT(k, 60);
    Mixed m = In(t, s, k);
    if (!t.Running()) break;
    const double st = k * 0.5, en = st + 0.5;
    auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    const double p = clamp01(st / 10), fs = clamp01(st / 10), fe = clamp01(en / 10);
    const double ts = clamp01((st - 5) / 10), te = clamp01((en - 5) / 10);
    SCOPED_TRACE(k);
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, p));
    const int n = m.Samples();
    ASSERT_EQ(n, s.samples);
    EXPECT_NEAR(m.First(), kToLevel * ts + kFromLevel * (1 - fs), 1.5);
    EXPECT_NEAR(m.Last(), kToLevel * Weight(ts, te, n - 1, n) + kFromLevel * Weight(1 - fs, 1 - fe, n - 1, n), 1.5);
  }
  // The incoming ramp passes 1 at 15 s: frame 30 starts there, 31 ends.
  EXPECT_EQ(k, 31);
  out.Join();

  // A negative delay holds the video back instead; an audio time of 0
  // switches the audio at once.
  IKTransitionImpl v(&item);
  ASSERT_EQ(Start(v, u"transition='type=fade audio_delay=-2 audio_time=0'", 10.0), 0);
  Outgoing out2;
  out2.Run(v, source->GetUnknown(), s);
  for (int i = 0; i < 8; ++i) {
    Mixed m = In(v, s, i);
    SCOPED_TRACE(i);
    const double p = std::max(0.0, (i * 0.5 - 2) / 10);
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, p));
    if (i > 0) {
      EXPECT_EQ(m.First(), kToLevel);
    }
  }
  v.Stop(true);
  out2.Join();
}

// A manual transition follows "trans_pos": 1.0 shows only the incoming
// picture and keeps running, above 1 ends it; an external outgoing object
// is disconnected, not stopped.
TEST_F(Transitions, ManualPositionFollowsTransPos) {
  Stream s(25.0);
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition=fade", -1, true), 0);
  ASSERT_TRUE(item.pos.has_value());
  EXPECT_EQ(*item.pos, 0.0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  struct Step {
    double pos;
    bool running;
  } steps[] = {{0.0, true}, {0.25, true}, {0.7, true}, {1.0, true}, {1.0, true}, {1.5, false}};
  int k = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.pos);
    item.PosSet(st.pos);
    Mixed m = In(t, s, k++);
    EXPECT_EQ(m.hr, S_OK);
    EXPECT_EQ(t.Running(), st.running);
    if (!st.running) break;
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, st.pos));
    EXPECT_NEAR(m.First(), kToLevel * st.pos + kFromLevel * (1 - st.pos), 1.5);
  }
  out.Join();
  EXPECT_EQ(source->disconnected, 1);
  EXPECT_EQ(source->stops, 0);
  // A time of 0 is a cut: nothing starts.
  IKTransitionImpl cut(&item);
  EXPECT_EQ(Start(cut, u"transition=fade", 0), 1);
  EXPECT_EQ(In(cut, s, 0).hr, kTransitionNone);
}

// The outgoing source stops delivering: the incoming stream waits at most
// two of its frame periods once, then mixes the last outgoing picture with
// silence and waits no more.
TEST_F(Transitions, AnOutgoingSourceThatStopsDoesNotFreezeTheIncomingStream) {
  Stream s(5.0);
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition=fade", -1), 0);
  item.PosSet(0.5);
  Outgoing out;
  out.Run(t, source->GetUnknown(), s, 3);
  for (int k = 0; k < 3; ++k) {
    Mixed m = In(t, s, k);
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, 0.5));
  }
  out.Join();
  EXPECT_EQ(out.delivered, 3);
  for (int k = 3; k < 12; ++k) {
    SCOPED_TRACE(k);
    Mixed m = In(t, s, k);
    ASSERT_EQ(m.hr, S_OK);
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, 0.5));  // the last outgoing picture
    ASSERT_EQ(m.Samples(), s.samples);
    if (k > 3) {
      EXPECT_NEAR(m.First(), kToLevel * 0.5, 1.5);  // the outgoing side is silent
      EXPECT_NEAR(m.Last(), kToLevel * 0.5, 1.5);
    }
  }
  EXPECT_EQ(t.FromLateCount(), 1);
  EXPECT_EQ(item.Stat(u"transition.from_late"), u"1");
  t.Stop(true);
}

// Stops from the API thread while both sides wait: each side returns.
TEST_F(Transitions, StopReleasesBothWaitingSides) {
  Stream s(25.0);
  for (int round = 0; round < 20; ++round) {
    IKTransitionImpl t(&item);
    ASSERT_EQ(Start(t, u"transition=barn", -1), 0);
    item.PosSet(0.5);
    Outgoing out;
    out.Run(t, source->GetUnknown(), s);
    std::thread in([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int k = 0; k < 1000; ++k)
        if (In(t, s, k).hr == kTransitionNone) break;
      CoUninitialize();
    });
    while (out.delivered < 1 + round % 4) std::this_thread::yield();
    t.Stop(true);
    in.join();
    out.Join();
    EXPECT_FALSE(t.Running());
  }
}

// A wipe through the frame route: the barn's middle shows the incoming
// picture, its edges the outgoing one.
TEST_F(Transitions, WipesDrawTheIncomingFrame) {
  Stream s(25.0);
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition=barn", -1), 0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  for (double p : {0.0, 0.25, 0.5, 1.0}) {
    item.PosSet(p);
    Mixed m = In(t, s, int(p * 8));
    SCOPED_TRACE(p);
    int incoming = 0;
    for (int x = 0; x < 64; ++x) incoming += m.Byte(size_t(x) * 4) == kToValue;
    EXPECT_EQ(incoming, int(std::lround(64 * p)));
    for (int x = 0; x < 64; ++x) {
      const int v = m.Byte(size_t(x) * 4);
      EXPECT_TRUE(v == kToValue || v == kFromValue) << x;
    }
  }
  t.Stop(true);
  out.Join();
}

// A crossfade through a still picture: the outgoing picture fades into it
// up to the middle, then it fades into the incoming one; a manual position
// set past the middle at once shows it too.
TEST_F(Transitions, StillPictureBetweenTheStreams) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the picture";
  const std::string png = caldre::test::MakeTempDir("still") + "/grey.png";
  ASSERT_TRUE(caldre::test::Ffmpeg("-f lavfi -i color=c=0x808080:s=64x36", "-pix_fmt rgb24", png));
  const std::u16string type = u"transition='fade(\"" + caldre::Utf8ToUtf16(png) + u"\")'";
  Stream s(25.0);
  struct Case {
    double pos;
    int value;
  } cases[] = {{0.0, kFromValue},
               {0.25, (128 * 64 + 64) / 128 + (kFromValue * 64 + 64) / 128},
               {0.5, 128},
               {0.75, (kToValue * 64 + 64) / 128 + (128 * 64 + 64) / 128},
               {1.0, kToValue}};
  for (bool fresh : {false, true}) {
    IKTransitionImpl t(&item);
    ASSERT_EQ(Start(t, type.c_str(), -1), 0);
    Outgoing out;
    out.Run(t, source->GetUnknown(), s);
    int k = 0;
    for (const Case& c : cases) {
      // fresh: each position is the transition's first mixed frame.
      if (fresh && k) {
        t.Stop(true);
        out.Join();
        ASSERT_EQ(Start(t, type.c_str(), -1), 0);
        out.Run(t, source->GetUnknown(), s);
      }
      SCOPED_TRACE(c.pos);
      item.PosSet(c.pos);
      Mixed m = In(t, s, k++);
      EXPECT_NEAR(m.Byte(0), c.value, 1);
    }
    t.Stop(true);
    out.Join();
  }
}

// A picture that does not load leaves a plain crossfade.
TEST_F(Transitions, AStillPictureThatDoesNotLoadLeavesACrossfade) {
  Stream s(25.0);
  const std::string missing = caldre::test::MakeTempDir("nostill") + "/none.png";
  const std::u16string type = u"transition='fade(" + caldre::Utf8ToUtf16(missing) + u")'";
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, type.c_str(), -1), 0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  for (double p : {0.25, 0.75}) {
    item.PosSet(p);
    EXPECT_EQ(In(t, s, int(p * 4)).Byte(0), Crossfade(kToValue, kFromValue, p)) << p;
  }
  t.Stop(true);
  out.Join();
}

// Masks blend on copies: the incoming frame's mask object is unchanged,
// the output's starts opaque white; the aspect goes from the outgoing
// picture's to the incoming one's; live outgoing frames make live output.
TEST_F(Transitions, MasksAspectAndLiveFlag) {
  Stream s(25.0), from43(25.0);
  from43.av.vidProps.nAspectX = 4;
  from43.av.vidProps.nAspectY = 3;
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition=fade", -1), 0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), from43, 1 << 30, eKFF_Live);
  CComPtr<IKXFrame> mask = s.Frame(0, 0, 0);
  item.PosSet(0.25);
  CComPtr<IKXFrame> f = s.Frame(0, kToValue, kToLevel);
  StoreObjectSet(f, u"mask", mask);
  CComPtr<IKFrame_I> result;
  K_AV_PROPS none{};
  ASSERT_EQ(t.FrameRoute(item.TransitionItemIdentity(), f, result, none), S_OK);
  ASSERT_TRUE(result);
  CComPtr<IUnknown> outMask;
  StoreObjectGet(result, u"mask", &outMask);
  ASSERT_TRUE(outMask);
  EXPECT_FALSE(outMask.IsEqualObject(mask));
  FrameContents mc, orig;
  mc.Read(CComQIPtr<IKFrame_I>(outMask));
  orig.Read(CComQIPtr<IKFrame_I>(mask));
  EXPECT_EQ(orig.video[0], 0);  // the incoming mask object is not written
  EXPECT_NEAR(mc.video[0], (255 * 96 + 64) >> 7, 1);
  K_AV_PROPS av{};
  result->FrameAVPropsGet(&av);
  const double a = 4.0 / 3 * 0.75 + 16.0 / 9 * 0.25;
  EXPECT_EQ(av.vidProps.nAspectX, SHORT(std::lround(1000 * a)));
  EXPECT_EQ(av.vidProps.nAspectY, 1000);
  K_TIME time{};
  result->FrameTimeGet(&time);
  EXPECT_TRUE(time.eFFlags & eKFF_Live);
  t.Stop(true);
  out.Join();
}

// With a GPU transition the runtime's converter mixes ("mix", the
// playlist's crossfade, and a wipe).
TEST_F(Transitions, TheRuntimesGpuTransitionMixes) {
  Stream s(25.0, eKXCC_ARGB32);
  IKTransitionImpl t(&item);
  CComPtr<IKXTransition> gpu;
  ASSERT_EQ(
      CoCreateInstance(CLSID_KXConverter, nullptr, CLSCTX_ALL, __uuidof(IKXTransition), reinterpret_cast<void**>(&gpu)),
      S_OK);
  t.GpuTransitionSet(gpu);
  ASSERT_EQ(Start(t, u"transition=mix", -1), 0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  item.PosSet(0.5);
  Mixed m = In(t, s, 0);
  EXPECT_NEAR(m.Byte(0), (kToValue + kFromValue) / 2, 2);
  item.PosSet(1.0);
  EXPECT_EQ(In(t, s, 1).Byte(0), kToValue);
  t.Stop(true);
  out.Join();
}

// An outgoing source of another size and orientation is converted to the
// composer's format once, on its own side, and mixed as any other.
TEST_F(Transitions, AnOutgoingSourceOfAnotherFormatIsConverted) {
  Stream s(25.0), small(25.0, eKXCC_RGB32, 32, 18);
  IKTransitionImpl t(&item);
  ASSERT_EQ(Start(t, u"transition=fade", -1), 0);
  Outgoing out;
  out.Run(t, source->GetUnknown(), small);
  for (double p : {0.0, 0.5}) {
    item.PosSet(p);
    Mixed m = In(t, s, int(p * 4));
    SCOPED_TRACE(p);
    EXPECT_EQ(m.c.props.vidProps.nWidth, 64);
    EXPECT_EQ(m.Byte(0), Crossfade(kToValue, kFromValue, p));
    EXPECT_EQ(m.Byte(size_t(m.c.cbVideo) - 4), Crossfade(kToValue, kFromValue, p));
  }
  t.Stop(true);
  out.Join();
}

// A transform prepared ahead (a live outgoing stream) survives the start
// and serves the first mixed frame; the end drops it.
TEST_F(Transitions, APreparedTransformSurvivesTheStart) {
  Stream s(25.0);
  IKTransitionImpl t(&item);
  ASSERT_EQ(t.InitDX(u"barn", s.av.vidProps, s.av.vidProps, s.av), S_OK);
  ASSERT_TRUE(t.Transform().HasTransform());
  ASSERT_EQ(Start(t, u"transition=barn", -1), 0);
  EXPECT_TRUE(t.Transform().HasTransform());
  Outgoing out;
  out.Run(t, source->GetUnknown(), s);
  item.PosSet(0.5);
  Mixed m = In(t, s, 0);
  EXPECT_EQ(m.Byte(32 * 4), kToValue);
  EXPECT_EQ(m.Byte(0), kFromValue);
  EXPECT_EQ(t.Transform().ExecutionsGet(), 3);
  t.Stop(true);
  out.Join();
  EXPECT_FALSE(t.Transform().HasTransform());
  EXPECT_EQ(t.InitDX(u"wheel", s.av.vidProps, s.av.vidProps, s.av), E_INVALIDARG);
}

TEST_F(Transitions, FramesOfOtherSendersAreRefused) {
  Stream s(25.0);
  IKTransitionImpl t(&item);
  CComPtr<IKFrame_I> r;
  EXPECT_EQ(t.FrameRoute(source->GetUnknown(), s.Frame(0, 1, 1), r, s.av), kTransitionNone);
  ASSERT_EQ(Start(t, u"transition=fade", 2.0), 0);
  EXPECT_TRUE(t.HasFromSource(nullptr));
  EXPECT_TRUE(t.HasFromSource(source->GetUnknown()));
  CComPtr<CComObject<CFakeSource>> stranger = CFakeSource::Make();
  EXPECT_FALSE(t.HasFromSource(stranger->GetUnknown()));
  EXPECT_EQ(t.FrameRoute(stranger->GetUnknown(), s.Frame(0, 1, 1), r, s.av), kTransitionUnknownSender);
  // The transition format: an ARGB32 outgoing source keeps its alpha and
  // orientation in the composer's format.
  K_VID_PROPS argb = s.av.vidProps;
  argb.fccType = eKXCC_ARGB32;
  argb.nHeight = 36;
  K_AV_PROPS output = s.av;
  output.vidProps.fccType = eKXCC_UYVY;
  output.vidProps.nWidth = 32;
  output.vidProps.nHeight = 18;
  output.vidProps.nRowBytes = 64;
  K_VID_PROPS f = t.FormatGet(source->GetUnknown(), argb, output);
  EXPECT_EQ(f.fccType, eKXCC_ARGB32);
  EXPECT_EQ(f.nWidth, 32);
  EXPECT_EQ(f.nHeight, 18);
  EXPECT_EQ(f.nRowBytes, 128);
  EXPECT_EQ(t.FormatGet(stranger->GetUnknown(), argb, output).fccType, eKXCC(0));
  t.Stop(true);
  EXPECT_FALSE(t.HasFromSource(nullptr));
}

}  // namespace
