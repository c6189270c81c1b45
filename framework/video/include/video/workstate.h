// Small working records of the image code and the resets that return them
// to their start state: an image memory block, the planar conversion
// context, and the two-worker frame job (flip, mirror) with its wait.
#pragma once

#include <cstdint>

#include <atlbase.h>
#include <typelib/frames.h>
#include <windows.h>

// A block of image memory: where the pixels are (inside the owned block or
// elsewhere), four sizes (width, height, line step, bytes), one signed value
// and the block the record owns (aligned, from ImageBlockAlloc).
struct ImageBlock {
  BYTE* data = nullptr;
  uint32_t sizes[4] = {0, 0, 0, 0};
  int32_t value = 0;
  void* owned = nullptr;
  ImageBlock() = default;
  ~ImageBlock();
  ImageBlock(const ImageBlock&) = delete;
  ImageBlock& operator=(const ImageBlock&) = delete;
};
// The owned block of `bytes` (64-byte aligned; false when it cannot be had,
// the record unchanged); data points at its start.
bool ImageBlockAlloc(ImageBlock* block, size_t bytes);
// Address, sizes and value 0; the owned block freed and cleared.
void ImageBlockReset(ImageBlock* block);

// The planar conversion context: three plane pointers and 25 parameters,
// 160 bytes; the last three parameters are the fill values of the planes.
struct PlanarContext {
  BYTE* planes[3];
  int32_t parameters[25];
  int32_t padding;
};
static_assert(sizeof(PlanarContext) == 3 * sizeof(void*) + 26 * 4, "three pointers and 26 words (160 bytes on 64-bit)");
// All zero, then the fill values 16, 128, 128 (black in studio-range YUV).
void PlanarContextReset(PlanarContext* context);

// A frame operation cut in two halves run by two workers: each signals its
// own completion event and stores its own result.
struct HalfFrameJob {
  CComAutoCriticalSection lock;
  CComPtr<IUnknown> input;    // the frame being worked on; null: no job
  HANDLE done[2] = {nullptr, nullptr};  // manual reset
  HRESULT result[2] = {S_OK, S_OK};
  CComPtr<IUnknown> output;
  HalfFrameJob();
  ~HalfFrameJob();
  HalfFrameJob(const HalfFrameJob&) = delete;
  HalfFrameJob& operator=(const HalfFrameJob&) = delete;
};
// Waits for both halves up to `ms`: HRESULT_FROM_WIN32(ERROR_EMPTY) without
// a job (at once, whatever the time-out), HRESULT_FROM_WIN32(ERROR_TIMEOUT)
// when they did not both end; else the input is let go and the first
// worker's failure, the second's, or S_OK with the output (referenced) in
// *frame when it is given.
HRESULT HalfJobsWait(HalfFrameJob* job, DWORD ms, IUnknown** frame);
