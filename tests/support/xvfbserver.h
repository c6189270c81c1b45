// A private X server for tests: Xvfb started by the test itself on a display
// number of its own choosing (-displayfd), without TCP, never resetting when
// its last client leaves, with one screen of the given size.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace caldre::test {

class XvfbServer {
 public:
  // Starts Xvfb and waits until it has opened its display (at most 30 s).
  // `extraArgs` go to Xvfb as they stand ("-extension", "MIT-SHM" turns an
  // extension off).
  explicit XvfbServer(int width = 1920, int height = 1080, int depth = 24,
                      const std::vector<std::string>& extraArgs = {});
  ~XvfbServer();  // ends it (SIGKILL) and reaps it
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // False when the server could not be started; Error() says why.
  bool Started() const { return pid_ > 0 && error_.empty(); }
  const std::string& Error() const { return error_; }
  // ":<n>", for DISPLAY or the capture layer's connect.
  const std::string& Display() const { return display_; }
  pid_t Pid() const { return pid_; }

  void Stop() const;      // SIGSTOP: the server hangs
  void Continue() const;  // SIGCONT
  void Kill();            // SIGKILL, reaped

 private:
  std::string display_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace caldre::test
