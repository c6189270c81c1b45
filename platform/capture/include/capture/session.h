// The window capture: one X thread of its own per capture device, holding
// at most one capture session for one window, with the cursor, the pointer
// and the keyboard beside it.
//
// The thread owns its connection. Start and stop requests, and the few
// queries that need the server, reach it as synchronous requests that the
// caller awaits with a time-out; pictures and the pointer state pass to
// other threads under locks of their own, so no caller ever touches the
// thread's session.
//
// A session: the window is redirected off-screen (Composite, automatic), its
// pixmap named, and a DAMAGE object (non-empty level) tracks it. Every
// damage is subtracted and what changed read back (MIT-SHM, plain GetImage
// without it) into the back of two buffers, which then becomes the newest
// picture; each buffer is brought up to date by the changes since it was
// last written (their bounding box), so a window that does not change costs
// nothing and a small change costs little. A new size names the pixmap again (the old one keeps
// the old size); an unmapped window gives no pictures until it is mapped
// again; a destroyed window, or one that cannot be read any more, ends the
// capture (CaptureEnded). The root window cannot be redirected: it is read
// directly, DAMAGE on it works the same.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/image.h"
#include "capture/x11.h"

namespace caldre::capture {

// The cursor's picture (premultiplied, from XFixes) and its hotspot; the
// serial changes whenever the cursor does.
struct CursorImage {
  Image image;
  int hotX = 0;
  int hotY = 0;
  uint32_t serial = 0;
};

// The pointer: its position on the screen, the buttons held now, and the
// buttons pressed since the last take (a click between two takes is not
// missed: it comes from XInput2 raw events, not from polling).
struct PointerState {
  int x = 0;
  int y = 0;
  bool leftDown = false;
  bool rightDown = false;
  bool leftPressed = false;
  bool rightPressed = false;
  uint64_t moves = 0;  // raw motions seen so far
};

class WindowCapture {
 public:
  // Connects (bounded by timeoutMs, Connection::Open) and starts the X
  // thread. kErrNoExtension when the server lacks Composite, DAMAGE or
  // XFixes.
  static HRESULT Create(const char* display, int timeoutMs, std::unique_ptr<WindowCapture>* out);
  // Stops the session and the thread. A thread that does not end in time
  // (it never waits longer than one reply's time-out) is left to end by
  // itself with what it uses.
  ~WindowCapture();
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  // Starts capturing `window` (replacing a session of another window).
  // S_OK once the session is open; kErrNoWindow for an XID that names no
  // window (capture ended is then set), the failure of the redirect or the
  // DAMAGE set-up otherwise, kErrTimeout / kErrNoDisplay when the server
  // does not answer or is gone. Every failure is counted (StartFailures).
  HRESULT Start(uint32_t window);
  // Ends the session, if any; the current window becomes 0.
  HRESULT Stop();

  uint32_t CurrentWindow() const;
  // The window went away, could not be captured, or the server did.
  bool CaptureEnded() const;
  void ClearCaptureEnded();
  bool ServerGone() const;

  // Copies the newest picture into *dst (opaque: alpha 255) when it is newer
  // than *seen, and sets *seen to its number; false (dst untouched) when
  // there is none newer.
  bool TakePicture(Image* dst, uint64_t* seen);
  // The pump's crop straight from the newest picture (one pass instead of a
  // copy and a crop): *area gets the size of `current` (window pixels) and
  // the overlap of `current` with the picture, opaque; what lies outside the
  // picture keeps what the area held. *source is (0, 0, width, height) of the
  // picture used, *seen its number. False (nothing touched) when there is no
  // picture, or with onlyNewer when the newest is *seen.
  bool TakeView(const RECT& current, bool onlyNewer, Image* area, RECT* source, uint64_t* seen);
  // Waits until a picture newer than `seen` exists, the session ends (a
  // stop, another start, the window or the server gone) or timeoutMs pass;
  // true when there is a newer picture. Without a session it does not wait.
  bool WaitPicture(uint64_t seen, int timeoutMs);
  // A round trip through the X thread: everything the server did before it
  // has been handled (events, the read-back a damage asks for) when it
  // returns.
  HRESULT Sync();
  // Size of the newest picture; false when there is none.
  bool PictureSize(int* width, int* height) const;
  // The window's rectangle on the screen as the last configure left it.
  RECT WindowRectangle() const;

  // The cursor picture when its serial differs from knownSerial (true and
  // *out filled), false when it is the same or there is none.
  bool CursorImageGet(uint32_t knownSerial, CursorImage* out) const;
  uint32_t CursorSerial() const;
  // The pointer, clearing the pressed flags.
  PointerState PointerTake();
  PointerState PointerPeek() const;

  // The keys held now as text ("Ctrl + C "): names of the first level, letters
  // upper-cased, the left and right modifiers folded to "Shift", "Ctrl" and
  // "Alt", modifiers first then keycode order, " + " between, " " after.
  // Only while the captured window or a window inside it has the input
  // focus: empty otherwise (what the user types elsewhere is never read).
  HRESULT KeysText(std::u16string* text);

  // Counters: read-backs done, pixels read back, start requests that opened
  // no session.
  uint64_t ReadBacks() const;
  uint64_t ReadBackPixels() const;
  uint64_t StartFailures() const;

  struct Core;

 private:
  explicit WindowCapture(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The key-name rules on their own (for the tests and the overlay): the text
// for these keysym names of held keys in keycode order.
std::u16string KeysTextFromNames(const std::vector<std::string>& names);

}  // namespace caldre::capture
