// Streams from real video files through the module: clips of one colour
// made here with the ffmpeg command (each codec decodes to its own pixel
// format: 4:2:0 for MPEG-2 and H.264, 4:2:2 for ProRes, 10-bit 4:2:2 for
// v210), added by path to a composer whose full-frame video element shows
// stream 0; the output's centre must show the clip's colour.
#include <gtest/gtest.h>

#include <string>

#include "mixclient.h"
#include "picturefiles.h"
#include "testsupport.h"

namespace {

using namespace mixtest;

class MixFileStreamTest : public MixCycleTest {};

TEST_F(MixFileStreamTest, AVideoFilesPictureReachesTheOutput) {
  if (!caldre::test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg command";
  struct Case {
    const char* name;
    const char* codec;
  };
  const Case cases[] = {
      {"mpeg2.mov", "-c:v mpeg2video -q:v 2"},
      {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -crf 10"},
      {"prores.mov", "-c:v prores_ks -profile:v 2"},
      {"v210.mov", "-c:v v210"},  // 322 wide: not a multiple of 48
  };
  const std::string dir = caldre::test::MakeTempDir("mixfile");
  // A colour whose channels all differ (a swapped or missing chroma plane
  // shows), on an odd-sized clip (4:2:0 chroma rounds up).
  const std::array<int, 3> colour{0x40, 0x90, 0xC8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i color=c=0x4090C8:s=322x182:r=25 -t 2 " +
                            std::string(c.codec) + " \"" + path + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Start(Format(eKXCC_RGB32, 320, 180, eKI_Progressive, 25), 0);
    Set(u"object::debug.def_items", u"0");
    BackgroundAdd(u"video", u"stream_idx=0 h=1");
    CComQIPtr<IKStreams> streams(props);
    ASSERT_TRUE(streams);
    CComPtr<IKItem> item;
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(streams->StreamsAdd(CComBSTR(u"clip"), nullptr, CComBSTR(wide.c_str()), nullptr, &item, 0), S_OK);
    std::array<int, 3> last{};
    bool seen = false;
    for (int k = 0; k < 250 && !seen; ++k) {
      const std::vector<Picture> one = ReadOne();
      if (one.empty()) break;
      last = CentreMean(one[0]);
      seen = static_cast<bool>(Near(last, colour, 4));
    }
    EXPECT_TRUE(seen) << "last centre (" << last[0] << ", " << last[1] << ", " << last[2] << ")";
    Close();
  }
}

}  // namespace
