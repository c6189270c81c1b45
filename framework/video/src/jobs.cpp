// Conversion jobs on the system thread pool.
#include "video/jobs.h"

#include <vector>

namespace video {

namespace {

struct Job {
  const std::function<HRESULT(int)>* body = nullptr;
  int index = 0;
  HRESULT result = S_OK;
  HANDLE done = nullptr;
};

DWORD WINAPI JobMain(LPVOID context) {
  auto* job = static_cast<Job*>(context);
  job->result = (*job->body)(job->index);
  SetEvent(job->done);
  return 0;
}

}  // namespace

HRESULT RunJobs(int count, const std::function<HRESULT(int job)>& body) {
  if (count <= 1) return body(0);
  std::vector<Job> jobs(static_cast<size_t>(count));
  std::vector<HANDLE> waits;
  waits.reserve(static_cast<size_t>(count));
  for (int i = 1; i < count; ++i) {
    Job& j = jobs[static_cast<size_t>(i)];
    j.body = &body;
    j.index = i;
    j.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (j.done && QueueUserWorkItem(JobMain, &j, 0)) {
      waits.push_back(j.done);
    } else {
      // Not queued: the calling thread does it.
      j.result = body(i);
    }
  }
  jobs[0].result = body(0);
  // Wait for every queued job: a job must not outlive the records it uses.
  for (HANDLE h : waits) WaitForSingleObject(h, INFINITE);
  HRESULT first = S_OK;
  for (Job& j : jobs) {
    if (j.done) CloseHandle(j.done);
    if (FAILED(j.result) && SUCCEEDED(first)) first = j.result;
  }
  return first;
}

}  // namespace video
