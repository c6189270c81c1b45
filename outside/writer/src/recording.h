// One recording: the frames a writer takes from its source, written to one
// file on a thread of its own. Frames wait in a bounded queue: a frame that
// must not wait (live or network, eKFF_Live / eKFF_Net) is dropped and
// counted when the queue is full; any other frame waits for room, so a
// source that lets its receiver pace it loses nothing.
//
// The thread writes the header when the first frame with a picture or sound
// arrives (the streams follow that frame and the plan), then for each
// frame: the plug-in run, its place on the output time line (frame times;
// a break continues where the last frame ended; gaps keep their length up to
// 10 s, longer jumps continue like breaks), its picture converted by
// framework/video into the layout the encoder takes at the chosen size and
// field order and written into every output period whose middle its span
// holds (so rates convert by repeating or leaving pictures, and a gap
// repeats the last picture), its sound placed by its time (a difference of
// more than 100 ms from where the sound stands is filled with silence or
// cut). At the end the last picture is repeated to the time line's end and
// the sound filled up to it, then the encoders are drained and the trailer
// written.
//
// Locks: the queue lock guards the queue and the flags; the thread alone
// touches the output and the converter; the figures are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <atlbase.h>

#include <ffmpeg/output.h>
#include <transport/common.h>
#include <typelib/internal.h>
#include <typelib/types.h>
#include <video/framegeometry.h>

#include "config.h"

namespace writer {

// What the writer decided at the start.
struct RecordingPlan {
  std::string container, videoCodec, audioCodec;  // an empty codec: no such stream
  Pairs videoOptions, audioOptions;
  int width = 0, height = 0;  // "size" (0: none)
  K_VID_PROPS video{};        // the eKFT_Convert format (unset: the source's own)
  K_AUD_PROPS audio{};
};

struct RecordingFigures {
  int64_t frames = 0;   // pictures written
  int64_t samples = 0;  // audio samples written (the stream's rate)
  int64_t bytes = 0;    // bytes in the file
  int64_t drops = 0;    // frames dropped at the full queue
  double seconds = 0;   // of video written (of audio without video)
};

class Recording : public std::enable_shared_from_this<Recording> {
 public:
  // The plug-in run: `out` receives the frame to write.
  using PluginRun = std::function<HRESULT(IKFrame_I* in, IKFrame_I** out)>;
  // What the thread reports: ("error", text) and ("stop", "") once the file
  // is closed (after an error too). Both functions are released when the
  // thread ends (they may hold the writer).
  using Report = std::function<void(const char* event, const std::string& text)>;

  static constexpr size_t kQueueFrames = 25;

  Recording(std::unique_ptr<caldre::ffmpeg::Output> output, RecordingPlan plan, PluginRun plugins, Report report);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The thread keeps the recording alive until it ends (a client may drop
  // the writer's reference from an event the thread fires). Made by
  // std::make_shared.
  HRESULT Start();
  // A frame from the source (the delivery thread). S_OK taken or dropped;
  // HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA) once the recording takes no more.
  HRESULT Put(IKFrame_I* frame);
  // The source ended: what is queued is written, then the file is closed.
  void End();
  // Takes nothing more, writes what is queued, closes the file and waits
  // for the thread (from the thread itself it does not wait).
  void Close();
  // The file is closed (or was never written).
  bool Done() const { return done_.load(std::memory_order_acquire); }
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  RecordingFigures Figures() const;

 private:
  void Main();
  HRESULT Take(IKFrame_I* frame, std::string* error);
  HRESULT Setup(const K_AV_PROPS& props, bool picture, bool sound, std::string* error);
  HRESULT PictureConvert(IKFrame_I* frame, IKFrame_I** out, std::string* error);
  HRESULT PictureWrite(IKFrame_I* picture, int64_t slot, std::string* error);
  HRESULT SoundWrite(const K_AUD_PROPS& a, const uint8_t* data, int bytes, int64_t at, std::string* error);
  HRESULT Complete(std::string* error);
  int64_t SlotMiddle(int64_t n) const;

  std::unique_ptr<caldre::ffmpeg::Output> output_;
  RecordingPlan plan_;
  PluginRun plugins_;
  Report report_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<CComPtr<IKFrame_I>> queue_;
  bool closing_ = false, ended_ = false;
  std::thread thread_;
  std::atomic<bool> done_{false}, failed_{false};

  // The thread's own.
  bool begun_ = false;
  bool timed_ = false;
  int64_t shift_ = 0;    // output time = frame time + shift
  int64_t lineEnd_ = 0;  // the output time line's end so far
  int64_t slot_ = 0;     // the next output picture
  AVRational rate_{25, 1};
  K_VID_PROPS target_{};  // the converted picture's format
  CComPtr<IKFrame_I> last_;  // the last converted picture
  double soundAt_ = 0;       // samples of the stream's rate placed so far
  std::vector<uint8_t> widened_;
  video::RatePictureConverter converter_;

  std::atomic<int64_t> frames_{0}, samples_{0}, drops_{0}, bytes_{0};
  std::atomic<double> videoRate_{0};
  std::atomic<int> audioRate_{0};
};

}  // namespace writer
