#include "engine_host.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "logger.h"
#include "platform_glue.h"
#include "timing.h"

namespace caldre::host {

namespace {

void LocalNow(std::tm* local, int* ms) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, local);
  *ms = static_cast<int>(tv.tv_usec / 1000);
}

}  // namespace

std::string GetUniqueStamp() {
  static std::mt19937 random(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  static std::mutex lock;
  std::tm t{};
  int ms = 0;
  LocalNow(&t, &ms);
  uint32_t r;
  {
    std::lock_guard<std::mutex> guard(lock);
    r = std::uniform_int_distribution<uint32_t>(0, 999999998)(random);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d-%u", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ms, r);
  return buf;
}

std::string MakeLogFileName(const std::string& engineFolder) {
  std::tm t{};
  int ms = 0;
  LocalNow(&t, &ms);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return engineFolder + "logs/engine_" + stamp + "_" + GetUniqueStamp() + ".log";
}

EngineHost::EngineHost(CommandLine cmd, HostUi& ui, FrameworkBinding binding)
    : cmd_(std::move(cmd)), ui_(ui), binding_(std::move(binding)) {}

EngineHost::~EngineHost() { StopEngine(); }

bool EngineHost::StartEngine(std::string* error) {
  starting_ = true;
  try {
    engineFolder_ = EngineFolder();
    ForceFolder(engineFolder_);

    logFile_ = MakeLogFileName(engineFolder_);
    Logger().SetFilename(logFile_);
    LogMessage("Service started");
    // A log that cannot be written from the start is a fault of the set-up:
    // start-up ends (later failures only lose lines).
    if (std::string problem = Logger().ProblemText(); !problem.empty()) throw EngineError(problem);

    ServerConfig config;
    config.port = cmd_.Port();
    config.addresses = cmd_.ListenAddresses();
    config.silent = cmd_.Silent();
    config.engineFolder = engineFolder_;
    config.binding = binding_;
    server_ = std::make_unique<EngineServer>(std::move(config), *this);

    libs_ = std::make_unique<EngineLibs>(ui_);
    starting_ = false;

    if (cmd_.Debug()) {
      std::unique_ptr<ScratchPlaylist> playlist = binding_.createScratchPlaylist();
      auto start = std::chrono::steady_clock::now();
      std::string result = RunTimingSteps(*playlist, TimingSettings::Load(engineFolder_), [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
      playlist.reset();
      ShowTimingResult(result);
    }
  } catch (const std::exception& e) {
    LogMessageNoThrow(std::string("Error: ") + e.what());
    // A failure after start-up proper (the timing routine) leaves the engine running.
    if (!starting_) return true;
    if (error) *error = e.what();
    server_.reset();
    return false;
  }
  return true;
}

void EngineHost::StopEngine() {
  if (closing_.exchange(true)) return;
  server_.reset();
  libs_.reset();
  Logger().SetFilename(std::string());
}

void EngineHost::ShowErrorBox(const std::string& message) {
  if (cmd_.Silent() || !ui_.HasScreen()) return;
  ui_.ShowErrorBox(message);
}

void EngineHost::ShowTimingResult(const std::string& text) {
  // The result box is shown with or without "-silent".
  if (ui_.HasScreen()) ui_.ShowMessage(kApplicationTitle, text, BoxStyle::kStandard);
  if (!cmd_.NoDialogs() && ui_.HasScreen()) return;
  // Under "-silent", or where no box can be seen, the steps' seconds also go
  // to the log, on one line.
  std::string steps;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      steps += ' ';
      continue;
    }
    steps += c;
  }
  while (!steps.empty() && steps.back() == ' ') steps.pop_back();
  LogMessageNoThrow("Timing: " + steps);
}

}  // namespace caldre::host
