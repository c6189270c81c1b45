// The real CaldreVideoEngine program, started as a child with its own data
// folder and driven over TCP.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "e2e_host.h"
#include "host_test_util.h"
#include "mediacheck.h"
#include "testsupport.h"

namespace caldre::host {
namespace {

namespace fs = std::filesystem;
using test::HostProcess;
using test::LineClient;
using e2e::Host;
using e2e::Ready;
using e2e::SilentHost;
using e2e::WaitStarted;

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HostProgram, ConversationLogAndClose) {
  int port = caldre::test::FreeLoopbackPort();
  Host host({"-port=" + std::to_string(port), "-silent"});
  ASSERT_TRUE(host.started);
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ(c.ReadReply(), std::vector<std::string>{"200 Welcome"});
  ASSERT_TRUE(WaitStarted(c));

  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"test", "600"},
      {"TEST now", "600"},
      {"Help", "100 Help follows"},
      {"Help", "Help"},  // the listing's lines follow
      {"bogus line", "400-Unknown Command|400 bogus line"},
      {"engine", "400"},
      {"engine EngineStartingGet", "600 0"},
      {"Engine EngineVersionGet", "600 2.4.0.12239 (64bit)"},
      {"engine ENGINEVERSIONGET", "400 ENGINEVERSIONGET"},
      {"engine EnginePropGet Key=x", "200"},
      // The framework's factory comes from the runtime module in the manifest.
      {"engine EnginePropSet Key=a%20b Value=%C3%A9", "600"},
      {"engine EnginePropGet Key=a%20b", "600 \xC3\xA9"},
      {"engine EnginePropSet Key=a%20b Value=second", "600"},
      {"engine EnginePropGet Key=a%20b", "600 second"},
      {"engine EnginePropSet Key=%G0", "500 Invalid URL encoded character (%G0) at position 0 on Request: EnginePropSet Key=%G0"},
  };
  for (const Case& k : cases) {
    if (std::string(k.request) == "Help" && std::string(k.reply) == "Help") {
      std::string line;
      std::vector<std::string> rest;
      while (c.ReadLine(&line) && line != ".") rest.push_back(line);
      EXPECT_EQ(rest, (std::vector<std::string>{"Help", "  Displays commands that the servers supports.", ""}));
      continue;
    }
    EXPECT_EQ(c.Ask(k.request), k.reply) << k.request;
  }

  // The log: its name, its first line, the connection and the errors.
  std::string name = fs::path(host.LogFile()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(engine_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{17}-\d{1,9}\.log)"))) << name;
  std::string log = host.Log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d: Service started\r\n)"))) << log;
  EXPECT_NE(log.find(": Connected: " + std::to_string(port) + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(": Command: test\r\n"), std::string::npos);
  EXPECT_NE(log.find(": Error (Handler): Invalid URL encoded character (%G0) at position 0 on Request: EnginePropSet Key=%G0\r\n"),
            std::string::npos);

  // A second client's visit is logged; a deleted log is made again by the next line.
  {
    LineClient other;
    ASSERT_TRUE(other.Connect(port));
    other.ReadReply();
  }
  EXPECT_TRUE(host.WaitLog("Disconnected\r\n"));
  EXPECT_NE(host.Log().find("Server Exception: Connection Closed Gracefully.\r\n"), std::string::npos);
  std::string file = host.LogFile();
  fs::remove(file);
  EXPECT_EQ(c.Ask("test"), "600");
  EXPECT_TRUE(std::regex_match(test::ReadFile(file), std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d: Command: test\r\n)")));

  // EngineClose: the client gets its 200, then the host ends cleanly.
  EXPECT_EQ(c.Ask("engine EngineClose"), "200");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(host.process.Wait(), 0);
}

// The wire's limits against the program itself: a line of 16,384 bytes is
// served and a longer one ends its connection; clients that leave in the
// middle of a request or before reading their reply leave the host serving
// (a reply to a closed socket must not end the process); 50 clients at once.
TEST(HostProgram, LineLimitDisconnectsAndFiftyClients) {
  int port = caldre::test::FreeLoopbackPort();
  Host host({"-port=" + std::to_string(port), "-silent"});
  ASSERT_TRUE(host.started);
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  c.ReadReply();
  ASSERT_TRUE(WaitStarted(c));

  const std::string pad = "engine X ";
  const struct {
    size_t length;  // bytes before CR LF
    bool served;
  } lines[] = {{16384, true}, {16385, false}, {16384 * 4, false}};
  for (const auto& k : lines) {
    LineClient one;
    ASSERT_TRUE(one.Connect(port));
    one.ReadReply();
    std::string line = pad + std::string(k.length - pad.size(), 'a');
    if (k.served) {
      EXPECT_EQ(one.Ask(line), "400 X") << k.length;
    } else {
      one.Send(line + "\r\n");
      EXPECT_TRUE(one.WaitClosed()) << k.length;
    }
  }
  EXPECT_TRUE(host.WaitLog("Server Exception: Max line length exceeded.\r\n"));
  {
    LineClient leaves;
    ASSERT_TRUE(leaves.Connect(port));
    leaves.ReadReply();
    leaves.Send("engine EngineVers");
  }
  for (int i = 0; i < 3; ++i) {
    LineClient rude;  // never reads: not even the greeting
    ASSERT_TRUE(rude.Connect(port));
    std::string burst;
    for (int r = 0; r < 1000; ++r) burst += "engine EngineVersionGet\r\ntest\r\n";
    rude.Send(burst);
  }
  EXPECT_EQ(c.Ask("test"), "600");

  const int kClients = 50, kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&] {
      LineClient one;
      if (!one.Connect(port) || one.ReadReply() != std::vector<std::string>{"200 Welcome"}) return;
      int ok = 0;
      for (int r = 0; r < kRequests; ++r) {
        ok += one.Ask("test") == "600";
        ok += one.Ask("engine EngineVersionGet") == "600 2.4.0.12239 (64bit)";
      }
      if (ok == 2 * kRequests) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);

  EXPECT_EQ(c.Ask("engine EngineClose"), "200");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(host.process.Wait(), 0);
}

TEST(HostProgram, FrameworkFactoryFromTheManifest) {
  int port = caldre::test::FreeLoopbackPort();
  Host host({"-port=" + std::to_string(port), "-silent"});
  ASSERT_TRUE(host.started);
  LineClient a;
  ASSERT_TRUE(a.Connect(port));
  a.ReadReply();
  ASSERT_TRUE(WaitStarted(a));
  std::string pid = std::to_string(host.process.Pid());
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      {"engine EnginePropGet Key=process_id", "200"},  // no factory yet: nothing is read
      {"engine EnginePropSet Key=clip.folder Value=%2Fmedia%2Fclips", "600"},
      // The runtime object of this process answers through the factory.
      {"engine EnginePropGet Key=process_id", "600 " + pid},
      {"engine EnginePropGet Key=clip.folder", "600 /media/clips"},
      // A key it does not hold has no value, as on every other object.
      {"engine EnginePropGet Key=no.such.key", "600"},
      // Its failures are errors, never success.
      {"engine EnginePropSet Key=process_id Value=1",
       "500 PropsSet failed: Access is denied (0x80070005) on Request: EnginePropSet Key=process_id Value=1"},
      {"engine EnginePropSet Value=1",
       "500 PropsSet failed: The parameter is incorrect (0x80070057) on Request: EnginePropSet Value=1"},
      // A key holding a NUL names nothing: refused, nothing set.
      {"engine EnginePropSet Key=clip.folder%00x Value=y",
       "500 Parameter \"Key\" holds a NUL character on Request: EnginePropSet Key=clip.folder%00x Value=y"},
      {"engine EnginePropGet Key=clip.folder%00x",
       "500 Parameter \"Key\" holds a NUL character on Request: EnginePropGet Key=clip.folder%00x"},
      {"engine EnginePropGet Key=clip.folder", "600 /media/clips"},
  };
  for (const Case& k : cases) EXPECT_EQ(a.Ask(k.request), k.reply) << k.request;
  a.Close();

  // The factory outlives the connection that made it; another client's
  // EnginePropSet goes to the same object.
  LineClient b;
  ASSERT_TRUE(b.Connect(port));
  b.ReadReply();
  EXPECT_EQ(b.Ask("engine EnginePropGet Key=clip.folder"), "600 /media/clips");
  EXPECT_EQ(b.Ask("engine EnginePropSet Key=clip.folder Value=x"), "600");
  EXPECT_EQ(b.Ask("engine EnginePropGet Key=process_id"), "600 " + pid);
  EXPECT_EQ(b.Ask("engine EnginePropGet Key=clip.folder"), "600 x");

  // The engine commands do not log their request lines; their errors are logged.
  std::string log = host.Log();
  for (const char* sub : {"EnginePropSet", "EnginePropGet", "EngineStartingGet"})
    EXPECT_FALSE(std::regex_search(log, std::regex(std::string(R"(\d\d\d: )") + sub))) << sub;
  EXPECT_NE(log.find(": Error (Handler): PropsSet failed: Access is denied (0x80070005) on Request: EnginePropSet Key=process_id Value=1\r\n"),
            std::string::npos);
  b.Send("engine EngineClose\r\n");
  EXPECT_EQ(host.process.Wait(), 0);
}

// Every class the create commands make is listed in the host's manifest
// (each module's object map): the HTML overlay's, the playlist's, the live
// input's, the renderer's, the preview's, the writer's, the mixer's and the
// character generator's.
TEST(HostProgram, CreateCommandsOfEveryClass) {
  SilentHost h;
  ASSERT_TRUE(h.Ready());
  LineClient& c = h.client;
  EXPECT_EQ(c.Ask("engine OverlayHTMLCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine PlaylistCreate Ident=Main"), "600 0");
  EXPECT_EQ(c.Ask("engine LiveCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine RendererCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine PreviewCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine WriterCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine MixerCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine CharGenCreate"), "600 0");
  EXPECT_EQ(c.Ask("test"), "600");
  EXPECT_EQ(h.Close(), 0);
}

// The mixer and character-generator modules over TCP: a mixer keeps no
// scene file, names no layer it does not have, and an empty mixer clears; a
// character generator attaches to it and keeps its items. (Its playback, and so
// MixerPlay, MixerStop and MixerClose, come with the composer's IKFile.)
TEST(HostProgram, MixerCommandsOnTheRealMixer) {
  SilentHost h;
  ASSERT_TRUE(h.Ready());
  LineClient& c = h.client;
  EXPECT_EQ(c.Ask("engine MixerCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine MixerPropGet ID=0 Key=last_scene.save"), "600 0");
  EXPECT_EQ(c.Ask("engine MixerLayerExists ID=0 TargetIdent=a"), "600 0");
  EXPECT_EQ(c.Ask("engine MixerLayerGetSize ID=0 TargetIdent=a"), "600");
  EXPECT_EQ(c.Ask("engine MixerLayerSetAlpha ID=0 TargetIdent=a Alpha=1"),
            "500 No layer with that TargetIdent on Request: MixerLayerSetAlpha ID=0 TargetIdent=a Alpha=1");
  EXPECT_EQ(c.Ask("engine MixerSceneClear ID=0"), "600");
  EXPECT_EQ(c.Ask("engine MixerAudioOutputGet IDs=0"),
            "600  In0-0=-120 Out0-0=-120 Peak0-0=-120 In0-1=-120 Out0-1=-120 Peak0-1=-120");
  EXPECT_EQ(c.Ask("engine MixerExists ID=0"), "600 -1");
  // A character generator attached to the mixer, with a text item.
  EXPECT_EQ(c.Ask("engine CharGenCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine CharGenStartMixer ID=0 TargetID=0"), "600");
  EXPECT_EQ(c.Ask("engine CharGenItemAddText ID=0 TargetIdent=t TextString=Hi FontFace=DejaVu+Sans FontHeight=40"),
            "600");
  EXPECT_EQ(c.Ask("engine CharGenItemExists ID=0 TargetIdent=t"), "600 -1");
  EXPECT_EQ(c.Ask("engine CharGenItemSetAnchor ID=0 TargetIdent=t AnchorItem=9 AnchorScreen=1"), "600");
  EXPECT_EQ(c.Ask("engine CharGenItemGetAnchor ID=0 TargetIdent=t"), "600 AnchorItem=10 AnchorScreen=5");
  EXPECT_EQ(c.Ask("engine CharGenItemUpdateText ID=0 TargetIdent=t TextString=Ho"), "600");
  EXPECT_EQ(c.Ask("engine CharGenItemShow ID=0 TargetIdent=t"), "600");
  EXPECT_EQ(c.Ask("engine CharGenItemVisible ID=0 TargetIdent=t"), "600 -1");
  EXPECT_EQ(c.Ask("engine CharGenItemDeleteAll ID=0"), "600");
  EXPECT_EQ(c.Ask("engine CharGenItemGetListCount ID=0"), "600 0");
  EXPECT_EQ(c.Ask("engine CharGenClose ID=0"), "600");
  EXPECT_EQ(h.Close(), 0);
}

// The OverlayHTML commands against the real overlay module of the manifest
// and its browser object (a page of the page engine): its properties work, a
// page load is accepted and ends in the background, HTML text and scripts
// are taken (what the page sees: OverlayPageSeesLoadsAndScripts below).
TEST(HostProgram, OverlayCommandsWithAPage) {
  SilentHost h;
  ASSERT_TRUE(h.Ready());
  LineClient& c = h.client;
  const std::string pages = caldre::test::MakeTempDir("pages");
  std::ofstream(pages + "/a.html") << "<html><body><script>location.hash = 'loaded';</script></body></html>";
  const std::string page = "file://" + pages + "/a.html";
  struct Case {
    std::string request;
    std::string reply;  // without " on Request: ..."
  } cases[] = {
      {"OverlayHTMLCreate", "600 0"},
      {"OverlayHTMLCreate", "600 1"},
      {"OverlayHTMLPropGet ID=0 Key=dst.alpha", "600 100%"},
      {"OverlayHTMLSetPosition ID=0 PosX=10 PosY=20%25", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x", "600 10"},
      {"OverlayHTMLPropGet ID=0 Key=dst.y", "600 20%"},
      // Names and IDs holding a NUL are refused and change nothing.
      {"OverlayHTMLPropSet ID=0 Key=dst.x%00y Value=99", "500 Parameter \"Key\" holds a NUL character"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x%00y", "500 Parameter \"Key\" holds a NUL character"},
      {"OverlayHTMLSetPosition ID=0%00 PosX=99 PosY=99", "500 Parameter \"ID\" holds a NUL character"},
      {"OverlayHTMLPropSet ID=0 Key=dst.x Value=99%001", "500 Parameter \"Value\" holds a NUL character"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x", "600 10"},
      {"OverlayHTMLSetSize ID=0 SizeX=640 SizeY=50%25", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.w", "600 640"},
      {"OverlayHTMLPropGet ID=0 Key=dst.h", "600 50%"},
      {"OverlayHTMLShow ID=0", "600"},
      {"OverlayHTMLHide ID=0", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.alpha", "600 0"},
      {"OverlayHTMLPropSet ID=1 Key=zoom Value=150%25", "600"},
      {"OverlayHTMLPropGet ID=1 Key=zoom", "600 150%"},
      {"OverlayHTMLPropGet ID=0 Key=zoom", "600 100%"},
      {"OverlayHTMLPropSet ID=1 Key=webGL.enabled Value=false", "600"},
      {"OverlayHTMLPropGet ID=1 Key=webGL.enabled", "600 false"},
      // A page load is taken at once and ends in the background.
      {"OverlayHTMLItemLoad ID=0 Item=" + page, "600"},
      {"OverlayHTMLItemSet ID=0 Item=%3Cp%3Ehi%3C%2Fp%3E", "600"},  // makes the page if the load has not yet
      {"OverlayHTMLCall ID=0 Call=location.hash%3D'x'", "600"},
      {"OverlayHTMLCall ID=0 Call=", "600"},
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560') Item=C:%5Cpages%5Ca.html", "600"},
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560') Item=O'Brien.html", "600"},
      {"OverlayHTMLCallFile ID=0 Call=loadPage('%2560')", "600"},
      {"OverlayHTMLItemDelete ID=0", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.alpha", "600 0"},
      // The playlist class is served; no mixer class is served yet.
      {"PlaylistCreate", "600 0"},
      {"OverlayHTMLStartPlaylist ID=0 TargetID=0", "600"},
      {"OverlayHTMLStartMixer ID=0 TargetID=0", "500 No Mixer with that TargetID"},
      {"OverlayHTMLClose ID=0", "600"},
      {"OverlayHTMLClose ID=0", "600"},
      {"OverlayHTMLPropGet ID=0 Key=dst.x", "600 10"},  // the entry stays
      // Bad IDs.
      {"OverlayHTMLShow ID=2", "500 No OverlayHTML with that ID"},
      {"OverlayHTMLPropGet ID=-1 Key=dst.x", "500 No OverlayHTML with that ID"},
      {"OverlayHTMLHide ID=$FFFFFFFF", "500 No OverlayHTML with that ID"},
      {"OverlayHTMLItemLoad ID=2147483647 Item=a.html", "500 No OverlayHTML with that ID"},
      {"OverlayHTMLSetSize ID=abc SizeX=1 SizeY=1", "500 No OverlayHTML with that ID"},
      {"OverlayHTMLClose", "500 No OverlayHTML with that ID"},
  };
  for (const Case& k : cases) {
    std::string reply = c.Ask("engine " + k.request);
    EXPECT_EQ(reply.substr(0, reply.find(" on Request: ")), k.reply) << k.request;
  }
  EXPECT_EQ(c.Ask("test"), "600");
  // Every command but OverlayHTMLCall logs its request line.
  const std::string log = h.host.Log();
  for (const Case& k : cases)
    if (k.request.rfind("OverlayHTMLCall ", 0) != 0)
      EXPECT_NE(log.find(": " + k.request + "\r\n"), std::string::npos) << k.request;
  EXPECT_FALSE(std::regex_search(log, std::regex(R"(\d: OverlayHTMLCall )")));
  EXPECT_EQ(h.Close(), 0);
}

// A page's address as the overlay reports it ("current_url"), asked until
// `done` holds or the deadline passes; the last answer.
std::string PollCurrentUrl(LineClient& c, const std::function<bool(const std::string&)>& done) {
  auto until = test::Clock::now() + test::kDeadline;
  std::string reply;
  while (test::Clock::now() < until) {
    reply = c.Ask("engine OverlayHTMLPropGet ID=0 Key=current_url");
    if (done(reply)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return reply;
}

// Loads, HTML, Call and CallFile seen in a real page: each script sets the
// page's location.hash, which "current_url" reports. Skipped while the
// overlay has no browser object (HTML text then answers 500).
TEST(HostProgram, OverlayPageSeesLoadsAndScripts) {
  SilentHost h;
  ASSERT_TRUE(h.Ready());
  LineClient& c = h.client;
  ASSERT_EQ(c.Ask("engine OverlayHTMLCreate"), "600 0");
  if (c.Ask("engine OverlayHTMLItemSet ID=0 Item=%3Cp%3Eprobe%3C%2Fp%3E").rfind("500 BrowserHtmlDisplay failed", 0) == 0) {
    EXPECT_EQ(h.Close(), 0);
    GTEST_SKIP() << "the overlay has no browser object yet";
  }
  const std::string pages = caldre::test::MakeTempDir("pages");
  std::ofstream(pages + "/a.html") << "<html><body>a</body></html>";
  const std::string page = "file://" + pages + "/a.html";
  auto endsWith = [](const std::string& tail) {
    return [tail](const std::string& r) { return r.size() >= tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0; };
  };
  ASSERT_EQ(c.Ask("engine OverlayHTMLItemLoad ID=0 Item=" + page), "600");
  EXPECT_EQ(PollCurrentUrl(c, endsWith(page)), "600 " + page);
  struct Case {
    std::string request;
    std::string hash;  // what current_url ends with afterwards
  } cases[] = {
      {"OverlayHTMLCall ID=0 Call=location.hash%3D'called'", "#called"},
      {"OverlayHTMLCallFile ID=0 Call=location.hash%3D'%2560' Item=C:%5Cpages%5Ca.html", "#C:\\pages\\a.html"},
      {"OverlayHTMLCallFile ID=0 Call=location.hash%3D'%2560' Item=O'Brien.html", "#O'Brien.html"},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(c.Ask("engine " + k.request), "600") << k.request;
    EXPECT_TRUE(endsWith(k.hash)(PollCurrentUrl(c, endsWith(k.hash)))) << k.request;
  }
  ASSERT_EQ(c.Ask("engine OverlayHTMLItemSet ID=0 Item=%3Cscript%3Elocation.hash%3D'html'%3C%2Fscript%3E"), "600");
  EXPECT_TRUE(endsWith("#html")(PollCurrentUrl(c, endsWith("#html"))));
  EXPECT_EQ(h.Close(), 0);
}

TEST(HostProgram, StartUpFailuresEndWithCodeOne) {
  int busy = caldre::test::FreeLoopbackPort();
  Host first({"-port=" + std::to_string(busy), "-silent"});
  LineClient c;
  ASSERT_TRUE(c.Connect(busy));
  c.ReadReply();
  std::string notAFolder = caldre::test::MakeTempDir("pd") + "/file";
  std::ofstream(notAFolder) << "x";
  std::string blocked = caldre::test::MakeTempDir("pd");
  std::ofstream(blocked + "/Brisvane") << "x";  // a file where the engine folder's parent belongs
  int port = caldre::test::FreeLoopbackPort();
  struct Case {
    std::vector<std::string> args;
    std::string programData;
    std::string message;
  } cases[] = {
      // Without "-silent" and without a display there is no box to wait for.
      {{"-port=" + std::to_string(busy)}, "", "Could not bind socket on 127.0.0.1 port " + std::to_string(busy)},
      {{"-port=" + std::to_string(busy), "-silent"}, "", "Could not bind socket on 127.0.0.1 port " + std::to_string(busy)},
      {{"-port=" + std::to_string(port), "-silent"}, notAFolder,
       "The common application-data folder is not available: The file exists (0x80070050)"},
      {{"-port=" + std::to_string(port), "-silent"}, blocked, "Cannot create folder \"" + blocked + "/Brisvane/Quellstage/engine/\""},
      {{"-port=70000"}, "", "Could not bind socket: port 70000 is out of range."},
      {{"-port=" + std::to_string(port), "-listen=studio"}, "", "Could not bind socket: \"studio\" is not an IP address."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
    Host host(k.args, k.programData);
    ASSERT_TRUE(host.started);
    EXPECT_EQ(host.process.Wait(), 1);
    EXPECT_NE(test::ReadFile(host.stderrFile).find("Caldre Video Engine: start-up failed: " + k.message), std::string::npos)
        << test::ReadFile(host.stderrFile);
  }
  EXPECT_EQ(c.Ask("test"), "600");  // the first host is not disturbed
  c.Send("engine EngineClose\r\n");
  EXPECT_EQ(first.process.Wait(), 0);
}

// Lines of the log as written: whole lines with CR LF only.
::testing::AssertionResult WholeLogLines(const std::string& text) {
  static const std::regex line(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d: [^\r\n]*)");
  size_t start = 0;
  for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
    if (!std::regex_match(text.substr(start, crlf - start), line))
      return ::testing::AssertionFailure() << "torn line: " << text.substr(start, crlf - start);
  if (start != text.size()) return ::testing::AssertionFailure() << "unended line: " << text.substr(start);
  return ::testing::AssertionSuccess();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HostProgram, ALogThatCannotBeWrittenLosesLinesNotReplies) {
  // The file size limit reached while the host runs: writes end short, then
  // fail; the host ignores SIGXFSZ and goes on.
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 1500;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int port = caldre::test::FreeLoopbackPort();
    Host host({"-port=" + std::to_string(port), "-silent"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(host.started);
    LineClient c;
    ASSERT_TRUE(Ready(c, port));
    for (int i = 0; i < 60; ++i) ASSERT_EQ(c.Ask("test"), "600") << i;
    EXPECT_EQ(c.Ask("engine EngineVersionGet"), "600 2.4.0.12239 (64bit)");
    std::string log = host.Log();
    EXPECT_LE(log.size(), 1500u);
    EXPECT_GT(log.size(), 1000u);
    EXPECT_TRUE(WholeLogLines(log));
    c.Send("engine EngineClose\r\n");
    EXPECT_EQ(host.process.Wait(), 0);
    std::string errors = test::ReadFile(host.stderrFile);
    EXPECT_EQ(Count(errors, "Caldre Video Engine: Cannot write log file"), 1u) << errors;
  }
  // The logs folder replaced by a file while the host runs, then given back.
  {
    int port = caldre::test::FreeLoopbackPort();
    Host host({"-port=" + std::to_string(port), "-silent"});
    ASSERT_TRUE(host.started);
    LineClient c;
    ASSERT_TRUE(Ready(c, port));
    const std::string file = host.LogFile();
    ASSERT_FALSE(file.empty());
    fs::rename(host.LogsDir(), host.LogsDir() + ".away");
    std::ofstream(host.LogsDir()) << "a file where the folder was";
    EXPECT_EQ(c.Ask("test"), "600");
    EXPECT_EQ(c.Ask("test"), "600");
    EXPECT_EQ(c.Ask("engine EngineVersionGet"), "600 2.4.0.12239 (64bit)");
    fs::remove(host.LogsDir());
    EXPECT_EQ(c.Ask("test"), "600");
    std::string log = test::ReadFile(file);
    EXPECT_TRUE(WholeLogLines(log));
    EXPECT_NE(log.find(": Log resumed, 2 lines lost\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Log resumed"), log.find(": Log resumed") + 2);
    EXPECT_NE(log.find(": Command: test\r\n", log.find("Log resumed")), std::string::npos) << log;
    c.Send("engine EngineClose\r\n");
    EXPECT_EQ(host.process.Wait(), 0);
    std::string errors = test::ReadFile(host.stderrFile);
    EXPECT_EQ(Count(errors, "Caldre Video Engine: Cannot create folder"), 1u) << errors;
  }
}

TEST(HostProgram, CloseWhileClientsAreBusy) {
  int port = caldre::test::FreeLoopbackPort();
  Host host({"-port=" + std::to_string(port), "-silent"});
  LineClient closer;
  ASSERT_TRUE(closer.Connect(port));
  closer.ReadReply();
  ASSERT_TRUE(WaitStarted(closer));
  // Clients keep requests in flight (the first EnginePropSet makes the
  // factory) while one of them closes the host; every connection ends and
  // the program ends cleanly.
  std::vector<std::unique_ptr<LineClient>> busy;
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(busy.back()->Connect(port));
    busy.back()->ReadReply();
    std::string burst;
    for (int r = 0; r < 200; ++r)
      burst += "engine EnginePropSet Key=k" + std::to_string(i) + " Value=" + std::to_string(r) + "\r\ntest\r\nengine X\r\n";
    busy.back()->Send(burst);
  }
  EXPECT_EQ(closer.Ask("engine EngineClose"), "200");
  for (auto& c : busy) EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(host.process.Wait(), 0);
}

TEST(HostProgram, PortSwitches) {
  int port = caldre::test::FreeLoopbackPort();
  struct Case {
    std::vector<std::string> args;
    int port;  // where the host must answer
  } cases[] = {
      {{"-PORT=" + std::to_string(port), "-silent"}, port},
      {{"-port", "-silent"}, 15580},
      {{"-port=abc", "-silent"}, 15580},
      {{"-silent", "-port", "-port=" + std::to_string(port)}, 15580},  // the first match has no "="
  };
  for (const Case& k : cases) {
    // The default port is shared with whatever else runs on this machine
    // (another engine, another checkout's tests): a busy port is noted, not
    // failed, and only a connection our own host logged is driven.
    if (k.port == 15580 && !PortFree(15580)) {
      std::printf("note: port 15580 is busy; default-port case of %s not checked\n", k.args[0].c_str());
      continue;
    }
    Host host(k.args);
    ASSERT_TRUE(host.started);
    LineClient c;
    bool connected = c.Connect(k.port) && c.ReadReply() == std::vector<std::string>{"200 Welcome"};
    if (k.port == 15580 && (!connected || !host.WaitLog(": Connected: 15580\r\n"))) {
      if (host.process.Wait() == 1 &&
          test::ReadFile(host.stderrFile).find("Could not bind socket") != std::string::npos) {
        std::printf("note: port 15580 was taken meanwhile; default-port case of %s not checked\n", k.args[0].c_str());
        continue;
      }
      ADD_FAILURE() << k.args[0] << ": the host does not answer on 15580";
      continue;
    }
    ASSERT_TRUE(connected) << k.args[0];
    EXPECT_TRUE(WaitStarted(c)) << k.args[0] << "; host's errors: " << test::ReadFile(host.stderrFile);
    c.Send("engine EngineClose\r\n");
    EXPECT_EQ(host.process.Wait(), 0) << k.args[0];
  }
}

TEST(HostProgram, SecondInstanceSaysWhyAndEnds) {
  int port = caldre::test::FreeLoopbackPort();
  Host first({"-port=" + std::to_string(port), "-silent"});
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  c.ReadReply();
  Host second({"-port=" + std::to_string(port), "-silent"});
  EXPECT_EQ(second.process.Wait(), 1);
  EXPECT_NE(test::ReadFile(second.stderrFile).find("start-up failed: Could not bind socket on 127.0.0.1 port " + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(second.Log().find(": Error: Could not bind socket on 127.0.0.1"), std::string::npos);
  EXPECT_EQ(c.Ask("test"), "600");  // the first one is not disturbed
  first.process.Signal(SIGTERM);     // and ends cleanly on a termination signal
  EXPECT_EQ(first.process.Wait(), 0);
}

TEST(HostProgram, DebugDialogsAndListeningAddresses) {
  int port = caldre::test::FreeLoopbackPort();
  // "-debug" runs the timing routine after start-up on a scratch playlist; its
  // files are not in the engine's folder, so each step reports its failure,
  // and without a display the steps' seconds go to the log. The engine
  // serves on; "EngineTestStuff" runs the same routine on request.
  Host host({"-port=" + std::to_string(port), "-debug"});
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  c.ReadReply();
  EXPECT_TRUE(host.WaitLog(": Timing: "));
  EXPECT_EQ(c.Ask("engine EngineStartingGet"), "600 0");
  EXPECT_EQ(c.Ask("engine EngineTestStuff"), "600");
  EXPECT_EQ(c.Ask("engine EngineTestStuff"), "600");

  // Loopback only, on both families where the system has IPv6.
  LineClient v6;
  bool haveV6 = v6.Connect(port, std::chrono::seconds(0), "::1");
  if (haveV6) {
    v6.ReadReply();
    EXPECT_EQ(v6.Ask("test"), "600");
  }
  c.Send("engine EngineClose\r\n");
  EXPECT_EQ(host.process.Wait(), 0);

  // "-listen" names the addresses; the others stay closed.
  int port2 = caldre::test::FreeLoopbackPort();
  Host only4({"-port=" + std::to_string(port2), "-silent", "-listen=127.0.0.1"});
  LineClient c4;
  ASSERT_TRUE(c4.Connect(port2));
  c4.ReadReply();
  if (haveV6) {
    LineClient none;
    EXPECT_FALSE(none.Connect(port2, std::chrono::seconds(0), "::1"));
  }
  c4.Send("engine EngineClose\r\n");
  EXPECT_EQ(only4.process.Wait(), 0);
}


// A playlist over TCP against the real modules: three generated clips
// added, the list played through them in order at its own pace, its
// duration and state read back, its end leaving it stopped (the state
// poll has two blanks after the code, as the command writes it).
// Playlist 0 ("Main") of three generated clips; the clip's path.
std::string ThreeClipPlaylist(LineClient& c) {
  EXPECT_EQ(c.Ask("engine PlaylistCreate Ident=Main"), "600 0");
  const std::string clip = caldre::test::MediaFile("odd.mov");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.Ask("engine PlaylistItemAddFile ID=0 Item=" + clip), "600 " + std::to_string(i)) << i;
  return clip;
}

TEST(HostProgram, PlaylistPlaysThroughItsEntries) {
  SilentHost h;
  ASSERT_TRUE(h.Ready());
  LineClient& c = h.client;
  const std::string clip = ThreeClipPlaylist(c);
  EXPECT_EQ(c.Ask("engine PlaylistItemAddFile ID=0 Item=" + clip + ".missing NoWaitFileUnlock=1"), "600 -1");
  EXPECT_EQ(c.Ask("engine PlaylistItemGetListCount ID=0"), "600 3");
  EXPECT_EQ(c.Ask("engine PlaylistDurationGet ID=0"), "600 3");
  EXPECT_EQ(c.Ask("engine PlaylistStateGet IDs=0"), "600  State0=1");
  EXPECT_EQ(c.Ask("engine PlaylistPlay ID=0"), "600");
  const auto started = test::Clock::now();
  // The entries come one after the other: the current index never goes
  // back, and every one is seen while the list runs.
  std::vector<int> seen;
  auto until = test::Clock::now() + test::kDeadline;
  std::string state;
  while (test::Clock::now() < until) {
    state = c.Ask("engine PlaylistStateGet IDs=0");
    const std::string item = c.Ask("engine PlaylistItemPlayGet ID=0");
    ASSERT_EQ(item.rfind("600 ", 0), 0u) << item;
    const int index = std::stoi(item.substr(4));
    if (index >= 0 && (seen.empty() || seen.back() != index)) seen.push_back(index);
    if (state == "600  State0=1" && !seen.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, "600  State0=1");
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  // At the list's own pace: three seconds of clips take three seconds,
  // also where nothing receives and the list's preview plays no sound (it
  // says so, and the list keeps its clock; it ran them in a tenth of a
  // second before).
  EXPECT_GE(test::Clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.Ask("engine PlaylistClose ID=0"), "600");
  EXPECT_EQ(h.Close(), 0);
}

// Quitting while objects run: a playlist playing into a headless preview
// when EngineClose comes. Shut-down closes them (their threads ended) before
// the modules go at exit, so the program ends with 0 and, in a sanitizer
// build, without a report (the host's check of its standard error).
TEST(HostProgram, QuitsWithAPlaylistPlayingIntoAPreview) {
  SilentHost h;
  ASSERT_TRUE(h.Ready());
  LineClient& c = h.client;
  ThreeClipPlaylist(c);
  EXPECT_EQ(c.Ask("engine PreviewCreate"), "600 0");
  EXPECT_EQ(c.Ask("engine PreviewStartPlaylist ID=0 TargetID=0").substr(0, 3), "600");
  EXPECT_EQ(c.Ask("engine PlaylistPlay ID=0"), "600");
  std::string item;
  for (auto until = test::Clock::now() + test::kDeadline; test::Clock::now() < until;) {
    item = c.Ask("engine PlaylistItemPlayGet ID=0");
    if (item != "600 -1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(item, "600 -1") << "the playlist never played";
  EXPECT_EQ(h.Close(), 0);
}

}  // namespace
}  // namespace caldre::host
