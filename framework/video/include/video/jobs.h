// Parts of one conversion on the system thread pool. Every caller of the
// conversion code splits its work the same way: job 0 runs on the calling
// thread, the others are queued (QueueUserWorkItem); a job that cannot be
// queued runs on the calling thread; the
// call waits for every job without a time limit, so no job outlives the
// call, and answers the first failure in job order. Completion is an atomic
// count the caller waits on (no event objects per call).
#pragma once

#include <functional>

#include <windows.h>

namespace video {

HRESULT RunJobs(int count, const std::function<HRESULT(int job)>& body);

}  // namespace video
