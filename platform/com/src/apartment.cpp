// Apartments and task memory.
//
// The process has one multithreaded apartment. CoInitialize(Ex) counts per
// thread: the first call on a thread answers S_OK and makes the thread a
// member, every further call S_FALSE; the matching number of CoUninitialize
// calls takes it out again. A thread that asks for a single-threaded
// apartment joins the multithreaded one as well (there is no message-based
// apartment to give it), so RPC_E_CHANGED_MODE never occurs.
#include <atomic>
#include <cstdlib>

#include <objbase.h>

#include "internal.h"

namespace {

std::atomic<int> g_memberThreads{0};

struct ThreadApartment {
  ULONG count = 0;
  ~ThreadApartment() {
    // A thread that ends without leaving still stops counting as a member.
    if (count) g_memberThreads.fetch_sub(1, std::memory_order_acq_rel);
  }
};
thread_local ThreadApartment t_apartment;

constexpr DWORD kKnownCoInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

namespace caldre::com::detail {
bool ApartmentInitialized() { return g_memberThreads.load(std::memory_order_acquire) > 0; }
}  // namespace caldre::com::detail

STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved || (dwCoInit & ~kKnownCoInitFlags)) return E_INVALIDARG;
  if (t_apartment.count++ == 0) {
    g_memberThreads.fetch_add(1, std::memory_order_acq_rel);
    return S_OK;
  }
  return S_FALSE;
}

STDAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

STDAPI_(void) CoUninitialize() {
  if (t_apartment.count == 0) return;  // unbalanced call: ignored, as on Windows
  if (--t_apartment.count == 0) g_memberThreads.fetch_sub(1, std::memory_order_acq_rel);
}

// Task memory is the C heap: memory that other platform services hand out
// with malloc (shell folder paths, for example) is freed with CoTaskMemFree.
STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

STDAPI_(void) CoTaskMemFree(LPVOID pv) { std::free(pv); }
