// The host's errors: the exception its own operations raise and the texts of
// result codes. The bottom of the host: it includes nothing of the host.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

namespace caldre::host {

// Raised by the host's own operations; its text becomes the 500 reply.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's text for an HRESULT ("Class not registered", ...).
std::string HResultMessage(HRESULT hr);
// Raises EngineError "<operation> failed: <system message> (0x%08X)" when
// `hr` is a failure code. Framework calls whose result decides the reply use it.
void CheckResult(HRESULT hr, const std::string& operation);

}  // namespace caldre::host
