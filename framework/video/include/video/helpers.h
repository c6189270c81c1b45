// Small helpers other subsystems call: tests on video-format identifiers,
// the nearest-position resampling of fixed-size records, audio byte counts
// in padded containers and the wake of a worker thread.
#pragma once

#include <cstdint>

#include <windows.h>

#include "runtime/mediahelpers.h"

namespace video {

// The 3D flag bits of a video-format identifier (value AND 0x1600).
inline INT32 VideoFormat3DFlags(INT32 format) { return format & 0x1600; }
// True for 0..93 and the 3D identifiers the type library defines.
bool VideoFormatIsDefined(INT32 format);

// Copies `srcCount` records of `recordBytes` to `dstCount` records by
// nearest position: fewer records take every n-th; more place each source
// record at its proportional position with zero records between. Source
// and destination may be the same buffer.
// (The runtime's AudioFramesStretch.)
inline void ResampleRecords(const void* src, int32_t srcCount, void* dst, int32_t dstCount, int32_t recordBytes) {
  ::AudioFramesStretch(src, srcCount, dst, dstCount, recordBytes);
}
inline void AudioFramesStretch(const void* src, int32_t srcCount, void* dst, int32_t dstCount, int32_t frameBytes) {
  ::AudioFramesStretch(src, srcCount, dst, dstCount, frameBytes);
}

// Bytes of `bytes` of audio in padded containers (24-bit samples in 4 bytes)
// without the padding; other sample sizes unchanged.
int32_t AudioBytesUnpadded(int32_t bitsPerSample, int32_t bytes);

// Signals a worker thread's wake event without changing its run flag; true
// when the thread exists.
template <typename Thread>
bool WorkerThreadWake(Thread& thread) {
  return thread.ThreadStopSignal(nullptr, -1);
}

}  // namespace video
