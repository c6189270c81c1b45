#include "xvfbserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport.h"

extern char** environ;

namespace caldre::test {

XvfbServer::XvfbServer(int width, int height, int depth, const std::vector<std::string>& extraArgs) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  if (pipeFds[1] == 3) {  // dup2 onto itself would keep close-on-exec
    int moved = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
    ::close(pipeFds[1]);
    pipeFds[1] = moved;
  }
  const std::string log = MakeTempDir("xvfb") + "/xvfb.log";
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The write end goes to the child as descriptor 3, the number Xvfb is told.
  std::vector<std::string> args = {"Xvfb",   "-displayfd", "3",  "-nolisten", "tcp",   "-noreset",
                                   "-screen", "0",         std::to_string(width) + "x" + std::to_string(height) +
                                                               "x" + std::to_string(depth)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  if (logFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  }
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (logFd >= 0) ::close(logFd);
  if (pid_ <= 0) {
    ::close(pipeFds[0]);
    error_ = "Xvfb could not be started (is it installed? bash scripts/setup.sh)";
    return;
  }
  // Xvfb writes the display number and a newline once it listens; the pipe
  // closing first means it ended.
  std::string number;
  for (int rounds = 0; rounds < 300; ++rounds) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(pipeFds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    error_ = "Xvfb did not start:\n" + s.str();
    return;
  }
  number.resize(number.find('\n'));
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  Kill();
}

void XvfbServer::Stop() const {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void XvfbServer::Continue() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void XvfbServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace caldre::test
