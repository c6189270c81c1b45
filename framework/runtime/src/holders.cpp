// The handle holder and the performance-counter reads of the object bases.
#include "runtime/autoobj.h"
#include "runtime/holders.h"

HRESULT CHandleHolder::HandleClose() {
  HRESULT hr = S_OK;
  if (HandleIsValid()) {
    SetLastError(0);
    if (!CloseHandle(handle_)) {
      const DWORD error = GetLastError();
      hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
  }
  handle_ = nullptr;
  return hr;
}

HRESULT CHandleHolder::HandleAttach(HANDLE h) {
  const bool bothInvalid = !IsValidHandle(h) && !HandleIsValid();
  if (bothInvalid || h == handle_) return HandleIsValid() ? E_INVALIDARG : S_OK;
  HandleClose();
  handle_ = h;
  return S_OK;
}

HRESULT HandleDuplicate(HANDLE source, CHandleHolder& holder) {
  holder.HandleClose();
  if (!CHandleHolder::IsValidHandle(source)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  HANDLE copy = nullptr;
  SetLastError(0);
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  holder.HandleAttach(copy);
  return S_OK;
}

namespace caldre::runtime::detail {

LONGLONG PerfCounterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

LONGLONG PerfCounterFrequency() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

}  // namespace caldre::runtime::detail
