// Conversion jobs on the system thread pool.
#include "video/jobs.h"

#include <atomic>
#include <vector>

namespace video {

namespace {

struct Run {
  const std::function<HRESULT(int)>* body = nullptr;
  std::atomic<int> pending{0};
};

struct Job {
  Run* run = nullptr;
  int index = 0;
  HRESULT result = S_OK;
};

DWORD WINAPI JobMain(LPVOID context) {
  auto* job = static_cast<Job*>(context);
  Run* run = job->run;
  job->result = (*run->body)(job->index);
  // The last finished job wakes the caller; nothing of the job is touched
  // after its count is given back.
  if (run->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) run->pending.notify_all();
  return 0;
}

}  // namespace

HRESULT RunJobs(int count, const std::function<HRESULT(int job)>& body) {
  if (count <= 1) return body(0);
  Run run;
  run.body = &body;
  std::vector<Job> jobs(static_cast<size_t>(count));
  for (int i = 1; i < count; ++i) {
    Job& j = jobs[static_cast<size_t>(i)];
    j.run = &run;
    j.index = i;
    run.pending.fetch_add(1, std::memory_order_relaxed);
    if (!QueueUserWorkItem(JobMain, &j, 0)) {
      // Not queued: the calling thread does it.
      run.pending.fetch_sub(1, std::memory_order_relaxed);
      j.result = body(i);
    }
  }
  jobs[0].result = body(0);
  // Wait for every queued job: a job must not outlive the records it uses.
  for (int left = run.pending.load(std::memory_order_acquire); left != 0; left = run.pending.load(std::memory_order_acquire)) {
    run.pending.wait(left, std::memory_order_acquire);
  }
  HRESULT first = S_OK;
  for (const Job& j : jobs) {
    if (FAILED(j.result) && SUCCEEDED(first)) first = j.result;
  }
  return first;
}

}  // namespace video
