// The page engine against local page files, rendered by WPE WebKit on
// llvmpipe: paints with known pixels, size and zoom, pacing, the page bridge
// (messages, js_interop, the pseudo-host), input, two pages at once, close,
// a killed web process and page audio. Every wait has a deadline; nothing
// depends on the machine's speed beyond those deadlines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <map>
#include <thread>

#include "browser/bridge.h"
#include "browser/browser.h"
#include "counterwav.h"
#include "testsupport.h"

namespace caldre::browser {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine starts web processes slowly.
constexpr auto kDeadline = 30s;

struct Pixel {
  int b, g, r, a;
};

class Recorder : public PageClient {
 public:
  void OnPaint(const Paint& p) override {
    std::lock_guard<std::mutex> lock(m);
    width = p.width;
    height = p.height;
    pixels.resize(size_t(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y)
      std::memcpy(&pixels[size_t(y) * p.width * 4], p.pixels + size_t(y) * p.stride, size_t(p.width) * 4);
    ++paints;
    paintTimes.push_back(Clock::now());
    cv.notify_all();
  }
  void OnLoad(LoadEvent e, const std::string& uri) override {
    std::lock_guard<std::mutex> lock(m);
    loads.emplace_back(e, uri);
    cv.notify_all();
  }
  void OnCrashed(bool reloading) override {
    std::lock_guard<std::mutex> lock(m);
    crashes.push_back(reloading);
    cv.notify_all();
  }
  void OnDialog(DialogKind kind, const std::string& message) override {
    std::lock_guard<std::mutex> lock(m);
    dialogs.emplace_back(kind, message);
    cv.notify_all();
  }
  void OnConsole(ConsoleLevel, const std::string& text, const std::string&, unsigned) override {
    std::lock_guard<std::mutex> lock(m);
    console.push_back(text);
    cv.notify_all();
  }
  void OnPageMessage(const std::vector<Value>& args) override {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(args);
    cv.notify_all();
  }
  void OnBridgeRequest(BridgeRequest request) override {
    std::function<void(BridgeRequest&)> handler;
    {
      std::lock_guard<std::mutex> lock(m);
      requests.push_back(request.uri());
      handler = bridge;
    }
    if (handler)
      handler(request);
    else
      request.Respond(404, "", {});
  }
  void OnAudio(const AudioBlock& block) override {
    std::lock_guard<std::mutex> lock(m);
    audioBlocks++;
    audioRate = block.rate;
    audioChannels = block.channels;
    if (block.format == SampleFormat::S16) {
      auto* s = static_cast<const int16_t*>(block.data);
      samples.insert(samples.end(), s, s + size_t(block.frames) * block.channels);
    } else {
      auto* s = static_cast<const float*>(block.data);
      for (size_t k = 0; k < size_t(block.frames) * block.channels; ++k)
        samples.push_back(int16_t(std::lround(s[k] * 32768.0f)));
    }
    cv.notify_all();
  }

  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  Pixel At(int x, int y) {  // call with m held
    const uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // Waits until the last paint shows `expect` at (x, y), within +-1.
  bool WaitPixel(int x, int y, Pixel e, std::chrono::milliseconds limit = 20000ms) {
    return WaitFor(
        [&] {
          if (x >= width || y >= height) return false;
          Pixel p = At(x, y);
          return std::abs(p.b - e.b) <= 1 && std::abs(p.g - e.g) <= 1 && std::abs(p.r - e.r) <= 1 &&
                 std::abs(p.a - e.a) <= 1;
        },
        limit);
  }
  bool Finished(const std::string& uriPart) {
    for (auto& [e, uri] : loads)
      if (e == LoadEvent::Finished && uri.find(uriPart) != std::string::npos) return true;
    return false;
  }
  const std::vector<Value>* Message(const std::string& command) {
    for (auto& args : messages)
      if (!args.empty() && args[0].kind == Value::Kind::String && args[0].s == command) return &args;
    return nullptr;
  }

  std::mutex m;
  std::condition_variable cv;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  int paints = 0;
  std::vector<Clock::time_point> paintTimes;
  std::vector<std::pair<LoadEvent, std::string>> loads;
  std::vector<bool> crashes;
  std::vector<std::pair<DialogKind, std::string>> dialogs;
  std::vector<std::string> console;
  std::vector<std::vector<Value>> messages;
  std::vector<std::string> requests;
  std::function<void(BridgeRequest&)> bridge;
  int audioBlocks = 0;
  uint32_t audioRate = 0;
  uint16_t audioChannels = 0;
  std::vector<int16_t> samples;
};

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

PageOptions Options(int w = 320, int h = 240) {
  PageOptions o;
  o.width = w;
  o.height = h;
  o.extensionFolder = CALDRE_OVERLAYHOST_DIR;
  return o;
}

std::shared_ptr<Page> Start(const PageOptions& o, std::shared_ptr<Recorder> r) {
  std::string error;
  auto page = Page::Create(o, r, 20000ms, &error);
  EXPECT_TRUE(page) << error;
  return page;
}

// True once the process has ended (a pidfd becomes readable at its end).
bool ProcessEnds(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(limit.count()));
  close(fd);
  return r == 1;
}

const char* kBoxes = R"HTML(<!doctype html><html><body style="margin:0;background:transparent">
<div style="position:absolute;left:0;top:0;width:100px;height:100px;background:rgba(255,0,0,0.5)"></div>
<div style="position:absolute;left:100px;top:100px;width:100px;height:50px;background:rgb(0,0,255)"></div>
<div style="position:absolute;left:200px;top:0;width:50px;height:50px;background:rgba(0,255,0,0.25)"></div>
</body></html>)HTML";

TEST(Page, PaintsKnownBoxesPremultiplied) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("boxes");
  page->LoadUri("file://" + WriteFile(dir, "boxes.html", kBoxes));
  ASSERT_TRUE(rec->WaitPixel(150, 120, {255, 0, 0, 255})) << "opaque blue box";
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ(rec->width, 320);
  EXPECT_EQ(rec->height, 240);
  struct Expect {
    int x, y;
    Pixel bgra;
  } expects[] = {
      {50, 50, {0, 0, 128, 128}},    // red at half: premultiplied 128, 128
      {225, 25, {0, 64, 0, 64}},     // green at a quarter
      {300, 200, {0, 0, 0, 0}},      // transparent background
      {150, 120, {255, 0, 0, 255}},  // opaque blue
  };
  for (const Expect& e : expects) {
    Pixel p = rec->At(e.x, e.y);
    EXPECT_NEAR(p.b, e.bgra.b, 1) << e.x << "," << e.y;
    EXPECT_NEAR(p.g, e.bgra.g, 1) << e.x << "," << e.y;
    EXPECT_NEAR(p.r, e.bgra.r, 1) << e.x << "," << e.y;
    EXPECT_NEAR(p.a, e.bgra.a, 1) << e.x << "," << e.y;
  }
}

TEST(Page, OpaqueModePaintsOnWhite) {
  auto rec = std::make_shared<Recorder>();
  PageOptions o = Options();
  o.transparent = false;
  auto page = Start(o, rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("opaque");
  page->LoadUri("file://" + WriteFile(dir, "boxes.html", kBoxes));
  ASSERT_TRUE(rec->WaitPixel(150, 120, {255, 0, 0, 255}));
  EXPECT_TRUE(rec->WaitPixel(300, 200, {255, 255, 255, 255})) << "white background";
  EXPECT_TRUE(rec->WaitPixel(50, 50, {127, 127, 255, 255})) << "half red over white";
}

TEST(Page, ResizeAndZoom) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("zoom");
  page->LoadUri("file://" + WriteFile(dir, "boxes.html", kBoxes));
  ASSERT_TRUE(rec->WaitPixel(150, 120, {255, 0, 0, 255}));
  page->SetSize(640, 360);
  ASSERT_TRUE(rec->WaitFor([&] { return rec->width == 640 && rec->height == 360; }));
  // Zoom takes the factor: at 2.0 the blue box covers 200..400 x 200..300.
  page->SetZoom(2.0);
  ASSERT_TRUE(rec->WaitPixel(350, 250, {255, 0, 0, 255}));
  EXPECT_TRUE(rec->WaitPixel(150, 120, {0, 0, 128, 128})) << "the half-red box grew to 200 x 200";
  page->SetZoom(1.0);
  EXPECT_TRUE(rec->WaitPixel(350, 250, {0, 0, 0, 0}));
}


// A page that changes every animation frame.
const char* kAnimated = R"HTML(<!doctype html><html><body style="margin:0">
<div id="d" style="width:100px;height:100px"></div>
<script>var n = 0; function step() { n++; document.getElementById('d').style.background =
'rgb(' + (n % 256) + ',0,0)'; requestAnimationFrame(step); } requestAnimationFrame(step);</script>
</body></html>)HTML";

TEST(Page, StaticPageExportsNothingMore) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("static");
  page->LoadUri("file://" + WriteFile(dir, "boxes.html", kBoxes));
  ASSERT_TRUE(rec->WaitPixel(150, 120, {255, 0, 0, 255}));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Finished("boxes.html"); }));
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(rec->m);
    before = rec->paints;
  }
  // A second of pulls lets any paint through; a static page has none.
  for (auto end = Clock::now() + 1s; Clock::now() < end;) {
    page->FrameTaken();
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_LE(rec->paints - before, 1) << "a static page paints again";
}

TEST(Page, PaintsArePacedByPullsAndRate) {
  auto rec = std::make_shared<Recorder>();
  PageOptions o = Options(160, 120);
  o.frameRate = 10;
  auto page = Start(o, rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("paced");
  page->LoadUri("file://" + WriteFile(dir, "anim.html", kAnimated));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->paints >= 3; }));

  auto countOver = [&](std::chrono::milliseconds span, bool pull) {
    int start;
    {
      std::lock_guard<std::mutex> lock(rec->m);
      start = rec->paints;
    }
    for (auto end = Clock::now() + span; Clock::now() < end;) {
      if (pull) page->FrameTaken();
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> lock(rec->m);
    return rec->paints - start;
  };
  // Nobody pulling: one paint per 300 ms at most.
  EXPECT_LE(countOver(1500ms, false), 1500 / 300 + 1);
  // Pulling all the time: the frame-rate timer (10 per second) holds them.
  int pulled = countOver(1500ms, true);
  EXPECT_LE(pulled, 15 + 1);
  EXPECT_GE(pulled, 3) << "pulls let paints through";
  // A higher rate lets more through.
  page->SetFrameRate(50);
  EXPECT_LE(countOver(1000ms, true), 50 + 1);
}

TEST(Page, TwoPagesAtOnce) {
  auto recA = std::make_shared<Recorder>(), recB = std::make_shared<Recorder>();
  auto a = Start(Options(), recA);
  auto b = Start(Options(200, 100), recB);
  ASSERT_TRUE(a && b);
  a->LoadHtml("<body style='margin:0;background:rgb(255,0,0)'></body>", "");
  b->LoadHtml("<body style='margin:0;background:rgb(0,0,255)'></body>", "");
  EXPECT_TRUE(recA->WaitPixel(10, 10, {0, 0, 255, 255}));
  EXPECT_TRUE(recB->WaitPixel(10, 10, {255, 0, 0, 255}));
  std::lock_guard<std::mutex> lock(recB->m);
  EXPECT_EQ(recB->width, 200);
  EXPECT_EQ(recB->height, 100);
  int pa = a->WebProcessId(), pb = b->WebProcessId();
  EXPECT_GT(pa, 0);
  EXPECT_NE(pa, pb) << "each page has web processes of its own";
}

TEST(Page, CloseEndsTheWebProcessAlsoMidLoad) {
  for (bool midLoad : {false, true}) {
    auto rec = std::make_shared<Recorder>();
    auto page = Start(Options(), rec);
    ASSERT_TRUE(page);
    std::string dir = test::MakeTempDir("close");
    // A page whose script keeps its web process busy for ever: it ends only
    // because the close ends it.
    page->LoadUri("file://" + WriteFile(dir, "busy.html", midLoad ? "<script>for (;;) {}</script>" : kBoxes));
    ASSERT_TRUE(rec->WaitFor([&] { return page->WebProcessId() > 0 && (midLoad || rec->Finished("busy.html")); }));
    const int pid = page->WebProcessId();
    EXPECT_TRUE(page->Close());
    // The wait is a guard against a hang, not a time limit (a loaded machine
    // takes a while to tear a killed process down).
    EXPECT_TRUE(ProcessEnds(pid, 20s)) << (midLoad ? "mid-load" : "loaded");
    EXPECT_TRUE(page->Closed());
    EXPECT_TRUE(page->Close()) << "a second close does nothing";
    page->LoadUri("file:///nothing") ;  // ignored after close
  }
}

TEST(Page, KilledWebProcessReloadsFiveTimesInARow) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("crash");
  page->LoadUri("file://" + WriteFile(dir, "boxes.html", kBoxes));
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(rec->WaitFor([&] { return page->WebProcessId() > 0; })) << k;
    const int pid = page->WebProcessId();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(rec->WaitFor([&] { return int(rec->crashes.size()) == k + 1; })) << k;
    std::lock_guard<std::mutex> lock(rec->m);
    EXPECT_EQ(rec->crashes.back(), k < 5) << "crash " << k + 1;
    if (k < 5) rec->pixels.assign(rec->pixels.size(), 0);
  }
  // The fifth reload painted the page again; the sixth crash left it.
  EXPECT_EQ(page->WebProcessId(), 0);
  // A load of the owner counts from 0 again.
  page->LoadUri("file://" + dir + "/boxes.html");
  EXPECT_TRUE(rec->WaitPixel(150, 120, {255, 0, 0, 255}));
}

// --- the page bridge ---------------------------------------------------------

TEST(Bridge, MessagesKeepTheirValues) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("messages");
  page->LoadUri("file://" + WriteFile(dir, "m.html", R"HTML(<script>
__SEND_MESSAGE__();
__SEND_MESSAGE__('types', true, 7, 2.5, 'it\'s', null, undefined, [true, [1.5]], {k: 'v', n: 3000000000},
                 4294967295, -0, function () {}, new Date(0) instanceof Date);
var many = ['many']; for (var i = 0; i < 64; i++) many.push(i);
try { __SEND_MESSAGE__.apply(null, many); } catch (e) { __SEND_MESSAGE__('refused', String(e)); }
var deep = 1; for (var i = 0; i < 16; i++) deep = [deep];
try { __SEND_MESSAGE__('deep', deep); } catch (e) { __SEND_MESSAGE__('refused', String(e)); }
try { __SEND_MESSAGE__('big', 'x'.repeat(1100000)); } catch (e) { __SEND_MESSAGE__('refused', String(e)); }
__K_REGISTER(function () {}); __K_REGISTER('f'); __K_REGISTER(function () {}, 2);
cef_plugin.put_event('chan', "it's", 5);
var p = cef_plugin.parse_parameters("event='frame' callback=\"it's\"");
__SEND_MESSAGE__('parsed', p['event'], p['callback']);
</script><iframe srcdoc="<script>__SEND_MESSAGE__('inner', 1)</script>"></iframe>)HTML"));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Message("inner") && rec->Message("parsed"); }));
  std::lock_guard<std::mutex> lock(rec->m);

  const auto& t = *rec->Message("types");
  ASSERT_EQ(t.size(), 13u);
  EXPECT_TRUE(t[1].kind == Value::Kind::Bool && t[1].b);
  EXPECT_TRUE(t[2].kind == Value::Kind::Int && t[2].i == 7);
  EXPECT_TRUE(t[3].kind == Value::Kind::Double && t[3].d == 2.5);
  EXPECT_TRUE(t[4].kind == Value::Kind::String && t[4].s == "it's");
  EXPECT_EQ(t[5].kind, Value::Kind::Null);
  EXPECT_EQ(t[6].kind, Value::Kind::Null) << "undefined";
  ASSERT_EQ(t[7].kind, Value::Kind::List);
  ASSERT_EQ(t[7].list.size(), 2u);
  EXPECT_TRUE(t[7].list[0].kind == Value::Kind::Bool);
  ASSERT_EQ(t[7].list[1].kind, Value::Kind::List);
  EXPECT_TRUE(t[7].list[1].list[0].kind == Value::Kind::Double && t[7].list[1].list[0].d == 1.5);
  ASSERT_EQ(t[8].kind, Value::Kind::Dict);
  ASSERT_EQ(t[8].dict.size(), 2u);
  EXPECT_EQ(t[8].dict[0].first, "k");
  EXPECT_EQ(t[8].dict[0].second.s, "v");
  EXPECT_TRUE(t[8].dict[1].second.kind == Value::Kind::Int && t[8].dict[1].second.i == 3000000000)
      << "one rule in dictionaries and lists";
  EXPECT_TRUE(t[9].kind == Value::Kind::Int && t[9].i == 4294967295) << "unsigned values keep their value";
  EXPECT_TRUE(t[10].kind == Value::Kind::Double && t[10].d == 0) << "-0 stays a double";
  EXPECT_EQ(t[11].kind, Value::Kind::Null) << "functions";

  int refused = 0;
  for (auto& args : rec->messages) {
    ASSERT_FALSE(args.empty()) << "a call without arguments sends nothing";
    if (args[0].s == "refused") {
      ++refused;
      EXPECT_NE(args[1].s.find("message refused"), std::string::npos) << args[1].s;
    }
    EXPECT_NE(args[0].s, "many");
    EXPECT_NE(args[0].s, "big");
  }
  EXPECT_EQ(refused, 3) << "65 arguments, 17 levels, over 1 MiB";
  EXPECT_FALSE(rec->Message("deep"));

  const auto& e = *rec->Message("put_event");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].s, "chan");
  EXPECT_EQ(e[2].s, "it's");
  EXPECT_EQ(e[3].i, 5);
  const auto& parsed = *rec->Message("parsed");
  EXPECT_EQ(parsed[1].s, "frame");
  EXPECT_EQ(parsed[2].s, "it's");
  EXPECT_TRUE(rec->Message("inner")) << "an inner frame reaches the owner like the main frame";
}

TEST(Bridge, JsInteropRoundTrips) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  page->LoadHtml("<script>var word = 'page';</script>", "file:///");
  ASSERT_TRUE(rec->WaitFor([&] { return page->WebProcessId() > 0 && !rec->loads.empty() &&
                                        rec->loads.back().first == LoadEvent::Finished; }));
  struct Case {
    const char* script;
    bool ok;
    const char* result;
  } cases[] = {
      {"'a' + 'b'", true, "ab"},
      {"word + \"\\n'\"", true, "page\n'"},
      {"42", true, ""},               // only string values come back
      {"throw new Error('x')", true, ""},
  };
  for (const Case& c : cases) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string result;
    page->Evaluate(c.script, [&](bool k, std::string r) {
      std::lock_guard<std::mutex> lock(m);
      done = true, ok = k, result = std::move(r);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return done; })) << c.script;
    EXPECT_EQ(ok, c.ok) << c.script;
    EXPECT_EQ(result, c.result) << c.script;
  }
}

std::vector<uint8_t> Utf16Body(const std::u16string& text) {
  std::vector<uint8_t> body = {0xFF, 0xFE};
  for (char16_t c : text) {
    body.push_back(uint8_t(c & 0xFF));
    body.push_back(uint8_t(c >> 8));
  }
  return body;
}

TEST(Bridge, PseudoHostAnswersEachRequestOnItsOwn) {
  auto rec = std::make_shared<Recorder>();
  std::mutex propsMutex;
  std::map<std::string, std::string> props = {{"a", "caf\xC3\xA9"}};
  std::vector<std::thread> late;
  std::mutex lateMutex;
  rec->bridge = [&](BridgeRequest& r) {
    if (r.segment() == "props") {
      const std::string* name = r.Find("name");
      const std::string* val = r.Find("val");
      if (!name) return r.Respond(404, "", {});
      if (val) {
        std::lock_guard<std::mutex> lock(propsMutex);
        props[*name] = *val;
        return r.Respond(200, "text/html", {});
      }
      if (name->rfind("slow", 0) == 0) {
        // Answered later from another thread, slowest first.
        int n = std::atoi(name->c_str() + 4);
        std::lock_guard<std::mutex> lock(lateMutex);
        late.emplace_back([r = std::move(r), n, v = *name]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(10 * (8 - n)));
          r.Respond(200, "text/html", Utf16Body(std::u16string(v.begin(), v.end())));
        });
        return;
      }
      std::lock_guard<std::mutex> lock(propsMutex);
      auto it = props.find(*name);
      if (it == props.end()) return r.Respond(404, "", {});
      return r.Respond(200, "text/html", Utf16Body(u"caf\u00e9"));
    }
    if (r.segment() == "data") {
      const uint8_t bgra[] = {10, 20, 30, 40, 50, 60, 70, 80};
      return r.Respond(200, "", ImageBlockBuild(bgra, 2, 1, 8));
    }
    r.Respond(404, "", {});
  };
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("host");
  page->LoadUri("file://" + WriteFile(dir, "h.html", R"HTML(<script>
__SEND_MESSAGE__('get', String(cef_plugin.props_get('a')), String(cef_plugin.props_get('missing')));
cef_plugin.props_set('b', 'x=y&z/%');
var answers = 0, got = [];
for (var i = 0; i < 8; i++) (function (i) {
  var x = new XMLHttpRequest();
  x.open('GET', ')HTML" + BridgeAddress() + R"HTML(/props?name=slow' + i, true);
  x.onload = function () { got[i] = x.responseText; if (++answers == 8) __SEND_MESSAGE__('concurrent', got.join(',')); };
  x.send();
})(i);
cef_plugin.set_on_image(function (name, image) {
  __SEND_MESSAGE__('image', name, image.width, image.height, Array.prototype.slice.call(image.data).join(','));
});
cef_plugin.request_image('pic');
var y = new XMLHttpRequest(); y.open('GET', ')HTML" + BridgeAddress() + "/props?name=" + std::string(5000, 'n') + R"HTML(', false); y.send();
__SEND_MESSAGE__('long', y.status);
</script>)HTML"));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Message("get") && rec->Message("concurrent") && rec->Message("image") &&
                                        rec->Message("long"); }));
  {
    std::lock_guard<std::mutex> lock(lateMutex);
    for (auto& t : late) t.join();
  }
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_EQ((*rec->Message("get"))[1].s, "caf\xC3\xA9") << "UTF-16 body read by its byte order mark";
  EXPECT_EQ((*rec->Message("get"))[2].s, "undefined") << "404 reads as undefined";
  EXPECT_EQ((*rec->Message("concurrent"))[1].s, "slow0,slow1,slow2,slow3,slow4,slow5,slow6,slow7");
  const auto& img = *rec->Message("image");
  EXPECT_EQ(img[1].s, "pic");
  EXPECT_EQ(img[2].i, 2);
  EXPECT_EQ(img[3].i, 1);
  EXPECT_EQ(img[4].s, "30,20,10,40,70,60,50,80");
  EXPECT_EQ((*rec->Message("long"))[1].i, 414) << "names over 4 KiB";
  std::lock_guard<std::mutex> plock(propsMutex);
  EXPECT_EQ(props["b"], "x=y&z/%") << "values survive encodeURIComponent";
}

TEST(Bridge, ConsoleDialogsAndLog) {
  auto rec = std::make_shared<Recorder>();
  PageOptions o = Options();
  std::string dir = test::MakeTempDir("console");
  o.logFile = dir + "/page.log";  // ephemeral: the extension takes the console lines itself
  auto page = Start(o, rec);
  ASSERT_TRUE(page);
  page->LoadUri("file://" + WriteFile(dir, "c.html", R"HTML(<script>
console.log('hello console');
alert('an alert');
var c = confirm('sure?');
__SEND_MESSAGE__('after', c);
</script>)HTML"));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Message("after") && !rec->console.empty(); }, 8000ms))
      << rec->messages.size() << " messages, " << rec->console.size() << " console lines, " << rec->dialogs.size()
      << " dialogs";
  {
    std::lock_guard<std::mutex> lock(rec->m);
    EXPECT_TRUE((*rec->Message("after"))[1].b) << "dialogs are answered at once, confirmed";
    ASSERT_EQ(rec->dialogs.size(), 2u);
    EXPECT_EQ(rec->dialogs[0].first, DialogKind::Alert);
    EXPECT_EQ(rec->dialogs[0].second, "an alert");
    EXPECT_EQ(rec->dialogs[1].first, DialogKind::Confirm);
    EXPECT_EQ(rec->console[0], "hello console");
  }
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Finished("c.html"); }));
  page->Close();
  std::ifstream log(o.logFile);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("load-started file://"), std::string::npos) << text;
  EXPECT_NE(text.find("load-finished file://"), std::string::npos) << text;
  EXPECT_NE(text.find("hello console"), std::string::npos) << text;
}

// --- input -------------------------------------------------------------------

const char* kInputPage = R"HTML(<!doctype html><html><body style="margin:0;height:3000px">
<input id="i" style="position:absolute;left:200px;top:10px;width:100px">
<script>
['mousedown', 'mouseup'].forEach(function (t) {
  window.addEventListener(t, function (e) { __SEND_MESSAGE__(t, e.button, e.clientX, e.clientY); });
});
window.addEventListener('keydown', function (e) { __SEND_MESSAGE__('keydown', e.key, e.code, e.shiftKey); });
document.getElementById('i').addEventListener('input', function (e) { __SEND_MESSAGE__('value', e.target.value); });
window.addEventListener('scroll', function () { __SEND_MESSAGE__('scroll', window.scrollY); });
</script></body></html>)HTML";

TEST(Input, LandsWhereMapped) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("input");
  page->LoadUri("file://" + WriteFile(dir, "in.html", kInputPage));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Finished("in.html") && rec->paints > 0; }));

  auto count = [&](const std::string& command, int button) {
    int n = 0;
    for (auto& a : rec->messages)
      if (a[0].s == command && a[1].i == button) ++n;
    return n;
  };
  page->MouseClick(30, 40, MouseButton::Left, false, 1, 0);
  page->MouseClick(30, 40, MouseButton::Left, true, 1, 0);
  ASSERT_TRUE(rec->WaitFor([&] { return count("mouseup", 0) == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec->m);
    const auto& down = *rec->Message("mousedown");
    EXPECT_EQ(down[1].i, 0);
    EXPECT_EQ(down[2].i, 30);
    EXPECT_EQ(down[3].i, 40);
  }
  // A right click, then a middle and a left click: the later ones still arrive.
  page->MouseClick(50, 60, MouseButton::Right, false, 1, 0);
  page->MouseClick(50, 60, MouseButton::Right, true, 1, 0);
  page->MouseClick(55, 65, MouseButton::Middle, false, 1, 0);
  page->MouseClick(55, 65, MouseButton::Middle, true, 1, 0);
  page->MouseClick(70, 80, MouseButton::Left, false, 1, 0);
  page->MouseClick(70, 80, MouseButton::Left, true, 1, 0);
  ASSERT_TRUE(rec->WaitFor([&] { return count("mousedown", 2) == 1 && count("mousedown", 1) == 1 && count("mouseup", 0) == 2; }));

  // Keys: click into the field, type a, B (shift) and a Char-only !.
  page->MouseClick(250, 20, MouseButton::Left, false, 1, 0);
  page->MouseClick(250, 20, MouseButton::Left, true, 1, 0);
  // WebKit queues pointer and key events apart: wait for the click to land.
  ASSERT_TRUE(rec->WaitFor([&] { return count("mouseup", 0) == 3; }));
  auto key = [&](int vk, char16_t ch, uint32_t flags) {
    KeyEvent e;
    e.flags = flags;
    e.windowsKeyCode = vk;
    e.character = ch;
    e.type = KeyEventType::RawKeyDown;
    page->Key(e);
    e.type = KeyEventType::Char;
    page->Key(e);
    e.type = KeyEventType::KeyUp;
    page->Key(e);
  };
  key('A', u'a', 0);
  key('B', u'B', kFlagShiftDown);
  KeyEvent bang;
  bang.type = KeyEventType::Char;
  bang.character = u'!';
  page->Key(bang);
  ASSERT_TRUE(rec->WaitFor([&] {
    for (auto& a : rec->messages)
      if (a[0].s == "value" && a[1].s == "aB!") return true;
    return false;
  }, 8000ms)) << [&] { std::string t; for (auto& a : rec->messages) { t += a[0].s; if (a.size() > 1 && a[1].kind == Value::Kind::String) t += "=" + a[1].s; t += " "; } return t; }();
  {
    std::lock_guard<std::mutex> lock(rec->m);
    for (auto& a : rec->messages)
      if (a[0].s == "keydown" && a[1].s == "B") {
        EXPECT_EQ(a[2].s, "KeyB");
        EXPECT_TRUE(a[3].b);
      }
  }

  // The wheel: a negative y (towards the user) scrolls the page down. WebKit
  // takes the first wheel event after a load for itself: turn it a few times.
  auto scrolled = [&] {
    for (auto& a : rec->messages)
      if (a[0].s == "scroll" && a[1].kind == Value::Kind::Int && a[1].i > 0) return true;
    return false;
  };
  bool done = false;
  for (int k = 0; k < 5 && !done; ++k) {
    page->MouseWheel(100, 100, 0, -120, 0);
    done = rec->WaitFor(scrolled, 3000ms);
  }
  EXPECT_TRUE(done);
}

// --- page audio ----------------------------------------------------------------

// A WAV file of 16-bit stereo at 48 kHz whose left channel counts the sample
// frames and whose right channel is the count negated.
std::string CounterWav(const std::string& dir, int frames) {
  return WriteFile(dir, "counter.wav", caldre::test::CounterWavBytes(frames));
}

const char* kAudioPage = R"HTML(<!doctype html><audio id="a" src="counter.wav"></audio><script>
var a = document.getElementById('a');
a.addEventListener('ended', function () { __SEND_MESSAGE__('ended'); });
a.addEventListener('error', function () { __SEND_MESSAGE__('error', String(a.error && a.error.code)); });
a.play().catch(function (e) { __SEND_MESSAGE__('error', String(e)); });
</script>)HTML";

TEST(Audio, PageAudioArrivesEverySampleOnce) {
  const int frames = 12000;  // a quarter of a second
  auto rec = std::make_shared<Recorder>();
  PageOptions o = Options();
  o.muteAudio = false;
  auto page = Start(o, rec);
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("audio");
  CounterWav(dir, frames);
  page->LoadUri("file://" + WriteFile(dir, "a.html", kAudioPage));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Message("ended") || rec->Message("error"); }));
  std::lock_guard<std::mutex> lock(rec->m);
  ASSERT_FALSE(rec->Message("error")) << (*rec->Message("error"))[1].s;
  ASSERT_GT(rec->audioBlocks, 0) << "WebKit did not choose the page-audio element";
  EXPECT_EQ(rec->audioRate, 48000u);
  EXPECT_EQ(rec->audioChannels, 2);
  // The counter, every sample frame once and in order (silence may come before or after).
  const auto& s = rec->samples;
  size_t first = 0;
  while (first + 1 < s.size() && !(s[first] == 0 && s[first + 2] == 1)) first += 2;
  ASSERT_LT(first + 2 * size_t(frames), s.size() + 1) << "samples missing: " << s.size() / 2 << " frames";
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(s[first + 2 * i], int16_t(i)) << "frame " << i;
    ASSERT_EQ(s[first + 2 * i + 1], int16_t(-i)) << "frame " << i;
  }
}

TEST(Audio, MutedPageSendsNone) {
  auto rec = std::make_shared<Recorder>();
  auto page = Start(Options(), rec);  // muted by default
  ASSERT_TRUE(page);
  std::string dir = test::MakeTempDir("muted");
  CounterWav(dir, 4800);
  page->LoadUri("file://" + WriteFile(dir, "a.html", kAudioPage));
  ASSERT_TRUE(rec->WaitFor([&] { return rec->Message("ended") || rec->Message("error"); }));
  std::lock_guard<std::mutex> lock(rec->m);
  EXPECT_FALSE(rec->Message("error"));
  EXPECT_EQ(rec->audioBlocks, 0);
}

}  // namespace
}  // namespace caldre::browser
