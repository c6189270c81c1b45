// Named trace scopes. Routines open one at their start; in this build a
// scope records nothing.
#pragma once

#include <windows.h>

struct FunctionTrace {};

inline void FunctionTraceEnter(FunctionTrace& scope, const OLECHAR* name) {
  (void)scope;
  (void)name;
}
