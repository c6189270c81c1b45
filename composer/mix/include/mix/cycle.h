// The timing and bookkeeping of the composer's mix cycle, apart from GL:
// the picture and frame periods of an output format, the time line of the
// output frames (accumulated in double, rounded half away from zero, the
// break flag on the first frame after a format change only), the scene
// clock, the draw rate meter, the names of the stereo modes, and the
// read-back pipeline's bookkeeping of which picture (and which time) each
// download step delivers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include <typelib/types.h>

namespace mix {

// One field of 29.97 frames per second, and the frame of it: the periods of
// an output format without a rate (100-ns units).
inline constexpr double kDefaultPicturePeriod = 166777.77777;
inline constexpr double kDefaultFramePeriod = 333666.6666;

// The picture period: the field period of an interlaced format, else its
// frame period; kDefaultPicturePeriod without a usable rate.
double PicturePeriodGet(const K_VID_PROPS& format);
// The frame period (never halved); kDefaultFramePeriod without a usable rate.
double FramePeriodGet(const K_VID_PROPS& format);
// Whether the format is drawn as two fields, and which field is drawn
// first: for field 2 first {1, 0}, field 1 first {0, 1}; progressive -1.
bool FieldsGet(const K_VID_PROPS& format, int32_t* first, int32_t* second);

// The time line of the output frames. Next() gives the time of the next
// cycle: start = the accumulator rounded half away from zero, then the
// frame period is added and the stop is rounded the same way. A format that
// differs from the last one (or a first cycle) restarts the line at 0 with
// the break flag; every other cycle carries no flags.
class CycleTimeLine {
 public:
  K_TIME Next(const K_VID_PROPS& format, bool* restarted = nullptr);
  double FramePeriod() const { return framePeriod_; }

 private:
  K_VID_PROPS last_{};
  double framePeriod_ = 0;
  double accumulator_ = 0;
};

// (counter + offset) x picture period in seconds; 0 when negative.
double SceneTimeSeconds(int32_t counter, int32_t offset, double picturePeriod);

// Draw times (100-ns units), at most 1,000 kept, the oldest dropped first.
class DrawRateMeter {
 public:
  void Push(int64_t now);
  void Clear();
  // Frames per second over the last n + 1 samples (all with n <= 0 or when
  // fewer are held); 0 with fewer than 2 samples, -1 for an interval that
  // is not positive. The average interval (rounded) through intervalOut.
  double RateGet(int32_t n, int64_t* intervalOut = nullptr);
  size_t Count();

 private:
  std::mutex lock_;
  std::deque<int64_t> times_;
};

// "3D-HSbS", "3D-HTnB", "3D-SbS", "3D-TnB" for the stereo bits of a video
// format value (masked with 0x1600), else "".
const OLECHAR* Stereo3DModeName(int32_t videoFormat);

// The read-back pipeline's times: the picture in the staging framebuffer
// and the one whose read was started last, with the count of reads. The
// GL side (GLImageDownload) moves the pixels; this moves their times in the
// same steps, so a frame always carries the time of the picture it holds.
struct ReadBackTimes {
  int32_t reads = 0;
  bool staged = false;  // a picture was converted into the staging framebuffer
  K_TIME staging{};
  K_TIME pending{};
};

// The upload's time budget from the starts of the last cycles: each
// upload pushes its start; with n starts kept (at most 100, emptied when
// the picture period changes) the budget is n x period - (now - the
// oldest start), divided by 1.1 (rounded half away from zero) while the
// output's rate control holds the cycle to the output's pace. A cycle that
// runs on time so gets about one period; cycles that fell behind get less,
// down to none, and make up the lost time.
class UploadBudget {
 public:
  // The budget (100-ns units, negative when behind) of the upload starting
  // at `now` with the picture period (rounded half away from zero).
  int64_t Start(int64_t now, double picturePeriod, bool rateControl);
  void Clear();
  size_t Count() const { return starts_.size(); }

 private:
  std::deque<int64_t> starts_;
  int64_t period_ = 0;
};

// The format a stream's frames are timed against before the upload (the
// frame-rate conversion's output): the output format, taken as
// progressive at twice the rate when interlaced (each field is a picture),
// at 29.97 frames per second without a usable rate.
K_VID_PROPS UploadRateFormatGet(const K_VID_PROPS& output);

// "opengl.download_steps" read from the settings: clamped to 0..2, a value
// that is not a number gives the fallback.
int32_t DownloadStepsClamp(double value, int32_t fallback);

}  // namespace mix
