// DV frames apart (dv.h).
#include "ffmpeg/dv.h"

#include <cstring>

#include "ffmpeg/media.h"

namespace caldre::ffmpeg {
namespace {

struct Bytes {
  const uint8_t* data;
  size_t size, pos;
};

int ReadBytes(void* opaque, uint8_t* buf, int n) {
  auto* b = static_cast<Bytes*>(opaque);
  const size_t left = b->size - b->pos;
  if (left == 0) return AVERROR_EOF;
  const size_t k = std::min<size_t>(left, static_cast<size_t>(n));
  std::memcpy(buf, b->data + b->pos, k);
  b->pos += k;
  return static_cast<int>(k);
}

int64_t SeekBytes(void* opaque, int64_t offset, int whence) {
  auto* b = static_cast<Bytes*>(opaque);
  int64_t at;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return static_cast<int64_t>(b->size);
    case SEEK_SET: at = offset; break;
    case SEEK_CUR: at = static_cast<int64_t>(b->pos) + offset; break;
    case SEEK_END: at = static_cast<int64_t>(b->size) + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (at < 0 || at > static_cast<int64_t>(b->size)) return AVERROR(EINVAL);
  b->pos = static_cast<size_t>(at);
  return at;
}

}  // namespace

HRESULT DvFrameSplit(const uint8_t* frame, size_t size, DvFrame* out) {
  if (!frame || !out) return E_POINTER;
  *out = DvFrame{};
  if (size < 120000 || size > 576000) return kUnknownFileType;
  const AVInputFormat* dv = av_find_input_format("dv");
  if (!dv) return kUnsupportedStream;
  Bytes bytes{frame, size, 0};
  constexpr int kBuffer = 1 << 20;  // the whole frame: the demuxer looks back into it
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  if (!buffer) return E_OUTOFMEMORY;
  AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &bytes, ReadBytes, nullptr, SeekBytes);
  if (!io) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  AVFormatContext* ctx = avformat_alloc_context();
  HRESULT hr = ctx ? S_OK : E_OUTOFMEMORY;
  if (ctx) {
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->protocol_whitelist = av_strdup("none");
    if (avformat_open_input(&ctx, "", dv, nullptr) < 0) {
      ctx = nullptr;  // freed by the failed open
      hr = kUnknownFileType;
    }
  }
  if (SUCCEEDED(hr)) {
    AVPacket* pkt = av_packet_alloc();
    bool picture = false;
    while (pkt && av_read_frame(ctx, pkt) >= 0) {
      const AVStream* st = ctx->streams[pkt->stream_index];
      const AVCodecParameters* par = st->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        out->width = par->width;
        out->height = par->height;
        out->rateNum = st->avg_frame_rate.num ? st->avg_frame_rate.num : st->r_frame_rate.num;
        out->rateDen = st->avg_frame_rate.num ? st->avg_frame_rate.den : st->r_frame_rate.den;
        picture = true;
      } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_PCM_S16LE &&
                 par->ch_layout.nb_channels > 0) {
        // The first audio stream (the channel pair of the first block); the
        // demuxer gives the picture first and the frame's audio after it.
        if (out->channels == 0) {
          out->channels = par->ch_layout.nb_channels;
          out->sampleRate = par->sample_rate;
        }
        if (par->ch_layout.nb_channels == out->channels) {
          const size_t n = static_cast<size_t>(pkt->size) / 2;
          const size_t at = out->audio.size();
          out->audio.resize(at + n);
          std::memcpy(out->audio.data() + at, pkt->data, n * 2);
        }
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (!picture) hr = kUnknownFileType;
  }
  if (ctx) avformat_close_input(&ctx);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return hr;
}

}  // namespace caldre::ffmpeg
