// Named kernel objects in shared memory (see sharedobj.h).
#include "sharedobj.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "futex.h"
#include "nametext.h"
#include "procinfo.h"

namespace caldre::win32 {

namespace {

constexpr uint32_t kMagic = 0x4E444C43;  // "CLDN"
constexpr uint32_t kVersion = 1;
constexpr size_t kPageSize = 4096;
constexpr uint32_t kMaxHolders = 96;
constexpr size_t kMaxKey = MAX_PATH + 12;  // "Global\" and a name of MAX_PATH
constexpr size_t kMaxFileName = 200;

// Stable kind codes in the page (ObjectKind's numbering may change).
constexpr uint32_t kKindEvent = 1;
constexpr uint32_t kKindMutex = 2;
constexpr uint32_t kKindSemaphore = 3;

uint32_t KindCode(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Event: return kKindEvent;
    case ObjectKind::Mutex: return kKindMutex;
    case ObjectKind::Semaphore: return kKindSemaphore;
    default: return 0;
  }
}

}  // namespace

struct SharedPage {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  uint32_t deleted;  // set (under the lock) just before the name is unlinked
  pthread_mutex_t lock;  // robust, process-shared: holders and mutex state
  uint32_t seq;          // futex word: +2 on every signal; bit 0: sleepers
  // events
  uint32_t manual;
  uint32_t signalled;
  // semaphores
  int32_t count;
  int32_t maximum;
  // mutexes: owned while ownerTid != 0 (written last on a take)
  uint32_t ownerPid;
  uint32_t ownerTid;
  uint64_t ownerStart;
  int32_t recursion;
  uint32_t abandoned;
  // the name, to tell apart names whose file names are hashed
  uint32_t nameLength;
  char16_t name[kMaxKey];
  // processes that hold the object
  uint32_t holderCount;
  struct Holder {
    uint32_t pid;
    uint32_t count;
    uint64_t start;
  } holders[kMaxHolders];
};
static_assert(sizeof(SharedPage) <= kPageSize, "a named object fits one page");

namespace {

// ---------------------------------------------------------------- the folder and file names

void SweepEndedNames(const char* path, int dir);

// The user's own folder for named objects: /dev/shm/caldre-<uid>, mode 0700.
// A folder of that name that is not the user's own (or open to others) is
// refused, so that no other user can read, plant or remove names there.
int SharedFolder(DWORD* error) {
  static const int fd = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/shm/caldre-%u", static_cast<unsigned>(::geteuid()));
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) return -errno;
    int dir = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -errno;
    struct stat st;
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(dir);
      return -EACCES;
    }
    SweepEndedNames(path, dir);
    return dir;
  }();
  if (fd < 0) *error = fd == -EACCES ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(-fd);
  return fd;
}

// Letters, digits, '-', '_' and '.' stay; every other byte of the UTF-8
// text becomes %XX. No '/' can reach the file system.
std::string Encode(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// 128 bits of hash as 32 hexadecimal digits (names too long for a file
// name; the page keeps the full name, so a collision is noticed).
std::string HashHex(const std::string& bytes) {
  uint64_t a = 0xCBF29CE484222325ull, b = 0x84222325CBF29CE4ull;
  for (unsigned char c : bytes) {
    a = (a ^ c) * 0x100000001B3ull;
    b = (b ^ c) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull;
  }
  a = Mix(a ^ bytes.size());
  b = Mix(b ^ a);
  char out[40];
  std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return out;
}

// The private namespace of a test run (CALDRE_OBJECT_NAMESPACE), encoded.
const std::string& NamespaceTag() {
  static const std::string tag = [] {
    const char* ns = std::getenv("CALDRE_OBJECT_NAMESPACE");
    return ns ? Encode(ns) : std::string();
  }();
  return tag;
}

std::string FileName(const std::u16string& key) {
  static const std::u16string kGlobal = u"Global\\";
  const bool global = key.compare(0, kGlobal.size(), kGlobal) == 0;
  const std::string name = nametext::ToUtf8(global ? std::u16string_view(key).substr(kGlobal.size()) : key);
  std::string file = NamespaceTag() + (global ? "+G+" : "+L+") + Encode(name);
  if (file.size() > kMaxFileName) file = "+H+" + HashHex(NamespaceTag() + (global ? "+G+" : "+L+") + name);
  return file;
}

// ---------------------------------------------------------------- the page

void LockPage(SharedPage* p) {
  // A process that died holding the lock leaves it for the next one; every
  // update keeps the page valid at each step, so it is simply taken over.
  if (pthread_mutex_lock(&p->lock) == EOWNERDEAD) pthread_mutex_consistent(&p->lock);
}

void UnlockPage(SharedPage* p) { pthread_mutex_unlock(&p->lock); }

bool IsSelf(uint32_t pid, uint64_t start) { return pid == SelfPid() && start == SelfStartTime(); }

void PurgeEndedHolders(SharedPage* p) {
  for (uint32_t i = 0; i < p->holderCount;) {
    const auto& h = p->holders[i];
    if (h.count == 0 || !ProcessAlive(h.pid, h.start)) {
      p->holders[i] = p->holders[p->holderCount - 1];
      --p->holderCount;
    } else {
      ++i;
    }
  }
}

bool AddHolder(SharedPage* p) {
  const uint32_t pid = SelfPid();
  const uint64_t start = SelfStartTime();
  for (uint32_t i = 0; i < p->holderCount; ++i) {
    if (p->holders[i].pid == pid && p->holders[i].start == start) {
      ++p->holders[i].count;
      return true;
    }
  }
  if (p->holderCount == kMaxHolders) return false;
  p->holders[p->holderCount] = {pid, 1, start};
  ++p->holderCount;
  return true;
}

void RemoveHolder(SharedPage* p) {
  const uint32_t pid = SelfPid();
  const uint64_t start = SelfStartTime();
  for (uint32_t i = 0; i < p->holderCount; ++i) {
    if (p->holders[i].pid == pid && p->holders[i].start == start) {
      if (--p->holders[i].count == 0) {
        p->holders[i] = p->holders[p->holderCount - 1];
        --p->holderCount;
      }
      return;
    }
  }
}

SharedPage* MapPage(int fd) {
  void* m = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return m == MAP_FAILED ? nullptr : static_cast<SharedPage*>(m);
}

void UnmapPage(SharedPage* p) { ::munmap(p, kPageSize); }

// Frees the names whose holders have all ended without letting go (the
// processes crashed or exited with handles open). Opening a name does the
// same for that name; this pass, once per process, keeps names that nobody
// opens again from piling up.
void SweepEndedNames(const char* path, int dir) {
  DIR* d = ::opendir(path);
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    int fd = ::openat(dir, e->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    SharedPage* p = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<size_t>(st.st_size) == kPageSize) {
      p = MapPage(fd);
    }
    ::close(fd);
    if (!p) continue;
    if (p->magic == kMagic && p->version == kVersion) {
      LockPage(p);
      if (!p->deleted) {
        PurgeEndedHolders(p);
        if (p->holderCount == 0) {
          p->deleted = 1;
          ::unlinkat(dir, e->d_name, 0);
        }
      }
      UnlockPage(p);
    }
    UnmapPage(p);
  }
  ::closedir(d);
}

enum class Attach { Attached, Gone, Failed };

// Joins the object behind an open file of the folder.
Attach AttachPage(int dir, int fd, const std::string& file, const std::u16string& key, uint32_t kind,
                  SharedPage** out, DWORD* error) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || static_cast<size_t>(st.st_size) != kPageSize) {
    *error = ERROR_INVALID_HANDLE;
    return Attach::Failed;
  }
  SharedPage* p = MapPage(fd);
  if (!p) {
    *error = Win32ErrorFromErrno(errno);
    return Attach::Failed;
  }
  if (p->magic != kMagic || p->version != kVersion) {
    UnmapPage(p);
    *error = ERROR_INVALID_HANDLE;
    return Attach::Failed;
  }
  LockPage(p);
  if (p->deleted) {
    UnlockPage(p);
    UnmapPage(p);
    return Attach::Gone;
  }
  PurgeEndedHolders(p);
  if (p->holderCount == 0) {
    // Every holder has ended without letting go: the name is free.
    p->deleted = 1;
    ::unlinkat(dir, file.c_str(), 0);
    UnlockPage(p);
    UnmapPage(p);
    return Attach::Gone;
  }
  DWORD failure = ERROR_SUCCESS;
  if (p->nameLength != key.size() || std::memcmp(p->name, key.data(), key.size() * sizeof(char16_t)) != 0 ||
      p->kind != kind) {
    failure = ERROR_INVALID_HANDLE;  // another kind's name (or, hashed, another name)
  } else if (!AddHolder(p)) {
    failure = ERROR_NO_SYSTEM_RESOURCES;
  }
  UnlockPage(p);
  if (failure != ERROR_SUCCESS) {
    UnmapPage(p);
    *error = failure;
    return Attach::Failed;
  }
  *out = p;
  return Attach::Attached;
}

// Makes the object in an unnamed file and links it under its name.
// ERROR_ALREADY_EXISTS when the name appeared meanwhile.
SharedPage* CreatePage(int dir, const std::string& file, const std::u16string& key, uint32_t kind,
                       const SharedInit& init, DWORD* error) {
  int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  SharedPage* p = nullptr;
  if (::ftruncate(fd, kPageSize) != 0 || !(p = MapPage(fd))) {
    *error = Win32ErrorFromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  p->magic = kMagic;
  p->version = kVersion;
  p->kind = kind;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&p->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  p->manual = init.manualReset ? 1 : 0;
  p->signalled = init.signalled ? 1 : 0;
  p->count = init.count;
  p->maximum = init.maximum;
  if (init.ownerTid != 0) {
    p->ownerPid = SelfPid();
    p->ownerStart = SelfStartTime();
    p->recursion = 1;
    p->ownerTid = init.ownerTid;
  }
  p->nameLength = static_cast<uint32_t>(key.size());
  std::memcpy(p->name, key.data(), key.size() * sizeof(char16_t));
  p->holders[0] = {SelfPid(), 1, SelfStartTime()};
  p->holderCount = 1;

  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int linked = ::linkat(AT_FDCWD, self, dir, file.c_str(), AT_SYMLINK_FOLLOW);
  int err = errno;
  ::close(fd);
  if (linked != 0) {
    pthread_mutex_destroy(&p->lock);
    UnmapPage(p);
    *error = err == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(err);
    return nullptr;
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------- opening and closing

std::shared_ptr<SharedObject> OpenSharedObject(const std::u16string& key, ObjectKind kind, const SharedInit* create,
                                               bool* existed, DWORD* error) {
  *error = ERROR_SUCCESS;
  const uint32_t code = KindCode(kind);
  if (code == 0 || key.size() > kMaxKey) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const int dir = SharedFolder(error);
  if (dir < 0) return nullptr;
  const std::string file = FileName(key);
  // Each round either joins, creates, or finds that the name changed hands
  // meanwhile (deleted, or created by another process) and looks again.
  for (int round = 0; round < 1000; ++round) {
    int fd = ::openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      SharedPage* page = nullptr;
      Attach r = AttachPage(dir, fd, file, key, code, &page, error);
      ::close(fd);
      if (r == Attach::Attached) {
        *existed = true;
        return std::shared_ptr<SharedObject>(new SharedObject(page, file));
      }
      if (r == Attach::Failed) return nullptr;
      continue;
    }
    if (errno != ENOENT) {
      *error = Win32ErrorFromErrno(errno);
      return nullptr;
    }
    if (!create) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    SharedPage* page = CreatePage(dir, file, key, code, *create, error);
    if (page) {
      *existed = false;
      *error = ERROR_SUCCESS;
      return std::shared_ptr<SharedObject>(new SharedObject(page, file));
    }
    if (*error != ERROR_ALREADY_EXISTS) return nullptr;
  }
  *error = ERROR_GEN_FAILURE;
  return nullptr;
}

SharedObject::~SharedObject() {
  DWORD error = 0;
  const int dir = SharedFolder(&error);
  LockPage(page_);
  RemoveHolder(page_);
  PurgeEndedHolders(page_);
  if (page_->holderCount == 0) {
    page_->deleted = 1;
    if (dir >= 0) ::unlinkat(dir, file_.c_str(), 0);
  }
  UnlockPage(page_);
  UnmapPage(page_);
  for (OwnerFd& f : fds_) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

// ---------------------------------------------------------------- signals and waits

void SharedObject::Notify() {
  uint32_t old = __atomic_fetch_add(&page_->seq, 2, __ATOMIC_SEQ_CST);
  if (old & 1) {
    __atomic_fetch_and(&page_->seq, ~1u, __ATOMIC_SEQ_CST);
    FutexWake(&page_->seq, INT_MAX, /*shared=*/true);
  }
}

void SharedObject::AddWakeSources(WakeSources& sources, bool mutex) {
  // Announce a sleeper before the caller tests the state: a signal after
  // this sample changes the word and wakes it.
  uint32_t w = __atomic_load_n(&page_->seq, __ATOMIC_ACQUIRE);
  while (!(w & 1)) {
    if (__atomic_compare_exchange_n(&page_->seq, &w, w | 1, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
      w |= 1;
      break;
    }
  }
  sources.AddFutex(&page_->seq, w, true);
  if (!mutex) return;
  LockPage(page_);
  const uint32_t tid = page_->ownerTid;
  const uint32_t pid = page_->ownerPid;
  const uint64_t start = page_->ownerStart;
  UnlockPage(page_);
  if (tid != 0 && !IsSelf(pid, start)) {
    int fd = OwnerPidfd(pid, start);
    if (fd >= 0) sources.AddFd(fd);
  }
}

int SharedObject::OwnerPidfd(uint32_t pid, uint64_t start) {
  std::lock_guard guard(fdLock_);
  for (const OwnerFd& f : fds_) {
    if (f.fd >= 0 && f.pid == pid && f.start == start) return f.fd;
  }
  int fd = PidfdOpen(pid);
  if (fd < 0) return -1;
  // Opened after the start time was recorded: the pid may name a later
  // process by now.
  if (ProcessStartTime(pid) != start && !PidfdEnded(fd)) {
    ::close(fd);
    return -1;
  }
  OwnerFd& slot = fds_[nextFd_];
  nextFd_ = (nextFd_ + 1) % 4;
  // A waiter may still sleep on an evicted descriptor; it wakes within the
  // futex polling interval and looks again.
  if (slot.fd >= 0) ::close(slot.fd);
  slot = {pid, start, fd};
  return fd;
}

bool SharedObject::OwnerAlive(uint32_t pid, uint64_t start) {
  int fd = OwnerPidfd(pid, start);
  if (fd >= 0) return !PidfdEnded(fd);
  return ProcessAlive(pid, start);
}

// ---------------------------------------------------------------- events

bool SharedObject::EventIsSet() const { return __atomic_load_n(&page_->signalled, __ATOMIC_ACQUIRE) != 0; }

bool SharedObject::EventManual() const { return page_->manual != 0; }

bool SharedObject::EventTake() {
  if (page_->manual) return EventIsSet();
  uint32_t expected = 1;
  return __atomic_compare_exchange_n(&page_->signalled, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void SharedObject::EventSet() {
  if (__atomic_exchange_n(&page_->signalled, 1, __ATOMIC_ACQ_REL) == 0) Notify();
}

void SharedObject::EventReset() { __atomic_store_n(&page_->signalled, 0, __ATOMIC_RELEASE); }

void SharedObject::EventPulse() {
  __atomic_store_n(&page_->signalled, 1, __ATOMIC_RELEASE);
  Notify();
  __atomic_store_n(&page_->signalled, 0, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------- semaphores

bool SharedObject::SemaphoreAvailable() const { return __atomic_load_n(&page_->count, __ATOMIC_ACQUIRE) > 0; }

bool SharedObject::SemaphoreTake() {
  int32_t c = __atomic_load_n(&page_->count, __ATOMIC_ACQUIRE);
  while (c > 0) {
    if (__atomic_compare_exchange_n(&page_->count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return true;
    }
  }
  return false;
}

bool SharedObject::SemaphoreRelease(LONG count, LONG* previous) {
  int32_t c = __atomic_load_n(&page_->count, __ATOMIC_ACQUIRE);
  for (;;) {
    if (c > page_->maximum - count) return false;
    if (__atomic_compare_exchange_n(&page_->count, &c, c + count, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      break;
    }
  }
  if (previous) *previous = c;
  Notify();
  return true;
}

// ---------------------------------------------------------------- mutexes

bool SharedObject::MutexFreeFor(DWORD tid) {
  LockPage(page_);
  const uint32_t owner = page_->ownerTid;
  const uint32_t pid = page_->ownerPid;
  const uint64_t start = page_->ownerStart;
  UnlockPage(page_);
  if (owner == 0) return true;
  if (IsSelf(pid, start)) return owner == tid;
  return !OwnerAlive(pid, start);
}

bool SharedObject::MutexTake(DWORD tid, bool* abandoned) {
  *abandoned = false;
  LockPage(page_);
  bool taken = false;
  const uint32_t owner = page_->ownerTid;
  const bool self = owner != 0 && IsSelf(page_->ownerPid, page_->ownerStart);
  if (self && owner == tid) {
    if (page_->recursion < INT32_MAX) {
      ++page_->recursion;
      taken = true;
    }
  } else if (owner == 0 || (!self && !OwnerAlive(page_->ownerPid, page_->ownerStart))) {
    // Free, or its owner's process has ended: then it was abandoned.
    *abandoned = owner != 0 || page_->abandoned != 0;
    page_->abandoned = 0;
    page_->ownerPid = SelfPid();
    page_->ownerStart = SelfStartTime();
    page_->recursion = 1;
    page_->ownerTid = tid;
    taken = true;
  }
  UnlockPage(page_);
  return taken;
}

SharedObject::Release SharedObject::MutexRelease(DWORD tid) {
  LockPage(page_);
  if (page_->ownerTid != tid || !IsSelf(page_->ownerPid, page_->ownerStart) || page_->recursion <= 0) {
    UnlockPage(page_);
    return Release::NotOwner;
  }
  bool freed = --page_->recursion == 0;
  if (freed) page_->ownerTid = 0;
  UnlockPage(page_);
  if (freed) Notify();
  return freed ? Release::Freed : Release::Held;
}

void SharedObject::MutexAbandon(DWORD tid) {
  LockPage(page_);
  bool mine = page_->ownerTid == tid && IsSelf(page_->ownerPid, page_->ownerStart);
  if (mine) {
    page_->abandoned = 1;
    page_->recursion = 0;
    page_->ownerTid = 0;
  }
  UnlockPage(page_);
  if (mine) Notify();
}

bool SharedObject::MutexFirstLevel(DWORD tid) {
  LockPage(page_);
  bool first = page_->ownerTid == tid && IsSelf(page_->ownerPid, page_->ownerStart) && page_->recursion == 1;
  UnlockPage(page_);
  return first;
}

void SharedObject::MutexUntake(DWORD tid, bool abandoned) {
  LockPage(page_);
  bool freed = false;
  if (page_->ownerTid == tid && IsSelf(page_->ownerPid, page_->ownerStart) && page_->recursion > 0) {
    if (--page_->recursion == 0) {
      if (abandoned) page_->abandoned = 1;
      page_->ownerTid = 0;
      freed = true;
    }
  }
  UnlockPage(page_);
  if (freed) Notify();
}

void SharedObject::Untake(ObjectKind kind, DWORD tid, bool abandoned) {
  switch (kind) {
    case ObjectKind::Event:
      if (!page_->manual) EventSet();
      break;
    case ObjectKind::Semaphore: SemaphoreRelease(1, nullptr); break;
    case ObjectKind::Mutex: MutexUntake(tid, abandoned); break;
    default: break;
  }
}

}  // namespace caldre::win32
