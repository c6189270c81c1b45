// Conversion jobs on the system thread pool.
#include "video/jobs.h"

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>

namespace video {

namespace {

std::atomic<int> g_onCaller{0};  // ScopedJobsOnCaller scopes alive

constexpr auto kWatch = std::chrono::microseconds(50);

// What the caller and its helpers share. Counters that different threads
// change live on their own cache lines.
struct Run {
  explicit Run(int n, const std::function<HRESULT(int)>* b) : count(n), body(b), results(new (std::nothrow) HRESULT[n]) {}

  const int count;
  const std::function<HRESULT(int)>* const body;  // valid while a job is unfinished
  const std::unique_ptr<HRESULT[]> results;
  alignas(64) std::atomic<int> next{1};           // the next job nobody has taken (job 0 is the caller's)
  alignas(64) std::atomic<int> finished{0};       // jobs 1..count-1 done
  alignas(64) std::atomic<int> refs{1};           // the caller and every queued helper
};

void Release(Run* run) {
  if (run->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete run;
}

HRESULT RunOne(const Run* run, int job) {
  try {
    return (*run->body)(job);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Takes and runs jobs until none is left.
void Drain(Run* run) {
  for (;;) {
    const int job = run->next.fetch_add(1, std::memory_order_relaxed);
    if (job >= run->count) return;
    run->results[job] = RunOne(run, job);
    if (run->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == run->count - 1) run->finished.notify_one();
  }
}

DWORD WINAPI Helper(LPVOID context) {
  auto* run = static_cast<Run*>(context);
  Drain(run);
  Release(run);
  return 0;
}

}  // namespace

HRESULT RunJobs(int count, const std::function<HRESULT(int job)>& body, int threads) {
  if (count <= 1) return body(0);
  threads = threads <= 0 || threads > count ? count : threads;
  if (g_onCaller.load(std::memory_order_relaxed) > 0) threads = 1;
  Run* run = new (std::nothrow) Run(count, &body);
  if (run && !run->results) {
    delete run;
    run = nullptr;
  }
  if (!run) {
    // No record: every piece on the calling thread.
    HRESULT first = S_OK;
    for (int i = 0; i < count; ++i) {
      const HRESULT hr = body(i);
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  }
  for (int i = 1; i < threads; ++i) {  // helpers (none when one thread: the caller drains every piece)
    run->refs.fetch_add(1, std::memory_order_relaxed);
    if (!QueueUserWorkItem(Helper, run, 0)) run->refs.fetch_sub(1, std::memory_order_relaxed);
  }
  run->results[0] = RunOne(run, 0);
  Drain(run);
  // Every job is taken; wait for those still running elsewhere. They were
  // on a CPU when they took their piece, so watch for up to kWatch (a few
  // pieces long) before sleeping. A helper preempted in the middle of its
  // piece holds the call until it runs again: on a machine without an idle
  // CPU that is what the split costs (docs/video.md).
  const int helped = count - 1;  // jobs 1..count-1, whoever ran them
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (run->finished.load(std::memory_order_acquire) != helped && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 32; ++i) _mm_pause();
  }
  for (int done = run->finished.load(std::memory_order_acquire); done != helped;
       done = run->finished.load(std::memory_order_acquire)) {
    run->finished.wait(done, std::memory_order_acquire);
  }
  HRESULT first = S_OK;
  for (int i = 0; i < count; ++i) {
    if (FAILED(run->results[i])) {
      first = run->results[i];
      break;
    }
  }
  Release(run);
  return first;
}

ScopedJobsOnCaller::ScopedJobsOnCaller() { g_onCaller.fetch_add(1, std::memory_order_relaxed); }
ScopedJobsOnCaller::~ScopedJobsOnCaller() { g_onCaller.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace video
