// The time-stamp history of a rate meter.
#include "runtime/ratemeter.h"

#include <algorithm>

#include "runtime/clock.h"
#include "runtime/synchro.h"

DrawRateMeter::DrawRateMeter() { InitializeCriticalSectionAndSpinCount(&lock_, kSynchroSpinCount); }

DrawRateMeter::~DrawRateMeter() { DeleteCriticalSection(&lock_); }

int DrawRateMeter::Push(int limit) {
  const size_t keep = static_cast<size_t>(std::clamp(limit, 0, kMaxStamps));
  CritSecGuard guard(lock_);
  stamps_.push_back(SystemTimeGet());
  if (stamps_.size() > keep) stamps_.pop_front();  // one per push, also after the limit was lowered
  return static_cast<int>(stamps_.size());
}

void DrawRateMeter::Clear() {
  CritSecGuard guard(lock_);
  stamps_.clear();
}

int DrawRateMeter::CountGet() const {
  CritSecGuard guard(lock_);
  return static_cast<int>(stamps_.size());
}

std::vector<LONGLONG> DrawRateMeter::StampsGet() const {
  CritSecGuard guard(lock_);
  return std::vector<LONGLONG>(stamps_.begin(), stamps_.end());
}
