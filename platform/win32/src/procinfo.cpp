// Process start times, liveness and pidfds (see procinfo.h).
#include "procinfo.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace caldre::win32 {
namespace {

// Reads /proc/<pid>/stat: state letter and start time. False when the
// process does not exist.
bool ReadStat(uint32_t pid, char* state, uint64_t* start) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name (field 2) may hold anything, ')' included: the fields
  // that follow start after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  // Field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

// Read once; a child made by fork (without exec) reads them again.
std::atomic<uint32_t> g_selfPid{0};
std::atomic<uint64_t> g_selfStart{0};

void ForgetSelf() {
  g_selfPid.store(0, std::memory_order_relaxed);
  g_selfStart.store(0, std::memory_order_relaxed);
}

void LearnSelf() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &ForgetSelf);
    return true;
  }();
  (void)registered;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  char state = 0;
  uint64_t start = 0;
  ReadStat(pid, &state, &start);
  g_selfStart.store(start, std::memory_order_relaxed);
  g_selfPid.store(pid, std::memory_order_release);
}

}  // namespace

uint32_t SelfPid() {
  uint32_t pid = g_selfPid.load(std::memory_order_acquire);
  if (pid == 0) {
    LearnSelf();
    pid = g_selfPid.load(std::memory_order_acquire);
  }
  return pid;
}

uint64_t SelfStartTime() {
  if (g_selfPid.load(std::memory_order_acquire) == 0) LearnSelf();
  return g_selfStart.load(std::memory_order_relaxed);
}

uint64_t ProcessStartTime(uint32_t pid) {
  char state = 0;
  uint64_t start = 0;
  if (!ReadStat(pid, &state, &start)) return 0;
  if (state == 'Z' || state == 'X') return 0;
  return start;
}

bool ProcessAlive(uint32_t pid, uint64_t start) {
  if (pid == 0) return false;
  if (pid == SelfPid()) return start == SelfStartTime();
  return ProcessStartTime(pid) == start && start != 0;
}

int PidfdOpen(uint32_t pid) {
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return -1;
  // pidfds are close-on-exec already; keep it explicit.
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

bool PidfdEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace caldre::win32
