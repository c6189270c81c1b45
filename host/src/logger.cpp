#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace caldre::host {

std::string FormatLogTimestamp(const std::tm& t, int ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d.%03d", t.tm_mday, t.tm_mon + 1,
                t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

void EngineLogger::SetFilename(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  filename_ = path;
}

std::string EngineLogger::Filename() const {
  std::lock_guard<std::mutex> guard(lock_);
  return filename_;
}

namespace {

std::string IoErrorText(const std::string& what, const std::string& path, int err) {
  return what + " \"" + path + "\": " + std::strerror(err);
}

}  // namespace

void EngineLogger::LogMessage(const std::string& message) {
  std::lock_guard<std::mutex> guard(lock_);
  if (filename_.empty()) return;

  std::filesystem::path path(filename_);
  std::error_code ec;
  if (!std::filesystem::exists(path.parent_path(), ec)) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw EngineError("Cannot create folder \"" + path.parent_path().string() + "\": " + ec.message());
  }

  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  std::string line = FormatLogTimestamp(local, static_cast<int>(tv.tv_usec / 1000));
  line += ": ";
  line += message;
  line += "\r\n";

  // O_APPEND creates a deleted file again; one write puts the whole line on disk.
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw EngineError(IoErrorText("Cannot open log file", filename_, errno));
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw EngineError(IoErrorText("Cannot write log file", filename_, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw EngineError(IoErrorText("Cannot close log file", filename_, errno));
}

void EngineLogger::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  if (filename_.empty()) return;
  if (::unlink(filename_.c_str()) != 0 && errno != ENOENT)
    throw EngineError(IoErrorText("Cannot delete log file", filename_, errno));
}

EngineLogger& Logger() {
  static EngineLogger logger;
  return logger;
}

void LogMessageNoThrow(const std::string& message) noexcept {
  try {
    Logger().LogMessage(message);
  } catch (...) {
  }
}

}  // namespace caldre::host
