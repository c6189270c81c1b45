// A stand-in for the object server in the file source's watchdog tests. It
// is started as the server is ("<path> <class identifier> <client pid>"),
// tells the test it has started (a file "<pid>.pid" in the folder named by
// CALDRE_FILE_CHILD_DIR, then the named event "KFileTest::Started"), waits
// until the test has put a reader in the running-object table for it
// ("KFileTest::Go::<pid, %08X>"), announces the object (the ready event
// "KServer::<class identifier>::<pid>") and ends when asked to quit
// ("KServer::<pid>").
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Hex8(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
  return text;
}

HANDLE Named(const std::string& name, bool manual) {
  return CreateEventW(nullptr, manual ? TRUE : FALSE, FALSE, U(name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const DWORD self = GetCurrentProcessId();
  const std::string clsid = argc > 1 ? argv[1] : "";
  if (const char* dir = std::getenv("CALDRE_FILE_CHILD_DIR")) {
    const std::string file = std::string(dir) + "/" + std::to_string(self) + ".pid";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fprintf(f, "%u\n", static_cast<unsigned>(self));
      std::fclose(f);
    }
  }
  HANDLE go = Named("KFileTest::Go::" + Hex8(self), true);
  HANDLE quit = Named("KServer::" + Hex8(self), true);
  if (HANDLE started = Named("KFileTest::Started", false)) SetEvent(started);
  if (go) WaitForSingleObject(go, 20000);
  if (HANDLE ready = Named("KServer::" + clsid + "::" + Hex8(self), true)) SetEvent(ready);
  if (quit) WaitForSingleObject(quit, INFINITE);
  return 0;
}
