// A stand-in for the object server and for client processes in the
// out-of-process tests. It reads what to do from CALDRE_TEST_CHILD:
//   ready      announce the object (set the ready event), end when asked
//   exit       end at once with code 3
//   silent     never announce, end when asked
//   stubborn   announce, then never end by itself
//   client     wait for "ObjTestChild::<pid>" and end
//   announced  tell the test it has started (a file "<pid>.pid" in the
//              folder CALDRE_TEST_CHILD_DIR names, then the event
//              "ObjTestChild::Started"), wait up to 20 s until the test
//              has put the object in the running-object table
//              ("ObjTestChild::Go::<pid>"), then as ready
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
  if (m == "announced") {
    if (const char* dir = std::getenv("CALDRE_TEST_CHILD_DIR")) {
      const std::string file = std::string(dir) + "/" + std::to_string(self) + ".pid";
      if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fprintf(f, "%u\n", static_cast<unsigned>(self));
        std::fclose(f);
      }
    }
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, U("ObjTestChild::Go::" + Hex8(self)).c_str());
    if (HANDLE started = CreateEventW(nullptr, FALSE, FALSE, u"ObjTestChild::Started")) SetEvent(started);
    if (go) WaitForSingleObject(go, 20000);
  }
  if (m == "ready" || m == "stubborn" || m == "announced") {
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
