// The Bluefish444 plug-in's tables and helpers: modes and formats, memory
// formats, names and channel locks, the card set-up an output open writes
// (read back from the card's bag), keyer words, HANC masks and capture audio,
// timecode words, VANC line maps and the packet search, CDPs per format,
// the line-21 decoder on the simulated card's lines, the captions of a
// frame for the output, key and fill pixels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <atlbase.h>
#include <objbase.h>

#include <bluefish/bfc.h>
#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>
#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>

#include "bfanc.h"
#include "bflock.h"
#include "bftables.h"
#include "capture.h"
#include "cardobjects.h"
#include "cardrig.h"
#include "render.h"
#include "simcard/anc.h"
#include "simcard/captions.h"
#include "simcard/process.h"
#include "simcard/rig.h"

namespace {

using namespace bf;

using caldre::test::RigInstall;

int64_t Bag(simcard::Rig& rig, const std::string& key) {
  int64_t v = -1;
  rig.Cards()[0]->PropertyGet(key, &v);
  return v;
}

TEST(BfTables, ModesAndFormats) {
  EXPECT_EQ(std::size(BFSupportedFormats), 43u);
  EXPECT_EQ(BFSupportedFormats[0], eKVF_PAL);
  for (eKVideoFormat f : BFSupportedFormats) {
    const uint32_t mode = BFFormatToVideoMode(f);
    ASSERT_NE(mode, kBfcModeInvalid) << f;
    const int back = BFVideoModeToFormat(mode);
    const int expected = f == eKVF_NTSC_16x9                              ? eKVF_NTSC
                         : f == eKVF_PAL_16x9                             ? eKVF_PAL
                         : (f >= eKVF_4K_UHD_50i && f <= eKVF_4K_UHD_60i) ? f + 5
                                                                          : f;
    EXPECT_EQ(back, expected) << f;
    // The card plays the mode in the format's size.
    uint32_t width = 0, height = 0;
    ASSERT_EQ(bfcGetVideoWidth(mode, width), kBfcOk);
    ASSERT_EQ(bfcGetVideoHeight(mode, 1, height), kBfcOk);
    const K_VID_PROPS v = VideoFormatPropsGet(f, eKXCC_Default);
    EXPECT_EQ(static_cast<int>(width), v.nWidth) << f;
    EXPECT_EQ(static_cast<int>(height), std::abs(v.nHeight)) << f;
  }
  const struct {
    uint32_t mode;
    int format;
  } capture[] = {{1042, eKVF_HD1080_2398p},
                 {1046, eKVF_HD1080_30p},
                 {1057, eKVF_2K_DCI_2398p},
                 {1086, eKVF_4K_DCI_25p},
                 {1093, eKVF_4K_DCI_60p},
                 {1024, 0},
                 {1052, 0},
                 {9999, 0}};
  for (const auto& c : capture) EXPECT_EQ(BFVideoModeToFormat(c.mode), c.format) << c.mode;
  EXPECT_EQ(BFFormatToVideoMode(eKVF_HD1080_9590p), kBfcModeInvalid);
  EXPECT_EQ(BFFormatToVideoMode(eKVF_4K_UHD_50i), 1076u);
  EXPECT_EQ(BFFormatToVideoMode(eKVF_4K_UHD_25p), 1076u);

  BF_VIDEO_MODE_INFO info;
  BFVideoModeInfo(kBfcModeHd1080p50, &info);
  EXPECT_EQ(info.highBandwidth, 1) << "1080p50: wider than 1280, above 30, progressive";
  EXPECT_EQ(info.rate, 50u);
  EXPECT_EQ(info.cadence[0], 960u);
  BFVideoModeInfo(1040, &info);  // 1080i59.94
  EXPECT_EQ(info.highBandwidth, 0);
  EXPECT_EQ(info.flagA, 1);
  EXPECT_EQ(std::vector<uint32_t>(info.cadence, info.cadence + 5),
            (std::vector<uint32_t>{1602, 1601, 1602, 1601, 1602}));
  BFVideoModeInfo(kBfcModeNtsc, &info);
  EXPECT_EQ(info.aspectX, 4.0f);
  BFVideoModeInfo(1200, &info);
  EXPECT_EQ(info.name, "VID_FMT_INVALID");
  EXPECT_EQ(info.mode, 46u);
}

TEST(BfTables, MemoryFormatsAndPixels) {
  const struct {
    UINT32 fcc;
    uint32_t memory;
  } cases[] = {{eKXCC_v210, 3},  {eKXCC_HDYC, 8},   {eKXCC_UYVY, 8}, {eKXCC_ARGB32, 6},
               {eKXCC_RGB32, 6}, {eKXCC_RGB24, 16}, {eKXCC_YUY2, 8}, {eKXCC_r210, 8}};
  for (const auto& c : cases) EXPECT_EQ(BFPixelFormatToMemoryFormat(c.fcc, 8), c.memory) << c.fcc;
  EXPECT_EQ(BFMemoryFormatFourcc(8, eKVF_PAL), static_cast<UINT32>(eKXCC_UYVY));
  EXPECT_EQ(BFMemoryFormatFourcc(8, eKVF_HD1080_50i), static_cast<UINT32>(eKXCC_HDYC));
  EXPECT_EQ(BFMemoryFormatFourcc(8, 0), static_cast<UINT32>(eKXCC_HDYC));
  EXPECT_EQ(BFMemoryFormatFourcc(3, eKVF_PAL), static_cast<UINT32>(eKXCC_v210));
  EXPECT_EQ(BFMemoryFormatFourcc(6, eKVF_PAL), static_cast<UINT32>(eKXCC_ARGB32));
  EXPECT_EQ(BFMemoryFormatFourcc(16, eKVF_PAL), static_cast<UINT32>(eKXCC_RGB24));
  EXPECT_EQ(BFMemoryFormatFourcc(5, eKVF_PAL), 0u);
  // Key and fill of one pixel each (B, G, R, A).
  uint8_t key[8] = {0x10, 0x20, 0x30, 0x80, 1, 2, 3, 0};
  BFKeyPicture(key, 2, 1, 8);
  uint32_t k0, k1;
  std::memcpy(&k0, key, 4);
  std::memcpy(&k1, key + 4, 4);
  EXPECT_EQ(k0, 0xFF808080u);
  EXPECT_EQ(k1, 0xFF000000u);
  uint8_t fill[16] = {0x40, 0x40, 0x40, 0x80, 0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0, 0, 0, 0};
  BFFillPicture(fill, sizeof fill);
  EXPECT_EQ(std::vector<uint8_t>(fill, fill + 4), (std::vector<uint8_t>{0x7F, 0x7F, 0x7F, 0x80}));
  EXPECT_EQ(std::vector<uint8_t>(fill + 4, fill + 8), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF})) << "opaque stays";
  EXPECT_EQ(std::vector<uint8_t>(fill + 8, fill + 12), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x40})) << "saturated";
}

TEST(BfTables, NamesAndLocks) {
  EXPECT_EQ(BFDisplayName(u"Epoch Neutron", 1, 0, true), u"BlueFish Epoch Neutron");
  EXPECT_EQ(BFDisplayName(u"Epoch Neutron", 2, 1, true), u"BlueFish Epoch Neutron Ch 2");
  EXPECT_EQ(BFDisplayName(u"K", 10, 8, true), u"BlueFish K Ch Unknown");
  EXPECT_EQ(BFDisplayName(u"K", 10, 8, false), u"BlueFish K Ch 9");
  std::vector<std::u16string> taken = {u"BlueFish K", u"BlueFish K (2)"};
  EXPECT_EQ(BFNameUnique(u"BlueFish K", taken), u"BlueFish K (3)");
  EXPECT_EQ(BFNameUnique(u"BlueFish L", taken), u"BlueFish L");
  EXPECT_EQ(BFLockIdMake(u"1234", 0, true), u"1234#0RNDI");
  EXPECT_EQ(BFLockIdMake(u"1234", 0, false), u"1234#0RND");
  EXPECT_EQ(BFLockIdMake(std::u16string(300, u'x'), 0, true).size(), 255u);
  EXPECT_EQ(BFLockName(u"1234#0RNDI", 1), u"Local\\_BFLock_1234#0RNDI-Ch1");
  EXPECT_EQ(BFLockName(u"a\\b%c#1RND", 0), u"Local\\_BFLock_a%5Cb%25c#1RND-Ch0");
  // The lock in this process: taken once, seen while held, free after.
  for (const std::u16string id : {u"LOCKTEST#0RND", u"BACK\\SLASH#0RND"}) {
    EXPECT_FALSE(BFLockTest(id, 3));
    CComPtr<BFLocker> held, second;
    ASSERT_TRUE(BFLockAcquire(id, 3, held));
    EXPECT_TRUE(BFLockTest(id, 3)) << "a card id with a backslash still names a claim";
    EXPECT_FALSE(BFLockAcquire(id, 3, second));
    EXPECT_FALSE(second);
    EXPECT_FALSE(BFLockTest(id, 4));
    held.Release();
    EXPECT_FALSE(BFLockTest(id, 3));
  }
}

TEST(BfTables, OutputRoutingGenlockKeying) {
  EXPECT_EQ(BFOutputRouteWord(0), 0x3000090Du);
  EXPECT_EQ(BFOutputRouteWord(3), 0x30000C19u);
  EXPECT_EQ(BFOutputRouteWord(7), 0x30002F37u);
  EXPECT_EQ(BFOutputRouteWord(9), 0x3000090Du) << "outside 0..7: row 0";
  EXPECT_EQ(BFOutputChannelId(2), 6u);
  EXPECT_EQ(BFInputRouteWord(5), 0x30003925u);
  EXPECT_EQ(BFInputNumber(7), 15u);
  EXPECT_EQ(BFInputNumber(12), 2u);
  uint32_t links[4];
  BFInputLinks(4, links);
  EXPECT_EQ(links[3], 15u);
  BFInputLinks(1, links);
  EXPECT_EQ(links[0], 0u);
  const struct {
    const OLECHAR* text;
    uint32_t code;
  } genlock[] = {{u"genlock", 0},          {u"SDI_A", 0x20000},  {u"sdi_b", 0x10000}, {u"SDI_C", 0x1000000},
                 {u"SDI_D", 0x1100000},    {u"Analog", 0x40000}, {u"Free", 0x80000},  {u"auxiliary", 0x100000},
                 {u"INTERLOCK", 0x200000}, {u"auto", 0x80000},   {u"SDI_E", 0x80000}, {nullptr, 0x80000}};
  for (const auto& c : genlock) EXPECT_EQ(BFGenlockCode(c.text), c.code);
  int mode = 99;
  EXPECT_TRUE(BFKeyingMode(u"Fill", &mode));
  EXPECT_EQ(mode, -1);
  EXPECT_TRUE(BFKeyingMode(u"KEY", &mode));
  EXPECT_EQ(mode, -2);
  EXPECT_TRUE(BFKeyingMode(u"external", &mode));
  EXPECT_EQ(mode, 2);
  EXPECT_FALSE(BFKeyingMode(u"internal_aIn", &mode));
  EXPECT_EQ(mode, 2) << "unknown values leave the mode";
}

TEST(BfTables, HancMasksAndCaptureAudio) {
  const struct {
    int channels;
    uint32_t mask;
  } masks[] = {{1, 0x1},     {2, 0x3},     {4, 0xF},      {6, 0x3F}, {8, 0xFF}, {10, 0xCFF},
               {12, 0x3CFF}, {14, 0xFCFF}, {16, 0x3FCFF}, {3, 0x4},  {0, 0x4},  {32, 0x4}};
  for (const auto& m : masks) EXPECT_EQ(BFHancChannelMask(m.channels), m.mask) << m.channels;
  const struct {
    K_AUD_PROPS in, out;
  } audio[] = {{{2, 48000, 16, 0}, {2, 48000, 16, 0}},   {{0, 48000, 16, 0}, {4, 48000, 16, 0}},
               {{16, 48000, 24, 0}, {16, 48000, 32, 0}}, {{3, 48000, 16, 0}, {4, 48000, 16, 0}},
               {{2, 44100, 16, 0}, {2, 48000, 16, 0}},   {{24, 48000, -32, 0}, {16, 48000, 32, 0}},
               {{2, 48000, 12, 0}, {4, 48000, 16, 0}}};
  for (const auto& a : audio) {
    const K_AUD_PROPS got = BFCaptureAudioFormat(a.in);
    EXPECT_EQ(got.nChannels, a.out.nChannels) << a.in.nChannels;
    EXPECT_EQ(got.nSamplesPerSec, a.out.nSamplesPerSec);
    EXPECT_EQ(got.nBitsPerSample, a.out.nBitsPerSample) << a.in.nBitsPerSample;
    // What the decoder delivers for the format is what the format says.
    EXPECT_NE(BFHancChannelMask(got.nChannels), 0x4u);
  }
}

TEST(BfTables, TimecodeWordsAndSlots) {
  const K_TIMECODE tc{1, 2, 3, 4, static_cast<eKTimecodeFlags>(0), 0};
  EXPECT_EQ(LtcWordMake(tc, 30, true, false, false), 0x0001000200030404ull);
  EXPECT_EQ(LtcWordMake(tc, 30, true, true, false), 0x0001000208030404ull) << "six ones: bit 27";
  EXPECT_EQ(LtcWordMake(tc, 25, false, true, false), 0x0001000200030004ull) << "five ones: odd already";
  const K_TIMECODE tc2{11, 0, 0, 0, static_cast<eKTimecodeFlags>(0), 0};
  EXPECT_EQ(LtcWordMake(tc2, 50, false, true, false), 0x0101000000000000ull | 1ull << 59) << "bit 59 at 50";
  EXPECT_EQ(LtcWordMake(tc2, 24, false, false, true), 0x0101000000000000ull | 1ull << 27) << "the flag bit";
  const K_TIMECODE back = BFTimecodeFromSlot(LtcWordMake(K_TIMECODE{23, 59, 58, 29, {}, 0}, 30, false, true, false));
  EXPECT_EQ(back.nHours, 23);
  EXPECT_EQ(back.nMinutes, 59);
  EXPECT_EQ(back.nSeconds, 58);
  EXPECT_EQ(back.nFrames, 29);
  EXPECT_EQ(BFTimecodeSourceIndex(u"rp188 ltc"), 2);
  EXPECT_EQ(BFTimecodeSourceIndex(u"External LTC"), 4);
  EXPECT_EQ(BFTimecodeSourceIndex(u"VITC"), -1);
  EXPECT_EQ(std::u16string(BFTimecodeSourceName(4)), u"External_LTC");
  EXPECT_EQ(std::u16string(BFTimecodeSourceName(7)), u"Ignored");
  uint64_t slots[4] = {0, 0, 0, 0x77};
  int used = 0;
  EXPECT_EQ(BFTimecodeChoose(slots, 0, &used), 0x77u);
  EXPECT_EQ(used, 4) << "auto with only the external LTC";
  slots[1] = 0x55;
  EXPECT_EQ(BFTimecodeChoose(slots, 1, &used), 0u) << "a named slot is taken also when zero";
  EXPECT_EQ(used, 1);
  const uint64_t none[4] = {};
  EXPECT_EQ(BFTimecodeChoose(none, -1, &used), 0u);
  EXPECT_EQ(used, 1) << "no slot: the index stays";
}

// Unpacked VANC of `rows` lines of `width` with packets placed by line index.
struct Vanc {
  std::vector<uint8_t> bytes;
  int width;
  Vanc(int w, int rows) : bytes(static_cast<size_t>(w) * rows, 0x40), width(w) {}
  void Put(int index, int at, const simcard::AncPacket& p) {
    const std::vector<uint16_t> words = simcard::AncWords(p);
    for (size_t i = 0; i < words.size(); ++i)
      bytes[static_cast<size_t>(index * width + at) + i] = static_cast<uint8_t>(words[i]);
  }
};

TEST(BfTables, VancLinesAndPackets) {
  EXPECT_EQ(BFVancLineOf(2, false, true), 8);
  EXPECT_EQ(BFVancLineOf(2, false, false), 10);
  EXPECT_EQ(BFVancLineOf(0, true, true), 3);
  EXPECT_EQ(BFVancLineOf(13, true, true), 9);
  K_VID_PROPS p1080 = VideoFormatPropsGet(eKVF_HD1080_50p, eKXCC_Default),
              i1080 = VideoFormatPropsGet(eKVF_HD1080_50i, eKXCC_Default);
  K_VID_PROPS pal = VideoFormatPropsGet(eKVF_PAL, eKXCC_Default);
  EXPECT_EQ(BFVancOutputLine(9, p1080, 20), 1);
  EXPECT_EQ(BFVancOutputLine(9, i1080, 20), 4);
  EXPECT_EQ(BFVancOutputLine(9, pal, 20), 13);
  EXPECT_EQ(BFVancOutputLine(7, p1080, 20), -1);
  EXPECT_EQ(BFVancOutputLine(562, i1080, 20), 1) << "the second field's lines";

  // A 1080i buffer: a 608 packet on line index 2, two packets back to back,
  // a type-1 packet, one running past its line's end, one without data.
  Vanc v(1920, 20);
  const simcard::AncPacket cc = simcard::Cea608Packet(0, 1, 0x94, 0x20);
  v.Put(2, 0, cc);
  simcard::AncPacket second = simcard::Cea608Packet(0, 0, 0x15, 0x2C);
  v.Put(2, 10, second);
  simcard::AncPacket type1{0, 0x80, 3, {1, 2, 3, 4}, true};
  v.Put(4, 100, type1);
  simcard::AncPacket longOne{0, 0x41, 5, std::vector<uint8_t>(40, 7), true};
  v.Put(6, 1900, longOne);
  simcard::AncPacket empty{0, 0x41, 6, {}, true};
  v.Put(8, 0, empty);
  const std::vector<BFAncFound> found = BFAncPacketsFind(v.bytes.data(), v.bytes.size(), 1920, false, true);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].line, 8);
  EXPECT_EQ(found[0].did, 0x61);
  EXPECT_EQ(found[0].second, 0x02);
  EXPECT_EQ(found[1].line, 8);
  EXPECT_EQ(v.bytes[found[1].data + 1], 0x15);
  EXPECT_EQ(found[2].line, 9);
  EXPECT_EQ(found[2].second, 3) << "a DBN";
  EXPECT_EQ(found[2].count, 4);
  // Both 608 pairs by their field bit; the progressive map.
  size_t cdpAt = 0, cdpLength = 0;
  uint32_t pair = BFCaptionsFromBytes(v.bytes.data(), v.bytes.size(), &cdpAt, &cdpLength);
  EXPECT_EQ(pair, 0x2C152094u);
  EXPECT_EQ(cdpLength, 0u);
  EXPECT_EQ(BFAncPacketsFind(v.bytes.data(), v.bytes.size(), 1920, false, false)[0].line, 10);
  EXPECT_EQ(BFCaptionsFromBytes(nullptr, 0, &cdpAt, &cdpLength), 0u);
}

TEST(BfTables, CaptionDistributionPackets) {
  const uint8_t pairs[4] = {0x94, 0x20, 0x80, 0x80};
  std::vector<uint8_t> cdp = BFCdpBuild(pairs, 0, eKVF_NTSC, nullptr);
  ASSERT_EQ(cdp.size(), 73u);
  EXPECT_EQ(cdp[2], 73);
  EXPECT_EQ(cdp[3], 0x4F) << "rate code 4";
  EXPECT_EQ(cdp[4], 0x41);
  EXPECT_EQ(cdp[8], 0xE0 | 20);
  EXPECT_EQ(std::vector<uint8_t>(cdp.begin() + 9, cdp.begin() + 15),
            (std::vector<uint8_t>{0xFC, 0x94, 0x20, 0xFD, 0x80, 0x80}));
  unsigned sum = 0;
  for (uint8_t b : cdp) sum += b;
  EXPECT_EQ(sum & 0xFF, 0u);
  uint8_t back[4];
  ASSERT_TRUE(simcard::CdpPairs(cdp.data(), cdp.size(), back)) << "the core's reader takes it";
  EXPECT_EQ(back[0], 0x94);
  // Formats: 50p has no field-2 triplet; 4K an unknown rate; a time code.
  const struct {
    int format;
    uint8_t rate;
    size_t size;
  } cases[] = {{eKVF_HD1080_50i, 0x3F, 13 + 72},
               {eKVF_HD1080_50p, 0x6F, 13 + 36},
               {eKVF_HD1080_2398p, 0x1F, 13 + 75},
               {eKVF_4K_UHD_50p, 0xFF, 13 + 6},
               {eKVF_HD720_5994p, 0x7F, 13 + 30}};
  for (const auto& c : cases) {
    cdp = BFCdpBuild(pairs, 7, c.format, nullptr);
    EXPECT_EQ(cdp.size(), c.size) << c.format;
    EXPECT_EQ(cdp[3], c.rate) << c.format;
    EXPECT_EQ(cdp[12], (c.rate >> 4) <= 5 ? 0xFD : 0xFA) << c.format;
  }
  const K_TIMECODE tc{10, 0, 0, 5, static_cast<eKTimecodeFlags>(0), 0};
  cdp = BFCdpBuild(pairs, 1, eKVF_HD1080_50i, &tc);
  EXPECT_EQ(cdp.size(), 18u + 72);
  EXPECT_EQ(cdp[4], 0xC1);
  EXPECT_EQ(cdp[7], 0x71);
  // Read back from VANC bytes: the time code section skipped; alone (no
  // 608 packet) the CDP gives the pairs.
  std::vector<uint8_t> bytes(40, 0x40);
  bytes.insert(bytes.end(), cdp.begin(), cdp.end());
  size_t at = 0, length = 0;
  EXPECT_EQ(BFCaptionsFromBytes(bytes.data(), bytes.size(), &at, &length), 0x80802094u);
  EXPECT_EQ(at, 40u);
  EXPECT_EQ(length, cdp.size());
  // A CDP whose length runs past the bytes attaches nothing.
  bytes.resize(40 + cdp.size() - 1);
  EXPECT_EQ(BFCaptionsFromBytes(bytes.data(), bytes.size(), &at, &length), 0x80808080u);
  EXPECT_EQ(length, 0u);
  const uint8_t section[] = {0x72, 0xE3, 0xFA, 0, 0, 0xFE, 0x11, 0x12, 0xFC, 0x21, 0x22};
  EXPECT_EQ(CdpCaptionPairs(section, sizeof section), 0x12112221u) << "type 2 fills the high half";
  EXPECT_EQ(CdpCaptionPairs(section, 5), 0u) << "triplets past the bytes are not read";
  EXPECT_EQ(CdpCaptionPairs(nullptr, 0), 0u);
  uint16_t words[10] = {0, 0x3FF, 0x3FF, 0x61, 0x02, 3, 0x80, 0x94, 0x20, 0};
  AncParityChecksum(words, 3);
  simcard::AncPacket parsed;
  ASSERT_TRUE(simcard::AncParse(words, 10, &parsed, nullptr));
  EXPECT_TRUE(parsed.checksumOk);
}

// The core renders line 21 with libzvbi; the plug-in's decoder reads it.
TEST(BfTables, Line21DecoderReadsTheCardsLines) {
  for (const auto& [b1, b2] :
       std::vector<std::pair<uint8_t, uint8_t>>{{0x94, 0x20}, {0xC8, 0xC5}, {0x80, 0x80}, {0x01, 0xFE}}) {
    uint8_t l21[720], l284[720];
    ASSERT_TRUE(simcard::Line21Render(b1, b2, l21, l284));
    std::vector<uint8_t> row(1440, 0x80);
    for (int k = 0; k < 720; ++k) row[static_cast<size_t>(2 * k + 1)] = l21[k];
    BFLine21State state;
    uint8_t a = 0, b = 0;
    ASSERT_TRUE(Line21Decoder(&state, row.data(), 1440, &a, &b)) << int(b1);
    EXPECT_EQ(a, b1);
    EXPECT_EQ(b, b2);
  }
  std::vector<uint8_t> flat(1440, 0x10);
  BFLine21State state;
  uint8_t a = 0, b = 0;
  EXPECT_FALSE(Line21Decoder(&state, flat.data(), 1440, &a, &b));
  EXPECT_EQ(a, 255);
  uint8_t l21[720], l284[720];
  ASSERT_TRUE(simcard::Line21Render(0x94, 0x20, l21, l284));
  std::vector<uint8_t> shortRow(400);
  for (int k = 0; k < 200; ++k) shortRow[static_cast<size_t>(2 * k + 1)] = l21[k];
  EXPECT_FALSE(Line21Decoder(&state, shortRow.data(), 400, &a, &b)) << "a short line is read within its bytes";
}

class BfFrames : public caldre::test::CardModuleTest {
 protected:
  static CComPtr<IKXFrame> Frame(int format, UINT32 fcc) {
    K_AV_PROPS p{};
    p.vidProps = VideoFormatPropsGet(format, static_cast<eKXCC>(fcc));
    p.audProps.nChannels = -1;
    CComPtr<IKXFrame> f;
    KXFactoryGet()->KXFrameCreateFromMem(&p, nullptr, 0, nullptr, &f, nullptr);
    return f;
  }
  static void Item(IKXFrame* f, const OLECHAR* name, std::vector<uint8_t> bytes) {
    f->KXDataSet(CComBSTR(name), static_cast<INT>(bytes.size()), reinterpret_cast<LONGLONG>(bytes.data()));
  }
};

// A 486-line frame with a waveform only in the second row of its third
// line pair: "C608" from that pair (field 2 first: that row is field 1's).
TEST_F(BfFrames, Line21CaptionsOfAFrame) {
  CComPtr<IKXFrame> f = Frame(eKVF_NTSC, eKXCC_UYVY);
  ASSERT_TRUE(f);
  INT cb = 0;
  BYTE* bytes = nullptr;
  ASSERT_EQ(f->KXVideoGetBytes(&cb, &bytes), S_OK);
  std::memset(bytes, 0x10, static_cast<size_t>(cb));
  uint8_t l21[720], l284[720];
  ASSERT_TRUE(simcard::Line21Render(0x94, 0x2F, l21, l284));
  for (int k = 0; k < 720; ++k) bytes[2880 * 2 + 1440 + 2 * k + 1] = l21[k];
  K_VID_PROPS format = VideoFormatPropsGet(eKVF_NTSC, eKXCC_UYVY);
  ASSERT_EQ(BFLine21Captions(format, f), 0);
  const uint8_t* c608 = nullptr;
  INT size = 0;
  LONGLONG address = 0;
  ASSERT_EQ(f->KXDataGet(CComBSTR(u"C608"), &size, &address), S_OK);
  c608 = reinterpret_cast<const uint8_t*>(address);
  ASSERT_EQ(size, 4);
  EXPECT_EQ(std::vector<uint8_t>(c608, c608 + 4), (std::vector<uint8_t>{0x94, 0x2F, 255, 255}));
  CComPtr<IKXFrame> hd = Frame(eKVF_HD1080_50i, eKXCC_HDYC);
  EXPECT_EQ(BFLine21Captions(VideoFormatPropsGet(eKVF_HD1080_50i, eKXCC_HDYC), hd), 0);
  EXPECT_NE(hd->KXDataGet(CComBSTR(u"C608"), &size, &address), S_OK);
}

// The caption data the output takes from a frame, by mode.
TEST_F(BfFrames, OutputCaptionData) {
  CComPtr<IKXFrame> none = Frame(eKVF_NTSC, eKXCC_UYVY);
  uint32_t pairs = 0;
  std::vector<uint8_t> cdp, ga94;
  uint16_t counter = 0;
  EXPECT_EQ(BFOutputCaptionData(none, &pairs, &cdp, &ga94, &counter, -1), 1);
  EXPECT_EQ(BFOutputCaptionData(nullptr, &pairs, &cdp, &ga94, &counter, -1), E_FAIL);
  // "C608" alone: the pairs and a CDP built from them (counter counted).
  CComPtr<IKXFrame> f608 = Frame(eKVF_NTSC, eKXCC_UYVY);
  Item(f608, u"C608", {0x94, 0x20, 0x80, 0x80});
  ASSERT_EQ(BFOutputCaptionData(f608, &pairs, &cdp, &ga94, &counter, -1), 0);
  EXPECT_EQ(pairs, 0x80802094u);
  ASSERT_EQ(cdp.size(), 4u + 73);
  EXPECT_EQ(std::string(cdp.begin(), cdp.begin() + 4), "ccdp");
  EXPECT_EQ(counter, 1);
  // Mode 608 with only "C708": the pairs from its CDP, its checksum made valid.
  std::vector<uint8_t> item = {'c', 'c', 'd', 'p'};
  const uint8_t src[4] = {0x15, 0x2C, 0x80, 0x80};
  std::vector<uint8_t> built = BFCdpBuild(src, 9, eKVF_HD1080_50i, nullptr);
  built.back() ^= 0x5A;
  item.insert(item.end(), built.begin(), built.end());
  CComPtr<IKXFrame> f708 = Frame(eKVF_HD1080_50i, eKXCC_HDYC);
  Item(f708, u"C708", item);
  pairs = 0;
  ASSERT_EQ(BFOutputCaptionData(f708, &pairs, &cdp, &ga94, &counter, 608), 0);
  EXPECT_EQ(pairs & 0xFFFF, 0x2C15u);
  unsigned sum = 0;
  for (size_t i = 4; i < cdp.size(); ++i) sum += cdp[i];
  EXPECT_EQ(sum & 0xFF, 0u);
  EXPECT_EQ(counter, 1) << "forwarded, not built";
  // Mode 94 prefers "GA94"; a short "C708" or "GA94" gives nothing.
  CComPtr<IKXFrame> both = Frame(eKVF_HD1080_50i, eKXCC_HDYC);
  Item(both, u"C708", item);
  Item(both, u"GA94", {'G', 'A', '9', '4', 3, 0xC2, 0xFF, 0xFC, 0x31, 0x32, 0xFD, 0x33, 0x34});
  ASSERT_EQ(BFOutputCaptionData(both, &pairs, &cdp, &ga94, &counter, 94), 0);
  EXPECT_EQ(pairs, 0x34333231u);
  EXPECT_EQ(ga94.size(), 13u);
  EXPECT_EQ(counter, 2);
  CComPtr<IKXFrame> shortOnes = Frame(eKVF_HD1080_50i, eKXCC_HDYC);
  Item(shortOnes, u"C708", {'c', 'c', 'd', 'p', 0x96});
  pairs = 7;
  ASSERT_EQ(BFOutputCaptionData(shortOnes, &pairs, &cdp, &ga94, &counter, -1), 0);
  EXPECT_EQ(pairs, 7u);
  EXPECT_TRUE(cdp.empty());
}

// What an output open writes on the card, read back from its bag.
struct OpenCase {
  const char* what;
  int channel;
  int format;
  UINT32 fcc;
  const char16_t* renderer;
  const char16_t* keying;
  const char16_t* genlock;
  bool bypassA;
  std::vector<std::pair<std::string, int64_t>> bag;  // while it plays; -1: absent
  HRESULT result = S_OK;
  std::vector<std::pair<std::string, int64_t>> closed = {};  // after the close
};

class BfOpen : public BfFrames, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(BfOpen, CardSetUp) {
  const OpenCase& c = GetParam();
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "HD1080_50i"}],
    "cards": [{"vendor": "bluefish", "model": "Epoch Neutron", "serial": "N", "properties": {"card_type": 35, "95": 21},
      "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "in1", "kind": "sdi-in"},
                     {"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"},
                     {"name": "out2", "kind": "sdi-out"}, {"name": "out3", "kind": "sdi-out"}]}]})");
  XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
  XMLParse::NodeAttributeStringSet(props.Get(), u"renderer_mode", c.renderer);
  XMLParse::NodeAttributeStringSet(props.Get(), u"genlock_source", c.genlock);
  XMLParse::NodeAttributeBoolSet(props.Get(), u"bypass_A.enable", c.bypassA);
  CComPtr<KRenderBF> out(new KRenderBF(u"out", 0, c.channel, 35, props, u"N#0RND"));
  if (c.keying) out->Render_OnPropsSet(u"keying", c.keying);
  K_AV_PROPS format{};
  format.vidProps = VideoFormatPropsGet(c.format, static_cast<eKXCC>(c.fcc));
  ASSERT_EQ(out->Render_DeviceOpen(&format, props), c.result) << c.what;
  if (c.result == S_OK) {
    EXPECT_TRUE(BFLockTest(u"N#0RND", c.channel)) << "claimed while it plays";
  }
  for (const auto& [key, value] : c.bag) EXPECT_EQ(Bag(*rig, key), value) << c.what << " " << key;
  out->Render_Close();
  EXPECT_FALSE(BFLockTest(u"N#0RND", c.channel)) << c.what << ": free after the close";
  for (const auto& [key, value] : c.closed) EXPECT_EQ(Bag(*rig, key), value) << c.what << " after the close: " << key;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outputs, BfOpen,
    ::testing::Values(
        OpenCase{"1080i50 UYVY on channel 1, frame store", 1, eKVF_HD1080_50i, eKXCC_UYVY, u"1", nullptr, u"SDI_A", false,
                 {{"44", 1}, {"route.0x0A", 0x30000A0E}, {"route.0x11", 0x3000110E}, {"out1.139", 1039}, {"out1.6", 8},
                  {"out1.56", 0}, {"out1.47", 125}, {"out1.134", 0}, {"out1.8", 1}, {"35", 0x20000}, {"0", 0}, {"2", 2},
                  {"out1.41", 0}, {"58", -1}},
                 S_OK,
                 {{"out1.41", 1}, {"74", -1}}},
        OpenCase{"FIFO, v210", 0, eKVF_HD1080_50p, eKXCC_v210, u"0", u"disable", u"Free", false,
                 {{"out0.56", 4}, {"out0.6", 3}, {"out0.139", 1054}, {"35", 0x80000}}},
        OpenCase{"PAL ARGB32", 0, eKVF_PAL, eKXCC_ARGB32, u"1", nullptr, u"auto", false,
                 {{"out0.134", 1}, {"out0.139", 1027}, {"out0.6", 6}, {"35", 0x100000}}},
        OpenCase{"YUY2 plays as 8-bit 4:2:2", 0, eKVF_HD1080_50i, eKXCC_YUY2, u"1", nullptr, u"free", false, {{"out0.6", 8}}},
        OpenCase{"UHD 50p joins four outputs", 0, eKVF_4K_UHD_50p, eKXCC_UYVY, u"1", nullptr, u"free", false,
                 {{"out0.139", 1081}, {"route.0x09", 0x3000090D}, {"route.0x0A", 0x30000A0E}, {"route.0x0B", 0x30000B18},
                  {"route.0x0C", 0x30000C19}, {"route.0x11", -1}}},
        OpenCase{"UHD on channel 1 has no link list", 1, eKVF_4K_UHD_50p, eKXCC_UYVY, u"1", nullptr, u"free", false,
                 {{"out1.139", -1}}, static_cast<HRESULT>(0x80040248L)},
        OpenCase{"external keying", 0, eKVF_HD1080_50i, eKXCC_UYVY, u"1", u"external", u"free", false, {{"0", 1}, {"2", 0}}},
        OpenCase{"internal keying on channel 0 of family 21", 0, eKVF_HD1080_50i, eKXCC_UYVY, u"1", u"internal", u"auto", false,
                 {{"45", 2}, {"route.0x0F", 0x30000F05}, {"in0.33", 1}, {"in0.57", 0}, {"35", 0x20000}, {"124", 5},
                  {"in0.34", 8}, {"47", 0}},
                 S_OK,
                 {{"124", 0}, {"0", 0}, {"2", 2}}},
        OpenCase{"bypass relays", 2, eKVF_HD1080_50i, eKXCC_UYVY, u"1", nullptr, u"free", true,
                 {{"58", 1}, {"59", 0}, {"44", 6}},
                 S_OK,
                 {{"74", 0x80000000LL}}},
        OpenCase{"renderer mode 2 opens nothing", 0, eKVF_HD1080_50i, eKXCC_UYVY, u"2", nullptr, u"free", false,
                 {{"out0.139", -1}}, E_INVALIDARG},
        OpenCase{"a format outside the list", 0, eKVF_HD1080_9590p, eKXCC_UYVY, u"1", nullptr, u"free", false, {{"44", -1}},
                 static_cast<HRESULT>(0x80040248L)}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return "Case" + std::to_string(i.index); });
// clang-format on

// The internal keyer's word while it plays: keyer on, over black, the
// input's ancillary data.
TEST_F(BfFrames, InternalKeyerWord) {
  for (const auto& [overBlack, inputAnc, word] : std::vector<std::tuple<const char16_t*, bool, int64_t>>{
           {u"false", true, 0x5}, {u"TRUE", true, 0x7}, {u"false", false, 0x1}}) {
    auto rig = RigInstall(
        R"({"clock": "free", "cards": [{"vendor": "bluefish", "model": "N", "serial": "N", "properties": {"95": 21},
      "connectors": [{"name": "in0", "kind": "sdi-in"}, {"name": "out0", "kind": "sdi-out"}]}]})");
    XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
    XMLParse::NodeAttributeStringSet(props.Get(), u"renderer_mode", u"1");
    XMLParse::NodeAttributeStringSet(props.Get(), u"keying_over_black", overBlack);
    XMLParse::NodeAttributeBoolSet(props.Get(), u"keying_use_input_ancillary", inputAnc);
    CComPtr<KRenderBF> out(new KRenderBF(u"out", 0, 0, 1, props, u"N#0RND"));
    out->Render_OnPropsSet(u"keying", u"internal");
    K_AV_PROPS format{};
    format.vidProps = VideoFormatPropsGet(eKVF_HD1080_50i, eKXCC_UYVY);
    ASSERT_EQ(out->Render_DeviceOpen(&format, props), S_OK);
    EXPECT_EQ(Bag(*rig, "124"), word);
    EXPECT_EQ(Bag(*rig, "47"), inputAnc ? 0 : 125);
    out->Render_Close();
    EXPECT_EQ(Bag(*rig, "124"), 0) << "cleared at the close";
  }
}

// A capture line on its own: the audio format a start asks for (kept, or
// the default for none), "_audio_enabled_" switching the frames' audio,
// and "line-in" while running restarting the capture with its format.
TEST_F(BfFrames, CaptureLineAudioAndRestart) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 3, "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "N", "serial": "N",
      "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  struct Taken {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<KX_FRAME_INFO> frames;
    static HRESULT Callback(void* owner, IKXFrame* frame, INT32, const OLECHAR*) {
      auto* t = static_cast<Taken*>(owner);
      KX_FRAME_INFO info{};
      frame->KXAllGet(&info);
      std::lock_guard<std::mutex> g(t->lock);
      t->frames.push_back(info);
      t->cv.notify_all();
      return S_OK;
    }
    // The frame `more` frames after those taken so far.
    KX_FRAME_INFO Next(size_t more) {
      std::unique_lock<std::mutex> g(lock);
      const size_t n = frames.size() + more;
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return frames.size() >= n; }));
      return frames.size() >= n ? frames[n - 1] : KX_FRAME_INFO{};
    }
  };
  for (const auto& [asked, channels] : std::vector<std::pair<K_AUD_PROPS, int>>{{{2, 48000, 16, 0}, 2},
                                                                                 {{0, 0, 0, 0}, 4}}) {
    XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
    CComPtr<KCaptureBF> line(new KCaptureBF(u"in", 0, 0, 0, props, u"N#0RNDI"));
    ASSERT_EQ(line->Capture_Open(props), S_OK);
    Taken taken;
    K_AV_PROPS wanted{};
    wanted.audProps = asked;
    ASSERT_EQ(line->Capture_Start(&wanted, &taken, &Taken::Callback), S_OK);
    KX_FRAME_INFO f = taken.Next(3);
    EXPECT_EQ(f.avProps.vidProps.eVideoFormat, eKVF_PAL);
    EXPECT_EQ(f.avProps.audProps.nChannels, channels);
    EXPECT_EQ(f.avProps.audProps.nSamplesPerSec, 48000);
    EXPECT_EQ(f.avProps.audProps.nBitsPerSample, 16);
    EXPECT_EQ(f.lAudioSamples, 1920) << "PAL: 1920 samples a frame";
    line->Capture_OnPropsSet(u"_audio_enabled_", u"no");
    EXPECT_EQ(taken.Next(3).lAudioSamples, 0) << "audio off";
    line->Capture_OnPropsSet(u"_audio_enabled_", u"TRUE");
    EXPECT_EQ(taken.Next(3).lAudioSamples, 1920) << "audio on again";
    // "line-in" while running: the capture starts again with its format.
    ASSERT_EQ(line->Capture_OnPropsSet(u"line-in", u"sdi"), S_OK);
    f = taken.Next(1);
    EXPECT_EQ(static_cast<INT32>(f.mTime.eFFlags) & eKFF_Break, eKFF_Break) << "a new run";
    EXPECT_EQ(f.avProps.audProps.nChannels, channels);
    EXPECT_EQ(taken.Next(2).avProps.vidProps.eVideoFormat, eKVF_PAL);
    line->Capture_Close();
    EXPECT_FALSE(BFLockTest(u"N#0RNDI", 0)) << "free after the close";
  }
}

// Formats: the 129 entries of the list; the check of a format on this
// device's card; puts and opens without a frame or format.
TEST_F(BfFrames, OutputFormats) {
  auto rig = RigInstall(R"({"cards": [{"vendor": "bluefish", "model": "N", "serial": "N",
      "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  XMLParse::XMLNodePtr props(u"k-props", nullptr, nullptr);
  CComPtr<KRenderBF> out(new KRenderBF(u"out", 0, 0, 0, props, u"N#0RND"));
  std::vector<K_VID_PROPS> list;
  K_VID_PROPS v{};
  for (int i = 0; out->Render_EnumFormats(i, &v); ++i) list.push_back(v);
  ASSERT_EQ(list.size(), 129u);
  EXPECT_EQ(list[0].eVideoFormat, eKVF_PAL);
  EXPECT_EQ(list[0].fccType, eKXCC_UYVY);
  EXPECT_EQ(list[1].fccType, eKXCC_ARGB32);
  EXPECT_EQ(list[2].fccType, eKXCC_v210);
  EXPECT_EQ(list[2].nRowBytes, 1920);
  EXPECT_EQ(list[27].fccType, eKXCC_HDYC) << "1080i50 is HD";
  K_AV_PROPS in{}, got{};
  in.vidProps = VideoFormatPropsGet(eKVF_HD1080_2398p, eKXCC_Default);
  EXPECT_TRUE(out->Render_FormatCheck(&in, &got));
  EXPECT_EQ(got.vidProps.eVideoFormat, eKVF_HD1080_2398p);
  in.vidProps = VideoFormatPropsGet(eKVF_4K_UHD_50p, eKXCC_Default);
  EXPECT_FALSE(out->Render_FormatCheck(&in, &got)) << "one output: no multi-link";
  EXPECT_EQ(got.vidProps.eVideoFormat, eKVF_PAL);
  // No frame, no format: refused, nothing opened or claimed.
  EXPECT_EQ(out->Render_FramePut(nullptr, props), E_INVALIDARG);
  EXPECT_EQ(out->Render_DeviceOpen(nullptr, props), E_INVALIDARG);
  EXPECT_FALSE(BFLockTest(u"N#0RND", 0));
  EXPECT_EQ(Bag(*rig, "out0.139"), -1);
  simcard::ProcessRigSet(nullptr);
  in.vidProps = VideoFormatPropsGet(eKVF_HD1080_2398p, eKXCC_Default);
  EXPECT_FALSE(out->Render_FormatCheck(&in, &got)) << "no card";
  EXPECT_EQ(got.vidProps.eVideoFormat, eKVF_PAL);
}

}  // namespace
