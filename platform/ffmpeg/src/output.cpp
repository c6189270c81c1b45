// Writing files: the containers and encoders offered, setting checks,
// encoders, pixel and sample conversion and the muxer over our descriptor
// (output.h).
#include "ffmpeg/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "ffmpeg/media.h"
#include "ffmpeg/scale.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace caldre::ffmpeg {
namespace {

void LogQuiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

void Say(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string AvText(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof(text));
  return text;
}

// clang-format off
const char* const kVideoEncoders[] = {"libx264", "libx265", "mpeg2video", "prores_ks", "dnxhd", "ffv1", "v210",
                                      "mjpeg", "libvpx-vp9"};
const char* const kAudioEncoders[] = {"aac", "pcm_s16le", "pcm_s24le", "libmp3lame", "libopus", "flac", "ac3"};

// Containers whose muxer cannot say what it takes (no tag list): what their
// standards carry and FFmpeg 5.1 writes (MXF: no ProRes, whose profile its
// muxer does not find; audio PCM only).
struct Carried {
  const char* container;
  const char* encoders[8];
};
const Carried kCarried[] = {
    {"mxf", {"mpeg2video", "dnxhd", "pcm_s16le", "pcm_s24le"}},
    {"mpegts", {"libx264", "libx265", "mpeg2video", "aac", "libmp3lame", "libopus", "ac3"}},
};

struct Defaults {
  const char* container;
  const char* video;
  const char* audio;
};
const Defaults kDefaults[] = {
    {"mp4", "libx264", "aac"},      {"mov", "libx264", "aac"},        {"mxf", "dnxhd", "pcm_s24le"},
    {"matroska", "libx264", "aac"}, {"mpegts", "libx264", "aac"},     {"avi", "mjpeg", "pcm_s16le"},
    {"wav", "", "pcm_s16le"},
};
// clang-format on

const Carried* CarriedOf(const std::string& container) {
  for (const Carried& c : kCarried)
    if (container == c.container) return &c;
  return nullptr;
}

bool Takes(const std::string& container, const AVOutputFormat* format, const char* encoder) {
  if (const Carried* c = CarriedOf(container)) {
    for (const char* e : c->encoders)
      if (e && std::strcmp(e, encoder) == 0) return true;
    return false;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  return codec && avformat_query_codec(format, codec->id, FF_COMPLIANCE_NORMAL) == 1;
}

// The most channels an encoder writes.
int ChannelsMax(const std::string& codec) {
  if (codec == "libmp3lame") return 2;
  if (codec == "ac3") return 6;
  if (codec == "aac" || codec == "libopus" || codec == "flac") return 8;
  return kMaxChannels;
}

// Sets an option where the encoder would take it: its private options
// first (as avcodec_open2 does), then the generic ones.
int OptionSet(AVCodecContext* ctx, const std::string& name, const std::string& value) {
  if (ctx->priv_data && av_opt_find(ctx->priv_data, name.c_str(), nullptr, 0, 0))
    return av_opt_set(ctx->priv_data, name.c_str(), value.c_str(), 0);
  if (!av_opt_find(ctx, name.c_str(), nullptr, 0, 0)) return AVERROR_OPTION_NOT_FOUND;
  return av_opt_set(ctx, name.c_str(), value.c_str(), 0);
}

bool HasOption(const std::vector<std::pair<std::string, std::string>>& options, const char* name) {
  for (const auto& o : options)
    if (o.first == name) return true;
  return false;
}

}  // namespace

// --- what can be written -----------------------------------------------------------

const std::vector<std::string>& OutputContainers() {
  static const std::vector<std::string> list = {"mp4", "mov", "mxf", "matroska", "mpegts", "avi", "wav"};
  return list;
}

bool OutputContainerKnown(const std::string& container) {
  const auto& list = OutputContainers();
  return std::find(list.begin(), list.end(), container) != list.end();
}

std::string OutputContainerExtensions(const std::string& container) {
  if (!OutputContainerKnown(container)) return {};
  const AVOutputFormat* f = av_guess_format(container.c_str(), nullptr, nullptr);
  return f && f->extensions ? f->extensions : "";
}

std::vector<std::string> OutputEncoders(const std::string& container, AVMediaType type) {
  std::vector<std::string> out;
  if (!OutputContainerKnown(container)) return out;
  const AVOutputFormat* format = av_guess_format(container.c_str(), nullptr, nullptr);
  if (!format) return out;
  auto offer = [&](const char* encoder) {
    if (avcodec_find_encoder_by_name(encoder) && Takes(container, format, encoder)) out.emplace_back(encoder);
  };
  if (type == AVMEDIA_TYPE_VIDEO)
    for (const char* e : kVideoEncoders) offer(e);
  else if (type == AVMEDIA_TYPE_AUDIO)
    for (const char* e : kAudioEncoders) offer(e);
  return out;
}

std::string OutputDefaultEncoder(const std::string& container, AVMediaType type) {
  for (const Defaults& d : kDefaults) {
    if (container != d.container) continue;
    const std::string wanted = type == AVMEDIA_TYPE_VIDEO ? d.video : d.audio;
    const std::vector<std::string> offered = OutputEncoders(container, type);
    if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
    return offered.empty() ? std::string() : offered.front();
  }
  return {};
}

bool OutputOptionAllowed(const std::string& name) {
  static const char* const kAllowed[] = {"b", "g", "crf", "preset", "profile", "level", "bf", "maxrate", "bufsize"};
  for (const char* a : kAllowed)
    if (name == a) return true;
  return false;
}

HRESULT OutputOptionCheck(const std::string& codec, const std::string& name, const std::string& value,
                          std::string* error) {
  LogQuiet();
  if (!OutputOptionAllowed(name)) {
    Say(error, "\"" + name + "\" is not an encoder setting the writer takes");
    return E_INVALIDARG;
  }
  if (value.empty() || value.find('\0') != std::string::npos) {
    Say(error, "\"" + name + "\" needs a value");
    return E_INVALIDARG;
  }
  const AVCodec* c = avcodec_find_encoder_by_name(codec.c_str());
  if (!c) {
    Say(error, "libavcodec has no encoder \"" + codec + "\"");
    return E_FAIL;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  if (!ctx) return E_OUTOFMEMORY;
  const int e = OptionSet(ctx, name, value);
  avcodec_free_context(&ctx);
  if (e == AVERROR_OPTION_NOT_FOUND) {
    Say(error, codec + " has no setting \"" + name + "\"");
    return E_INVALIDARG;
  }
  if (e < 0) {
    Say(error, "\"" + value + "\" is not a value of " + codec + "'s \"" + name + "\"");
    return E_INVALIDARG;
  }
  return S_OK;
}

AVRational OutputRate(double fps) {
  if (!std::isfinite(fps) || fps <= 0) return {0, 1};
  for (int k : {24, 30, 48, 60, 120})
    if (std::fabs(fps - k * 1000.0 / 1001.0) < 0.001) return {k * 1000, 1001};
  return av_d2q(fps, 1000000);
}

// --- Output -------------------------------------------------------------------------

struct Output::Stream {
  AVStream* stream = nullptr;
  AVCodecContext* encoder = nullptr;
  ~Stream() { avcodec_free_context(&encoder); }
};

Output::~Output() {
  if (ctx_) {
    if (begun_ && !finished_) av_write_trailer(ctx_);  // a file that is given up still gets its index
    avformat_free_context(ctx_);
  }
  video_.reset();
  audio_.reset();
  if (io_) {
    avio_flush(io_);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  av_frame_free(&picture_);
  av_frame_free(&staged_);
  av_packet_free(&packet_);
  swr_free(&swr_);
  if (fifo_) av_audio_fifo_free(fifo_);
  if (fd_ >= 0) close(fd_);
}

int Output::IoWrite(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<Output*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = write(self->fd_, buf + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR(EIO);
    done += static_cast<int>(n);
  }
  self->position_ += size;
  int64_t extent = self->bytes_.load(std::memory_order_relaxed);
  if (self->position_ > extent) self->bytes_.store(self->position_, std::memory_order_relaxed);
  return size;
}

int64_t Output::IoSeek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<Output*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return fstat(self->fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (at < 0) return AVERROR(errno);
  self->position_ = at;
  return at;
}

HRESULT Output::Create(int fd, const std::string& container, std::unique_ptr<Output>* out, std::string* error) {
  if (!out) {
    if (fd >= 0) close(fd);
    return E_POINTER;
  }
  out->reset();
  LogQuiet();
  std::unique_ptr<Output> o(new Output());
  o->fd_ = fd;
  if (fd < 0) return E_INVALIDARG;
  if (!OutputContainerKnown(container)) {
    Say(error, "\"" + container + "\" is not a container the writer offers");
    return E_INVALIDARG;
  }
  o->container_ = container;
  const AVOutputFormat* format = av_guess_format(container.c_str(), nullptr, nullptr);
  if (!format || avformat_alloc_output_context2(&o->ctx_, format, nullptr, nullptr) < 0 || !o->ctx_) {
    Say(error, "libavformat has no muxer \"" + container + "\"");
    return E_FAIL;
  }
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) return E_OUTOFMEMORY;
  o->io_ = avio_alloc_context(buffer, kBuffer, 1, o.get(), nullptr, &Output::IoWrite, &Output::IoSeek);
  if (!o->io_) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  o->ctx_->pb = o->io_;
  o->ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
  o->ctx_->protocol_whitelist = av_strdup("file");
  o->packet_ = av_packet_alloc();
  o->picture_ = av_frame_alloc();
  o->staged_ = av_frame_alloc();
  if (!o->ctx_->protocol_whitelist || !o->packet_ || !o->picture_ || !o->staged_) return E_OUTOFMEMORY;
  *out = std::move(o);
  return S_OK;
}

int Output::VideoWidth() const { return video_ ? video_->encoder->width : 0; }
int Output::VideoHeight() const { return video_ ? video_->encoder->height : 0; }
AVRational Output::VideoRate() const { return video_ ? video_->encoder->framerate : AVRational{0, 1}; }
int Output::AudioChannels() const { return audio_ ? audio_->encoder->ch_layout.nb_channels : 0; }
int Output::AudioRate() const { return audio_ ? audio_->encoder->sample_rate : 0; }

void Output::StreamPrepare(Stream& s) {
  if (ctx_->oformat->flags & AVFMT_GLOBALHEADER) s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

HRESULT Output::VideoAdd(const VideoSettings& v, std::string* error) {
  if (begun_ || video_) return E_UNEXPECTED;
  const std::vector<std::string> offered = OutputEncoders(container_, AVMEDIA_TYPE_VIDEO);
  if (std::find(offered.begin(), offered.end(), v.codec) == offered.end()) {
    Say(error, "the container " + container_ + " does not take the video encoder \"" + v.codec + "\"");
    return E_INVALIDARG;
  }
  if (v.width < 1 || v.height < 1 || v.width > kMaxPictureSide || v.height > kMaxPictureSide || v.rate.num <= 0 ||
      v.rate.den <= 0) {
    Say(error, "picture size or rate out of range");
    return E_INVALIDARG;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(v.codec.c_str());
  auto s = std::make_unique<Stream>();
  s->encoder = avcodec_alloc_context3(codec);
  if (!s->encoder) return E_OUTOFMEMORY;
  AVCodecContext* e = s->encoder;

  // The encoder's pixel format and the engine layout that reaches it.
  std::string profile;
  for (const auto& o : v.options)
    if (o.first == "profile") profile = o.second;
  AVPixelFormat format = AV_PIX_FMT_YUV420P;
  const std::string& c = v.codec;
  if (c == "libx264") format = AV_PIX_FMT_NV12;
  else if (c == "prores_ks") format = AV_PIX_FMT_YUV422P10LE;
  else if (c == "dnxhd") {
    if (profile == "dnxhr_444" || profile == "5") format = AV_PIX_FMT_YUV444P10LE;
    else if (profile == "dnxhr_hqx" || profile == "4" || (profile == "dnxhd" && v.deep)) format = AV_PIX_FMT_YUV422P10LE;
    else format = AV_PIX_FMT_YUV422P;
  } else if (c == "ffv1" || c == "v210") format = v.deep ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P;
  else if (c == "mjpeg") format = AV_PIX_FMT_YUVJ422P;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (d->log2_chroma_h == 1 && d->log2_chroma_w == 1) input_ = PictureKind::NV12;
  else if (d->comp[0].depth > 8 && v.deep) input_ = PictureKind::V210;
  else input_ = PictureKind::UYVY;
  // Chroma subsampling wants even sizes.
  int width = v.width, height = v.height;
  if (d->log2_chroma_w) width &= ~1;
  if (d->log2_chroma_h || input_ == PictureKind::NV12) height &= ~1;
  if (width < 2 || height < 2) {
    Say(error, "picture too small for " + c);
    return E_INVALIDARG;
  }

  e->width = width;
  e->height = height;
  e->pix_fmt = format;
  e->framerate = v.rate;
  e->time_base = av_inv_q(v.rate);
  if (v.aspect.num > 0 && v.aspect.den > 0) {
    e->sample_aspect_ratio = av_mul_q(v.aspect, AVRational{height, width});
    av_reduce(&e->sample_aspect_ratio.num, &e->sample_aspect_ratio.den, e->sample_aspect_ratio.num,
              e->sample_aspect_ratio.den, 65535);
  }
  e->field_order = v.fieldOrder == 1 ? AV_FIELD_TT : v.fieldOrder == 2 ? AV_FIELD_BB : AV_FIELD_PROGRESSIVE;
  if (v.fieldOrder && (c == "libx264" || c == "mpeg2video" || c == "prores_ks" || c == "dnxhd"))
    e->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  const bool hd = width > 1024 || height > 576;
  e->colorspace = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
  e->color_primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_BT470BG;
  e->color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_GAMMA28;
  e->color_range = c == "mjpeg" ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  e->thread_count = 0;
  StreamPrepare(*s);

  // Defaults where libavcodec's would give a poor picture (a 200 kbit/s
  // target) and the client gave none.
  AVDictionary* dict = nullptr;
  if (c == "dnxhd" && profile.empty()) av_dict_set(&dict, "profile", "dnxhr_hq", 0);
  if (c == "mpeg2video" && !HasOption(v.options, "b")) {
    const double bits = 0.25 * width * height * av_q2d(v.rate);
    e->bit_rate = static_cast<int64_t>(std::min(bits, 80e6));
    e->rc_max_rate = e->bit_rate * 2;
    e->rc_buffer_size = static_cast<int>(std::min<int64_t>(e->bit_rate, 9781248));
  }
  if (c == "mjpeg" && !HasOption(v.options, "b")) {
    e->flags |= AV_CODEC_FLAG_QSCALE;
    e->global_quality = FF_QP2LAMBDA * 3;
  }
  if (c == "libvpx-vp9" && !HasOption(v.options, "b") && !HasOption(v.options, "crf")) {
    av_dict_set(&dict, "crf", "32", 0);
    e->bit_rate = 0;
  }
  for (const auto& o : v.options) av_dict_set(&dict, o.first.c_str(), o.second.c_str(), 0);
  int r = avcodec_open2(e, codec, &dict);
  const AVDictionaryEntry* left = av_dict_get(dict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  const std::string leftName = left ? left->key : "";
  av_dict_free(&dict);
  if (r < 0) {
    Say(error, "the encoder " + c + " refuses its settings (" + AvText(r) + ")");
    return E_INVALIDARG;
  }
  if (!leftName.empty()) {
    Say(error, c + " has no setting \"" + leftName + "\"");
    return E_INVALIDARG;
  }
  s->stream = avformat_new_stream(ctx_, nullptr);
  if (!s->stream) return E_OUTOFMEMORY;
  if (avcodec_parameters_from_context(s->stream->codecpar, e) < 0) return E_OUTOFMEMORY;
  s->stream->time_base = e->time_base;
  s->stream->avg_frame_rate = v.rate;
  s->stream->r_frame_rate = v.rate;
  s->stream->sample_aspect_ratio = e->sample_aspect_ratio;
  if (input_ == PictureKind::V210) {
    const HRESULT hr = Decoder::CreateByName("v210", width, height, &v210_);
    if (FAILED(hr)) {
      Say(error, "libavcodec has no v210 decoder");
      return hr;
    }
  }
  scaler_ = std::make_unique<Scaler>();
  video_ = std::move(s);
  return S_OK;
}

HRESULT Output::AudioAdd(const AudioSettings& a, std::string* error) {
  if (begun_ || audio_) return E_UNEXPECTED;
  const std::vector<std::string> offered = OutputEncoders(container_, AVMEDIA_TYPE_AUDIO);
  if (std::find(offered.begin(), offered.end(), a.codec) == offered.end()) {
    Say(error, "the container " + container_ + " does not take the audio encoder \"" + a.codec + "\"");
    return E_INVALIDARG;
  }
  if (a.channels < 1 || a.rate < 1) {
    Say(error, "no audio channels or rate");
    return E_INVALIDARG;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(a.codec.c_str());
  auto s = std::make_unique<Stream>();
  s->encoder = avcodec_alloc_context3(codec);
  if (!s->encoder) return E_OUTOFMEMORY;
  AVCodecContext* e = s->encoder;
  // Sample format: floats where the encoder takes them, else its first.
  AVSampleFormat format = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT) format = *f;
  if (a.codec == "flac") format = AV_SAMPLE_FMT_S16;
  // Rate: the container's (MXF: 48 kHz), then the nearest the encoder has.
  int rate = container_ == "mxf" ? 48000 : a.rate;
  if (codec->supported_samplerates) {
    int best = 0, above = 0;
    for (const int* r = codec->supported_samplerates; *r; ++r) {
      if (*r == rate) best = rate;
      if (*r > rate && (!above || *r < above)) above = *r;
    }
    if (!best) best = above ? above : codec->supported_samplerates[0];
    rate = best;
  }
  const int channels = std::min(a.channels, ChannelsMax(a.codec));
  e->sample_fmt = format;
  e->sample_rate = rate;
  av_channel_layout_default(&e->ch_layout, channels);
  e->time_base = AVRational{1, rate};
  e->thread_count = 0;
  StreamPrepare(*s);
  AVDictionary* dict = nullptr;
  for (const auto& o : a.options) av_dict_set(&dict, o.first.c_str(), o.second.c_str(), 0);
  const int r = avcodec_open2(e, codec, &dict);
  const AVDictionaryEntry* left = av_dict_get(dict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  const std::string leftName = left ? left->key : "";
  av_dict_free(&dict);
  if (r < 0) {
    Say(error, "the encoder " + a.codec + " refuses its settings (" + AvText(r) + ")");
    return E_INVALIDARG;
  }
  if (!leftName.empty()) {
    Say(error, a.codec + " has no setting \"" + leftName + "\"");
    return E_INVALIDARG;
  }
  s->stream = avformat_new_stream(ctx_, nullptr);
  if (!s->stream) return E_OUTOFMEMORY;
  if (avcodec_parameters_from_context(s->stream->codecpar, e) < 0) return E_OUTOFMEMORY;
  s->stream->time_base = e->time_base;
  fifo_ = av_audio_fifo_alloc(format, channels, 4096);
  if (!fifo_) return E_OUTOFMEMORY;
  audio_ = std::move(s);
  return S_OK;
}

HRESULT Output::Begin(std::string* error) {
  if (begun_) return S_FALSE;
  if (!video_ && !audio_) {
    Say(error, "nothing to write: no stream");
    return E_UNEXPECTED;
  }
  const int r = avformat_write_header(ctx_, nullptr);
  if (r < 0) {
    Say(error, "the " + container_ + " header cannot be written (" + AvText(r) + ")");
    return ErrorToHresult(r) == S_OK ? E_FAIL : ErrorToHresult(r);
  }
  begun_ = true;
  return S_OK;
}

HRESULT Output::Drain(Stream& s, bool flush, std::string* error) {
  for (;;) {
    const int r = avcodec_receive_packet(s.encoder, packet_);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
    if (r < 0) {
      Say(error, "encoding failed (" + AvText(r) + ")");
      return E_FAIL;
    }
    av_packet_rescale_ts(packet_, s.encoder->time_base, s.stream->time_base);
    packet_->stream_index = s.stream->index;
    const int w = av_interleaved_write_frame(ctx_, packet_);
    av_packet_unref(packet_);
    if (w < 0) {
      Say(error, "writing to the file failed (" + AvText(w) + ")");
      return w == AVERROR(ENOSPC) ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : E_FAIL;
    }
  }
  (void)flush;
}

HRESULT Output::VideoWrite(const uint8_t* const* planes, const int* strides, int64_t index, std::string* error) {
  if (!video_ || !begun_ || finished_) return E_UNEXPECTED;
  if (!planes || !strides || !planes[0] || strides[0] <= 0) return E_POINTER;
  if (input_ == PictureKind::NV12 && (!planes[1] || strides[1] <= 0)) return E_POINTER;
  const uint8_t* data = planes[0];
  const int stride = strides[0];
  AVCodecContext* e = video_->encoder;
  const int w = e->width, h = e->height;
  AVFrame* in = av_frame_alloc();
  if (!in) return E_OUTOFMEMORY;
  in->width = w;
  in->height = h;
  HRESULT hr = S_OK;
  switch (input_) {
    case PictureKind::NV12:
      in->format = AV_PIX_FMT_NV12;
      in->data[0] = const_cast<uint8_t*>(data);
      in->data[1] = const_cast<uint8_t*>(planes[1]);
      in->linesize[0] = stride;
      in->linesize[1] = strides[1];
      break;
    case PictureKind::UYVY:
      in->format = AV_PIX_FMT_UYVY422;
      in->data[0] = const_cast<uint8_t*>(data);
      in->linesize[0] = stride;
      break;
    case PictureKind::V210: {
      // libavcodec's v210 decoder unpacks the rows (48 pixels in 128 bytes).
      const int rowBytes = (w + 47) / 48 * 128;
      if (stride != rowBytes) {
        hr = E_INVALIDARG;
        break;
      }
      AVPacket* p = av_packet_alloc();
      if (!p || av_new_packet(p, rowBytes * h) < 0) {
        av_packet_free(&p);
        hr = E_OUTOFMEMORY;
        break;
      }
      std::memcpy(p->data, data, static_cast<size_t>(rowBytes) * h);
      hr = v210_->Send(p);
      av_packet_free(&p);
      av_frame_unref(staged_);
      if (SUCCEEDED(hr)) hr = v210_->Receive(staged_);
      if (hr != S_OK) hr = E_FAIL;
      break;
    }
  }
  if (SUCCEEDED(hr)) {
    const AVFrame* source = input_ == PictureKind::V210 ? staged_ : in;
    if (source->format == e->pix_fmt) {
      av_frame_unref(picture_);
      picture_->format = e->pix_fmt;
      picture_->width = w;
      picture_->height = h;
      if (av_frame_get_buffer(picture_, 0) < 0) hr = E_OUTOFMEMORY;
      else
        av_image_copy(picture_->data, picture_->linesize, const_cast<const uint8_t**>(source->data), source->linesize,
                      e->pix_fmt, w, h);
    } else {
      hr = scaler_->Convert(source, e->pix_fmt, picture_);
    }
  }
  av_frame_free(&in);
  if (FAILED(hr)) {
    Say(error, "the picture cannot be converted for the encoder");
    return hr;
  }
  picture_->pts = index;
  picture_->sample_aspect_ratio = e->sample_aspect_ratio;
  picture_->interlaced_frame = e->field_order == AV_FIELD_TT || e->field_order == AV_FIELD_BB;
  picture_->top_field_first = e->field_order == AV_FIELD_TT;
  picture_->color_range = e->color_range;
  picture_->colorspace = e->colorspace;
  const int r = avcodec_send_frame(e, picture_);
  if (r < 0) {
    Say(error, "the encoder refused a picture (" + AvText(r) + ")");
    return E_FAIL;
  }
  videoFrames_ += 1;
  return Drain(*video_, false, error);
}

HRESULT Output::AudioConvertIn(const uint8_t* const* planes, int samples, std::string* error) {
  AVCodecContext* e = audio_->encoder;
  const int out = swr_get_out_samples(swr_, samples);
  if (out <= 0) return S_OK;
  uint8_t** buffer = nullptr;
  if (av_samples_alloc_array_and_samples(&buffer, nullptr, e->ch_layout.nb_channels, out, e->sample_fmt, 0) < 0)
    return E_OUTOFMEMORY;
  const int got = swr_convert(swr_, buffer, out, const_cast<const uint8_t**>(planes), samples);
  HRESULT hr = S_OK;
  if (got < 0) {
    Say(error, "audio conversion failed");
    hr = E_FAIL;
  } else if (got > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(buffer), got) < got) {
    hr = E_OUTOFMEMORY;
  }
  av_freep(&buffer[0]);
  av_freep(&buffer);
  return hr;
}

HRESULT Output::AudioWrite(const uint8_t* data, int samples, AVSampleFormat format, int channels, int rate,
                           std::string* error) {
  if (!audio_ || !begun_ || finished_) return E_UNEXPECTED;
  if (samples <= 0) return S_OK;
  if (!data || channels < 1 || rate < 1 ||
      (format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_S32 && format != AV_SAMPLE_FMT_FLT))
    return E_INVALIDARG;
  AVCodecContext* e = audio_->encoder;
  const int outChannels = e->ch_layout.nb_channels;
  if (!swr_ || swrInRate_ != rate || swrInFormat_ != format) {
    if (swr_) {  // what the old converter holds goes out first
      const HRESULT hr = AudioConvertIn(nullptr, 0, error);
      if (FAILED(hr)) return hr;
      swr_free(&swr_);
    }
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, outChannels);
    const int r = swr_alloc_set_opts2(&swr_, &layout, e->sample_fmt, e->sample_rate, &layout, format, rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (r < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      Say(error, "no audio converter for this format");
      return E_FAIL;
    }
    swrInRate_ = rate;
    swrInFormat_ = format;
  }
  // The stream's channels: the first ones of the source, or silence added.
  const int bytes = av_get_bytes_per_sample(format);
  const uint8_t* planes[1] = {data};
  if (channels != outChannels) {
    pick_.assign(static_cast<size_t>(samples) * outChannels * bytes, 0);
    const int copy = std::min(channels, outChannels) * bytes;
    for (int k = 0; k < samples; ++k)
      std::memcpy(&pick_[static_cast<size_t>(k) * outChannels * bytes], data + static_cast<size_t>(k) * channels * bytes,
                  static_cast<size_t>(copy));
    planes[0] = pick_.data();
  }
  const HRESULT hr = AudioConvertIn(planes, samples, error);
  if (FAILED(hr)) return hr;
  return AudioPull(false, error);
}

HRESULT Output::AudioSilence(int64_t samples, std::string* error) {
  if (!audio_ || !begun_ || finished_) return E_UNEXPECTED;
  AVCodecContext* e = audio_->encoder;
  while (samples > 0) {
    const int n = static_cast<int>(std::min<int64_t>(samples, 8192));
    uint8_t** buffer = nullptr;
    if (av_samples_alloc_array_and_samples(&buffer, nullptr, e->ch_layout.nb_channels, n, e->sample_fmt, 0) < 0)
      return E_OUTOFMEMORY;
    av_samples_set_silence(buffer, 0, n, e->ch_layout.nb_channels, e->sample_fmt);
    const int w = av_audio_fifo_write(fifo_, reinterpret_cast<void**>(buffer), n);
    av_freep(&buffer[0]);
    av_freep(&buffer);
    if (w < n) return E_OUTOFMEMORY;
    samples -= n;
    const HRESULT hr = AudioPull(false, error);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Output::AudioPull(bool flush, std::string* error) {
  AVCodecContext* e = audio_->encoder;
  const bool variable = e->frame_size <= 0 || (e->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  const int size = e->frame_size > 0 ? e->frame_size : 4096;
  for (;;) {
    int have = av_audio_fifo_size(fifo_);
    if (have <= 0) return S_OK;
    if (have < size && !flush) return S_OK;
    int n = std::min(have, size);
    const bool small = n < size;
    if (small && !variable && !(e->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
      // The last frame filled up with silence (an encoder of fixed frames).
      uint8_t** pad = nullptr;
      if (av_samples_alloc_array_and_samples(&pad, nullptr, e->ch_layout.nb_channels, size - n, e->sample_fmt, 0) < 0)
        return E_OUTOFMEMORY;
      av_samples_set_silence(pad, 0, size - n, e->ch_layout.nb_channels, e->sample_fmt);
      av_audio_fifo_write(fifo_, reinterpret_cast<void**>(pad), size - n);
      av_freep(&pad[0]);
      av_freep(&pad);
      n = size;
    }
    AVFrame* f = av_frame_alloc();
    if (!f) return E_OUTOFMEMORY;
    f->nb_samples = n;
    f->format = e->sample_fmt;
    f->sample_rate = e->sample_rate;
    av_channel_layout_copy(&f->ch_layout, &e->ch_layout);
    if (av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      return E_OUTOFMEMORY;
    }
    av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->data), n);
    f->pts = audioPts_;
    audioPts_ += n;
    audioSamples_ += n;
    const int r = avcodec_send_frame(e, f);
    av_frame_free(&f);
    if (r < 0) {
      Say(error, "the audio encoder refused samples (" + AvText(r) + ")");
      return E_FAIL;
    }
    const HRESULT hr = Drain(*audio_, false, error);
    if (FAILED(hr)) return hr;
  }
}

HRESULT Output::Finish(std::string* error) {
  if (finished_) return S_FALSE;
  if (!begun_) return E_UNEXPECTED;
  HRESULT result = S_OK;
  auto keep = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  };
  if (audio_) {
    if (swr_) keep(AudioConvertIn(nullptr, 0, error));
    keep(AudioPull(true, error));
    avcodec_send_frame(audio_->encoder, nullptr);
    keep(Drain(*audio_, true, error));
  }
  if (video_) {
    avcodec_send_frame(video_->encoder, nullptr);
    keep(Drain(*video_, true, error));
  }
  const int r = av_write_trailer(ctx_);
  finished_ = true;
  if (r < 0 && SUCCEEDED(result)) {
    Say(error, "the " + container_ + " trailer cannot be written (" + AvText(r) + ")");
    result = E_FAIL;
  }
  avio_flush(io_);
  if (io_->error < 0 && SUCCEEDED(result)) {
    Say(error, "writing to the file failed (" + AvText(io_->error) + ")");
    result = io_->error == AVERROR(ENOSPC) ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : E_FAIL;
  }
  return result;
}

}  // namespace caldre::ffmpeg
