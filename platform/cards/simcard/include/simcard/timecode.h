// Frame numbers and timecodes as the simulated cards carry them.
//
// This is the card core's own arithmetic, written apart from the device
// framework's so that a test can hold one against the other: a generator
// stamps every frame with TimecodeFromFrames(start + n, rate, drop) and a
// checker reads it back. The rules (the same ones the engine documents for
// its frame counters):
//   * a negative count gives only the flag eKTCF_Invalid;
//   * r = rate rounded half away from zero; drop frame is kept only when r is
//     30 or 60 and r - rate >= 0.005 (29.97 and 59.94, never 30.0);
//   * rates above 45 count frame pairs: 0x100 (even count) or 0x300 (odd
//     count) is set and r and the count are halved; an r still above 45 takes
//     the rate flag of r / 2 plus 0x100;
//   * rate flags 24 -> 0x10, 25 -> 0x20, 30 -> 0x40, plus 0x1 with drop frame;
//   * r = 0 counts at 30 (without a rate flag);
//   * drop frame skips frame numbers 0 and 1 at every minute but each tenth.
// nExtraCounter holds the count as given.
#pragma once

#include <cstdint>

#include <typelib/types.h>

namespace simcard {

K_TIMECODE TimecodeFromFrames(int64_t count, double rate, bool dropFrame);

// The running frame count of a timecode at `rate` (the inverse of the above
// for counts it produced); -1 for an invalid timecode.
int64_t TimecodeToFrames(const K_TIMECODE& tc, double rate);

// SMPTE ST 12-1 time address as the 64-bit word of the LTC and VITC bit
// layout (user bits 0): frame units 0-3, tens 8-9, drop flag 10, second units
// 16-19, tens 24-26, minute units 32-35, tens 40-42, hour units 48-51,
// tens 56-57.
uint64_t TimecodeToSt12Word(const K_TIMECODE& tc);
// Hours, minutes, seconds, frames and the drop flag of such a word (other
// fields of the result 0).
K_TIMECODE TimecodeFromSt12Word(uint64_t word);

// "hh:mm:ss:ff" (";" before the frames with drop frame), "invalid".
void TimecodeText(const K_TIMECODE& tc, char* buffer, int capacity);

// Time address equality (hours, minutes, seconds, frames, drop flag).
bool TimecodeSameAddress(const K_TIMECODE& a, const K_TIMECODE& b);

}  // namespace simcard
