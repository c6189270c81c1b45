// A command server of this build's families in process over loopback, for
// the tests of the object tables, the steps and the command families: its
// own log file and data folder, a free port, one client, and every wait of
// the steps recorded instead of waited.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_server.h"
#include "host_test_util.h"
#include "logger.h"
#include "quiet_host.h"
#include "testsupport.h"

namespace caldre::host::test {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    logFile_ = caldre::test::MakeTempDir("obj") + "/logs/engine.log";
    Logger().SetFilename(logFile_);
  }
  void TearDown() override {
    StopServer();
    Logger().SetFilename("");
    CoUninitialize();
  }

  // The server with this build's families and `extra` after them.
  void Start(std::vector<CommandFamily> extra = {}, int32_t capacity = std::numeric_limits<int32_t>::max()) {
    ServerConfig config;
    config.port = caldre::test::FreeLoopbackPort();
    config.addresses = {"127.0.0.1"};
    config.silent = true;
    config.engineFolder = caldre::test::MakeTempDir("eng") + "/";
    config.families.insert(config.families.end(), extra.begin(), extra.end());
    config.waits.wait = [this](std::chrono::milliseconds length) {
      if (onWait_) onWait_(static_cast<int>(length.count()));
      std::lock_guard g(waitLock_);
      waits_.push_back(static_cast<int>(length.count()));
    };
    config.tableCapacity = capacity;
    if (configure_) configure_(config);
    server_ = std::make_unique<EngineServer>(std::move(config), host_);
    client_ = std::make_unique<LineClient>();
    ASSERT_TRUE(client_->Connect(server_->Port()));
    client_->ReadReply();
  }
  void StopServer() {
    client_.reset();
    server_.reset();
  }

  // One request; the reply's lines joined by "|" without " on Request: ...".
  std::string Ask(const std::string& request) { return Ask(*client_, request); }
  static std::string Ask(LineClient& client, const std::string& request) {
    std::string reply = client.Ask("engine " + request);
    size_t tail = reply.find(" on Request: ");
    return tail == std::string::npos ? reply : reply.substr(0, tail);
  }
  std::vector<int> TakeWaits() {
    std::lock_guard g(waitLock_);
    std::vector<int> out;
    out.swap(waits_);
    return out;
  }
  // Runs `body` for `count` clients at once, each on a thread of its own
  // with a connection of its own (greeting read); waits for all of them.
  void EachClientAtOnce(int count, const std::function<void(LineClient&, int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, &body, i] {
        LineClient c;
        if (!c.Connect(server_->Port())) return;
        c.ReadReply();
        body(c, i);
      });
    for (auto& t : threads) t.join();
  }
  std::string Log() { return ReadFile(logFile_); }
  TClientListType Record() {
    std::lock_guard g(server_->ClientsLock());
    return server_->Clients().Records().back();
  }

  QuietHost host_;
  std::unique_ptr<EngineServer> server_;
  std::unique_ptr<LineClient> client_;
  std::string logFile_;
  std::mutex waitLock_;
  std::vector<int> waits_;
  // Set before Start: also told of every wait (in the order of the calls),
  // and a last say over the configuration.
  std::function<void(int)> onWait_;
  std::function<void(ServerConfig&)> configure_;
};

}  // namespace caldre::host::test
