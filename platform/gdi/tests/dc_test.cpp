// Device contexts of windows: one per window, gone with the window, the
// pixel format set once.
#include <wingdi.h>

#include <gtest/gtest.h>

#include "gdi/dc.h"

namespace {

HWND MakeWindow() {
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"CaldreGdiTestWindow";
    return RegisterClassW(&wc);
  }();
  EXPECT_NE(atom, 0);
  return CreateWindowExW(0, u"CaldreGdiTestWindow", u"t", 0, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
}

TEST(DeviceContexts, OnePerWindowAndTheScreen) {
  HWND a = MakeWindow();
  HWND b = MakeWindow();
  ASSERT_TRUE(a && b);
  HDC da = GetDC(a);
  HDC db = GetDC(b);
  HDC screen = GetDC(nullptr);
  ASSERT_TRUE(da && db && screen);
  EXPECT_EQ(GetDC(a), da);  // the window's own context, every time
  EXPECT_NE(da, db);
  EXPECT_EQ(GetDC(nullptr), screen);
  EXPECT_EQ(WindowFromDC(da), a);
  EXPECT_EQ(WindowFromDC(screen), nullptr);
  EXPECT_EQ(ReleaseDC(a, da), 1);
  EXPECT_EQ(ReleaseDC(b, da), 0);  // not b's context
  EXPECT_TRUE(caldre::gdi::DcIsValid(da));  // a released own context stays the window's

  ASSERT_TRUE(DestroyWindow(a));
  SetLastError(0);
  EXPECT_FALSE(caldre::gdi::DcIsValid(da));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WindowFromDC(da), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetDC(a), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // A new window never gets the old window's context value back.
  HWND c = MakeWindow();
  EXPECT_NE(GetDC(c), da);
  EXPECT_TRUE(DestroyWindow(b));
  EXPECT_TRUE(DestroyWindow(c));
  EXPECT_FALSE(caldre::gdi::DcIsValid(reinterpret_cast<HDC>(static_cast<uintptr_t>(0x1234))));
}

TEST(DeviceContexts, PixelFormatIsSetOncePerWindow) {
  HWND w = MakeWindow();
  HDC dc = GetDC(w);
  EXPECT_EQ(caldre::gdi::DcPixelFormatGet(dc), 0);
  EXPECT_TRUE(caldre::gdi::DcPixelFormatSet(dc, 3));
  EXPECT_EQ(caldre::gdi::DcPixelFormatGet(GetDC(w)), 3);
  EXPECT_TRUE(caldre::gdi::DcPixelFormatSet(dc, 3));  // the same again: fine
  SetLastError(0);
  EXPECT_FALSE(caldre::gdi::DcPixelFormatSet(dc, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));
  SetLastError(0);
  EXPECT_FALSE(caldre::gdi::DcPixelFormatSet(dc, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(DestroyWindow(w));
  SetLastError(0);
  EXPECT_EQ(caldre::gdi::DcPixelFormatGet(dc), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(caldre::gdi::DcPixelFormatSet(dc, 3));
}

}  // namespace
