// Snapping measured frame durations to the exact durations of standard rates.
#pragma once

#include <cstdint>

#include <typelib/types.h>

// When `duration` (100-ns units) lies in the window of a standard frame rate
// (60, 59.94, 50, 30, 29.97, 25, 24, 23.976 frames per second), rewrites it
// to that rate's rounded duration and returns the exact one (333,690 gives
// 333,666.67 and becomes 333,667); otherwise returns it unchanged. `matched`
// (optional) tells whether a window matched.
double FrameTimeSnap(int64_t& duration, bool* matched = nullptr);

// ---------------------------------------------------------------------------
// Rates and frame periods (100-ns units; rates in frames per second)
// ---------------------------------------------------------------------------

// round(1e7 / |rate|) (half up on the magnitude), or `defaultPeriod` for
// rate 0, a rate that is not finite, or one so small that the period would
// pass 2^60 (callers add and multiply periods); then snapped
// (FrameTimeSnap). 25 -> 400000, 29.97 -> 333667.
int64_t FrameTimeFromRate(double rate, int64_t defaultPeriod);
// 1e7 / rate (the default for rates not above 0); the exact standard period
// when that, rounded, snaps (59.94 -> 166833.333...), else unrounded.
double FramePeriodFromRate(double rate, double defaultPeriod);
// 1e7 / |period| (the snapped exact period when `snap`); the default for 0.
double FrameRateFromPeriod(int64_t period, bool snap, double defaultRate);
// The period of a frame of the format (a field's when `perField` and the
// format is interlaced); the default for no format or no rate.
double VideoPropsFramePeriod(const K_VID_PROPS* props, bool perField, double defaultPeriod);
// The period of an object's output frames from one of its frames: the video
// rate, else its time span, else its audio length, snapped; else the default
// rate, else 25 frames per second. The matching rate through `rateOut`.
double ObjectFramePeriodGet(IUnknown* frame, double* rateOut, double defaultRate);
// Timecode rate flags of an integer rate (256 for double rates above 45,
// then 16, 32 or 64 for 24, 25, 30, and 1 for drop frame at 30), OR-ed into
// `flagsInOut` when given.
UINT32 TimecodeFlagsFromRate(INT32 fps, bool dropFrame, UINT32* flagsInOut);
inline UINT32 TimecodeRateFlagsSet(INT32 fps, bool dropFrame, UINT32* flags) { return TimecodeFlagsFromRate(fps, dropFrame, flags); }
inline UINT32 TimecodeRateFlags(INT32 fps, bool dropFrame, UINT32* flags) { return TimecodeFlagsFromRate(fps, dropFrame, flags); }
// 20 log10 of a linear amplitude ratio.
double GainToDb(double ratio);
// A period strictly inside 417000..417200, 333660..333670 or 166830..166840
// becomes the exact 1000/1001 period; returned too.
double FramePeriodExactNtsc(double& period);
