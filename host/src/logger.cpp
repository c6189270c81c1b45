#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <windows.h>
#include <win32/error.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_glue.h"

namespace caldre::host {

std::string FormatLogTimestamp(const std::tm& t, int ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d.%03d", t.tm_mday, t.tm_mon + 1,
                t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

EngineLogger::SpinningLock::SpinningLock() { InitializeCriticalSectionAndSpinCount(&cs_, 4000); }
EngineLogger::SpinningLock::~SpinningLock() { DeleteCriticalSection(&cs_); }
void EngineLogger::SpinningLock::lock() { EnterCriticalSection(&cs_); }
void EngineLogger::SpinningLock::unlock() { LeaveCriticalSection(&cs_); }

EngineLogger::~EngineLogger() { CloseLocked(); }

void EngineLogger::SetFilename(const std::string& path) {
  std::lock_guard<SpinningLock> guard(lock_);
  if (path != filename_) CloseLocked();
  filename_ = path;
  name_.store(std::make_shared<const std::string>(path), std::memory_order_release);
}

std::string EngineLogger::Filename() const {
  std::lock_guard<SpinningLock> guard(lock_);
  return filename_;
}

namespace {

std::string IoErrorText(const std::string& what, const std::string& path, DWORD err) {
  return what + " \"" + path + "\" (error " + std::to_string(err) + ")";
}

}  // namespace

void EngineLogger::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The design opened and closed the file for every line so that others could
// delete or replace it at any moment. Linux lets them do that with the file
// open, so it stays open and one stat of the name per line tells whether the
// name still leads to it: a file deleted, moved away or replaced is let go and
// the line goes to a new file of that name, as before, at a fraction of the
// cost (the log is written for every request).
int EngineLogger::OpenLocked(const struct stat* byName) {
  if (byName) {
    if (fd_ >= 0 && byName->st_dev == dev_ && byName->st_ino == ino_) return fd_;
  } else {
    // A missing file (deleted while the host runs) is made again, with its folder.
    size_t slash = filename_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ForceFolder(filename_.substr(0, slash));
  }
  CloseLocked();
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw EngineError(IoErrorText("Cannot open log file", filename_, caldre::win32::Win32ErrorFromErrno(errno)));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    DWORD err = S_ISREG(opened.st_mode) ? caldre::win32::Win32ErrorFromErrno(errno) : ERROR_ACCESS_DENIED;
    ::close(fd);
    throw EngineError(IoErrorText("Cannot open log file", filename_, err));
  }
  fd_ = fd;
  dev_ = opened.st_dev;
  ino_ = opened.st_ino;
  return fd_;
}

void EngineLogger::LogMessage(const std::string& message) {
  // The name is looked up before the lock (the lock is held only to write):
  // a file that goes away between the look-up and the write takes this one
  // line with it, as it would have a moment later.
  std::shared_ptr<const std::string> name = name_.load(std::memory_order_acquire);
  if (!name || name->empty()) return;
  struct stat byName {};
  bool found = ::stat(name->c_str(), &byName) == 0;

  std::lock_guard<SpinningLock> guard(lock_);
  if (filename_.empty()) return;
  int fd = OpenLocked(found && *name == filename_ ? &byName : nullptr);
  // Stamped under the lock, so the lines stand in the file in time order.
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  char line[4096];
  std::string longLine;
  std::string stamp = FormatLogTimestamp(local, static_cast<int>(tv.tv_usec / 1000));
  const char* data = line;
  size_t size = stamp.size() + 2 + message.size() + 2;
  if (size <= sizeof line) {
    std::memcpy(line, stamp.data(), stamp.size());
    std::memcpy(line + stamp.size(), ": ", 2);
    std::memcpy(line + stamp.size() + 2, message.data(), message.size());
    std::memcpy(line + size - 2, "\r\n", 2);
  } else {
    longLine = stamp + ": " + message + "\r\n";
    data = longLine.data();
  }
  // One write per line: lines of several threads never interleave.
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      DWORD err = n < 0 ? caldre::win32::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
      CloseLocked();
      throw EngineError(IoErrorText("Cannot write log file", filename_, err));
    }
    done += static_cast<size_t>(n);
  }
}

void EngineLogger::Clear() {
  std::lock_guard<SpinningLock> guard(lock_);
  if (filename_.empty()) return;
  CloseLocked();
  std::u16string wide = Utf8ToUtf16(filename_);
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    throw EngineError(IoErrorText("Cannot delete log file", filename_, GetLastError()));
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
