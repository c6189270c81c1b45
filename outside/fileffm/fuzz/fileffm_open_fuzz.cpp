// libFuzzer target of the file reader's road: the bytes as a file, opened as
// the reader opens it (whitelists, refused demuxers, bounded waits), its
// information read, its first pictures written into the engine's pixel
// formats and its audio read by periods, then a seek and one more picture.
// Nothing may crash, leak, read out of bounds or run unbounded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ffmpeg/media.h>
#include <runtime/mediaformat.h>

#include "picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/fileffm_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  caldre::ffmpeg::ReaderOptions o;
  o.input.openWaitMs = 2000;
  o.input.readWaitMs = 1000;
  o.threads = 1;
  o.bufferSeconds = 2;
  std::unique_ptr<caldre::ffmpeg::Reader> r;
  if (SUCCEEDED(caldre::ffmpeg::Reader::Open(path, o, &r))) {
    // Information as the reader writes it.
    AVFormatContext* ctx = r->Source().Context();
    (void)ctx->iformat->name;
    for (int k : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE})
      (void)r->Source().StreamsOf(static_cast<AVMediaType>(k), 0).size();
    r->GopTimecodeProbe(4);
    (void)r->StartTimecode(false).Valid();
    fileffm::PictureWriter writer;
    AVFrame* f = av_frame_alloc();
    std::vector<uint8_t> picture, audio;
    const int sampleBytes = r->AudioSampleBytes();
    int64_t from = 0;
    for (int i = 0; i < 8 && f; ++i) {
      int64_t start = 0;
      if (r->Video()) {
        if (r->VideoNext(f, &start) != S_OK) break;
        for (bool tenBit : {false, true}) {
          const eKXCC fcc = fileffm::PictureFormatFor(static_cast<AVPixelFormat>(f->format), tenBit);
          const int32_t row = VideoRowBytes(fcc, f->width);
          if (row <= 0) continue;
          picture.resize(static_cast<size_t>(row) * f->height * 2);
          writer.Write(f, fcc, f->color_range == AVCOL_RANGE_JPEG, r->FieldOrder() != 0, picture.data(), row,
                       static_cast<int64_t>(picture.size()));
        }
      }
      if (sampleBytes > 0) {
        const int64_t n = r->AudioRate() / 25;
        audio.resize(static_cast<size_t>(n) * sampleBytes);
        r->AudioRead(from, n, audio.data(), nullptr);
        from += n;
      }
    }
    if (r->Seek(r->Duration() / 2) == S_OK && f) {
      int64_t start = 0;
      r->VideoNext(f, &start);
    }
    av_frame_free(&f);
  }
  unlink(path);
  return 0;
}
