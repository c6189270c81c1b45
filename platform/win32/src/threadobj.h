// Internal: the thread record. One per thread that created it through
// CreateThread/_beginthreadex, or that called into this layer (the main
// thread, std::threads, threads of other libraries): those get a record on
// their first call. The record is the thread's kernel object (signalled when
// the thread ends), carries its wait block, its APC queue, the mutexes it
// owns, its priority and name, and an opaque slot for the per-thread message
// queue that the message layer attaches.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "wait.h"

namespace caldre::win32 {

class MutexObject;

// One queued asynchronous procedure call.
struct Apc {
  PAPCFUNC user = nullptr;
  ULONG_PTR data = 0;
  PTIMERAPCROUTINE timer = nullptr;
  LPVOID timerArg = nullptr;
  DWORD timeLow = 0;
  DWORD timeHigh = 0;
  const void* owner = nullptr;  // the timer that queued it, for removal
};

class ThreadObject final : public Waitable {
 public:
  ThreadObject();
  ~ThreadObject() override;

  DWORD Tid() const { return tid_.load(std::memory_order_acquire); }
  WaitBlock* Block() const { return block_; }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  DWORD ExitCode() const { return exitCode_.load(std::memory_order_acquire); }

  // ---- Waitable ----
  bool IsSignalledFor(DWORD) const override { return ended_.load(std::memory_order_relaxed); }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    return ended_.load(std::memory_order_relaxed);
  }

  // ---- APCs ----
  // Queues an APC; false when the thread has ended. A timer APC whose owner
  // already has one queued is not queued twice.
  bool QueueApc(const Apc& apc);
  bool ApcPending() const { return apcPending_.load(std::memory_order_acquire); }
  // Runs every queued APC on the calling (own) thread; true if any ran.
  bool RunApcs();
  void RemoveApcs(const void* owner);

  // ---- mutex ownership (own thread only) ----
  void AddOwnedMutex(std::shared_ptr<MutexObject> mutex);
  void RemoveOwnedMutex(MutexObject* mutex);

  // ---- priority, name, termination requests ----
  int Priority() const { return priority_.load(std::memory_order_relaxed); }
  void SetPriority(int priority);  // stores and applies (best effort)
  bool SetName(const std::string& utf8);
  std::string Name() const;
  void NoteTerminateRequest(DWORD exitCode);
  bool TerminateRequested() const { return terminateRequested_.load(std::memory_order_acquire); }

  // ---- message queue slot (owned by the message layer) ----
  std::shared_ptr<void> MessageQueueSlot() const;
  void SetMessageQueueSlot(std::shared_ptr<void> queue);

  // ---- start and end (threads.cpp) ----
  // Suspend count of a thread that has not yet started its routine.
  DWORD AddSuspend();            // (DWORD)-1 when the routine already runs
  DWORD ReleaseSuspend();        // previous count
  void PassStartGate();          // the new thread waits here while suspended
  void SetExitCode(DWORD code) {
    exitCodeSet_ = true;
    exitCode_.store(code, std::memory_order_release);
  }

  // Binds the record to the calling thread (tid, TLS, registry).
  void AttachToCurrentThread(std::shared_ptr<ThreadObject> self);
  // Runs when the thread ends: abandons mutexes, drops APCs, signals.
  void OnThreadExit();
  std::shared_ptr<ThreadObject> SelfPointer() {
    return std::static_pointer_cast<ThreadObject>(shared_from_this());
  }

  std::atomic<uint32_t> tidPublished{0};  // the creator waits for this
  bool createdByUs = false;
  bool startSuspended = false;

 private:
  friend class ThreadStartAccess;
  std::atomic<DWORD> tid_{0};
  WaitBlock* block_ = nullptr;
  std::atomic<bool> ended_{false};
  std::atomic<DWORD> exitCode_{259};  // STILL_ACTIVE
  bool exitCodeSet_ = false;          // own thread only

  // start gate: low bits suspend count, kRunning once the routine runs
  static constexpr uint32_t kRunning = 0x80000000u;
  std::atomic<uint32_t> gate_{0};

  FutexLock apcLock_;
  std::deque<Apc> apcs_;
  bool apcClosed_ = false;
  std::atomic<bool> apcPending_{false};

  std::vector<std::shared_ptr<MutexObject>> ownedMutexes_;

  std::atomic<int> priority_{0};
  std::atomic<bool> terminateRequested_{false};
  mutable std::mutex infoLock_;  // name, message queue slot, exit/name race
  bool exiting_ = false;
  std::string name_;
  std::shared_ptr<void> messageQueue_;
};

// The calling thread's record, made on first use. Never null.
ThreadObject& CurrentThread();
std::shared_ptr<ThreadObject> CurrentThreadShared();
// The calling thread's kernel thread id, cached.
extern __thread DWORD t_cachedTid __attribute__((tls_model("initial-exec")));
DWORD CurrentTidSlow();
inline DWORD CurrentTid() {
  DWORD tid = t_cachedTid;
  return tid != 0 ? tid : CurrentTidSlow();
}

// Called with the object in a thread's message queue slot when the thread
// ends, before it counts as ended: the message layer closes its queue there
// (objects that are not its queues are left alone).
void CloseMessageQueue(void* slot);

// A running thread's record by id (for posting to a thread), or null.
std::shared_ptr<ThreadObject> FindThreadById(DWORD tid);

// Diagnostics: how many TerminateThread requests were refused so far.
size_t RefusedTerminations();

// Applies a THREAD_PRIORITY_* value to a kernel thread (best effort).
void ApplyPriorityToTid(DWORD tid, int priority);
// A new thread inherits its creator's scheduling; put it back to normal.
void ResetInheritedScheduling();

}  // namespace caldre::win32
