// Snapping measured frame durations to the exact durations of standard rates.
#pragma once

#include <cstdint>

// When `duration` (100-ns units) lies in the window of a standard frame rate
// (60, 59.94, 50, 30, 29.97, 25, 24, 23.976 frames per second), rewrites it
// to that rate's rounded duration and returns the exact one (333,690 gives
// 333,666.67 and becomes 333,667); otherwise returns it unchanged. `matched`
// (optional) tells whether a window matched.
double FrameTimeSnap(int64_t& duration, bool* matched = nullptr);
