// The host's life: start-up from the command line (data folder, log, server,
// module-folder helpers), the start-up flag and shut-down. The windows of the
// program (HostUi, host_ui.h) are the Qt side's; this part does not depend on
// them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cmdline.h"
#include "engine_server.h"
#include "host_services.h"
#include "host_ui.h"
#include "libs.h"

namespace caldre::host {

inline constexpr char kApplicationTitle[] = "Caldre Video Engine";

// yyyymmddhhnnsszzz-<random 0..999999998>
std::string GetUniqueStamp();
// <engine folder>logs/engine_<yyyy-mm-dd_hh-nn-ss>_<unique stamp>.log
std::string MakeLogFileName(const std::string& engineFolder);

class EngineHost : public HostServices {
 public:
  EngineHost(CommandLine cmd, HostUi& ui, FrameworkBinding binding = DefaultFrameworkBinding());
  ~EngineHost() override;

  // The start-up sequence. False when it failed: the error is in *error and
  // in the log (when the log exists); the caller ends the program.
  bool StartEngine(std::string* error);
  // The shut-down sequence; runs once.
  void StopEngine();

  bool IsStarting() const override { return starting_.load(); }
  bool IsClosing() const { return closing_.load(); }
  void RequestClose() override { ui_.PostClose(); }
  void ShowErrorBox(const std::string& message) override;
  void ShowTimingResult(const std::string& text) override;

  const CommandLine& Cmd() const { return cmd_; }
  EngineServer* Server() { return server_.get(); }
  const std::string& LogFileName() const { return logFile_; }

 private:
  CommandLine cmd_;
  HostUi& ui_;
  FrameworkBinding binding_;
  std::atomic<bool> starting_{true};
  std::atomic<bool> closing_{false};
  std::string engineFolder_;
  std::string logFile_;
  std::unique_ptr<EngineServer> server_;
  std::unique_ptr<EngineLibs> libs_;
};

}  // namespace caldre::host
