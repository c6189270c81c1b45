// What the host's tests and benchmarks offer a server in place of the
// program: never starting, no boxes, no closing.
#pragma once

#include <string>

#include "host_services.h"

namespace caldre::host::test {

class QuietHost : public HostServices {
 public:
  bool IsStarting() const override { return false; }
  void RequestClose() override {}
  void ShowErrorBox(const std::string&) override {}
  void ShowTimingResult(const std::string&) override {}
};

}  // namespace caldre::host::test
