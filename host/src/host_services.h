// What the command server needs from the program around it (the main window
// on the GUI thread, the command line). Every call returns at once: nothing
// here blocks a connection thread on a dialog.
#pragma once

#include <string>

namespace caldre::host {

class HostServices {
 public:
  virtual ~HostServices() = default;
  // True from the beginning of start-up until the server and the module-folder
  // object exist.
  virtual bool IsStarting() const = 0;
  // Hands the close of the main window (and with it shut-down) to the GUI thread.
  virtual void RequestClose() = 0;
  // The command handler's error box: shown by the GUI thread unless the
  // command line holds "silent"; the caller does not wait for it.
  virtual void ShowErrorBox(const std::string& message) = 0;
  // The timing routine's result box (caption: the application title); the
  // caller does not wait for it. Under "-silent" the result is logged instead.
  virtual void ShowTimingResult(const std::string& text) = 0;
};

}  // namespace caldre::host
