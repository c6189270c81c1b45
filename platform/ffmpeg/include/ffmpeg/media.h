// The FFmpeg layer: media sources opened safely, their streams, packets,
// decoders, and a frame-exact reader of one video and one audio stream.
//
// Everything that blocks (open, probe, read, seek) runs under an interrupt
// callback with a deadline and an abort flag, so no call hangs longer than
// its wait. Sources are opened with a protocol whitelist ("file" for
// paths, the scheme's own protocols for "rtmp", "udp", "rtsp", "srt"; any
// other scheme is refused) and demuxers that open further resources
// (concat, HLS, DASH, image sequences) are refused.
//
// Times given to and from the reader are 100-ns units relative to the
// first frame of the source ("source time"). Results are HRESULTs:
//   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)  missing file
//   kUnknownFileType (0x80040240)              not media, empty, unreadable
//   kUnsupportedStream (0x80040265)            nothing decodable
//   E_ACCESSDENIED                             refused scheme or demuxer
//   HRESULT_FROM_WIN32(ERROR_TIMEOUT)          a wait ran out, dead URL
//   E_ABORT                                    Abort() was called
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace caldre::ffmpeg {

inline constexpr HRESULT kUnknownFileType = static_cast<HRESULT>(0x80040240);
inline constexpr HRESULT kUnsupportedStream = static_cast<HRESULT>(0x80040265);
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int kMaxChannels = 32;
// A decode given up for a newer request (Reader::CancelSet).
inline constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)

// ---------------------------------------------------------------------------
// Names and URLs
// ---------------------------------------------------------------------------

enum class SourceKind { Path, Network, Refused };

// The kind of a name and the protocols it may use: a path (no scheme, or
// "file:") uses "file"; "rtmp", "udp", "rtsp", "srt" (any case) their own;
// with `web`, "http" and "https" too (over "tcp" and "tls"); every other
// scheme is refused.
struct SourceClass {
  SourceKind kind = SourceKind::Refused;
  std::string protocols;
};
SourceClass SourceClassify(const std::string& name, bool web = false);

// Whether a demuxer (its short name list, "mov,mp4,...") is refused.
bool DemuxerRefused(const char* name);

// FFmpeg's error as an HRESULT (see above).
HRESULT ErrorToHresult(int averror);

// ---------------------------------------------------------------------------
// Timecodes as the source writes them (the arithmetic on them is the
// framework's: proptree/timecode.h)
// ---------------------------------------------------------------------------

// The fields of an MPEG-2 GOP header's 25-bit time code (drop 24, hours
// 19-23, minutes 13-18, marker 12, seconds 6-11, pictures 0-5).
struct GopTimecode {
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
  bool drop = false;
  bool valid = false;
};
GopTimecode GopTimecodeFromBits(uint32_t bits);

// The start timecode of a source: the container's "timecode" tag as text,
// or the first GOP header seen with the index of its picture (pictures
// since the first).
struct SourceTimecode {
  std::string text;
  GopTimecode gop;
  int64_t gopPicture = 0;
  bool Valid() const { return !text.empty() || gop.valid; }
};

// ---------------------------------------------------------------------------
// Input: one opened source
// ---------------------------------------------------------------------------

struct InputOptions {
  int64_t openWaitMs = 10000;  // 0: no limit
  int64_t readWaitMs = 3000;   // 0: no limit
  bool web = false;            // http and https names allowed (SourceClassify)
};

// Bytes read through our own I/O context (a graph's file source): Read gives
// up to `size` bytes at the current position (0 at the end, negative: an
// FFmpeg error); Seek takes whence SEEK_SET, SEEK_CUR, SEEK_END or
// AVSEEK_SIZE and answers the new position (or the size), negative on error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int Read(uint8_t* buf, int size) = 0;
  virtual int64_t Seek(int64_t offset, int whence) = 0;
};

class Input {
 public:
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  static HRESULT Open(const std::string& name, const InputOptions& options, std::unique_ptr<Input>* out);
  // A source read from `bytes` (the same probe and demuxer refusals as for
  // paths; `name` only hints the probe).
  static HRESULT OpenBytes(std::unique_ptr<ByteSource> bytes, const std::string& name, const InputOptions& options,
                           std::unique_ptr<Input>* out);

  AVFormatContext* Context() const { return ctx_; }
  bool Network() const { return network_; }
  const std::string& Name() const { return name_; }
  // Bytes of a file (0 for a stream).
  int64_t FileSize() const { return fileSize_; }
  // Streams of one kind in the order of the file; those of a program
  // (index into the programs) when the source has programs.
  std::vector<int> StreamsOf(AVMediaType type, int program) const;
  int ProgramCount() const;
  // The container's "timecode" tag (of the format, else of a stream);
  // empty when none.
  std::string ContainerTimecode() const;

  // One packet: S_OK, S_FALSE at the end, an error (a read cut by its wait:
  // ERROR_TIMEOUT).
  HRESULT Read(AVPacket* packet);
  // Seeks stream `stream` to the key frame at or before `ts` (its time base).
  HRESULT Seek(int stream, int64_t ts);
  // Back to the start of the source (its first byte where the container
  // allows byte seeks, else the stream's start time).
  HRESULT SeekStart(int stream);
  // Ends every wait at once (any thread); sticky.
  void Abort() { abort_.store(true, std::memory_order_release); }
  bool Aborted() const { return abort_.load(std::memory_order_acquire); }

 private:
  Input() = default;
  static int InterruptCallback(void* opaque);
  void DeadlineSet(int64_t waitMs);

  static int ByteRead(void* opaque, uint8_t* buf, int size);
  static int64_t ByteSeek(void* opaque, int64_t offset, int whence);
  HRESULT OpenDemuxer(const std::string& url, const AVInputFormat* format);

  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;  // ours for paths (probed before the demuxer)
  std::unique_ptr<ByteSource> bytes_;  // the reader of io_ when it is a byte source
  std::string name_;
  bool network_ = false;
  int64_t fileSize_ = 0;
  InputOptions options_;
  std::atomic<int64_t> deadline_{0};  // monotonic ns, 0: none
  std::atomic<bool> abort_{false};
};

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // threads: 0 automatic, 1 none, N.
  static HRESULT Create(const AVStream* stream, int threads, std::unique_ptr<Decoder>* out);
  // A decoder of a codec by name for single packets (MJPEG and the like).
  static HRESULT CreateByName(const char* codec, int width, int height, std::unique_ptr<Decoder>* out);
  AVCodecContext* Context() const { return ctx_; }
  // S_OK taken; S_FALSE full (receive first); an error. Null drains.
  HRESULT Send(const AVPacket* packet);
  // S_OK a frame; S_FALSE needs input; HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)
  // drained; an error.
  HRESULT Receive(AVFrame* frame);
  void Flush();

 private:
  Decoder() = default;
  AVCodecContext* ctx_ = nullptr;
};

// ---------------------------------------------------------------------------
// Reader: frame-exact video and the audio of any span
// ---------------------------------------------------------------------------

struct ReaderOptions {
  InputOptions input;
  int program = 0;     // index into the programs (ignored without programs)
  int videoTrack = 0;  // among the program's video streams; -1 none
  int audioTrack = 0;  // among its audio streams; -1 none
  int threads = 0;     // decoder threads (0 automatic)
  // Audio out: channels (0: the source's, at most 32), rate (0: the
  // source's), format (AV_SAMPLE_FMT_S16 or AV_SAMPLE_FMT_FLT; NONE: 16-bit
  // sources stay 16-bit, everything else float).
  int audioChannels = 0;
  int audioRate = 0;
  AVSampleFormat audioFormat = AV_SAMPLE_FMT_NONE;
  // Seconds of audio and packets held ahead at most.
  double bufferSeconds = 10.0;
};

struct ReaderStats {
  int64_t packets[4] = {};  // video, audio, data, subtitle
  int64_t bytes[4] = {};
  int64_t corrupt = 0;               // packets or frames the decoders refused
  int64_t dropped = 0;               // samples or packets dropped at a bound
  int64_t audioChannelsDropped = 0;  // channels beyond 32
  int64_t videoQueued = 0;           // video packets waiting (at the time of Stats())
  int64_t audioHeld = 0;             // decoded samples held ahead (likewise)
};

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  static HRESULT Open(const std::string& name, const ReaderOptions& options, std::unique_ptr<Reader>* out);

  Input& Source() { return *input_; }
  int VideoStream() const { return videoIndex_; }  // -1 none
  int AudioStream() const { return audioIndex_; }  // -1 none
  const AVStream* Video() const;
  const AVStream* Audio() const;
  // The video rate (frames per second; 25 without video or a known rate).
  AVRational VideoRate() const { return rate_; }
  // 10^7 / rate, rounded.
  int64_t FramePeriod() const;
  // Duration of the source (0 unknown).
  int64_t Duration() const { return duration_; }
  // The first decoded picture's pixel format (AV_PIX_FMT_NONE without video).
  AVPixelFormat PixelFormat() const { return pixfmt_; }
  // Field order of the first picture: 0 progressive, 1 top first, 2 bottom first.
  int FieldOrder() const { return fieldOrder_; }
  bool FullRange() const { return fullRange_; }
  // Audio out.
  int AudioChannels() const { return outChannels_; }
  int AudioRate() const { return outRate_; }
  AVSampleFormat AudioFormat() const { return outFormat_; }
  int AudioSampleBytes() const;  // one sample of all channels
  // Source channels before the 32-channel bound.
  int AudioSourceChannels() const { return srcChannels_; }
  // The start timecode: the container's tag, else the first GOP header's
  // (with `preferGop` the GOP's first, when one was seen).
  SourceTimecode StartTimecode(bool preferGop) const;
  // The counters and what is held now (call it on the reading thread).
  ReaderStats Stats() const;
  // Decodes up to `pictures` pictures looking for a GOP timecode, then
  // seeks back to the start (nothing when one is known).
  HRESULT GopTimecodeProbe(int pictures);

  // The next picture in display order (frame holds it until the next call)
  // and its source time; S_FALSE at the end.
  HRESULT VideoNext(AVFrame* frame, int64_t* start);
  // `count` samples from sample position `from` (source time x rate / 10^7)
  // interleaved into `dst`; what the source lacks is silence. *real
  // (optional): the samples that came from the source.
  HRESULT AudioRead(int64_t from, int64_t count, uint8_t* dst, int64_t* real);
  // Frame-exact seek: the next VideoNext gives the picture whose span
  // holds `time` (clamped to the source); audio reads start afresh.
  HRESULT Seek(int64_t time);
  // Whether the last VideoNext met the end.
  bool VideoEnded() const { return videoEnded_; }
  // Whether every sample of the source has been read (the input ended and
  // nothing is held).
  bool AudioExhausted() const { return inputEnded_ && audioEnded_ && fifo_.size() == fifoHead_; }
  void Abort() { input_->Abort(); }
  // A flag that, once set, makes a VideoNext in progress give up between
  // packets with kCancelled (a newer seek is waiting); the caller clears it.
  void CancelSet(const std::atomic<bool>* flag) { cancel_ = flag; }

 private:
  Reader() = default;
  HRESULT Pump();  // one packet
  HRESULT AudioDecode(const AVPacket* packet);
  HRESULT AudioAppend(const AVFrame* frame);
  void FifoPush(const uint8_t* data, int samples, int channels, int bps, int64_t skip);
  void AudioReset();
  HRESULT VideoDecodeNext(AVFrame* frame, int64_t* start);
  int64_t ToSourceTime(int64_t pts, AVRational tb) const;
  void StatsCount(const AVPacket* packet);

  std::unique_ptr<Input> input_;
  std::unique_ptr<Decoder> video_, audio_;
  ReaderOptions options_;
  int videoIndex_ = -1, audioIndex_ = -1;
  AVRational rate_{25, 1};
  int64_t duration_ = 0;
  int64_t firstPts100_ = 0;  // first picture's (or audio's) time in 100 ns of the stream clock
  AVPixelFormat pixfmt_ = AV_PIX_FMT_NONE;
  int fieldOrder_ = 0;
  bool fullRange_ = false;
  GopTimecode gop_;       // the first GOP header's timecode
  int64_t gopAt100_ = 0;  // its picture's time (stream clock, 100 ns)
  std::deque<AVPacket*> videoQueue_;
  size_t videoQueueMax_ = 512;
  bool inputEnded_ = false, videoDrained_ = false, videoEnded_ = false;
  AVFrame* pending_ = nullptr;  // a picture decoded ahead (open, seek)
  int64_t pendingStart_ = 0;
  bool pendingHeld_ = false;
  int64_t seekTarget_ = INT64_MIN;
  // Audio out.
  SwrContext* swr_ = nullptr;
  int srcChannels_ = 0, outChannels_ = 0, outRate_ = 0;
  AVSampleFormat outFormat_ = AV_SAMPLE_FMT_NONE;
  std::vector<uint8_t> fifo_;      // interleaved samples
  size_t fifoHead_ = 0;            // bytes already consumed at the front
  int64_t fifoStart_ = INT64_MIN;  // sample position of fifo_[fifoHead_]
  bool audioEnded_ = false;
  AVFrame* work_ = nullptr;
  ReaderStats stats_;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace caldre::ffmpeg
