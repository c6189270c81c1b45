// Thread records, thread creation and the thread API.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unordered_map>

#include "processobj.h"
#include "syncobj.h"
#include "threadobj.h"

namespace caldre::win32 {
namespace {

__attribute__((tls_model("initial-exec"))) thread_local ThreadObject* t_self = nullptr;

std::atomic<size_t> g_refusedTerminations{0};

// The nice value of the process when the layer was loaded: "normal".
int g_baseNice = 0;

struct Registry {
  std::mutex lock;
  std::unordered_map<DWORD, std::weak_ptr<ThreadObject>> byTid;
};

Registry& Threads() {
  static Registry* r = new Registry;
  return *r;
}

// Runs OnThreadExit when a thread ends (after its thread_local objects).
void OnKeyDestroyed(void* value) {
  auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(value);
  (*holder)->OnThreadExit();
  t_self = nullptr;
  delete holder;
}

pthread_key_t ExitKey() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, &OnKeyDestroyed);
    return k;
  }();
  return key;
}

std::shared_ptr<KernelObject> ResolvePseudoHandle(HANDLE h) {
  if (reinterpret_cast<uintptr_t>(h) == static_cast<uintptr_t>(-2)) return CurrentThreadShared();
  if (reinterpret_cast<uintptr_t>(h) == static_cast<uintptr_t>(-1)) return CurrentProcessObject();
  return nullptr;
}

void ChildAfterFork() {
  t_cachedTid = 0;
  t_self = nullptr;
}

struct Init {
  Init() {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    g_baseNice = (nice == -1 && errno != 0) ? 0 : nice;
    ExitKey();
    SetPseudoHandleResolver(&ResolvePseudoHandle);
    pthread_atfork(nullptr, nullptr, &ChildAfterFork);
  }
} g_init;

int NiceFor(int priority) {
  int offset = 0;
  switch (priority) {
    case THREAD_PRIORITY_IDLE: offset = 19; break;
    case THREAD_PRIORITY_LOWEST: offset = 10; break;
    case THREAD_PRIORITY_BELOW_NORMAL: offset = 5; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: offset = -5; break;
    case THREAD_PRIORITY_HIGHEST: offset = -10; break;
    case THREAD_PRIORITY_TIME_CRITICAL: offset = -15; break;
    default: offset = 0; break;
  }
  return std::clamp(g_baseNice + offset, -20, 19);
}

bool ValidPriority(int p) {
  switch (p) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

// Kernel thread names hold 15 bytes; cut at a character boundary.
std::string KernelThreadName(const std::string& utf8) {
  if (utf8.size() <= 15) return utf8;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  return utf8.substr(0, n);
}

}  // namespace

__thread DWORD t_cachedTid __attribute__((tls_model("initial-exec"))) = 0;

DWORD CurrentTidSlow() {
  t_cachedTid = static_cast<DWORD>(gettid());
  return t_cachedTid;
}

ThreadObject& CurrentThread() {
  if (ThreadObject* self = t_self) return *self;
  auto record = std::make_shared<ThreadObject>();
  record->AttachToCurrentThread(record);
  return *record;
}

std::shared_ptr<ThreadObject> CurrentThreadShared() { return CurrentThread().SelfPointer(); }

std::shared_ptr<ThreadObject> FindThreadById(DWORD tid) {
  Registry& r = Threads();
  std::lock_guard guard(r.lock);
  auto it = r.byTid.find(tid);
  return it == r.byTid.end() ? nullptr : it->second.lock();
}

size_t RefusedTerminations() { return g_refusedTerminations.load(std::memory_order_acquire); }

void ApplyPriorityToTid(DWORD tid, int priority) {
  pid_t t = static_cast<pid_t>(tid);
  if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
    sched_param p{};
    p.sched_priority = 20;
    if (sched_setscheduler(t, SCHED_RR, &p) == 0) return;
  } else if (sched_getscheduler(t) != SCHED_OTHER) {
    sched_param p{};
    sched_setscheduler(t, SCHED_OTHER, &p);
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(t), NiceFor(priority));  // may be refused: quietly kept
}

void ResetInheritedScheduling() {
  pid_t t = static_cast<pid_t>(gettid());
  if (sched_getscheduler(t) != SCHED_OTHER) {
    sched_param p{};
    sched_setscheduler(t, SCHED_OTHER, &p);
  }
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(t));
  if (errno == 0 && nice != g_baseNice) setpriority(PRIO_PROCESS, static_cast<id_t>(t), g_baseNice);
}

// ---------------------------------------------------------------- the record

ThreadObject::ThreadObject() : Waitable(ObjectKind::Thread) {}

ThreadObject::~ThreadObject() = default;

void ThreadObject::AttachToCurrentThread(std::shared_ptr<ThreadObject> self) {
  tid_.store(CurrentTid(), std::memory_order_release);
  block_ = WaitBlock::Allocate();
  if (!createdByUs) gate_.store(kRunning, std::memory_order_relaxed);
  t_self = this;
  pthread_setspecific(ExitKey(), new std::shared_ptr<ThreadObject>(self));
  {
    Registry& r = Threads();
    std::lock_guard guard(r.lock);
    r.byTid[Tid()] = self;
  }
  tidPublished.store(1, std::memory_order_release);
  FutexWake(&tidPublished, 1);
}

void ThreadObject::OnThreadExit() {
  const DWORD tid = Tid();
  // Mutexes still owned become abandoned.
  std::vector<std::shared_ptr<MutexObject>> owned;
  owned.swap(ownedMutexes_);
  for (auto& m : owned) m->Abandon(tid);
  owned.clear();
  {
    std::lock_guard guard(apcLock_);
    apcClosed_ = true;
    apcs_.clear();
    apcPending_.store(false, std::memory_order_release);
  }
  // The message queue and its windows go before the thread counts as ended,
  // so that nothing can be posted to them once a wait has seen the end.
  std::shared_ptr<void> queue;
  {
    std::lock_guard guard(infoLock_);
    exiting_ = true;
    queue.swap(messageQueue_);
  }
  if (queue) CloseMessageQueue(queue.get());
  queue.reset();
  if (!exitCodeSet_) exitCode_.store(0, std::memory_order_release);
  {
    WakeList wakes;
    Lock();
    ended_.store(true, std::memory_order_release);
    GrantWaiters(wakes);
    Unlock();
  }
  {
    Registry& r = Threads();
    std::lock_guard guard(r.lock);
    auto it = r.byTid.find(tid);
    if (it != r.byTid.end() && it->second.lock().get() == this) r.byTid.erase(it);
  }
  WaitBlock* block = block_;
  {
    std::lock_guard guard(apcLock_);
    block_ = nullptr;
  }
  WaitBlock::Free(block);
}

bool ThreadObject::QueueApc(const Apc& apc) {
  WaitBlock* block = nullptr;
  {
    std::lock_guard guard(apcLock_);
    if (apcClosed_) return false;
    if (apc.owner) {
      for (const Apc& queued : apcs_) {
        if (queued.owner == apc.owner) return true;  // a timer's APC is queued once
      }
    }
    apcs_.push_back(apc);
    apcPending_.store(true, std::memory_order_release);
    block = block_;
  }
  if (block) block->Wake();
  return true;
}

bool ThreadObject::RunApcs() {
  bool ran = false;
  for (;;) {
    Apc apc;
    {
      std::lock_guard guard(apcLock_);
      if (apcs_.empty()) {
        apcPending_.store(false, std::memory_order_release);
        return ran;
      }
      apc = apcs_.front();
      apcs_.pop_front();
    }
    ran = true;
    if (apc.user) {
      apc.user(apc.data);
    } else if (apc.timer) {
      apc.timer(apc.timerArg, apc.timeLow, apc.timeHigh);
    }
  }
}

void ThreadObject::RemoveApcs(const void* owner) {
  std::lock_guard guard(apcLock_);
  apcs_.erase(std::remove_if(apcs_.begin(), apcs_.end(), [&](const Apc& a) { return a.owner == owner; }),
              apcs_.end());
  apcPending_.store(!apcs_.empty(), std::memory_order_release);
}

void ThreadObject::AddOwnedMutex(std::shared_ptr<MutexObject> mutex) { ownedMutexes_.push_back(std::move(mutex)); }

void ThreadObject::RemoveOwnedMutex(MutexObject* mutex) {
  auto it = std::find_if(ownedMutexes_.begin(), ownedMutexes_.end(),
                         [&](const std::shared_ptr<MutexObject>& m) { return m.get() == mutex; });
  if (it != ownedMutexes_.end()) ownedMutexes_.erase(it);
}

void ThreadObject::SetPriority(int priority) {
  priority_.store(priority, std::memory_order_relaxed);
  std::lock_guard guard(infoLock_);
  if (!exiting_ && Tid() != 0) ApplyPriorityToTid(Tid(), priority);
}

bool ThreadObject::SetName(const std::string& utf8) {
  std::string kernelName = KernelThreadName(utf8);
  std::lock_guard guard(infoLock_);
  name_ = utf8;
  if (exiting_) return true;
  if (Tid() == CurrentTid()) return prctl(PR_SET_NAME, kernelName.c_str()) == 0;
  // Another thread: its comm file (valid while it has not begun to exit,
  // which it cannot do while we hold infoLock_).
  std::ofstream comm("/proc/self/task/" + std::to_string(Tid()) + "/comm");
  comm << kernelName;
  return static_cast<bool>(comm);
}

std::string ThreadObject::Name() const {
  std::lock_guard guard(infoLock_);
  return name_;
}

void ThreadObject::NoteTerminateRequest(DWORD exitCode) {
  terminateRequested_.store(true, std::memory_order_release);
  g_refusedTerminations.fetch_add(1, std::memory_order_acq_rel);
  std::string name = Name();
  std::fprintf(stderr,
               "caldre: TerminateThread(thread %u%s%s%s, exit code %u) refused: threads are never killed; "
               "it keeps running until it ends by itself\n",
               static_cast<unsigned>(Tid()), name.empty() ? "" : " \"", name.c_str(), name.empty() ? "" : "\"",
               static_cast<unsigned>(exitCode));
}

std::shared_ptr<void> ThreadObject::MessageQueueSlot() const {
  std::lock_guard guard(infoLock_);
  return messageQueue_;
}

void ThreadObject::SetMessageQueueSlot(std::shared_ptr<void> queue) {
  std::lock_guard guard(infoLock_);
  if (!exiting_) messageQueue_ = std::move(queue);
}

DWORD ThreadObject::AddSuspend() {
  uint32_t w = gate_.load(std::memory_order_acquire);
  for (;;) {
    if (w & kRunning) return static_cast<DWORD>(-1);
    if (gate_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return w;
  }
}

DWORD ThreadObject::ReleaseSuspend() {
  uint32_t w = gate_.load(std::memory_order_acquire);
  for (;;) {
    uint32_t count = w & ~kRunning;
    if (count == 0) return 0;
    if (gate_.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (count == 1) FutexWake(&gate_, 1);
      return count;
    }
  }
}

void ThreadObject::PassStartGate() {
  uint32_t w = gate_.load(std::memory_order_acquire);
  for (;;) {
    if ((w & ~kRunning) == 0) {
      if (gate_.compare_exchange_weak(w, kRunning, std::memory_order_acq_rel, std::memory_order_acquire)) return;
      continue;
    }
    FutexWaitUntil(&gate_, w, kNoDeadline);
    w = gate_.load(std::memory_order_acquire);
  }
}

// ---------------------------------------------------------------- creation

namespace {

struct StartInfo {
  DWORD(WINAPI* win32Routine)(LPVOID) = nullptr;
  unsigned(__stdcall* crtRoutine)(void*) = nullptr;
  void* arg = nullptr;
  std::shared_ptr<ThreadObject> record;
  bool creatorNotNormal = false;
};

void* Trampoline(void* p) {
  StartInfo* info = static_cast<StartInfo*>(p);
  std::shared_ptr<ThreadObject> record = std::move(info->record);
  // Windows threads start at normal priority, whatever their creator runs at.
  if (info->creatorNotNormal) ResetInheritedScheduling();
  record->AttachToCurrentThread(record);
  record->PassStartGate();
  auto win32Routine = info->win32Routine;
  auto crtRoutine = info->crtRoutine;
  void* arg = info->arg;
  delete info;
  DWORD code = crtRoutine ? crtRoutine(arg) : win32Routine(arg);
  record->SetExitCode(code);
  return nullptr;
}

HANDLE StartThread(SIZE_T stackSize, StartInfo* info, DWORD flags, DWORD* tidOut, DWORD* error) {
  auto record = std::make_shared<ThreadObject>();
  record->createdByUs = true;
  record->startSuspended = (flags & CREATE_SUSPENDED) != 0;
  if (record->startSuspended) record->AddSuspend();
  HANDLE h = InsertHandle(record);
  if (!h) {
    delete info;
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  info->record = record;
  info->creatorNotNormal = CurrentThread().Priority() != THREAD_PRIORITY_NORMAL;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Do not inherit a real-time policy from the creator.
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  sched_param sp{};
  pthread_attr_setschedparam(&attr, &sp);
  if (stackSize != 0) {
    // At least 256 KiB: sanitizer builds need room that Windows code does
    // not plan for.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stackSize, 256 * 1024);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &Trampoline, info);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete info;
    CloseHandle(h);
    *error = err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(err);
    return nullptr;
  }
  while (record->tidPublished.load(std::memory_order_acquire) == 0) {
    FutexWaitUntil(&record->tidPublished, 0, kNoDeadline);
  }
  if (tidOut) *tidOut = record->Tid();
  return h;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE h) {
  auto t = LookupHandleAs<ThreadObject>(h, ObjectKind::Thread);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* info = new StartInfo;
  info->win32Routine = lpStartAddress;
  info->arg = lpParameter;
  DWORD error = 0;
  HANDLE h = StartThread(dwStackSize, info, dwCreationFlags, lpThreadId, &error);
  if (!h) SetLastError(error);
  return h;
}

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned(__stdcall* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
  if (!start_address) {
    errno = EINVAL;
    return 0;
  }
  auto* info = new StartInfo;
  info->crtRoutine = start_address;
  info->arg = arglist;
  DWORD error = 0;
  DWORD tid = 0;
  HANDLE h = StartThread(stack_size, info, initflag, &tid, &error);
  if (!h) {
    SetLastError(error);
    errno = EAGAIN;
    return 0;
  }
  if (thrdaddr) *thrdaddr = tid;
  return reinterpret_cast<uintptr_t>(h);
}

VOID ExitThread(DWORD dwExitCode) {
  CurrentThread().SetExitCode(dwExitCode);
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = LookupThread(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *lpExitCode = t->Ended() ? t->ExitCode() : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  auto t = LookupThread(hThread);
  if (!t) return FALSE;
  if (t->Ended()) return TRUE;  // nothing runs any more
  t->NoteTerminateRequest(dwExitCode);
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD ResumeThread(HANDLE hThread) {
  auto t = LookupThread(hThread);
  if (!t) return static_cast<DWORD>(-1);
  return t->ReleaseSuspend();
}

DWORD SuspendThread(HANDLE hThread) {
  auto t = LookupThread(hThread);
  if (!t) return static_cast<DWORD>(-1);
  DWORD previous = t->AddSuspend();
  if (previous == static_cast<DWORD>(-1)) SetLastError(ERROR_NOT_SUPPORTED);
  return previous;
}

DWORD GetCurrentThreadId() { return CurrentTid(); }

DWORD GetThreadId(HANDLE Thread) {
  auto t = LookupThread(Thread);
  return t ? t->Tid() : 0;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto t = LookupThread(hThread);
  if (!t) return FALSE;
  if (!ValidPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t->SetPriority(nPriority);
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto t = LookupThread(hThread);
  return t ? t->Priority() : THREAD_PRIORITY_ERROR_RETURN;
}

HRESULT SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
  auto t = LookupThread(hThread);
  if (!t) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!lpThreadDescription) return E_INVALIDARG;
  if (!t->SetName(caldre::Utf16ToUtf8(lpThreadDescription))) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  return S_OK;
}

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  auto t = LookupThread(hThread);
  if (!t) return 0;
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Apc apc;
  apc.user = pfnAPC;
  apc.data = dwData;
  if (!t->QueueApc(apc)) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  return 1;
}
