// The end-to-end tests' real program over TCP with the device test module's
// card on the process's rig: a copy of the program beside a manifest of its
// own, started with "-silent" on a free port with its own data folder, and
// a client of it; the children's standard error is checked for sanitizer
// reports. Also the small readers of replies and command output they share.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_test_util.h"
#include "mediacheck.h"
#include "testsupport.h"

namespace caldre::host::test {

// What a command printed on its standard output.
inline std::string Output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p.get())) > 0) out.append(buffer, n);
  return out;
}

// The number of a "600 <n>" reply; -1 otherwise.
inline double NumberOf(const std::string& reply) {
  if (reply.rfind("600 ", 0) != 0) return -1;
  char* end = nullptr;
  const double v = std::strtod(reply.c_str() + 4, &end);
  return end && *end == 0 ? v : -1;
}

// The test module's card on the process's rig with a real-time clock, its
// first output line cabled to its first input line: its lines follow the
// format they carry and run at the frame rate, so a renderer on a playlist
// is paced by the line and a live input on the cabled input takes every
// frame (on the module's own rig, a free clock, a playlist would be played
// out before the input is there).
inline constexpr const char* kRealTimeRig = R"({"clock": "realtime", "cards": [{"vendor": "test", "model": "LOOP-4",
  "serial": "LOOP", "connectors": [{"name": "out0", "kind": "sdi-out"}, {"name": "in0", "kind": "sdi-in"}]}],
  "cables": [{"from": "LOOP/out0", "to": "LOOP/in0", "latency_frames": 0}]})";

class RigHostTest : public ::testing::Test {
 protected:
  // Skips without the media fixtures; the data folder and the rig file.
  void SetUp() override {
    if (caldre::test::MediaDir().empty()) GTEST_SKIP() << "no media fixtures (CALDRE_MEDIA_DIR)";
    dir = caldre::test::MakeTempDir("e2erig");
    std::ofstream(dir + "/rig.json") << kRealTimeRig;
  }

  // Starts the program `exe` on the rig; `extraEnv` ("NAME=value") goes to
  // its environment. Returns once it has ended its start-up.
  void StartHost(const std::string& exe, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env{"CALDRE_SIMCARD_RIG=" + dir + "/rig.json"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    stderrFile = dir + "/stderr.txt";
    ASSERT_TRUE(process.Start(exe, {"-port=" + std::to_string(port), "-silent"}, dir, stderrFile, env));
    ASSERT_TRUE(client.Connect(port));
    client.ReadReply();
    auto until = Clock::now() + kDeadline;
    std::string reply;
    while (Clock::now() < until && (reply = client.Ask("engine EngineStartingGet")) == "600 -1") {
    }
    ASSERT_EQ(reply, "600 0");
  }

  void TearDown() override {
    if (!process.Running()) return;
    client.Send("engine EngineClose\r\n");
    EXPECT_EQ(process.Wait(std::chrono::seconds(60)), 0);
    const std::string errors = ReadFile(stderrFile);
    for (const char* mark : {"Sanitizer", "runtime error:"}) EXPECT_EQ(errors.find(mark), std::string::npos) << errors;
  }

  std::string Ask(const std::string& request) { return client.Ask("engine " + request); }

  // Asks until the reply's number reaches `least` (false at the deadline).
  bool WaitNumber(const std::string& request, double least, std::chrono::seconds deadline = kDeadline) {
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
      if (NumberOf(Ask(request)) >= least) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return false;
  }

  int port = caldre::test::FreeLoopbackPort();
  std::string dir, stderrFile;
  HostProcess process;
  LineClient client;
};

}  // namespace caldre::host::test
