// Requests per second and p99 latency of the command server over loopback,
// with 1 and 16 clients, beside a minimal line echo server in the same run
// (the physical limit of thread-per-connection TCP on this machine).
//
//   Test          "test": match, log one line, reply 600
//   EngineLogged  an engine request as the object families run it: frame,
//                 client statistics, dispatch, request line logged, 600 reply
//   Echo          the anchor: read a line, write "600"
//   EchoLogged    the anchor with what the design adds to every request: the
//                 line the host writes for the request (time stamp, ": ",
//                 the request after "engine ", or "Command: test"), made in
//                 a reused buffer, stamped and appended to a file at once
//                 under one lock
//   OverlayHTMLPropSetGet  OverlayHTMLPropSet of "dst.x" and OverlayHTMLPropGet
//                 of it on the real overlay module (one overlay per client),
//                 each request logged; beside EchoLogged
//   MixerLayerSetPosition  MixerLayerSetPosition of one layer per client on
//                 the real mixer module (one mixer, its layers added by link),
//                 each request logged; beside Anchor_EchoLoggedMixerLine, the
//                 same request lines to EchoLogged with the mixer running
//   MixerLayerSetPositionFrame  the same request run in process (no socket,
//                 no wake-up); beside Anchor_LogLine, EchoLogged's line alone
//   MixerLayerSetPositionFrameCold, Anchor_LogLineCold  the same two, each
//                 after the thread's caches were written over (as after a
//                 sleep in recv)
//
// The object tables and the framework factory's properties, beside their
// anchors:
//   TableGetCast          an object looked up by ID in its table and cast to
//                         IKProps (reference taken under the server lock),
//                         from 1 and 16 threads
//   Anchor_SharedMutexVectorRead  a pointer read from a vector under a
//                         std::shared_mutex held shared
//   EnginePropGetOneKey   the runtime object's PropsGet of one key of 16 k
//                         characters in a store of 5,000 such values (the
//                         module loaded through the host's manifest)
//   Anchor_UnorderedMapFindCopy   std::unordered_map::find of that key and a
//                         copy of its value
//   EnginePropGetKeyless  one keyless EnginePropGet over TCP of that store:
//                         the peak growth of resident memory beside the size of
//                         the reply
//
// The Playlist commands, against stand-ins of the playlist (the tests'
// playlist_fixtures.h, calls not written down):
//   PlaylistAddCommandsAndList  1,000 PlaylistItemAddCommand (each logged)
//                         and one PlaylistItemGetList of the 1,000 items, on a
//                         list emptied first (PlaylistItemDeleteAll), one
//                         playlist per client; items are requests
//   Anchor_EchoLoggedSameLines  the same 1,002 request lines to the echo
//                         server that logs one line per request
//   PlaylistStateGet16    one PlaylistStateGet of 16 running playlists with
//                         every flag; beside EchoLogged with one client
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
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>
#include <sys/resource.h>

#include <fstream>
#include <shared_mutex>
#include <unordered_map>

#include <typelib/classes.h>
#include <typelib/objects.h>

#include "engine_server.h"
#include "logger.h"
#include "playlist_fixtures.h"
#include "propsstub.h"
#include "quiet_host.h"

namespace {

using namespace caldre::host;

using caldre::host::test::QuietHost;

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
              if (logFd_ >= 0) {
                std::string_view request(buf.data(), lf);
                if (!request.empty() && request.back() == '\r') request.remove_suffix(1);
                if (!LogRequest(request)) break;
              }
              buf.erase(0, lf + 1);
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

  // The line the host writes for a request: room for the stamp, ": ", the
  // request after "engine " ("Command: test" for test), CR LF, made in the
  // thread's reused buffer; the stamp filled in and the line written under
  // the lock. False when the write failed.
  bool LogRequest(std::string_view request) {
    thread_local std::string line;
    line.assign(kStampLength, ' ');
    line += ": ";
    if (request.substr(0, 7) == "engine ") {
      line.append(request.substr(7));
    } else {
      line += "Command: ";
      line.append(request);
    }
    line += "\r\n";
    std::lock_guard<std::mutex> guard(logLock_);
    stamp_.Write(line.data());
    return ::write(logFd_, line.data(), line.size()) >= 0;
  }

 private:
  static constexpr size_t kStampLength = LogStamp::kLength;
  LogStamp stamp_;  // under logLock_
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

// Reads up to and including the next LF; the line without it to `line`.
bool ReadLine(int fd, std::string& buf, std::string* line = nullptr) {
  for (;;) {
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      if (line) line->assign(buf, 0, lf);
      buf.erase(0, lf + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Each iteration sends the requests one after the other, each after the
// previous reply; items are requests.
// A client connected and greeted; -1 (the benchmark skipped) when not.
int OpenClient(benchmark::State& state, int port, std::string& buf) {
  int fd = Connect(port);
  if (fd < 0 || !ReadLine(fd, buf)) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("cannot connect");
    return -1;
  }
  return fd;
}

// With `expect`, each request is first sent once and its reply must begin
// with it (a figure of refused requests measures the wrong path).
void RunRequests(benchmark::State& state, int port, const std::vector<std::string>& requests,
                 const char* expect = nullptr) {
  std::string buf;
  int fd = OpenClient(state, port, buf);
  if (fd < 0) return;
  std::vector<std::string> lines;
  for (const std::string& r : requests) lines.push_back(r + "\r\n");
  for (const std::string& line : expect ? lines : std::vector<std::string>{}) {
    std::string reply;
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (!ReadLine(fd, buf, &reply) || reply.rfind(expect, 0) != 0) {
      ::close(fd);
      state.SkipWithError(("unexpected reply: " + reply).c_str());
      return;
    }
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto t0 = std::chrono::steady_clock::now();
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (!ReadLine(fd, buf)) {
        state.SkipWithError("connection lost");
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  if (!latencies.empty()) {
    size_t k = latencies.size() * 99 / 100;
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(k), latencies.end());
    state.counters["p99_us"] = benchmark::Counter(latencies[k], benchmark::Counter::kAvgThreads);
  }
}

void BM_Echo(benchmark::State& state) { RunRequests(state, TheServers().echo.Port(), {"test"}); }
void BM_EchoLogged(benchmark::State& state) { RunRequests(state, TheServers().echoLogged.Port(), {"test"}); }
void BM_Test(benchmark::State& state) { RunRequests(state, TheServers().engine->Port(), {"test"}); }
void BM_EngineLogged(benchmark::State& state) {
  RunRequests(state, TheServers().engine->Port(), {"engine BenchGet ID=3 Key=some%20value Host=bench"});
}

BENCHMARK(BM_Echo)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_EchoLogged)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Test)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_EngineLogged)->Threads(1)->Threads(16)->UseRealTime();

// --- OverlayHTML commands on the real overlay module -------------------------

constexpr int kOverlays = 16;

// A server with this build's families whose waits are skipped (the waits
// after creations are not part of what is measured).
std::unique_ptr<EngineServer> FamiliesServer(QuietHost& host) {
  TheServers();  // the log file
  ServerConfig config;
  config.port = FreePort();
  config.addresses = {"127.0.0.1"};
  config.silent = true;
  config.waits.wait = [](std::chrono::milliseconds) {};
  return std::make_unique<EngineServer>(std::move(config), host);
}

// Sends `count` create requests over one connection; the number answered 600.
int CreateObjects(int port, const std::string& request, int count, const char* expect = "600 ") {
  int fd = Connect(port);
  std::string buf;
  int made = 0;
  if (fd < 0 || !ReadLine(fd, buf)) return 0;
  const std::string line = request + "\r\n";
  for (int i = 0; i < count; ++i) {
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    if (!ReadLine(fd, buf, &reply) || reply.rfind(expect, 0) != 0) break;
    ++made;
  }
  ::close(fd);
  return made;
}

// The overlays (one per client) are made through the host's manifest beside
// this program.
struct Overlays {
  Overlays() {
    engine = FamiliesServer(host);
    made = CreateObjects(engine->Port(), "engine OverlayHTMLCreate", kOverlays);
  }
  QuietHost host;
  std::unique_ptr<EngineServer> engine;
  int made = 0;
};

Overlays& TheOverlays() {
  static Overlays overlays;
  return overlays;
}

// One client per overlay: a placement value set, then read back.
void BM_OverlayHTMLPropSetGet(benchmark::State& state) {
  Overlays& o = TheOverlays();
  if (o.made < kOverlays) {
    state.SkipWithError("no overlay module beside the program");
    return;
  }
  const std::string id = std::to_string(state.thread_index() % kOverlays);
  RunRequests(state, o.engine->Port(),
              {"engine OverlayHTMLPropSet ID=" + id + " Key=dst.x Value=12.5%25",
               "engine OverlayHTMLPropGet ID=" + id + " Key=dst.x"});
}

BENCHMARK(BM_OverlayHTMLPropSetGet)->Threads(1)->Threads(16)->UseRealTime();

// One mixer (through the host's manifest) with a layer per client: a colour
// clip of the still-picture reader (ready at once, no file), each add
// answered "600 -1" (a refused add would leave the benchmark measuring the
// refusal of an unknown layer).
struct MixerLayers {
  MixerLayers() {
    engine = FamiliesServer(host);
    if (CreateObjects(engine->Port(), "engine MixerCreate", 1) != 1) return;
    for (int i = 0; i < kOverlays; ++i)
      made += CreateObjects(engine->Port(),
                            "engine MixerLayerAddFile ID=0 TargetIdent=l" + std::to_string(i) + " Item=red", 1,
                            "600 -1");
  }
  QuietHost host;
  std::unique_ptr<EngineServer> engine;
  int made = 0;
};

MixerLayers& TheMixerLayers() {
  static MixerLayers layers;
  return layers;
}

std::string MixerPositionRequest(int thread) {
  return "engine MixerLayerSetPosition ID=0 TargetIdent=l" + std::to_string(thread % kOverlays) + " Left=0.25 Top=0.5";
}

void BM_MixerLayerSetPosition(benchmark::State& state) {
  MixerLayers& m = TheMixerLayers();
  if (m.made < kOverlays) {
    state.SkipWithError("no mixer module beside the program");
    return;
  }
  RunRequests(state, m.engine->Port(), {MixerPositionRequest(state.thread_index())}, "600");
}

// The same request lines to the echo server, which logs each as the host does,
// with the same mixer running in the process (its draw thread takes a share
// of the machine whichever server answers: measured without it, the anchor
// ran about 7 us per request faster on this machine).
void BM_Anchor_EchoLoggedMixerLine(benchmark::State& state) {
  TheMixerLayers();
  RunRequests(state, TheServers().echoLogged.Port(), {MixerPositionRequest(state.thread_index())}, "600");
}

BENCHMARK(BM_MixerLayerSetPosition)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Anchor_EchoLoggedMixerLine)->Threads(1)->Threads(16)->UseRealTime();

// What the request costs the server's thread between its recv and its send:
// the engine request run in process (frame, client record, log line, the
// mixer's calls), beside what the logged echo server does there (the same
// line made, stamped and written under a lock). Neither has a wake-up or a
// socket call, so the difference is what ours adds to each round trip.
// The engine's placement request of this benchmark thread, one call of it
// a run (true when answered 600); empty, with the benchmark skipped, when
// the mixer module is not beside the program.
std::function<bool()> PlacementRequest(benchmark::State& state) {
  MixerLayers& m = TheMixerLayers();
  if (m.made < kOverlays) {
    state.SkipWithError("no mixer module beside the program");
    return {};
  }
  ConnectionInfo conn;
  conn.serial = 1000000 + static_cast<uint64_t>(state.thread_index());
  conn.localAddress = "127.0.0.1";
  return [&m, conn, params = MixerPositionRequest(state.thread_index()).substr(7)] {
    Reply reply;
    m.engine->HandleEngine(conn, params, reply);
    return reply.code == 600;
  };
}

void BM_MixerLayerSetPositionFrame(benchmark::State& state) {
  const std::function<bool()> request = PlacementRequest(state);
  if (!request) return;
  for (auto _ : state) {
    if (!request()) {
      state.SkipWithError("refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Anchor_LogLine(benchmark::State& state) {
  TheMixerLayers();
  const std::string request = MixerPositionRequest(state.thread_index());
  for (auto _ : state) TheServers().echoLogged.LogRequest(request);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_MixerLayerSetPositionFrame)->Threads(1)->UseRealTime();
BENCHMARK(BM_Anchor_LogLine)->Threads(1)->UseRealTime();

// The same two with the caches the thread had warm written over before each
// one (outside the time taken): what a connection thread meets when it
// wakes from its recv, after the client, the kernel's loopback delivery and
// the mixer's draw thread have had the core. The difference between these
// two and the two above is what only shows over a socket.
void EvictCaches() {
  static std::vector<char> junk(4 << 20);  // four times the core's L2
  for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  benchmark::ClobberMemory();
}

template <class Work>
void RunCold(benchmark::State& state, Work&& work) {
  for (auto _ : state) {
    EvictCaches();
    const auto t0 = std::chrono::steady_clock::now();
    if (!work()) {
      state.SkipWithError("refused");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_MixerLayerSetPositionFrameCold(benchmark::State& state) {
  const std::function<bool()> request = PlacementRequest(state);
  if (request) RunCold(state, request);
}

void BM_Anchor_LogLineCold(benchmark::State& state) {
  TheMixerLayers();
  const std::string request = MixerPositionRequest(state.thread_index());
  RunCold(state, [&] { return TheServers().echoLogged.LogRequest(request); });
}

// A fixed count: the time taken is a small part of each iteration's.
BENCHMARK(BM_MixerLayerSetPositionFrameCold)->Threads(1)->UseManualTime()->Iterations(4000);
BENCHMARK(BM_Anchor_LogLineCold)->Threads(1)->UseManualTime()->Iterations(4000);

// --- Playlist commands against stand-ins of the playlist ----------------------

constexpr int kPlaylists = 16;
constexpr int kCommandItems = 1000;

// Reads one whole reply (a list reply is "600-..." lines up to "600 ...").
bool ReadReply(int fd, std::string& buf) {
  std::string line;
  do {
    if (!ReadLine(fd, buf, &line)) return false;
  } while (line.size() > 3 && line[3] == '-');
  return true;
}

// Sends all lines, each after the previous reply, as one iteration's work.
void RunBatch(benchmark::State& state, int port, const std::vector<std::string>& requests) {
  std::string buf;
  int fd = OpenClient(state, port, buf);
  if (fd < 0) return;
  std::vector<std::string> lines;
  for (const std::string& r : requests) lines.push_back(r + "\r\n");
  for (auto _ : state) {
    for (const std::string& line : lines) {
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (!ReadReply(fd, buf)) {
        state.SkipWithError("connection lost");
        break;
      }
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

// A server with this build's families and the playlist stand-ins
// registered: kPlaylists playlists to fill, kPlaylists running ones to poll.
struct Playlists {
  Playlists() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    world.recording = false;
    classes = std::make_unique<caldre::host::test::PlaylistClasses>(world);
    engine = FamiliesServer(host);
    made = CreateObjects(engine->Port(), "engine PlaylistCreate", 2 * kPlaylists);
    // The polled ones run, each at its first item.
    for (int i = kPlaylists; i < made; ++i) {
      caldre::host::test::List* p = classes->Playlist(static_cast<size_t>(i));
      p->states = {eKS_Running};
      p->current = 0;
      p->next = 1;
      p->listTime = 12.5 + i;
      auto item = p->Add("/media/clips/item " + std::to_string(i) + ".mov");
      item->in = 1;
      item->position = 3.25;
      p->Add("/media/clips/next.mov");
    }
  }
  caldre::host::test::PlaylistWorld world;
  std::unique_ptr<caldre::host::test::PlaylistClasses> classes;
  QuietHost host;
  std::unique_ptr<EngineServer> engine;
  int made = 0;
};

Playlists& ThePlaylists() {
  static Playlists playlists;
  return playlists;
}

std::vector<std::string> AddAndListLines(int id) {
  const std::string n = std::to_string(id);
  std::vector<std::string> lines{"engine PlaylistItemDeleteAll ID=" + n};
  for (int i = 0; i < kCommandItems; ++i)
    lines.push_back("engine PlaylistItemAddCommand ID=" + n + " Item=show%20lower%20third%20" + std::to_string(i));
  lines.push_back("engine PlaylistItemGetList ID=" + n);
  return lines;
}

void BM_PlaylistAddCommandsAndList(benchmark::State& state) {
  Playlists& p = ThePlaylists();
  if (p.made < 2 * kPlaylists) {
    state.SkipWithError("playlists not made");
    return;
  }
  RunBatch(state, p.engine->Port(), AddAndListLines(state.thread_index() % kPlaylists));
}

void BM_Anchor_EchoLoggedSameLines(benchmark::State& state) {
  RunBatch(state, TheServers().echoLogged.Port(), AddAndListLines(state.thread_index() % kPlaylists));
}

void BM_PlaylistStateGet16(benchmark::State& state) {
  Playlists& p = ThePlaylists();
  if (p.made < 2 * kPlaylists) {
    state.SkipWithError("playlists not made");
    return;
  }
  std::string ids;
  for (int i = kPlaylists; i < 2 * kPlaylists; ++i) ids += (ids.empty() ? "" : "-") + std::to_string(i);
  RunRequests(state, p.engine->Port(),
              {"engine PlaylistStateGet IDs=" + ids + " WithPlaylistPos=true WithFilePos=true WithPlayRate=true"});
}

BENCHMARK(BM_PlaylistAddCommandsAndList)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Anchor_EchoLoggedSameLines)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PlaylistStateGet16)->UseRealTime();

// --- Object tables ---------------------------------------------------------

constexpr int kTableObjects = 64;

// A property object as the steps meet one: the look-up casts it to IKProps.
class ATL_NO_VTABLE BenchProps : public CComObjectRootEx<CComMultiThreadModel>,
                                 public caldre::test::PropsNotImplemented<IKProps> {
 public:
  BEGIN_COM_MAP(BenchProps)
  COM_INTERFACE_ENTRY(IKProps)
  END_COM_MAP()
};

// A table of such objects. Framework objects are kilobytes large; these
// small ones are kept apart as those would be, so that one thread's
// reference counts do not share a cache line with another's.
struct Tables {
  Tables() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0; i < kTableObjects; ++i) {
      int32_t id = tables->Grow(ObjectKind::kOverlayHTML);
      MadeObjects made;
      spacers.push_back(std::make_unique<char[]>(256));
      CComObject<BenchProps>* object = nullptr;
      CComObject<BenchProps>::CreateInstance(&object);
      made.object = static_cast<IKProps*>(object);
      tables->Store(ObjectKind::kOverlayHTML, id, made);
    }
    for (int i = 0; i < kTableObjects; ++i) anchor.push_back(tables->GetObject(ObjectKind::kOverlayHTML, i).p);
  }
  std::shared_ptr<ObjectTables> tables = std::make_shared<ObjectTables>();
  std::vector<std::unique_ptr<char[]>> spacers;
  std::shared_mutex anchorLock;
  std::vector<IUnknown*> anchor;
};

Tables& TheTables() {
  static Tables t;
  return t;
}

// Each thread asks for its own object, as each client names its own.
void BM_TableGetCast(benchmark::State& state) {
  Tables& t = TheTables();
  const int32_t id = state.thread_index() % kTableObjects;
  for (auto _ : state) {
    CComPtr<IKProps> props = t.tables->Get<IKProps>(ObjectKind::kOverlayHTML, id);
    benchmark::DoNotOptimize(props.p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Anchor_SharedMutexVectorRead(benchmark::State& state) {
  Tables& t = TheTables();
  const size_t id = static_cast<size_t>(state.thread_index() % kTableObjects);
  for (auto _ : state) {
    IUnknown* p;
    {
      std::shared_lock guard(t.anchorLock);
      p = t.anchor[id];
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TableGetCast)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Anchor_SharedMutexVectorRead)->Threads(1)->Threads(16)->UseRealTime();

// --- The runtime object's properties ----------------------------------------

constexpr int kStoreValues = 5000;
constexpr size_t kValueChars = 16 * 1024;

std::u16string KeyOf(int i) {
  std::string k = "store.value" + std::to_string(i);
  return std::u16string(k.begin(), k.end());
}

// The runtime object of the host's manifest (beside this program under its
// name), filled with the store once.
struct RuntimeStore {
  RuntimeStore() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IKProps),
                                  reinterpret_cast<void**>(&props));
    if (FAILED(hr)) return;
    const std::u16string value(kValueChars, u'v');
    CComBSTR v(value);
    for (int i = 0; i < kStoreValues; ++i) {
      props->PropsSet(CComBSTR(KeyOf(i)), v);
      anchor.emplace(KeyOf(i), value);
    }
  }
  CComPtr<IKProps> props;
  std::unordered_map<std::u16string, std::u16string> anchor;
};

RuntimeStore& TheStore() {
  static RuntimeStore s;
  return s;
}

void BM_EnginePropGetOneKey(benchmark::State& state) {
  RuntimeStore& s = TheStore();
  if (!s.props) {
    state.SkipWithError("no runtime module beside the program");
    return;
  }
  CComBSTR key(KeyOf(4321));
  for (auto _ : state) {
    CComBSTR value;
    s.props->PropsGet(key, &value);
    benchmark::DoNotOptimize(value.m_str);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueChars * sizeof(char16_t)));
}

void BM_Anchor_UnorderedMapFindCopy(benchmark::State& state) {
  RuntimeStore& s = TheStore();
  const std::u16string key = KeyOf(4321);
  for (auto _ : state) {
    auto it = s.anchor.find(key);
    std::u16string value = it->second;
    benchmark::DoNotOptimize(value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValueChars * sizeof(char16_t)));
}

BENCHMARK(BM_EnginePropGetOneKey);
BENCHMARK(BM_Anchor_UnorderedMapFindCopy);

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// The keyless reply of the whole store over TCP: how far resident memory rises
// above what it was, beside the bytes of the reply.
void BM_EnginePropGetKeyless(benchmark::State& state) {
  RuntimeStore& s = TheStore();
  if (!s.props) {
    state.SkipWithError("no runtime module beside the program");
    return;
  }
  ServerConfig config;
  config.port = FreePort();
  config.addresses = {"127.0.0.1"};
  config.silent = true;
  config.families = {};
  QuietHost host;
  EngineServer server(std::move(config), host);
  int fd = Connect(server.Port());
  std::string buf;
  if (fd < 0 || !ReadLine(fd, buf)) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string set = "engine EnginePropSet Key=gpu_pipeline Value=false\r\n";
  ::send(fd, set.data(), set.size(), MSG_NOSIGNAL);
  ReadLine(fd, buf);
  double growth = 0, reply = 0;
  for (auto _ : state) {
    // The peak is measured from here: VmHWM starts again at VmRSS.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKiB("VmRSS:");
    std::string get = "engine EnginePropGet Key=\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    size_t bytes = 0;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
      if (chunk[n - 1] == '\n') break;
    }
    growth = static_cast<double>(StatusKiB("VmHWM:") - before) * 1024.0;
    reply = static_cast<double>(bytes);
  }
  ::close(fd);
  state.counters["reply_MB"] = reply / 1e6;
  state.counters["growth_MB"] = growth / 1e6;
  state.counters["growth_per_reply"] = reply > 0 ? growth / reply : 0;
}

BENCHMARK(BM_EnginePropGetKeyless)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
