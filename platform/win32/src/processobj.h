// Internal: the process object behind process handles.
//
// A process object watches one process through a pidfd, an external wake
// source of the common wait (wait.h): waiters sleep on the descriptor and
// test the object themselves. A child started here is reaped when this
// process first sees it end, and its exit code is kept in the object; the
// child table keeps the objects of children that have not ended, so OpenProcess
// of a child reaches the same object and children are reaped even when all
// their handles are closed.
#pragma once

#include <atomic>
#include <memory>

#include <windows.h>

#include "wait.h"

namespace caldre::win32 {

class ProcessObject final : public Waitable {
 public:
  enum class Origin { Child, Other, Self };

  // `pidfd` is owned (closed with the object); -1 for this process, or for
  // a process that could not be watched (it counts as ended).
  ProcessObject(uint32_t pid, int pidfd, Origin origin, bool waitable = true);
  ~ProcessObject() override;

  // The object behind the pseudo-handle is not waitable (see
  // CurrentProcessObject).
  Waitable* AsWaitable() override { return waitable_ ? this : nullptr; }

  uint32_t Pid() const { return pid_; }
  bool HasEnded();
  DWORD ExitCode();  // STILL_ACTIVE while it runs
  // ERROR_SUCCESS, or ERROR_ACCESS_DENIED when it has ended already.
  DWORD Terminate(UINT exitCode);

  // ---- Waitable ----
  bool IsSignalledFor(DWORD tid) const override;
  bool TryConsume(DWORD tid, bool* abandoned) override;
  bool CollectWakeSources(WakeSources& sources) override;

 private:
  bool EndedLocked();  // lock held; reaps a child that has ended

  const uint32_t pid_;
  const int fd_;
  const Origin origin_;
  const bool waitable_;
  std::atomic<bool> ended_{false};
  DWORD exitCode_ = 0;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
};

// The object behind GetCurrentProcess(). Its value is INVALID_HANDLE_VALUE
// as well, so it cannot be waited on (a wait fails with
// ERROR_INVALID_HANDLE instead of never ending) and TerminateProcess
// refuses it; OpenProcess(GetCurrentProcessId()) gives a waitable handle
// that is never signalled.
std::shared_ptr<ProcessObject> CurrentProcessObject();

}  // namespace caldre::win32
