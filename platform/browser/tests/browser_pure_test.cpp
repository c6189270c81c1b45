// The page engine's pure parts, by tables: view size and insets, frame rate,
// scrolling, mouse positions, the paint copy, the bridge's texts and byte
// formats, configuration strings, key codes and the page-audio ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstring>
#include <numeric>

#include "audioreader.h"
#include "browser/audioring.h"
#include "browser/bridge.h"
#include "browser/geometry.h"
#include "keys.h"

namespace caldre::browser {
namespace {

TEST(ViewSize, Table) {
  struct Case {
    const char* what;
    int fw, fh;
    Margins crop;
    ViewLimits limits;
    int w, h, l, t, r, b;
  };
  const ViewLimits overlay{0, 0, 320, 1920, 16};
  const Case cases[] = {
      {"full HD as it is", 1920, 1080, {}, overlay, 1920, 1080, 0, 0, 0, 0},
      {"UHD cut to width.max, height follows the aspect", 3840, 2160, {}, overlay, 1920, 1080, 0, 0, 0, 0},
      {"SD as it is", 720, 576, {}, overlay, 720, 576, 0, 0, 0, 0},
      {"ten per cent crop all round", 1920, 1080, {-0.1, -0.1, -0.1, -0.1}, overlay, 2400, 1350, 240, 135, 240, 135},
      {"ten pixels crop all round", 1920, 1080, {10, 10, 10, 10}, overlay, 1940, 1100, 10, 10, 10, 10},
      {"odd width made even, the right inset takes the column", 1279, 720, {}, overlay, 1280, 720, 0, 0, 1, 0},
      {"fixed view size, insets from the crop only", 1920, 1080, {5, 6, 7, 8}, {800, 600, 320, 1920, 16}, 800, 600, 5, 6, 7, 8},
      {"top-down output height", 1920, -1080, {}, overlay, 1920, 1080, 0, 0, 0, 0},
      {"small output raised to width.min, height follows", 160, 90, {}, overlay, 320, 180, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ViewGeometry g = ViewSizeCompute(c.fw, c.fh, c.crop, c.limits);
    EXPECT_EQ(g.width, c.w) << c.what;
    EXPECT_EQ(g.height, c.h) << c.what;
    EXPECT_EQ(g.insets.left, c.l) << c.what;
    EXPECT_EQ(g.insets.top, c.t) << c.what;
    EXPECT_EQ(g.insets.right, c.r) << c.what;
    EXPECT_EQ(g.insets.bottom, c.b) << c.what;
  }
}

TEST(FrameRate, Table) {
  struct Case {
    double force, output;
    bool fields;
    int rate;
  } cases[] = {
      {0, 29.97, false, 30},  // NTSC asks for 30
      {0, 25, true, 50},      // interlaced with field painting: twice the rate
      {59.94, 25, false, 59}, // a forced rate, integer part
      {0, 0, false, 30},      // no output rate
      {500, 25, false, 30},   // beyond 200
      {0, 0.4, false, 30},    // rounds to 0
  };
  for (const Case& c : cases) EXPECT_EQ(FrameRateCompute(c.force, c.output, c.fields), c.rate) << c.force << " " << c.output;
}

TEST(Scroll, FractionsCarryOver) {
  ScrollAccumulator a;
  int h = 0, v = 0, total = 0;
  for (int k = 0; k < 8; ++k) {
    a.Add(0.25, -0.5, &h, &v);
    total += h;
    EXPECT_EQ(v, (k % 2) ? -1 : 0) << k;  // toward zero: -0.5 gives nothing, -1.0 one pixel
  }
  EXPECT_EQ(total, 2);
}

TEST(MousePosition, RelativeAndAbsolute) {
  int x = 0, y = 0;
  MousePosition(false, 0.5, 0.5, 1920, 1080, Insets{100, 0, 100, 0}, &x, &y);
  EXPECT_EQ(x, 960);
  EXPECT_EQ(y, 540);
  MousePosition(true, 12.5, -3.5, 1920, 1080, Insets{}, &x, &y);
  EXPECT_EQ(x, 13);
  EXPECT_EQ(y, -4);
}

TEST(PaintCopy, FitsCropsAndFields) {
  // 40 x 33 paint whose pixel bytes tell their own position.
  const int w = 40, h = 33;
  std::vector<uint8_t> src(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &src[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 255;
    }
  const Insets eight{2, 8, 3, 8};
  EXPECT_FALSE(PaintFits(w, 32, eight)) << "32 lines less 16 keep no more than 16";
  EXPECT_TRUE(PaintFits(w, 33, eight));
  EXPECT_FALSE(PaintFits(w, h, Insets{-1, 0, 0, 0})) << "negative insets never fit";
  EXPECT_FALSE(PaintFits(w, h, Insets{0, 0x7fffffff, 0, 0x7fffffff})) << "huge insets do not overflow";

  const int fw = w - 5, fh = h - 16;  // 35 x 17
  const size_t stride = size_t(fw) * 4 + 4;  // a padded frame row
  std::vector<uint8_t> dst(stride * fh, 0xEE);
  ASSERT_TRUE(PaintCopy(src.data(), w, h, size_t(w) * 4, eight, dst.data(), stride));
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      const uint8_t* p = &dst[size_t(y) * stride + size_t(x) * 4];
      ASSERT_EQ(p[0], x + 2) << x << "," << y;
      ASSERT_EQ(p[1], y + 8) << x << "," << y;
    }
  EXPECT_EQ(dst[size_t(fw) * 4], 0xEE) << "the row padding is left alone";

  // Field 1 fills rows 1, 3, 5 ... only.
  std::fill(dst.begin(), dst.end(), 0xEE);
  ASSERT_TRUE(PaintCopy(src.data(), w, h, size_t(w) * 4, eight, dst.data(), stride, 1));
  for (int y = 0; y < fh; ++y) EXPECT_EQ(dst[size_t(y) * stride + 1], (y % 2) ? y + 8 : 0xEE) << y;
  EXPECT_FALSE(PaintCopy(src.data(), w, 32, size_t(w) * 4, eight, dst.data(), stride));
}

TEST(JsStringLiteral, EscapesEverythingThatCouldEndOrBreakIt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"it's", "\"it\\'s\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {"tab\there", "\"tab\\there\""},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", "\"\\u2028 and \\u2029\""},
      {"</script><script>x()</script>", "\"<\\/script><script>x()<\\/script>\""},
      {"a/b", "\"a/b\""},
      {"\x01\x7F", "\"\\u0001\\u007f\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsStringLiteral(c.in), c.out) << c.in;
}

TEST(JsCall, OnlyIdentifierPaths) {
  EXPECT_EQ(JsCall("onFrame", {"time = '1'"}), "onFrame(\"time = \\'1\\'\");");
  EXPECT_EQ(JsCall("cef_plugin.request_image", {"a\\b"}), "cef_plugin.request_image(\"a\\\\b\");");
  EXPECT_EQ(JsCall("cb", {"c", "e", "", "o"}), "cb(\"c\", \"e\", \"\", \"o\");");
  for (const char* bad : {"", "a;b", "1a", "a..b", ".a", "a.", "alert(1)//", "a b"})
    EXPECT_EQ(JsCall(bad, {"x"}), "") << bad;
}

TEST(ParameterList, Table) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* in;
    M out;
  } cases[] = {
      {"event='frame' callback='onFrame'", {{"event", "frame"}, {"callback", "onFrame"}}},
      {"a='say \"hi\"' b=\"it's\"", {{"a", "say \"hi\""}, {"b", "it's"}}},
      {"event='frame' callback=abc", {{"event", "frame"}}},  // abc joins the next name, which never closes
      {"x='1' x='2'", {{"x", "2"}}},
      {"open='never closed", {}},
      {"callback=''", {{"callback", ""}}},
      {"time = '1.000`0000' tc = '00:00:01:00'", {{"time", "1.000`0000"}, {"tc", "00:00:01:00"}}},
      {"n-a.m e='v'", {{"name", "v"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParameterListParse(c.in), c.out) << c.in;
}

TEST(BridgeAddress, SplitTable) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  const std::string base = BridgeAddress();
  struct Case {
    std::string uri;
    bool ok;
    std::string segment;
    Items items;
  } cases[] = {
      {base + "/props?name=a&val=1", true, "props", {{"name", "a"}, {"val", "1"}}},
      {base + "/", false, "", {}},
      {base, true, "bridge", {}},  // "kxoverlay://bridge": the last "/" is in "//"
      {base + "/props", true, "props", {}},
      {base + "/a/b/props?name=x", true, "props", {{"name", "x"}}},
      {base + "/props?name=a/b", true, "b", {}},  // an unencoded "/" moves the segment
      {base + "/props?name=a%3Db", true, "props", {{"name", "a=b"}}},
      {base + "/props?name=a=b", true, "props", {{"name", "ab"}}},
      {base + "/props?name=1+2%20", true, "props", {{"name", "1+2 "}}},
      {base + "/props?name=x&name=y", true, "props", {{"name", "y"}}},
      {base + "/props?name=%zz%4", true, "props", {{"name", "%zz%4"}}},
      {base + "/data?name=img#frag", true, "data", {{"name", "img"}}},
      {"noslash", false, "", {}},
  };
  for (const Case& c : cases) {
    auto parts = BridgeAddressSplit(c.uri);
    ASSERT_EQ(parts.has_value(), c.ok) << c.uri;
    if (!parts) continue;
    EXPECT_EQ(parts->segment, c.segment) << c.uri;
    EXPECT_EQ(parts->items, c.items) << c.uri;
  }
}

TEST(ImageBlock, HeaderSwapAndLimits) {
  const uint8_t two[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ImageBlockBuild(two, 2, 1, 8),
            (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 3, 2, 1, 4, 7, 6, 5, 8}));
  std::vector<uint8_t> eight(4 * 2 * 4 + 16, 0);  // rows of 24 bytes: padding is skipped
  auto block = ImageBlockBuild(eight.data(), 4, 2, 20);
  ASSERT_EQ(block.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8), (std::vector<uint8_t>{4, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_TRUE(ImageBlockBuild(eight.data(), 4, 2, 15).empty()) << "stride below the width";
  EXPECT_TRUE(ImageBlockBuild(eight.data(), 0, 2, 16).empty());
  EXPECT_TRUE(ImageBlockBuild(eight.data(), kImageSideMax + 1, 1, 4 * (kImageSideMax + 1)).empty());
}

TEST(ConfigString, Items) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ConfigStringParse("--a,--b=1;  --c=x=y"), (Items{{"a", ""}, {"b", "1"}, {"c=x=y", ""}}));
  EXPECT_EQ(ConfigStringParse(" \t\r\n,; "), Items{});
  EXPECT_EQ(ConfigStringParse("enable-webaudio=false\nminimum-font-size=12"),
            (Items{{"enable-webaudio", "false"}, {"minimum-font-size", "12"}}));
  EXPECT_TRUE(SettingAllowed("enable-webaudio"));
  for (const char* refused : {"allow-universal-access-from-file-urls", "allow-file-access-from-file-urls",
                              "enable-developer-extras", "javascript-can-access-clipboard", "c=x=y", ""})
    EXPECT_FALSE(SettingAllowed(refused)) << refused;
}

TEST(Keys, VirtualKeyTable) {
  struct Case {
    int vk;
    bool shift, caps, right;
    uint32_t keysym;
  } cases[] = {
      {'A', false, false, false, XKB_KEY_a},      {'A', true, false, false, XKB_KEY_A},
      {'A', false, true, false, XKB_KEY_A},       {'A', true, true, false, XKB_KEY_a},
      {'1', false, false, false, XKB_KEY_1},      {'1', true, false, false, XKB_KEY_exclam},
      {0x0D, false, false, false, XKB_KEY_Return}, {0x09, true, false, false, XKB_KEY_ISO_Left_Tab},
      {0x74, false, false, false, XKB_KEY_F5},    {0x10, false, false, true, XKB_KEY_Shift_R},
      {0xDE, true, false, false, XKB_KEY_quotedbl}, {0x25, false, false, false, XKB_KEY_Left},
      {0xFF, false, false, false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(KeysymForVirtualKey(c.vk, c.shift, c.caps, c.right), c.keysym) << c.vk;
}

// The page-audio ring: what the writer places the reader hands out once, in
// order, across the ring's end; a forged header loses the rest of the pass
// but nothing outside the ring is ever read.
class AudioRing : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = memfd_create("ring-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, audioring::kFileSize), 0);
    void* p = mmap(nullptr, audioring::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    header = new (p) audioring::Header{};
    header->magic = audioring::kMagic;
    header->version = audioring::kVersion;
    header->capacity = audioring::kCapacity;
    data = static_cast<uint8_t*>(p) + audioring::kDataOffset;
  }
  void TearDown() override {
    munmap(header, audioring::kFileSize);
    close(fd);
  }
  int fd = -1;
  audioring::Header* header = nullptr;
  uint8_t* data = nullptr;
};

TEST_F(AudioRing, UnsealedRingRefused) {
  AudioReader reader;
  EXPECT_FALSE(reader.Attach(fd));
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  EXPECT_TRUE(reader.Attach(fd));
}

TEST_F(AudioRing, EverySampleOnceAcrossTheEnd) {
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  AudioReader reader;
  ASSERT_TRUE(reader.Attach(fd));
  int16_t next = 0, expect = 0;
  uint64_t frames = 0;
  // 3 s of stereo 48 kHz in 1000-frame records, drained every 50 records:
  // the ring (4 MiB) wraps more than once.
  std::vector<int16_t> block(2000);
  for (int r = 0; r < 1500; ++r) {
    for (size_t k = 0; k < block.size(); k += 2) block[k] = block[k + 1] = next++;
    ASSERT_TRUE(audioring::Write(header, data, 48000, 2, audioring::kFormatS16, 1000, block.data())) << r;
    if (r % 50 == 49)
      reader.Drain([&](const AudioBlock& b) {
        ASSERT_EQ(b.channels, 2);
        ASSERT_EQ(b.rate, 48000u);
        auto* s = static_cast<const int16_t*>(b.data);
        for (uint32_t f = 0; f < b.frames; ++f, ++expect) {
          ASSERT_EQ(s[2 * f], expect);
          ASSERT_EQ(s[2 * f + 1], expect);
        }
        frames += b.frames;
      });
  }
  EXPECT_EQ(frames, 1500u * 1000u);
  EXPECT_EQ(reader.lost(), 0u);
}

TEST_F(AudioRing, FullRingDropsAndForgedHeadersAreSkipped) {
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  AudioReader reader;
  ASSERT_TRUE(reader.Attach(fd));
  std::vector<float> block(2 * 16000, 0.5f);
  int written = 0;
  while (audioring::Write(header, data, 48000, 2, audioring::kFormatF32, 16000, block.data())) ++written;
  EXPECT_GT(written, 0);
  EXPECT_EQ(header->dropped.load(), 1u) << "a full ring drops, it does not wait";

  // A record whose size claims more than the ring holds.
  uint64_t delivered = 0;
  audioring::RecordHeader forged{0x7fffff00, 48000, 2, audioring::kFormatS16, 0x1fffffc0};
  std::memcpy(data + (header->readPos.load() % audioring::kCapacity), &forged, sizeof forged);
  reader.Drain([&](const AudioBlock& b) { delivered += b.frames; });
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(reader.lost(), 1u);
  // The writer's next record arrives whole.
  ASSERT_TRUE(audioring::Write(header, data, 44100, 1, audioring::kFormatS16, 441, std::vector<int16_t>(441).data()));
  reader.Drain([&](const AudioBlock& b) { delivered += b.frames; });
  EXPECT_EQ(delivered, 441u);

  // A write position beyond the ring.
  header->writePos.store(header->writePos.load() + 2 * audioring::kCapacity);
  reader.Drain([&](const AudioBlock&) { ADD_FAILURE() << "nothing to hand out"; });
  EXPECT_EQ(reader.lost(), 2u);
}

}  // namespace
}  // namespace caldre::browser
