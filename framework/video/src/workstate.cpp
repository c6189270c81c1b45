// The image code's small working records.
#include "video/workstate.h"

#include <cstdlib>
#include <cstring>

ImageBlock::~ImageBlock() { ImageBlockReset(this); }

bool ImageBlockAlloc(ImageBlock* block, size_t bytes) {
  if (!block || bytes == 0) return false;
  void* p = nullptr;
  if (posix_memalign(&p, 64, bytes) != 0 || !p) return false;
  ImageBlockReset(block);
  block->owned = p;
  block->data = static_cast<BYTE*>(p);
  return true;
}

void ImageBlockReset(ImageBlock* block) {
  if (!block) return;
  block->data = nullptr;
  for (uint32_t& s : block->sizes) s = 0;
  block->value = 0;
  std::free(block->owned);
  block->owned = nullptr;
}

void PlanarContextReset(PlanarContext* context) {
  if (!context) return;
  std::memset(context, 0, sizeof(*context));
  context->parameters[22] = 16;
  context->parameters[23] = 128;
  context->parameters[24] = 128;
}

HalfFrameJob::HalfFrameJob() {
  for (HANDLE& h : done) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HalfFrameJob::~HalfFrameJob() {
  for (HANDLE h : done)
    if (h) CloseHandle(h);
}

HRESULT HalfJobsWait(HalfFrameJob* job, DWORD ms, IUnknown** frame) {
  if (!job) return E_POINTER;
  {
    CComCritSecLock<CComAutoCriticalSection> lock(job->lock);
    if (!job->input) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  }
  // The workers may take the lock to store their results: not held here.
  const DWORD r = WaitForMultipleObjects(2, job->done, TRUE, ms);
  if (r == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  CComCritSecLock<CComAutoCriticalSection> lock(job->lock);
  job->input.Release();
  if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) return E_UNEXPECTED;
  if (FAILED(job->result[0])) return job->result[0];
  if (FAILED(job->result[1])) return job->result[1];
  if (frame) {
    *frame = job->output;
    if (*frame) (*frame)->AddRef();
  }
  return S_OK;
}
