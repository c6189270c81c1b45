// A private PulseAudio daemon for tests: started by the test itself, with its
// own runtime, state, home and configuration folders under the program's
// scratch folder, anonymous access on its own socket, and no session bus.
// The script's lines (null sinks, sources, defaults) are loaded before the
// socket opens, so a client that connects finds everything in place.
#pragma once

#include <sys/types.h>

#include <string>

namespace caldre::test {

class PulseServer {
 public:
  // Starts the daemon and waits until it answers (at most 30 s; a daemon
  // that ends or does not answer by then fails the test with its log).
  explicit PulseServer(const std::string& script);
  ~PulseServer();  // ends it (SIGKILL) and reaps it
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False when the daemon could not be started; Error() says why.
  bool Started() const { return pid_ > 0 && error_.empty(); }
  const std::string& Error() const { return error_; }

  // "unix:<folder>/native"
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }

  // Points this process's clients at the daemon: PULSE_SERVER, and a client
  // configuration and cookie of the daemon's own (nothing of the user's).
  void UseInEnvironment() const;

  // Runs a client program of the daemon ("pactl ...", "pacat ...", words
  // separated by spaces) and waits for it; its exit status, and its output
  // in *out when given.
  int Run(const std::string& commandLine, std::string* out = nullptr) const;
  int Pactl(const std::string& args, std::string* out = nullptr) const { return Run("pactl " + args, out); }

  void Stop() const;      // SIGSTOP: the daemon hangs
  void Continue() const;  // SIGCONT
  void Kill();            // SIGKILL, reaped

 private:
  std::string dir_;
  std::string address_;
  std::string error_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace caldre::test
