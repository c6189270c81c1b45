// The preview's window: a child X window filling the client's window and
// following its size, or a borderless top-level window over one RandR
// monitor, with the frames drawn on a thread of the preview's own.
//
// X goes through the capture layer's connection (platform/capture: bounded
// connect, replies awaited with a time-out), opened at the first window or
// full-screen request from the environment's DISPLAY. Without a display or
// a server, or once the server has gone, the preview is headless: calls
// are kept and succeed, frames are taken and counted, none is drawn.
//
// The draw thread owns every window. Callers change what is wanted under
// the state lock and wake the thread; it creates, moves and destroys
// windows, follows the parent's ConfigureNotify, redraws on Expose, and
// draws the waiting frame: converted by PictureDrawer to BGRA at the
// window's size into a MIT-SHM segment and shown with xcb_shm_put_image
// (plain put image in strips without MIT-SHM), then a round trip, so the
// segment is free for the next frame. A frame put while one waits replaces
// it (counted); with "drop while drawing" a frame put during a draw is
// dropped (counted). The window never takes the focus and grabs nothing.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include <atlbase.h>

#include <capture/x11.h>
#include <typelib/frames.h>
#include <typelib/internal.h>

#include "picture.h"

namespace preview {

class PreviewWindow {
 public:
  PreviewWindow();
  ~PreviewWindow();
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;

  // The client's window (0: none, the child window is removed). An X
  // window not on the preview's display (GetGeometry finds none, or it is
  // on another screen) is HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  // headless, any handle is kept.
  HRESULT ParentSet(uint64_t handle);
  // Full screen on monitor n of the display's RandR monitors (E_INVALIDARG
  // beyond them); off returns to the client's window. Headless: kept.
  HRESULT FullScreenSet(bool on, int monitor);
  void FullScreenGet(bool* on, int* monitor);
  // The arrow (true) or no cursor over the preview's windows.
  void CursorSet(bool arrow);
  void OptionsSet(const PictureOptions& options);
  void VideoEnable(bool on);
  void DropWhileDrawing(bool on);

  // A frame to show; never waits.
  void FramePut(IKFrame_I* frame);
  // Lets the windows go and ends the thread (ObjectClose); the next window
  // request starts again.
  void Close();

  // Tests and statistics.
  bool Headless();
  uint32_t ChildGet();
  uint32_t FullScreenWindowGet();
  // Waits until no frame waits and none is being drawn (true), at most ms.
  bool WaitIdle(DWORD ms);
  uint64_t FramesTaken() const { return taken_.load(); }
  uint64_t FramesDrawn() const { return drawn_.load(); }
  uint64_t FramesReplaced() const { return replaced_.load(); }
  uint64_t FramesDropped() const { return dropped_.load(); }

 private:
  struct Wanted {
    uint64_t parent = 0;
    bool fullScreen = false;
    int monitor = 0;
    RECT monitorRect{};
    bool arrow = true;
    PictureOptions options;
    bool video = true;
    uint64_t generation = 0;  // bumped by every change
  };
  struct Shm;

  // Opens the connection and starts the thread when not done yet; false
  // when headless.
  bool Connect();
  void Wake();
  void Run();
  // Thread side.
  void Apply(const Wanted& wanted);
  void Events();
  bool Draw(IKFrame_I* frame, const Wanted& wanted);
  void ChildDestroy();
  void FullScreenDestroy();
  void CursorApply(bool arrow);
  bool ShmEnsure(size_t bytes);
  void ShmRelease();
  void Stop();

  std::mutex lock_;  // the wanted state, the frame slot, the connection pointer
  Wanted wanted_;
  CComPtr<IKFrame_I> waiting_;
  CComPtr<IKFrame_I> last_;  // the frame drawn last (redrawn after a resize)
  bool drawing_ = false;
  bool redraw_ = false;
  bool dropWhileDrawing_ = false;
  bool triedConnect_ = false;
  std::shared_ptr<caldre::capture::Connection> conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
  std::condition_variable idle_;

  // The draw thread's own.
  uint64_t appliedParent_ = 0;
  uint64_t appliedGeneration_ = ~uint64_t{0};
  xcb_window_t child_ = 0;
  xcb_window_t full_ = 0;
  int fullMonitor_ = -1;
  xcb_gcontext_t gc_ = 0;
  xcb_window_t gcWindow_ = 0;
  int childWidth_ = 0, childHeight_ = 0;
  int fullWidth_ = 0, fullHeight_ = 0;
  xcb_cursor_t arrowCursor_ = 0, emptyCursor_ = 0;
  bool appliedArrow_ = true;
  std::unique_ptr<Shm> shm_;
  std::basic_string<BYTE> plain_;  // the picture without MIT-SHM
  PictureDrawer drawer_;
  std::atomic<bool> broken_{false};

  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> drawn_{0};
  std::atomic<uint64_t> replaced_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace preview
