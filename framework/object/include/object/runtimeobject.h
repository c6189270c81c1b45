// The process-wide runtime object as the object templates reach it.
#pragma once

#include <unknwn.h>

#include <runtime/runtimeobj.h>

// The runtime object, borrowed (the caller does not release it); null when
// the process has none.
inline IUnknown* ObjectRuntimeGet() { return KXFactoryGet(); }

// Its interface Q with a reference for the caller; null when there is no
// runtime object or it lacks the interface.
template <class Q>
Q* ObjectRuntimeQuery() {
  IUnknown* runtime = ObjectRuntimeGet();
  Q* out = nullptr;
  if (runtime) runtime->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(&out));
  return out;
}
