// The plane jobs of the rotate-by-90 conversion: the conversion cuts a
// frame into jobs, queues them on the system thread pool, does the rest of
// the frame itself and waits for the jobs' done events. A job resizes its
// source region into the intermediate plane, then turns that a quarter into
// the destination; a field job does the same on every second line of the
// planes (the conversion hands it a field's doubled source step).
#pragma once

#include <cstdint>

#include <windows.h>

#include <ipp/image.h>

#include "video/resize.h"

namespace video {

struct RotateJob {
  const uint8_t* source = nullptr;
  uint8_t* intermediate = nullptr;
  uint8_t* destination = nullptr;
  ipp::ImgSize sourceSize{0, 0};
  ipp::ImgSize intermediateSize{0, 0};
  int32_t sourceStep = 0;
  ImgRect destinationRect{0, 0, 0, 0};   // of the rotation
  ImgRect resizeSourceRect{0, 0, 0, 0};  // of the resize
  ImgRect rotateSourceRect{0, 0, 0, 0};  // of the rotation
  bool plus90 = false;                   // set: +90 degrees, clear: -90
  bool resize = true;                    // field jobs: clear rotates the source itself
  int32_t resizeCode = 2;                // linear
  int32_t rotateCode = 1;                // nearest neighbour
  HANDLE done = nullptr;                 // manual reset, owned by the job

  RotateJob() = default;
  ~RotateJob();
  RotateJob(const RotateJob&) = delete;
  RotateJob& operator=(const RotateJob&) = delete;
  // Makes the job's done event (unsignalled); false when none could be made.
  bool DoneEventCreate();
};

// A progressive job; result 0. A job without a done event still runs.
DWORD WINAPI RotateJobRun(LPVOID job);
// One field of an interlaced plane; result 0.
DWORD WINAPI RotateFieldJobRun(LPVOID job);

}  // namespace video
