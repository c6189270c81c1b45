// The real CaldreVideoEngine program for end-to-end tests: started as a
// child with its own data folder on a free port ("-silent"), its log read
// back, and a client that waits for its start-up to end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_test_util.h"
#include "testsupport.h"

namespace caldre::host::e2e {

using test::HostProcess;
using test::LineClient;

class Host {
 public:
  // `programData` replaces the host's own data folder when given.
  explicit Host(std::vector<std::string> args, const std::string& programData = {}) {
    dataDir = caldre::test::MakeTempDir("pd");
    stderrFile = dataDir + "/stderr.txt";
    started = process.Start(CALDRE_HOST_EXE, args, programData.empty() ? dataDir : programData, stderrFile);
  }
  // Whatever the test expected of the run, a sanitizer build of the program
  // must not have reported anything.
  ~Host() {
    process.Kill();
    std::string errors = test::ReadFile(stderrFile);
    for (const char* mark : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(errors.find(mark), std::string::npos) << errors;
  }
  std::string LogsDir() const { return dataDir + "/Brisvane/Quellstage/engine/logs"; }
  // The one log file of the run (empty when there is none yet).
  std::string LogFile() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(LogsDir(), ec)) return e.path().string();
    return {};
  }
  std::string Log() const { return test::ReadFile(LogFile()); }
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text) const {
    auto until = test::Clock::now() + test::kDeadline;
    while (test::Clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dataDir, stderrFile;
  HostProcess process;
  bool started = false;
};

// Asks EngineStartingGet until start-up has ended; clients may connect while
// the host still starts and are answered 700 then.
inline ::testing::AssertionResult WaitStarted(LineClient& c) {
  auto until = test::Clock::now() + test::kDeadline;
  std::string reply;
  while (test::Clock::now() < until) {
    reply = c.Ask("engine EngineStartingGet");
    if (reply == "600 0") return ::testing::AssertionSuccess();
    if (reply != "600 -1") break;
  }
  return ::testing::AssertionFailure() << "EngineStartingGet answered " << reply;
}

// Connects to the host on `port`, reads the greeting and waits for start-up
// to end.
inline ::testing::AssertionResult Ready(LineClient& c, int port) {
  if (!c.Connect(port)) return ::testing::AssertionFailure() << "cannot connect to port " << port;
  c.ReadReply();
  return WaitStarted(c);
}

// A host started with "-silent" on a free port, and a client of it.
struct SilentHost {
  // Connects the client once start-up has ended.
  ::testing::AssertionResult Ready() {
    if (!host.started) return ::testing::AssertionFailure() << "the host did not start";
    return e2e::Ready(client, port);
  }
  // Closes the host through the client; its exit code.
  int Close() {
    client.Send("engine EngineClose\r\n");
    return host.process.Wait();
  }
  int port = caldre::test::FreeLoopbackPort();
  Host host{{"-port=" + std::to_string(port), "-silent"}};
  LineClient client;
};

}  // namespace caldre::host::e2e
