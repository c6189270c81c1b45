// TEngineLibs: helpers for a folder of framework modules: refreshing it from
// a zip archive carried as a resource, running its registration scripts and a
// message box of its own. Nothing in the host calls them yet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace caldre::host {

class HostUi;  // host_ui.h

// Finds a named raw-data resource; nullopt when there is none.
using ResourceLookup = std::function<std::optional<std::string>(const std::string& name)>;

class EngineLibs {
 public:
  // `resources` defaults to the program's own resources (it carries none).
  explicit EngineLibs(HostUi& ui, ResourceLookup resources = {});

  // Refreshes `destinationDir` from the zip resource when it is missing, when
  // the saved archive's size differs from the resource's, or when `checkFile`
  // is missing in it. True when it refreshed. Raises EngineError on archive
  // and folder errors.
  bool CheckAndCopyZIPFiles(const std::string& destinationDir, const std::string& zipFile,
                            const std::string& resourceName, const std::string& checkFile);
  // Runs "Unregister.sh" and then "Register.sh" in `destinationDir`, waiting
  // for each; exit codes are not looked at.
  void RegisterLibs(const std::string& destinationDir);
  void UnregisterLibs(const std::string& destinationDir);
  // An information box with the caption "Caldre Video Engine - Libs".
  void ShowMessage(const std::string& message);

  // Internal operations, public for tests.
  int64_t ResourceSize(const std::string& name);  // raises when missing
  static int64_t FileSize(const std::string& path);  // -1 when unreadable
  // Extracts every entry of `zipFile` below `destinationDir`. An entry whose
  // name is absolute or climbs out with ".." is refused (EngineError) and
  // nothing outside the folder is written.
  static void ExtractArchive(const std::string& zipFile, const std::string& destinationDir);
  // Runs `script` with /bin/sh in `dir`; its exit code, -1 when it cannot start.
  static int RunProcess(const std::string& script, const std::string& dir);

 private:
  HostUi& ui_;
  ResourceLookup resources_;
};

}  // namespace caldre::host
