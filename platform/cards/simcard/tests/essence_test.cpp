// The essence a simulated card makes and checks: packings round trip, the
// band survives them, timecodes follow the engine's frame-counter rule,
// audio keeps the exact cadence, ancillary packets and captions read back
// through the oracles (libzvbi, libltc).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include <typelib/types.h>

#include "simcard/anc.h"
#include "simcard/audio.h"
#include "simcard/captions.h"
#include "simcard/ltc.h"
#include "simcard/picture.h"
#include "simcard/raster.h"
#include "simcard/timecode.h"
#include "timecode_cases.h"

namespace simcard {
namespace {

// Every row of the shared table: the same cases hold the device framework's
// FramesToTimecode to the same rule.
TEST(SimcardTimecode, SharedTableOfCases) {
  for (const auto& c : caldre::test::kTimecodeCases) {
    Timecode tc = TimecodeFromFrames(c.count, c.rate, c.dropAsked);
    SCOPED_TRACE(c.note);
    EXPECT_EQ(tc.hours, c.hours);
    EXPECT_EQ(tc.minutes, c.minutes);
    EXPECT_EQ(tc.seconds, c.seconds);
    EXPECT_EQ(tc.frames, c.frames);
    EXPECT_EQ(static_cast<uint32_t>(tc.flags), c.flags);
    EXPECT_EQ(tc.count, c.extraCounter);
    if (c.count >= 0) {
      EXPECT_EQ(TimecodeToFrames(tc, c.rate), c.count);
    }
  }
}

TEST(SimcardTimecode, DropFrameRoundTripsOverAnHour) {
  for (int64_t n = 0; n < 30 * 3600; n += 7) {
    Timecode tc = TimecodeFromFrames(n, 30000.0 / 1001, true);
    ASSERT_EQ(TimecodeToFrames(tc, 30000.0 / 1001), n);
    ASSERT_FALSE(tc.seconds == 0 && tc.minutes % 10 != 0 && tc.frames < 2) << n;  // dropped numbers never appear
    Timecode back = TimecodeFromSt12Word(TimecodeToSt12Word(tc));
    ASSERT_TRUE(TimecodeSameAddress(tc, back));
  }
}

// The cumulative count never drifts and the 29.97 sequence is the standard one.
TEST(SimcardAudio, CadenceOfEachRate) {
  struct Case { int num, den; std::vector<int> first; int64_t frames, total; } cases[] = {
      {30000, 1001, {1602, 1601, 1602, 1601, 1602}, 30000, 48048000},
      {60000, 1001, {801, 801, 800, 801, 801}, 60000, 48048000},
      {25, 1, {1920, 1920}, 90000, 172800000},
      {24000, 1001, {2002, 2002}, 24000, 48048000},
      {50, 1, {960}, 50, 48000},
  };
  for (auto& c : cases) {
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(AudioSamplesInFrame(static_cast<int64_t>(i), c.num, c.den), c.first[i]);
    EXPECT_EQ(AudioSamplesBefore(c.frames, c.num, c.den), c.total);
  }
}

// The card core's own copies of the engine's numbers hold: every raster
// carries the format number of its name, and a timecode is K_TIMECODE field
// for field with the same flag bits, so a card plug-in takes it over as it is.
static_assert(sizeof(Timecode) == sizeof(K_TIMECODE));
static_assert(offsetof(Timecode, hours) == offsetof(K_TIMECODE, nHours));
static_assert(offsetof(Timecode, minutes) == offsetof(K_TIMECODE, nMinutes));
static_assert(offsetof(Timecode, seconds) == offsetof(K_TIMECODE, nSeconds));
static_assert(offsetof(Timecode, frames) == offsetof(K_TIMECODE, nFrames));
static_assert(offsetof(Timecode, flags) == offsetof(K_TIMECODE, eTCFlags));
static_assert(offsetof(Timecode, count) == offsetof(K_TIMECODE, nExtraCounter));
static_assert(kTimecodeDropFrame == eKTCF_DropFrame && kTimecodeInvalid == eKTCF_Invalid);
static_assert(kTimecodeRate24 == eKTCF_Rate_24 && kTimecodeRate25 == eKTCF_Rate_25 && kTimecodeRate30 == eKTCF_Rate_30);
static_assert(kTimecodeFramePair == eKTCF_Progressive_Even_Frame && kTimecodeSecondOfPair == eKTCF_Progressive_Odd_Frame);

TEST(SimcardRaster, RowsCarryTheEngineFormatNumbers) {
#define ROW(name) {eKVF_##name, #name}
  const struct { int format; const char* name; } engine[] = {
      ROW(NTSC), ROW(NTSC_2398), ROW(NTSC_16x9), ROW(PAL), ROW(PAL_16x9), ROW(HD720_50p), ROW(HD720_5994p),
      ROW(HD720_60p), ROW(HD1080_2398p), ROW(HD1080_24p), ROW(HD1080_25p), ROW(HD1080_2997p), ROW(HD1080_30p),
      ROW(HD1080_50i), ROW(HD1080_5994i), ROW(HD1080_60i), ROW(HD1080_50p), ROW(HD1080_5994p), ROW(HD1080_60p),
      ROW(2K_DCI_2398p), ROW(2K_DCI_24p), ROW(2K_DCI_25p), ROW(2K_DCI_50p), ROW(2K_DCI_5994p), ROW(2K_DCI_60p),
      ROW(4K_UHD_50i), ROW(4K_UHD_5994i), ROW(4K_UHD_60i), ROW(4K_UHD_2398p), ROW(4K_UHD_24p), ROW(4K_UHD_25p),
      ROW(4K_UHD_2997p), ROW(4K_UHD_30p), ROW(4K_DCI_2398p), ROW(4K_DCI_24p), ROW(4K_DCI_25p), ROW(4K_DCI_2997p),
      ROW(4K_DCI_30p), ROW(4K_UHD_50p), ROW(4K_UHD_5994p), ROW(4K_UHD_60p), ROW(4K_DCI_50p), ROW(4K_DCI_5994p),
      ROW(4K_DCI_60p)
  };
#undef ROW
  EXPECT_EQ(RasterCount(), static_cast<int>(std::size(engine)));
  for (const auto& e : engine) {
    const Raster* r = RasterFind(e.name);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(r->format, e.format) << e.name;
    EXPECT_EQ(RasterFind(e.format), r) << e.name;
  }
}

TEST(SimcardAudio, RampsShowBreaksAndSwappedChannels) {
  for (int bits : {16, 24, 32}) {
    std::vector<uint8_t> a(static_cast<size_t>(1920 * 4 * (bits / 8)));  // exactly: ASan sees a write past it
    RampWrite(a.data(), 4, bits, 5000, 1920);
    RampReport ok = RampRead(a.data(), 4, bits, 1920, 5000);
    EXPECT_EQ(ok.breaks, 0) << bits;
    EXPECT_EQ(ok.wrongChannel, 0);
    RampReport off = RampRead(a.data(), 4, bits, 1920, 4990);
    EXPECT_EQ(off.breaks, 1) << "a frame that does not continue the previous one";
    const int bytes = bits / 8;
    std::vector<uint8_t> swapped = a;
    std::memcpy(swapped.data(), a.data() + bytes, static_cast<size_t>(bytes));  // channel 1's sample in channel 0
    EXPECT_EQ(RampRead(swapped.data(), 4, bits, 1920, 5000).wrongChannel, 1);
  }
}

// Round trips of the band and the picture: packing x interlace x links.
TEST(SimcardPicture, BandAndPictureSurviveEveryPacking) {
  struct Case { Packing p; int format; bool twoField; int links; int tolerance; } cases[] = {
      {Packing::UYVY, eKVF_HD1080_50i, false, 1, 0},
      {Packing::UYVY, eKVF_HD1080_50i, true, 1, 0},     // two-field storage
      {Packing::UYVY, eKVF_NTSC, true, 1, 0},           // field 2 first
      {Packing::V210, eKVF_HD1080_5994i, true, 1, 0},
      {Packing::V210, eKVF_HD720_50p, false, 1, 0},     // 1280: a partial v210 group
      {Packing::BGRA, eKVF_HD1080_25p, false, 1, 0},
      {Packing::PLANAR10, eKVF_HD1080_50p, false, 1, 0},
      {Packing::YUY2, eKVF_PAL, false, 1, 0},
      {Packing::YV12, eKVF_HD1080_25p, false, 1, 0},
      {Packing::UYVY, eKVF_HD1080_50i, true, 2, 0},     // dual link halves
  };
  for (const auto& c : cases) {
    const Raster* r = RasterFind(c.format);
    Layout l;
    l.packing = c.p;
    l.width = r->width / c.links;
    l.height = r->height;
    l.twoField = c.twoField;
    l.fieldOrder = r->fieldOrder == 2 ? 2 : 1;
    l.bt601 = r->sd;
    SCOPED_TRACE(std::string(PackingName(c.p)) + " " + r->name + (c.twoField ? " fields" : "") + " links " + std::to_string(c.links));
    for (int link = 0; link < c.links; ++link) {
      PictureGenerator gen(l, 7, link);
      std::vector<uint8_t> buf(l.Bytes());
      gen.Write(buf.data(), 1234567, Depth::Full);
      PictureCheck pc = CheckPicture(gen, buf.data(), CheckOptions{});
      EXPECT_EQ(pc.status, PictureCheck::Ok);
      EXPECT_EQ(pc.frame, 1234567);
      EXPECT_EQ(BandRead(l, buf.data(), kBandTop).link, link);
      // A byte changed in a texture row is seen.
      RowRef row = RowAt(l, buf.data(), l.height / 2);
      row.seg[0][10] ^= 0x40;
      EXPECT_EQ(CheckPicture(gen, buf.data(), CheckOptions{}).status, PictureCheck::Corrupted);
    }
  }
}

// Two-field storage read as if it were progressive (a plug-in that forgot to
// weave) shows as corrupted, not as a good frame.
TEST(SimcardPicture, UnwovenFieldsAreCorrupted) {
  const Raster* r = RasterFind(eKVF_HD1080_50i);
  Layout fields{Packing::UYVY, r->width, r->height, 0, true, 1, 0, false};
  Layout flat = fields;
  flat.twoField = false;
  PictureGenerator gen(fields, 1, 0), flatGen(flat, 1, 0);
  std::vector<uint8_t> buf(fields.Bytes());
  gen.Write(buf.data(), 10, Depth::Full);
  EXPECT_NE(CheckPicture(flatGen, buf.data(), CheckOptions{}).status, PictureCheck::Ok);
}

TEST(SimcardPicture, ConversionToBgraAndBackKeepsTheBand) {
  const Raster* r = RasterFind(eKVF_HD1080_25p);
  Layout yuv{Packing::UYVY, r->width, r->height, 0, false, 1, 0, false};
  Layout rgb = yuv;
  rgb.packing = Packing::BGRA;
  PictureGenerator gen(yuv, 3, 0);
  std::vector<uint8_t> a(yuv.Bytes()), b(rgb.Bytes()), c(yuv.Bytes());
  gen.Write(a.data(), 99, Depth::Full);
  std::vector<uint16_t> y(1926), cb(1926), cr(1926);
  for (int row = 0; row < r->height; ++row) {
    UnpackRow(yuv, RowAt(yuv, a.data(), row), r->width, y.data(), cb.data(), cr.data());
    PackRow(rgb, CanonRow{y.data(), cb.data(), cr.data()}, r->width, RowAt(rgb, b.data(), row));
    UnpackRow(rgb, RowAt(rgb, b.data(), row), r->width, y.data(), cb.data(), cr.data());
    PackRow(yuv, CanonRow{y.data(), cb.data(), cr.data()}, r->width, RowAt(yuv, c.data(), row));
  }
  CheckOptions o;
  o.tolerance = 3;
  PictureCheck pc = CheckPicture(gen, c.data(), o);
  EXPECT_EQ(pc.frame, 99);
  EXPECT_EQ(pc.status, PictureCheck::Ok);
}

TEST(SimcardAnc, PacketWordsCarryParityAndChecksum) {
  AncPacket p;
  p.did = 0x41;
  p.sdid = 0x05;
  p.data = {1, 2, 3, 0xFF};
  std::vector<uint16_t> w = AncWords(p);
  ASSERT_EQ(w.size(), 11u);
  EXPECT_EQ(w[3], 0x241);  // 0x41 has two ones: parity 0, bit 9 set
  AncPacket back;
  size_t used = 0;
  ASSERT_TRUE(AncParse(w.data(), w.size(), &back, &used));
  EXPECT_TRUE(back.checksumOk);
  EXPECT_EQ(back.data, p.data);
  w[7] ^= 0x001;  // one data bit flipped
  ASSERT_TRUE(AncParse(w.data(), w.size(), &back, &used));
  EXPECT_FALSE(back.checksumOk);
}

TEST(SimcardAnc, CdpAndAtcReadBack) {
  Timecode tc = TimecodeFromFrames(1800, 29.97, true);
  auto cdp = CdpBuild(0x94, 0x20, 0x80, 0x80, eKVF_NTSC, 7, &tc);
  EXPECT_EQ(cdp.size(), 18u + 3 * 20);
  uint8_t pairs[4];
  ASSERT_TRUE(CdpPairs(cdp.data(), cdp.size(), pairs));
  EXPECT_EQ(pairs[0], 0x94);
  EXPECT_EQ(pairs[1], 0x20);
  cdp[20] ^= 1;
  EXPECT_FALSE(CdpPairs(cdp.data(), cdp.size(), pairs)) << "checksum";
  Timecode back;
  int kind = -1;
  ASSERT_TRUE(AtcRead(AtcPacket(9, tc, 1), &back, &kind));
  EXPECT_TRUE(TimecodeSameAddress(tc, back));
  EXPECT_EQ(kind, 1);
}

// libzvbi reads the script back from our 608 pairs, and from line 21.
TEST(SimcardCaptions, LibzvbiReadsTheScript) {
  CaptionEncoder enc;
  std::string error;
  ASSERT_TRUE(enc.Load({{10, "HELLO WORLD", false}, {60, "SECOND LINE", false}, {120, "", true}}, &error)) << error;
  CaptionReader fromPairs, fromLine21;
  for (int64_t n = 0; n < 150; ++n) {
    uint8_t b1, b2;
    enc.Pair(n, &b1, &b2);
    fromPairs.Feed(n, b1, b2);
    uint8_t l21[720], l284[720], r1 = 0, r2 = 0;
    ASSERT_TRUE(Line21Render(b1, b2, l21, l284));
    ASSERT_TRUE(Line21Read(l21, &r1, &r2)) << n;
    fromLine21.Feed(n, r1, r2);
  }
  std::vector<std::string> texts;
  for (auto& [f, t] : fromPairs.Changes()) texts.push_back(t);
  EXPECT_EQ(texts, (std::vector<std::string>{"HELLO WORLD", "SECOND LINE", ""}));
  EXPECT_EQ(fromLine21.Changes(), fromPairs.Changes());
}

TEST(SimcardCaptions, ScriptErrorsAreNamed) {
  CaptionEncoder enc;
  std::string error;
  EXPECT_FALSE(enc.Load({{0, "caf\xc3\xa9", false}}, &error));
  EXPECT_NE(error.find("not in the caption set"), std::string::npos);
  EXPECT_FALSE(enc.Load({{0, "ONE", false}, {3, "TWO", false}}, &error));
  EXPECT_NE(error.find("while the previous one"), std::string::npos);
}

// libltc reads our LTC as the timecodes we wrote.
TEST(SimcardLtc, LibltcReadsTheFrames) {
  LtcWriter w(25, 1);
  LtcReader r(25, 1);
  std::vector<LtcReader::Decoded> decoded;
  for (int n = 0; n < 50; ++n) {
    std::vector<int16_t> samples;
    w.Frame(TimecodeFromFrames(90000 + n, 25, false), &samples);
    EXPECT_EQ(samples.size(), 1920u);
    r.Write(samples.data(), samples.size());
    for (auto& d : r.Take()) decoded.push_back(d);
  }
  ASSERT_GE(decoded.size(), 48u);
  for (size_t i = 0; i < decoded.size(); ++i) {
    Timecode want = TimecodeFromFrames(90000 + static_cast<int64_t>(i), 25, false);
    EXPECT_TRUE(TimecodeSameAddress(want, decoded[i].tc)) << i;
  }
}

}  // namespace
}  // namespace simcard
