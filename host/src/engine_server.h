// TEngineServer: the command server of the host. It owns the TCP line server,
// the client list and (with the object families) the object tables, and runs
// every "engine" request through one frame: statistics, the engine commands,
// the start-up rule, dispatch to the command families, the "not recognised"
// rule and the exception path.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <win32/wordlock.h>

#include "clients.h"
#include "framework_binding.h"
#include "host_services.h"
#include "host_waits.h"
#include "line_server.h"
#include "object_tables.h"
#include "request.h"

namespace caldre::host {

inline constexpr char kEngineVersion[] = "2.4.0.12239 (64bit)";
inline constexpr char kLibVersion[] = "2.4.0.12239";
// The six exception mask bits of the SSE control register.
inline constexpr uint32_t kFpExceptionMaskBits = 0x1F80;

class EngineServer;

// What a command of a family works with during one request.
struct CommandContext {
  EngineServer& server;
  EngineRequest& request;
  // Set by a command that ends the request early after setting its reply.
  bool ended = false;
};

using CommandHandler = void (*)(CommandContext&);

struct CommandEntry {
  const char* name;  // the sub-command, compared case-sensitively
  CommandHandler handler;
};

// A family of sub-commands (Playlist, Renderer, ...). Families are asked in
// the order of CommandFamilies().
struct CommandFamily {
  const char* name;
  const CommandEntry* commands;
  size_t count;
};

// The families of this build, in dispatch order (families.cpp).
std::vector<CommandFamily> CommandFamilies();

// A copy of what the status window shows, taken under the server lock.
struct ServerSnapshot {
  int port = 0;
  uint64_t clientsServed = 0;
  int clientsConnected = 0;
  std::vector<TClientListType> newestClients;  // newest first, at most 4
  // Why log lines are being lost, while they are; empty otherwise.
  std::string logProblem;
};

struct ServerConfig {
  int port = 15580;
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  // The command line holds "silent": no error box.
  bool silent = false;
  // The engine's data folder, with a trailing separator (timing settings).
  std::string engineFolder;
  FrameworkBinding binding = DefaultFrameworkBinding();
  // The command families, in dispatch order.
  std::vector<CommandFamily> families = CommandFamilies();
  // Every wait of the command steps; empty: the lengths given, ended early
  // when shut-down begins.
  HostWaits waits;
  // The most IDs a kind may give out (tests reach the limit with less).
  int32_t tableCapacity = std::numeric_limits<int32_t>::max();
};

class EngineServer {
 public:
  // Installs the connection events and the "test" and "engine" handlers, then
  // listens. Raises EngineError when the server cannot listen.
  EngineServer(ServerConfig config, HostServices& host);
  ~EngineServer();

  int Port() const { return port_; }
  // The floating-point exception mask of the thread that made the server
  // (MXCSR mask bits: invalid, denormal, division by zero, overflow,
  // underflow, precision). Commands that unmask around a framework call
  // restore this mask afterwards.
  uint32_t ExceptionMask() const { return fExceptionMask_; }
  int ClientsConnected() const { return clientsConnected_.load(); }
  ServerSnapshot Snapshot() const;

  // Runs one "engine" request (the parameter text after "engine").
  void HandleEngine(const ConnectionInfo& conn, std::string_view params, Reply& reply);

  // The server lock: guards the object tables; held only for table access,
  // never across a framework call or a wait. It lives with the tables, which
  // the event sinks share.
  std::shared_mutex& Lock() const { return tables_->Lock(); }
  // The client list has a lock of its own: every request updates its
  // client's record, and doing that under the tables' lock held exclusively
  // made all connections wait for each other and for every table read.
  caldre::win32::WordLock& ClientsLock() const { return clientsLock_; }
  ClientList& Clients() { return clients_; }
  ObjectTables& Tables() const { return *tables_; }
  const std::shared_ptr<ObjectTables>& SharedTables() const { return tables_; }
  // A wait of the command steps (through ServerConfig::waits). False once
  // shut-down has begun (the wait then ended early): loops give up.
  bool Wait(std::chrono::milliseconds length);
  // The framework's factory once an "EnginePropSet" has made it, else null.
  std::shared_ptr<FrameworkFactory> Factory();
  HostServices& Host() { return host_; }
  LineServer& Network() { return *net_; }

  // Records `id` for the requesting client (create commands).
  void AddClientObject(const EngineRequest& request, int32_t id);

 private:
  void RunFrame(EngineRequest& req);
  void FailRequest(EngineRequest& req, const std::string& what);
  bool RunEngineCommand(EngineRequest& req);  // true when the request ended

  ServerConfig config_;
  uint32_t fExceptionMask_;
  int port_;
  HostServices& host_;
  std::atomic<int> clientsConnected_{0};
  // Shared with the event sinks; holds the server lock.
  std::shared_ptr<ObjectTables> tables_;
  mutable caldre::win32::WordLock clientsLock_{0};  // its waiters sleep at once, as a std::mutex's
  ClientList clients_;  // under clientsLock_

  // The framework's factory, made by the first "EnginePropSet".
  std::mutex factoryLock_;
  std::shared_ptr<FrameworkFactory> factory_;

  // Sub-command -> handler, built from the families in order.
  std::unordered_map<std::string_view, CommandHandler> dispatch_;

  std::unique_ptr<LineServer> net_;
};

}  // namespace caldre::host
