// The functions that take any GDI object: one handle numbering, deletion
// and GetObjectW by the object's kind.
#include <wingdi.h>

#include <atomic>

#include "objects.h"

namespace caldre::gdi {

uintptr_t ObjectHandleNext() {
  static std::atomic<uintptr_t> next{0x9d10000};  // values are never reused
  return next.fetch_add(16) + 16;
}

}  // namespace caldre::gdi

int GetObjectW(HANDLE h, int c, LPVOID pv) {
  int result = 0;
  if (caldre::gdi::BitmapObjectGet(h, c, pv, &result) || caldre::gdi::FontObjectGet(h, c, pv, &result)) return result;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

BOOL DeleteObject(HGDIOBJ ho) {
  if (caldre::gdi::BitmapDelete(ho) || caldre::gdi::FontDelete(ho)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
