// The browser object on the real page engine (WPE WebKit on llvmpipe), made
// from the module through the test's manifest: local page files with known
// boxes become premultiplied frames of the output's size, "current_url",
// the page bridge round trips (properties with refused names, events both
// ways with quotes and apostrophes, the image, frame information), and the
// overlay blending a page loaded through it. Every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <objbase.h>

#include <runtime/frameaccess.h>
#include <runtime/runtimeobj.h>
#include <typelib/browser.h>
#include <typelib/classes.h>
#include <typelib/events.h>
#include <typelib/frames.h>
#include <typelib/transport.h>

#include "counterwav.h"
#include "pagescript.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;  // a loaded machine starts web processes slowly

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(const OLECHAR* s) { return s ? caldre::Utf16ToUtf8(s) : std::string(); }

// The client callback of a browser object: records every event.
class ATL_NO_VTABLE EventSink : public CComObjectRootEx<CComMultiThreadModel>, public IKCallback {
 public:
  BEGIN_COM_MAP(EventSink)
  COM_INTERFACE_ENTRY(IKCallback)
  END_COM_MAP()
  using Event = std::tuple<std::string, std::string, std::string>;

  STDMETHODIMP OnEvent(LONGLONG, BSTR channel, BSTR event, BSTR param, IUnknown*) override {
    std::lock_guard<std::mutex> g(m);
    events.emplace_back(N(channel), N(event), N(param));
    cv.notify_all();
    return S_OK;
  }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }

  // Waits for an event (channel, name); its parameter into `param`.
  bool Wait(const std::string& channel, const std::string& name, std::string* param = nullptr,
            std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] {
      for (const Event& e : events)
        if (std::get<0>(e) == channel && std::get<1>(e) == name) {
          if (param) *param = std::get<2>(e);
          return true;
        }
      return false;
    });
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;
};

struct Pixel {
  int b, g, r, a;
};

Pixel PixelAt(IKXFrame* frame, int x, int y) {
  const K_AV_PROPS p = KXFrameAVPropsGet(frame);
  INT cb = 0;
  BYTE* v = nullptr;
  frame->KXVideoGetBytes(&cb, &v);
  const int row = p.vidProps.nRowBytes ? std::abs(p.vidProps.nRowBytes) : p.vidProps.nWidth * 4;
  const BYTE* q = v + static_cast<size_t>(y) * row + static_cast<size_t>(x) * 4;
  return {q[0], q[1], q[2], q[3]};
}

bool Near(Pixel p, Pixel e) {
  return std::abs(p.b - e.b) <= 1 && std::abs(p.g - e.g) <= 1 && std::abs(p.r - e.r) <= 1 && std::abs(p.a - e.a) <= 1;
}

K_AV_PROPS Output(int w, int h, eKXCC fcc = eKXCC_ARGB32) {
  K_AV_PROPS p{};
  p.vidProps.fccType = fcc;
  p.vidProps.nWidth = w;
  p.vidProps.nHeight = -h;
  p.vidProps.dblRate = 25;
  p.vidProps.eInterlace = eKI_Progressive;
  return p;
}

// A page with a half-transparent red box (0,0)-(64,48) and an opaque blue
// one (64,0)-(128,48) on a transparent body.
const char kBoxes[] =
    "<html><body style='margin:0;background:transparent'>"
    "<div style='position:absolute;left:0;top:0;width:64px;height:48px;background:rgba(255,0,0,0.5)'></div>"
    "<div style='position:absolute;left:64px;top:0;width:64px;height:48px;background:rgb(0,0,255)'></div>"
    "</body></html>";

class PageObjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

  CComPtr<IKXBrowser> Make() {
    CComPtr<IKXBrowser> browser;
    EXPECT_EQ(CoCreateInstance(CLSID_CoCEFObject, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXBrowser),
                               reinterpret_cast<void**>(&browser)),
              S_OK);
    made_.push_back(browser);
    return browser;
  }
  void TearDown() override {
    for (auto& b : made_)
      if (b) b->BrowserClose();
  }
  static void Set(IUnknown* o, const char* name, const std::string& value) {
    CComQIPtr<IKXProps> p(o);
    ASSERT_TRUE(p);
    p->PropsSet(CComBSTR(U(name).c_str()), CComBSTR(caldre::Utf8ToUtf16(value).c_str()));
  }
  static std::string Get(IUnknown* o, const char* name) {
    CComQIPtr<IKXProps> p(o);
    CComBSTR v;
    p->PropsGet(CComBSTR(U(name).c_str()), &v);
    return N(v.m_str);
  }
  static std::string Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
  }
  // Pulls until `done` accepts a frame or the deadline passes.
  template <class F>
  static CComPtr<IKXFrame> PullUntil(IUnknown* o, const K_AV_PROPS& want, F done) {
    CComQIPtr<IKXSource> source(o);
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      CComPtr<IKXFrame> frame;
      if (source->KXSourceFrameGetConverted(&want, 2000000, &frame, CComBSTR(u"tS='0' tE='400000'")) == S_OK &&
          frame && done(frame.p))
        return frame;
      std::this_thread::sleep_for(5ms);  // the next paint
    }
    return nullptr;
  }
  static bool HasSize(IKXFrame* f, int w, int h) {
    const K_AV_PROPS p = KXFrameAVPropsGet(f);
    return p.vidProps.nWidth == w && std::abs(p.vidProps.nHeight) == h;
  }

  std::vector<CComPtr<IKXBrowser>> made_;
};

TEST_F(PageObjectTest, PageFileShowsInFramesWithItsAddress) {
  const std::string dir = caldre::test::MakeTempDir("boxes");
  const std::string page = Write(dir + "/box page.html", kBoxes);  // a blank in the name
  CComPtr<IKXBrowser> b = Make();
  Set(b, "transparency", "auto");
  EXPECT_EQ(Get(b, "current_url"), "");  // no page yet
  ASSERT_EQ(b->BrowserPageLoad(CComBSTR(U(page).c_str())), S_OK);
  const K_AV_PROPS want = Output(320, 240);
  CComPtr<IKXFrame> frame = PullUntil(b, want, [&](IKXFrame* f) {
    return HasSize(f, 320, 240) && Near(PixelAt(f, 80, 10), {255, 0, 0, 255});
  });
  ASSERT_TRUE(frame) << "no 320x240 frame with the page's boxes";
  EXPECT_TRUE(Near(PixelAt(frame, 10, 10), {0, 0, 128, 128}));  // premultiplied half red
  EXPECT_TRUE(Near(PixelAt(frame, 63, 47), {0, 0, 128, 128}));
  EXPECT_TRUE(Near(PixelAt(frame, 200, 100), {0, 0, 0, 0}));
  INT cb = 0;
  LONGLONG mark = 0;
  EXPECT_EQ(frame->KXDataGet(CComBSTR(kFrameDataAlphaPremultiplied), &cb, &mark), S_OK);
  EXPECT_NE(mark, 0);
  EXPECT_EQ(KXFrameAVPropsGet(frame).vidProps.fccType, static_cast<UINT32>(eKXCC_ARGB32));
  EXPECT_TRUE(KXFrameTimeGet(frame).eFFlags & 0x100);  // live
  EXPECT_EQ(Get(b, "current_url"), overlay::FileUri(page));
  EXPECT_EQ(Get(b, "stat::fps.required"), "25");
  EXPECT_EQ(Get(b, "stat::size"), "320, 240");
  EXPECT_EQ(Get(b, "stat::paints.dropped"), "0");

  // HTML text shows under no address.
  ASSERT_EQ(b->BrowserHtmlDisplay(CComBSTR(u"<body style='margin:0;background:rgb(0,255,0)'>it's \"text\"</body>")),
            S_OK);
  frame = PullUntil(b, want, [&](IKXFrame* f) { return Near(PixelAt(f, 300, 200), {0, 255, 0, 255}); });
  ASSERT_TRUE(frame);
  EXPECT_EQ(Get(b, "current_url"), "");

  // A view that keeps too little after its cut: paints are dropped and
  // counted, pulls keep the last frame.
  Set(b, "width", "100");
  Set(b, "height", "100");
  Set(b, "crop", "45");
  b->BrowserHtmlDisplay(CComBSTR(u"<body style='background:rgb(0,0,255)'></body>"));
  frame = PullUntil(b, want, [&](IKXFrame*) { return Get(b, "stat::paints.dropped") != "0"; });
  ASSERT_TRUE(frame);
  EXPECT_TRUE(Near(PixelAt(frame, 300, 200), {0, 255, 0, 255}));
  EXPECT_EQ(b->BrowserClose(), S_OK);
  EXPECT_EQ(b->BrowserClose(), S_FALSE);
}

// With the runtime's "gpu_pipeline" on, paints go into pooled textures of
// the process's device and the frames are made over them.
TEST_F(PageObjectTest, TheGpuPipelinePaintsIntoPooledTextures) {
  CComQIPtr<IKProps> runtime(KXFactoryGet());
  ASSERT_TRUE(runtime);
  runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"true"));
  CComPtr<IKXBrowser> b = Make();
  Set(b, "transparency", "auto");
  ASSERT_EQ(b->BrowserHtmlDisplay(CComBSTR(caldre::Utf8ToUtf16(kBoxes).c_str())), S_OK);
  const K_AV_PROPS want = Output(320, 240);
  CComPtr<IKXFrame> frame = PullUntil(b, want, [&](IKXFrame* f) {
    return HasSize(f, 320, 240) && Near(PixelAt(f, 80, 10), {255, 0, 0, 255});
  });
  runtime->PropsSet(CComBSTR(u"gpu_pipeline"), CComBSTR(u"false"));
  ASSERT_TRUE(frame) << "no frame of the page over a texture";
  EXPECT_EQ(Get(b, "stat::mode"), "GPU");
  EXPECT_TRUE(Near(PixelAt(frame, 10, 10), {0, 0, 128, 128}));  // premultiplied half red
}

TEST_F(PageObjectTest, BridgeRoundTrips) {
  const std::string dir = caldre::test::MakeTempDir("bridge");
  const std::string page = Write(dir + "/bridge.html", R"(<html><body><script>
function send(c, e, p) { cef_plugin.put_event(c, e, p); }
function onEv(channel, event, param, name) { send('echo', channel + '|' + event, param + '|' + name); }
function onImg(name, img) {
  var d = img.data;
  send('image', name, img.width + 'x' + img.height + ':' + [d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]].join(','));
}
var frameCalls = 0;
function onFr(info) { if (frameCalls++ == 0) send('frame', 'info', info); }
function drawInfo(info) { send('frame', 'asked', info); }
cef_plugin.set_on_event('onEv');
cef_plugin.set_on_image('onImg');
cef_plugin.set_on_frame('onFr');
var x = new XMLHttpRequest();
x.open('GET', 'kxoverlay://bridge/props?name=greeting&val=' + encodeURIComponent('hello "world" & = \' \u00e9'));
x.onload = function() {
  send('props', 'read', cef_plugin.props_get('greeting') + '|' + cef_plugin.props_get('cef.cache_path') + '|' +
       cef_plugin.props_get('runtime::gpu_pipeline') + '|' + cef_plugin.props_get('missing'));
  var w = new XMLHttpRequest();
  w.open('GET', 'kxoverlay://bridge/props?name=cef.config_string&val=x', false);
  w.send();
  send('props', 'refused', String(w.status));
  // "%00" would be the empty name once it is a BSTR (the value then set as
  // the root's attribute list), "%09" hides a refused name behind a tab.
  var z = new XMLHttpRequest();
  z.open('GET', 'kxoverlay://bridge/props?name=%00&val=' +
         encodeURIComponent("cef.web_security='false' bridge.host_writable='host::current::alpha'"), false);
  z.send();
  var t = new XMLHttpRequest();
  t.open('GET', 'kxoverlay://bridge/props?name=%09cef.web_security&val=false', false);
  t.send();
  send('props', 'control', z.status + ',' + t.status);
  __SEND_MESSAGE__('put_event', 'values', 4294967295, 2.5);
  __SEND_MESSAGE__('put_event', 'values', true, {a: 1});
  send('test', 'ready', '');
};
x.send();
</script></body></html>)");
  CComPtr<IKXBrowser> b = Make();
  const std::string webSecurity = Get(b, "cef.web_security");
  CComObject<EventSink>* sink = nullptr;
  ASSERT_EQ(CComObject<EventSink>::CreateInstance(&sink), S_OK);
  CComPtr<IKCallback> sinkRef(sink);
  CComQIPtr<IKCallback> control(b);
  ASSERT_EQ(control->OnEvent(0, nullptr, CComBSTR(u"_set_plugin_interface_"), nullptr, sinkRef), S_OK);
  ASSERT_EQ(b->BrowserPageLoad(CComBSTR(U(page).c_str())), S_OK);
  ASSERT_TRUE(sink->Wait("test", "ready"));
  std::string param;
  ASSERT_TRUE(sink->Wait("props", "read", &param));
  EXPECT_EQ(param, "hello \"world\" & = ' \xC3\xA9|undefined|undefined|undefined");
  EXPECT_EQ(Get(b, "greeting"), "hello \"world\" & = ' \xC3\xA9");
  ASSERT_TRUE(sink->Wait("props", "refused", &param));
  EXPECT_EQ(param, "403");
  ASSERT_TRUE(sink->Wait("props", "control", &param));
  EXPECT_EQ(param, "400,400");
  EXPECT_EQ(Get(b, "cef.web_security"), webSecurity);
  EXPECT_EQ(Get(b, "bridge.host_writable"), "");
  EXPECT_EQ(Get(b, "\tcef.web_security"), "");
  ASSERT_TRUE(sink->Wait("values", "4294967295", &param));
  EXPECT_EQ(param, "2.5");
  ASSERT_TRUE(sink->Wait("values", "true", &param));
  EXPECT_EQ(param, "");
  EXPECT_TRUE(sink->Wait("CEF", "on_load_end"));

  // A client's event reaches the page's event function with every text intact.
  ASSERT_EQ(control->OnEvent(0, CComBSTR(u"ch'1\"</script>"), CComBSTR(u"ev\\n"), CComBSTR(u"p'q\"\u2028"), nullptr),
            S_OK);
  ASSERT_TRUE(sink->Wait("echo", "ch'1\"</script>|ev\\n", &param));
  EXPECT_EQ(param, "p'q\"\xE2\x80\xA8|");

  // An image of 2 x 1: the page reads R, G, B, A.
  K_AV_PROPS p = Output(2, 1);
  const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CComPtr<IKXFrame> image;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&p, bytes, 0, nullptr, &image, nullptr), S_OK);
  ASSERT_EQ(control->OnFrame(0, CComBSTR(u"pic'1"), image), S_OK);
  ASSERT_TRUE(sink->Wait("image", "pic'1", &param));
  EXPECT_EQ(param, "2x1:3,2,1,4,7,6,5,8");

  // The page's frame function hears of each pull.
  CComQIPtr<IKXSource> source(b);
  const K_AV_PROPS want = Output(320, 240);
  const auto end = Clock::now() + kDeadline;
  while (!sink->Wait("frame", "info", nullptr, 100ms) && Clock::now() < end) {
    CComPtr<IKXFrame> frame;
    source->KXSourceFrameGetConverted(&want, 1000000, &frame, CComBSTR(u"tS='0' tE='400000'"));
  }
  ASSERT_TRUE(sink->Wait("frame", "info", &param));
  EXPECT_EQ(param.rfind("time = '0.000..0.040(", 0), 0u) << param;
  EXPECT_NE(param.find("vid_props = '"), std::string::npos) << param;
}

// A WAV of `frames` stereo sample frames at 48 kHz that count: i, -i.
void CounterWav(const std::string& path, int frames) {
  std::ofstream(path, std::ios::binary) << caldre::test::CounterWavBytes(frames);
}

const char kAudioPage[] = R"(<!doctype html><audio id="a" src="counter.wav"></audio><script>
var a = document.getElementById('a');
a.addEventListener('ended', function () { cef_plugin.put_event('audio', 'ended', ''); });
a.addEventListener('error', function () { cef_plugin.put_event('audio', 'error', String(a.error && a.error.code)); });
a.play().catch(function (e) { cef_plugin.put_event('audio', 'error', String(e)); });
</script>)";

// Pulls at about the output rate while the page plays its WAV; the samples
// every pulled frame carries.
std::vector<int16_t> PullAudio(IUnknown* o, EventSink* sink, int* framesWithAudio, bool* distinctFrames) {
  CComQIPtr<IKXSource> source(o);
  const K_AV_PROPS want = Output(320, 240);
  std::vector<int16_t> samples;
  int quiet = 0;
  bool ended = false;
  const auto end = Clock::now() + kDeadline;
  CComPtr<IKXFrame> previous;
  while (Clock::now() < end && !(ended && quiet > 10)) {
    CComPtr<IKXFrame> frame;
    if (source->KXSourceFrameGetConverted(&want, 400000, &frame, CComBSTR(u"tS='0' tE='400000'")) == S_OK && frame) {
      if (previous && previous.p == frame.p) *distinctFrames = false;
      previous = frame;
      INT samplesIn = 0;
      const K_AV_PROPS p = KXFrameAVPropsGet(frame, &samplesIn);
      INT cb = 0;
      BYTE* audio = nullptr;
      frame->KXAudioGetBytes(&cb, &audio);
      if (audio && cb > 0) {
        EXPECT_EQ(p.audProps.nChannels, 2);
        EXPECT_EQ(p.audProps.nBitsPerSample, 16);
        const auto* v = reinterpret_cast<const int16_t*>(audio);
        samples.insert(samples.end(), v, v + cb / 2);
        ++*framesWithAudio;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    if (!ended) ended = sink->Wait("audio", "ended", nullptr, 0ms) || sink->Wait("audio", "error", nullptr, 0ms);
    std::this_thread::sleep_for(20ms);  // about the period of a 50 fps output
  }
  return samples;
}

TEST_F(PageObjectTest, PulledFramesCarryThePagesAudioOnce) {
  const int frames = 12000;  // a quarter of a second
  for (const bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "muted" : "with audio");
    const std::string dir = caldre::test::MakeTempDir("audio");
    CounterWav(dir + "/counter.wav", frames);
    const std::string page = Write(dir + "/a.html", kAudioPage);
    CComPtr<IKXBrowser> b = Make();
    Set(b, "cef.mute_audio", muted ? "true" : "false");
    CComObject<EventSink>* sink = nullptr;
    ASSERT_EQ(CComObject<EventSink>::CreateInstance(&sink), S_OK);
    CComPtr<IKCallback> sinkRef(sink);
    CComQIPtr<IKCallback> control(b);
    control->OnEvent(0, nullptr, CComBSTR(u"_set_plugin_interface_"), nullptr, sinkRef);
    ASSERT_EQ(b->BrowserPageLoad(CComBSTR(U(page).c_str())), S_OK);
    int withAudio = 0;
    bool distinct = true;
    const std::vector<int16_t> s = PullAudio(b, sink, &withAudio, &distinct);
    std::string error;
    ASSERT_FALSE(sink->Wait("audio", "error", &error, 0ms)) << error;
    ASSERT_TRUE(sink->Wait("audio", "ended", nullptr, 0ms));
    if (muted) {
      EXPECT_EQ(withAudio, 0);
      continue;
    }
    // Each pull hands out a frame of its own (the published one stays as painted).
    EXPECT_TRUE(distinct);
    ASSERT_GT(withAudio, 1);
    // The counter, every sample frame once and in order (silence may come before or after).
    size_t first = 0;
    while (first + 2 < s.size() && !(s[first] == 0 && s[first + 2] == 1)) first += 2;
    ASSERT_LE(first + 2 * size_t(frames), s.size()) << "samples missing: " << s.size() / 2 << " frames";
    for (int i = 0; i < frames; ++i) {
      ASSERT_EQ(s[first + 2 * i], int16_t(i)) << "frame " << i;
      ASSERT_EQ(s[first + 2 * i + 1], int16_t(-i)) << "frame " << i;
    }
  }
}

TEST_F(PageObjectTest, ClicksLandWhereMapped) {
  const std::string dir = caldre::test::MakeTempDir("input");
  const std::string page = Write(dir + "/input.html", R"(<html><body style='margin:0;height:100%'><script>
document.addEventListener('mousedown', function (e) {
  cef_plugin.put_event('mouse', String(e.button), e.clientX + ',' + e.clientY);
});
</script></body></html>)");
  CComPtr<IKXBrowser> b = Make();
  CComObject<EventSink>* sink = nullptr;
  ASSERT_EQ(CComObject<EventSink>::CreateInstance(&sink), S_OK);
  CComPtr<IKCallback> sinkRef(sink);
  CComQIPtr<IKCallback> control(b);
  control->OnEvent(0, nullptr, CComBSTR(u"_set_plugin_interface_"), nullptr, sinkRef);
  // A cut of 10 pixels each side: the view is 340 x 260 for a 320 x 240 output.
  Set(b, "crop", "10");
  ASSERT_EQ(b->BrowserPageLoad(CComBSTR(U(page).c_str())), S_OK);
  ASSERT_TRUE(sink->Wait("CEF", "on_load_end"));
  ASSERT_TRUE(PullUntil(b, Output(320, 240), [&](IKXFrame* f) { return HasSize(f, 320, 240); }));
  const struct {
    eKXMouseButtons button;
    KX_MOUSE_EVENT at;
    const char* name;
    const char* where;
  } clicks[] = {
      {eKXMB_Left, {0, eKXEF_LEFT_MOUSE_BUTTON, 0.5, 0.5}, "0", "170,130"},   // inside the cut
      {eKXMB_Right, {1, eKXEF_RIGHT_MOUSE_BUTTON, 12.5, 40.4}, "2", "13,40"},  // view pixels
      {eKXMB_Middle, {0, eKXEF_MIDDLE_MOUSE_BUTTON, 0.0, 1.0}, "1", "10,250"},
      {eKXMB_Left, {1, eKXEF_LEFT_MOUSE_BUTTON, 300, 200}, "0", "300,200"},   // after a right click
  };
  for (const auto& c : clicks) {
    {
      std::lock_guard<std::mutex> g(sink->m);
      sink->events.clear();
    }
    ASSERT_EQ(b->BrowserMouseClick(&c.at, c.button, 0, 1), S_OK);
    ASSERT_EQ(b->BrowserMouseClick(&c.at, c.button, 1, 1), S_OK);
    std::string where;
    ASSERT_TRUE(sink->Wait("mouse", c.name, &where)) << c.where;
    EXPECT_EQ(where, c.where);
  }
  EXPECT_EQ(b->BrowserMouseClick(nullptr, eKXMB_Left, 0, 1), E_INVALIDARG);
  EXPECT_EQ(b->BrowserKeyEvent(nullptr), E_INVALIDARG);
}

// A crop in percent (the crop tool writes nothing else): for a 1920 x 1080
// output "10%" makes the view 2400 x 1350 with insets of 240 and 135 each
// side, the page's first visible pixel is its (240, 135), and the page keeps
// painting: a new page shows in the next frames.
TEST_F(PageObjectTest, APercentCropKeepsThePagePainting) {
  CComPtr<IKXBrowser> b = Make();
  Set(b, "crop", "10%");
  ASSERT_EQ(b->BrowserHtmlDisplay(CComBSTR(
                u"<body style='margin:0;background:rgb(0,255,0)'>"
                u"<div style='position:absolute;left:0;top:0;width:240px;height:135px;background:rgb(255,0,0)'></div>"
                u"<div style='position:absolute;left:240px;top:135px;width:10px;height:10px;background:rgb(0,0,255)'>"
                u"</div></body>")),
            S_OK);
  const K_AV_PROPS want = Output(1920, 1080);
  CComPtr<IKXFrame> frame = PullUntil(b, want, [&](IKXFrame* f) {
    // Paints of the new view, cut (not scaled): the blue box's edge is sharp.
    return HasSize(f, 1920, 1080) && Get(b, "stat::size") == "2400, 1350" && Near(PixelAt(f, 0, 0), {255, 0, 0, 255}) &&
           Near(PixelAt(f, 9, 9), {255, 0, 0, 255}) && Near(PixelAt(f, 10, 10), {0, 255, 0, 255});
  });
  ASSERT_TRUE(frame) << "stat::size " << Get(b, "stat::size");
  EXPECT_TRUE(Near(PixelAt(frame, 1919, 1079), {0, 255, 0, 255}));

  ASSERT_EQ(b->BrowserHtmlDisplay(CComBSTR(u"<body style='margin:0;background:rgb(255,255,0)'></body>")), S_OK);
  frame = PullUntil(b, want, [&](IKXFrame* f) { return Near(PixelAt(f, 960, 540), {0, 255, 255, 255}); });
  ASSERT_TRUE(frame) << "the page stopped painting";
  EXPECT_TRUE(HasSize(frame, 1920, 1080));
  EXPECT_EQ(Get(b, "stat::size"), "2400, 1350");
  EXPECT_EQ(Get(b, "stat::paints.dropped"), "0");
}

TEST_F(PageObjectTest, TwoObjectsAtOnceAndACloseMidLoad) {
  const std::string dir = caldre::test::MakeTempDir("two");
  const char* colours[] = {"rgb(255,0,0)", "rgb(0,0,255)"};
  const Pixel expected[] = {{0, 0, 255, 255}, {255, 0, 0, 255}};
  CComPtr<IKXBrowser> b[2];
  for (int i = 0; i < 2; ++i) {
    b[i] = Make();
    const std::string page = Write(dir + "/p" + std::to_string(i) + ".html",
                                   std::string("<body style='margin:0;background:") + colours[i] + "'></body>");
    ASSERT_EQ(b[i]->BrowserPageLoad(CComBSTR(U(page).c_str())), S_OK);
  }
  // A third closed while its page is still loading.
  CComPtr<IKXBrowser> closed = Make();
  ASSERT_EQ(closed->BrowserPageLoad(CComBSTR(U(Write(dir + "/slow.html", kBoxes)).c_str())), S_OK);
  EXPECT_EQ(closed->BrowserClose(), S_OK);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(PullUntil(b[i], Output(64, 48), [&](IKXFrame* f) { return Near(PixelAt(f, 10, 10), expected[i]); }))
        << i;
  EXPECT_EQ(Get(closed, "current_url"), "");
}

TEST_F(PageObjectTest, OverlayBlendsAPageLoadedThroughIt) {
  const std::string dir = caldre::test::MakeTempDir("overlay");
  const std::string page = Write(dir + "/boxes.html", kBoxes);
  CComPtr<IKXProcess> overlay;
  ASSERT_EQ(CoCreateInstance(CLSID_KXOverlayHTML, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKXProcess),
                             reinterpret_cast<void**>(&overlay)),
            S_OK);
  for (const char* name : {"dst.w", "dst.h"}) Set(overlay, name, "100%");
  Set(overlay, "register_object", "false");
  CComQIPtr<IKXBrowser> control(overlay);
  ASSERT_EQ(control->BrowserPageLoad(CComBSTR(U(page).c_str())), S_OK);
  // An opaque grey picture of 320 x 240.
  K_AV_PROPS p = Output(320, 240);
  std::vector<BYTE> grey(320 * 240 * 4, 100);
  for (size_t i = 3; i < grey.size(); i += 4) grey[i] = 255;
  CComPtr<IKXFrame> input;
  ASSERT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&p, grey.data(), 0, nullptr, &input, nullptr), S_OK);
  CComPtr<IKXFrame> out;
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    out.Release();
    if (overlay->ProcessFrame(input, &out, nullptr, nullptr) == S_OK && out &&
        Near(PixelAt(out, 80, 10), {255, 0, 0, 255}) && Near(PixelAt(out, 10, 10), {50, 50, 178, 255}))
      break;
    std::this_thread::sleep_for(5ms);  // the frame path never waits: the next frame
  }
  ASSERT_TRUE(out);
  EXPECT_TRUE(Near(PixelAt(out, 80, 10), {255, 0, 0, 255}));
  EXPECT_TRUE(Near(PixelAt(out, 10, 10), {50, 50, 178, 255}));  // half red over grey
  EXPECT_TRUE(Near(PixelAt(out, 200, 100), {100, 100, 100, 255}));
  EXPECT_EQ(Get(overlay, "current_url"), overlay::FileUri(page));
  CComQIPtr<IKXObject> object(overlay);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->KXClose(), S_OK);
}

}  // namespace
