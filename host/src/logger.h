// The host's log file: one time-stamped line per message, written through to
// the file at once, so the file may be read, copied or deleted at any moment
// while the host runs; the next line after a deletion or replacement goes to
// a new file of the same name.
//
// A line is written whole or not at all. A line that cannot be written
// (disk full, file too large, folder gone and not makeable) is lost without
// changing any reply: the failure is reported once on standard error and
// shown by ProblemText while it lasts, and the first line written again is
// preceded by "Log resumed, <n> lines lost".
#pragma once

#include <sys/stat.h>
#include <windows.h>
#include <win32/wordlock.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace caldre::host {

// "dd.mm.yy hh:nn:ss.zzz" of a broken-down local time and its milliseconds.
std::string FormatLogTimestamp(const std::tm& local, int milliseconds);

// The stamp of now into `out` (kLength bytes, no terminator); the part down
// to the second is formatted again only when the second changes. Guarded by
// its owner's lock, under which lines are stamped in time order.
class LogStamp {
 public:
  static constexpr size_t kLength = 21;
  void Write(char* out);

 private:
  long long second_ = -1;
  char text_[kLength - 3] = {};  // "dd.mm.yy hh:nn:ss." of second_
};

class alignas(64) EngineLogger {
 public:
  // Full path of the log file; empty means nothing is logged.
  void SetFilename(const std::string& path);
  ~EngineLogger();
  std::string Filename() const;

  // Appends one line: time stamp, ": ", message, CR LF. Creates the folder
  // and the file when they are missing. An I/O error loses the line (see
  // above); nothing is raised.
  void LogMessage(std::string_view message);

  // Deletes the log file; the next message starts a new file of the same name.
  void Clear();

  // While lines cannot be written: what went wrong and how many lines were
  // lost ("Cannot write log file \"...\" (error 27), 3 lines lost"); empty
  // otherwise.
  std::string ProblemText() const;

  // The file calls, replaceable by tests (short writes, a file that cannot be
  // cut back).
  struct FileCalls {
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd, off_t length)> truncate;
  };
  void SetFileCallsForTest(FileCalls calls);

 private:
  void CloseLocked();
  // The open file, kept while the name still leads to it (byName: what the
  // name led to just before; null when it led nowhere). Raises EngineError.
  int OpenLocked(const struct stat* byName);
  // Watches the open file, its folder's names and the folders above it, so
  // that a line needs no look-up of the name while nothing there changed.
  // False (the name is looked up for every line) where it cannot.
  bool WatchLocked();
  void UnwatchLocked();
  // Whether anything watched may have changed since the last call: true
  // when an event was waiting (or could not be read).
  bool ChangesNoticed();
  // Writes `data` at the end of the file whole, or cuts the file back to
  // where it was. Raises EngineError when the line could not be written.
  void WriteWholeLocked(int fd, std::string_view data);
  void LostLocked(const std::string& problem);
  static constexpr size_t kStampLength = LogStamp::kLength;

  // Held only to write a line; it spins before it sleeps, since the lines of
  // many connections meet here and each holds it for one write.
  class SpinningLock : public caldre::win32::WordLock {
   public:
    SpinningLock();
  };

  // What every line reads or writes comes first, in one cache line (the
  // logger is aligned to one): a line written after its thread slept meets
  // all of it cold.
  LogStamp stamp_;  // under lock_
  mutable SpinningLock lock_;
  int fd_ = -1;
  // The change notifications (inotify), made at the first open and kept for
  // the logger's life, so lines may read it without the lock; -1 for none.
  std::atomic<int> notifyFd_{-1};
  // The open file is watched: a line looks its name up only after an event
  // (changed under the lock; lines read it before as a hint).
  std::atomic<bool> watched_{false};
  // An event was read (by any line) and not yet acted on.
  std::atomic<bool> changed_{false};
  bool named_ = false;           // filename_ is not empty
  bool callsReplaced_ = false;   // the file calls are the tests' (calls_)
  bool resume_ = false;          // lost_ > 0: the next line written says so first
  // Changes with the name (a version unique in the process); lines read it
  // without the lock.
  std::atomic<uint64_t> nameVersion_{NextNameVersion()};
  static uint64_t NextNameVersion();

  std::string filename_;
  unsigned long long dev_ = 0, ino_ = 0;  // the open file's identity
  std::vector<int> watches_;
  FileCalls calls_;
  // A line was left torn and could not be cut away: the next starts with CR LF.
  bool torn_ = false;
  // Lines lost since the last one written, and why the latest was.
  uint64_t lost_ = 0;
  std::string problem_;
};

// The process-wide log writer and a shortcut to it.
EngineLogger& Logger();
inline void LogMessage(std::string_view message) { Logger().LogMessage(message); }
// The same where nothing may be raised at all (connection events, shut-down,
// exception paths): also an allocation failure drops the line.
void LogMessageNoThrow(std::string_view message) noexcept;

}  // namespace caldre::host
