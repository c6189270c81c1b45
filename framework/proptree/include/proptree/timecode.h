// Timecode text: writing and reading SMPTE-style timecodes, converting them
// to and from frame numbers with drop-frame counting, and the timecode of a
// time of day. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include <runtime/autoobj.h>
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

// --- Frame counts, times and dates ----------------------------------------
//
// The counting rule of the file sources, items and devices (one body each;
// tests/support/timecode_cases.h holds every implementation to the same
// table).

// The timecode of frame `count` at `rate`: a negative count gives only the
// invalid flag (0x80000000). nExtraCounter holds the count. Drop frame is
// used only when asked, at 30 or 60 frames and a rate at least 0.005 below
// them. Rates above 45 count frame pairs (0x100 for the first frame of a
// pair, 0x300 for the second). Rate flags 24 -> 0x10, 25 -> 0x20, 30 -> 0x40
// (+1 for drop frame); a rate of 0 counts at 30 without a flag.
K_TIMECODE FramesToTimecode(int64_t count, double rate, bool dropFrame);
// The same at the rate of a frame duration (100-ns units); a duration that
// is not positive counts at 30.
K_TIMECODE FramesToTimecodeByDuration(int64_t count, int64_t duration, bool dropFrame);
// The base rate of the flags (30, 25, 24 or 0), under its counting name.
inline int TimecodeFlagsRate(uint32_t flags) { return TimecodeRateFromFlags(flags); }
// Recounts a timecode at `rate` (0 or less: the rate of its flags, else 30):
// its frame count at that rate (drop frame from its flags) written again
// with the rule of FramesToTimecode. An invalid timecode stays as it is.
void TimecodeNormalize(K_TIMECODE* tc, double rate);
// The time in 100-ns units of a timecode at `rate` (the frame count of
// TimecodeToFrames; rates above 45 count fields). dropMode < 0 takes drop
// frame from the flags, 0 never, > 0 always at 30. -1 for a null or invalid
// timecode.
int64_t TimecodeToTime(const K_TIMECODE* tc, double rate, int dropMode);
// A date and time record as a file time (100-ns units since 1601), read as
// local wall-clock time with no zone shift. Year, month and day all 0: a
// time of day (the units since midnight); otherwise a day, month or year of
// 0 is taken from today's local date. -1 for a record no calendar holds.
int64_t DateTimeToFileTime(const K_DATETIME& dt);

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

// The timecode filler as a counted object of its own (where a holder keeps
// it beside other objects): answers IUnknown only.
class KTCFiller : public AutoObjBase<KTCFiller>, public TimecodeState {};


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
