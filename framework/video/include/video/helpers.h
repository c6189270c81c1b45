// Small helpers other subsystems call: tests on video-format identifiers,
// the nearest-position resampling of fixed-size records, audio byte counts
// in padded containers and the wake of a worker thread.
#pragma once

#include <cstdint>

#include <windows.h>

#include <vector>

#include "runtime/mediahelpers.h"
#include "runtime/synchro.h"

struct IKFrame;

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

// The address of a frame's "IMGT" frame data (the tone of a still image's
// frames), 0 without a frame or without such data.
int64_t FrameImageTagGet(IKFrame* frame);

// Image tags of the file source object: entries of an interface (owned,
// released when the entry goes) and a 64-bit value, under the list's lock.
struct ImageTagEntry {
  IUnknown* item = nullptr;
  int64_t value = 0;
};
class ImageTagList {
 public:
  ImageTagList();
  ~ImageTagList();
  ImageTagList(const ImageTagList&) = delete;
  ImageTagList& operator=(const ImageTagList&) = delete;

  // Adds an entry (a reference of its own is taken).
  void Add(IUnknown* item, int64_t value);
  int Count() const;

  // Removes the side value "IMGT" of the frame (of the runtime object
  // without a frame); then index < 0 releases every entry (in index order)
  // and answers whether there were any; else, unless the frame carries
  // "IMGT" data, releases the entry at the index, the later ones moving
  // down. False for an index outside the list.
  bool Release(int index, IKFrame* frame);

 private:
  mutable CRITICAL_SECTION lock_;
  std::vector<ImageTagEntry> entries_;
};

}  // namespace video
