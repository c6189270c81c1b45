// KCaptureWindows: the one capture device of the window capture plug-in.
// It captures the window named by "capture.follow_window_by_handle" through
// platform/capture's WindowCapture (its own X thread) and runs a pump
// thread that, on every turn, takes the newest picture cropped to the view,
// draws the pointer overlays, composes the output picture, packs it (HDYC
// with the BT.709 kernel, or RGB32), wraps it in a frame of the runtime
// module, stamps it and hands it to the device framework's frame callback,
// paced by a rate timer so frames leave at the output rate whatever the
// window does. Sound comes from the audio inserter.
//
// A frame made in one turn is handed over at the start of the next. While
// no new frame can be made the last one is handed over again, as a new
// frame sharing its picture (eKFC_VideoRef) with the next number and time:
// frames already handed over are never changed.
//
// Threads: the framework's callers (serialised by the device lock), the
// pump (thread_), the X thread inside WindowCapture and the audio
// inserter's capture thread. Every wait of the pump ends when a stop sets
// stopEvent_; the X thread's replies are awaited with a time-out, so a stop
// never waits on a hung server longer than that.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include <audio/inserter.h>
#include <capture/compose.h>
#include <capture/session.h>
#include <devices/contract.h>
#include <runtime/average.h>
#include <runtime/thread.h>

#include "overlays.h"
#include "viewrects.h"

namespace caldre::capwin {

inline constexpr OLECHAR kDeviceName[] = u"Korvane Windows Graphics Capture";
inline constexpr OLECHAR kUpdateFrameError[] = u"KCaptureWindows::FinishKVFrame - UpdateFrame() ERROR";

class KCaptureWindows : public KCaptureBase<KCaptureWindows> {
 public:
  // Takes the window capture (one per device).
  explicit KCaptureWindows(std::unique_ptr<capture::WindowCapture> capture);
  ~KCaptureWindows() override;

  int Capture_IsBusy() override { return 0; }
  bool Capture_IsFormatSupported(const K_AUD_PROPS*) override { return true; }
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Capture_EnumFormats(AudioFormatList&) override { return true; }
  bool Capture_EnumFormats(VideoFormatList&) override { return false; }
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;

  capture::WindowCapture& WindowCaptureGet() { return *capture_; }
  // The millisecond clock of the overlay deadlines (timeGetTime; tests put
  // in their own).
  void ClockSet(DWORD (*clock)()) { clock_.store(clock ? clock : &timeGetTime); }
  // Turns made and frames handed over (for tests and diagnostics).
  uint64_t FramesMade() const { return framesMade_.load(); }
  // Turns in which nothing changed (the last frame served again).
  uint64_t IdleTurns() const { return idleTurns_.load(); }

  // Stamps a frame: start and end from the index and the rate, timecode,
  // eKFF_Break for index 0 or a pending "frame_break" (removed), eKFF_Live;
  // "frame_idx" becomes the index. 1 without a frame.
  static HRESULT FrameStamp(double rate, XMLParse::CoXMLNode* node, IKXFrame* frame, int64_t index);

 private:
  static unsigned __stdcall ThreadProc(void* self);
  void Pump();
  // One turn after the window is known: a new output picture, nothing new
  // (the last frame serves again), or no picture.
  enum class Turn { Failed, Made, Same };
  Turn PumpTurn(uint32_t window, bool haveLast);
  // What an output frame depends on besides the captured picture (its
  // format, the rate included: a frame served again keeps its format).
  struct TurnKey {
    RECT current;
    RECT window;
    int width, height;
    uint32_t fcc;
    double rate;
    int x, y, clicks;
    bool highlight, mouse;
    uint32_t cursorSerial;
    uint32_t background;
    std::u16string sampler;
    uint32_t highlightColour;
    bool showClicks;
    bool operator==(const TurnKey& o) const {
      return EqualRect(current, o.current) && EqualRect(window, o.window) && width == o.width && height == o.height &&
             fcc == o.fcc && rate == o.rate && x == o.x && y == o.y && clicks == o.clicks && highlight == o.highlight &&
             mouse == o.mouse && cursorSerial == o.cursorSerial && background == o.background && sampler == o.sampler &&
             highlightColour == o.highlightColour && showClicks == o.showClicks;
    }
    static bool EqualRect(const RECT& a, const RECT& b) {
      return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
  };
  HRESULT FinishKVFrame(IKXFrame* frame, KRateTimer* timer, int64_t* counter);
  HRESULT UpdateFrame(IKXFrame* frame);
  HRESULT MakeGpuFrame(IKXFactory* runtime, const K_AV_PROPS& format, const capture::Image& picture, IKXFrame** out);
  HRESULT MakeFrame(const capture::Image& picture, IKXFrame** out);
  void OverlaysDraw(uint32_t window);
  void PointerUpdate();
  // Waits ms unless a stop comes first; true when stopping.
  bool PumpSleep(DWORD ms);
  void Signal();
  XMLParse::XMLNodePtr Node() { return CapturePropsGet(); }
  void AudioRestart(const std::u16string& name);
  std::u16string AudioDeviceResolve(std::u16string name);
  void DeadlinesFromProps();

  std::unique_ptr<capture::WindowCapture> capture_;
  CSimpleThreadBase<KCaptureWindows> thread_;
  HANDLE stopEvent_ = nullptr;  // manual reset: set by a stop, ends the pump's waits

  // Set by the start (device lock), read by the pump.
  K_VID_PROPS requested_{};
  std::atomic<uint32_t> mouseDeadline_{0};
  std::atomic<uint32_t> highlightDeadline_{0};
  std::atomic<bool> audioEnabled_{true};
  std::atomic<bool> noSignal_{false};
  std::atomic<DWORD (*)()> clock_{&timeGetTime};

  // The audio inserter (its holder's lock guards the pointer).
  SRWLOCK audioLock_;
  CComPtr<KAudioInserter> audio_;
  K_AUD_PROPS audioFormat_{};

  // The pump's own state.
  CaptureViewRects view_;
  capture::Image area_;
  capture::Image output_;
  capture::Composer composer_;
  capture::CursorImage cursor_;
  bool haveCursor_ = false;
  OverlayPictures pictures_;
  int clickCounter_ = 0;
  int lastX_ = 0, lastY_ = 0;
  uint64_t seen_ = 0;
  bool handed_ = false;  // the last frame was handed over already
  std::atomic<uint64_t> framesMade_{0};
  std::atomic<uint64_t> idleTurns_{0};
  TurnKey lastKey_{};
};

}  // namespace caldre::capwin
