// Timecode text: writing and reading SMPTE-style timecodes, converting them
// to and from frame numbers with drop-frame counting, and the timecode of a
// time of day. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include <typelib/types.h>

// Flag bits beyond the type library's enumerators.
inline constexpr uint32_t kTimecodeUserBits = 0x4000;    // nExtraCounter holds user bits
inline constexpr uint32_t kTimecodeFromTime = 0x10000;   // made from the frame time
inline constexpr uint32_t kTimecodeFromClock = 0x20000;  // made from the system clock

inline constexpr size_t kTimecodeTextSize = 32;

// "hh:mm:ss:ff" (";" before the frames for drop frame); mode 1 always adds
// the field suffix ".n", -1 when the flags carry a field number.
OLECHAR* TimecodeToString(const K_TIMECODE& tc, OLECHAR* buffer, int mode);
// A diagnostic line: "10:00:00:00 (900000) 25NDF TIME ", "NULL", "no".
std::u16string TimecodeDescribe(const K_TIMECODE* tc);
// Frame number at `rate` frames per second (0: from the flags, else 30);
// dropFrame < 0 takes it from the flags. -1 for a null or invalid timecode.
int32_t TimecodeToFrames(const K_TIMECODE* tc, double rate, int dropFrame);
int32_t TimecodeToFramesAtPeriod(const K_TIMECODE* tc, int64_t period, int dropFrame);
// The base rate (24, 25 or 30) of the flags; 0 when none is set.
int TimecodeRateFromFlags(uint32_t flags);
// The timecode of frame number `frames` at the base rate of the flags.
K_TIMECODE TimecodeFromFrames(int64_t frames, double rate, bool dropFrame);
// Reads "10:00:00:00", "10:00:00;00" (drop frame), "1h30m", "10080000",
// "12:00:00:00.1" (second frame of a pair). dropFrame < 0 detects it.
K_TIMECODE TimecodeFromString(const OLECHAR* text, double rate, int dropFrame);
K_TIMECODE TimecodeFromStringAtPeriod(const OLECHAR* text, int64_t period, int dropFrame);
// Time in 100-ns units of a timecode text at a rate; -1 for null text.
int64_t TimecodeTextToTime(const OLECHAR* text, double rate, int dropFrame);
// The timecode of a time of day (null: the local time now) at a frame
// period; nExtraCounter holds its frame number.
K_TIMECODE TimecodeFromTime(const SYSTEMTIME* time, int64_t period, int dropFrame);

// --- Per-frame timecode policy --------------------------------------------

namespace XMLParse {
class CoXMLNode;
}

// The counters of one file source: the frame number the next frame gets and
// the one media time 0 maps to; both -1 after a reset.
struct TimecodeState {
  int32_t tcBase = -1;
  int32_t tcNext = -1;
  void Reset() { tcBase = tcNext = -1; }
};

// The policy on a frame time: "timecode.time_sync" (0 keep, 1 counter from
// the time of day, 2 time of day plus media time, 3+ system clock),
// "timecode.drop_frame", "timecode.restart" (one-shot, removed),
// "timecode.offset" ("-" subtracts, "+" keeps hours past 24). `period` in
// 100-ns units; `now` the time of day to use (null: the local time now).
// Returns the mode, with 4 ORed in when an offset was applied; `write`
// tells whether the time should be written back to the frame.
int TimecodeFillerCompute(TimecodeState& state, K_TIME& time, int64_t period, bool live, XMLParse::CoXMLNode* node,
                          const SYSTEMTIME* now, bool* write);
// The same on a frame (its IKXFrame time read and written back); -1 when
// the frame or the node is missing.
int FrameTimecodeApply(TimecodeState& state, IUnknown* frame, XMLParse::CoXMLNode* node);
inline int TimecodeFillerApply(TimecodeState& state, IUnknown* frame, XMLParse::CoXMLNode* node) {
  return FrameTimecodeApply(state, frame, node);
}
