// A tiny loadable module for the module tests: a few exports and an entry
// point that reports what the loader tells it.
#include <cstdlib>

#include <windows.h>

#define TESTMOD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
HINSTANCE g_instance = nullptr;
int g_attaches = 0;
}  // namespace

TESTMOD_EXPORT int CaldreTestModAdd(int a, int b) { return a + b; }
TESTMOD_EXPORT HINSTANCE CaldreTestModInstance() { return g_instance; }
TESTMOD_EXPORT int CaldreTestModAttaches() { return g_attaches; }

// Refuses to load when CALDRE_TESTMOD_REFUSE is set; leaves a mark in the
// environment when detached (the module is gone afterwards).
TESTMOD_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (std::getenv("CALDRE_TESTMOD_REFUSE")) return FALSE;
    g_instance = instance;
    ++g_attaches;
  } else if (reason == DLL_PROCESS_DETACH) {
    setenv("CALDRE_TESTMOD_DETACHED", "1", 1);
  }
  return TRUE;
}
