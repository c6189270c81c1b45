// The OverlayHTML commands in process over loopback, against the real HTML
// overlay module (found through the manifest beside this program). The
// classes this build does not serve yet are registered inside the test:
// playlists and mixers (object_fixtures.h) and the overlay's browser object,
// a page that records what reaches it. Waits are recorded and return at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <regex>
#include <thread>

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/browser.h>
#include <typelib/classes.h>
#include <typelib/plugins.h>
#include <win32/text.h>

#include "classfactory.h"
#include "object_fixtures.h"
#include "propsstub.h"
#include "server_fixture.h"

namespace caldre::host {
namespace {

using test::FixtureWorld;
using test::LineClient;

// What reached the pages, in order ("html:<p>hi</p>", "js:go()", "close"),
// and the answers a test scripts for them.
class PageRecord {
 public:
  void Note(const std::string& call) {
    std::lock_guard g(lock_);
    calls_.push_back(call);
    changed_.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // Waits until `call` has arrived (page loads run on a thread of their own).
  bool WaitFor(const std::string& call) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, test::kDeadline,
                             [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  HRESULT Answer(const std::string& operation) {
    std::lock_guard g(lock_);
    auto it = answers_.find(operation);
    return it == answers_.end() ? S_OK : it->second;
  }
  void SetAnswer(const std::string& operation, HRESULT hr) {
    std::lock_guard g(lock_);
    answers_[operation] = hr;
  }
  void Reset() {
    std::lock_guard g(lock_);
    calls_.clear();
    answers_.clear();
    made = 0;
  }
  std::atomic<int> made{0};

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, HRESULT> answers_;
};

PageRecord& Pages() {
  static PageRecord record;
  return record;
}

std::string Utf8(BSTR text) { return Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text))); }

// The overlay's browser object in the place of the page engine's class: its
// page operations are recorded; its properties are a plain store (the
// overlay copies its own into it and routes every property call to it while
// it exists). It keeps no reference to the overlay.
class ATL_NO_VTABLE PageFixture : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKXBrowser,
                                  public IKCallback,
                                  public caldre::test::PropsNotImplemented<IKProps>,
                                  public caldre::test::PropsNotImplemented<IKXProps> {
 public:
  BEGIN_COM_MAP(PageFixture)
  COM_INTERFACE_ENTRY(IKXBrowser)
  COM_INTERFACE_ENTRY(IKCallback)
  COM_INTERFACE_ENTRY(IKProps)
  COM_INTERFACE_ENTRY(IKXProps)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    ++Pages().made;
    return S_OK;
  }

  STDMETHODIMP BrowserPageLoad(BSTR url) override { return Record("load", url); }
  STDMETHODIMP BrowserHtmlDisplay(BSTR html) override { return Record("html", html); }
  STDMETHODIMP BrowserCSSSet(BSTR css) override { return Record("css", css); }
  STDMETHODIMP BrowserJavascriptExecute(BSTR script) override { return Record("js", script); }
  STDMETHODIMP BrowserClose() override {
    Pages().Note("close");
    return S_OK;
  }
  STDMETHODIMP BrowserCommand(eKXBrowserCommand, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP BrowserMouseClick(const KX_MOUSE_EVENT*, eKXMouseButtons, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP BrowserMouseMove(const KX_MOUSE_EVENT*, INT) override { return E_NOTIMPL; }
  STDMETHODIMP BrowserMouseWheel(const KX_MOUSE_EVENT*, INT, INT) override { return E_NOTIMPL; }
  STDMETHODIMP BrowserKeyEvent(const KX_KEY_EVENT*) override { return E_NOTIMPL; }

  STDMETHODIMP OnEvent(LONGLONG, BSTR, BSTR name, BSTR, IUnknown* object) override {
    if (Utf8(name) == "_set_plugin_interface_") Pages().Note(object ? "plugin:set" : "plugin:cleared");
    return S_OK;
  }
  STDMETHODIMP OnFrame(LONGLONG, BSTR, IUnknown*) override { return S_OK; }

  // Both property interfaces (the same slots).
  STDMETHODIMP PropsSet(BSTR name, BSTR value) override {
    std::lock_guard g(lock_);
    props_[Utf8(name)] = Utf8(value);
    return S_OK;
  }
  STDMETHODIMP PropsGet(BSTR name, BSTR* value) override {
    *value = nullptr;
    std::lock_guard g(lock_);
    auto it = props_.find(Utf8(name));
    if (it == props_.end()) return S_FALSE;
    *value = BstrFromUtf8(it->second).Detach();
    return S_OK;
  }

 private:
  HRESULT Record(const std::string& operation, BSTR text) {
    Pages().Note(operation + ":" + Utf8(text));
    return Pages().Answer(operation);
  }
  std::mutex lock_;
  std::map<std::string, std::string> props_;
};

class OverlayCommands : public test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Pages().Reset();
    // The recording page stands in for the module's own browser object:
    // overlays made here default to making theirs in this process, where
    // the class registered below comes first.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Korvane\\HTMLOverlay", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const OLECHAR inProcess[] = u"false";
    RegSetValueExW(key, u"external_process", 0, REG_SZ, reinterpret_cast<const BYTE*>(inProcess), sizeof inProcess);
    RegCloseKey(key);
    ASSERT_TRUE(SUCCEEDED(CoRegisterClassObject(CLSID_CoCEFObject, &pageClass_, CLSCTX_INPROC_SERVER,
                                                REGCLS_MULTIPLEUSE, &pageCookie_)));
    world_ = std::make_unique<FixtureWorld>(std::set<std::string>{"KXOverlayHTML"});
  }
  void TearDown() override {
    StopServer();
    world_.reset();
    CoRevokeClassObject(pageCookie_);
    ServerTest::TearDown();
  }

  // Asks each request and compares its reply.
  void AskAll(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [request, reply] : cases) EXPECT_EQ(Ask(request), reply) << request;
  }
  CComPtr<IUnknown> Overlay(int32_t id) { return server_->Tables().GetObject(ObjectKind::kOverlayHTML, id); }

  caldre::test::FunctionClassFactory pageClass_{&caldre::test::ComObjectMake<PageFixture>};
  DWORD pageCookie_ = 0;
  std::unique_ptr<FixtureWorld> world_;
};

TEST_F(OverlayCommands, PlacementAndVisibilityAreReadBack) {
  Start();
  AskAll({
      {"OverlayHTMLCreate", "600 0"},
      {"OverlayHTMLCreate", "600 1"},
      // The overlay's own defaults.
      {"OverlayHTMLPropGet ID=0 Key=dst.alpha", "600 100%"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x", "600 0.0%"},
      {"OverlayHTMLSetPosition ID=0 PosX=10 PosY=20%25", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x", "600 10"},
      {"OverlayHTMLPropGet ID=0 Key=dst.y", "600 20%"},
      {"OverlayHTMLSetSize ID=0 SizeX=50%25 SizeY=240", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.w", "600 50%"},
      {"OverlayHTMLPropGet ID=0 Key=dst.h", "600 240"},
      {"OverlayHTMLShow ID=0", "600"},
      {"OverlayHTMLHide ID=0", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.alpha", "600 0"},
      {"OverlayHTMLShow ID=0", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.alpha", "600 100%"},
      {"OverlayHTMLPropSet ID=1 Key=zoom Value=150%25", "600"},
      {"OverlayHTMLPropGet ID=1 Key=zoom", "600 150%"},
      // Each overlay has its own.
      {"OverlayHTMLPropGet ID=0 Key=zoom", "600 100%"},
      {"OverlayHTMLPropGet ID=1 Key=dst.x", "600 0.0%"},
      {"OverlayHTMLPropGet ID=0 Key=no.such.key", "600"},
      // A request refused for its parameters changes nothing.
      {"OverlayHTMLSetPosition ID=0 PosX=99 PosY=%zz", "500 Invalid URL encoded character (%zz) at position 0"},
      {"OverlayHTMLSetSize ID=0 SizeX=%4", "500 Error decoding URL style (%XX) encoded string at position 0"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x", "600 10"},
      {"OverlayHTMLPropGet ID=0 Key=dst.w", "600 50%"},
      // An empty Key goes to the overlay as it is: with a value, an attribute
      // list; without, the overlay refuses it.
      {"OverlayHTMLPropSet ID=1 Key= Value=dst.x%3D%2233%22%20zoom%3D%22200%25%22", "600"},
      {"OverlayHTMLPropGet ID=1 Key=dst.x", "600 33"},
      {"OverlayHTMLPropGet ID=1 Key=zoom", "600 200%"},
      {"OverlayHTMLPropSet ID=1 Key= Value=", "500 PropsSet failed: The parameter is incorrect (0x80070057)"},
      {"OverlayHTMLPropSet ID=1 Key=a::b Value=c%20d", "600"},
      {"OverlayHTMLPropGet ID=1 Key=a::b", "600 c d"},
  });
  // Without a Key the whole tree is read, its lines as continuation lines.
  const std::string tree = Ask("OverlayHTMLPropGet ID=1 Key=");
  EXPECT_EQ(tree.rfind("600-<k-props dst.x='33' ", 0), 0u) << tree;
  EXPECT_NE(tree.find("zoom='200%'"), std::string::npos) << tree;
  EXPECT_NE(tree.find("|600-\t<a b='c d'/>|600 </k-props>"), std::string::npos) << tree;
  // Only the creations waited; placement made no page.
  EXPECT_EQ(TakeWaits(), (std::vector<int>{100, 100}));
  EXPECT_EQ(Pages().made.load(), 0);
  // Every command logs its request line first.
  const std::string log = Log();
  for (const char* line : {"OverlayHTMLCreate", "OverlayHTMLSetPosition ID=0 PosX=10 PosY=20%25",
                           "OverlayHTMLSetSize ID=0 SizeX=50%25 SizeY=240", "OverlayHTMLShow ID=0",
                           "OverlayHTMLHide ID=0", "OverlayHTMLPropSet ID=1 Key=zoom Value=150%25",
                           "OverlayHTMLPropGet ID=0 Key=dst.alpha", "OverlayHTMLSetPosition ID=0 PosX=99 PosY=%zz"})
    EXPECT_NE(log.find(std::string(": ") + line + "\r\n"), std::string::npos) << line;
}

TEST_F(OverlayCommands, PagesHtmlAndScriptsReachThePage) {
  Start();
  ASSERT_EQ(Ask("OverlayHTMLCreate"), "600 0");
  // No page yet: a script has nowhere to run, and asking makes none.
  const std::string noPage = "500 BrowserJavascriptExecute failed: The library, drive, or media pool is empty (0x800710D2)";
  AskAll({
      {"OverlayHTMLCall ID=0 Call=go()", noPage},
      {"OverlayHTMLCallFile ID=0 Call=f('%2560') Item=a.html", noPage},
  });
  EXPECT_EQ(Pages().made.load(), 0);

  struct Case {
    const char* request;
    const char* reply;
    std::vector<std::string> reached;  // what the page saw, in order
  } cases[] = {
      // HTML text makes the page, which gets the overlay and the text.
      {"OverlayHTMLItemSet ID=0 Item=%3Cp%3Ehi%3C%2Fp%3E", "600", {"plugin:set", "html:<p>hi</p>"}},
      {"OverlayHTMLCall ID=0 Call=go(%22x%22)", "600", {"js:go(\"x\")"}},
      {"OverlayHTMLCall ID=0 Call=", "600", {}},  // an empty Call does nothing
      {"OverlayHTMLCall ID=0", "600", {}},
      // CallFile: "%60" (sent as %2560) becomes the Item, backslashes doubled.
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560') Item=C:%5Cpages%5Ca.html", "600",
       {"js:loadPage('C:\\\\pages\\\\a.html')"}},
      // The Item stays text inside the script's string.
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560') Item=O'Brien.html", "600", {"js:loadPage('O\\'Brien.html')"}},
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560') Item=a'%29%3Balert(1)%3B%2F%2F", "600",
       {"js:loadPage('a\\');alert(1);//')"}},
      {"OverlayHTMLCallFile ID=0 Call=loadPage(%22%2560%22) Item=two%0D%0Alines%E2%80%A8.html", "600",
       {"js:loadPage(\"two\\r\\nlines\\u2028.html\")"}},
      {"OverlayHTMLCallFile ID=0 Call=a%5Cb(%2560,%2560) Item=x", "600", {"js:a\\\\b(x,x)"}},
      {"OverlayHTMLCallFile ID=0 Call=plain() Item=x", "600", {"js:plain()"}},
      // Without Call or Item nothing is called.
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560')", "600", {}},
      {"OverlayHTMLCallFile ID=0 Item=a.html", "600", {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Ask(k.request), k.reply) << k.request;
    EXPECT_EQ(Pages().Take(), k.reached) << k.request;
  }
  EXPECT_EQ(Pages().made.load(), 1);

  // A page load runs on a thread of the overlay's own; the reply comes first.
  EXPECT_EQ(Ask("OverlayHTMLItemLoad ID=0 Item=file%3A%2F%2F%2Fpages%2Fa%20b.html"), "600");
  EXPECT_TRUE(Pages().WaitFor("load:file:///pages/a b.html"));
  Pages().Take();

  // The page's failures are errors, never success.
  Pages().SetAnswer("html", E_ACCESSDENIED);
  Pages().SetAnswer("js", E_INVALIDARG);
  AskAll({
      {"OverlayHTMLItemSet ID=0 Item=x", "500 BrowserHtmlDisplay failed: Access is denied (0x80070005)"},
      {"OverlayHTMLCall ID=0 Call=x()", "500 BrowserJavascriptExecute failed: The parameter is incorrect (0x80070057)"},
      {"OverlayHTMLCallFile ID=0 Call=f(%2560) Item=y",
       "500 BrowserJavascriptExecute failed: The parameter is incorrect (0x80070057)"},
  });
  Pages().Take();

  // ItemDelete hides the page and closes it; the value stays with the overlay.
  EXPECT_EQ(Ask("OverlayHTMLItemDelete ID=0"), "600");
  EXPECT_EQ(Pages().Take(), (std::vector<std::string>{"plugin:cleared", "close"}));
  EXPECT_EQ(Ask("OverlayHTMLPropGet ID=0 Key=dst.alpha"), "600 0");
  EXPECT_EQ(Ask("OverlayHTMLItemDelete ID=0"), "600");  // no page: nothing to close
  EXPECT_EQ(Pages().Take(), std::vector<std::string>{});
  EXPECT_EQ(Ask("OverlayHTMLCall ID=0 Call=go()"), noPage);

  // Close: the overlay closes its page; its entry stays and still answers.
  Pages().SetAnswer("html", S_OK);
  ASSERT_EQ(Ask("OverlayHTMLItemSet ID=0 Item=again"), "600");
  Pages().Take();
  EXPECT_EQ(Ask("OverlayHTMLClose ID=0"), "600");
  EXPECT_EQ(Pages().Take(), (std::vector<std::string>{"plugin:cleared", "close"}));
  EXPECT_EQ(Ask("OverlayHTMLClose ID=0"), "600");
  EXPECT_EQ(Ask("OverlayHTMLPropGet ID=0 Key=dst.alpha"), "600 0");
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kOverlayHTML), 1);
  EXPECT_TRUE(TakeWaits() == std::vector<int>{100});

  // Every command but OverlayHTMLCall logs its request line.
  const std::string log = Log();
  EXPECT_FALSE(std::regex_search(log, std::regex(R"(\d: OverlayHTMLCall )"))) << log;
  for (const char* line : {"OverlayHTMLItemSet ID=0 Item=%3Cp%3Ehi%3C%2Fp%3E",
                           "OverlayHTMLCallFile ID=0 Call=loadPage('%2560')", "OverlayHTMLCallFile ID=0 Item=a.html",
                           "OverlayHTMLItemLoad ID=0 Item=file%3A%2F%2F%2Fpages%2Fa%20b.html",
                           "OverlayHTMLItemDelete ID=0", "OverlayHTMLClose ID=0"})
    EXPECT_NE(log.find(std::string(": ") + line + "\r\n"), std::string::npos) << line;
}

TEST_F(OverlayCommands, StartPlaylistAndMixerAttachTheOverlay) {
  Start();
  AskAll({{"PlaylistCreate", "600 0"}, {"MixerCreate", "600 0"}, {"OverlayHTMLCreate", "600 0"}});
  TakeWaits();
  AskAll({
      {"OverlayHTMLStartPlaylist ID=0 TargetID=0", "600"},
      {"OverlayHTMLStartMixer ID=0 TargetID=0", "600"},
      {"OverlayHTMLStartMixer ID=0 TargetID=0", "600"},  // twice: added twice
  });
  EXPECT_EQ(TakeWaits(), (std::vector<int>{200, 200, 200}));
  auto playlist = world_->Made("KPlaylist").at(0);
  auto mixer = world_->Made("KMixer").at(0);
  ASSERT_EQ(playlist->Plugins().size(), 1u);
  ASSERT_EQ(mixer->Plugins().size(), 2u);
  for (auto& [plugin, data] : playlist->Plugins()) {
    EXPECT_TRUE(plugin.IsEqualObject(Overlay(0)));
    EXPECT_EQ(data, 0);
    // The chain gets the real overlay, a plug-in.
    CComPtr<IKPlugin> asPlugin;
    EXPECT_EQ(plugin->QueryInterface(__uuidof(IKPlugin), reinterpret_cast<void**>(&asPlugin)), S_OK);
  }
  world_->Class("KMixer").answers["PluginsAdd"] = E_ACCESSDENIED;
  AskAll({
      {"OverlayHTMLStartMixer ID=0 TargetID=0", "500 PluginsAdd failed: Access is denied (0x80070005)"},
      {"OverlayHTMLStartPlaylist ID=0 TargetID=1", "500 No Playlist with that TargetID"},
      {"OverlayHTMLStartPlaylist ID=0", "500 No Playlist with that TargetID"},
      {"OverlayHTMLStartMixer ID=0 TargetID=$FFFFFFFF", "500 No Mixer with that TargetID"},
      {"OverlayHTMLStartPlaylist ID=1 TargetID=0", "500 No OverlayHTML with that ID"},
  });
  EXPECT_EQ(playlist->Plugins().size(), 1u);
  EXPECT_TRUE(TakeWaits().empty());
}

TEST_F(OverlayCommands, BadIdsAndNamesAreRefusedAndChangeNothing) {
  Start();
  ASSERT_EQ(Ask("OverlayHTMLCreate"), "600 0");
  const char* commands[] = {
      "OverlayHTMLClose",
      "OverlayHTMLPropSet Key=dst.alpha Value=0",
      "OverlayHTMLPropGet Key=dst.alpha",
      "OverlayHTMLStartPlaylist TargetID=0",
      "OverlayHTMLStartMixer TargetID=0",
      "OverlayHTMLItemLoad Item=a.html",
      "OverlayHTMLItemSet Item=x",
      "OverlayHTMLItemDelete",
      "OverlayHTMLShow",
      "OverlayHTMLHide",
      "OverlayHTMLSetPosition PosX=1 PosY=2",
      "OverlayHTMLSetSize SizeX=1 SizeY=2",
      "OverlayHTMLCall Call=go()",
      "OverlayHTMLCallFile Call=f(%2560) Item=x",
  };
  const char* ids[] = {"", " ID=", " ID=abc", " ID=-1", " ID=1", " ID=2147483647", " ID=$FFFFFFFF",
                       " ID=$80000000", " ID=99999999999", " ID=1.5", " ID=0%00", " ID=%000"};
  for (const char* command : commands)
    for (const char* id : ids) {
      std::string request = command;
      request.insert(request.find(' ') == std::string::npos ? request.size() : request.find(' '), id);
      const bool nul = std::string(id).find("%00") != std::string::npos;
      EXPECT_EQ(Ask(request), nul ? "500 Parameter \"ID\" holds a NUL character" : "500 No OverlayHTML with that ID")
          << request;
    }
  // A key holding a NUL names no property ("dst.alpha%00x" is not "dst.alpha").
  AskAll({{"OverlayHTMLPropSet ID=0 Key=dst.alpha%00x Value=0", "500 Parameter \"Key\" holds a NUL character"},
          {"OverlayHTMLPropSet ID=0 Key=%00 Value=dst.alpha%3D0", "500 Parameter \"Key\" holds a NUL character"},
          {"OverlayHTMLPropGet ID=0 Key=dst.alpha%00x", "500 Parameter \"Key\" holds a NUL character"}});
  // Nothing changed; the connection stays open.
  EXPECT_EQ(Ask("OverlayHTMLPropGet ID=0 Key=dst.alpha"), "600 100%");
  EXPECT_EQ(Pages().made.load(), 0);
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kOverlayHTML), 1);
  EXPECT_EQ(client_->Ask("test"), "600");
}

// Eight clients drive overlays of their own at once.
TEST_F(OverlayCommands, ClientsDriveTheirOwnOverlaysAtOnce) {
  Start();
  const int kClients = 8, kRounds = 40;
  std::atomic<int> good{0};
  EachClientAtOnce(kClients, [&](LineClient& c, int i) {
    const std::string made = Ask(c, "OverlayHTMLCreate");
    if (made.rfind("600 ", 0) != 0) return;
    const std::string id = made.substr(4);
    int ok = 0;
    for (int r = 0; r < kRounds; ++r) {
      const std::string x = std::to_string(i * 1000 + r);
      ok += Ask(c, "OverlayHTMLSetPosition ID=" + id + " PosX=" + x + " PosY=" + x + "%25") == "600";
      ok += Ask(c, "OverlayHTMLPropGet ID=" + id + " Key=dst.x") == "600 " + x;
      ok += Ask(c, "OverlayHTMLPropGet ID=" + id + " Key=dst.y") == "600 " + x + "%";
    }
    if (ok == 3 * kRounds) ++good;
  });
  EXPECT_EQ(good.load(), kClients);
  EXPECT_EQ(server_->Tables().Count(ObjectKind::kOverlayHTML), kClients);
}

}  // namespace
}  // namespace caldre::host
