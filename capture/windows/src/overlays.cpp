#include "overlays.h"

#include <cstring>

namespace caldre::capwin {

namespace {

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The address of a function of this module (the module's handle).
HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

HRESULT ResourcePicture(HMODULE module, int id, capture::Image* out) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), u"CUSTOM");
  if (!found) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL data = LoadResource(module, found);
  const DWORD size = SizeofResource(module, found);
  if (!data || size == 0) return HRESULT_FROM_WIN32(GetLastError());
  return BitmapRead(static_cast<const uint8_t*>(LockResource(data)), size, out);
}

}  // namespace

HRESULT BitmapRead(const uint8_t* data, size_t size, capture::Image* out) {
  if (!data || !out || size < 54) return E_FAIL;
  if (data[0] != 'B' || data[1] != 'M') return E_FAIL;
  const uint32_t offset = U32(data + 10);
  if (offset <= 53 || offset >= size) return E_FAIL;
  if (U32(data + 14) != 40) return E_FAIL;
  const int32_t width = static_cast<int32_t>(U32(data + 18));
  const int32_t height = static_cast<int32_t>(U32(data + 22));
  if (U16(data + 28) != 32) return E_FAIL;
  const int64_t w = width < 0 ? -static_cast<int64_t>(width) : width;
  const int64_t h = height < 0 ? -static_cast<int64_t>(height) : height;
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return E_FAIL;
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
  if (bytes > size - offset) return E_FAIL;
  out->Reset(static_cast<int>(w), static_cast<int>(h));
  for (int y = 0; y < out->height; ++y)
    std::memcpy(out->Row(y), data + offset + static_cast<size_t>(y) * out->stride, out->stride);
  return S_OK;
}

HRESULT OverlayPicturesLoad(OverlayPictures* out) {
  if (!out) return E_POINTER;
  const HMODULE module = ThisModule();
  HRESULT hr = ResourcePicture(module, kResLeftClick, &out->leftClick);
  if (SUCCEEDED(hr)) hr = ResourcePicture(module, kResRightClick, &out->rightClick);
  if (SUCCEEDED(hr)) hr = ResourcePicture(module, kResHighlight, &out->highlight);
  out->loaded = SUCCEEDED(hr);
  return hr;
}

}  // namespace caldre::capwin
