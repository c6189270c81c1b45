#include "pulseserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport.h"

extern char** environ;

namespace caldre::test {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of the daemon and of pactl: ours without anything that
// points at the user's session or another server.
std::vector<std::string> ChildEnvironment(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("PULSE_") || v.starts_with("HOME=") ||
        v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("DISPLAY="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + dir + "/home");
  env.push_back("XDG_CONFIG_HOME=" + dir + "/home/.config");
  env.push_back("XDG_RUNTIME_DIR=" + dir + "/rt");
  env.push_back("PULSE_RUNTIME_PATH=" + dir + "/rt");
  env.push_back("PULSE_STATE_PATH=" + dir + "/state");
  env.push_back("PULSE_CLIENTCONFIG=" + dir + "/client.conf");
  env.push_back("PULSE_COOKIE=" + dir + "/cookie");
  env.push_back("PULSE_SERVER=unix:" + dir + "/rt/native");
  return env;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd, int errFd) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

PulseServer::PulseServer(const std::string& script) {
  dir_ = MakeTempDir("pulse");
  for (const char* sub : {"/rt", "/state", "/home"}) std::filesystem::create_directories(dir_ + sub);
  address_ = "unix:" + dir_ + "/rt/native";
  std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
  {
    std::ofstream pa(dir_ + "/test.pa");
    pa << ".fail\n" << script << "\n"
       << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_ << "/rt/native\n";
  }

  int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(notify, (dir_ + "/rt").c_str(), IN_CREATE | IN_MOVED_TO);
  int log = ::open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = Spawn({"pulseaudio", "-n", "-F", dir_ + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr"},
               ChildEnvironment(dir_), log, log);
  ::close(log);
  if (pid_ <= 0) {
    error_ = "pulseaudio could not be started (is it installed? bash scripts/setup.sh)";
    ::close(notify);
    return;
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));

  // The socket appears once the script has loaded; the daemon ending first
  // is a failure.
  const std::string socket = dir_ + "/rt/native";
  bool ready = false;
  for (int rounds = 0; rounds < 300 && !ready; ++rounds) {
    if (::access(socket.c_str(), F_OK) == 0) {
      ready = true;
      break;
    }
    pollfd fds[2] = {{notify, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    char buf[4096];
    while (::read(notify, buf, sizeof buf) > 0) {
    }
  }
  ::close(notify);
  if (!ready || Pactl("info") != 0) error_ = "pulseaudio did not start:\n" + ReadFile(dir_ + "/daemon.log");
}

PulseServer::~PulseServer() {
  Kill();
}

void PulseServer::UseInEnvironment() const {
  ::setenv("PULSE_SERVER", address_.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
  ::setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
}

int PulseServer::Run(const std::string& commandLine, std::string* out) const {
  std::vector<std::string> argv;
  std::istringstream words(commandLine);
  for (std::string w; words >> w;) argv.push_back(w);
  if (argv.empty()) return -1;
  static std::atomic<int> runs{0};
  std::string outPath = dir_ + "/run" + std::to_string(runs++) + ".out";
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = Spawn(argv, ChildEnvironment(dir_), fd, fd);
  ::close(fd);
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = ReadFile(outPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PulseServer::Stop() const {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PulseServer::Continue() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PulseServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

PulsePlayer::PulsePlayer(const PulseServer& server, const std::string& sink, const std::vector<int16_t>& stereo) {
  const std::string file = MakeTempDir("play") + "/samples.raw";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 2));
  thread_ = std::thread([this, &server, sink, file] {
    result_ = server.Run("pacat --playback --raw --format=s16le --rate=48000 --channels=2 --device=" + sink + " " +
                         file);
  });
}

PulsePlayer::~PulsePlayer() {
  if (thread_.joinable()) thread_.join();
}

int PulsePlayer::Result() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

SilentSocket::SilentSocket() {
  const std::string path = MakeTempDir("silent") + "/native";
  address_ = "unix:" + path;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
}

SilentSocket::~SilentSocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace caldre::test
