// The host's command-line switches. Parameter 0 (the program path) is never
// looked at; switches are found by a case-insensitive substring test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace caldre::host {

inline constexpr int kDefaultPort = 15580;

class CommandLine {
 public:
  CommandLine() = default;
  // Parameters 1 to n of the command line.
  explicit CommandLine(std::vector<std::string> params) : params_(std::move(params)) {}
  static CommandLine FromMain(int argc, char** argv);

  // True when some parameter contains `sw`, compared without regard to case.
  bool HasSwitch(const std::string& sw) const;
  // The first parameter that contains `sw`: the text after its first "=",
  // or empty text when it has none. Later parameters are not looked at.
  std::string GetSwitchValue(const std::string& sw) const;

  // "-port=<n>": the port, or 15580 when absent, empty or not an integer.
  int Port() const;
  // "-silent": no application exception box. ("silent" alone silences the
  // command handler's error box; see Silent() for that test.)
  bool NoDialogs() const { return HasSwitch("-silent"); }
  bool Silent() const { return HasSwitch("silent"); }
  bool Debug() const { return HasSwitch("-debug"); }
  // "-listen=<addr>[,<addr>...]": the addresses to listen on; loopback
  // (127.0.0.1 and ::1) when the switch is absent or names nothing.
  std::vector<std::string> ListenAddresses() const;

  const std::vector<std::string>& Params() const { return params_; }

 private:
  std::vector<std::string> params_;
};

// Text to a 32-bit signed integer: decimal with an optional sign, or
// hexadecimal after "$" or "0x" (eight digits at most, read as the 32-bit
// pattern). False for empty text, other characters or values out of range.
bool ParseInt32(std::string_view text, int* out);

}  // namespace caldre::host
