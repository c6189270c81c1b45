// The top-level windows a user would recognise as application windows, the
// rectangle of a window on the screen, and the monitors of the screen.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/x11.h"

namespace caldre::capture {

// The smallest width and height of a window that is offered.
inline constexpr int kMinWindowSide = 210;
// Titles and executable names are cut to this many UTF-16 units.
inline constexpr size_t kMaxNameUnits = 127;

struct CapturableWindow {
  uint32_t window = 0;         // the XID: the handle of the window
  uint32_t process = 0;        // the server's word on the client's process (X-Resource), 0 when unknown
  std::u16string executable;   // base name of /proc/<pid>/exe, empty when unreadable
  std::u16string title;        // cleaned: never empty
};

// The windows on offer, in the window manager's list order
// (_NET_CLIENT_LIST) or, without one, in stacking order (bottom first):
// viewable, not override-redirect, at least 210 x 210, with a title
// (_NET_WM_NAME, else WM_NAME), not hidden (_NET_WM_STATE_HIDDEN) and not of
// the types desktop, dock, toolbar, menu, utility or splash. A window that
// goes away during the walk is left out. Fails only when the root cannot be
// read (kErrTimeout, kErrNoDisplay).
HRESULT EnumerateWindows(Connection& c, std::vector<CapturableWindow>* out);

// A window title as offered: invalid UTF-8 becomes U+FFFD, control
// characters (C0, DEL, C1) are written as "\xNN", and the text is cut to
// 127 UTF-16 units (never inside a surrogate pair). `latin1` reads the bytes
// as ISO 8859-1 (the STRING type of WM_NAME).
std::u16string CleanTitle(std::string_view bytes, bool latin1);

// The window's rectangle on the screen (root coordinates, border
// excluded). kErrNoWindow when the window is not there.
HRESULT WindowRect(Connection& c, uint32_t window, RECT* out);

// The monitors of the screen (RandR 1.5 active monitors), or the whole
// root as one when the server has no RandR 1.5.
struct Monitor {
  RECT rect{};
  std::string name;
  bool primary = false;
};
HRESULT Monitors(Connection& c, std::vector<Monitor>* out);

// Extends *bounds (when given) by the rectangle of every monitor: the
// rectangle is only extended, never reset, so its start takes part in the
// union. The number of monitors counted (0 when they cannot be read).
unsigned OutputsBoundsGet(Connection& c, RECT* bounds);
// The same over a list already read.
unsigned OutputsBoundsUnion(const std::vector<Monitor>& monitors, RECT* bounds);

}  // namespace caldre::capture
