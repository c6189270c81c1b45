// The fixture of test suites against a private PulseAudio daemon: the suite
// starts one from its script (SetUpTestSuite calls SuiteServerStart), and
// every test points the process at it and connects anew. Tests that break a
// server start one of their own (PulseServer).
#pragma once

#include <gtest/gtest.h>

#include <caldreaudio.h>

#include "pulseserver.h"

namespace caldre::test {

// The endpoints the audio suites share: null sinks "ci_out" and "ci_out2"
// with one description, a microphone "ci_mic" (a remap of its feed sink's
// monitor), both made the defaults. A suite appends its own lines.
#define CALDRE_PULSE_TEST_ENDPOINTS                                                        \
  "load-module module-null-sink sink_name=ci_out rate=48000 channels=2 norewinds=1 "       \
  "sink_properties=device.description=Speakers\n"                                          \
  "load-module module-null-sink sink_name=ci_out2 rate=48000 channels=2 norewinds=1 "      \
  "sink_properties=device.description=Speakers\n"                                          \
  "load-module module-null-sink sink_name=ci_mic_feed rate=48000 channels=2 norewinds=1 "  \
  "sink_properties=device.description=MicFeed\n"                                           \
  "load-module module-remap-source master=ci_mic_feed.monitor source_name=ci_mic "         \
  "source_properties=device.description=Microphone\n"                                      \
  "set-default-sink ci_out\n"                                                              \
  "set-default-source ci_mic\n"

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
