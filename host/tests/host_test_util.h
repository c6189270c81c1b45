// Helpers of the host's tests: a line client over TCP and a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace caldre::host::test {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kDeadline{20};

class LineClient {
 public:
  LineClient() = default;
  ~LineClient() { Close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Connects to 127.0.0.1:port, trying again until the deadline (the server
  // may still be starting).
  bool Connect(int port, Clock::duration deadline = kDeadline, const char* address = "127.0.0.1") {
    auto until = Clock::now() + deadline;
    for (;;) {
      bool v6 = std::strchr(address, ':') != nullptr;
      fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int rc;
      if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      if (rc == 0) return true;
      Close();
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One line without its CR LF; false on close or time-out.
  bool ReadLine(std::string* line, Clock::duration deadline = kDeadline) {
    auto until = Clock::now() + deadline;
    for (;;) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        size_t end = (lf > 0 && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
        *line = buffer_.substr(0, end);
        buffer_.erase(0, lf + 1);
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // One reply: lines up to the one whose fourth character is not "-".
  std::vector<std::string> ReadReply() {
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(&line)) {
      lines.push_back(line);
      if (line.size() < 4 || line[3] != '-') break;
    }
    return lines;
  }

  // Sends a request line and reads its reply, joined by "|".
  std::string Ask(const std::string& request) {
    if (!Send(request + "\r\n")) return "<send failed>";
    std::vector<std::string> lines = ReadReply();
    if (lines.empty()) return "<no reply>";
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "|" : "") + lines[i];
    return out;
  }

  // True when the server closed the connection within the deadline.
  bool WaitClosed(Clock::duration deadline = kDeadline) {
    std::string line;
    while (ReadLine(&line, deadline)) {
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The host program as a child process with its own data folder.
class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess() { Kill(); }

  // The child gets the test's environment without its display and data
  // folder, with `extraEnv` ("NAME=value", e.g. a private Xvfb's DISPLAY)
  // added.
  bool Start(const std::string& exe, const std::vector<std::string>& args, const std::string& programData,
             const std::string& stderrFile, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "CALDRE_PROGRAMDATA=", 19) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0 &&
          std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
        env.emplace_back(*e);
    env.push_back("CALDRE_PROGRAMDATA=" + programData);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  // Exit code (or 128 + signal); -1 when it did not end within the deadline.
  int Wait(Clock::duration deadline = kDeadline) {
    if (pid_ <= 0) return exitCode_;
    auto until = Clock::now() + deadline;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
      }
      if (Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  pid_t Pid() const { return pid_; }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace caldre::host::test
