// The file object's watchdog and the server processes of its reader slots.
//
// The watchdog runs while a slot's reader lives in a server process. It
// notices an open that holds the object lock without frames (and kills the
// slot's server once the open wait is over), a reader that no longer
// answers (and reopens the source at its last position, one second later,
// or shows red), and a frame grab that hangs.
//
// The thread and the object share a control block: the thread reaches the
// object only through it, under its lock, for one cycle at a time; the
// object's destruction first asks the thread to stop, waits up to 1000 ms
// for it, then clears the block's object under the same lock, so a thread
// that is still running never touches the object again.
#include <cstdio>
#include <memory>

#include <runtime/paths.h>
#include <runtime/thread.h>

#include "kfile.h"

namespace {

// The server process `pid`: asked to quit, then ended.
void ServerProcessKill(DWORD pid) {
  if (!pid) return;
  char name[32];
  std::snprintf(name, sizeof name, "KServer::%08X", static_cast<unsigned>(pid));
  const std::u16string wide(name, name + std::strlen(name));
  if (HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str())) {
    SetEvent(quit);
    CloseHandle(quit);
  }
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    if (WaitForSingleObject(process, 100) != WAIT_OBJECT_0) TerminateProcess(process, 1);
    CloseHandle(process);
  }
}

}  // namespace

struct FileWatchdogThread {
  static unsigned __stdcall Proc(void* argument) {
    std::unique_ptr<std::shared_ptr<FileWatchdogControl>> held(static_cast<std::shared_ptr<FileWatchdogControl>*>(argument));
    std::shared_ptr<FileWatchdogControl> control = *held;
    const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
    ThreadNameSet(GetCurrentThreadId(), "CKFile_WD_Thread");
    int32_t lockMax = 10000, frameGetMax = 5000, period = 100;
    {
      CritSecGuard g(control->lock.Section());
      if (CCoKFile* owner = control->owner) {
        lockMax = owner->ObjectPropInt(u"watch_dog.lock_maxtime", 10000);
        frameGetMax = owner->ObjectPropInt(u"watch_dog.frameget_maxtime", 5000);
        period = owner->ObjectPropInt(u"watch_dog.check_time", 100);
      }
    }
    int32_t stall = 0, grab = 0;
    for (;;) {
      int32_t stopping = 3;
      if (control->state.compare_exchange_strong(stopping, 4) || period <= 0) break;
      WaitForSingleObject(control->wake, static_cast<DWORD>(period));
      stopping = 3;
      if (control->state.compare_exchange_strong(stopping, 4)) break;
      CritSecGuard g(control->lock.Section());
      if (!control->owner) break;
      control->owner->WatchDogCycle(period, lockMax, frameGetMax, stall, grab);
    }
    control->state.store(4);
    caldre::runtime::detail::ThreadApartmentLeave(apartment);
    return 0;
  }
};

bool CCoKFile::WatchDogStart() {
  FileWatchdogControl& c = *m_watchdog;
  // 1.
  if (c.threadId && c.threadId == GetCurrentThreadId()) return false;
  if (DecoderModuleAvailability() < 1 || !ObjectPropBool(u"external_process", false) ||
      ObjectPropInt(u"watch_dog.check_time", 0) <= 0)
    return false;
  CritSecGuard g(m_watchdogStartLock.Section());
  // 2. An ended thread is cleaned up.
  const int32_t state = c.state.load();
  if (c.thread && (state == 3 || state == 4) && WaitForSingleObject(c.thread, 1000) == WAIT_OBJECT_0) {
    int32_t ended = 4;
    if (c.state.compare_exchange_strong(ended, 0)) {
      CloseHandle(c.thread);
      c.thread = nullptr;
      if (c.wake) CloseHandle(c.wake);
      c.wake = nullptr;
      c.threadId = 0;
    }
  }
  // 3.
  if (c.thread) {
    if (c.wake) SetEvent(c.wake);
    return false;
  }
  // 4.
  int32_t idle = 0;
  if (!c.state.compare_exchange_strong(idle, 1)) return false;
  c.wake = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  auto* argument = new std::shared_ptr<FileWatchdogControl>(m_watchdog);
  unsigned id = 0;
  c.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &FileWatchdogThread::Proc, argument, 0, &id));
  if (!c.thread) {
    delete argument;
    c.state.store(0);
    return false;
  }
  c.threadId = id;
  return true;
}

void CCoKFile::WatchDogStop(DWORD waitMs) {
  FileWatchdogControl& c = *m_watchdog;
  HANDLE thread;
  {
    CritSecGuard g(m_watchdogStartLock.Section());
    thread = c.thread;
    if (thread) {
      c.state.store(3);
      if (c.wake) SetEvent(c.wake);
    }
  }
  if (thread && GetCurrentThreadId() != c.threadId) WaitForSingleObject(thread, waitMs);
  // From here on the thread, if it still runs, never reaches this object.
  CritSecGuard g(c.lock.Section());
  c.owner = nullptr;
}

DWORD CCoKFile::ExternalProcessRelease(int32_t slot, DWORD waitMs) {
  ServerProcessInfo taken;
  {
    CritSecGuard g(m_serverLock.Section());
    std::swap(taken, m_servers[((slot % 2) + 2) % 2]);
  }
  const DWORD pid = taken.processId;
  if (pid) ServerStop(taken, waitMs);
  return pid;
}

// One cycle of the watchdog, on its thread (the control block's lock held).
void CCoKFile::WatchDogCycle(int32_t period, int32_t lockMax, int32_t frameGetMax, int32_t& stall, int32_t& grab) {
  FileWatchdogControl& c = *m_watchdog;
  // 2. A frame grab that hangs loses its server.
  if (TryEnterCriticalSection(&m_fetch.holder.lock.Section())) {
    LeaveCriticalSection(&m_fetch.holder.lock.Section());
    grab = 0;
  } else {
    LONG progress = 1;
    if (m_fetch.activity.compare_exchange_strong(progress, 0) || progress > 0) {
      grab = 0;
      return;
    }
    grab += period;
    if (grab > frameGetMax) {
      ServerProcessKill(m_fetch.serverPid.exchange(0));
      grab = 0;
    }
  }
  // 3. No server left: the watchdog ends.
  {
    CritSecGuard g(m_serverLock.Section());
    if (!m_servers[0].processId && !m_servers[1].processId) {
      int32_t running = 1;
      c.state.compare_exchange_strong(running, 3);
    }
  }
  // 4. A closed object with no readers lets it end too.
  CRWSynchroLiteRW& objectLock = StateLock();
  if (StateGet() <= eKS_Closed && objectLock.LockRead(false)) {
    if (!SlotReaderGet(0) && !SlotReaderGet(1)) {
      int32_t running = 1;
      c.state.compare_exchange_strong(running, 3);
    }
    objectLock.UnlockRead();
    stall = 0;
    return;
  }
  // 5. Frames arrive: nothing to watch.
  if (!TryEnterCriticalSection(&m_frameLock.Section())) {
    stall = 0;
    return;
  }
  LeaveCriticalSection(&m_frameLock.Section());
  int32_t beat = 1;
  if (m_heartbeat.compare_exchange_strong(beat, 0) || beat > 0) {
    stall = 0;
    return;
  }
  stall += period;
  // 6.
  CComQIPtr<IKFile> probed;
  if (objectLock.LockRead(false)) {
    const eKState state = StateGet();
    if (state == eKS_Paused || state == eKS_Running) probed = CurrentReaderGet();
    objectLock.UnlockRead();
  } else {
    // Someone holds the object lock (an open): past the lock time and the
    // open wait, the server of the slot being opened is killed.
    if (lockMax > 0 && stall >= lockMax) {
      const CComBSTR source = SourceNameGet(true);
      const bool url = source.m_str && UrlSchemeSplit(source.m_str);
      const int wait = XMLParse::NodeAttributeIntGet(m_fileNode.Get(), url ? u"open_url.max_wait" : u"open_file.max_wait", 0);
      if (wait > 0 && stall >= lockMax + wait) {
        const int32_t counter = SlotCounterGet();
        if (!ExternalProcessRelease(counter, 1000)) ExternalProcessRelease(counter + 1, 1000);
        EventFire(u"watch-dog", u"object-locked", false);
        stall = 0;
      }
    }
    return;
  }
  // 7. The reader answers?
  bool recover = false;
  if (probed) {
    double rate = 0;
    const HRESULT hr = probed->FileRateGet(&rate);
    if (hr != S_OK && hr != E_NOTIMPL) {
      EventFire(u"watch-dog", u"error-access", false);
      recover = true;
    }
    stall = 0;
  }
  // 8. The source opened again where it was.
  if (!recover || !objectLock.LockWrite(false, "WATCH_DOG")) return;
  CComQIPtr<IKFile> current(CurrentReaderGet());
  CComPtr<IKPacker_I> dropped;  // let go after the lock: its end may wait for the lock
  if (current && ComObjectsEqual(current, probed)) {
    EventFire(u"watch-dog", u"update", false);
    const int32_t counter = SlotCounterGet();
    dropped.Attach(m_slots[((counter % 2) + 2) % 2].AtomicPtrDetach());
    ExternalProcessRelease(counter, 0);
    const double position = m_position.load();
    HRESULT hr = UpdateFile_I(counter + 1, nullptr, true, position, false, "WATCH_DOG", false);
    if (FAILED(hr)) hr = UpdateFile_I(counter + 1, nullptr, true, position + 1.0, false, "WATCH_DOG 2", false);
    m_position.store(m_position.load() + 0.1);
    if (FAILED(hr)) {
      EventFire(u"watch-dog", u"update-failed", false);
      UpdateFile_I(counter + 1, u"red", true, m_position.load(), false, "WATCH_DOG 2", false);
    }
    SwitchToNext_Int(false, RootPropBool(u"loop", false) ? 1 : 0);
  }
  objectLock.UnlockWrite();
  current.Release();
  probed.Release();
  dropped.Release();
}
