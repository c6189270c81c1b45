// Frame count -> timecode cases that every implementation of the engine's
// frame-counter rule must meet: the simulated card core's generator and the
// device framework's FramesToTimecode. One table, so the two are held to the
// same expectations; each row notes what it pins down.
#pragma once

#include <cstdint>

namespace caldre::test {

struct TimecodeCase {
  int64_t count;
  double rate;
  bool dropAsked;
  int hours, minutes, seconds, frames;
  uint32_t flags;        // eTCFlags
  int32_t extraCounter;  // nExtraCounter
  const char* note;
};

inline constexpr TimecodeCase kTimecodeCases[] = {
    {-1, 25.0, false, 0, 0, 0, 0, 0x80000000u, 0, "negative count: only the invalid flag"},
    {0, 25.0, false, 0, 0, 0, 0, 0x20, 0, "first frame at 25"},
    {25, 25.0, false, 0, 0, 1, 0, 0x20, 25, "one second at 25"},
    {24, 24.0, false, 0, 0, 1, 0, 0x10, 24, "rate flag 24"},
    {24, 23.976, true, 0, 0, 1, 0, 0x10, 24, "23.976 never drops"},
    {30, 30.0, true, 0, 0, 1, 0, 0x40, 30, "30.0 with drop asked counts without (30 - 30.0 < 0.005)"},
    {31, 0.0, false, 0, 0, 1, 1, 0x00, 31, "rate 0 counts at 30 without a rate flag"},
    {1799, 29.97, true, 0, 0, 59, 29, 0x41, 1799, "last frame of the first minute"},
    {1800, 29.97, true, 0, 1, 0, 2, 0x41, 1800, "minute 1 starts at frame 2"},
    {1801, 29.97, true, 0, 1, 0, 3, 0x41, 1801, "second frame of minute 1"},
    {3597, 29.97, true, 0, 1, 59, 29, 0x41, 3597, "last frame of minute 1"},
    {3598, 29.97, true, 0, 2, 0, 2, 0x41, 3598, "minute 2 starts at frame 2"},
    {17982, 29.97, true, 0, 10, 0, 0, 0x41, 17982, "every tenth minute keeps frames 0 and 1"},
    {1078920, 29.97, true, 10, 0, 0, 0, 0x41, 1078920, "ten hours of drop frame"},
    {101, 50.0, false, 0, 0, 2, 0, 0x320, 101, "odd count at 50: both field bits, rate 25"},
    {100, 50.0, false, 0, 0, 2, 0, 0x120, 100, "even count at 50"},
    {0, 59.94, true, 0, 0, 0, 0, 0x141, 0, "59.94 counts pairs with drop frame"},
    {1, 59.94, true, 0, 0, 0, 0, 0x341, 1, "second frame of the pair"},
    {35964, 59.94, true, 0, 10, 0, 0, 0x141, 35964, "ten minutes of 59.94"},
    {3, 100.0, false, 0, 0, 0, 1, 0x320, 3, "100 fps: pairs, then 0x100 and the flag of 25"},
};

}  // namespace caldre::test
