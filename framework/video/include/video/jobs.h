// Parts of one conversion on the system thread pool. Every caller of the
// conversion code splits its work the same way: `count` pieces of work on
// `threads` threads (by default one thread per piece): piece 0 on the
// calling thread, threads - 1 helpers queued to the pool
// (QueueUserWorkItem).
//
// A helper is not tied to a piece: every thread, the caller included, takes
// the next piece nobody has started until none is left. So a helper the
// pool starts late finds the work done and leaves, a helper that cannot be
// queued costs nothing, and the call never takes longer than the caller
// doing every piece itself plus the pieces already running elsewhere; more
// pieces than threads let the threads that do run share the work evenly.
// The call returns when every piece has finished (no piece outlives it) and
// answers the first failure in piece order. The shared record is reference
// counted: a helper that starts after the call has returned touches only
// that record.
#pragma once

#include <functional>

#include <windows.h>

namespace video {

HRESULT RunJobs(int count, const std::function<HRESULT(int job)>& body, int threads = 0);

// For tests and benchmarks only: while it lives, every split runs on the
// calling thread alone (a benchmark of a split road beside a one-thread
// anchor measures the same work on one thread).
class ScopedJobsOnCaller {
 public:
  ScopedJobsOnCaller();
  ~ScopedJobsOnCaller();
  ScopedJobsOnCaller(const ScopedJobsOnCaller&) = delete;
  ScopedJobsOnCaller& operator=(const ScopedJobsOnCaller&) = delete;
};

}  // namespace video
