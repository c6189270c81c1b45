// Internal: named events, mutexes and semaphores shared between processes.
//
// Each named object is one page of shared memory, a file in a folder of the
// user's own under /dev/shm (see docs/platform.md for names and the folder).
// The page holds the object's state, a robust process-shared lock, a futex
// word that changes on every signal, the object's full name and the list of
// processes that hold it (pid, start time, count of this process's
// objects).
//
// Lifetime: a process that opens the object adds itself to the holders; the
// last holder to go marks the page deleted and unlinks the name, both under
// the page lock, so an opener that raced with it sees the mark and starts
// over. Holders that have ended (crashed, killed, or exited without closing)
// are dropped whenever the page is opened or closed, so a name never
// outlives the last running holder. A new object is prepared in an unnamed
// file (O_TMPFILE) and linked under its name fully made: another process
// never sees it half-made, and of two processes that create the same name at
// once exactly one succeeds.
//
// Waits: the kinds are "external" waitables (wait.h): waiters sleep on the
// futex word (shared, not private) and test the state themselves. The
// word's bit 0 says that someone sleeps, so a signal without sleepers costs
// no system call. A waiter for a mutex owned by another process also sleeps
// on that process's pidfd: the owner's death wakes it, and the mutex is
// then taken as abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include "kobject.h"
#include "wait.h"

namespace caldre::win32 {

// What a new object starts with.
struct SharedInit {
  bool manualReset = false;  // events
  bool signalled = false;    // events
  LONG count = 0;            // semaphores
  LONG maximum = 0;          // semaphores
  DWORD ownerTid = 0;        // mutexes created owned
};

struct SharedPage;

class SharedObject {
 public:
  ~SharedObject();  // this process lets go; the last holder frees the name
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  // ---- events ----
  bool EventIsSet() const;
  bool EventTake();  // auto-reset: clears it
  void EventSet();
  void EventReset();
  void EventPulse();
  bool EventManual() const;

  // ---- semaphores ----
  bool SemaphoreAvailable() const;
  bool SemaphoreTake();
  bool SemaphoreRelease(LONG count, LONG* previous);  // false: past the maximum

  // ---- mutexes (thread ids are kernel thread ids) ----
  bool MutexFreeFor(DWORD tid);
  bool MutexTake(DWORD tid, bool* abandoned);
  enum class Release { Held, Freed, NotOwner };
  Release MutexRelease(DWORD tid);
  void MutexAbandon(DWORD tid);       // the owner thread ended
  bool MutexFirstLevel(DWORD tid);    // owned by tid exactly once
  void MutexUntake(DWORD tid, bool abandoned);

  // Gives back one take (a wait for all that could not take everything).
  void Untake(ObjectKind kind, DWORD tid, bool abandoned);

  // The futex word (and a pidfd of another process owning the mutex).
  void AddWakeSources(WakeSources& sources, bool mutex);

 private:
  friend std::shared_ptr<SharedObject> OpenSharedObject(const std::u16string& key, ObjectKind kind,
                                                        const SharedInit* create, bool* existed, DWORD* error);
  SharedObject(SharedPage* page, std::string file) : page_(page), file_(std::move(file)) {}
  void Notify();
  bool OwnerAlive(uint32_t pid, uint64_t start);
  int OwnerPidfd(uint32_t pid, uint64_t start);

  SharedPage* page_;
  const std::string file_;
  // pidfds of processes seen owning the mutex
  std::mutex fdLock_;
  struct OwnerFd {
    uint32_t pid;
    uint64_t start;
    int fd;
  };
  OwnerFd fds_[4] = {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}};
  int nextFd_ = 0;
};

// Opens the object of a name (the name table's key: the name, with
// "Global\" in front for the global namespace) and kind, or creates it from
// `create` when there is none (null: open only). Null with *error set:
// ERROR_FILE_NOT_FOUND (none, open only), ERROR_INVALID_HANDLE (the name is
// another kind's), ERROR_ACCESS_DENIED (the shared folder is not the user's
// own), ERROR_NO_SYSTEM_RESOURCES (too many processes hold it), or a system
// error.
std::shared_ptr<SharedObject> OpenSharedObject(const std::u16string& key, ObjectKind kind, const SharedInit* create,
                                               bool* existed, DWORD* error);

// Kinds whose named objects are shared between processes.
inline bool IsSharedKind(ObjectKind kind) {
  return kind == ObjectKind::Event || kind == ObjectKind::Mutex || kind == ObjectKind::Semaphore;
}

}  // namespace caldre::win32
