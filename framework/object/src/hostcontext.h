// The host executable's manifest made active for a scope (creations of
// framework classes by class identifier). A missing or unreadable manifest
// leaves nothing active; the creation goes on.
#pragma once

#include <objbase.h>
#include <windows.h>

class HostActivationScope {
 public:
  HostActivationScope();
  ~HostActivationScope();
  HostActivationScope(const HostActivationScope&) = delete;
  HostActivationScope& operator=(const HostActivationScope&) = delete;

 private:
  HANDLE context_ = nullptr;
  ULONG_PTR cookie_ = 0;
  bool active_ = false;
};
