// Seeks to random pictures, as the benchmarks of the file readers measure
// them: the targets, the p50 and p99 of the latencies, and the anchor:
// libavformat's seek to the key frame before, then libavcodec decoding up to
// the picture in this process (what a player does at the least).
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "anchors.h"

namespace caldre::bench {

inline std::vector<int> Targets(int pictures, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, pictures - 2);
  std::vector<int> t(count);
  for (int& v : t) v = d(rng);
  return t;
}

inline void Percentiles(benchmark::State& state, std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  state.counters["p50_ms"] = ns[ns.size() / 2] / 1e6;
  state.counters["p99_ms"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1e6;
}

// `threads`: the decoder's (0: as many as libavcodec chooses).
inline void AnchorSeek(benchmark::State& state, const std::string& path, int pictures, int threads) {
  std::vector<int64_t> ns;
  unsigned seed = 1;
  for (auto _ : state) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(ctx, nullptr) < 0) {
      state.SkipWithError("libavformat did not open the file");
      return;
    }
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* st = ctx->streams[v];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->thread_count = threads;
    avcodec_open2(dec, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (int n : Targets(pictures, 40, seed++)) {
      const int64_t t0 = caldre::bench::MonotonicNowNs();
      const int64_t ts = av_rescale_q(int64_t{n} * 400000, AVRational{1, 10000000}, st->time_base);
      av_seek_frame(ctx, v, ts, AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(dec);
      bool got = false;
      while (!got && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == v) {
          avcodec_send_packet(dec, pkt);
          while (avcodec_receive_frame(dec, frame) >= 0) {
            if (frame->best_effort_timestamp >= ts) got = true;
            av_frame_unref(frame);
            if (got) break;
          }
        }
        av_packet_unref(pkt);
      }
      ns.push_back(caldre::bench::MonotonicNowNs() - t0);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&ctx);
  }
  Percentiles(state, ns);
}

}  // namespace caldre::bench
