// Frame numbers and timecodes as the simulated cards carry them.
//
// This is the card core's own arithmetic, written apart from the device
// framework's so that a test can hold one against the other: a generator
// stamps every frame with TimecodeFromFrames(start + n, rate, drop) and a
// checker reads it back. The rules (the same ones the engine documents for
// its frame counters):
//   * a negative count gives only the flag kTimecodeInvalid;
//   * r = rate rounded half away from zero; drop frame is kept only when r is
//     30 or 60 and r - rate >= 0.005 (29.97 and 59.94, never 30.0);
//   * rates above 45 count frame pairs: kTimecodeFramePair (even count) or
//     kTimecodeFramePair | kTimecodeSecondOfPair (odd count) is set and r and
//     the count are halved; an r still above 45 takes the rate flag of r / 2
//     plus kTimecodeFramePair;
//   * rate flags 24 -> 0x10, 25 -> 0x20, 30 -> 0x40, plus 0x1 with drop frame;
//   * r = 0 counts at 30 (without a rate flag);
//   * drop frame skips frame numbers 0 and 1 at every minute but each tenth.
// `count` holds the count as given.
#pragma once

#include <cstdint>

namespace simcard {

// A timecode as the cards carry it: the engine's K_TIMECODE field for field,
// with the same flag bits, so a card plug-in takes it over as it is. The card
// core keeps its own copy because it sits below the type library (a test
// holds the two together).
struct Timecode {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t frames = 0;
  int32_t flags = 0;  // kTimecode* below
  int32_t count = 0;  // the running frame count
};

inline constexpr int32_t kTimecodeDropFrame = 0x1;
inline constexpr int32_t kTimecodeRate24 = 0x10;
inline constexpr int32_t kTimecodeRate25 = 0x20;
inline constexpr int32_t kTimecodeRate30 = 0x40;
inline constexpr int32_t kTimecodeFramePair = 0x100;     // one frame of a pair at double rate
inline constexpr int32_t kTimecodeSecondOfPair = 0x200;  // with kTimecodeFramePair: the second one
inline constexpr int32_t kTimecodeInvalid = INT32_MIN;

Timecode TimecodeFromFrames(int64_t count, double rate, bool dropFrame);

// The running frame count of a timecode at `rate` (the inverse of the above
// for counts it produced); -1 for an invalid timecode.
int64_t TimecodeToFrames(const Timecode& tc, double rate);

// SMPTE ST 12-1 time address as the 64-bit word of the LTC and VITC bit
// layout (user bits 0): frame units 0-3, tens 8-9, drop flag 10, second units
// 16-19, tens 24-26, minute units 32-35, tens 40-42, hour units 48-51,
// tens 56-57.
uint64_t TimecodeToSt12Word(const Timecode& tc);
// Hours, minutes, seconds, frames and the drop flag of such a word (other
// fields of the result 0).
Timecode TimecodeFromSt12Word(uint64_t word);

// "hh:mm:ss:ff" (";" before the frames with drop frame), "invalid".
void TimecodeText(const Timecode& tc, char* buffer, int capacity);

// Time address equality (hours, minutes, seconds, frames, drop flag).
bool TimecodeSameAddress(const Timecode& a, const Timecode& b);

}  // namespace simcard
