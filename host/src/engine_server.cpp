#include "engine_server.h"

#include <xmmintrin.h>

#include <chrono>
#include <thread>

#include "logger.h"
#include "object_steps.h"
#include "timing.h"

namespace caldre::host {

EngineServer::EngineServer(ServerConfig config, HostServices& host)
    : config_(std::move(config)),
      fExceptionMask_(_mm_getcsr() & kFpExceptionMaskBits),
      port_(config_.port),
      host_(host),
      tables_(std::make_shared<ObjectTables>(config_.tableCapacity)) {
  for (const CommandFamily& family : config_.families)
    for (size_t i = 0; i < family.count; ++i) dispatch_.emplace(family.commands[i].name, family.commands[i].handler);

  LineServer::Events events;
  events.connected = [this](const ConnectionInfo& c) {
    ++clientsConnected_;
    LogMessageNoThrow("Connected: " + std::to_string(c.localPort));
  };
  events.disconnected = [this](const ConnectionInfo& c) {
    --clientsConnected_;
    {
      std::lock_guard guard(clientsLock_);
      clients_.Ended(c.serial);
    }
    LogMessageNoThrow("Disconnected");
  };
  events.exception = [](const ConnectionInfo&, const std::string& message) {
    LogMessageNoThrow("Server Exception: " + message);
  };
  net_ = std::make_unique<LineServer>(std::move(events));
  // The events and both handlers are in place before the server listens, so
  // no connection is ever served without them.
  net_->AddCommand("test", [](const ConnectionInfo&, std::string_view, Reply& reply) {
    LogMessage("Command: test");
    reply.Set(600);
  });
  net_->AddCommand("engine", [this](const ConnectionInfo& c, std::string_view params, Reply& reply) {
    HandleEngine(c, params, reply);
  });
  net_->Start(config_.addresses, port_);
}

EngineServer::~EngineServer() {
  // From here on the tables hand nothing out, the sinks do nothing and the
  // waits end; the references go once no connection thread runs any more.
  tables_->BeginClosing();
  net_->Stop();
  {
    std::lock_guard<std::mutex> guard(factoryLock_);
    factory_.reset();
  }
  tables_->ReleaseAll();
}

bool EngineServer::Wait(std::chrono::milliseconds length) {
  if (config_.waits.wait) {
    config_.waits.wait(length);
    return !tables_->Closing();
  }
  return tables_->WaitUnlessClosing(length);
}

std::shared_ptr<FrameworkFactory> EngineServer::Factory() {
  std::lock_guard<std::mutex> guard(factoryLock_);
  return factory_;
}

ServerSnapshot EngineServer::Snapshot() const {
  ServerSnapshot s;
  s.port = port_;
  s.clientsConnected = clientsConnected_.load();
  s.logProblem = Logger().ProblemText();
  std::lock_guard guard(clientsLock_);
  s.clientsServed = clients_.Served();
  const auto& records = clients_.Records();
  for (auto it = records.rbegin(); it != records.rend() && s.newestClients.size() < 4; ++it)
    s.newestClients.push_back(*it);
  return s;
}

void EngineServer::AddClientObject(const EngineRequest& request, int32_t id) {
  std::lock_guard guard(clientsLock_);
  if (TClientListType* c = clients_.Find(request.Connection().serial))
    ClientList::AddClientObject(*c, id, request.SubCommand());
}

void EngineServer::HandleEngine(const ConnectionInfo& conn, std::string_view params, Reply& reply) {
  EngineRequest req(params, conn);
  req.reply.Set(200);
  try {
    RunFrame(req);
  } catch (const std::exception& e) {
    FailRequest(req, e.what());
  } catch (const CAtlException& e) {
    FailRequest(req, HResultMessage(e.m_hr));
  }
  reply = std::move(req.reply);
}

void EngineServer::FailRequest(EngineRequest& req, const std::string& what) {
  std::string message = what + " on Request: " + req.QuotedTokens();
  LogMessageNoThrow("Error (Handler): " + message);
  req.reply = Reply();
  req.reply.Set(500, message);
  // The box is the GUI thread's; the reply does not wait for it.
  if (!config_.silent) host_.ShowErrorBox(message);
}

void EngineServer::RunFrame(EngineRequest& req) {
  const std::string_view sub = req.SubCommand();
  {
    const WallClock::time_point now = WallClock::now();
    bool known = false;
    {
      std::lock_guard guard(clientsLock_);
      if (TClientListType* client = clients_.Find(req.Connection().serial)) {
        ClientList::UpdateClientStats(*client, sub, now);
        known = true;
      }
    }
    if (!known) {
      // A new client: reading "Host" may raise a decoding error, so it is
      // read before the record is made.
      const std::string hostParam = req.GetParamString("Host");
      std::lock_guard guard(clientsLock_);
      TClientListType& client = clients_.GetClient(req.Connection().serial, req.Connection().socket, hostParam,
                                                   req.Connection().localAddress);
      ClientList::UpdateClientStats(client, sub, now);
    }
  }

  if (RunEngineCommand(req)) return;

  if (host_.IsStarting()) {
    req.reply.Set(700);
    return;
  }

  auto it = dispatch_.find(sub);
  if (it != dispatch_.end()) {
    CommandContext ctx{*this, req};
    it->second(ctx);
    if (ctx.ended) return;
  }
  if (req.reply.code == 200) req.reply.Set(400, sub);
}

bool EngineServer::RunEngineCommand(EngineRequest& req) {
  const std::string_view sub = req.SubCommand();
  if (sub == "EngineVersionGet") {
    req.reply.Set(600, kEngineVersion);
    return false;
  }
  if (sub == "EngineStartingGet") {
    req.reply.Set(600, FormatBool(host_.IsStarting()));
    return true;
  }
  if (sub == "EnginePropSet") {
    std::string key = req.GetParamString("Key");
    std::string value = req.GetParamString("Value");
    std::shared_ptr<FrameworkFactory> factory;
    {
      std::lock_guard<std::mutex> guard(factoryLock_);
      if (!factory_) {
        factory_ = std::shared_ptr<FrameworkFactory>(config_.binding.createFactory());
        Wait(std::chrono::milliseconds(100));
      }
      factory = factory_;
    }
    CheckResult(factory->PropsSet(key, value), "PropsSet");
    req.reply.Set(600);
    return false;
  }
  if (sub == "EnginePropGet") {
    std::string key = req.GetParamString("Key");
    std::shared_ptr<FrameworkFactory> factory;
    {
      std::lock_guard<std::mutex> guard(factoryLock_);
      factory = factory_;
    }
    if (!factory) return true;
    CComBSTR value;
    CheckResult(factory->PropsGetWide(key, value), "PropsGet");
    SetWideReply(req.reply, 600, std::move(value));
    return false;
  }
  if (sub == "EngineTestStuff") {
    std::unique_ptr<ScratchPlaylist> playlist = config_.binding.createScratchPlaylist();
    auto start = std::chrono::steady_clock::now();
    std::string result = RunTimingSteps(*playlist, TimingSettings::Load(config_.engineFolder), [start] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    playlist.reset();
    host_.ShowTimingResult(result);
    req.reply.Set(600);
    return false;
  }
  if (sub == "EngineClose") {
    // Shut-down is the GUI thread's; it is asked once the reply is on its way.
    HostServices* host = &host_;
    req.reply.afterSend = [host] { host->RequestClose(); };
    return true;
  }
  return false;
}

}  // namespace caldre::host
