// Device contexts: one record per window that was asked for its context,
// and one for the screen. A record lives while its window does; records of
// destroyed windows are dropped the next time a context is handed out.
#include <wingdi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "gdi/dc.h"

namespace caldre::gdi {
namespace {

struct DcRecord {
  HWND window = nullptr;  // null: the screen or a memory context
  bool memory = false;
  int pixelFormat = 0;
  HGDIOBJ font = nullptr;  // null: the stock font
  std::shared_ptr<const void> fontObject;
};

// Context values are never reused: a stale value of a destroyed window is
// no context rather than another window's.
class DcTable {
 public:
  HDC ForWindow(HWND window) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!window) return screen_;
    DropDeadWindows();
    auto found = byWindow_.find(window);
    if (found != byWindow_.end()) return found->second;
    const HDC hdc = NextValue();
    DcRecord record;
    record.window = window;
    records_.emplace(hdc, std::move(record));
    byWindow_.emplace(window, hdc);
    return hdc;
  }

  // The record of a live context, copied; false for no context.
  bool Get(HDC hdc, DcRecord* out) {
    std::lock_guard<std::mutex> guard(lock_);
    DcRecord* record = Find(hdc);
    if (!record) return false;
    *out = *record;
    return true;
  }

  HDC MemoryCreate() {
    std::lock_guard<std::mutex> guard(lock_);
    const HDC hdc = NextValue();
    DcRecord record;
    record.memory = true;
    records_.emplace(hdc, std::move(record));
    return hdc;
  }

  bool MemoryDelete(HDC hdc) {
    std::shared_ptr<const void> font;  // released outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto found = records_.find(hdc);
    if (found == records_.end() || !found->second.memory) return false;
    font = std::move(found->second.fontObject);
    records_.erase(found);
    return true;
  }

  bool FontSelect(HDC hdc, HGDIOBJ handle, std::shared_ptr<const void>& font, HGDIOBJ* previous) {
    std::lock_guard<std::mutex> guard(lock_);
    DcRecord* record = Find(hdc);
    if (!record) return false;
    *previous = record->font;
    record->font = handle;
    record->fontObject.swap(font);  // the caller releases the old one outside the lock
    return true;
  }

  // 0 done, else the error.
  DWORD SetPixelFormat(HDC hdc, int format) {
    std::lock_guard<std::mutex> guard(lock_);
    DcRecord* record = Find(hdc);
    if (!record) return ERROR_INVALID_HANDLE;
    if (record->pixelFormat != 0 && record->pixelFormat != format) return ERROR_INVALID_PIXEL_FORMAT;
    record->pixelFormat = format;
    return 0;
  }

 private:
  DcRecord* Find(HDC hdc) {
    auto found = records_.find(hdc);
    if (found == records_.end()) return nullptr;
    if (found->second.window && !IsWindow(found->second.window)) return nullptr;
    return &found->second;
  }

  void DropDeadWindows() {
    for (auto it = byWindow_.begin(); it != byWindow_.end();) {
      if (IsWindow(it->first)) {
        ++it;
        continue;
      }
      records_.erase(it->second);
      it = byWindow_.erase(it);
    }
  }

  HDC NextValue() {
    next_ += 16;
    return reinterpret_cast<HDC>(static_cast<uintptr_t>(next_));
  }

  std::mutex lock_;
  uint64_t next_ = 0x6dc0000;
  std::unordered_map<HDC, DcRecord> records_;
  std::unordered_map<HWND, HDC> byWindow_;
  HDC screen_ = [this] {
    const HDC hdc = NextValue();
    records_.emplace(hdc, DcRecord{});
    return hdc;
  }();
};

DcTable& Table() {
  static DcTable* table = new DcTable;  // lives to the end of the process
  return *table;
}

}  // namespace

bool DcIsValid(HDC hdc) {
  DcRecord record;
  if (Table().Get(hdc, &record)) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

int DcPixelFormatGet(HDC hdc) {
  DcRecord record;
  if (Table().Get(hdc, &record)) return record.pixelFormat;
  SetLastError(ERROR_INVALID_HANDLE);
  return -1;
}

bool DcPixelFormatSet(HDC hdc, int format) {
  if (format < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD error = Table().SetPixelFormat(hdc, format);
  if (error == 0) return true;
  SetLastError(error);
  return false;
}

bool DcFontGet(HDC hdc, HGDIOBJ* handle, std::shared_ptr<const void>* font) {
  DcRecord record;
  if (!Table().Get(hdc, &record)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *handle = record.font;
  *font = std::move(record.fontObject);
  return true;
}

bool DcFontSelect(HDC hdc, HGDIOBJ handle, std::shared_ptr<const void> font, HGDIOBJ* previous) {
  if (Table().FontSelect(hdc, handle, font, previous)) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace caldre::gdi

using caldre::gdi::DcRecord;
using caldre::gdi::Table;

HDC GetDC(HWND hWnd) {
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return Table().ForWindow(hWnd);
}

int ReleaseDC(HWND hWnd, HDC hDC) {
  DcRecord record;
  if (!Table().Get(hDC, &record)) return 0;
  return record.window == hWnd && !record.memory ? 1 : 0;
}

HDC CreateCompatibleDC(HDC) { return Table().MemoryCreate(); }

BOOL DeleteDC(HDC hdc) {
  if (Table().MemoryDelete(hdc)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HWND WindowFromDC(HDC hDC) {
  DcRecord record;
  if (Table().Get(hDC, &record)) return record.window;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}
