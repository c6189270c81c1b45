// The writing half of the FFmpeg layer: the containers and encoders the
// writer offers, the check of an encoder setting, and Output, one file
// being written (encoders, pixel and sample conversion, the muxer).
//
// Output never opens anything by name: it writes to a descriptor the caller
// opened (through an I/O context of ours), and the muxer's protocol
// whitelist is "file", so no muxer can reach another protocol. Containers
// that write further files (image sequences, segments, playlists, tee) are
// not offered.
//
// Pictures come in one of three engine layouts (NV12, UYVY, v210: what the
// engine's frame paths carry, see PictureKind) and leave in the encoder's
// pixel format (libswscale at the same size; v210 through libavcodec's v210
// decoder, which swscale does not read). Audio comes interleaved (16-bit,
// 32-bit or float), channels picked (the first ones) or padded with silence
// to the stream's count, then libswresample to the encoder's format and rate.
// Results are HRESULTs; the failing step's text goes to `error`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

struct AVAudioFifo;
struct SwrContext;

namespace caldre::ffmpeg {

class Decoder;
class Scaler;

// ---------------------------------------------------------------------------
// What can be written
// ---------------------------------------------------------------------------

// The containers in the order the writer lists them: mp4, mov, mxf,
// matroska, mpegts, avi, wav.
const std::vector<std::string>& OutputContainers();
// Whether a name is one of them (exact, lower case).
bool OutputContainerKnown(const std::string& container);
// The container's file-name extensions as its muxer lists them ("mp4",
// "ts,m2t,m2ts,mts"); empty for an unknown container.
std::string OutputContainerExtensions(const std::string& container);
// The encoders of a kind (AVMEDIA_TYPE_VIDEO or AVMEDIA_TYPE_AUDIO) that
// libavcodec has and the container takes, in the writer's order (video:
// libx264, libx265, mpeg2video, prores_ks, dnxhd, ffv1, v210, mjpeg,
// libvpx-vp9; audio: aac, pcm_s16le, pcm_s24le, libmp3lame, libopus, flac,
// ac3). A container answers for itself (avformat_query_codec) when it can;
// MXF and MPEG-TS, which cannot, carry what their standards name.
std::vector<std::string> OutputEncoders(const std::string& container, AVMediaType type);
// The container's own choice of a kind (mp4, mov, matroska, mpegts:
// libx264 and aac; mxf: dnxhd and pcm_s24le; avi: mjpeg and pcm_s16le;
// wav: no video, pcm_s16le); empty when the container takes none.
std::string OutputDefaultEncoder(const std::string& container, AVMediaType type);

// Encoder settings a client may give by name: "b", "g" and the allowlist
// crf, preset, profile, level, bf, maxrate, bufsize.
bool OutputOptionAllowed(const std::string& name);
// Whether the encoder takes the setting with this value (an AVOption of the
// encoder or its private options): S_OK; E_INVALIDARG for a name outside
// the allowlist, a value the option does not parse, or an option the
// encoder does not have; E_FAIL for an encoder libavcodec lacks.
HRESULT OutputOptionCheck(const std::string& codec, const std::string& name, const std::string& value,
                          std::string* error = nullptr);
// A frame rate as a fraction: the NTSC rates (23.976, 29.97, 47.952,
// 59.94, 119.88) as n x 1000 / 1001, others as the closest fraction.
AVRational OutputRate(double framesPerSecond);

// ---------------------------------------------------------------------------
// Output: one file being written
// ---------------------------------------------------------------------------

// The engine layout a picture comes in.
enum class PictureKind { NV12, UYVY, V210 };

struct VideoSettings {
  std::string codec;
  int width = 0, height = 0;
  AVRational rate{25, 1};
  int fieldOrder = 0;           // 0 progressive, 1 top field first, 2 bottom field first
  AVRational aspect{0, 1};      // display aspect (0: square pixels)
  bool deep = false;            // the source carries more than 8 bits a sample
  std::vector<std::pair<std::string, std::string>> options;  // "b", "g" and the allowlist
};

struct AudioSettings {
  std::string codec;
  int channels = 2;
  int rate = 48000;  // taken as the nearest the encoder and container allow
  std::vector<std::pair<std::string, std::string>> options;
};

class Output {
 public:
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A muxer of `container` writing to `fd` (open for writing; the Output
  // owns it from here and closes it). E_INVALIDARG for an unknown container.
  static HRESULT Create(int fd, const std::string& container, std::unique_ptr<Output>* out,
                        std::string* error = nullptr);

  // Streams, before Begin. The encoder is opened here: E_INVALIDARG for a
  // codec the container does not take or settings it refuses.
  HRESULT VideoAdd(const VideoSettings& settings, std::string* error = nullptr);
  HRESULT AudioAdd(const AudioSettings& settings, std::string* error = nullptr);
  // The layout VideoWrite takes for the encoder chosen (valid after VideoAdd).
  PictureKind VideoInput() const { return input_; }
  int VideoWidth() const;
  int VideoHeight() const;
  AVRational VideoRate() const;
  // The audio stream's channels and rate (after AudioAdd; 0 without).
  int AudioChannels() const;
  int AudioRate() const;
  bool HasVideo() const { return video_ != nullptr; }
  bool HasAudio() const { return audio_ != nullptr; }

  // The header.
  HRESULT Begin(std::string* error = nullptr);
  // One picture of the VideoInput layout as output frame `index` (strictly
  // increasing): its planes (NV12 two, the packed layouts one) with the
  // bytes from one row to the next of each.
  HRESULT VideoWrite(const uint8_t* const* planes, const int* strides, int64_t index, std::string* error = nullptr);
  // Interleaved samples: `format` AV_SAMPLE_FMT_S16, _S32 or _FLT, of
  // `channels` channels at `rate`.
  HRESULT AudioWrite(const uint8_t* data, int samples, AVSampleFormat format, int channels, int rate,
                     std::string* error = nullptr);
  // Silence at the stream's rate.
  HRESULT AudioSilence(int64_t samples, std::string* error = nullptr);
  // Drains the converters and encoders, writes the trailer. The descriptor
  // is closed by the destructor.
  HRESULT Finish(std::string* error = nullptr);

  // Bytes that reached the file (any thread).
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Pictures handed to the encoder, samples handed to the audio encoder.
  int64_t VideoFrames() const { return videoFrames_; }
  int64_t AudioSamples() const { return audioSamples_; }

 private:
  struct Stream;
  Output() = default;
  static int IoWrite(void* opaque, uint8_t* buf, int size);
  static int64_t IoSeek(void* opaque, int64_t offset, int whence);
  void StreamPrepare(Stream& s);
  HRESULT Drain(Stream& s, bool flush, std::string* error);
  HRESULT AudioPull(bool flush, std::string* error);
  HRESULT AudioConvertIn(const uint8_t* const* planes, int samples, std::string* error);

  int fd_ = -1;
  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::string container_;
  std::unique_ptr<Stream> video_, audio_;
  PictureKind input_ = PictureKind::UYVY;
  bool begun_ = false, finished_ = false;
  std::atomic<int64_t> bytes_{0};
  int64_t position_ = 0;  // the descriptor's position
  int64_t videoFrames_ = 0, audioSamples_ = 0;
  // Pictures.
  AVFrame* picture_ = nullptr;  // the encoder's picture
  AVFrame* staged_ = nullptr;   // v210 decoded, before a further conversion
  std::unique_ptr<Scaler> scaler_;
  std::unique_ptr<Decoder> v210_;
  AVPacket* packet_ = nullptr;
  // Audio.
  SwrContext* swr_ = nullptr;
  int swrInRate_ = 0;
  AVSampleFormat swrInFormat_ = AV_SAMPLE_FMT_NONE;
  AVAudioFifo* fifo_ = nullptr;
  int64_t audioPts_ = 0;
  std::vector<uint8_t> pick_;  // channels picked or padded
};

}  // namespace caldre::ffmpeg
