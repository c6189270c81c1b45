// The output format and the view of the window capture: which video format
// the capture device delivers (from its properties, or the format a start
// asked for) and which part of the captured window fills the output frame.
// The view starts as the whole window, is widened or heightened to the
// output's aspect when "capture.aspect_ratio" asks for it, and follows a
// resized window smoothly ("capture.focus_change_speed" of the remaining
// distance per turn, at least one pixel). Also the small text rules of the
// device's properties: the overlay deadlines and the window handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include <proptree/xmlnode.h>
#include <typelib/types.h>

namespace caldre::capwin {

// The view state of one capture device, zeroed at every start.
struct CaptureViewRects {
  RECT current{};    // shown in the output frame (window pixels)
  RECT target{};     // where the current rectangle is moving
  RECT area{};       // handed to the compose step; the source rectangle
  RECT source{};     // (0, 0, picture width, picture height)
  int64_t captureTime = 0;  // FILETIME of the picture
  double outputRate = 0;
};

// The output format the properties ask for: "capture.frame_size" ("screen":
// the size of `screen`, "area": of `area`, else "<w>x<h>" with w 200..7680
// and h 150..4800, else 1920 x 1080), "capture.memory_format" ("HDYC", else
// RGB32), "capture.fps_limit" (2.0 .. 60.0, else 30.0), completed; custom,
// progressive, aspect reduced from the size.
K_VID_PROPS OutputFormatFromProps(XMLParse::CoXMLNode* node, const RECT& area, const RECT& screen);

// Whether a requested format is usable (not disabled, and a standard format
// or width, height and pixel format).
bool RequestedFormatUsable(const K_VID_PROPS& v);

// One step of the current rectangle toward the target: speed (0.1 .. 1.0)
// of each side's distance, at least one pixel, never past the target.
void FocusStep(float speed, RECT* current, const RECT& target);

// One turn's view: target and area become the source (set by the caller),
// the output format is worked out (the requested one wins when usable, with
// the computed pixel format), the target is widened to the aspect
// ("keep"/"frame") and the current rectangle moves toward it. The format is
// written to *format.
void ViewRectsUpdate(XMLParse::CoXMLNode* node, const K_VID_PROPS& requested, CaptureViewRects* view,
                     K_VID_PROPS* format);

// The overlay deadline of "capture.show_mouse" and "capture.highlight_mouse"
// at time `now` (ms): "show" always (0xFFFFFFFF), "hide" never (0),
// "hide_inactive(n)" now + n, anything else always. Any case.
uint32_t DeadlineFromText(std::u16string_view text, uint32_t now);

// "capture.follow_window_by_handle" as a window: a signed number whose base
// follows its prefix ("0x" hexadecimal, a leading 0 octal, else decimal),
// read up to the first character that does not fit; "none" gives 0.
int64_t WindowHandleParse(std::u16string_view text);

}  // namespace caldre::capwin
