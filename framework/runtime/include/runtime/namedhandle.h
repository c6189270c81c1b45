// A system handle with a name: objects keep one per named event. The
// owners reset it (the name freed, then the handle closed and cleared).
#pragma once

#include <atlbase.h>
#include <windows.h>

#include "runtime/holders.h"

struct NamedHandle {
  CHandleHolder handle;
  CComBSTR name;
};

// The start state: the name freed, then the handle closed and cleared.
inline void NamedHandleReset(NamedHandle& named) {
  named.name.Empty();
  named.handle.HandleClose();
}
