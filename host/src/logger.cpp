#include "logger.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <windows.h>
#include <win32/error.h>

#include <cerrno>
#include <climits>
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

// Spins as a critical section with spin count 4000 does: only where another
// processor can give the lock back meanwhile.
EngineLogger::SpinningLock::SpinningLock() : WordLock(::sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 4000 : 0) {}

EngineLogger::~EngineLogger() {
  CloseLocked();
  if (notifyFd_ >= 0) ::close(notifyFd_);
}

// Versions of the name are unique in the process, so a thread's copy never
// passes for the name of another logger.
uint64_t EngineLogger::NextNameVersion() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

void EngineLogger::SetFilename(const std::string& path) {
  std::lock_guard<SpinningLock> guard(lock_);
  if (path != filename_) {
    CloseLocked();
    torn_ = false;
    lost_ = 0;
    resume_ = false;
    problem_.clear();
  }
  filename_ = path;
  named_ = !filename_.empty();
  nameVersion_.store(NextNameVersion(), std::memory_order_release);
}

std::string EngineLogger::Filename() const {
  std::lock_guard<SpinningLock> guard(lock_);
  return filename_;
}

namespace {

// The notifications' read and the line's write as plain system calls: the C
// library's read and write are cancellation points, each entered and left
// around the call (two more calls and their data for every line), and no
// thread of this program is ever cancelled.
ssize_t PlainRead(int fd, void* data, size_t size) { return ::syscall(SYS_read, fd, data, size); }
ssize_t PlainWrite(int fd, const void* data, size_t size) { return ::syscall(SYS_write, fd, data, size); }

std::string IoErrorText(const std::string& what, const std::string& path, DWORD err) {
  return what + " \"" + path + "\" (error " + std::to_string(err) + ")";
}

}  // namespace

void EngineLogger::CloseLocked() {
  UnwatchLocked();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void EngineLogger::UnwatchLocked() {
  for (int wd : watches_) ::inotify_rm_watch(notifyFd_, wd);
  watches_.clear();
  watched_.store(false, std::memory_order_release);
}

// What can make the name lead elsewhere: the file unlinked, moved or
// replaced (its link count, its own move, a name made, moved or removed in
// its folder), or a folder on the way moved or removed. Each folder is
// watched as the path names it (never through a symbolic link: a path with
// one, or a relative one, is looked up for every line instead). Events are
// only a prompt to look the name up; what counts is still the look-up.
bool EngineLogger::WatchLocked() {
  UnwatchLocked();
  if (filename_.empty() || filename_[0] != '/') return false;
  int nfd = notifyFd_.load(std::memory_order_relaxed);
  if (nfd < 0) {
    nfd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (nfd < 0) return false;
    notifyFd_.store(nfd, std::memory_order_release);
  }
  auto watch = [&](const std::string& path, uint32_t mask) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    const int wd = ::inotify_add_watch(nfd, path.c_str(), mask | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    watches_.push_back(wd);
    return true;
  };
  constexpr uint32_t kSelf = IN_MOVE_SELF | IN_DELETE_SELF;
  bool ok = watch(filename_, kSelf | IN_ATTRIB);
  size_t slash = filename_.find_last_of('/');
  ok = ok && watch(slash == 0 ? "/" : filename_.substr(0, slash),
                   kSelf | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
  while (ok && slash != 0) {
    slash = filename_.find_last_of('/', slash - 1);
    ok = watch(slash == 0 ? "/" : filename_.substr(0, slash), kSelf | IN_ONLYDIR);
  }
  // Events of what was just watched mean nothing yet; the look-up after the
  // watches are set tells whether the name still leads to the open file.
  ChangesNoticed();
  changed_.store(false, std::memory_order_relaxed);
  struct stat byName {};
  if (!ok || ::stat(filename_.c_str(), &byName) != 0 || byName.st_dev != dev_ || byName.st_ino != ino_) {
    UnwatchLocked();
    return false;
  }
  watched_.store(true, std::memory_order_release);
  return true;
}

bool EngineLogger::ChangesNoticed() {
  const int nfd = notifyFd_.load(std::memory_order_acquire);
  if (nfd < 0) return false;
  // Room for one event at least; more are read by the next turn. (Nearly
  // every read finds none: a small frame keeps the call's stack lines
  // those of the caller.)
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  bool any = false;
  for (;;) {
    const ssize_t n = PlainRead(nfd, events, sizeof events);
    if (n > 0) {
      // Told at once, not after the read that finds the queue empty: a line
      // another thread starts meanwhile finds the queue emptied by this one
      // and has only the flag to go by.
      if (!any) changed_.store(true, std::memory_order_release);
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      changed_.store(true, std::memory_order_release);  // cannot tell: look the name up
      any = true;
    }
    break;
  }
  return any;
}

// The design opened and closed the file for every line so that others could
// delete or replace it at any moment. Linux lets them do that with the file
// open, so it stays open and a look-up of the name (for every line, or, where
// the file is watched, after a change was noticed) tells whether the name
// still leads to it: a file deleted, moved away or replaced is let go and the
// line goes to a new file of that name, as before, at a fraction of the cost
// (the log is written for every request).
int EngineLogger::OpenLocked(const struct stat* byName) {
  if (byName && fd_ >= 0 && byName->st_dev == dev_ && byName->st_ino == ino_) return fd_;
  // Let go before anything can fail, so no later line takes the old file for
  // the name's.
  CloseLocked();
  if (!byName) {
    // A missing file (deleted while the host runs) is made again, with its folder.
    size_t slash = filename_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ForceFolder(filename_.substr(0, slash));
  }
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
  WatchLocked();
  return fd_;
}

void EngineLogger::LogMessage(std::string_view message) {
  // The name is looked up before the lock (the lock is held only to write):
  // a file that goes away between the look-up and the write takes this one
  // line with it, as it would have a moment later.
  // Each thread keeps its copy of the name and takes it again (under the
  // lock) only when it has changed; reading a shared one for every line made
  // the connections' threads wait for each other. The line is made in the
  // thread's buffer, which only grows (up to a bound, below).
  struct ThreadCopy {
    const EngineLogger* logger = nullptr;
    uint64_t version = 0;
    std::string name;
    std::string line;
  };
  thread_local ThreadCopy mine;
  const uint64_t version = nameVersion_.load(std::memory_order_acquire);
  if (mine.logger != this || mine.version != version) {
    std::lock_guard<SpinningLock> guard(lock_);
    mine.name = filename_;
    mine.logger = this;
    mine.version = nameVersion_.load(std::memory_order_relaxed);
  }
  std::string& name = mine.name;
  if (name.empty()) return;
  // The name is looked up only when something watched changed (or nothing
  // is watched); an unchanged name costs one read of the notifications,
  // which are queued by the time the change that made them has returned.
  ChangesNoticed();
  struct stat byName;  // filled in by a look-up that finds the name
  bool lookedUp = false, found = false;
  auto lookUp = [&] {
    found = ::stat(name.c_str(), &byName) == 0;
    lookedUp = true;
  };
  if (!watched_.load(std::memory_order_acquire) || changed_.load(std::memory_order_acquire)) lookUp();

  // The line is made before the lock with room for its stamp, which alone is
  // written under it: the lock is held for little more than the write.
  const size_t size = kStampLength + 2 + message.size() + 2;
  std::string& buffer = mine.line;
  if (buffer.size() < size) buffer.resize(size);
  char* const line = buffer.data();
  std::memcpy(line + kStampLength, ": ", 2);
  std::memcpy(line + kStampLength + 2, message.data(), message.size());
  std::memcpy(line + size - 2, "\r\n", 2);

  {
    std::lock_guard<SpinningLock> guard(lock_);
    if (!named_) return;
    try {
      int fd;
      if (watched_.load(std::memory_order_relaxed) && fd_ >= 0 &&
          !(changed_.load(std::memory_order_relaxed) && changed_.exchange(false, std::memory_order_acq_rel))) {
        fd = fd_;
      } else {
        // Looked up again under the lock where the events came after the
        // look-up before it (or it was not made).
        if (!lookedUp || name != filename_) {
          name = filename_;
          lookUp();
        }
        fd = OpenLocked(found ? &byName : nullptr);
      }
      // Stamped under the lock, so the lines stand in the file in time order.
      stamp_.Write(line);
      if (!resume_) {
        WriteWholeLocked(fd, std::string_view(line, size));
      } else {
        // After lost lines (and a torn one that could not be cut away, which
        // the CR LF puts on a line of its own) the first line says so, in the
        // same write.
        std::string first;
        if (torn_) first += "\r\n";
        first.append(line, kStampLength);
        first += ": Log resumed, " + std::to_string(lost_) + " lines lost\r\n";
        first.append(line, size);
        WriteWholeLocked(fd, first);
        torn_ = false;
        lost_ = 0;
        resume_ = false;
        problem_.clear();
      }
    } catch (const EngineError& e) {
      LostLocked(e.what());
    } catch (const std::bad_alloc&) {
      LostLocked("Not enough memory for a log line");
    }
  }
  // A very long line does not keep its buffer.
  if (buffer.capacity() > 65536) std::string().swap(buffer);
}

void LogStamp::Write(char* out) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  if (tv.tv_sec != second_) {
    std::tm local{};
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    std::memcpy(text_, FormatLogTimestamp(local, 0).data(), sizeof text_);
    second_ = tv.tv_sec;
  }
  std::memcpy(out, text_, sizeof text_);
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  out[kLength - 3] = static_cast<char>('0' + ms / 100);
  out[kLength - 2] = static_cast<char>('0' + ms / 10 % 10);
  out[kLength - 1] = static_cast<char>('0' + ms % 10);
}

// One write per line, so lines of several threads never interleave. A write
// cut short (disk full, file size limit) is cut back off the file, so the
// file only ever holds whole lines; where that fails too, the next line
// starts on a line of its own.
void EngineLogger::WriteWholeLocked(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = callsReplaced_ && calls_.write ? calls_.write(fd, data.data() + done, data.size() - done)
                                               : PlainWrite(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const DWORD err = n < 0 ? caldre::win32::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
      if (done > 0) {
        // O_APPEND put the part written at the end of the file.
        struct stat st {};
        const bool cut = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done) &&
                         (callsReplaced_ && calls_.truncate ? calls_.truncate(fd, st.st_size - static_cast<off_t>(done))
                                          : ::ftruncate(fd, st.st_size - static_cast<off_t>(done))) == 0;
        if (!cut) torn_ = true;
      }
      CloseLocked();
      throw EngineError(IoErrorText("Cannot write log file", filename_, err));
    }
    done += static_cast<size_t>(n);
  }
}

void EngineLogger::LostLocked(const std::string& problem) {
  if (lost_ == 0) {
    // Once per failure; the status window shows it while it lasts.
    std::fprintf(stderr, "Caldre Video Engine: %s; log lines are lost until it can be written again\n",
                 problem.c_str());
    std::fflush(stderr);
  }
  ++lost_;
  resume_ = true;
  problem_ = problem;
}

std::string EngineLogger::ProblemText() const {
  std::lock_guard<SpinningLock> guard(lock_);
  if (lost_ == 0) return {};
  return problem_ + ", " + std::to_string(lost_) + " lines lost";
}

void EngineLogger::SetFileCallsForTest(FileCalls calls) {
  std::lock_guard<SpinningLock> guard(lock_);
  calls_ = std::move(calls);
  callsReplaced_ = calls_.write || calls_.truncate;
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

void LogMessageNoThrow(std::string_view message) noexcept {
  try {
    Logger().LogMessage(message);
  } catch (...) {
  }
}

}  // namespace caldre::host
