// The cross-process channel lock.
#include "bflock.h"

#include "bftables.h"

namespace bf {

bool BFLockTest(const std::u16string& lockId, int channel) {
  const std::u16string name = BFLockName(lockId, channel);
  HANDLE h = OpenEventW(SYNCHRONIZE, TRUE, name.c_str());
  if (!h) return false;
  CloseHandle(h);
  return true;
}

bool BFLockAcquire(const std::u16string& lockId, int channel, CComPtr<BFLocker>& out) {
  out.Release();
  const std::u16string name = BFLockName(lockId, channel);
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (h && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  CComPtr<BFLocker> locker(new BFLocker(h));
  out = locker;
  return true;
}

}  // namespace bf
