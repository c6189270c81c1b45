// A second process for the tests of named objects and processes. Usage:
//   set-event NAME                 set the named event
//   release-semaphore NAME N       release the named semaphore N times
//   wait-event NAME READY          open NAME, set READY, wait for NAME
//   hold KIND NAME READY RELEASE MODE
//       create the named KIND (event, mutex (owned), semaphore), release
//       the semaphore READY once, wait for the event RELEASE, then by MODE:
//       "close" closes the handle, "release" releases the mutex first,
//       "exit" leaves it open. Exit code 10 when it made the object, 11
//       when it existed.
//   exit CODE                      end with that exit code
//   report FILE VAR ARGS...        write to FILE the current folder, the
//       value of the environment variable VAR ("<unset>") and each of ARGS,
//       one per line; exit code 3 when CommandLineToArgvW(GetCommandLineW())
//       does not give back the arguments
//   wait-forever                   block until killed
// Names are ASCII. Exit code 2 means a call failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

namespace {

std::u16string Wide(const char* s) {
  std::u16string out;
  for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

bool Ready(const char* name) {
  HANDLE h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, Wide(name).c_str());
  if (!h) return false;
  BOOL ok = ReleaseSemaphore(h, 1, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

int Hold(const char* kind, const char* name, const char* ready, const char* release, const char* mode) {
  std::u16string n = Wide(name);
  HANDLE h = nullptr;
  if (!std::strcmp(kind, "event")) {
    h = CreateEventW(nullptr, TRUE, FALSE, n.c_str());
  } else if (!std::strcmp(kind, "mutex")) {
    h = CreateMutexW(nullptr, TRUE, n.c_str());
  } else if (!std::strcmp(kind, "semaphore")) {
    h = CreateSemaphoreW(nullptr, 0, 10, n.c_str());
  }
  if (!h) return 2;
  const int code = GetLastError() == ERROR_ALREADY_EXISTS ? 11 : 10;
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, Wide(release).c_str());
  if (!go || !Ready(ready)) return 2;
  if (WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0) return 2;
  if (!std::strcmp(mode, "release") && !ReleaseMutex(h)) return 2;
  if (std::strcmp(mode, "exit") != 0) CloseHandle(h);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "set-event" && argc == 3) {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[2]).c_str());
    return h && SetEvent(h) ? 0 : 2;
  }
  if (cmd == "release-semaphore" && argc == 4) {
    HANDLE h = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(argv[2]).c_str());
    return h && ReleaseSemaphore(h, std::atoi(argv[3]), nullptr) ? 0 : 2;
  }
  if (cmd == "wait-event" && argc == 4) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[2]).c_str());
    if (!h || !Ready(argv[3])) return 2;
    return WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 ? 0 : 2;
  }
  if (cmd == "hold" && argc == 7) return Hold(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "report" && argc >= 4) {
    FILE* f = std::fopen(argv[2], "w");
    if (!f) return 2;
    char cwd[4096];
    std::fprintf(f, "%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    const char* value = std::getenv(argv[3]);
    std::fprintf(f, "%s\n", value ? value : "<unset>");
    for (int i = 4; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    int n = 0;
    LPWSTR* again = CommandLineToArgvW(GetCommandLineW(), &n);
    bool same = again && n == argc;
    for (int i = 0; same && i < argc; ++i) {
      std::string narrow;
      for (const char16_t* p = again[i]; *p; ++p) {
        if (*p >= 0x80) return 4;  // the tests pass ASCII only
        narrow += static_cast<char>(*p);
      }
      same = narrow == argv[i];
    }
    LocalFree(again);
    return same ? 0 : 3;
  }
  if (cmd == "wait-forever") {
    for (;;) pause();
  }
  return 2;
}
