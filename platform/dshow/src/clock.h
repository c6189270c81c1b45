// The system reference clock (CLSID_SystemClock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <atlbase.h>
#include <atlcom.h>

#include <dshow.h>

namespace caldre::dshow {

// The performance counter in 100-ns units.
REFERENCE_TIME PerformanceTime();

class ATL_NO_VTABLE CSystemClock : public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CSystemClock, &CLSID_SystemClock>,
                                   public IReferenceClock {
 public:
  DECLARE_REGISTRY_CLASS(u"System Reference Clock", nullptr, nullptr, u"Both")
  BEGIN_COM_MAP(CSystemClock)
  COM_INTERFACE_ENTRY(IReferenceClock)
  END_COM_MAP()

  ~CSystemClock();

  STDMETHODIMP GetTime(REFERENCE_TIME* time) override;
  STDMETHODIMP AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event, DWORD_PTR* cookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HSEMAPHORE semaphore,
                              DWORD_PTR* cookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override;

 private:
  struct AdviseEntry {
    REFERENCE_TIME at;
    REFERENCE_TIME period;  // 0: one-shot (an event), else a semaphore
    HANDLE handle;
  };
  HRESULT Advise(REFERENCE_TIME at, REFERENCE_TIME period, HANDLE handle, DWORD_PTR* cookie);
  void Loop();

  std::atomic<REFERENCE_TIME> m_last{0};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::map<DWORD_PTR, AdviseEntry> m_advises;
  DWORD_PTR m_next = 0;
  bool m_quit = false;
  std::thread m_thread;
};

}  // namespace caldre::dshow
