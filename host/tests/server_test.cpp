// The command server in-process over real loopback sockets: the request
// frame, the start-up rule, engine commands with a fake factory, line limits,
// disconnects and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine_server.h"
#include "host_test_util.h"
#include "logger.h"
#include "testsupport.h"

namespace caldre::host {
namespace {

using test::LineClient;

class FakeHost : public HostServices {
 public:
  bool IsStarting() const override { return starting.load(); }
  void RequestClose() override { Note(&closes); }
  void ShowErrorBox(const std::string& m) override {
    std::lock_guard<std::mutex> g(lock);
    boxes.push_back(m);
  }
  void ShowTimingResult(const std::string& t) override {
    std::lock_guard<std::mutex> g(lock);
    timing.push_back(t);
  }
  void Note(int* counter) {
    std::lock_guard<std::mutex> g(lock);
    ++*counter;
    changed.notify_all();
  }
  bool WaitCloses(int n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(20), [&] { return closes >= n; });
  }
  std::atomic<bool> starting{false};
  std::mutex lock;
  std::condition_variable changed;
  int closes = 0;
  std::vector<std::string> boxes, timing;
};

// Like the runtime object, the fake may be called from many connections at once.
class FakeFactory : public FrameworkFactory {
 public:
  explicit FakeFactory(std::shared_ptr<std::map<std::string, std::string>> props) : props_(std::move(props)) {}
  HRESULT PropsSet(const std::string& k, const std::string& v) override {
    if (k == "readonly") return E_ACCESSDENIED;
    std::lock_guard<std::mutex> g(lock_);
    (*props_)[k] = v;
    return S_OK;
  }
  HRESULT PropsGet(const std::string& k, std::string* v) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = props_->find(k);
    if (it == props_->end()) return E_INVALIDARG;
    *v = it->second;
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<std::map<std::string, std::string>> props_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = caldre::test::MakeTempDir("srv") + "/logs/engine.log";
    Logger().SetFilename(logFile_);
  }
  void TearDown() override {
    server_.reset();
    Logger().SetFilename("");
  }

  void Start(bool silent = true, bool withFactory = true) {
    ServerConfig config;
    config.port = caldre::test::FreeLoopbackPort();
    config.addresses = {"127.0.0.1"};
    config.silent = silent;
    config.engineFolder = caldre::test::MakeTempDir("eng") + "/";
    if (withFactory) {
      auto props = factoryProps_;
      auto created = factoriesCreated_;
      config.binding.createFactory = [props, created]() -> std::unique_ptr<FrameworkFactory> {
        ++*created;
        return std::make_unique<FakeFactory>(props);
      };
    }
    server_ = std::make_unique<EngineServer>(std::move(config), host_);
  }

  int Port() const { return server_->Port(); }
  std::string Log() { return test::ReadFile(logFile_); }

  FakeHost host_;
  std::unique_ptr<EngineServer> server_;
  std::string logFile_;
  std::shared_ptr<std::map<std::string, std::string>> factoryProps_ = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::atomic<int>> factoriesCreated_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ServerTest, GreetingHelpWordsAndUnknownCommands) {
  Start();
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  std::string line;
  ASSERT_TRUE(c.ReadLine(&line));
  EXPECT_EQ(line, "200 Welcome");

  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"test", "600"},
      {"TeSt", "600"},
      {"test anything here", "600"},
      {"testing", "400-Unknown Command|400 testing"},
      {"foo bar", "400-Unknown Command|400 foo bar"},
      {" test", "400-Unknown Command|400  test"},
      {"engine", "400"},
      {"engine   ", "400"},
      {"ENGINE EngineVersionGet", "600 2.4.0.12239 (64bit)"},
      {"engine   EngineVersionGet  ", "600 2.4.0.12239 (64bit)"},
      {"engine engineversionget", "400 engineversionget"},  // sub-commands are case-sensitive
      {"engine EngineStartingGet", "600 0"},
      {"engine NoSuchCommand ID=1", "400 NoSuchCommand"},
      {"engine EnginePropGet Key=a", "200"},  // no factory yet
      {"engine NoSuch V=%zz", "400 NoSuch"},  // parameters are decoded only when asked for
      {"engine Host=%zz", "400 Host=%zz"},    // "Host" is read by a connection's first request only
  };
  for (const Case& k : cases) EXPECT_EQ(c.Ask(k.request), k.reply) << k.request;
  {
    LineClient first;
    ASSERT_TRUE(first.Connect(Port()));
    first.ReadReply();
    EXPECT_EQ(first.Ask("engine X Host=%zz"), "500 Invalid URL encoded character (%zz) at position 0 on Request: X Host=%zz");
  }

  // An empty line gets no reply; the next request is answered normally.
  EXPECT_EQ(c.Ask("\r\n\ntest"), "600");
  ASSERT_TRUE(c.Send("help\r\n"));
  std::vector<std::string> help;
  while (c.ReadLine(&line) && line != ".") help.push_back(line);
  EXPECT_EQ(help, (std::vector<std::string>{"100 Help follows", "Help", "  Displays commands that the servers supports.", ""}));
  EXPECT_EQ(c.Ask("test"), "600");
  EXPECT_NE(Log().find(": Command: test\r\n"), std::string::npos);
  EXPECT_NE(Log().find(": Connected: " + std::to_string(Port()) + "\r\n"), std::string::npos);
}

TEST_F(ServerTest, StartingAnswers700ExceptForTheEngineCommandsThatSayOtherwise) {
  Start();
  host_.starting = true;
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  c.ReadReply();
  struct Case {
    const char* request;
    const char* starting;
    const char* running;
  } cases[] = {
      {"engine EngineStartingGet", "600 -1", "600 0"},
      {"engine EngineVersionGet", "700", "600 2.4.0.12239 (64bit)"},
      {"engine EnginePropGet Key=k", "200", "600 v w"},  // starting: before any EnginePropSet
      {"engine NoSuchCommand", "700", "400 NoSuchCommand"},
      {"engine", "700", "400"},
      {"test", "600", "600"},
      {"engine EnginePropSet Key=k Value=v%20w", "700", "600"},  // the property is set all the same
      {"engine EnginePropGet Key=k", "700", "600 v w"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Ask(k.request), k.starting) << "starting: " << k.request;
  EXPECT_EQ((*factoryProps_)["k"], "v w");
  host_.starting = false;
  for (const Case& k : cases) EXPECT_EQ(c.Ask(k.request), k.running) << "running: " << k.request;
  EXPECT_EQ(factoriesCreated_->load(), 1);  // one factory for every EnginePropSet

  // EngineClose ends the request without a reply of its own and asks the host
  // to close once the reply is out, also while starting.
  host_.starting = true;
  EXPECT_EQ(c.Ask("engine EngineClose"), "200");
  EXPECT_TRUE(host_.WaitCloses(1));
}

TEST_F(ServerTest, ClientsAtOnceShareOneFactory) {
  Start();
  // Every client's first request is an EnginePropSet: the factory is made once.
  const int kClients = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([this, &good, i] {
      LineClient c;
      if (!c.Connect(Port())) return;
      c.ReadReply();
      std::string key = "k" + std::to_string(i);
      if (c.Ask("engine EnginePropSet Key=" + key + " Value=" + std::to_string(i)) == "600" &&
          c.Ask("engine EnginePropGet Key=" + key) == "600 " + std::to_string(i))
        ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_EQ(factoriesCreated_->load(), 1);
}

TEST_F(ServerTest, StatusListsTheNewestFourRecordsOfEngineClients) {
  Start();
  // Six clients send one engine request each, in order; a seventh only
  // "test" and gets no record.
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 1; i <= 6; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(clients.back()->Connect(Port()));
    clients.back()->ReadReply();
    EXPECT_EQ(clients.back()->Ask("engine Req" + std::to_string(i) + " Host=c" + std::to_string(i)),
              "400 Req" + std::to_string(i));
  }
  LineClient quiet;
  ASSERT_TRUE(quiet.Connect(Port()));
  quiet.ReadReply();
  EXPECT_EQ(quiet.Ask("test"), "600");

  ServerSnapshot s = server_->Snapshot();
  EXPECT_EQ(s.clientsServed, 6u);
  EXPECT_EQ(s.clientsConnected, 7);
  std::vector<std::string> hosts, last;
  for (const TClientListType& c : s.newestClients) {
    hosts.push_back(c.Host);
    last.push_back(c.RequestLast);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"c6", "c5", "c4", "c3"}));
  EXPECT_EQ(last, (std::vector<std::string>{"Req6", "Req5", "Req4", "Req3"}));
}

TEST_F(ServerTest, FailuresAnswer500AndAreLoggedNeverAsSuccess) {
  Start(/*silent=*/false);
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  c.ReadReply();
  EXPECT_EQ(c.Ask("engine EnginePropSet Key=readonly Value=1"),
            "500 PropsSet failed: Access is denied (0x80070005) on Request: EnginePropSet Key=readonly Value=1");
  EXPECT_EQ(c.Ask("engine EnginePropGet Key=unknown"),
            "500 PropsGet failed: The parameter is incorrect (0x80070057) on Request: EnginePropGet Key=unknown");
  EXPECT_EQ(c.Ask("engine EnginePropSet Key=%4"),
            "500 Error decoding URL style (%XX) encoded string at position 0 on Request: EnginePropSet Key=%4");
  EXPECT_EQ(c.Ask("engine EngineTestStuff"), "500 Class not registered, ClassID: {6FD16426-8132-4790-B1A5-9EA104556923} on Request: EngineTestStuff");
  EXPECT_NE(Log().find("Error (Handler): PropsSet failed"), std::string::npos);
  std::lock_guard<std::mutex> g(host_.lock);
  ASSERT_EQ(host_.boxes.size(), 4u);  // handed to the GUI side, not waited for
  EXPECT_EQ(host_.boxes[3], "Class not registered, ClassID: {6FD16426-8132-4790-B1A5-9EA104556923} on Request: EngineTestStuff");
}

TEST_F(ServerTest, FailedFactoryCreationIsRetriedAndSilentShowsNoBox) {
  Start(/*silent=*/true, /*withFactory=*/false);
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  c.ReadReply();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(c.Ask("engine EnginePropSet Key=a Value=b"),
              "500 Class not registered, ClassID: {E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527} on Request: EnginePropSet Key=a Value=b");
  EXPECT_EQ(c.Ask("engine EnginePropGet Key=a"), "200");
  std::lock_guard<std::mutex> g(host_.lock);
  EXPECT_TRUE(host_.boxes.empty());
}

TEST_F(ServerTest, LineLimitAndDisconnects) {
  Start();
  const std::string pad = "engine X ";
  struct Case {
    size_t length;  // bytes before CR LF
    bool served;
  } cases[] = {{kMaxLineLength, true}, {kMaxLineLength + 1, false}, {kMaxLineLength * 4, false}};
  for (const Case& k : cases) {
    LineClient c;
    ASSERT_TRUE(c.Connect(Port()));
    c.ReadReply();
    std::string line = pad + std::string(k.length - pad.size(), 'a');
    if (k.served) {
      EXPECT_EQ(c.Ask(line), "400 X") << k.length;
      EXPECT_EQ(c.Ask(line.substr(0, line.size() - 1) + "\n").substr(0, 3), "400");  // LF alone ends a line too
    } else {
      c.Send(line + "\r\n");
      EXPECT_TRUE(c.WaitClosed()) << k.length;
    }
  }
  EXPECT_NE(Log().find("Server Exception: Max line length exceeded.\r\n"), std::string::npos);

  // A client that leaves in the middle of a request line.
  {
    LineClient c;
    ASSERT_TRUE(c.Connect(Port()));
    c.ReadReply();
    c.Send("engine EngineVers");
  }
  // A client that leaves before reading its reply.
  {
    LineClient c;
    ASSERT_TRUE(c.Connect(Port()));
    c.Send("engine EngineVersionGet\r\nengine EngineVersionGet\r\n");
  }
  // The server goes on serving.
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  c.ReadReply();
  EXPECT_EQ(c.Ask("test"), "600");
  auto until = test::Clock::now() + test::kDeadline;
  while (server_->ClientsConnected() != 1 && test::Clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(server_->ClientsConnected(), 1);
  std::string log = Log();
  EXPECT_NE(log.find("Server Exception: Connection Closed Gracefully.\r\n"), std::string::npos);
  EXPECT_NE(log.find("Disconnected\r\n"), std::string::npos);
}

TEST_F(ServerTest, PipelinedLinesAreAnsweredInOrder) {
  Start();
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  c.ReadReply();
  // Many requests and empty lines in one write, mixed line ends.
  std::string burst;
  const int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) burst += (i % 2 ? "engine E" + std::to_string(i) + "\r\n" : "\n\r\ntest\n");
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    std::vector<std::string> reply = c.ReadReply();
    ASSERT_EQ(reply, std::vector<std::string>{i % 2 ? "400 E" + std::to_string(i) : "600"}) << i;
  }
}

TEST_F(ServerTest, FiftyClientsAtOnceKeepTheirOwnRecords) {
  Start();
  const int kClients = 50, kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([this, &good, i] {
      LineClient c;
      if (!c.Connect(Port())) return;
      if (c.ReadReply() != std::vector<std::string>{"200 Welcome"}) return;
      int ok = 0;
      for (int r = 0; r < kRequests; ++r) {
        std::string sub = "Cmd" + std::to_string(i);
        ok += c.Ask("engine " + sub + " Host=client" + std::to_string(i)) == "400 " + sub;
        ok += c.Ask("test") == "600";
      }
      if (ok == 2 * kRequests) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);

  ServerSnapshot s = server_->Snapshot();
  EXPECT_EQ(s.clientsServed, static_cast<uint64_t>(kClients));
  std::lock_guard g(server_->ClientsLock());
  ASSERT_EQ(server_->Clients().Records().size(), static_cast<size_t>(kClients));
  for (const TClientListType& rec : server_->Clients().Records()) {
    EXPECT_EQ(rec.Requests, kRequests);  // "test" is not counted
    EXPECT_EQ(rec.Host.substr(0, 6), "client");
    EXPECT_EQ(rec.RequestLast, "Cmd" + rec.Host.substr(6));
    EXPECT_EQ(rec.IP, "127.0.0.1");
  }
}

TEST_F(ServerTest, EndedConnectionsAreReapedWithoutANewOne) {
  Start();
  const int kClients = 50;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([this, &good] {
      LineClient c;
      if (c.Connect(Port()) && c.ReadReply() == std::vector<std::string>{"200 Welcome"} && c.Ask("test") == "600") ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  // No new connection comes; every thread is joined all the same.
  auto until = test::Clock::now() + test::kDeadline;
  while (server_->Network().LiveConnections() != 0 && test::Clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(server_->Network().LiveConnections(), 0u);
  EXPECT_EQ(server_->ClientsConnected(), 0);
}

TEST_F(ServerTest, StopEndsOpenConnections) {
  Start();
  LineClient a, b;
  ASSERT_TRUE(a.Connect(Port()));
  ASSERT_TRUE(b.Connect(Port()));
  a.ReadReply();
  b.ReadReply();
  EXPECT_EQ(a.Ask("test"), "600");
  server_.reset();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
}

// Two families as the object families are written: a command logs its request
// line, reads its parameters, sets its reply or ends early.
const CommandEntry kFirstFamily[] = {
    {"ObjGet",
     [](CommandContext& ctx) {
       LogMessage(ctx.request.GetRequestLine());
       ctx.request.reply.Set(600, std::to_string(ctx.request.GetParamInteger("ID")));
     }},
    {"ObjList",
     [](CommandContext& ctx) {
       ctx.request.reply.Set(600, "2");
       ctx.request.reply.Add("first");
       ctx.request.reply.Add("second item");
     }},
    {"ObjNothing", [](CommandContext&) {}},  // sets no reply: "not recognised"
    {"ObjEarly",
     [](CommandContext& ctx) {
       ctx.ended = true;  // ends early without a reply: the preset 200 stays
     }},
    {"ObjFail", [](CommandContext&) { throw EngineError("Interface not supported"); }},
    {"ObjCreate",
     [](CommandContext& ctx) {
       ctx.server.AddClientObject(ctx.request, 7);
       ctx.request.reply.Set(600, "7");
     }},
};
const CommandEntry kSecondFamily[] = {
    {"ObjGet", [](CommandContext& ctx) { ctx.request.reply.Set(600, "second family"); }},  // never reached
    {"Other", [](CommandContext& ctx) { ctx.request.reply.Set(600, FormatFloat(ctx.request.GetParamFloat("F"))); }},
};

TEST_F(ServerTest, FamiliesAreAskedInOrder) {
  ServerConfig config;
  config.port = caldre::test::FreeLoopbackPort();
  config.addresses = {"127.0.0.1"};
  config.silent = true;
  config.families = {{"First", kFirstFamily, std::size(kFirstFamily)}, {"Second", kSecondFamily, std::size(kSecondFamily)}};
  server_ = std::make_unique<EngineServer>(std::move(config), host_);
  LineClient c;
  ASSERT_TRUE(c.Connect(Port()));
  c.ReadReply();
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"engine ObjGet ID=$10", "600 16"},
      {"engine ObjGet", "600 -1"},
      {"engine objget ID=1", "400 objget"},
      {"engine ObjList", "600-2|600-first|600 second item"},
      {"engine ObjNothing", "400 ObjNothing"},
      {"engine ObjEarly", "200"},
      {"engine ObjFail A=\"b\"", "500 Interface not supported on Request: ObjFail \"A=\"\"b\"\"\""},
      {"engine Other F=0.000001", "600 1E-6"},
      {"engine ObjCreate", "600 7"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Ask(k.request), k.reply) << k.request;
  EXPECT_NE(Log().find(": ObjGet ID=$10\r\n"), std::string::npos);
  EXPECT_NE(Log().find(": Error (Handler): Interface not supported on Request: ObjFail"), std::string::npos);
  host_.starting = true;
  EXPECT_EQ(c.Ask("engine ObjGet ID=1"), "700");
  std::lock_guard g(server_->ClientsLock());
  const TClientListType& rec = server_->Clients().Records().back();
  EXPECT_EQ(rec.Requests, static_cast<int>(std::size(cases)) + 1);  // failed and unknown requests count too
  EXPECT_TRUE(rec.PlaylistIDs.empty());  // "ObjCreate" names no array
}

TEST(ServerStart, BindFailuresRaise) {
  FakeHost host;
  ServerConfig config;
  config.port = caldre::test::FreeLoopbackPort();
  config.addresses = {"127.0.0.1"};
  EngineServer first(config, host);
  EXPECT_THROW(EngineServer second(config, host), EngineError);  // port in use
  config.addresses = {"not-an-address"};
  EXPECT_THROW(EngineServer bad(config, host), EngineError);
  config.addresses = {"127.0.0.1"};
  config.port = 70000;
  EXPECT_THROW(EngineServer range(config, host), EngineError);
}

}  // namespace
}  // namespace caldre::host
