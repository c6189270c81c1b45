// The cross-process channel lock of the Bluefish444 plug-in: a named event
// per started channel (BFLockName), seen by every process of the user's
// object namespace. A process that created the event holds the channel as
// long as it keeps its BFLocker; the name is free again once no process has
// a handle to it.
#pragma once

#include <string>

#include <atlbase.h>
#include <windows.h>

#include <runtime/autoobj.h>

namespace bf {

// Holds the handles of a channel's claim (the first only is set); closes
// them when the last reference goes.
class BFLocker : public AutoObjBase<BFLocker, IUnknown> {
 public:
  explicit BFLocker(HANDLE first) : handles_{first, nullptr} {}
  ~BFLocker() override {
    for (HANDLE h : handles_)
      if (h) CloseHandle(h);
  }

 private:
  HANDLE handles_[2];
};

// True while any process holds the channel's lock.
bool BFLockTest(const std::u16string& lockId, int channel);
// Takes the channel's lock: true with a new locker (one reference for the
// caller) when this call created it, or when the event could not be made at
// all (no protection, no error); false when it existed already.
bool BFLockAcquire(const std::u16string& lockId, int channel, CComPtr<BFLocker>& out);

}  // namespace bf
