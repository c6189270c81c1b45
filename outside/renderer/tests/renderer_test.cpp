// The renderer through its interfaces, activated through the manifest with
// the device framework's test module beside it (four loopback lines: what
// output line n plays arrives on capture line n) and the transport tests'
// media object as the source: the lists and their choices, one format list
// in both slots, every frame arriving in order, the crop and the
// conversion, a plug-in before the line, a failing line, close and restart,
// and lines changed while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <runtime/runtimeobj.h>
#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/internal.h>
#include <typelib/objects.h>
#include <typelib/plugins.h>
#include <typelib/transport.h>

#include "signals.h"
#include "testmedia.h"

namespace {

constexpr LONGLONG kPeriod = 400000;

void ComEnter() {
  static const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// A frame with two 16-bit channels: `fill` is called on its picture.
template <class Fill>
CComPtr<IKXFrame> Frame(K_VID_PROPS video, int n, Fill fill) {
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return {};
  K_AV_PROPS p{};
  p.vidProps = video;
  p.audProps = K_AUD_PROPS{2, 48000, 16, 0};
  std::vector<BYTE> audio(1920 * 4, 0x22);
  CComPtr<IKXFrame> f;
  if (FAILED(runtime->KXFrameCreateFromMem(&p, nullptr, 1920, audio.data(), &f, nullptr)) || !f) return {};
  INT cb = 0;
  BYTE* bytes = nullptr;
  f->KXVideoGetBytes(&cb, &bytes);
  K_AV_PROPS got{};
  f->KXAVPropsGet(&got, nullptr);
  if (bytes) fill(bytes, got.vidProps);
  K_TIME t{};
  t.rtStartTime = n * kPeriod;
  t.rtEndTime = t.rtStartTime + kPeriod;
  f->KXTimeSet(&t);
  return f;
}

K_VID_PROPS Pal(eKXCC fcc = eKXCC_UYVY) {
  K_VID_PROPS v{};
  v.eVideoFormat = eKVF_PAL;
  v.fccType = fcc;
  v.nWidth = 720;
  v.nHeight = 576;
  v.dblRate = 25.0;
  return v;
}

// A PAL UYVY frame with its number in the first four bytes of the picture.
CComPtr<IKXFrame> Numbered(int n) {
  return Frame(Pal(), n, [n](BYTE* b, const K_VID_PROPS& v) {
    for (int i = 0; i < v.nRowBytes * 576; i += 4) std::memcpy(b + i, "\x80\x10\x80\x10", 4);
    std::memcpy(b, &n, sizeof n);
  });
}

// The source: the transport tests' media object, started, with a thread
// that pushes frames into it (its sender hands them to its channels).
struct Source {
  CComPtr<IKObject> object;
  CComQIPtr<IKReceiver_I> input;
  std::thread pusher;
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  Source() {
    EXPECT_EQ(object.CoCreateInstance(CLSID_TransportTestMedia), S_OK);
    input = object;
    CComQIPtr<IKProps> props(object);
    if (props) props->PropsSet(CComBSTR(u"rate_control"), CComBSTR(u"0"));
    if (object) object->ObjectStart(nullptr);
  }
  template <class Make>
  void Push(Make make) {
    pusher = std::thread([this, make] {
      for (int n = 0; !stop.load(); ++n) {
        CComPtr<IKXFrame> f = make(n);
        CComQIPtr<IKFrame_I> frame(f);
        if (!frame) continue;
        input->MediaReceive(CComBSTR(u"in"), object, frame);
        ++pushed;
      }
    });
  }
  void Stop() {
    stop = true;
    if (pusher.joinable()) pusher.join();
  }
  ~Source() {
    Stop();
    if (object) object->ObjectClose();
  }
};

// The live-input role on capture line n: a reader keeping what it takes.
struct Capture {
  CComPtr<IKXDevice> device;
  CComQIPtr<IKXSource_I> source;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<int> numbers;
  std::vector<std::vector<BYTE>> pictures;
  caldre::test::Counter taken;
  LONGLONG id = 0;
  bool keepPictures = false;

  explicit Capture(int line, bool keep = false) : keepPictures(keep) {
    EXPECT_EQ(device.CoCreateInstance(CLSID_KXCaptureTest), S_OK);
    source = device;
    CComQIPtr<IKXProps> props(device);
    props->PropsSet(CComBSTR(u"pull_mode.put_wait"), CComBSTR(u"2"));
    std::u16string open = u"video='Loop In " + std::u16string(1, static_cast<char16_t>(u'0' + line)) + u"'";
    EXPECT_EQ(device->DeviceOpen(CComBSTR(open.c_str()), nullptr), S_OK);
    EXPECT_EQ(source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"sync_reader buffers=8")), S_OK);
    reader = std::thread([this] {
      while (!stop.load()) {
        CComPtr<IKXFrame> f;
        if (source->SourceFrameGetByFlags(&id, &f, 2000000, nullptr) != S_OK) continue;
        INT cb = 0;
        BYTE* bytes = nullptr;
        f->KXVideoGetBytes(&cb, &bytes);
        int n = -1;
        if (bytes && cb >= 4) std::memcpy(&n, bytes, sizeof n);
        {
          std::lock_guard<std::mutex> g(lock);
          numbers.push_back(n);
          if (keepPictures && bytes) this->pictures.emplace_back(bytes, bytes + cb);
        }
        taken.Add();
      }
      source->SourceFrameGetByFlags(&id, nullptr, 0, CComBSTR(u"remove_reader"));
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  ~Capture() {
    Stop();
    if (device) device->DeviceClose();
  }
};

struct Renderer {
  CComPtr<IKDevice> device;
  CComQIPtr<IKObject> object;
  CComQIPtr<IKFormat> format;
  CComQIPtr<IKProps> props;
  Renderer() {
    EXPECT_EQ(device.CoCreateInstance(CLSID_KRenderer), S_OK);
    object = device;
    format = device;
    props = device;
  }
  std::vector<std::u16string> List(const OLECHAR* kind) {
    std::vector<std::u16string> names;
    INT n = 0;
    EXPECT_EQ(device->DeviceGetCount(0, CComBSTR(kind), &n), S_OK);
    for (INT i = 0; i < n; ++i) {
      CComBSTR name;
      EXPECT_EQ(device->DeviceGetByIndex(0, CComBSTR(kind), i, &name, nullptr), S_OK);
      names.push_back(Text(name));
    }
    return names;
  }
  HRESULT Line(int n) {
    std::u16string name = u"Loop Out " + std::u16string(1, static_cast<char16_t>(u'0' + n));
    return device->DeviceSet(CComBSTR(u"renderer"), CComBSTR(name.c_str()), nullptr);
  }
  eKState State() {
    eKState s = eKS_Closed;
    object->ObjectStateGet(&s);
    return s;
  }
  // Waits until a frame reached the line, so the line plays before its
  // capture line opens (on the card's free-running clock an input opened
  // first runs ahead of an output started later).
  bool Playing() {
    for (int i = 0; i < 3000; ++i) {
      CComBSTR frames;
      props->PropsGet(CComBSTR(u"stat::render.frames"), &frames);
      if (frames.m_str && frames.Length() && frames.m_str[0] != u'0') return true;
      Sleep(2);
    }
    return false;
  }
  ~Renderer() {
    if (object) object->ObjectClose();
  }
};

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override { ComEnter(); }
};

TEST_F(RendererTest, KindsListInAStableOrderAndChooseOnlyListedNames) {
  Renderer r;
  ASSERT_TRUE(r.device && r.object && r.format && r.props);
  EXPECT_EQ(r.List(u"renderer"),
            (std::vector<std::u16string>{u"Loop Out 0", u"Loop Out 1", u"Loop Out 2", u"Loop Out 3"}))
      << "absent plug-ins are skipped";
  EXPECT_TRUE(r.List(u"renderer::keying").empty()) << "no line chosen";
  INT n = -1;
  EXPECT_EQ(r.device->DeviceGetCount(0, CComBSTR(u"renderer::nothing"), &n), E_INVALIDARG);
  EXPECT_EQ(r.device->DeviceSet(CComBSTR(u"renderer"), CComBSTR(u"Loop Out 9"), nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(r.Line(2), S_OK);
  CComBSTR name;
  EXPECT_EQ(r.device->DeviceGet(CComBSTR(u"renderer"), &name, nullptr), S_OK);
  EXPECT_EQ(Text(name), u"Loop Out 2");
  EXPECT_EQ(r.List(u"renderer::keying"), (std::vector<std::u16string>{u"disable", u"internal", u"external"}));
  EXPECT_TRUE(r.List(u"renderer::line-out").empty()) << "no schema: no options";
  EXPECT_EQ(r.device->DeviceSet(CComBSTR(u"renderer::keying"), CComBSTR(u"external"), nullptr), S_OK);
  EXPECT_EQ(r.device->DeviceSet(CComBSTR(u"renderer::keying"), CComBSTR(u"inside"), nullptr),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  name.Empty();
  EXPECT_EQ(r.device->DeviceGet(CComBSTR(u"renderer::keying"), &name, nullptr), S_OK);
  EXPECT_EQ(Text(name), u"external");
  CComBSTR value;
  r.props->PropsGet(CComBSTR(u"device::keying"), &value);
  EXPECT_EQ(Text(value), u"external") << "the line's own property";
  EXPECT_EQ(r.device->DeviceShowProps(CComBSTR(u"renderer"), nullptr, 0), E_NOTIMPL);
  // The empty name chooses no line: a start then fails.
  EXPECT_EQ(r.device->DeviceSet(CComBSTR(u"renderer"), CComBSTR(u""), nullptr), S_OK);
  name.Empty();
  r.device->DeviceGet(CComBSTR(u"renderer"), &name, nullptr);
  EXPECT_EQ(Text(name), u"");
  Source source;
  EXPECT_EQ(r.object->ObjectStart(source.object), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
}

TEST_F(RendererTest, BothFormatSlotsGiveTheLinesOutputList) {
  Renderer r;
  INT none = -1;
  EXPECT_EQ(r.format->FormatVideoGetCount(eKFT_Output, &none), S_OK);
  EXPECT_EQ(none, 0) << "no line, no formats";
  ASSERT_EQ(r.Line(0), S_OK);
  INT output = 0, convert = 0;
  EXPECT_EQ(r.format->FormatVideoGetCount(eKFT_Output, &output), S_OK);
  EXPECT_EQ(r.format->FormatVideoGetCount(eKFT_Convert, &convert), S_OK);
  ASSERT_GT(output, 10);
  ASSERT_EQ(output, convert);
  for (INT i = 0; i < output; ++i) {
    K_VID_PROPS a{}, b{};
    CComBSTR na, nb;
    ASSERT_EQ(r.format->FormatVideoGetByIndex(eKFT_Output, i, &a, &na), S_OK);
    ASSERT_EQ(r.format->FormatVideoGetByIndex(eKFT_Convert, i, &b, &nb), S_OK);
    ASSERT_EQ(Text(na), Text(nb)) << i;
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
  }
  EXPECT_EQ(r.format->FormatVideoGetByIndex(eKFT_Output, output, nullptr, nullptr), S_FALSE);
  // A set by an index of the list reads back at that index in both slots.
  K_VID_PROPS pick{};
  CComBSTR pickName;
  ASSERT_EQ(r.format->FormatVideoGetByIndex(eKFT_Convert, 3, &pick, &pickName), S_OK);
  ASSERT_EQ(r.format->FormatVideoSet(eKFT_Convert, &pick), S_OK);
  for (eKFormatType slot : {eKFT_Convert, eKFT_Output}) {
    INT index = -1;
    CComBSTR name;
    EXPECT_EQ(r.format->FormatVideoGet(slot, nullptr, &index, &name), S_OK);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(Text(name), Text(pickName));
  }
  INT audio = 0;
  EXPECT_EQ(r.format->FormatAudioGetCount(eKFT_Output, &audio), S_OK);
  EXPECT_GT(audio, 0);
  EXPECT_EQ(r.format->FormatVideoSet(eKFT_Input, &pick), E_INVALIDARG);
  // The list's automatic entry (nothing set) is taken and gives the choice
  // back: no format is chosen, the frames' own is played. A record that is
  // set but incomplete is refused and keeps the choice.
  K_VID_PROPS automatic{};
  CComBSTR automaticName;
  ASSERT_EQ(r.format->FormatVideoGetByIndex(eKFT_Convert, 0, &automatic, &automaticName), S_OK);
  ASSERT_EQ(Text(automaticName), u"<Auto/Not Specified>");
  K_VID_PROPS partial = automatic;
  partial.fccType = eKXCC_YUY2;
  ASSERT_EQ(r.format->FormatVideoSet(eKFT_Convert, &pick), S_OK);
  EXPECT_TRUE(FAILED(r.format->FormatVideoSet(eKFT_Convert, &partial)));
  INT index = -1;
  EXPECT_EQ(r.format->FormatVideoGet(eKFT_Convert, nullptr, &index, nullptr), S_OK);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(r.format->FormatVideoSet(eKFT_Convert, &automatic), S_OK);
  K_VID_PROPS now{};
  EXPECT_TRUE(SUCCEEDED(r.format->FormatVideoGet(eKFT_Convert, &now, &index, nullptr)));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(now.nWidth, 0);
}

// Started on a source, the renderer joins its sender; what the source
// sends comes out of capture line n, every frame in order.
TEST_F(RendererTest, EveryFrameOfTheSourceArrivesOnTheLineInOrder) {
  constexpr int kLine = 1, kFrames = 50;
  Renderer r;
  ASSERT_EQ(r.Line(kLine), S_OK);
  Source source;
  ASSERT_EQ(r.object->ObjectStart(source.object), S_OK);
  EXPECT_EQ(r.State(), eKS_Running);
  source.Push([](int n) { return Numbered(n); });
  ASSERT_TRUE(r.Playing());
  Capture live(kLine);
  ASSERT_TRUE(live.taken.WaitFor(kFrames, 30)) << "taken " << live.taken.Get();
  source.Stop();
  live.Stop();
  for (int i = 1; i < kFrames; ++i) ASSERT_EQ(live.numbers[i], live.numbers[i - 1] + 1) << "at " << i;
  // The source is paced by the line: it is never far ahead of what played.
  EXPECT_LT(source.pushed.load(), live.numbers.back() + 16);
  EXPECT_EQ(r.object->ObjectClose(), S_OK);
  EXPECT_EQ(r.State(), eKS_Closed);
  CComQIPtr<IKSender_I> sender(source.object);
  INT channels = -1;
  sender->SenderChannelGetCount(&channels);
  EXPECT_EQ(channels, 0) << "the close detaches from the source";
}

// A plug-in before the line sees every frame and what it writes is played.
// (A chain runs the plug-ins that answer IKXProcess.)
class ATL_NO_VTABLE CMarker : public CComObjectRootEx<CComMultiThreadModel>, public IKPlugin, public IKXProcess {
 public:
  BEGIN_COM_MAP(CMarker)
  COM_INTERFACE_ENTRY(IKPlugin)
  COM_INTERFACE_ENTRY(IKXProcess)
  END_COM_MAP()
  STDMETHOD(ProcessFrame)(IKXFrame*, IKXFrame**, INT*, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(OnMediaReceive)(LONGLONG, IUnknown*, IKFrame* frame, IKFrame**) override {
    CComQIPtr<IKXFrame> f(frame);
    INT cb = 0;
    BYTE* bytes = nullptr;
    // The frame's number where the loopback line reads it, and a mark.
    const int n = calls++;
    if (f && SUCCEEDED(f->KXVideoGetBytes(&cb, &bytes)) && bytes && cb > 8) {
      std::memcpy(bytes, &n, sizeof n);
      std::memcpy(bytes + 4, "CGCG", 4);
    }
    return S_OK;
  }
  STDMETHOD(OnMediaEnd)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  STDMETHOD(OnMediaFlush)(LONGLONG, IUnknown*, DWORD) override { return S_OK; }
  std::atomic<int> calls{0};
};

// The crop cuts the left half away and the conversion scales the right
// half to the line's format; a frame of another format and size is
// converted to the chosen one; a plug-in runs before the line.
TEST_F(RendererTest, CropConversionAndThePluginChainBeforeTheLine) {
  constexpr int kLine = 3;
  Renderer r;
  ASSERT_EQ(r.Line(kLine), S_OK);
  INT count = 0;
  r.format->FormatVideoGetCount(eKFT_Convert, &count);
  INT pal = -1;
  for (INT i = 0; i < count && pal < 0; ++i) {
    K_VID_PROPS v{};
    r.format->FormatVideoGetByIndex(eKFT_Convert, i, &v, nullptr);
    if (v.eVideoFormat == eKVF_PAL) pal = i;
  }
  ASSERT_GE(pal, 0);
  K_VID_PROPS chosen{};
  r.format->FormatVideoGetByIndex(eKFT_Convert, pal, &chosen, nullptr);
  chosen.fccType = eKXCC_UYVY;
  ASSERT_EQ(r.format->FormatVideoSet(eKFT_Convert, &chosen), S_OK);
  ASSERT_EQ(r.props->PropsSet(CComBSTR(u"crop"), CComBSTR(u"50%,0,0,0")), S_OK);
  CComObject<CMarker>* marker = nullptr;
  ASSERT_EQ(CComObject<CMarker>::CreateInstance(&marker), S_OK);
  CComPtr<IKPlugin> plugin(marker);
  CComQIPtr<IKPlugins> plugins(r.device);
  ASSERT_EQ(plugins->PluginsAdd(plugin, 7), S_OK);
  Source source;
  ASSERT_EQ(r.object->ObjectStart(source.object), S_OK);
  // A quarter-size YUY2 picture: left half black (16), right half white (235).
  K_VID_PROPS small{};
  small.eVideoFormat = eKVF_Custom;
  small.fccType = eKXCC_YUY2;
  small.nWidth = 360;
  small.nHeight = 288;
  small.dblRate = 25.0;
  source.Push([&](int n) {
    return Frame(small, n, [](BYTE* b, const K_VID_PROPS& v) {
      for (int y = 0; y < std::abs(v.nHeight); ++y)
        for (int x = 0; x < v.nWidth; x += 2) {
          BYTE* p = b + static_cast<size_t>(y) * v.nRowBytes + x * 2;
          const BYTE luma = x < v.nWidth / 2 ? 16 : 235;
          p[0] = luma;
          p[1] = 0x80;
          p[2] = luma;
          p[3] = 0x80;
        }
    });
  });
  ASSERT_TRUE(r.Playing());
  // The loopback input opened while the output plays can start ahead of it
  // on the test rig's free-running clock and then wait for boundaries the
  // output has passed (seen one run in about sixteen on a loaded machine);
  // opened again it takes up the output's pace. A renderer that stopped
  // playing fails every attempt.
  std::unique_ptr<Capture> live;
  for (int attempt = 0; attempt < 4 && !(live && live->taken.Get() >= 5); ++attempt) {
    live.reset();
    live = std::make_unique<Capture>(kLine, true);
    live->taken.WaitFor(5, 10);
  }
  ASSERT_GE(live->taken.Get(), 5);
  source.Stop();
  live->Stop();
  std::vector<BYTE> picture;
  {
    std::lock_guard<std::mutex> g(live->lock);
    picture = live->pictures.back();
  }
  ASSERT_GE(picture.size(), 720u * 2 * 576);
  EXPECT_EQ(std::memcmp(picture.data() + 4, "CGCG", 4), 0) << "the plug-in's mark is played";
  int white = 0, samples = 0;
  for (int y = 8; y < 576; y += 37)
    for (int x = 16; x < 720; x += 16) {
      ++samples;
      white += picture[static_cast<size_t>(y) * 1440 + x * 2 + 1] >= 230;
    }
  EXPECT_EQ(white, samples) << "the left half was cut away and the right half fills the line";
  EXPECT_GE(marker->calls.load(), 5);
  plugins->PluginsRemove(plugin);
}

// A line whose puts fail puts the renderer in the error state; a close and
// a new start on another line play again.
TEST_F(RendererTest, AFailingLineGivesTheErrorStateAndARestartPlaysAgain) {
  Renderer r;
  ASSERT_EQ(r.Line(0), S_OK);
  ASSERT_EQ(r.props->PropsSet(CComBSTR(u"device::input.buffers"), CComBSTR(u"0")), S_OK);
  ASSERT_EQ(r.props->PropsSet(CComBSTR(u"device::loop.fail"), CComBSTR(u"-2147467259")), S_OK);  // E_FAIL
  Source source;
  ASSERT_EQ(r.object->ObjectStart(source.object), S_OK);
  source.Push([](int n) { return Numbered(n); });
  for (int i = 0; i < 500 && r.State() != eKS_Error; ++i) Sleep(10);
  EXPECT_EQ(r.State(), eKS_Error);
  source.Stop();
  EXPECT_EQ(r.object->ObjectClose(), S_OK);
  EXPECT_EQ(r.State(), eKS_Error) << "an error state stays until the next start";
  ASSERT_EQ(r.Line(2), S_OK);
  Source again;
  ASSERT_EQ(r.object->ObjectStart(again.object), S_OK);
  EXPECT_EQ(r.State(), eKS_Running);
  again.Push([](int n) { return Numbered(n); });
  ASSERT_TRUE(r.Playing());
  Capture live(2);
  EXPECT_TRUE(live.taken.WaitFor(10, 30));
}

// A renderer started on a preview plays what the preview passes on, every
// frame in order (the preview headless).
TEST_F(RendererTest, StartedOnAPreviewItPlaysWhatThePreviewPassesOn) {
  unsetenv("DISPLAY");
  constexpr int kLine = 0, kFrames = 30;
  Renderer r;
  ASSERT_EQ(r.Line(kLine), S_OK);
  Source source;
  CComPtr<IKObject> preview;
  ASSERT_EQ(preview.CoCreateInstance(CLSID_KPreview), S_OK);
  ASSERT_EQ(preview->ObjectStart(source.object), S_OK);
  ASSERT_EQ(r.object->ObjectStart(preview), S_OK);
  source.Push([](int n) { return Numbered(n); });
  ASSERT_TRUE(r.Playing());
  Capture live(kLine);
  ASSERT_TRUE(live.taken.WaitFor(kFrames, 30)) << "taken " << live.taken.Get();
  source.Stop();
  live.Stop();
  for (int i = 1; i < kFrames; ++i) ASSERT_EQ(live.numbers[i], live.numbers[i - 1] + 1) << "at " << i;
  EXPECT_EQ(r.object->ObjectClose(), S_OK);
  EXPECT_EQ(preview->ObjectClose(), S_OK);
}

// Lines changed, and the renderer started and closed, while frames flow.
TEST_F(RendererTest, LinesChangeAndStartsAndClosesWhileFramesFlow) {
  Renderer r;
  ASSERT_EQ(r.Line(0), S_OK);
  Source source;
  source.Push([](int n) { return Numbered(n); });
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(r.object->ObjectStart(source.object), S_OK) << round;
    for (int line = 0; line < 4; ++line) {
      ASSERT_EQ(r.Line((line + round) % 4), S_OK);
      Sleep(15);
    }
    EXPECT_EQ(r.object->ObjectClose(), S_OK);
  }
  source.Stop();
  EXPECT_GT(source.pushed.load(), 0);
}

}  // namespace
