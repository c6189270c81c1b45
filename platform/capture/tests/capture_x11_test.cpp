// The connection, the window list, window rectangles and monitors of the
// capture layer against a private Xvfb laid out by the tests' own client.
// The cases name only the fields of a window that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "capture/windowlist.h"
#include "capture/x11.h"
#include "pulseserver.h"
#include "x11client.h"
#include "xvfbserver.h"

namespace caldre::capture {
namespace {

using test::TestClient;
using test::WindowSpec;

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new caldre::test::XvfbServer(3840, 1080);
    ASSERT_TRUE(server_->Started()) << server_->Error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::unique_ptr<Connection> Connect() {
    std::unique_ptr<Connection> c;
    EXPECT_EQ(Connection::Open(server_->Display().c_str(), 5000, &c), S_OK);
    return c;
  }
  static caldre::test::XvfbServer* server_;
};
caldre::test::XvfbServer* X11Test::server_ = nullptr;

TEST(DisplayText, Parses) {
  struct Case {
    const char* text;
    bool ok;
    const char* path;
    const char* host;
    int port, screen;
  } cases[] = {
      {":0", true, "/tmp/.X11-unix/X0", "", 0, 0},
      {":12.1", true, "/tmp/.X11-unix/X12", "", 0, 1},
      {"unix:3", true, "/tmp/.X11-unix/X3", "", 0, 0},
      {"localhost:2.0", true, "", "localhost", 6002, 0},
      {"[::1]:1", true, "", "::1", 6001, 0},
      {"/run/x/sock", true, "/run/x/sock", "", 0, 0},
      {"", false, "", "", 0, 0},
      {"none", false, "", "", 0, 0},
      {":x", false, "", "", 0, 0},
      {":1.y", false, "", "", 0, 0},
      {"host:99999", false, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    DisplayAddress a;
    ASSERT_EQ(ParseDisplay(c.text, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.socketPath, c.path) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.screen, c.screen) << c.text;
  }
}

TEST(Connect, SilentServerTimesOut) {
  // A socket that accepts into its backlog and never answers: the set-up
  // would block forever; the connect gives up at its time-out.
  caldre::test::SilentSocket silent;
  ASSERT_TRUE(silent.Listening());
  std::unique_ptr<Connection> c;
  EXPECT_EQ(Connection::Open(silent.Address().substr(5).c_str(), 300, &c), kErrTimeout);
  EXPECT_EQ(c, nullptr);
}

TEST(Connect, NoServer) {
  std::unique_ptr<Connection> c;
  EXPECT_EQ(Connection::Open("/nonexistent/socket", 1000, &c), kErrNoDisplay);
  EXPECT_EQ(Connection::Open("garbage", 1000, &c), kErrNoDisplay);
}

TEST_F(X11Test, TheDisplayComesFromTheEnvironment) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", server_->Display().c_str(), 1);
  std::unique_ptr<Connection> c;
  EXPECT_EQ(Connection::Open(nullptr, 5000, &c), S_OK);
  EXPECT_NE(c, nullptr);
  ::unsetenv("DISPLAY");
  EXPECT_EQ(Connection::Open(nullptr, 5000, &c), kErrNoDisplay);
  EXPECT_EQ(c, nullptr);
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(X11Test, ConnectsAndBreaksWithTheServer) {
  caldre::test::XvfbServer own(640, 480);
  ASSERT_TRUE(own.Started()) << own.Error();
  std::unique_ptr<Connection> c;
  ASSERT_EQ(Connection::Open(own.Display().c_str(), 5000, &c), S_OK);
  EXPECT_EQ(c->screen()->width_in_pixels, 640);
  RECT r;
  EXPECT_EQ(WindowRect(*c, c->root(), &r), S_OK);
  EXPECT_EQ(r.right, 640);

  // A hung server: replies time out instead of blocking.
  own.Stop();
  EXPECT_EQ(WindowRect(*c, c->root(), &r), kErrTimeout);
  own.Continue();
  // A killed one: the connection reports it, no signal ends the process.
  own.Kill();
  EXPECT_EQ(WindowRect(*c, c->root(), &r), kErrNoDisplay);
  EXPECT_TRUE(c->Broken());
  std::vector<CapturableWindow> list;
  EXPECT_EQ(EnumerateWindows(*c, &list), kErrNoDisplay);
}

TEST(Titles, AreCleaned) {
  struct Case {
    std::string bytes;
    bool latin1;
    std::u16string want;
  } cases[] = {
      {"Editor", false, u"Editor"},
      {"caf\xC3\xA9", false, u"caf\u00E9"},
      {"caf\xE9", true, u"caf\u00E9"},
      {"bad \xC3(", false, u"bad \uFFFD("},
      {"a\nb\tc\x7F", false, u"a\\x0Ab\\x09c\\x7F"},
      {"\xC2\x85", false, u"\\x85"},
      {"", false, u""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanTitle(c.bytes, c.latin1), c.want) << c.bytes;
  // Cut at 127 units, never inside a surrogate pair.
  EXPECT_EQ(CleanTitle(std::string(300, 'x'), false).size(), kMaxNameUnits);
  std::string emoji = std::string(126, 'x') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(CleanTitle(emoji, false), std::u16string(126, u'x'));
  EXPECT_EQ(CleanTitle(std::string(125, 'x') + "\x01", false), std::u16string(125, u'x'));
}

TEST_F(X11Test, WindowListFilters) {
  TestClient client(server_->Display());
  ASSERT_TRUE(client.Ok());
  struct Case {
    WindowSpec spec;
    bool offered;
  } cases[] = {
      {{.x = 10, .y = 10, .title = "W1 main", .quadrants = true}, true},
      {{.width = 210, .height = 210, .title = "exactly 210"}, true},
      {{.width = 209, .height = 800, .title = "too narrow"}, false},
      {{.width = 800, .height = 209, .title = "too low"}, false},
      {{.title = ""}, false},
      {{.title = "legacy name", .netWmName = false}, true},
      {{.title = "override", .overrideRedirect = true}, false},
      {{.title = "unmapped", .map = false}, false},
      {{.title = "utility", .type = "_NET_WM_WINDOW_TYPE_UTILITY"}, false},
      {{.title = "dock", .type = "_NET_WM_WINDOW_TYPE_DOCK"}, false},
      {{.title = "splash", .type = "_NET_WM_WINDOW_TYPE_SPLASH"}, false},
      {{.title = "normal type", .type = "_NET_WM_WINDOW_TYPE_NORMAL"}, true},
      {{.title = "hidden", .hidden = true}, false},
      {{.title = "Task View"}, true},
      {{.title = "bad \xC3( and\ttab"}, true},
  };
  std::vector<xcb_window_t> made;
  for (auto& c : cases) made.push_back(client.Create(c.spec));

  auto conn = Connect();
  std::vector<CapturableWindow> list;
  ASSERT_EQ(EnumerateWindows(*conn, &list), S_OK);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string exe(self, static_cast<size_t>(n));
  exe = exe.substr(exe.rfind('/') + 1);
  for (size_t i = 0; i < made.size(); ++i) {
    auto it = std::find_if(list.begin(), list.end(), [&](const CapturableWindow& w) { return w.window == made[i]; });
    ASSERT_EQ(it != list.end(), cases[i].offered) << cases[i].spec.title;
    if (it == list.end()) continue;
    EXPECT_EQ(it->title, CleanTitle(cases[i].spec.title, !cases[i].spec.netWmName));
    EXPECT_EQ(it->process, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(it->executable, caldre::Utf8ToUtf16(exe));
  }
  // Stacking order: the order of creation.
  auto first = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.window == made[0]; });
  auto second = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.window == made[1]; });
  EXPECT_LT(first, second);
  for (xcb_window_t w : made) client.Destroy(w);
  ASSERT_EQ(EnumerateWindows(*conn, &list), S_OK);
  for (xcb_window_t w : made)
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](auto& r) { return r.window == w; }));
}

TEST_F(X11Test, WindowManagerListWins) {
  TestClient client(server_->Display());
  xcb_window_t listed = client.Create({.title = "listed"});
  xcb_window_t unlisted = client.Create({.title = "not in the manager's list"});
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(client.get(), xcb_intern_atom(client.get(), 0, 16, "_NET_CLIENT_LIST"), nullptr);
  xcb_change_property(client.get(), XCB_PROP_MODE_REPLACE, client.root(), a->atom, XCB_ATOM_WINDOW, 32, 1, &listed);
  client.Sync();
  auto conn = Connect();
  std::vector<CapturableWindow> list;
  ASSERT_EQ(EnumerateWindows(*conn, &list), S_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].window, listed);
  xcb_delete_property(client.get(), client.root(), a->atom);
  free(a);
  client.Destroy(listed);
  client.Destroy(unlisted);
}

TEST_F(X11Test, WindowRectangles) {
  TestClient client(server_->Display());
  xcb_window_t w = client.Create({.x = 100, .y = 50, .width = 400, .height = 300, .title = "rect"});
  auto conn = Connect();
  RECT r;
  ASSERT_EQ(WindowRect(*conn, w, &r), S_OK);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right, 500);
  EXPECT_EQ(r.bottom, 350);
  client.Destroy(w);
  EXPECT_EQ(WindowRect(*conn, w, &r), kErrNoWindow);
  EXPECT_EQ(WindowRect(*conn, 0x12345, &r), kErrNoWindow);
}

TEST_F(X11Test, MonitorsAndTheirBounds) {
  TestClient client(server_->Display());
  client.SetMonitors({RECT{0, 0, 1920, 1080}, RECT{1920, 0, 3840, 1080}});
  auto conn = Connect();
  std::vector<Monitor> monitors;
  ASSERT_EQ(Monitors(*conn, &monitors), S_OK);
  // Ours beside the server's own monitor of its one output.
  auto second = std::find_if(monitors.begin(), monitors.end(), [](auto& m) { return m.name == "TEST-1"; });
  ASSERT_NE(second, monitors.end());
  EXPECT_EQ(second->rect.left, 1920);
  EXPECT_EQ(second->rect.right, 3840);
  EXPECT_FALSE(second->primary);

  RECT bounds{0, 0, 0, 0};
  EXPECT_EQ(OutputsBoundsGet(*conn, &bounds), monitors.size());
  EXPECT_EQ(bounds.right, 3840);
  EXPECT_EQ(bounds.bottom, 1080);
  EXPECT_EQ(OutputsBoundsGet(*conn, nullptr), monitors.size());

  // The union keeps its start: the rectangle is only ever extended.
  struct Case {
    std::vector<RECT> outputs;
    RECT start, want;
    unsigned count;
  } cases[] = {
      {{{1920, 0, 3840, 1080}}, {0, 0, 0, 0}, {0, 0, 3840, 1080}, 1},
      {{{-1920, 0, 0, 1080}, {0, 0, 2560, 1440}}, {0, 0, 0, 0}, {-1920, 0, 2560, 1440}, 2},
      {{}, {5, 5, 6, 6}, {5, 5, 6, 6}, 0},
  };
  for (auto& c : cases) {
    std::vector<Monitor> list;
    for (auto& r : c.outputs) list.push_back(Monitor{r, "", false});
    RECT b = c.start;
    EXPECT_EQ(OutputsBoundsUnion(list, &b), c.count);
    EXPECT_EQ(b.left, c.want.left);
    EXPECT_EQ(b.top, c.want.top);
    EXPECT_EQ(b.right, c.want.right);
    EXPECT_EQ(b.bottom, c.want.bottom);
  }
}

}  // namespace
}  // namespace caldre::capture
