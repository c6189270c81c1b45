// Parts of one conversion on the system thread pool. Every caller of the
// conversion code splits its work the same way: `count` jobs, job 0 on the
// calling thread, helpers for the others queued to the pool
// (QueueUserWorkItem).
//
// A helper is not tied to a job: every thread, the caller included, takes
// the next job nobody has started until none is left. So a helper the pool
// starts late finds the work done and leaves, a helper that cannot be queued
// costs nothing, and the call never takes longer than the caller doing every
// job itself plus the jobs already running elsewhere. The call returns when
// every job has finished (no job outlives it) and answers the first failure
// in job order. The shared record is reference counted: a helper that starts
// after the call has returned touches only that record.
#pragma once

#include <functional>

#include <windows.h>

namespace video {

HRESULT RunJobs(int count, const std::function<HRESULT(int job)>& body);

}  // namespace video
