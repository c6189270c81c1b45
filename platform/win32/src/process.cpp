// Processes: process objects over pidfds, CreateProcessW over posix_spawn,
// OpenProcess, exit codes, TerminateProcess, and command lines.
#include "processobj.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs_path.h"
#include "nametext.h"
#include "procinfo.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

extern char** environ;

namespace caldre::win32 {

// ---------------------------------------------------------------- children

namespace {

// Children started here and not yet reaped, by pid. The registry keeps
// their objects alive, so a child whose handles are all closed is still
// reaped once it ends, and OpenProcess of a child reaches the same object.
struct ChildTable {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<ProcessObject>> children;
};

ChildTable& Children() {
  static ChildTable* table = new ChildTable;
  return *table;
}

void ForgetChild(uint32_t pid, const ProcessObject* object) {
  std::shared_ptr<ProcessObject> dropped;  // released outside the lock
  ChildTable& t = Children();
  std::lock_guard guard(t.lock);
  auto it = t.children.find(pid);
  if (it != t.children.end() && it->second.get() == object) {
    dropped = std::move(it->second);
    t.children.erase(it);
  }
}

// Reaps children that ended while nobody looked.
void ReapEndedChildren() {
  std::vector<std::shared_ptr<ProcessObject>> children;
  {
    ChildTable& t = Children();
    std::lock_guard guard(t.lock);
    for (auto& [pid, child] : t.children) children.push_back(child);
  }
  for (auto& child : children) child->HasEnded();
}

}  // namespace

ProcessObject::ProcessObject(uint32_t pid, int pidfd, Origin origin, bool waitable)
    : Waitable(ObjectKind::Process), pid_(pid), fd_(pidfd), origin_(origin), waitable_(waitable) {
  if (fd_ < 0 && origin_ != Origin::Self) ended_.store(true, std::memory_order_release);
}

ProcessObject::~ProcessObject() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessObject::HasEnded() {
  Lock();
  bool ended = EndedLocked();
  Unlock();
  return ended;
}

bool ProcessObject::EndedLocked() {
  if (ended_.load(std::memory_order_acquire)) return true;
  if (origin_ == Origin::Self || !PidfdEnded(fd_)) return false;
  DWORD code = 0;
  if (origin_ == Origin::Child) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;  // not waitable yet: look again later
    if (r == 0) {
      if (info.si_code == CLD_EXITED) {
        code = static_cast<DWORD>(info.si_status);
      } else if (terminated_ && info.si_status == SIGKILL) {
        code = terminateCode_;
      } else {
        code = 128 + static_cast<DWORD>(info.si_status);
      }
    } else if (terminated_) {
      code = terminateCode_;  // reaped elsewhere (SIGCHLD ignored): only what we asked for is known
    }
  } else if (terminated_) {
    code = terminateCode_;
  }
  exitCode_ = code;
  ended_.store(true, std::memory_order_release);
  // Whoever asks holds a reference of its own, so the table's is not the
  // last one.
  if (origin_ == Origin::Child) ForgetChild(pid_, this);
  return true;
}

bool ProcessObject::IsSignalledFor(DWORD) const { return const_cast<ProcessObject*>(this)->EndedLocked(); }

bool ProcessObject::TryConsume(DWORD tid, bool* abandoned) {
  *abandoned = false;
  return IsSignalledFor(tid);
}

bool ProcessObject::CollectWakeSources(WakeSources& sources) {
  if (origin_ == Origin::Self) return false;
  if (!ended_.load(std::memory_order_acquire) && fd_ >= 0) sources.AddFd(fd_);
  return true;
}

DWORD ProcessObject::ExitCode() {
  Lock();
  DWORD code = EndedLocked() ? exitCode_ : STILL_ACTIVE;
  Unlock();
  return code;
}

DWORD ProcessObject::Terminate(UINT exitCode) {
  if (origin_ == Origin::Self) return ERROR_NOT_SUPPORTED;
  Lock();
  if (EndedLocked()) {
    Unlock();
    return ERROR_ACCESS_DENIED;
  }
  DWORD error = ERROR_SUCCESS;
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) {
    error = errno == ESRCH ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
  } else {
    terminated_ = true;
    terminateCode_ = exitCode;
  }
  Unlock();
  return error;
}

// ---------------------------------------------------------------- this process

std::shared_ptr<ProcessObject> CurrentProcessObject() {
  static const std::shared_ptr<ProcessObject> self =
      std::make_shared<ProcessObject>(SelfPid(), -1, ProcessObject::Origin::Self, /*waitable=*/false);
  return self;
}

// ---------------------------------------------------------------- command lines

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::vector<std::u16string> SplitCommandLine(const char16_t* p) {
  std::vector<std::u16string> args;
  // The program name: blanks end it outside quotes; quotes are dropped;
  // backslashes are plain characters.
  std::u16string name;
  bool quoted = false;
  for (; *p && (quoted || !IsBlank(*p)); ++p) {
    if (*p == u'"') {
      quoted = !quoted;
    } else {
      name += *p;
    }
  }
  args.push_back(std::move(name));
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    std::u16string arg;
    quoted = false;
    while (*p && (quoted || !IsBlank(*p))) {
      if (*p == u'\\') {
        size_t n = 0;
        while (*p == u'\\') {
          ++n;
          ++p;
        }
        if (*p == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2) {
            arg += u'"';
            ++p;
          }
        } else {
          arg.append(n, u'\\');
        }
      } else if (*p == u'"') {
        if (quoted && p[1] == u'"') {
          arg += u'"';  // "" inside quotes: one quote, still quoted
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg += *p++;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// One argument written so that SplitCommandLine gives it back.
void AppendQuoted(std::u16string& out, const std::u16string& arg, bool programName) {
  const bool plain = !arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos;
  if (plain) {
    out += arg;
    return;
  }
  out += u'"';
  if (programName) {
    // Quotes cannot be part of a program name; backslashes are literal.
    for (char16_t c : arg) {
      if (c != u'"') out += c;
    }
  } else {
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        out.append(backslashes * 2 + 1, u'\\');
      } else {
        out.append(backslashes, u'\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, u'\\');
  }
  out += u'"';
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---------------------------------------------------------------- finding the program

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to run for a program name, or an error.
DWORD FindProgram(const std::u16string& name, std::string* path) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::string posix;
  DWORD error = fspath::ToPosix(name.c_str(), &posix);
  if (error != ERROR_SUCCESS) return error;
  std::vector<std::string> candidates;
  if (posix.find('/') != std::string::npos) {
    candidates.push_back(posix);
  } else {
    std::string exe = SelfExe();
    if (!exe.empty()) candidates.push_back(fspath::Join(fspath::Parent(exe), posix));
    if (const char* envPath = std::getenv("PATH")) {
      std::string list = envPath;
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') candidates.push_back(fspath::Join(dir, posix));
        start = end + 1;
      }
    }
  }
  DWORD firstError = ERROR_FILE_NOT_FOUND;
  for (const std::string& c : candidates) {
    std::string resolved = fspath::ResolveCase(c);
    if (IsExecutableFile(resolved)) {
      *path = resolved;
      return ERROR_SUCCESS;
    }
    struct stat st;
    if (firstError == ERROR_FILE_NOT_FOUND && ::stat(resolved.c_str(), &st) == 0) firstError = ERROR_ACCESS_DENIED;
    if (candidates.size() == 1 && firstError == ERROR_FILE_NOT_FOUND) firstError = fspath::ErrorFor(ENOENT, resolved);
  }
  return firstError;
}

// The environment block as NAME=value strings.
std::vector<std::string> EnvironmentBlock(LPVOID block, bool unicode) {
  std::vector<std::string> env;
  if (unicode) {
    for (const char16_t* p = static_cast<const char16_t*>(block); *p; p += nametext::Length(p) + 1) {
      env.push_back(nametext::ToUtf8(p));
    }
  } else {
    for (const char* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) env.emplace_back(p);
  }
  return env;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A Waitable that stands for a started process's main thread: signalled
// with the process.
class ProcessThreadObject final : public Waitable {
 public:
  explicit ProcessThreadObject(std::shared_ptr<ProcessObject> process)
      : Waitable(ObjectKind::Other), process_(std::move(process)) {}
  bool IsSignalledFor(DWORD) const override { return process_->HasEnded(); }
  bool TryConsume(DWORD, bool* abandoned) override {
    *abandoned = false;
    return process_->HasEnded();
  }
  bool CollectWakeSources(WakeSources& sources) override { return process_->CollectWakeSources(sources); }

 private:
  std::shared_ptr<ProcessObject> process_;
};

std::shared_ptr<ProcessObject> LookupProcess(HANDLE h) {
  auto p = LookupHandleAs<ProcessObject>(h, ObjectKind::Process);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

}  // namespace
}  // namespace caldre::win32

using namespace caldre::win32;

// ---------------------------------------------------------------- starting

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && (!lpCommandLine || !lpCommandLine[0]))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((dwCreationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) || (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ReapEndedChildren();

  std::vector<std::u16string> args;
  if (lpCommandLine && lpCommandLine[0]) {
    args = SplitCommandLine(lpCommandLine);
  } else {
    args.push_back(lpApplicationName);
  }
  std::string program;
  DWORD error = FindProgram(lpApplicationName ? std::u16string(lpApplicationName) : args[0], &program);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }

  SpawnResources spawn;
  std::string folder;
  if (lpCurrentDirectory) {
    error = fspath::ToPosix(lpCurrentDirectory, &folder);
    struct stat st;
    if (error == ERROR_SUCCESS) folder = fspath::ResolveCase(folder);
    if (error != ERROR_SUCCESS || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    posix_spawn_file_actions_addchdir_np(&spawn.actions, folder.c_str());
  }
  // Nothing but the standard streams is inherited, as with Windows handles
  // that are not marked inheritable.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  // A clean signal state: nothing blocked, default actions.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attr, 0);
  }
  posix_spawnattr_setflags(&spawn.attr, flags);

  std::vector<std::string> argStrings;
  for (const std::u16string& a : args) argStrings.push_back(nametext::ToUtf8(a));
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** envArg = environ;
  if (lpEnvironment) {
    envStrings = EnvironmentBlock(lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envArg);
  if (err != 0) {
    SetLastError(err == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(err));
    return FALSE;
  }
  // The child cannot be reaped by anyone but us before this (unless the
  // process ignores SIGCHLD), so the pidfd names it.
  int fd = PidfdOpen(static_cast<uint32_t>(pid));
  auto process = std::make_shared<ProcessObject>(static_cast<uint32_t>(pid), fd, ProcessObject::Origin::Child);
  if (fd >= 0) {
    ChildTable& t = Children();
    std::lock_guard guard(t.lock);
    t.children[static_cast<uint32_t>(pid)] = process;
  }
  HANDLE hProcess = InsertHandle(process);
  HANDLE hThread = hProcess ? InsertHandle(std::make_shared<ProcessThreadObject>(process)) : nullptr;
  if (!hThread) {
    if (hProcess) CloseHandle(hProcess);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  lpProcessInformation->hProcess = hProcess;
  lpProcessInformation->hThread = hThread;
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

// ---------------------------------------------------------------- other processes

HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  if (dwProcessId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ReapEndedChildren();
  std::shared_ptr<ProcessObject> process;
  if (dwProcessId == SelfPid()) {
    process = std::make_shared<ProcessObject>(dwProcessId, -1, ProcessObject::Origin::Self);
  } else {
    ChildTable& t = Children();
    std::lock_guard guard(t.lock);
    auto it = t.children.find(dwProcessId);
    if (it != t.children.end()) process = it->second;
  }
  if (!process) {
    int fd = PidfdOpen(dwProcessId);
    if (fd < 0) {
      SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
      return nullptr;
    }
    process = std::make_shared<ProcessObject>(dwProcessId, fd, ProcessObject::Origin::Other);
  }
  HANDLE h = InsertHandle(process);
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto process = LookupProcess(hProcess);
  if (!process) return FALSE;
  DWORD error = process->Terminate(uExitCode);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto process = LookupProcess(hProcess);
  if (!process) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *lpExitCode = process->ExitCode();
  return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
  auto process = LookupProcess(Process);
  return process ? process->Pid() : 0;
}

// ---------------------------------------------------------------- command lines

LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!lpCmdLine || !lpCmdLine[0]) {
    args.push_back(fspath::ToWide(SelfExe()));
  } else {
    args = SplitCommandLine(lpCmdLine);
  }
  // One block: the pointer array, then the strings.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* text = reinterpret_cast<char16_t*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(char16_t));
    text += args[i].size() + 1;
  }
  block[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return block;
}

LPWSTR GetCommandLineW() {
  static std::u16string* line = [] {
    auto* out = new std::u16string;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    std::string raw;
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    size_t start = 0;
    bool first = true;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      if (!first) *out += u' ';
      AppendQuoted(*out, nametext::FromUtf8(std::string_view(raw).substr(start, end - start)), first);
      first = false;
      start = end + 1;
    }
    return out;
  }();
  return line->data();
}
