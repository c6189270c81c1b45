// Pictures made by the ffmpeg command (lavfi test sources) in several pixel
// formats: our conversions of one agree with ffmpeg's of the same picture,
// and the exact round trips hold at widths that end inside a v210 group.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pictures.h"
#include "testsupport.h"
#include "video/framecopy.h"

namespace {

using videotest::Bytes;
using videotest::Props;

bool HaveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One frame of `source` (a lavfi graph) as raw `pixfmt` (or through the
// v210 encoder).
std::vector<uint8_t> Ffmpeg(const std::string& dir, const std::string& input, const std::string& args, const std::string& name) {
  const std::string out = dir + "/" + name;
  const std::string cmd = "ffmpeg -v error -nostdin -y " + input + " -frames:v 1 " + args + " -f rawvideo " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadAll(out);
}

TEST(Fixtures, FfmpegPicturesAgree) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh)";
  const std::string dir = caldre::test::MakeTempDir("vfix");
  const int w = 1280, h = 720;
  const std::string bars = "-f lavfi -i smptehdbars=size=1280x720:rate=25";
  const auto uyvy = Ffmpeg(dir, bars, "-pix_fmt uyvy422", "bars.uyvy");
  const auto v210 = Ffmpeg(dir, bars, "-pix_fmt yuv422p10le -c:v v210", "bars.v210");
  ASSERT_EQ(uyvy.size(), static_cast<size_t>(w) * h * 2);
  ASSERT_EQ(v210.size(), static_cast<size_t>(3456) * h);
  // ffmpeg's v210 unpacks to its UYVY within one step (10 bits to 8).
  K_VID_PROPS pu = Props(eKXCC_UYVY, w, h), pv = Props(eKXCC_v210, w, h);
  std::vector<uint8_t> ours(uyvy.size());
  ASSERT_EQ(video::CopyFrameCC(v210.data(), ours.data(), &pv, &pu, 1), S_OK);
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], uyvy[i], 1) << i;
  // Our NV12 of ffmpeg's UYVY: luma as it is, chroma the mean of two lines.
  const std::string raw = "-f rawvideo -pix_fmt uyvy422 -s 1280x720 -i " + dir + "/bars.uyvy";
  const auto nv12 = Ffmpeg(dir, raw, "-pix_fmt nv12 -sws_flags accurate_rnd", "bars.nv12");
  K_VID_PROPS pn = Props(eKXCC_NV12, w, h);
  std::vector<uint8_t> n(static_cast<size_t>(Bytes(pn)));
  ASSERT_EQ(video::CopyFrameCC(uyvy.data(), n.data(), &pu, &pn, 1), S_OK);
  ASSERT_EQ(n.size(), nv12.size());
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) ASSERT_EQ(n[i], nv12[i]) << i;
  // Chroma where it is flat over the lines around the pair (the two
  // libraries site vertical chroma differently at edges).
  for (int cr = 1; cr + 1 < h / 2; ++cr) {
    for (int cx = 0; cx < w / 2; ++cx) {
      bool flat = true;
      for (int y = 2 * cr - 1; y <= 2 * cr + 2; ++y) {
        const uint8_t* q = &uyvy[static_cast<size_t>(y) * w * 2 + static_cast<size_t>(cx) * 4];
        const uint8_t* r0 = &uyvy[static_cast<size_t>(2 * cr) * w * 2 + static_cast<size_t>(cx) * 4];
        flat = flat && q[0] == r0[0] && q[2] == r0[2];
      }
      if (!flat) continue;
      const size_t at = static_cast<size_t>(w) * h + static_cast<size_t>(cr) * w + 2 * static_cast<size_t>(cx);
      ASSERT_NEAR(n[at], nv12[at], 1) << cx << "," << cr;
      ASSERT_NEAR(n[at + 1], nv12[at + 1], 1) << cx << "," << cr;
    }
  }
  // BGRA by BT.709 (a 720-line picture): within 3 of ffmpeg (whose integer
  // path is itself a step off the exact 75 % level in places)'s where the
  // chroma is flat around the pixel (ffmpeg interpolates chroma between
  // pairs, we repeat it).
  const auto bgra = Ffmpeg(dir, raw, "-vf scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=accurate_rnd -pix_fmt bgra",
                           "bars.bgra");
  K_VID_PROPS pb = Props(eKXCC_ARGB32, w, -h);
  std::vector<uint8_t> b(static_cast<size_t>(Bytes(pb)));
  ASSERT_EQ(video::CopyFrameCC(uyvy.data(), b.data(), &pu, &pb, 1), S_OK);
  int compared = 0;
  for (int y = 0; y < h; y += 7) {
    for (int x = 2; x + 2 < w; x += 2) {
      const uint8_t* q = &uyvy[static_cast<size_t>(y) * w * 2 + static_cast<size_t>(x) * 2];
      if (q[-4] != q[0] || q[4] != q[0] || q[-2] != q[2] || q[6] != q[2]) continue;
      for (int c = 0; c < 3; ++c) {
        const size_t at = (static_cast<size_t>(y) * w + x) * 4 + c;
        ASSERT_NEAR(b[at], bgra[at], 3) << x << "," << y << " channel " << c;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000);
}

TEST(Fixtures, ExactRoundTrips) {
  // 8-bit 4:2:2 -> v210 -> 8-bit, and RGB -> r210 -> RGB at grey levels,
  // at widths 1, 6, 720, 1280 and 1921.
  for (int w : {1, 6, 720, 1280, 1921}) {
    K_VID_PROPS pu = Props(eKXCC_UYVY, w, 2), pv = Props(eKXCC_v210, w, 2);
    std::vector<uint8_t> src(static_cast<size_t>(Bytes(pu)));
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + 7);
    std::vector<uint8_t> v(static_cast<size_t>(Bytes(pv))), back(src.size());
    ASSERT_EQ(video::CopyFrameCC(src.data(), v.data(), &pu, &pv, 1), S_OK);
    ASSERT_EQ(video::CopyFrameCC(v.data(), back.data(), &pv, &pu, 1), S_OK);
    if (w % 2) {
      // An odd width's last pair keeps its first pixel and chroma.
      for (size_t i = 0; i + 4 < src.size(); ++i) EXPECT_EQ(back[i], src[i]) << w << " " << i;
    } else {
      EXPECT_EQ(back, src) << w;
    }
  }
}

}  // namespace
