// Requests per second and p99 latency of the command server over loopback,
// with 1 and 16 clients, beside a minimal line echo server in the same run
// (the physical limit of thread-per-connection TCP on this machine).
//
//   Test          "test": match, log one line, reply 600
//   EngineLogged  an engine request as the object families run it: frame,
//                 client statistics, dispatch, request line logged, 600 reply
//   Echo          the anchor: read a line, write "600"
//   EchoLogged    the anchor with what the design adds to every request: one
//                 line appended to a file at once, under one lock
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_server.h"
#include "logger.h"

namespace {

using namespace caldre::host;

class QuietHost : public HostServices {
 public:
  bool IsStarting() const override { return false; }
  void RequestClose() override {}
  void ShowErrorBox(const std::string&) override {}
  void ShowTimingResult(const std::string&) override {}
};

const CommandEntry kBenchFamily[] = {
    {"BenchGet",
     [](CommandContext& ctx) {
       LogMessage(ctx.request.GetRequestLine());
       ctx.request.reply.Set(600, std::to_string(ctx.request.GetParamInteger("ID")));
     }},
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The anchor: the least a thread-per-connection line server can do.
class EchoServer {
 public:
  // logPath: where each request's line is appended ("" for none).
  explicit EchoServer(std::string logPath = {}) {
    if (!logPath.empty()) logFd_ = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 128);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, fd] {
          std::string buf;
          char chunk[4096];
          static const char kReply[] = "600\r\n";
          ::send(fd, "200 Welcome\r\n", 13, MSG_NOSIGNAL);
          for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
              buf.erase(0, lf + 1);
              if (logFd_ >= 0) {
                static const char kLine[] = "17.12.26 22:45:01.123: Command: test\r\n";
                std::lock_guard<std::mutex> guard(logLock_);
                if (::write(logFd_, kLine, sizeof kLine - 1) < 0) break;
              }
              ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            }
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    if (logFd_ >= 0) ::close(logFd_);
  }
  int Port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  int logFd_ = -1;
  std::mutex logLock_;
  std::thread acceptor_;
};

struct Servers {
  Servers() {
    Logger().SetFilename((logDir / "engine.log").string());
    ServerConfig config;
    config.port = FreePort();
    config.addresses = {"127.0.0.1"};
    config.silent = true;
    config.families = {{"Bench", kBenchFamily, std::size(kBenchFamily)}};
    engine = std::make_unique<EngineServer>(std::move(config), host);
  }
  ~Servers() {
    engine.reset();
    Logger().SetFilename("");
    std::error_code ec;
    std::filesystem::remove_all(logDir, ec);
  }
  QuietHost host;
  std::unique_ptr<EngineServer> engine;
  static std::filesystem::path MakeLogDir() {
    auto dir = std::filesystem::temp_directory_path() / ("caldre-host-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::filesystem::path logDir = MakeLogDir();
  EchoServer echo;
  EchoServer echoLogged{(logDir / "echo.log").string()};
};

Servers& TheServers() {
  static Servers servers;
  return servers;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads up to and including the next LF.
bool ReadLine(int fd, std::string& buf) {
  for (;;) {
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      buf.erase(0, lf + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void RunRequests(benchmark::State& state, int port, const std::string& request) {
  int fd = Connect(port);
  std::string buf;
  if (fd < 0 || !ReadLine(fd, buf)) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string line = request + "\r\n";
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (!ReadLine(fd, buf)) {
      state.SkipWithError("connection lost");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  if (!latencies.empty()) {
    size_t k = latencies.size() * 99 / 100;
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(k), latencies.end());
    state.counters["p99_us"] = benchmark::Counter(latencies[k], benchmark::Counter::kAvgThreads);
  }
}

void BM_Echo(benchmark::State& state) { RunRequests(state, TheServers().echo.Port(), "test"); }
void BM_EchoLogged(benchmark::State& state) { RunRequests(state, TheServers().echoLogged.Port(), "test"); }
void BM_Test(benchmark::State& state) { RunRequests(state, TheServers().engine->Port(), "test"); }
void BM_EngineLogged(benchmark::State& state) {
  RunRequests(state, TheServers().engine->Port(), "engine BenchGet ID=3 Key=some%20value Host=bench");
}

BENCHMARK(BM_Echo)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_EchoLogged)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Test)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_EngineLogged)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
