// Decoders and the frame-exact reader.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ffmpeg/media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace caldre::ffmpeg {
namespace {

constexpr AVRational k100ns{1, 10000000};
constexpr int64_t kNoTime = INT64_MIN;

int64_t Rescale(int64_t v, AVRational from, AVRational to) {
  return av_rescale_q_rnd(v, from, to, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

}  // namespace

// --- Decoder ----------------------------------------------------------------

Decoder::~Decoder() {
  if (ctx_) avcodec_free_context(&ctx_);
}

HRESULT Decoder::Create(const AVStream* stream, int threads, std::unique_ptr<Decoder>* out) {
  if (!stream || !out) return E_POINTER;
  out->reset();
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return kUnsupportedStream;
  std::unique_ptr<Decoder> d(new Decoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  if (!d->ctx_) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(d->ctx_, stream->codecpar) < 0) return kUnsupportedStream;
  d->ctx_->pkt_timebase = stream->time_base;
  d->ctx_->thread_count = threads;
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) d->ctx_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // Pictures beyond the engine's limits are refused before any allocation.
  d->ctx_->max_pixels = int64_t{kMaxPictureSide} * kMaxPictureSide;
  AVDictionary* opts = nullptr;
  const int e = avcodec_open2(d->ctx_, codec, &opts);
  av_dict_free(&opts);
  if (e < 0) return kUnsupportedStream;
  *out = std::move(d);
  return S_OK;
}

HRESULT Decoder::CreateByName(const char* name, int width, int height, std::unique_ptr<Decoder>* out) {
  if (!name || !out) return E_POINTER;
  out->reset();
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  if (!codec) return kUnsupportedStream;
  std::unique_ptr<Decoder> d(new Decoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  if (!d->ctx_) return E_OUTOFMEMORY;
  d->ctx_->width = width;
  d->ctx_->height = height;
  d->ctx_->thread_count = 1;
  d->ctx_->max_pixels = int64_t{kMaxPictureSide} * kMaxPictureSide;
  if (avcodec_open2(d->ctx_, codec, nullptr) < 0) return kUnsupportedStream;
  *out = std::move(d);
  return S_OK;
}

HRESULT Decoder::Send(const AVPacket* packet) {
  const int e = avcodec_send_packet(ctx_, packet);
  if (e >= 0) return S_OK;
  if (e == AVERROR(EAGAIN)) return S_FALSE;
  if (e == AVERROR_EOF) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  return ErrorToHresult(e) == S_OK ? E_FAIL : ErrorToHresult(e);
}

HRESULT Decoder::Receive(AVFrame* frame) {
  const int e = avcodec_receive_frame(ctx_, frame);
  if (e >= 0) return S_OK;
  if (e == AVERROR(EAGAIN)) return S_FALSE;
  if (e == AVERROR_EOF) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  return kUnsupportedStream;
}

void Decoder::Flush() { avcodec_flush_buffers(ctx_); }

// --- Reader -------------------------------------------------------------------

Reader::~Reader() {
  for (AVPacket* p : videoQueue_) av_packet_free(&p);
  av_frame_free(&pending_);
  av_frame_free(&work_);
  swr_free(&swr_);
}

const AVStream* Reader::Video() const { return videoIndex_ >= 0 ? input_->Context()->streams[videoIndex_] : nullptr; }
const AVStream* Reader::Audio() const { return audioIndex_ >= 0 ? input_->Context()->streams[audioIndex_] : nullptr; }

int64_t Reader::FramePeriod() const {
  if (rate_.num <= 0 || rate_.den <= 0) return 400000;
  return av_rescale(10000000, rate_.den, rate_.num);
}

int Reader::AudioSampleBytes() const { return outChannels_ * av_get_bytes_per_sample(outFormat_); }

int64_t Reader::ToSourceTime(int64_t pts, AVRational tb) const {
  if (pts == AV_NOPTS_VALUE) return kNoTime;
  return Rescale(pts, tb, k100ns) - firstPts100_;
}

SourceTimecode Reader::StartTimecode(bool preferGop) const {
  SourceTimecode tc;
  tc.text = input_->ContainerTimecode();
  if (gop_.valid && (preferGop || tc.text.empty())) {
    tc.text.clear();
    tc.gop = gop_;
    const int64_t period = FramePeriod();
    tc.gopPicture = std::max<int64_t>(0, (gopAt100_ - firstPts100_ + period / 2) / period);
  }
  return tc;
}

ReaderStats Reader::Stats() const {
  ReaderStats s = stats_;
  s.videoQueued = static_cast<int64_t>(videoQueue_.size());
  const int sampleBytes = AudioSampleBytes();
  s.audioHeld = sampleBytes > 0 ? static_cast<int64_t>((fifo_.size() - fifoHead_) / sampleBytes) : 0;
  return s;
}

void Reader::StatsCount(const AVPacket* packet) {
  const AVMediaType t = input_->Context()->streams[packet->stream_index]->codecpar->codec_type;
  const int k = t == AVMEDIA_TYPE_VIDEO ? 0 : t == AVMEDIA_TYPE_AUDIO ? 1 : t == AVMEDIA_TYPE_SUBTITLE ? 3 : 2;
  stats_.packets[k] += 1;
  stats_.bytes[k] += packet->size;
  if (packet->flags & AV_PKT_FLAG_CORRUPT) stats_.corrupt += 1;
}

HRESULT Reader::Open(const std::string& name, const ReaderOptions& options, std::unique_ptr<Reader>* out) {
  if (!out) return E_POINTER;
  out->reset();
  std::unique_ptr<Reader> r(new Reader());
  r->options_ = options;
  HRESULT hr = Input::Open(name, options.input, &r->input_);
  if (FAILED(hr)) return hr;
  AVFormatContext* ctx = r->input_->Context();
  const int program =
      r->input_->ProgramCount() > 0 ? std::clamp(options.program, 0, r->input_->ProgramCount() - 1) : -1;
  const std::vector<int> videos = r->input_->StreamsOf(AVMEDIA_TYPE_VIDEO, program);
  const std::vector<int> audios = r->input_->StreamsOf(AVMEDIA_TYPE_AUDIO, program);
  // Video: the chosen track, skipping cover pictures; one whose size the
  // engine cannot take is refused (counted).
  std::vector<int> playable;
  for (int s : videos) {
    const AVStream* st = ctx->streams[s];
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    playable.push_back(s);
  }
  if (options.videoTrack >= 0 && !playable.empty()) {
    const int s = playable[std::min<size_t>(options.videoTrack, playable.size() - 1)];
    const AVCodecParameters* cp = ctx->streams[s]->codecpar;
    if (cp->width > kMaxPictureSide || cp->height > kMaxPictureSide) {
      r->stats_.dropped += 1;
    } else if (SUCCEEDED(Decoder::Create(ctx->streams[s], options.threads, &r->video_))) {
      r->videoIndex_ = s;
    } else {
      r->stats_.corrupt += 1;
    }
  }
  if (options.audioTrack >= 0 && !audios.empty()) {
    const int s = audios[std::min<size_t>(options.audioTrack, audios.size() - 1)];
    const AVCodecParameters* cp = ctx->streams[s]->codecpar;
    if (cp->ch_layout.nb_channels > 0 && cp->ch_layout.nb_channels <= 64 && cp->sample_rate > 0 &&
        cp->sample_rate <= 768000 && SUCCEEDED(Decoder::Create(ctx->streams[s], 1, &r->audio_))) {
      r->audioIndex_ = s;
    } else {
      r->stats_.corrupt += 1;
    }
  }
  if (r->videoIndex_ < 0 && r->audioIndex_ < 0) return kUnsupportedStream;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (static_cast<int>(i) != r->videoIndex_ && static_cast<int>(i) != r->audioIndex_)
      ctx->streams[i]->discard = AVDISCARD_ALL;
  if (const AVStream* v = r->Video()) {
    AVRational rate = v->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000) rate = v->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000 || av_q2d(rate) < 1) rate = AVRational{25, 1};
    r->rate_ = rate;
  }
  if (ctx->duration > 0) r->duration_ = Rescale(ctx->duration, AVRational{1, AV_TIME_BASE}, k100ns);
  // Audio out: at most 32 channels, 16-bit stays 16-bit, else float.
  if (const AVStream* a = r->Audio()) {
    r->srcChannels_ = a->codecpar->ch_layout.nb_channels;
    r->outChannels_ = options.audioChannels > 0 ? std::min(options.audioChannels, kMaxChannels)
                                                : std::min(r->srcChannels_, kMaxChannels);
    if (r->srcChannels_ > kMaxChannels && options.audioChannels <= 0)
      r->stats_.audioChannelsDropped = r->srcChannels_ - kMaxChannels;
    r->outRate_ = options.audioRate > 0 ? options.audioRate : a->codecpar->sample_rate;
    const AVSampleFormat src = static_cast<AVSampleFormat>(a->codecpar->format);
    r->outFormat_ = options.audioFormat != AV_SAMPLE_FMT_NONE
                        ? options.audioFormat
                        : (av_get_packed_sample_fmt(src) == AV_SAMPLE_FMT_S16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT);
  }
  r->work_ = av_frame_alloc();
  r->pending_ = av_frame_alloc();
  if (!r->work_ || !r->pending_) return E_OUTOFMEMORY;
  r->videoQueueMax_ = 512;

  // The first picture (or audio) fixes the time origin, the picture format
  // and the GOP timecode.
  if (r->videoIndex_ >= 0) {
    r->firstPts100_ = 0;
    int64_t start = 0;
    hr = r->VideoDecodeNext(r->pending_, &start);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) {
      // No picture at all: play the audio alone when there is some.
      r->video_.reset();
      r->videoIndex_ = -1;
      if (r->audioIndex_ < 0) return kUnsupportedStream;
      hr = r->input_->Seek(r->audioIndex_, INT64_MIN);
      r->inputEnded_ = false;
    } else {
      const AVStream* v = r->Video();
      const int64_t pts =
          r->pending_->best_effort_timestamp != AV_NOPTS_VALUE ? r->pending_->best_effort_timestamp : r->pending_->pts;
      r->firstPts100_ = pts != AV_NOPTS_VALUE ? Rescale(pts, v->time_base, k100ns) : 0;
      r->pendingStart_ = 0;
      r->pendingHeld_ = true;
      r->pixfmt_ = static_cast<AVPixelFormat>(r->pending_->format);
      r->fullRange_ = r->pending_->color_range == AVCOL_RANGE_JPEG;
      // The container's declared field order (MOV's "fiel", MXF's layout)
      // first: some encoders mark the picture headers otherwise; then the
      // first picture's own flags.
      if (v->codecpar->field_order == AV_FIELD_TT || v->codecpar->field_order == AV_FIELD_TB) r->fieldOrder_ = 1;
      else if (v->codecpar->field_order == AV_FIELD_BB || v->codecpar->field_order == AV_FIELD_BT) r->fieldOrder_ = 2;
      else if (v->codecpar->field_order != AV_FIELD_PROGRESSIVE && r->pending_->interlaced_frame)
        r->fieldOrder_ = r->pending_->top_field_first ? 1 : 2;
      if (r->pending_->width > kMaxPictureSide || r->pending_->height > kMaxPictureSide) {
        r->stats_.dropped += 1;
        return kUnsupportedStream;
      }
    }
  }
  if (r->videoIndex_ < 0) {
    const AVStream* a = r->Audio();
    r->firstPts100_ = a->start_time != AV_NOPTS_VALUE ? Rescale(a->start_time, a->time_base, k100ns) : 0;
    if (!r->audio_) return kUnsupportedStream;
  }
  *out = std::move(r);
  return S_OK;
}

HRESULT Reader::Pump() {
  if (inputEnded_) return S_FALSE;
  AVPacket* packet = av_packet_alloc();
  if (!packet) return E_OUTOFMEMORY;
  HRESULT hr = input_->Read(packet);
  if (hr != S_OK) {
    av_packet_free(&packet);
    if (hr == S_FALSE || hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) {
      inputEnded_ = true;
      return S_FALSE;
    }
    return hr;
  }
  StatsCount(packet);
  if (packet->stream_index == videoIndex_) {
    if (videoQueue_.size() >= videoQueueMax_) {
      // Audio far ahead of its pictures: the oldest packet goes (counted).
      AVPacket* old = videoQueue_.front();
      videoQueue_.pop_front();
      av_packet_free(&old);
      stats_.dropped += 1;
    }
    videoQueue_.push_back(packet);
    return S_OK;
  }
  if (packet->stream_index == audioIndex_) hr = AudioDecode(packet);
  av_packet_free(&packet);
  return FAILED(hr) && hr != kUnsupportedStream ? hr : S_OK;
}

HRESULT Reader::VideoDecodeNext(AVFrame* frame, int64_t* start) {
  if (!video_) return S_FALSE;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (cancel_ && cancel_->load(std::memory_order_acquire)) return kCancelled;
    HRESULT hr = video_->Receive(frame);
    if (hr == S_OK) {
      if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxPictureSide ||
          frame->height > kMaxPictureSide) {
        stats_.dropped += 1;
        av_frame_unref(frame);
        continue;
      }
      const int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
      *start = ToSourceTime(pts, input_->Context()->streams[videoIndex_]->time_base);
      if (!gop_.valid) {
        if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_GOP_TIMECODE)) {
          if (sd->size >= static_cast<int>(sizeof(int64_t))) {
            int64_t bits = 0;
            std::memcpy(&bits, sd->data, sizeof bits);
            // The header's timecode belongs to this picture (StartTimecode
            // tells its index from the first).
            gop_ = GopTimecodeFromBits(static_cast<uint32_t>(bits));
            gopAt100_ = *start == kNoTime ? firstPts100_ : *start + firstPts100_;
          }
        }
      }
      return S_OK;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) return S_FALSE;
    if (FAILED(hr)) {
      stats_.corrupt += 1;
      continue;
    }
    // Needs input.
    if (!videoQueue_.empty()) {
      AVPacket* p = videoQueue_.front();
      hr = video_->Send(p);
      if (hr == S_FALSE) continue;  // full: receive first
      videoQueue_.pop_front();
      av_packet_free(&p);
      if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) stats_.corrupt += 1;
      continue;
    }
    if (inputEnded_) {
      if (videoDrained_) return S_FALSE;
      videoDrained_ = true;
      video_->Send(nullptr);
      continue;
    }
    hr = Pump();
    if (FAILED(hr)) return hr;
  }
  return S_FALSE;
}

HRESULT Reader::VideoNext(AVFrame* frame, int64_t* start) {
  if (!frame || !start) return E_POINTER;
  av_frame_unref(frame);
  if (!video_) return S_FALSE;
  if (pendingHeld_) {
    pendingHeld_ = false;
    av_frame_move_ref(frame, pending_);
    *start = pendingStart_;
    videoEnded_ = false;
    return S_OK;
  }
  const HRESULT hr = VideoDecodeNext(frame, start);
  videoEnded_ = hr == S_FALSE;
  if (hr == S_OK && *start == kNoTime) *start = 0;
  return hr;
}

void Reader::AudioReset() {
  fifo_.clear();
  fifoHead_ = 0;
  fifoStart_ = kNoTime;
  audioEnded_ = false;
  if (audio_) audio_->Flush();
  swr_free(&swr_);
}

HRESULT Reader::AudioDecode(const AVPacket* packet) {
  if (!audio_) return S_OK;
  HRESULT hr = audio_->Send(packet);
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) stats_.corrupt += 1;
  for (;;) {
    hr = audio_->Receive(work_);
    if (hr != S_OK) break;
    AudioAppend(work_);
    av_frame_unref(work_);
  }
  return S_OK;
}

HRESULT Reader::AudioAppend(const AVFrame* f) {
  const int channels = f->ch_layout.nb_channels;
  if (channels <= 0 || channels > 64 || f->sample_rate <= 0 || f->nb_samples <= 0) {
    stats_.corrupt += 1;
    return S_FALSE;
  }
  if (!swr_) {
    AVChannelLayout in{}, out{};
    av_channel_layout_default(&in, channels);
    if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_copy(&in, &f->ch_layout);
    av_channel_layout_copy(&out, &in);
    const int e = swr_alloc_set_opts2(&swr_, &out, outFormat_, outRate_, &in, static_cast<AVSampleFormat>(f->format),
                                      f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (e < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      stats_.corrupt += 1;
      return S_FALSE;
    }
    srcChannels_ = channels;
  }
  if (channels != srcChannels_) {  // a layout change: start the converter afresh
    swr_free(&swr_);
    return AudioAppend(f);
  }
  const int maxOut = swr_get_out_samples(swr_, f->nb_samples);
  if (maxOut <= 0) return S_FALSE;
  const int bps = av_get_bytes_per_sample(outFormat_);
  std::vector<uint8_t> tmp(static_cast<size_t>(maxOut) * channels * bps);
  uint8_t* outp[1] = {tmp.data()};
  const int got = swr_convert(swr_, outp, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got <= 0) return S_FALSE;
  // Placement: the first block after a reset by its time; later blocks
  // follow on, a jump of more than 100 ms (gap or overlap) re-places.
  const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  const int64_t t = ToSourceTime(pts, input_->Context()->streams[audioIndex_]->time_base);
  const int sampleBytes = AudioSampleBytes();
  const int64_t held = static_cast<int64_t>((fifo_.size() - fifoHead_) / sampleBytes);
  int64_t position = t == kNoTime ? (fifoStart_ == kNoTime ? 0 : fifoStart_ + held) : av_rescale(t, outRate_, 10000000);
  int64_t skip = 0;
  if (fifoStart_ != kNoTime) {
    const int64_t expected = fifoStart_ + held;
    if (std::llabs(position - expected) <= outRate_ / 10) position = expected;
    if (position > expected) {  // a gap: silence up to the block (at most the buffer)
      const int64_t gap =
          std::min<int64_t>(position - expected, static_cast<int64_t>(outRate_ * options_.bufferSeconds));
      fifo_.insert(fifo_.end(), static_cast<size_t>(gap * sampleBytes), 0);
    } else if (position < expected) {  // an overlap: the block's early part goes
      skip = std::min<int64_t>(expected - position, got);
    }
  } else {
    fifoStart_ = position;
  }
  FifoPush(tmp.data(), got, channels, bps, skip);
  return S_OK;
}

void Reader::FifoPush(const uint8_t* data, int samples, int channels, int bps, int64_t skip) {
  const int sampleBytes = AudioSampleBytes();
  const size_t old = fifo_.size();
  const int64_t n = samples - skip;
  if (n <= 0) return;
  fifo_.resize(old + static_cast<size_t>(n) * sampleBytes);
  uint8_t* d = fifo_.data() + old;
  const uint8_t* s = data + skip * channels * bps;
  if (channels == outChannels_) {
    std::memcpy(d, s, static_cast<size_t>(n) * sampleBytes);
  } else {
    const int copy = std::min(channels, outChannels_) * bps;
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(d, s, copy);
      if (sampleBytes > copy) std::memset(d + copy, 0, sampleBytes - copy);
      d += sampleBytes;
      s += channels * bps;
    }
  }
  // The bound: what lies beyond the buffer's seconds is dropped from the front.
  const int64_t limit = std::max<int64_t>(static_cast<int64_t>(outRate_ * options_.bufferSeconds), outRate_);
  const int64_t held = static_cast<int64_t>((fifo_.size() - fifoHead_) / sampleBytes);
  if (held > limit) {
    const int64_t drop = held - limit;
    fifoHead_ += static_cast<size_t>(drop) * sampleBytes;
    fifoStart_ += drop;
    stats_.dropped += drop;
  }
  if (fifoHead_ > (1u << 20) && fifoHead_ * 2 > fifo_.size()) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(fifoHead_));
    fifoHead_ = 0;
  }
}

HRESULT Reader::AudioRead(int64_t from, int64_t count, uint8_t* dst, int64_t* real) {
  if (real) *real = 0;
  if (count < 0 || (count > 0 && !dst)) return E_INVALIDARG;
  const int sampleBytes = AudioSampleBytes();
  if (!audio_ || sampleBytes <= 0) {
    if (count > 0 && dst && sampleBytes > 0) std::memset(dst, 0, static_cast<size_t>(count) * sampleBytes);
    return S_FALSE;
  }
  const int64_t end = from + count;
  // Read on until the span is held, the input ends, or too many pictures wait.
  for (;;) {
    const int64_t held = static_cast<int64_t>((fifo_.size() - fifoHead_) / sampleBytes);
    if (fifoStart_ != kNoTime && fifoStart_ + held >= end) break;
    if (inputEnded_ || videoQueue_.size() >= videoQueueMax_) break;
    const HRESULT hr = Pump();
    if (FAILED(hr)) return hr;
  }
  if (inputEnded_ && !audioEnded_) {
    audioEnded_ = true;
    audio_->Send(nullptr);
    for (;;) {
      if (audio_->Receive(work_) != S_OK) break;
      AudioAppend(work_);
      av_frame_unref(work_);
    }
  }
  std::memset(dst, 0, static_cast<size_t>(count) * sampleBytes);
  if (fifoStart_ == kNoTime) return S_FALSE;
  // Drop what lies before the span.
  const int64_t held = static_cast<int64_t>((fifo_.size() - fifoHead_) / sampleBytes);
  if (fifoStart_ < from) {
    const int64_t drop = std::min(from - fifoStart_, held);
    fifoHead_ += static_cast<size_t>(drop) * sampleBytes;
    fifoStart_ += drop;
  }
  const int64_t avail = static_cast<int64_t>((fifo_.size() - fifoHead_) / sampleBytes);
  const int64_t at = fifoStart_ - from;  // >= 0 here: the fifo starts inside or after the span
  if (at >= count || avail == 0) return S_FALSE;
  const int64_t n = std::min(count - at, avail);
  std::memcpy(dst + at * sampleBytes, fifo_.data() + fifoHead_, static_cast<size_t>(n) * sampleBytes);
  fifoHead_ += static_cast<size_t>(n) * sampleBytes;
  fifoStart_ += n;
  if (real) *real = n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT Reader::GopTimecodeProbe(int pictures) {
  if (gop_.valid || !video_) return S_OK;
  AVFrame* f = av_frame_alloc();
  if (!f) return E_OUTOFMEMORY;
  bool moved = false;
  for (int i = 0; i < pictures && !gop_.valid; ++i) {
    int64_t start = 0;
    const HRESULT hr = VideoNext(f, &start);
    moved = true;
    if (hr != S_OK) break;
  }
  av_frame_free(&f);
  return moved ? Seek(0) : S_OK;
}

HRESULT Reader::Seek(int64_t time) {
  if (time < 0) time = 0;
  if (duration_ > 0 && time >= duration_) time = std::max<int64_t>(0, duration_ - 1);
  for (AVPacket* p : videoQueue_) av_packet_free(&p);
  videoQueue_.clear();
  pendingHeld_ = false;
  av_frame_unref(pending_);
  AudioReset();
  inputEnded_ = false;
  videoDrained_ = false;
  videoEnded_ = false;
  if (videoIndex_ < 0) {
    const AVStream* a = Audio();
    HRESULT hr = input_->Seek(audioIndex_, Rescale(time + firstPts100_, k100ns, a->time_base));
    if (FAILED(hr) && hr != E_FAIL) return hr;
    if (FAILED(hr)) hr = input_->Seek(audioIndex_, INT64_MIN);
    return FAILED(hr) ? hr : S_OK;
  }
  const AVStream* v = Video();
  const int64_t period = FramePeriod();
  // Back off further when the demuxer lands after the target (some
  // containers seek to the nearest key frame, not the one before).
  const int64_t backoff[] = {0, 10000000, 50000000, 300000000, -1};
  for (int64_t back : backoff) {
    const int64_t ts = back < 0 ? INT64_MIN
                                : av_rescale_q_rnd(std::max<int64_t>(0, time - back) + firstPts100_, k100ns,
                                                   v->time_base, AV_ROUND_DOWN);
    video_->Flush();
    for (AVPacket* p : videoQueue_) av_packet_free(&p);
    videoQueue_.clear();
    AudioReset();
    inputEnded_ = false;
    videoDrained_ = false;
    HRESULT hr = back < 0 ? input_->SeekStart(videoIndex_) : input_->Seek(videoIndex_, ts);
    if (FAILED(hr) && back >= 0) continue;
    if (FAILED(hr)) return hr;
    bool first = true;
    int64_t prevStart = kNoTime;
    AVFrame* prev = av_frame_alloc();
    if (!prev) return E_OUTOFMEMORY;
    bool retry = false;
    for (;;) {
      int64_t start = 0;
      hr = VideoDecodeNext(pending_, &start);
      if (FAILED(hr)) {
        av_frame_free(&prev);
        return hr;
      }
      if (hr == S_FALSE) {
        // The end came first (the target lies past the last picture): the
        // last picture stands.
        if (prevStart != kNoTime) {
          av_frame_move_ref(pending_, prev);
          pendingStart_ = prevStart;
          pendingHeld_ = true;
        }
        av_frame_free(&prev);
        videoEnded_ = prevStart == kNoTime;
        return prevStart == kNoTime ? S_FALSE : S_OK;
      }
      if (start == kNoTime) start = prevStart == kNoTime ? 0 : prevStart + period;
      const int64_t grid = (start + period / 2) / period * period;
      const int64_t at = std::llabs(grid - start) <= 2 ? grid : start;
      if (first && at > time && back >= 0) {
        av_frame_unref(pending_);
        retry = true;
        break;  // landed after the target: seek further back
      }
      first = false;
      // The picture whose span holds the target (a start within 2 units of
      // the period grid counts as on it: the time bases' rounding).
      if (at + period > time) {
        pendingStart_ = start;
        pendingHeld_ = true;
        av_frame_free(&prev);
        return S_OK;
      }
      av_frame_unref(prev);
      av_frame_move_ref(prev, pending_);
      prevStart = start;
    }
    av_frame_free(&prev);
    if (!retry) break;
  }
  return S_FALSE;
}

}  // namespace caldre::ffmpeg
