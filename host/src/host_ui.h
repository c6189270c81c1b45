// What start-up, the command server and the module-folder helpers ask of the
// program's GUI thread. The Qt side implements it (app/ui.h); the host's
// parts below the program see only this.
#pragma once

#include <string>

namespace caldre::host {

// The host's own box (tool window, one "Close" button, 8 pixels from the
// right and 40 from the bottom edge of the screen) or the system's standard
// message box ("OK", where the system puts a new window).
enum class BoxStyle { kTool, kStandard };

// Every call returns at once; the GUI thread does the work later.
class HostUi {
 public:
  virtual ~HostUi() = default;
  virtual void PostClose() = 0;
  virtual void ShowErrorBox(const std::string& message) = 0;
  virtual void ShowMessage(const std::string& caption, const std::string& text, BoxStyle style) = 0;
  // False where no one can see a window (no display: Qt's offscreen
  // platform). Boxes are not made then; what they would say is in the log.
  virtual bool HasScreen() const = 0;
};

}  // namespace caldre::host
