// A private PulseAudio daemon for tests: started by the test itself, with its
// own runtime, state, home and configuration folders under the program's
// scratch folder, anonymous access on its own socket, and no session bus.
// The script's lines (null sinks, sources, defaults) are loaded before the
// socket opens, so a client that connects finds everything in place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

// Plays interleaved 16-bit stereo samples at 48 kHz into a sink of a daemon
// with pacat (a client process of its own, like any player), on a thread of
// its own.
class PulsePlayer {
 public:
  PulsePlayer(const PulseServer& server, const std::string& sink, const std::vector<int16_t>& stereo);
  ~PulsePlayer();  // waits until everything is played
  PulsePlayer(const PulsePlayer&) = delete;
  PulsePlayer& operator=(const PulsePlayer&) = delete;

  // pacat's exit status once it has played everything.
  int Result();

 private:
  std::atomic<int> result_{-1};
  std::thread thread_;
};

// A socket that listens and never accepts: a server that never answers.
// Connections wait in its backlog.
class SilentSocket {
 public:
  SilentSocket();
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  bool Listening() const { return listening_; }
  // "unix:<path>"
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::string address_;
};

}  // namespace caldre::test
