// The tests' X client: a connection of its own to the test's Xvfb that lays
// out windows with known pixels (their background pixmaps, which the server
// repaints by itself), sets monitors and moves, clicks and types through
// XTest, as a user would.
#pragma once

#include <windows.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace caldre::capture::test {

// Colours of the four quadrants of the tests' main window, 0xRRGGBB.
inline constexpr uint32_t kQuadrant[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};  // TL, TR, BL, BR

struct WindowSpec {
  int x = 0, y = 0, width = 400, height = 300;
  std::string title = "W";
  bool netWmName = true;          // _NET_WM_NAME (UTF-8), else WM_NAME (STRING)
  bool overrideRedirect = false;
  bool map = true;
  std::string type;               // "_NET_WM_WINDOW_TYPE_..." or empty
  bool hidden = false;            // _NET_WM_STATE_HIDDEN
  bool quadrants = false;         // four coloured quadrants, else one colour
  uint32_t colour = 0x808080;
};

class TestClient {
 public:
  explicit TestClient(const std::string& display);
  ~TestClient();
  bool Ok() const { return c_ && !xcb_connection_has_error(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }

  xcb_window_t Create(const WindowSpec& spec);
  void Map(xcb_window_t w);
  void Unmap(xcb_window_t w);
  void Destroy(xcb_window_t w);
  void MoveResize(xcb_window_t w, int x, int y, int width, int height);
  // Repaints the window in one colour (a new background, cleared).
  void Paint(xcb_window_t w, uint32_t colour);
  // Draws a rectangle of one colour into the window (not its background).
  void Fill(xcb_window_t w, int x, int y, int width, int height, uint32_t colour);
  void Focus(xcb_window_t w);
  // A 16 x 16 ARGB cursor (premultiplied) with its hotspot at (2, 3) on w.
  void SetTestCursor(xcb_window_t w);
  // Monitors of the root by a hand-built RRSetMonitor (no outputs).
  void SetMonitors(const std::vector<RECT>& rects);
  void Sync();  // a round trip: everything sent has been processed

  // XTest
  void MoveTo(int x, int y);
  void Button(int button, bool press);
  void Key(const char* keysymName, bool press);
  // Gives the key that now types `from` the keysym `to` (both levels).
  void Remap(const char* from, const char* to);

 private:
  xcb_atom_t Atom(const char* name);
  uint8_t KeycodeOf(const char* keysymName);
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<uint32_t> pixmaps_;
};

}  // namespace caldre::capture::test
