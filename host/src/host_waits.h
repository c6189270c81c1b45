// Every wait of the command steps (100 ms after a creation, 200 ms between
// state tests and after attaching a plug-in, 500 ms after a close) goes
// through one function, so that tests can record the lengths and go on at
// once. The server's own waits last the length given, or end early when
// shut-down begins.
#pragma once

#include <chrono>
#include <functional>

namespace caldre::host {

struct HostWaits {
  // Waits `length`. Empty: the server's wait.
  std::function<void(std::chrono::milliseconds length)> wait;
};

}  // namespace caldre::host
