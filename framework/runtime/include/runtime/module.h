// Module start-up and the module globals of the framework.
//
// Every framework module is an in-process component server built on the
// class library's DLL module (CAtlDllModuleT) and carries its own copy of
// the framework runtime. The globals below exist once per module: the
// module clock is made when the module loads, the locks on first use.
// CALDRE_FRAMEWORK_MODULE(module) defines the module's entry point and its
// four exports over its module object:
//
//   class CMyModule : public CAtlDllModuleT<CMyModule> {
//    public:
//     DECLARE_OBJECT_MAP(ObjectMap)
//   };
//   CMyModule _AtlModule;
//   CALDRE_FRAMEWORK_MODULE(_AtlModule)
//
// DllMain answers TRUE; at process attach it turns off thread
// notifications, at detach it terminates the module object (class factories
// released). DllGetClassObject serves the class table (an identifier not in
// it gives CLASS_E_CLASSNOTAVAILABLE); DllCanUnloadNow is S_OK exactly when
// the module's lock count is 0; DllRegisterServer and DllUnregisterServer
// run every class's registration script in table order and stop at the
// first failure.
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include "runtime/clock.h"
#include "runtime/synchro.h"

// The module clock: the common time base of the module's time functions.
KClock& ModuleClock();
// The lock of the one-time set-up of the signal-processing library.
CAutoCritSec& SignalLibrarySetupLock();
// The lock of the once-only computation of the counter-name prefix.
CAutoCritSec& CounterNameLock();

// Holds the module's lock count while it lives, so that DllCanUnloadNow
// answers S_FALSE: objects that are no class instances (pins, for example)
// keep their module loaded this way. Nothing without a module object.
class ModuleLock {
 public:
  ModuleLock() noexcept : module_(ATL::_pAtlModule) {
    if (module_) module_->Lock();
  }
  ~ModuleLock() {
    if (module_) module_->Unlock();
  }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  ATL::CAtlModule* module_;
};

// The entry point's work for a framework module.
BOOL FrameworkModuleMain(ATL::CAtlModule* module, HINSTANCE instance, DWORD reason, void (*terminate)());

#define CALDRE_FRAMEWORK_MODULE(module)                                                                  \
  extern "C" CALDRE_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {               \
    return FrameworkModuleMain(&(module), instance, reason, [] { (module).Term(); });                    \
  }                                                                                                      \
  STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {                                  \
    return (module).DllGetClassObject(rclsid, riid, ppv);                                                \
  }                                                                                                      \
  STDAPI DllCanUnloadNow() { return (module).DllCanUnloadNow(); }                                        \
  STDAPI DllRegisterServer() { return (module).DllRegisterServer(); }                                    \
  STDAPI DllUnregisterServer() { return (module).DllUnregisterServer(); }
