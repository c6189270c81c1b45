// The host's log file: one time-stamped line per message, opened, appended
// and closed for every line, so the file may be read, copied or deleted at any
// moment while the host runs.
#pragma once

#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

namespace caldre::host {

// Raised by the host's own operations; its text becomes the 500 reply.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "dd.mm.yy hh:nn:ss.zzz" of a broken-down local time and its milliseconds.
std::string FormatLogTimestamp(const std::tm& local, int milliseconds);

class EngineLogger {
 public:
  // Full path of the log file; empty means nothing is logged.
  void SetFilename(const std::string& path);
  std::string Filename() const;

  // Appends one line: time stamp, ": ", message, CR LF. Creates the folder
  // and the file when they are missing. Raises EngineError on an I/O error.
  void LogMessage(const std::string& message);

  // Deletes the log file; the next message starts a new file of the same name.
  void Clear();

 private:
  mutable std::mutex lock_;
  std::string filename_;
};

// The process-wide log writer and a shortcut to it.
EngineLogger& Logger();
inline void LogMessage(const std::string& message) { Logger().LogMessage(message); }
// For callers that must go on when the log cannot be written (connection
// events, shut-down): the line is dropped.
void LogMessageNoThrow(const std::string& message) noexcept;

}  // namespace caldre::host
