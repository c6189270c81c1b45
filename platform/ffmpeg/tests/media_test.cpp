// The FFmpeg layer: which names open with which protocols, refused
// demuxers, timecode texts and counts, and the reader's frame-exact seek to
// every picture of the fixtures (their barcodes tell the picture).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <ffmpeg/media.h>

#include "mediacheck.h"

namespace {

using namespace caldre::ffmpeg;

TEST(FfmpegNames, SchemesTakeTheirOwnProtocolsOnly) {
  struct {
    const char* name;
    SourceKind kind;
    const char* protocols;
  } cases[] = {
      {"/media/clip.mov", SourceKind::Path, "file"},
      {"clip.mov", SourceKind::Path, "file"},
      {"C:\\media\\clip.mov", SourceKind::Path, "file"},
      {"file:///media/clip.mov", SourceKind::Path, "file"},
      {"RTMP://host/app/stream", SourceKind::Network, "rtmp,tcp"},
      {"udp://239.0.0.1:1234", SourceKind::Network, "udp"},
      {"rtsp://host/stream", SourceKind::Network, "rtsp,rtp,udp,tcp"},
      {"srt://host:9000", SourceKind::Network, "srt"},
      {"http://host/x.mp4", SourceKind::Refused, ""},
      {"concat:a.mp4|b.mp4", SourceKind::Refused, ""},
      {"data:;base64,AAAA", SourceKind::Refused, ""},
      {"subfile,,start,0,end,9,,:clip.mov", SourceKind::Refused, ""},
      {"pipe:0", SourceKind::Refused, ""},
  };
  for (const auto& c : cases) {
    const SourceClass k = SourceClassify(c.name);
    EXPECT_EQ(c.kind, k.kind) << c.name;
    EXPECT_EQ(c.protocols, k.protocols) << c.name;
  }
  for (const char* refused : {"concat", "hls", "dash", "image2", "image2pipe", "mov,concat"})
    EXPECT_TRUE(DemuxerRefused(refused)) << refused;
  for (const char* allowed : {"mov,mp4,m4a,3gp,3g2,mj2", "mpegts", "mxf", "wav", "png_pipe"})
    EXPECT_FALSE(DemuxerRefused(allowed)) << allowed;
}

TEST(FfmpegTimecode, GopHeadersAndContainerTagsAsTheSourceWritesThem) {
  // A GOP header: drop bit, 01:00:00 and picture 5; an out-of-range one.
  const GopTimecode gop = GopTimecodeFromBits((1u << 24) | (1u << 19) | (1u << 12) | 5);
  EXPECT_TRUE(gop.valid && gop.drop && gop.hours == 1 && gop.minutes == 0 && gop.frames == 5);
  EXPECT_FALSE(GopTimecodeFromBits(31u << 19).valid);  // hour 31
  struct {
    const char* file;
    const char* text;  // the container's tag
    bool gop;          // else a GOP header
    int64_t picture;
  } cases[] = {{"h264.mov", "10:00:00:00", false, 0},
               {"df2997.mov", "00:59:59;28", false, 0},
               {"dnxhr.mxf", "01:02:03:04", false, 0},
               {"two.ts", "", true, 0},
               {"tone.wav", "", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<Reader> r;
    ASSERT_EQ(S_OK, Reader::Open(caldre::test::MediaFile(c.file), ReaderOptions{}, &r));
    ASSERT_EQ(S_OK, r->GopTimecodeProbe(30));
    const SourceTimecode tc = r->StartTimecode(false);
    EXPECT_EQ(c.text, tc.text);
    EXPECT_EQ(c.gop, tc.gop.valid);
    if (c.gop) {
      // The GOP's picture counted back gives the start: 01:00:00:00.
      EXPECT_EQ(1, tc.gop.hours);
      EXPECT_EQ(tc.gopPicture, tc.gop.frames + 25 * tc.gop.seconds);
      // The probe went back to the start: the first picture comes next.
      AVFrame* f = av_frame_alloc();
      int64_t start = -1;
      ASSERT_EQ(S_OK, r->VideoNext(f, &start));
      EXPECT_EQ(0, start);
      av_frame_free(&f);
    }
  }
}

// The barcode of a decoded 8-bit picture (its luma plane read as NV12's).
int64_t BarcodeOf(const AVFrame* f) {
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUV422P) return -1;
  return caldre::test::MediaBarcode(f->data[0], caldre::test::kFccNV12, f->width, f->height, f->linesize[0]);
}

TEST(FfmpegReader, EverySeekLandsOnThePictureWhoseSpanHoldsTheTarget) {
  for (const char* name : {"h264.mov", "two.ts", "h264.mp4"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Reader> r;
    ReaderOptions o;
    ASSERT_EQ(S_OK, Reader::Open(caldre::test::MediaFile(name), o, &r));
    AVFrame* f = av_frame_alloc();
    const int64_t period = r->FramePeriod();
    EXPECT_EQ(400000, period);
    const int pictures = static_cast<int>(r->Duration() / period);
    ASSERT_GE(pictures, 70);
    // Targets at, inside and just before the end of a picture's span, in a
    // scrambled order (forwards and backwards).
    for (int k = 0; k < pictures - 1; ++k) {
      const int n = (k * 37) % (pictures - 1);
      const int64_t offsets[] = {0, period / 2, period - 1};
      const int64_t t = n * period + offsets[k % 3];
      ASSERT_EQ(S_OK, r->Seek(t)) << t;
      int64_t start = -1;
      ASSERT_EQ(S_OK, r->VideoNext(f, &start));
      ASSERT_EQ(n, BarcodeOf(f)) << "target " << t;
      EXPECT_NEAR(static_cast<double>(n * period), static_cast<double>(start), 2.0);
      ASSERT_EQ(S_OK, r->VideoNext(f, &start));
      ASSERT_EQ(n + 1, BarcodeOf(f));
    }
    av_frame_free(&f);
  }
}

TEST(FfmpegReader, AudioComesByTheSampleFromAnyPosition) {
  std::unique_ptr<Reader> r;
  ASSERT_EQ(S_OK, Reader::Open(caldre::test::MediaFile("h264.mov"), ReaderOptions{}, &r));
  ASSERT_EQ(AV_SAMPLE_FMT_S16, r->AudioFormat());
  std::vector<uint8_t> block(1601 * 4);
  for (int64_t from : {0, 1, 48000, 100003, 150000}) {
    ASSERT_EQ(S_OK, r->Seek(from * 10000000 / 48000));
    int64_t real = 0;
    ASSERT_EQ(S_OK, r->AudioRead(from, 1601, block.data(), &real));
    EXPECT_EQ(1601, real);
    EXPECT_EQ(from % 65536, caldre::test::MediaCounterStart(block.data(), 1601, 2, 16)) << from;
  }
  // Past the end: silence, not a failure.
  int64_t real = -1;
  EXPECT_EQ(S_FALSE, r->AudioRead(48000 * 5, 1601, block.data(), &real));
  EXPECT_EQ(0, real);
}

TEST(FfmpegReader, RefusedAndBrokenInputs) {
  std::unique_ptr<Reader> r;
  EXPECT_EQ(E_ACCESSDENIED, Reader::Open(caldre::test::MediaFile("list.m3u8"), ReaderOptions{}, &r));
  EXPECT_EQ(E_ACCESSDENIED, Reader::Open(caldre::test::MediaFile("list.ffconcat"), ReaderOptions{}, &r));
  EXPECT_EQ(E_ACCESSDENIED, Reader::Open("http://127.0.0.1:9/", ReaderOptions{}, &r));
  EXPECT_EQ(E_INVALIDARG, Reader::Open("", ReaderOptions{}, &r));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            Reader::Open(caldre::test::MediaFile("none.mov"), ReaderOptions{}, &r));
  EXPECT_EQ(kUnknownFileType, Reader::Open(caldre::test::MediaFile("text.mp4"), ReaderOptions{}, &r));
  EXPECT_EQ(kUnknownFileType, Reader::Open(caldre::test::MediaDir(), ReaderOptions{}, &r));  // a folder
  EXPECT_EQ(kUnsupportedStream, Reader::Open(caldre::test::MediaFile("wide.avi"), ReaderOptions{}, &r));
  EXPECT_FALSE(r);
}

}  // namespace
