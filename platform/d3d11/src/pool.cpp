#include "pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <windows.h>

namespace caldre::d3d11 {
namespace {

struct Job {
  const std::function<void(int, int)>* work;
  int rows;
  int band;
  std::atomic<int> next{0};     // the next band to take
  std::atomic<int> pending{0};  // bands not finished
  std::atomic<int> helpers{0};  // pool items still to return
  HANDLE done = nullptr;

  // Takes bands until none is left; true when this call finished the last.
  bool Run() {
    bool last = false;
    for (;;) {
      const int b = next.fetch_add(1, std::memory_order_relaxed);
      const int first = b * band;
      if (first >= rows) break;
      (*work)(first, std::min(rows, first + band));
      if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) last = true;
    }
    return last;
  }
};

DWORD WINAPI Helper(LPVOID context) {
  auto* job = static_cast<Job*>(context);
  job->Run();
  // The caller waits for every helper, so the job outlives this call.
  if (job->helpers.fetch_sub(1, std::memory_order_acq_rel) == 1) SetEvent(job->done);
  return 0;
}

int Cores() {
  static const int cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

}  // namespace

void ParallelRows(int rows, int minRows, const std::function<void(int, int)>& work) {
  if (rows <= 0) return;
  const int bands = std::clamp(rows / std::max(1, minRows), 1, std::min(Cores(), 16) * 2);
  if (bands <= 1) {
    work(0, rows);
    return;
  }
  Job job;
  job.work = &work;
  job.rows = rows;
  job.band = (rows + bands - 1) / bands;
  const int count = (rows + job.band - 1) / job.band;
  job.pending = count;
  const int helpers = std::min(count - 1, Cores() - 1);
  job.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int queued = 0;
  job.helpers = helpers;
  for (int i = 0; i < helpers; ++i) {
    if (QueueUserWorkItem(Helper, &job, 0)) ++queued;
  }
  // Items that could not be queued are counted off at once.
  const int missing = helpers - queued;
  if (missing && job.helpers.fetch_sub(missing, std::memory_order_acq_rel) == missing) SetEvent(job.done);
  job.Run();
  if (helpers) WaitForSingleObject(job.done, INFINITE);
  CloseHandle(job.done);
}

}  // namespace caldre::d3d11
