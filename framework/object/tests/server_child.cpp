// A stand-in for the object server and for client processes in the
// out-of-process tests. It reads what to do from CALDRE_TEST_CHILD:
//   ready      announce the object (set the ready event), end when asked
//   exit       end at once with code 3
//   silent     never announce, end when asked
//   stubborn   announce, then never end by itself
//   client     wait for "ObjTestChild::<pid>" and end
// Its command line is the server's: program, class identifier, client id,
// and the optional fields. With CALDRE_TEST_CHILD_LOG set it first writes
// its arguments after the program, joined by "|", into that file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Hex8(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
  return text;
}

void WaitNamed(const std::string& name) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, U(name).c_str());
  if (e) WaitForSingleObject(e, INFINITE);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("CALDRE_TEST_CHILD");
  const std::string m = mode ? mode : "ready";
  const DWORD self = GetCurrentProcessId();
  if (const char* log = std::getenv("CALDRE_TEST_CHILD_LOG")) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
    if (FILE* f = std::fopen(log, "w")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  if (m == "exit") return 3;
  if (m == "client") {
    WaitNamed("ObjTestChild::" + Hex8(self));
    return 0;
  }
  if (m == "ready" || m == "stubborn") {
    const std::string clsid = argc > 1 ? argv[1] : "";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, U("KServer::" + clsid + "::" + Hex8(self)).c_str());
    if (ready) SetEvent(ready);
    if (m == "stubborn") {
      HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      WaitForSingleObject(never, INFINITE);
    }
  }
  WaitNamed("KServer::" + Hex8(self));  // the quit event
  return 0;
}
