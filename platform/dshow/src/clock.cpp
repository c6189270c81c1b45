// The system reference clock on the performance counter: 100-ns units,
// never going back. Advises (one-shot events and periodic semaphores) are
// served by one thread per clock, started at the first advise.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "clock.h"

namespace caldre::dshow {

REFERENCE_TIME PerformanceTime() {
  static const LONGLONG freq = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  // 10^7 / freq without overflow for counters of any range.
  return static_cast<REFERENCE_TIME>(c.QuadPart / freq * 10000000 + c.QuadPart % freq * 10000000 / freq);
}

CSystemClock::~CSystemClock() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME* time) {
  if (!time) return E_POINTER;
  REFERENCE_TIME now = PerformanceTime();
  REFERENCE_TIME last = m_last.load(std::memory_order_relaxed);
  while (now > last && !m_last.compare_exchange_weak(last, now)) {
  }
  *time = std::max(now, last);
  return *time == last ? S_FALSE : S_OK;  // S_FALSE: the same time as before
}

HRESULT CSystemClock::Advise(REFERENCE_TIME at, REFERENCE_TIME period, HANDLE handle, DWORD_PTR* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!handle) return E_INVALIDARG;
  if (at <= 0 || period < 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_thread.joinable()) m_thread = std::thread([this] { Loop(); });
  const DWORD_PTR id = ++m_next;
  m_advises[id] = AdviseEntry{at, period, handle};
  *cookie = id;
  m_wake.notify_all();
  return S_OK;
}

STDMETHODIMP CSystemClock::AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event, DWORD_PTR* cookie) {
  if (base < 0 || stream < 0) return E_INVALIDARG;
  return Advise(base + stream, 0, reinterpret_cast<HANDLE>(event), cookie);
}

STDMETHODIMP CSystemClock::AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                          DWORD_PTR* cookie) {
  if (period <= 0) return E_INVALIDARG;
  return Advise(start, period, reinterpret_cast<HANDLE>(semaphore), cookie);
}

STDMETHODIMP CSystemClock::Unadvise(DWORD_PTR cookie) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_advises.erase(cookie) ? S_OK : S_FALSE;
}

void CSystemClock::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_quit) {
    const REFERENCE_TIME now = PerformanceTime();
    REFERENCE_TIME next = INT64_MAX;
    for (auto it = m_advises.begin(); it != m_advises.end();) {
      AdviseEntry& a = it->second;
      if (a.at <= now) {
        if (a.period == 0) {
          SetEvent(a.handle);
          it = m_advises.erase(it);
          continue;
        }
        ReleaseSemaphore(a.handle, 1, nullptr);
        a.at += a.period;
        if (a.at <= now) a.at = now + a.period;  // a late wake-up gives one release, not a burst
      }
      next = std::min(next, a.at);
      ++it;
    }
    if (next == INT64_MAX) m_wake.wait(lock);
    else m_wake.wait_for(lock, std::chrono::microseconds((next - now) / 10 + 1));
  }
}

}  // namespace caldre::dshow
