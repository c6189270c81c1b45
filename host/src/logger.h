// The host's log file: one time-stamped line per message, written through to
// the file at once, so the file may be read, copied or deleted at any moment
// while the host runs; the next line after a deletion or replacement goes to
// a new file of the same name.
#pragma once

#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "errors.h"

namespace caldre::host {

// "dd.mm.yy hh:nn:ss.zzz" of a broken-down local time and its milliseconds.
std::string FormatLogTimestamp(const std::tm& local, int milliseconds);

class EngineLogger {
 public:
  // Full path of the log file; empty means nothing is logged.
  void SetFilename(const std::string& path);
  ~EngineLogger();
  std::string Filename() const;

  // Appends one line: time stamp, ": ", message, CR LF. Creates the folder
  // and the file when they are missing. Raises EngineError on an I/O error.
  void LogMessage(const std::string& message);

  // Deletes the log file; the next message starts a new file of the same name.
  void Clear();

 private:
  void CloseLocked();
  // The open file, kept while the name still leads to it (byName: what the
  // name led to just before; null when it led nowhere).
  int OpenLocked(const struct stat* byName);

  // Held only to write a line; it spins briefly before it sleeps, since the
  // lines of many connections meet here and each holds it for one write.
  class SpinningLock {
   public:
    SpinningLock();
    ~SpinningLock();
    void lock();
    void unlock();
   private:
    CRITICAL_SECTION cs_;
  };
  mutable SpinningLock lock_;
  std::string filename_;
  // The same name, read without the lock by every line.
  std::atomic<std::shared_ptr<const std::string>> name_;
  int fd_ = -1;
  unsigned long long dev_ = 0, ino_ = 0;  // the open file's identity
};

// The process-wide log writer and a shortcut to it.
EngineLogger& Logger();
inline void LogMessage(const std::string& message) { Logger().LogMessage(message); }
// For callers that must go on when the log cannot be written (connection
// events, shut-down): the line is dropped.
void LogMessageNoThrow(const std::string& message) noexcept;

}  // namespace caldre::host
