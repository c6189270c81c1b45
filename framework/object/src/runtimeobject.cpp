// The runtime object of the object templates.
#include "object/runtimeobject.h"

#include <atlbase.h>
#include <objbase.h>

#include <mutex>

#include <typelib/classes.h>
#include <typelib/frames.h>

IUnknown* ObjectRuntimeGet() {
  // Made once per process copy of the templates; kept for the life of the
  // process, handed out borrowed.
  static IUnknown* runtime = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    IUnknown* object = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_KXFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object))))
      runtime = object;
  });
  return runtime;
}
