// main() of every test program. Before any test runs it makes a private
// scratch folder and points the registry, the common application-data folder
// and the temporary folder at it, so tests never touch the machine's state or
// each other's; named kernel objects get a namespace of their own; local time
// is UTC.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace caldre::test {
void SetScratchDir(const std::string& dir);
}

// fontconfig keeps process-wide caches that it frees only in FcFini, which a
// process with font users on other threads cannot call safely (every font of
// the system is found through it, platform/gdi): the library's, not a leak
// of ours. One place for every test program under the leak checker.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// glibc frees a finished thread's dynamic TLS blocks (the thread_local data
// of a loaded module, such as the runtime module's meter scratch) when a new
// thread reuses its cached stack, on the creating thread, ordered by glibc's
// own stack-cache lock, which the thread sanitizer does not see: the
// exited thread's destructors and that free look like a race. Nothing of
// ours runs in that free.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }

int main(int argc, char** argv) {
  std::string base = std::filesystem::temp_directory_path().string() + "/caldre-test-XXXXXX";
  char* made = ::mkdtemp(base.data());
  if (!made) return 2;
  std::string scratch = made;
  caldre::test::SetScratchDir(scratch);
  std::filesystem::create_directories(scratch + "/registry");
  std::filesystem::create_directories(scratch + "/programdata");
  std::filesystem::create_directories(scratch + "/tmp");
  ::setenv("CALDRE_REGISTRY_DIR", (scratch + "/registry").c_str(), 1);
  ::setenv("CALDRE_PROGRAMDATA", (scratch + "/programdata").c_str(), 1);
  ::setenv("TMPDIR", (scratch + "/tmp").c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  // Named kernel objects of this program (and of the programs it starts)
  // live in a namespace of their own.
  ::setenv("CALDRE_OBJECT_NAMESPACE", std::filesystem::path(scratch).filename().c_str(), 1);

  ::testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();

  std::error_code ec;
  if (!std::getenv("CALDRE_KEEP_SCRATCH")) std::filesystem::remove_all(scratch, ec);
  return rc;
}
