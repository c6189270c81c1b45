// The time-stamp history of a rate meter: one system-time stamp (100-ns
// units) per event, the oldest dropped first, at most 1000 kept. The owner
// (the composer's draw rate) computes its rate from the stamps. Each push
// drops at most one stamp, so a lowered limit keeps the history's length.
#pragma once

#include <deque>
#include <vector>

#include <windows.h>

class DrawRateMeter {
 public:
  static constexpr int kMaxStamps = 1000;

  DrawRateMeter();
  ~DrawRateMeter();
  DrawRateMeter(const DrawRateMeter&) = delete;
  DrawRateMeter& operator=(const DrawRateMeter&) = delete;

  // Under the meter's lock: appends the current system time, then drops the
  // oldest stamp when more than min(limit, 1000) are held (a limit below 0
  // counts as 0). Returns the number held.
  int Push(int limit);
  // Empties the meter under its lock.
  void Clear();
  int CountGet() const;
  // A copy of the stamps, oldest first.
  std::vector<LONGLONG> StampsGet() const;

 private:
  mutable CRITICAL_SECTION lock_;
  std::deque<LONGLONG> stamps_;
};
