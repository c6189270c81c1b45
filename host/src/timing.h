// The timing routine: a measurement for engineers. It builds a scratch
// playlist with a still image, a command item and six copies of a large video
// file, moves the position, removes two items and reports the whole seconds
// each step took.
#pragma once

#include <functional>
#include <string>

#include "framework_binding.h"

namespace caldre::host {

// The two test files. Defaults lie under the engine's data folder; a settings
// file "timing.ini" there may name others (keys StillImage and Video).
struct TimingSettings {
  std::string stillImage;
  std::string video;
  static TimingSettings Load(const std::string& engineFolder);
};

// Runs the steps on `playlist`; `now` gives seconds on a monotonic clock.
// The result is one line per step (11 lines), each the rounded seconds
// followed by LF CR; a step whose call failed adds its error after the number.
std::string RunTimingSteps(ScratchPlaylist& playlist, const TimingSettings& files,
                           const std::function<double()>& now);

}  // namespace caldre::host
