// The fixture of test suites against a private PulseAudio daemon: the suite
// starts one from its script (SetUpTestSuite calls SuiteServerStart), and
// every test points the process at it and connects anew. Tests that break a
// server start one of their own (PulseServer).
#pragma once

#include <gtest/gtest.h>

#include <caldreaudio.h>

#include "pulseserver.h"

namespace caldre::test {

class PulseSuiteTest : public ::testing::Test {
 public:
  // The suite's daemon (null outside a suite).
  static PulseServer* SuiteServer() { return server_; }

 protected:
  static void SuiteServerStart(const char* script) {
    server_ = new PulseServer(script);
    ASSERT_TRUE(server_->Started()) << server_->Error();
  }
  static void TearDownTestSuite() {
    caldre::audio::ServerDisconnect();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->Started());
    server_->UseInEnvironment();
    caldre::audio::ServerDisconnect();  // connect anew to this suite's server
    caldre::audio::ServerTimeoutSet(2000);
  }
  void TearDown() override {
    caldre::audio::ServerTimeoutSet(2000);
    caldre::audio::ServerDisconnect();
  }

 private:
  static inline PulseServer* server_ = nullptr;
};

}  // namespace caldre::test
