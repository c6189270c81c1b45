// The sink input: the input pins of the sink filter (CCoKSink) and the road
// of a sample into a frame for the filter's receiver.
//
// Pins: "Video" (stream 1) takes YUY2, UYVY, YVYU, HDYC, v210, r210, RGB24,
// RGB32 and ARGB32 (MJPG with "accept.mjpg"); the audio pins take integer
// PCM (tag 1 or 0xFFFE) with the same rate and sample size on every pin.
// Format blocks are read only as far as they reach: a block shorter than
// the record it must hold refuses the type.
//
// Samples: each becomes one frame (video: one copy of the picture; audio:
// one copy of the block) with repaired times, given to the receiver with the
// pin's name as channel. Audio times come from a sample counter of each pin
// (re-anchored by a new segment); in time-correction mode (live input with
// "video.correct-time") video is re-timed on the audio clock of the first
// connected audio pin. While the filter is paused a sample waits after its
// delivery until run, stop or a flush.
//
// SinkInputInstall sets these pins into every sink made after it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include <dshow.h>
#include <mmreg.h>
#include <typelib/frames.h>
#include <typelib/types.h>

// A video type as the sink sees it: pixel format (the subtype's first 32
// bits), visible width, height (sign kept for RGB), stride width in pixels.
struct SinkVideoDescription {
  UINT32 fcc = 0;
  INT32 width = 0;
  INT32 height = 0;
  INT32 stride = 0;
};

// The known-format table's row (0-14) of a VIDEOINFOHEADER(2) video type
// whose sizes fit the format's steps, with its description; -1 otherwise.
INT32 VideoTypeDescribe(const AM_MEDIA_TYPE* type, SinkVideoDescription* out);
// AvgTimePerFrame of a video type with a block of the VIDEOINFOHEADER
// family that holds it, else 0.
REFERENCE_TIME VideoAvgTimePerFrame(const AM_MEDIA_TYPE* type);
HRESULT VideoTypeValidate(const AM_MEDIA_TYPE* type);
// An audio type with a consistent WAVEFORMATEX of the given tag (1 or
// 0xFFFE); the format block must hold the record (and, for 0xFFFE, the
// extensible record).
HRESULT AudioTypeCheck(const AM_MEDIA_TYPE* type, WORD tag);
// The wave format of an audio type: the first 18 bytes (cbSize cleared) when
// the block holds them; false otherwise.
bool SinkWaveFormatRead(const AM_MEDIA_TYPE* type, WAVEFORMATEX* out);
// The type's video format; `shortest` (0 = none) caps the frame time.
HRESULT VidPropsFromMediaType(const AM_MEDIA_TYPE* type, K_VID_PROPS* props, REFERENCE_TIME shortest,
                              bool* changed);
HRESULT AudPropsFromMediaType(const AM_MEDIA_TYPE* type, K_AUD_PROPS* props);

// Maps a clock time onto the audio time line from the (clock, audio) points
// of the last `window` audio blocks. Points whose clock or audio time goes
// back are refused; a window with no clock span adds no ratio.
class AudioClockTracker {
 public:
  explicit AudioClockTracker(uint32_t window = 100) : m_window(window < 2 ? 2 : window) {}
  int AddPoint(int64_t clock, int64_t audio);
  int64_t ClockToAudio(int64_t clock);
  void Reset();
  size_t RatioCount();

 private:
  std::mutex m_lock;
  std::deque<std::pair<int64_t, int64_t>> m_points;
  std::deque<double> m_ratios;
  double m_sum = 0;
  uint32_t m_window;
};
// The same tracker where the graph reader estimates the sink's time rate,
// and where a live input keeps its pending store of clock points: one class.
using SinkRateEstimator = AudioClockTracker;

// What a media sample holds, checked against its own sizes.
struct SampleInfo {
  UINT16 valid = 0;
  REFERENCE_TIME start = 0, stop = 0;
  LONGLONG mediaStart = 0, mediaStop = 0;
  BOOL syncPoint = FALSE, preroll = FALSE, discontinuity = FALSE;
  DWORD typeFlags = 0;
  AM_MEDIA_TYPE* mediaType = nullptr;
  LONG actual = 0;
  BYTE* buffer = nullptr;
  LONG size = 0;
  DWORD streamId = 0;
  SampleInfo() = default;
  SampleInfo(const SampleInfo&) = delete;
  SampleInfo& operator=(const SampleInfo&) = delete;
  ~SampleInfo() { Clear(); }
  void Clear();
};
enum : UINT16 {
  kSampleStart = 0x1,
  kSampleStop = 0x2,
  kSampleMediaTimes = 0x4,
  kSampleSyncPoint = 0x10,
  kSamplePreroll = 0x20,
  kSampleDiscontinuity = 0x40,
  kSampleTypeFlags = 0x80,
  kSampleMediaType = 0x100,
  kSampleBuffer = 0x1000,
  kSampleActual = 0x2000,
  kSampleStreamId = 0x8000,
  kSampleAll = 0xFFFF,
};
// S_OK all asked parts read, S_FALSE some; E_FAIL none, or an actual length
// beyond the buffer (or negative).
HRESULT SampleInfoRead(SampleInfo* info, IMediaSample* sample, UINT16 mask);

// The A/V packer's output callback (user data: the sink filter): the frame
// to the bound receiver on the channel "Video"; S_OK whatever it answers.
HRESULT SinkFrameDeliver(void* user, IKXFrame* frame, int64_t value, const OLECHAR* text);

// Sets the sink input's pins and state changes into the sink filter.
void SinkInputInstall();
