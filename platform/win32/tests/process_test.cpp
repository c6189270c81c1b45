// Processes: exit codes, waits, TerminateProcess, OpenProcess, reaping,
// the command line, environment and folder of a started program, and the
// command-line splitting rules.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sync_testutil.h"
#include "testsupport.h"

namespace {

using synctest::Handle;

std::u16string Wide(const std::string& s) {
  std::u16string out;
  for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}

std::string HelperPath() { return caldre::test::ProgramDir() + "/win32_named_helper"; }

struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
  DWORD tid = 0;
};

// Starts the helper with `args` (a Windows command-line tail).
bool Start(const std::string& args, Started* out, DWORD flags = 0, LPVOID env = nullptr,
           LPCWSTR folder = nullptr, LPCWSTR application = nullptr) {
  std::u16string line = u"\"" + Wide(HelperPath()) + u"\" " + Wide(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_FORCEOFFFEEDBACK;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application, line.data(), nullptr, nullptr, FALSE, flags, env, folder, &si, &pi)) return false;
  out->process.h = pi.hProcess;
  out->thread.h = pi.hThread;
  out->pid = pi.dwProcessId;
  out->tid = pi.dwThreadId;
  return true;
}

DWORD ExitCodeOf(HANDLE process) {
  DWORD code = 0xDEADBEEF;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

bool Reaped(DWORD pid) {
  int status = 0;
  return waitpid(static_cast<pid_t>(pid), &status, WNOHANG) < 0 && errno == ECHILD;
}

// ---------------------------------------------------------------- exit codes and waits

TEST(Processes, ExitCodesAndWaits) {
  for (int code : {0, 1, 42, 255}) {
    Started p;
    ASSERT_TRUE(Start("exit " + std::to_string(code), &p)) << GetLastError();
    EXPECT_EQ(GetProcessId(p.process), p.pid);
    EXPECT_EQ(p.tid, p.pid);
    EXPECT_EQ(WaitForSingleObject(p.process, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(p.process), static_cast<DWORD>(code));
    EXPECT_EQ(WaitForSingleObject(p.thread, 0), WAIT_OBJECT_0) << "the thread handle ends with the process";
    EXPECT_EQ(WaitForSingleObject(p.process, 0), WAIT_OBJECT_0) << "stays signalled";
    EXPECT_TRUE(Reaped(p.pid)) << "reaped once seen ended";
  }
}

TEST(Processes, TerminateSetsTheExitCode) {
  Started p;
  ASSERT_TRUE(Start("wait-forever", &p));
  EXPECT_EQ(ExitCodeOf(p.process), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(p.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A waiter blocked on the process and a handle wakes when it is killed.
  DWORD waited = WAIT_FAILED;
  Handle other(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread waiter([&] {
    HANDLE both[2] = {other, p.process};
    waited = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  });
  synctest::AwaitWaiters(p.process, 1);
  EXPECT_TRUE(TerminateProcess(p.process, 77));
  waiter.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(ExitCodeOf(p.process), 77u);
  SetLastError(0);
  EXPECT_FALSE(TerminateProcess(p.process, 5)) << "it has ended";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ExitCodeOf(p.process), 77u);
}

// ---------------------------------------------------------------- other processes

TEST(Processes, OpenProcessOfAChildSharesItsEnd) {
  Started p;
  ASSERT_TRUE(Start("wait-forever", &p));
  Handle opened(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, p.pid));
  ASSERT_NE(opened.h, nullptr);
  EXPECT_EQ(GetProcessId(opened), p.pid);
  EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(TerminateProcess(p.process, 9));
  // The first handle closes before anyone saw the end; the opened one still
  // tells it, with the code.
  CloseHandle(p.process.h);
  p.process.h = nullptr;
  EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCodeOf(opened), 9u);
  EXPECT_TRUE(Reaped(p.pid));
  // Opened after the end, by id: the pid names nothing of ours any more.
  SetLastError(0);
  HANDLE late = OpenProcess(SYNCHRONIZE, FALSE, p.pid);
  if (late) {
    // The pid was given to another process meanwhile: that one runs.
    CloseHandle(late);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Processes, ChildrenNobodyWatchesAreReaped) {
  Started p;
  ASSERT_TRUE(Start("exit 3", &p));
  const DWORD pid = p.pid;
  CloseHandle(p.process.h);
  CloseHandle(p.thread.h);
  p.process.h = p.thread.h = nullptr;
  // Wait for it to end without reaping it, then let the layer look.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(Reaped(pid));
  Started next;
  ASSERT_TRUE(Start("exit 0", &next));
  EXPECT_TRUE(Reaped(pid)) << "the next start reaps ended children";
  WaitForSingleObject(next.process, INFINITE);
}

TEST(Processes, ThisProcessAndProcessesByIdAndErrors) {
  struct Case {
    const char* name;
    HANDLE h;
  };
  Handle self(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()));
  ASSERT_NE(self.h, nullptr);
  Handle parent(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getppid())));
  ASSERT_NE(parent.h, nullptr);
  const Case running[] = {{"self by id", self}, {"parent", parent}};
  for (const Case& c : running) {
    EXPECT_EQ(WaitForSingleObject(c.h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name;
    EXPECT_EQ(ExitCodeOf(c.h), static_cast<DWORD>(STILL_ACTIVE)) << c.name;
  }
  // The pseudo-handle is INVALID_HANDLE_VALUE too: no waits, no ending.
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  EXPECT_EQ(ExitCodeOf(GetCurrentProcess()), static_cast<DWORD>(STILL_ACTIVE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(TerminateProcess(GetCurrentProcess(), 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetProcessId(copy), GetCurrentProcessId());
  CloseHandle(copy);
  EXPECT_EQ(GetProcessId(parent), static_cast<DWORD>(getppid()));

  struct Bad {
    DWORD pid;
    DWORD error;
  };
  for (const Bad& b : {Bad{0, ERROR_INVALID_PARAMETER}, Bad{0x7FFFFFF0, ERROR_INVALID_PARAMETER}}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, b.pid), nullptr);
    EXPECT_EQ(GetLastError(), b.error);
  }
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetLastError(0);
  EXPECT_FALSE(TerminateProcess(event, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetProcessId(event), 0u);
}

// ---------------------------------------------------------------- starting programs

TEST(Processes, CommandLineEnvironmentAndFolderReachTheChild) {
  const std::string dir = caldre::test::MakeTempDir("child");
  const std::string report = dir + "/report.txt";
  // Arguments that need the quoting rules; the helper also checks that its
  // GetCommandLineW splits back into its arguments.
  const std::string args = "report \"" + report + "\" CALDRE_CHILD_VALUE \"a b\" c\\\"d \"\" e\\\\\\\\f \"g\\\\\" h";
  const std::vector<std::string> expectedArgs = {"a b", "c\"d", "", "e\\\\\\\\f", "g\\", "h"};
  const std::u16string env = u"CALDRE_CHILD_VALUE=hello world" + std::u16string(1, u'\0') + u"OTHER=1" +
                             std::u16string(2, u'\0');
  const std::u16string folder = Wide(dir);
  struct Case {
    const char* name;
    bool application;
  };
  for (const Case& c : {Case{"program from the command line", false}, Case{"lpApplicationName", true}}) {
    std::remove(report.c_str());
    Started p;
    const std::u16string app = Wide(HelperPath());
    ASSERT_TRUE(Start(args, &p, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      const_cast<char16_t*>(env.c_str()), folder.c_str(), c.application ? app.c_str() : nullptr))
        << c.name << " " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(p.process, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(p.process), 0u) << c.name << ": GetCommandLineW did not split back";
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2 + expectedArgs.size()) << c.name;
    EXPECT_EQ(lines[0], dir) << c.name;
    EXPECT_EQ(lines[1], "hello world") << c.name;
    for (size_t i = 0; i < expectedArgs.size(); ++i) EXPECT_EQ(lines[2 + i], expectedArgs[i]) << c.name << i;
  }

  // Without an environment block the child gets this process's environment.
  setenv("CALDRE_CHILD_VALUE", "inherited", 1);
  Started p;
  ASSERT_TRUE(Start("report \"" + report + "\" CALDRE_CHILD_VALUE", &p));
  ASSERT_EQ(WaitForSingleObject(p.process, INFINITE), WAIT_OBJECT_0);
  std::ifstream in(report);
  std::string cwd, value;
  std::getline(in, cwd);
  std::getline(in, value);
  EXPECT_EQ(value, "inherited");
  unsetenv("CALDRE_CHILD_VALUE");
}

TEST(Processes, StartFailures) {
  const std::string dir = caldre::test::MakeTempDir("bad");
  const std::string plain = dir + "/not-a-program";
  std::ofstream(plain) << "text";
  struct Case {
    const char* name;
    std::u16string line;
    DWORD flags;
    DWORD startFlags;
    std::u16string folder;
    DWORD error;
  };
  const std::u16string helper = u"\"" + Wide(HelperPath()) + u"\" exit 0";
  const Case cases[] = {
      {"missing program", Wide(dir + "/missing arg"), 0, 0, u"", ERROR_FILE_NOT_FOUND},
      {"missing folder", Wide(dir + "/none/missing"), 0, 0, u"", ERROR_PATH_NOT_FOUND},
      {"not executable", Wide(plain), 0, 0, u"", ERROR_ACCESS_DENIED},
      {"a folder", Wide(dir), 0, 0, u"", ERROR_ACCESS_DENIED},
      {"name not found along PATH", u"caldre-no-such-program-here", 0, 0, u"", ERROR_FILE_NOT_FOUND},
      {"bad current folder", helper, 0, 0, Wide(dir + "/none"), ERROR_DIRECTORY},
      {"suspended", helper, CREATE_SUSPENDED, 0, u"", ERROR_NOT_SUPPORTED},
      {"standard handles", helper, 0, STARTF_USESTDHANDLES, u"", ERROR_NOT_SUPPORTED},
      {"empty command line", u"", 0, 0, u"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::u16string line = c.line;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = c.startFlags;
    PROCESS_INFORMATION pi{};
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, c.flags, nullptr,
                                c.folder.empty() ? nullptr : c.folder.c_str(), &si, &pi))
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// ---------------------------------------------------------------- command lines

TEST(CommandLines, SplitByTheWindowsRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {u"prog a b", {"prog", "a", "b"}},
      {u"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {u"\"pro\"g x", {"prog", "x"}},
      {u"dir\\ x", {"dir\\", "x"}},
      {u"prog \"a b\" c", {"prog", "a b", "c"}},
      {u"prog a\\\\b", {"prog", "a\\\\b"}},               // backslashes before no quote stay
      {u"prog a\\\"b", {"prog", "a\"b"}},                 // one backslash: literal quote
      {u"prog a\\\\\"b c\"", {"prog", "a\\b c"}},         // two: one backslash, quote opens
      {u"prog a\\\\\\\"b", {"prog", "a\\\"b"}},           // three: one backslash, literal quote
      {u"prog \"a\"\"b\" c", {"prog", "a\"b", "c"}},      // "" inside quotes
      {u"prog \"\" x", {"prog", "", "x"}},
      {u"prog   a\t\tb  ", {"prog", "a", "b"}},
      {u"prog \"open to the end", {"prog", "open to the end"}},
      {u"prog a\"b c\"d", {"prog", "ab cd"}},
  };
  for (const Case& c : cases) {
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(c.line, &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(Narrow(argv[i]));
    EXPECT_EQ(got, c.args) << Narrow(c.line);
    EXPECT_EQ(argv[n], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);
  }
  int n = 0;
  LPWSTR* own = CommandLineToArgvW(u"", &n);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(n, 1);
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Narrow(own[0]), std::string(exe, static_cast<size_t>(len)));
  LocalFree(own);
  SetLastError(0);
  EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CommandLines, OwnCommandLineSplitsIntoTheArguments) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> expected;
  for (std::string arg; std::getline(in, arg, '\0');) expected.push_back(arg);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(Narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(GetCommandLineW(), GetCommandLineW()) << "one string for the life of the process";
}

}  // namespace
