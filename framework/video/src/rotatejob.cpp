#include "video/rotatejob.h"

namespace video {

RotateJob::~RotateJob() {
  if (done) CloseHandle(done);
}

bool RotateJob::DoneEventCreate() {
  if (!done) done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return done != nullptr;
}

namespace {

// The quarter turn of the intermediate plane (line step `step`) into the
// destination (line step `destinationStep`).
void Turn(const RotateJob& j, const uint8_t* from, int32_t step, int32_t destinationStep) {
  const int32_t iw = j.intermediateSize.width, ih = j.intermediateSize.height;
  if (j.plus90)
    PlaneRotate(from, j.intermediateSize, step, j.rotateSourceRect, j.destination, destinationStep, j.destinationRect,
                90.0, 0.0, iw, j.rotateCode);
  else
    PlaneRotate(from, j.intermediateSize, step, j.rotateSourceRect, j.destination, destinationStep, j.destinationRect,
                -90.0, ih, 0.0, j.rotateCode);
}

void Resize(const RotateJob& j, int32_t step) {
  const double fx = static_cast<double>(j.intermediateSize.width) / j.sourceSize.width;
  const double fy = static_cast<double>(j.intermediateSize.height) / j.sourceSize.height;
  PlaneResize(j.source, j.sourceSize, j.sourceStep, j.resizeSourceRect, j.intermediate, step, j.intermediateSize, fx,
              fy, j.resizeCode, nullptr);
}

}  // namespace

DWORD WINAPI RotateJobRun(LPVOID context) {
  auto* j = static_cast<RotateJob*>(context);
  Resize(*j, j->intermediateSize.width);
  Turn(*j, j->intermediate, j->intermediateSize.width, j->intermediateSize.height);
  if (j->done) SetEvent(j->done);
  return 0;
}

DWORD WINAPI RotateFieldJobRun(LPVOID context) {
  auto* j = static_cast<RotateJob*>(context);
  const uint8_t* from = j->source;
  if (j->resize) {
    Resize(*j, 2 * j->intermediateSize.width);
    from = j->intermediate;
  }
  Turn(*j, from, 2 * j->intermediateSize.width, 2 * j->intermediateSize.height);
  if (j->done) SetEvent(j->done);
  return 0;
}

}  // namespace video
