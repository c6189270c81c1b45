// Module globals and the entry point's work of a framework module.
#include "runtime/module.h"

namespace {
// Made when the module loads, with the module's other static objects.
KClock g_moduleClock;
}  // namespace

KClock& ModuleClock() { return g_moduleClock; }

CAutoCritSec& SignalLibrarySetupLock() {
  static CAutoCritSec lock;
  return lock;
}

CAutoCritSec& CounterNameLock() {
  static CAutoCritSec lock;
  return lock;
}

BOOL FrameworkModuleMain(ATL::CAtlModule* module, HINSTANCE instance, DWORD reason, void (*terminate)()) {
  (void)module;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The module object was made with the module's static objects; the
      // GDI+ start is left to the first image decoding (GdiplusStartOnce),
      // since it must not run inside an entry point.
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH:
      if (terminate) terminate();
      break;
    default:
      break;
  }
  return TRUE;
}
