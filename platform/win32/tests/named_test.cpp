// Named events, mutexes and semaphores shared between processes: signals in
// both directions, mutexes of processes that end, the life of a name,
// creation races between processes, and what names may contain.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"
#include "testsupport.h"

extern char** environ;

namespace {

using synctest::AwaitWaiters;
using synctest::Handle;

// The helper program as a second process. Its end is seen through an
// unnamed event; it stays a zombie until Reap().
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    const std::string path = caldre::test::ProgramDir() + "/win32_named_helper";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ended_.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      SetEvent(ended_);
      return;
    }
    watcher_ = std::thread([this] {
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      SetEvent(ended_);
    });
  }
  ~Child() {
    if (pid_ && !reaped_) {
      Kill();
      Reap();
    }
  }
  bool Started() const { return pid_ != 0; }
  HANDLE Ended() const { return ended_.h; }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Waits for the end (left a zombie).
  void AwaitEnd() { WaitForSingleObject(ended_, INFINITE); }
  // The exit code, or 128 + signal.
  int Reap() {
    if (reaped_) return code_;
    AwaitEnd();
    if (watcher_.joinable()) watcher_.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
  int code_ = -1;
  Handle ended_;
  std::thread watcher_;
};

// WAIT_OBJECT_0 when the object is signalled first; WAIT_OBJECT_0 + 1
// when the child ended first.
DWORD WaitOrEnd(HANDLE h, const Child& child) {
  HANDLE both[2] = {h, child.Ended()};
  return WaitForMultipleObjects(2, both, FALSE, INFINITE);
}

HANDLE MakeReady() { return CreateSemaphoreW(nullptr, 0, 100, u"ready"); }

// ---------------------------------------------------------------- signals

TEST(NamedAcrossProcesses, SignalsReachTheOtherProcess) {
  // The child sets an event this process waits on.
  {
    Handle e(CreateEventW(nullptr, TRUE, FALSE, u"to-parent"));
    Child child({"set-event", "to-parent"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(WaitOrEnd(e, child), WAIT_OBJECT_0);
    EXPECT_EQ(child.Reap(), 0);
  }
  // The child releases a semaphore twice.
  {
    Handle s(CreateSemaphoreW(nullptr, 0, 5, u"sem"));
    Child child({"release-semaphore", "sem", "2"});
    EXPECT_EQ(WaitOrEnd(s, child), WAIT_OBJECT_0);
    EXPECT_EQ(child.Reap(), 0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  // The child waits for an event this process sets.
  {
    Handle e(CreateEventW(nullptr, FALSE, FALSE, u"to-child"));
    Handle ready(MakeReady());
    Child child({"wait-event", "to-child", "ready"});
    ASSERT_EQ(WaitOrEnd(ready, child), WAIT_OBJECT_0);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(child.Reap(), 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset: taken by the child";
  }
}

// ---------------------------------------------------------------- mutexes of ended owners

TEST(NamedAcrossProcesses, MutexOfAnEndedOwnerIsAbandoned) {
  struct Case {
    const char* name;
    const char* mode;   // how the holder lets go when released
    bool kill;          // killed instead
    bool waitBefore;    // a thread waits before the owner ends
    bool reap;          // the owner is reaped before this process looks
    DWORD expected;
  };
  const Case cases[] = {
      {"killed while a thread waits", "exit", true, true, false, WAIT_ABANDONED_0},
      {"killed, a zombie", "exit", true, false, false, WAIT_ABANDONED_0},
      {"killed and reaped", "exit", true, false, true, WAIT_ABANDONED_0},
      {"exits owning it", "exit", false, false, true, WAIT_ABANDONED_0},
      {"exits owning it while a thread waits", "exit", false, true, false, WAIT_ABANDONED_0},
      {"releases it", "release", false, false, true, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle ready(MakeReady());
    Handle release(CreateEventW(nullptr, TRUE, FALSE, u"release"));
    Child child({"hold", "mutex", "m", "ready", "release", c.mode});
    ASSERT_EQ(WaitOrEnd(ready, child), WAIT_OBJECT_0);
    Handle m(OpenMutexW(SYNCHRONIZE, FALSE, u"m"));
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "owned by the child";
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    DWORD waited = WAIT_FAILED;
    std::thread waiter;
    if (c.waitBefore) {
      waiter = std::thread([&] {
        waited = WaitForSingleObject(m, INFINITE);
        if (waited == WAIT_ABANDONED_0 || waited == WAIT_OBJECT_0) ReleaseMutex(m);
      });
      AwaitWaiters(m, 1);
    }
    if (c.kill) {
      child.Kill();
    } else {
      SetEvent(release);
    }
    if (c.waitBefore) {
      waiter.join();
    } else {
      child.AwaitEnd();
      if (c.reap) child.Reap();
      waited = WaitForSingleObject(m, 0);
      if (waited == WAIT_ABANDONED_0 || waited == WAIT_OBJECT_0) {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandoned once; now owned here";
        ReleaseMutex(m);
        ReleaseMutex(m);
      }
    }
    EXPECT_EQ(waited, c.expected);
    int code = child.Reap();
    if (!c.kill) {
      EXPECT_EQ(code, 10);
    }
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "free and not abandoned any more";
    ReleaseMutex(m);
  }
}

TEST(NamedAcrossProcesses, MutexOfAnEndedThreadIsAbandonedOnce) {
  Handle m(CreateMutexW(nullptr, FALSE, u"thread-mutex"));
  std::thread([&] {
    Handle own(OpenMutexW(SYNCHRONIZE, FALSE, u"thread-mutex"));
    EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);  // twice: recursion
  }).join();
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

// ---------------------------------------------------------------- the life of a name

TEST(NamedAcrossProcesses, ANameLivesWhileARunningProcessHoldsIt) {
  struct Case {
    const char* name;
    const char* mode;
    bool kill;
  };
  const Case cases[] = {{"holder closes it", "close", false},
                        {"holder exits without closing", "exit", false},
                        {"holder is killed", "exit", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle ready(MakeReady());
    Handle release(CreateEventW(nullptr, TRUE, FALSE, u"release"));
    Child child({"hold", "event", "held", "ready", "release", c.mode});
    ASSERT_EQ(WaitOrEnd(ready, child), WAIT_OBJECT_0);
    {
      Handle again(CreateEventW(nullptr, TRUE, FALSE, u"held"));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    {
      Handle opened(OpenEventW(SYNCHRONIZE, FALSE, u"held"));
      EXPECT_NE(opened.h, nullptr) << "the child still holds it";
    }
    if (c.kill) {
      child.Kill();
    } else {
      SetEvent(release);
    }
    int code = child.Reap();
    if (!c.kill) {
      EXPECT_EQ(code, 10);
    }
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"held"), nullptr) << "freed with its last running holder";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Handle fresh(CreateEventW(nullptr, TRUE, FALSE, u"held"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
}

TEST(NamedAcrossProcesses, ANameBelongsToOneKindInEveryProcess) {
  Handle ready(MakeReady());
  Handle release(CreateEventW(nullptr, TRUE, FALSE, u"release"));
  Child child({"hold", "semaphore", "kind", "ready", "release", "close"});
  ASSERT_EQ(WaitOrEnd(ready, child), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"kind"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"kind"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Handle s(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"kind"));
  EXPECT_NE(s.h, nullptr);
  SetEvent(release);
  EXPECT_EQ(child.Reap(), 10);
}

TEST(NamedAcrossProcesses, ExactlyOneOfRacingProcessesCreatesTheName) {
  constexpr int kChildren = 4;
  Handle ready(MakeReady());
  Handle release(CreateEventW(nullptr, TRUE, FALSE, u"release"));
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"hold", "event", "race", "ready", "release", "close"}));
  }
  for (int i = 0; i < kChildren; ++i) {
    std::vector<HANDLE> handles{ready};
    for (auto& c : children) handles.push_back(c->Ended());
    ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE),
              WAIT_OBJECT_0)
        << "a child ended before it held the name";
  }
  SetEvent(release);
  int created = 0, existed = 0;
  for (auto& c : children) {
    int code = c->Reap();
    created += code == 10;
    existed += code == 11;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, kChildren - 1);
}

// ---------------------------------------------------------------- what names may hold

TEST(NamedObjects, NamesAreKeptApartWhateverTheyHold) {
  const std::u16string longA(MAX_PATH, u'a');
  const std::u16string longB = std::u16string(MAX_PATH - 1, u'a') + u'b';
  struct Case {
    std::u16string name;
    int sameAs;  // the earlier entry that names the same object, or -1
  };
  const Case cases[] = {
      {u"a/b", -1},          {u"a%2Fb", -1},         {u"a|b", -1},        {u"a%7Cb", -1},
      {u"../x", -1},         {u"x", -1},             {u"Local\\x", 5},   {u"Global\\x", -1},
      {u"Global\\../x", -1}, {u"X", -1},            {u"DT 12345-Ch1", -1}, {u"K\u00E4se-\u03A9", -1},
      {u"Local\\K\u00E4se-\u03A9", 11}, {longA, -1},  {longB, -1},
  };
  constexpr size_t n = sizeof cases / sizeof cases[0];
  auto root = [&](size_t i) { return cases[i].sameAs < 0 ? i : static_cast<size_t>(cases[i].sameAs); };
  HANDLE handles[n];
  for (size_t i = 0; i < n; ++i) {
    SetLastError(0);
    handles[i] = CreateEventW(nullptr, TRUE, FALSE, cases[i].name.c_str());
    ASSERT_NE(handles[i], nullptr) << i;
    EXPECT_EQ(GetLastError(), cases[i].sameAs >= 0 ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : ERROR_SUCCESS)
        << i;
  }
  // Each name is its own object: setting one leaves the others alone.
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].sameAs >= 0) continue;
    SetEvent(handles[i]);
    for (size_t j = 0; j < n; ++j) {
      EXPECT_EQ(WaitForSingleObject(handles[j], 0) == WAIT_OBJECT_0, root(j) == i) << i << " " << j;
    }
    ResetEvent(handles[i]);
  }
  // Nothing left the folder of named objects.
  std::string folder = "/dev/shm/caldre-" + std::to_string(geteuid());
  DIR* d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
      EXPECT_NE(e->d_type, DT_DIR) << e->d_name;
    }
  }
  closedir(d);
  EXPECT_NE(access("/dev/shm/x", F_OK), 0);
  for (HANDLE h : handles) CloseHandle(h);

  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, (longA + u"a").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST(NamedObjects, WaitsForAllTakeNamedObjectsTogether) {
  Handle e(CreateEventW(nullptr, FALSE, TRUE, u"all-event"));
  Handle s(CreateSemaphoreW(nullptr, 1, 2, u"all-semaphore"));
  Handle m(CreateMutexW(nullptr, FALSE, u"all-mutex"));
  Handle local(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE all[4] = {e, s, m, local};
  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "nothing was taken";
  SetEvent(e);
  std::thread setter([&] {
    AwaitWaiters(local, 1);
    SetEvent(local);
  });
  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT)); }).join();
  EXPECT_TRUE(ReleaseMutex(m));
}

}  // namespace
