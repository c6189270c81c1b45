// A command of the benchmarks (the ffmpeg command making their files, or an
// anchor run as its own process): run with its output dropped; its wall time
// and CPU time (the child's rusage) when asked.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "anchors.h"

namespace caldre::bench {

// Runs a command; its wall and CPU time (the child's rusage).
inline bool RunCommand(const std::vector<std::string>& args, int64_t* wallNs, int64_t* cpuNs) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int64_t t0 = MonotonicNowNs();
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return false;
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (wallNs) *wallNs = MonotonicNowNs() - t0;
  if (cpuNs)
    *cpuNs = (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
             (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace caldre::bench
