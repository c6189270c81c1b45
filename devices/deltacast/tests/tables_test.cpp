// The DELTACAST plug-in's tables and the ancillary helpers every card
// plug-in shares, held to the cases their descriptions give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <deltacast/vhd.h>
#include <devices/anc.h>
#include <runtime/mediaformat.h>
#include <video/fill.h>

#include "cardio.h"
#include "dcformats.h"
#include "ipconfig.h"

namespace dc {
namespace {

TEST(DcTables, CaptureStandardsBothWays) {
  struct {
    int format;
    ULONG standard, divisor;
  } toStandard[] = {{eKVF_NTSC, 7, 1},           {eKVF_NTSC_2398, 7, 0},      {eKVF_PAL_16x9, 6, 0},
                    {eKVF_HD720_5994p, 5, 1},    {eKVF_HD1080_5994i, 3, 1},   {eKVF_HD1080_50p, 10, 0},
                    {eKVF_2K_DCI_2398p, 17, 0},  {eKVF_4K_UHD_50p, 29, 0},    {eKVF_4K_DCI_60p, 36, 0},
                    {eKVF_HD1080_9590p, 49, 0},  {eKVF_Custom, 49, 0}};
  for (const auto& c : toStandard) {
    ULONG d = 9;
    EXPECT_EQ(VideoStandardFromFormat(c.format, &d), c.standard) << c.format;
    EXPECT_EQ(d, c.divisor) << c.format;
  }
  struct {
    ULONG standard;
    int divisor, link, format;
    bool segmented;
  } toFormat[] = {
      {3, 1, 0, eKVF_HD1080_5994i, false}, {3, 1, 1, eKVF_HD1080_5994p, false}, {3, 0, 1, eKVF_HD1080_60p, false},
      {2, 0, 1, eKVF_HD1080_50p, false},   {2, 0, 2, 4622, false},              {27, 0, 2, eKVF_4K_UHD_25p, false},
      {12, 0, 0, eKVF_HD1080_25p, true},   {37, 0, 0, eKVF_NTSC, false},        {1, -1, 0, eKVF_HD1080_2997p, false},
      {10, -1, 0, eKVF_HD1080_50p, false}, {19, 0, 0, 0, false},                {49, 0, 0, 0, false},
  };
  for (const auto& c : toFormat) {
    bool segmented = !c.segmented;
    EXPECT_EQ(FormatFromVideoStandard(c.standard, c.divisor, c.link, &segmented), c.format) << c.standard;
    EXPECT_EQ(segmented, c.segmented) << c.standard;
  }
  // Every standard the card library names maps to the format the card runs.
  for (int f = 1; f < 94; ++f) {
    ULONG d = 0;
    const ULONG s = VideoStandardFromFormat(f, &d);
    if (s == kStandardNone) continue;
    bool seg = false;
    const int back = FormatFromVideoStandard(s, static_cast<int>(d), 0, &seg);
    if (f == eKVF_NTSC_2398 || f == eKVF_NTSC_16x9 || f == eKVF_PAL_16x9 || f == eKVF_2K_DCI_2398p) continue;  // family rows
    EXPECT_EQ(back, f) << f;
    ULONG cd = 0;
    EXPECT_EQ(VhdFormatStandard(f, &cd), s) << f;
  }
}

TEST(DcTables, OutputStandards) {
  struct {
    int format;
    bool psf;
    ULONG standard, divisor;
    bool dual;
  } cases[] = {{eKVF_HD1080_25p, false, 0, 0, false}, {eKVF_HD1080_25p, true, 12, 0, false},
               {eKVF_2K_DCI_2398p, false, 17, 0, false}, {eKVF_2K_DCI_2398p, true, 20, 0, false},
               {529, false, 10, 0, false},               {0x1200 + 14, false, 2, 0, true},
               {eKVF_HD1080_5994i, false, 3, 1, false},  {eKVF_NTSC_2398, false, 7, 0, false},
               {eKVF_HD1080_50i, true, 2, 0, false},     {eKVF_HD1080_9590p, false, 49, 0, false}};
  for (const auto& c : cases) {
    ULONG d = 9;
    bool dual = !c.dual;
    EXPECT_EQ(RenderStandardFromFormat(c.format, &d, &dual, c.psf), c.standard) << c.format;
    EXPECT_EQ(d, c.divisor) << c.format;
    EXPECT_EQ(dual, c.dual) << c.format;
  }
  EXPECT_TRUE(RenderFormatSupported(eKVF_HD1080_50i));
  EXPECT_TRUE(RenderFormatSupported(0x1200 + 14));
  EXPECT_FALSE(RenderFormatSupported(eKVF_2K_DCI_5994p));
  EXPECT_FALSE(RenderFormatSupported(eKVF_Custom));
}

TEST(DcTables, NamesKeyingRelaysTimecodeTypes) {
  EXPECT_EQ(ChannelName(7, true, 4, 4, true, 2, 3), u"DELTA-3G-e-key-44 RX2 3G-SDI");
  EXPECT_EQ(ChannelName(9, false, 2, 0, true, 0, 0), u"UNKNOWN board-20 RX0 Not Present");
  EXPECT_EQ(ChannelName(40, false, 1, 1, false, 0, 99), u"UNKNOWN board-11 TX0 UNKNOWN ch type");
  EXPECT_EQ(RxChannelTypeProperty(8), 0xFFFFFFFFu);
  EXPECT_EQ(TxChannelTypeProperty(5), 0x01000038u);
  EXPECT_EQ(TxStreamTypeListed(6), 12);
  EXPECT_EQ(TxStreamType(1, true), 17);
  EXPECT_EQ(TxStreamType(3, true), 18);
  struct {
    const OLECHAR* text;
    bool known;
    int mode, source;
  } keying[] = {{u"EXTERNAL", true, 1, 0},      {u"internal_aKey", true, 0, 1}, {u"Mixing_AIN", true, 2, -1},
                {u"disable", true, -1, 0},      {u"mixing", false, 0, 0},        {u"", false, 0, 0}};
  for (const auto& c : keying) {
    int mode = 7, source = 7;
    EXPECT_EQ(KeyingFromText(c.text, &mode, &source), c.known);
    if (!c.known) continue;
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(source, c.source);
  }
  struct {
    const OLECHAR* text;
    unsigned relays;
  } relays[] = {{u"0,2", 0x5u}, {u"1.5", 0x2u}, {u"0x3", 0x8u}, {u"-1 7 2", 0x4u}, {u"junk;;", 0u}, {u"3.1.2 0", 0x9u}};
  for (const auto& c : relays) EXPECT_EQ(RelaysFromText(c.text), c.relays) << std::string(c.text, c.text + 4);
  EXPECT_EQ(TimecodeTypeFromText(u"dvitc", false), 3);
  EXPECT_EQ(TimecodeTypeFromText(nullptr, false), 0);
  EXPECT_EQ(TimecodeTypeFromText(u"nonsense", true), 3);
  EXPECT_EQ(ColorsFromText(u"bt2020"), 2);
  EXPECT_EQ(ColorsFromText(u"Auto"), 0);
}

TEST(DcTables, IpTexts) {
  EXPECT_EQ(Ipv4FromText("192.168.1.2"), 0xC0A80102u);
  for (const char* bad : {"1.2.3", "1.2.3.256", "1.2.3.4.5", "a.b.c.d", "", "1..2.3", "01234.1.1.1"})
    EXPECT_EQ(Ipv4FromText(bad), 0xFFFFFFFFu) << bad;
  struct {
    const OLECHAR* text;
    bool file;
  } names[] = {{u"C:\\cfg.json", true}, {u"\\\\server\\cfg.json", true}, {u"http://host/x.json", true},
               {u"/etc/cfg.json", true}, {u"{\"a\": 1}", false},         {u"C:x", false}};
  for (const auto& c : names) EXPECT_EQ(IpConfigIsFileName(c.text), c.file);
  const std::string good = R"({"rx2110Setup": {"ethPort": 1, "DHCP": "TRUE", "ipAddress": "1234567890123456789012345678901234567890",
    "subnetMask": "255.255.255.0", "gateWay": "10.0.0.1", "ipAddressMulticast": "239.1.1.1", "udpPort": 5004}})";
  IpConfigResult r = IpConfigParseText(good, "rx2110Setup");
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.setup.dhcp, 0) << "\"TRUE\" in capitals is not true";
  EXPECT_EQ(std::string(r.setup.ipAddress), "1234567890123456789012345678901");
  EXPECT_EQ(r.setup.udpPort, 5004);
  EXPECT_NE(r.normalized.find("\n \"rx2110Setup\""), std::string::npos) << r.normalized;
  EXPECT_FALSE(IpConfigParseText(good, "tx2110Setup").valid) << "no transmit part";
  for (const char* bad : {R"({"rx2110Setup": {"ethPort": "1"}})", R"({"rx2110Setup": 3})", "[1,2]", "{", "",
                          R"({"rx2110Setup": {"ethPort": 1, "DHCP": 1, "ipAddress": "", "subnetMask": "", "gateWay": "",
                             "ipAddressMulticast": "", "udpPort": 1}})"}) {
    const IpConfigResult b = IpConfigParseText(bad, "rx2110Setup");
    EXPECT_FALSE(b.valid) << bad;
    EXPECT_FALSE(b.haveSetup) << bad;
  }
}

TEST(DcTables, CdpPerFormat) {
  struct {
    int format, rate, count;
  } cases[] = {{eKVF_HD1080_50i, 3, 24}, {eKVF_4K_UHD_50p, 15, 2},  {eKVF_NTSC, 4, 20},      {eKVF_HD720_5994p, 7, 10},
               {eKVF_HD1080_24p, 2, 25}, {eKVF_HD1080_60i, 5, 20},  {eKVF_Custom, 15, 2},    {0x1200 + 14, 3, 24}};
  for (const auto& c : cases) {
    int rate = 0, count = 0;
    CdpRateGet(c.format, &rate, &count);
    EXPECT_EQ(rate, c.rate) << c.format;
    EXPECT_EQ(count, c.count) << c.format;
  }
  // Of 12 bytes with no triplet: a packet of fillers only, valid checksum.
  const uint8_t empty[] = {0xC0, 0xFF};
  std::vector<uint8_t> cdp = CdpBuild(empty, sizeof empty, 0xFFFF, eKVF_HD1080_50i, nullptr);
  ASSERT_EQ(cdp.size(), 13u + 3 * 24);
  EXPECT_EQ(cdp[2], cdp.size());
  EXPECT_EQ(cdp[3], 0x3F);
  EXPECT_EQ(cdp[4], 0x41);
  unsigned sum = 0;
  for (uint8_t b : cdp) sum += b;
  EXPECT_EQ(sum & 0xFF, 0u);
  EXPECT_EQ(cdp[9], 0xFA);
  // More valid triplets than the format carries: the extra ones are dropped;
  // triplets announced beyond the bytes are never read.
  std::vector<uint8_t> many = {0xC0 | 31, 0xFF};
  for (int i = 0; i < 4; ++i) many.insert(many.end(), {0xFC, static_cast<uint8_t>(0x41 + i), 0x80});
  cdp = CdpBuild(many.data(), many.size(), 7, eKVF_4K_UHD_50p, nullptr);
  ASSERT_EQ(cdp.size(), 13u + 6);
  EXPECT_EQ(cdp[10], 0x41);
  EXPECT_EQ(cdp[13], 0x42);
  EXPECT_EQ(cdp[15], 0x74) << "two triplets of four";
  // A time code section, and the pairs read back.
  K_TIMECODE tc{10, 20, 30, 12, static_cast<eKTimecodeFlags>(0x201), 0};
  const uint8_t pairs[] = {0xC0 | 3, 0xFF, 0xFA, 0, 0, 0xFD, 0x94, 0x2C, 0xFC, 0x97, 0xA1};
  cdp = CdpBuild(pairs, sizeof pairs, 1, eKVF_HD1080_50i, &tc);
  ASSERT_EQ(cdp.size(), 18u + 3 * 24);
  EXPECT_EQ(cdp[4], 0xC1);
  EXPECT_EQ(cdp[8], 0xC0 | 0x10);  // 10 hours
  EXPECT_EQ(cdp[10], 0x80 | 0x30); // field flag, 30 s
  EXPECT_EQ(cdp[11], 0x80 | 0x12); // drop frame, 12
  uint8_t got[4];
  ASSERT_TRUE(CdpCaptionPairs(cdp.data(), cdp.size(), got));
  EXPECT_EQ(got[0], 0x97);
  EXPECT_EQ(got[1], 0xA1);
  EXPECT_EQ(got[2], 0x94) << "the field-2 pair of the type-1 entry, after a DTVCC entry";
  EXPECT_EQ(got[3], 0x2C);
  EXPECT_FALSE(CdpCaptionPairs(cdp.data(), 20, got)) << "triplets past the bytes";
  cdp[cdp.size() - 1] = 0;
  std::vector<uint8_t> shortLength = cdp;
  shortLength[2] = 30;
  EXPECT_FALSE(CdpCaptionPairs(shortLength.data(), shortLength.size(), got)) << "triplets past the packet's length";
}

TEST(DcTables, AncWordsPacketsAndXml) {
  EXPECT_EQ(AncUserWord(0x00), 0x200);
  EXPECT_EQ(AncUserWord(0x01), 0x101);
  EXPECT_EQ(AncUserWord(0x03), 0x203);
  const uint16_t words[] = {0x161, 0x101, 0x203};
  EXPECT_EQ(AncChecksumWord(words, 3), 0x265) << "0x065 with bit 9 the inverse of bit 8";
  std::vector<uint8_t> data(600, 0xAB);
  std::vector<AncChunk> chunks = AncPacketChunks(0xE0, 0, data.data(), data.size());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].second, 1);
  EXPECT_EQ(chunks[2].second, 3);
  EXPECT_EQ(chunks[2].count, 90);
  chunks = AncPacketChunks(0x41, 5, data.data(), 300);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].count, 255);
  EXPECT_EQ(AncPacketXml(0xE0, 3, data.data(), 2), u"<packet DID='224' DBN='3'>ABAB</packet>");
  EXPECT_EQ(AncPacketXml(0x41, 5, data.data(), 1), u"<packet DID='65' SDID='5'>AB</packet>");
  std::vector<AncPacketBytes> packets;
  ASSERT_TRUE(AncLinePacketsParse(u"<packet DID='0x41' SDID='5'>0a-1B zz 2</packet><packet DID='224' DBN='3'>FF</packet>"
                                  u"<packet DID='0' SDID='1'>00</packet><packet DID='9'></packet>",
                                  &packets));
  ASSERT_EQ(packets.size(), 2u) << "DID 0 and empty packets are skipped";
  EXPECT_EQ(packets[0].did, 0x41);
  EXPECT_EQ(packets[0].data, (std::vector<uint8_t>{0x0A, 0x1B}));
  EXPECT_EQ(packets[1].second, -3);
  ASSERT_TRUE(AncLinePacketsParse(u"<anc><packet DID='65' SDID='5'>01</packet></anc>", &packets));
  EXPECT_EQ(packets.size(), 1u);
  AncLinePacketsParse(u"<packet DID='65'", &packets);
  EXPECT_TRUE(packets.empty()) << "a broken line gives nothing";
}

TEST(DcTables, FillWordAndCardCopies) {
  uint32_t black = video::FillColorConvert(eKXCC_UYVY, 0, nullptr, -1);
  uint8_t b[4];
  std::memcpy(b, &black, 4);
  EXPECT_EQ((std::vector<uint8_t>{b[0], b[1], b[2], b[3]}), (std::vector<uint8_t>{128, 16, 128, 16}));
  EXPECT_EQ(video::FillColorConvert(eKXCC_I420 + 1, 0, nullptr, -1), 0xFFFFFFFFu);
  // A bottom-up RGB32 picture arrives upright; I420 is refused.
  K_VID_PROPS v{};
  v.fccType = eKXCC_RGB32;
  v.nWidth = 4;
  v.nHeight = 2;  // bottom-up
  v.eInterlace = eKI_Progressive;
  std::vector<uint8_t> rgb(32, 0);
  for (int x = 0; x < 4; ++x) rgb[16 + 4 * x] = rgb[16 + 4 * x + 1] = rgb[16 + 4 * x + 2] = 255;  // last row white
  std::vector<uint8_t> card(16, 0);
  ASSERT_EQ(FrameToCardCopy(v, rgb.data(), rgb.size(), card.data(), card.size(), false, -1), S_OK);
  EXPECT_EQ(card[1], 235) << "the first card line is the picture's top (white)";
  EXPECT_EQ(card[9], 16);
  v.fccType = eKXCC_I420;
  EXPECT_EQ(FrameToCardCopy(v, rgb.data(), rgb.size(), card.data(), card.size(), false, -1), E_INVALIDARG);
  // A field-2-first picture: the odd lines fill the first half.
  v.fccType = eKXCC_UYVY;
  v.nWidth = 2;
  v.nHeight = 4;
  v.eInterlace = eKI_Field2First;
  const uint8_t rows[] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  std::vector<uint8_t> fields(16, 9);
  ASSERT_EQ(FrameToCardCopy(v, rows, sizeof rows, fields.data(), fields.size(), false, -1), S_OK);
  EXPECT_EQ((std::vector<uint8_t>{fields[0], fields[4], fields[8], fields[12]}), (std::vector<uint8_t>{1, 3, 0, 2}));
  // Too small a card buffer is never written past.
  std::vector<uint8_t> small(6, 9);
  v.eInterlace = eKI_Progressive;
  ASSERT_EQ(FrameToCardCopy(v, rows, sizeof rows, small.data(), 4, false, -1), S_OK);
  EXPECT_EQ(small[4], 9);
  // Weaving: field 1 to even lines (odd for field 2 first), link halves.
  const uint8_t slot[] = {0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3};
  std::vector<uint8_t> woven(16, 9);
  K_VID_PROPS f{};
  f.nWidth = 2, f.nHeight = 4, f.eInterlace = eKI_Field1First;
  FieldWeaveCopy(f, slot, sizeof slot, nullptr, 0, woven.data(), woven.size(), 2);
  EXPECT_EQ((std::vector<uint8_t>{woven[0], woven[4], woven[8], woven[12]}), (std::vector<uint8_t>{0, 1, 2, 3}));
  f.eInterlace = eKI_Field2First;
  FieldWeaveCopy(f, slot, sizeof slot, nullptr, 0, woven.data(), woven.size(), 7);
  EXPECT_EQ((std::vector<uint8_t>{woven[0], woven[4], woven[8], woven[12]}), (std::vector<uint8_t>{1, 0, 3, 2}));
  FieldWeaveCopy(f, slot, 8, nullptr, 0, woven.data(), woven.size(), 7);  // a short slot: what it has
}

TEST(DcTables, AudioOfTheCard) {
  AudioExtractState s;
  ASSERT_EQ(AudioExtractSetup(s, 1602, 1, 1), S_OK);
  EXPECT_EQ(s.fullSize, 1602u * 2 * 2);
  EXPECT_NE(s.info.groups[3].channels[3].data, nullptr);
  ASSERT_EQ(AudioExtractSetup(s, 1602, 1, 2), S_OK);
  EXPECT_EQ(s.info.groups[0].channels[1].data, nullptr) << "pairs: even channels only";
  // A frame of 3 channels is given 4 entries; fewer samples than the slot
  // needs are padded with silence; more stay for the next slot.
  AudioExtractState out;
  std::vector<int16_t> pcm(1920 * 3, 100);
  K_AUD_PROPS three{3, 48000, 16, 0};
  int m = AudioEmbedPrepare(out, three, pcm.data(), static_cast<int64_t>(pcm.size() * 2), 1601);
  EXPECT_EQ(m, 1601);
  EXPECT_EQ(out.info.groups[0].channels[3].mode, 1u);
  EXPECT_EQ(out.info.groups[1].channels[0].mode, 0u);
  AudioBufferDiscard(out.buffer, m);
  EXPECT_EQ(AudioBufferSamplesGet(out.buffer), 319);
  m = AudioEmbedPrepare(out, three, pcm.data(), 100 * 3 * 2, 1602);
  EXPECT_EQ(m, 1602) << "the rest of the slot is silence";
  AudioExtractReset(out);
  EXPECT_EQ(AudioBufferSamplesGet(out.buffer), 0);
}

}  // namespace
}  // namespace dc
