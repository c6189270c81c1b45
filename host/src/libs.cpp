#include "libs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "errors.h"
#include "host_ui.h"

extern char** environ;

namespace caldre::host {

namespace fs = std::filesystem;

EngineLibs::EngineLibs(HostUi& ui, ResourceLookup resources) : ui_(ui), resources_(std::move(resources)) {
  if (!resources_) resources_ = [](const std::string&) { return std::optional<std::string>(); };
}

int64_t EngineLibs::ResourceSize(const std::string& name) {
  std::optional<std::string> data = resources_(name);
  if (!data) throw EngineError("Resource " + name + " not found");
  return static_cast<int64_t>(data->size());
}

int64_t EngineLibs::FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {

// A relative entry name that stays inside the destination: no leading "/" or
// "\", no drive letter, no ".." segment.
bool SafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() > 1 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t sep = name.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = name.size();
    if (name.compare(start, sep - start, "..") == 0 && sep - start == 2) return false;
    start = sep + 1;
  }
  return true;
}

}  // namespace

void EngineLibs::ExtractArchive(const std::string& zipFile, const std::string& destinationDir) {
  int err = 0;
  zip_t* za = zip_open(zipFile.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = "Cannot open archive \"" + zipFile + "\": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw EngineError(msg);
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{za};

  zip_int64_t count = zip_get_num_entries(za, 0);
  // Every name is checked before anything is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!name || !SafeEntryName(name))
      throw EngineError(std::string("Archive entry \"") + (name ? name : "") + "\" lies outside the destination folder");
  }
  fs::path base(destinationDir);
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    for (char& c : name)
      if (c == '\\') c = '/';
    fs::path target = base / name;
    std::error_code ec;
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) throw EngineError("Cannot create folder \"" + target.string() + "\": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw EngineError("Cannot create folder \"" + target.parent_path().string() + "\": " + ec.message());
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) throw EngineError("Cannot read archive entry \"" + name + "\": " + zip_strerror(za));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
      zip_fclose(zf);
      throw EngineError("Cannot write \"" + target.string() + "\"");
    }
    zip_int64_t n;
    while ((n = zip_fread(zf, buf.data(), buf.size())) > 0) out.write(buf.data(), n);
    zip_fclose(zf);
    if (n < 0) throw EngineError("Cannot read archive entry \"" + name + "\"");
    if (!out) throw EngineError("Cannot write \"" + target.string() + "\"");
  }
}

bool EngineLibs::CheckAndCopyZIPFiles(const std::string& destinationDir, const std::string& zipFile,
                                      const std::string& resourceName, const std::string& checkFile) {
  std::error_code ec;
  bool refresh = false;
  if (!fs::exists(destinationDir, ec)) {
    fs::create_directories(destinationDir, ec);
    if (ec) throw EngineError("Cannot create folder \"" + destinationDir + "\": " + ec.message());
    refresh = true;
  } else {
    int64_t size = ResourceSize(resourceName);
    if (size > 0 && fs::exists(zipFile, ec)) refresh = size != FileSize(zipFile);
    else refresh = true;
  }
  if (!refresh && !fs::exists(fs::path(destinationDir) / checkFile, ec)) refresh = true;
  if (!refresh) return false;

  fs::path zipPath(zipFile);
  if (zipPath.has_parent_path()) fs::create_directories(zipPath.parent_path(), ec);
  if (fs::exists(destinationDir, ec)) {
    fs::remove_all(destinationDir, ec);
    if (ec) throw EngineError("Cannot delete folder \"" + destinationDir + "\": " + ec.message());
  }
  fs::create_directories(destinationDir, ec);
  if (ec) throw EngineError("Cannot create folder \"" + destinationDir + "\": " + ec.message());
  std::optional<std::string> data = resources_(resourceName);
  if (!data) throw EngineError("Resource " + resourceName + " not found");
  fs::remove(zipFile, ec);
  {
    // Write errors are not reported here; the extraction reports a bad archive.
    std::ofstream out(zipFile, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
  }
  ExtractArchive(zipFile, destinationDir);
  return true;
}

int EngineLibs::RunProcess(const std::string& script, const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Hidden: no terminal input, output discarded.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string sh = "/bin/sh";
  std::vector<char*> argv{sh.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, sh.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void EngineLibs::RegisterLibs(const std::string& destinationDir) {
  RunProcess("Unregister.sh", destinationDir);
  RunProcess("Register.sh", destinationDir);
}

void EngineLibs::UnregisterLibs(const std::string& destinationDir) { RunProcess("Unregister.sh", destinationDir); }

void EngineLibs::ShowMessage(const std::string& message) {
  ui_.ShowMessage("Caldre Video Engine - Libs", message, BoxStyle::kTool);
}

}  // namespace caldre::host
