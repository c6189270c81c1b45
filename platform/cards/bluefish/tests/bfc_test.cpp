// The Bluefish444 card library over small rigs: cards and their property
// bag, inputs and outputs selected by property, captured-frame information
// and transfers, HANC and VANC both ways, FIFO and frame-store playout,
// multi-link, removal and misuse. What leaves an output is judged by the
// core's checkers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bluefish/bfc.h"
#include "cardrig.h"
#include "simcard/anc.h"
#include "simcard/audio.h"
#include "simcard/checker.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

using caldre::test::RigInstall;
using Bfc = caldre::test::CardRigTest;

// A handle attached to a card, destroyed at the end.
struct Attached {
  BfcHandle h = bfcFactory();
  explicit Attached(int card = 1) { EXPECT_EQ(bfcAttach(h, card), kBfcOk); }
  ~Attached() { bfcDestroy(h); }
  uint32_t Get(int property, uint32_t in = 0) {
    uint32_t v = in;
    EXPECT_EQ(bfcQueryCardProperty32(h, property, v), kBfcOk) << property;
    return v;
  }
  int Set(int property, uint32_t value) { return bfcSetCardProperty32(h, property, value); }
};

struct Block {
  size_t bytes;
  void* p;
  explicit Block(size_t n) : bytes(n), p(bfAlloc(n)) {}
  ~Block() { bfFree(bytes, p); }
  uint8_t* b() { return static_cast<uint8_t*>(p); }
};

int64_t Bag(simcard::Rig& rig, const char* card, const std::string& key) {
  int64_t v = -1;
  rig.FindCard(card)->PropertyGet(key, &v);
  return v;
}

TEST_F(Bfc, NoRigNoCards) {
  simcard::ProcessRigSet(nullptr);
  BfcHandle h = bfcFactory();
  int cards = -1;
  EXPECT_EQ(bfcEnumerate(h, cards), kBfcOk);
  EXPECT_EQ(cards, 0);
  EXPECT_EQ(bfcAttach(h, 1), kBfcErrorArgument);
  bfcDestroy(h);
  EXPECT_EQ(bfcEnumerate(h, cards), kBfcErrorHandle) << "a destroyed handle is unknown";
}

// Cards in rig order with their type, name and serial from the rig; the
// channel counts from the connectors unless the rig names them; values
// written are kept in the bag (and per channel); readings refuse writes.
TEST_F(Bfc, CardsAndTheirProperties) {
  auto rig = RigInstall(R"({"sources": [{"name": "cam", "format": "HD1080_50i"}], "cards": [
    {"vendor": "deltacast", "model": "D", "serial": "D1", "connectors": [{"name": "rx0", "kind": "sdi-in"}]},
    {"vendor": "bluefish", "model": "Epoch Neutron", "serial": "N1", "properties": {"card_type": 35, "95": 26},
     "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}, {"name": "in1", "kind": "sdi-in"},
                    {"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"}, {"name": "out2", "kind": "sdi-out"}]},
    {"vendor": "bluefish", "model": "Kronos K8", "serial": "K1", "properties": {"card_type": 40, "113": 68, "serial_readable": 0, "onboard_keyer": 0},
     "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  BfcHandle probe = bfcFactory();
  int cards = 0;
  ASSERT_EQ(bfcEnumerate(probe, cards), kBfcOk);
  EXPECT_EQ(cards, 2);
  int type = 0;
  EXPECT_EQ(bfcQueryCardType(probe, type, 2), kBfcOk);
  EXPECT_EQ(type, 40);
  EXPECT_EQ(std::u16string(bfcUtilsGetWStringForCardType(35)), u"Epoch Neutron");
  EXPECT_EQ(std::u16string(bfcUtilsGetWStringForCardType(7)), u"Unknown");
  EXPECT_EQ(bfcAttach(probe, 3), kBfcErrorArgument);
  EXPECT_EQ(bfcAttach(probe, 0), kBfcErrorArgument);
  uint32_t v = 0;
  EXPECT_EQ(bfcQueryCardProperty32(probe, 113, v), kBfcErrorNotAttached);
  bfcDestroy(probe);

  Attached neutron(1);
  char serial[256] = {};
  EXPECT_EQ(bfcGetCardSerialNumber(neutron.h, serial, sizeof serial), kBfcOk);
  EXPECT_STREQ(serial, "N1");
  EXPECT_EQ(neutron.Get(113), 0x23u) << "2 inputs in bits 4-7, 3 outputs in bits 0-3";
  EXPECT_EQ(neutron.Get(95), 26u);
  EXPECT_EQ(neutron.Set(45, 2), kBfcOk);
  EXPECT_EQ(neutron.Get(140), kBfcModeHd1080i50) << "the signal at in0";
  EXPECT_EQ(neutron.Set(45, 3), kBfcOk);
  EXPECT_EQ(neutron.Get(140), kBfcModeInvalid) << "no signal at in1";
  EXPECT_EQ(neutron.Set(45, 4), kBfcErrorRefused) << "no in2";
  EXPECT_EQ(neutron.Get(45), 3u);
  EXPECT_EQ(neutron.Set(44, 6), kBfcOk) << "channel id 6 is out2";
  EXPECT_EQ(neutron.Set(44, 7), kBfcErrorRefused);
  EXPECT_EQ(neutron.Set(139, kBfcModeHd1080p50), kBfcOk);
  EXPECT_EQ(neutron.Set(139, 1000), kBfcErrorRefused);
  EXPECT_EQ(Bag(*rig, "N1", "139"), kBfcModeHd1080p50);
  EXPECT_EQ(Bag(*rig, "N1", "out2.139"), kBfcModeHd1080p50);
  EXPECT_EQ(neutron.Set(35, 0x20000), kBfcOk);
  EXPECT_EQ(neutron.Set(35, 0x12345), kBfcErrorRefused) << "not a genlock source";
  EXPECT_EQ(neutron.Get(35), 0x20000u);
  for (int reading : {30, 95, 113, 140, 141}) EXPECT_EQ(neutron.Set(reading, 1), kBfcErrorRefused) << reading;
  EXPECT_EQ(neutron.Set(124, 1), kBfcOk);
  EXPECT_EQ(neutron.Get(124), 1u) << "the keyer bit sticks";
  // 141: HD modes play; UHD needs the four outputs joined (not on a card of three).
  EXPECT_EQ(neutron.Get(141, kBfcModeHd1080i50), 1u);
  EXPECT_EQ(neutron.Get(141, kBfcModeUhd50p), 0u);
  BfcMultiLink links{};
  const uint32_t group[4] = {0, 1, 6, 7};
  for (int k = 0; k < 4; ++k) links.links[k][0] = 1, links.links[k][1] = group[k];
  EXPECT_EQ(bfcSetMultiLinkMode(neutron.h, &links), kBfcErrorRefused) << "three outputs";

  Attached kronos(2);
  EXPECT_EQ(bfcGetCardSerialNumber(kronos.h, serial, sizeof serial), kBfcErrorRefused);
  EXPECT_EQ(kronos.Get(113), 68u) << "the rig's value wins";
  EXPECT_EQ(kronos.Set(124, 1), kBfcOk);
  EXPECT_EQ(kronos.Get(124), 0u) << "no keyer: bit 0 does not stick";
}

TEST_F(Bfc, MultiLinkJoinsFourChannelsOfTheCard) {
  auto rig = RigInstall(R"({"cards": [{"vendor": "bluefish", "model": "K", "serial": "K", "connectors": [
    {"name": "in0", "kind": "sdi-in"}, {"name": "in1", "kind": "sdi-in"}, {"name": "in2", "kind": "sdi-in"}, {"name": "in3", "kind": "sdi-in"},
    {"name": "out0", "kind": "sdi-out"}, {"name": "out1", "kind": "sdi-out"}, {"name": "out2", "kind": "sdi-out"}, {"name": "out3", "kind": "sdi-out"}]}]})");
  Attached card;
  ASSERT_EQ(card.Set(44, 0), kBfcOk);
  struct Case {
    uint32_t input;
    uint32_t card;
    uint32_t links[4];
    int result;
  } cases[] = {
      {0, 1, {0, 1, 6, 7}, kBfcOk},           {0, 1, {8, 9, 10, 11}, kBfcErrorRefused},  // the card has four outputs
      {0, 2, {0, 1, 6, 7}, kBfcErrorRefused}, {0, 1, {0, 1, 7, 6}, kBfcErrorRefused},
      {1, 1, {2, 3, 4, 5}, kBfcOk},           {1, 1, {0, 0, 0, 0}, kBfcErrorRefused},  // channel 1's record: no links
  };
  for (const Case& c : cases) {
    BfcMultiLink m{};
    m.input = c.input;
    for (int k = 0; k < 4; ++k) m.links[k][0] = c.card, m.links[k][1] = c.links[k];
    EXPECT_EQ(bfcSetMultiLinkMode(card.h, &m), c.result) << c.links[0] << " " << c.input;
  }
  BfcMultiLink got{};
  EXPECT_EQ(bfcQueryMultiLinkMode(card.h, &got), 1);
  EXPECT_EQ(card.Get(141, kBfcModeUhd50p), 1u) << "joined";
  EXPECT_EQ(bfcSetMultiLinkMode(card.h, nullptr), kBfcOk);
  EXPECT_EQ(bfcQueryMultiLinkMode(card.h, &got), 0);
  EXPECT_EQ(card.Get(141, kBfcModeUhd50p), 0u);
}

// A capture channel set up as the plug-in does it.
struct CaptureChannel : Attached {
  explicit CaptureChannel(uint32_t input = 2, uint32_t memory = kBfcMemoryCbYCrY) {
    EXPECT_EQ(Set(45, input), kBfcOk);
    EXPECT_EQ(Set(34, memory), kBfcOk);
  }
  uint32_t Sync() {
    uint32_t fields = 0;
    EXPECT_EQ(bfcWaitVideoInputSync(h, 1, fields), kBfcOk);
    return fields;
  }
  BfcFrameInfo Info(uint32_t* pending = nullptr) {
    BfcFrameInfo info{};
    EXPECT_EQ(bfcGetCaptureVideoFrameInfoEx(h, nullptr, info, 0, pending), kBfcOk);
    return info;
  }
};

// The newest buffer with its counts and field count; its picture, VANC and
// HANC by transfer (another id refused; the id gone with the next call);
// the HANC decoded for a channel mask and sample type.
TEST_F(Bfc, CaptureTakesTheNewestBuffer) {
  auto rig = RigInstall(
      R"({"clock": "stepped", "sources": [{"name": "cam", "id": 5, "format": "HD1080_50i", "timecode": "10:00:00:00",
      "captions": [{"at": 0, "text": "HI"}], "anc": [{"line": 12, "did": 65, "sdid": 5, "bytes": 8}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}]})");
  const simcard::Raster& r = *simcard::RasterFind("HD1080_50i");
  CaptureChannel in;
  BfcFrameInfo info{};
  EXPECT_EQ(bfcGetCaptureVideoFrameInfoEx(in.h, nullptr, info, 0, nullptr), kBfcErrorRefused) << "capture not started";
  rig->clock().StepFrames(r, 1);  // boundaries 0 and 1 pass before the start
  ASSERT_EQ(bfcVideoCaptureStart(in.h), kBfcOk);
  rig->clock().StepFrames(r, 3);
  info = in.Info();
  ASSERT_GE(info.bufferId, 0);
  EXPECT_EQ(info.framesCaptured, 3u);
  EXPECT_EQ(info.framesDropped, 2u) << "two older buffers passed over";
  const uint32_t mode = info.videoMode;  // a packed field
  EXPECT_EQ(mode, kBfcModeHd1080i50);
  EXPECT_EQ(info.fieldCount, 10u) << "boundary 4 completed";
  uint32_t bytes = 0;
  ASSERT_EQ(bfcGetVideoBytesPerFrame(kBfcModeHd1080i50, 1, kBfcMemoryCbYCrY, bytes), kBfcOk);
  EXPECT_EQ(bytes, 1920u * 2 * 1080);
  Block picture(bytes), hanc(kBfcHancBytes);
  BfcSync sync = bfcSyncInfoCreate(in.h);
  const uint32_t id = static_cast<uint32_t>(info.bufferId);
  EXPECT_EQ(bfcDmaReadFromCardAsync(in.h, picture.p, bytes, sync, 0x1000 | ((id + 1) & 0xFFF), 0), kBfcErrorBuffer);
  EXPECT_EQ(bfcSyncInfoWait(in.h, sync, 50), 0);
  ASSERT_EQ(bfcDmaReadFromCardAsync(in.h, picture.p, bytes, sync, 0x1000 | id, 0), kBfcOk);
  EXPECT_EQ(bfcSyncInfoWait(in.h, sync, 50), 1);
  ASSERT_EQ(bfcDmaReadFromCardAsync(in.h, hanc.p, kBfcHancBytes, nullptr, 0x41000 | id, 0), kBfcOk);
  simcard::Layout l;
  l.width = 1920, l.height = 1080;
  simcard::PictureCheck pc = simcard::CheckPicture(simcard::PictureGenerator(l, 5, 0), picture.b(), {});
  EXPECT_EQ(pc.status, simcard::PictureCheck::Ok);
  const int64_t n = pc.frame;
  EXPECT_EQ(n, 4);
  // 16 channels at 16 bits, then channels 0-3 at 32 bits.
  struct Case {
    uint32_t mask, type;
    int channels, bits;
  } cases[] = {{0x3FCFF, 8, 16, 16}, {0xF, 128, 4, 32}, {0xCFF, 8, 10, 16}};
  for (const Case& c : cases) {
    std::vector<uint8_t> audio(16 * 2002 * 4);
    BfcHancDecode d{};
    d.audio = audio.data();
    d.channelMask = c.mask;
    d.sampleType = c.type;
    d.maxSamples = 16 * 2002;
    ASSERT_EQ(bfcDecodeHancFrameEx(in.h, 0, hanc.b(), &d), kBfcOk);
    const int samples = simcard::AudioSamplesInFrame(n, r.rateNum, r.rateDen);
    const uint32_t decoded = d.samples;
    EXPECT_EQ(decoded, static_cast<uint32_t>(samples * c.channels));
    if (c.channels != 10) {  // channels 8 and 9 of a 10-channel mask are channels 10, 11 of the card
      simcard::RampReport rr = simcard::RampRead(audio.data(), c.channels, c.bits, samples,
                                                 simcard::AudioSamplesBefore(n, r.rateNum, r.rateDen));
      EXPECT_EQ(rr.breaks + rr.wrongChannel, 0) << c.mask;
    }
    uint64_t slots[4];
    std::memcpy(slots, d.timecode, sizeof slots);  // packed fields
    EXPECT_EQ(slots[0], 0u) << "no VITC on the wire";
    EXPECT_EQ(simcard::TimecodeFromSt12Word(slots[1]).seconds, 0);
    EXPECT_EQ(simcard::TimecodeFromSt12Word(slots[1]).frames, 4) << "RP188 LTC of frame 4";
  }
  BfcHancDecode aes{};
  std::vector<int16_t> silent(4 * 2002, 7);
  aes.audio = silent.data(), aes.channelMask = 0xF, aes.sampleType = 8, aes.maxSamples = 4 * 2002, aes.audioSource = 1;
  ASSERT_EQ(bfcDecodeHancFrameEx(in.h, 0, hanc.b(), &aes), kBfcOk);
  EXPECT_EQ(silent[0], 0) << "the AES input carries nothing on this card";
  // The next frame information gives the buffer back: its id is gone.
  rig->clock().StepFrames(r, 1);
  uint32_t pending = 9;
  BfcFrameInfo next = in.Info(&pending);
  EXPECT_EQ(pending, 0u);
  if (static_cast<uint32_t>(next.bufferId) != id) {
    EXPECT_EQ(bfcDmaReadFromCardAsync(in.h, picture.p, bytes, nullptr, 0x1000 | id, 0), kBfcErrorBuffer);
  }
  EXPECT_EQ(next.fieldCount, info.fieldCount + 2);
  BfcFrameInfo none = in.Info();
  EXPECT_EQ(none.bufferId, -1) << "nothing new";
  bfcSyncInfoDelete(in.h, sync);
  EXPECT_EQ(bfcVideoCaptureStop(in.h), kBfcOk);
  const simcard::Counters k = rig->FindConnector("B/in0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop, 0);
}

// The input follows the signal: a new standard at the input is the next
// buffer's mode and size, without a new start.
TEST_F(Bfc, CaptureFollowsAModeChange) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "id": 3, "format": "HD1080_50i"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"}]}],
    "faults": [{"kind": "format_change", "connector": "B/in0", "at": 6, "format": "HD720_50p"}]})");
  CaptureChannel in;
  ASSERT_EQ(bfcVideoCaptureStart(in.h), kBfcOk);
  std::vector<uint32_t> modes;
  for (int i = 0; i < 14; ++i) {
    in.Sync();
    const BfcFrameInfo info = in.Info();
    if (info.bufferId >= 0) modes.push_back(uint32_t{info.videoMode});
  }
  ASSERT_GE(modes.size(), 8u);
  EXPECT_EQ(modes.front(), kBfcModeHd1080i50);
  EXPECT_EQ(modes.back(), 1036u) << "720p50";
  for (size_t i = 1; i < modes.size(); ++i) EXPECT_TRUE(modes[i] == modes[i - 1] || modes[i] == 1036u) << i;
}

// What a capture channel reads of its VANC, written into an output, leaves
// the output as the packets the input received, on their lines; a packet
// inserted on line index 2 of a 1080i buffer travels on line 8.
TEST_F(Bfc, VancBothWays) {
  auto rig = RigInstall(
      R"({"clock": "free", "sources": [{"name": "cam", "id": 3, "format": "HD1080_50i", "timecode": "01:00:00:00",
      "captions": [{"at": 0, "text": "HI"}], "anc": [{"line": 12, "did": 65, "sdid": 5, "bytes": 8}]}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"},
              {"name": "out0", "kind": "sdi-out"}]}]})");
  CaptureChannel in;
  ASSERT_EQ(bfcVideoCaptureStart(in.h), kBfcOk);
  in.Sync();
  const BfcFrameInfo info = in.Info();
  ASSERT_GE(info.bufferId, 0);
  uint32_t rowBytes = 0, lines = 0, rowSamples = 0, bytes = 0;
  ASSERT_EQ(bfcGetVancInfo(kBfcModeHd1080i50, 1, 3, rowBytes, lines, rowSamples, bytes), kBfcOk);
  EXPECT_EQ(lines, 20u);
  Block vanc(bytes);
  ASSERT_EQ(bfcDmaReadFromCardAsync(in.h, vanc.p, bytes, nullptr, 0x31000 | info.bufferId, 0), kBfcOk);

  Attached out;
  ASSERT_EQ(out.Set(44, 0), kBfcOk);
  ASSERT_EQ(out.Set(139, kBfcModeHd1080i50), kBfcOk);
  ASSERT_EQ(out.Set(6, kBfcMemoryCbYCrY), kBfcOk);
  ASSERT_EQ(out.Set(56, 0), kBfcOk);
  std::vector<std::vector<simcard::AncPacket>> sent;
  rig->FindConnector("B/out0")->Monitor([&](const simcard::WireFrame& w) {
    if (w.signal) sent.push_back(w.anc);
  });
  ASSERT_EQ(bfcDmaWriteToCardAsync(out.h, vanc.p, bytes, nullptr, 0x31000, 0), kBfcOk);
  // A packet of our own on line index 2, and one whose word lacks its parity.
  Block own(bytes);
  ASSERT_EQ(bfcUtilsInitVancBuffer(0, kBfcModeHd1080i50, 1920, 20, static_cast<uint32_t*>(own.p)), kBfcOk);
  simcard::AncPacket p608 = simcard::Cea608Packet(0, 1, 0x94, 0x20);
  std::vector<uint16_t> words = simcard::AncWords(p608);
  ASSERT_EQ(bfcUtilsVancPktInsert(0, 0, 2, words.data(), static_cast<uint32_t>(words.size()),
                                  static_cast<uint32_t*>(own.p), 1920),
            kBfcOk);
  words[6] ^= 0x100;  // parity bit wrong
  ASSERT_EQ(bfcUtilsVancPktInsert(0, 0, 2, words.data(), static_cast<uint32_t>(words.size()),
                                  static_cast<uint32_t*>(own.p) + 10, 1920),
            kBfcOk);
  EXPECT_EQ(bfcUtilsVancPktInsert(0, 0, 2, words.data(), static_cast<uint32_t>(words.size()),
                                  static_cast<uint32_t*>(own.p) + 1915, 1920),
            kBfcErrorRefused)
      << "past the end of its line";
  ASSERT_EQ(bfcDmaWriteToCardAsync(out.h, own.p, bytes, nullptr, 0x31001, 0), kBfcOk);
  ASSERT_EQ(bfcRenderBufferUpdate(out.h, 0x1000), kBfcOk);
  uint32_t fields = 0;
  ASSERT_EQ(bfcWaitVideoOutputSync(out.h, 1, fields), kBfcOk);
  ASSERT_EQ(bfcRenderBufferUpdate(out.h, 0x1001), kBfcOk);
  ASSERT_EQ(bfcWaitVideoOutputSync(out.h, 1, fields), kBfcOk);
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<simcard::AncPacket>& relayed = sent[0];
  const simcard::Essence e = rig->SourceEssence(*rig->FindSource("cam"), info.fieldCount / 2 - 1);
  int matched = 0;
  for (const simcard::AncPacket& want : e.anc)
    for (const simcard::AncPacket& got : relayed)
      if (got.line == want.line && got.did == want.did && got.sdid == want.sdid && got.data == want.data &&
          got.checksumOk)
        ++matched;
  EXPECT_EQ(matched, static_cast<int>(e.anc.size())) << "every packet of the source, on its line";
  const std::vector<simcard::AncPacket>& ours = sent.back();
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].line, 8);
  EXPECT_EQ(ours[0].data, p608.data);
  EXPECT_TRUE(ours[0].checksumOk);
  EXPECT_FALSE(ours[1].checksumOk) << "a word without its parity damages the packet";
}

// FIFO playout: buffers allocated, filled and presented leave in order with
// their audio and timecode; the queue fill is property 30; a card without
// a presented buffer sends the last one again, counted as an underrun.
TEST_F(Bfc, FifoPlayout) {
  auto rig = RigInstall(
      R"({"clock": "stepped", "sources": [{"name": "gen", "id": 8, "format": "HD1080_50p", "timecode": "01:00:00:00"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "out1", "kind": "sdi-out"}]}]})");
  const simcard::Raster& r = *simcard::RasterFind("HD1080_50p");
  const simcard::Source& gen = *rig->FindSource("gen");
  simcard::StreamChecker wire(gen, {});
  rig->FindConnector("B/out1")->Monitor([&](const simcard::WireFrame& w) {
    if (w.signal) wire.Frame(simcard::ViewOf(w));
  });
  Attached out;
  ASSERT_EQ(out.Set(44, 1), kBfcOk);
  ASSERT_EQ(out.Set(139, kBfcModeHd1080p50), kBfcOk);
  ASSERT_EQ(out.Set(6, kBfcMemoryCbYCrY), kBfcOk);
  ASSERT_EQ(out.Set(56, 4), kBfcOk);
  ASSERT_EQ(bfcVideoPlaybackStart(out.h, 0, 0), kBfcOk);
  rig->clock().StepFrames(r, 1);  // boundaries 0 and 1: nothing on air yet
  simcard::Layout l;
  l.width = 1920, l.height = 1080;
  simcard::PictureGenerator picture(l, 8, 0);
  Block hanc(kBfcHancBytes);
  for (int n = 0; n < 6; ++n) {
    void* address = nullptr;
    uint32_t id = 0, underruns = 9;
    ASSERT_EQ(bfcVideoPlaybackAllocate(out.h, &address, id, underruns, 0), kBfcOk);
    EXPECT_EQ(underruns, 0u);
    std::vector<uint8_t> frame(l.Bytes());
    picture.Write(frame.data(), n, simcard::Depth::Full);
    ASSERT_EQ(bfcDmaWriteToCardAsync(out.h, frame.data(), frame.size(), nullptr, 0x1000 | id, 0), kBfcOk);
    const int samples = simcard::AudioSamplesInFrame(n, r.rateNum, r.rateDen);
    std::vector<int16_t> audio(static_cast<size_t>(samples) * 16);
    simcard::RampWrite(audio.data(), 16, 16, simcard::AudioSamplesBefore(n, r.rateNum, r.rateDen), samples);
    BfcHancEncode e{};
    e.hancBuffer = hanc.p;
    e.rp188Ltc = simcard::TimecodeToSt12Word(simcard::TimecodeFromFrames(gen.timecodeStart + n, 50, false));
    ASSERT_EQ(bfcEncodeHancFrameEx(out.h, 0, &e, audio.data(), 16, static_cast<uint32_t>(samples), 8,
                                   0x1 | 0x4 | 0x8 | 0x10 | 0x20),
              kBfcOk);
    ASSERT_EQ(bfcDmaWriteToCardAsync(out.h, hanc.p, kBfcHancBytes, nullptr, 0x41000 | id, 0), kBfcOk);
    uint32_t unique = 0;
    EXPECT_EQ(bfcVideoPlaybackPresent(out.h, unique, 0x1000 | id, 1, 0, 0), kBfcOk);
    EXPECT_EQ(bfcVideoPlaybackPresent(out.h, unique, 0x1000 | id, 1, 0, 0), kBfcErrorBuffer) << "presented already";
    EXPECT_EQ(out.Get(30), 1u) << "one buffer waits for its boundary";
    rig->clock().StepFrames(r, 1);
    EXPECT_EQ(out.Get(30), 0u);
  }
  rig->clock().StepFrames(r, 3);  // nothing presented: the last picture again
  void* address = nullptr;
  uint32_t id = 0, underruns = 0;
  ASSERT_EQ(bfcVideoPlaybackAllocate(out.h, &address, id, underruns, 0), kBfcOk);
  EXPECT_EQ(underruns, 3u);
  EXPECT_EQ(bfcVideoPlaybackRelease(out.h, id), kBfcOk);
  EXPECT_EQ(bfcVideoPlaybackRelease(out.h, id), kBfcErrorBuffer);
  EXPECT_EQ(bfcVideoPlaybackStop(out.h, 0, 0), kBfcOk);
  const simcard::Verdict& v = wire.verdict();
  EXPECT_EQ(v.received, 9) << v.Text();
  EXPECT_EQ(v.repeated, 3) << v.Text();
  EXPECT_EQ(v.lost + v.reordered + v.corrupted + v.poisoned + v.noBand, 0) << v.Text();
  EXPECT_EQ(v.timecodeWrong + v.audioBreaks + v.audioWrongChannel + v.audioCountWrong, 0) << v.Text();
  const simcard::Counters k = rig->FindConnector("B/out1")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtStop, 0);
}

// Frame store: a store shows from the boundary after its update and stays
// on air until another is shown; a refused transfer leaves its store as it
// was; stores beyond 3 are refused.
TEST_F(Bfc, FrameStorePlayout) {
  auto rig = RigInstall(R"({"clock": "stepped", "sources": [{"name": "gen", "id": 8, "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "properties": {"dma_write_fail_every": 4},
               "connectors": [{"name": "out0", "kind": "sdi-out"}]}]})");
  const simcard::Raster& r = *simcard::RasterFind("PAL");
  std::vector<int64_t> frames;
  rig->FindConnector("B/out0")->Monitor([&](const simcard::WireFrame& w) {
    if (!w.signal) return;
    simcard::Layout l = w.layout;
    frames.push_back(simcard::CheckPicture(simcard::PictureGenerator(l, 8, 0), w.video[0].data(), {}).frame);
  });
  Attached out;
  ASSERT_EQ(out.Set(44, 0), kBfcOk);
  ASSERT_EQ(out.Set(139, kBfcModePal), kBfcOk);
  ASSERT_EQ(out.Set(6, kBfcMemoryCbYCrY), kBfcOk);
  ASSERT_EQ(out.Set(56, 0), kBfcOk);
  simcard::Layout l;
  l.width = 720, l.height = 576, l.bt601 = true;
  simcard::PictureGenerator picture(l, 8, 0);
  BfcSync sync = bfcSyncInfoCreate(out.h);
  EXPECT_EQ(bfcDmaWriteToCardAsync(out.h, "x", 1, sync, 0x1004, 0), kBfcErrorBuffer);
  rig->clock().StepFrames(r, 1);  // boundaries 0 and 1 pass before the output runs
  std::vector<int> refused;
  for (int n = 0; n < 6; ++n) {
    std::vector<uint8_t> frame(l.Bytes());
    picture.Write(frame.data(), n, simcard::Depth::Full);
    const uint32_t store = static_cast<uint32_t>(n % 4);
    const int written = bfcDmaWriteToCardAsync(out.h, frame.data(), frame.size(), sync, 0x1000 | store, 0);
    EXPECT_EQ(bfcSyncInfoWait(out.h, sync, 30), written == kBfcOk ? 1 : 0);
    if (written == kBfcOk) ASSERT_EQ(bfcRenderBufferUpdate(out.h, 0x1000 | store), kBfcOk);
    else refused.push_back(n);
    rig->clock().StepFrames(r, 1);
  }
  rig->clock().StepFrames(r, 2);
  ASSERT_EQ(refused, std::vector<int>{3}) << "the fourth transfer";
  EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 2, 2, 4, 5, 5, 5}));
  EXPECT_EQ(bfcRenderBufferUpdate(out.h, 0x1004), kBfcErrorBuffer);
  bfcSyncInfoDelete(out.h, sync);
}

// A removed card answers every call with kBfcErrorGone; a wait ends.
TEST_F(Bfc, RemovalEndsEveryCall) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "cam", "format": "PAL"}],
    "cards": [{"vendor": "bluefish", "model": "B", "serial": "B", "connectors": [{"name": "in0", "kind": "sdi-in", "source": "cam"},
               {"name": "out0", "kind": "sdi-out"}]}],
    "faults": [{"kind": "removal", "card": "B", "at_ms": 200}]})");
  CaptureChannel in;
  ASSERT_EQ(bfcVideoCaptureStart(in.h), kBfcOk);
  uint32_t fields = 0;
  int r = kBfcOk;
  for (int i = 0; i < 100 && r == kBfcOk; ++i) r = bfcWaitVideoInputSync(in.h, 1, fields);
  EXPECT_EQ(r, kBfcErrorGone);
  BfcFrameInfo info{};
  EXPECT_EQ(bfcGetCaptureVideoFrameInfoEx(in.h, nullptr, info, 0, nullptr), kBfcErrorGone);
  EXPECT_EQ(in.Set(44, 0), kBfcErrorGone);
  BfcHandle h = bfcFactory();
  EXPECT_EQ(bfcAttach(h, 1), kBfcErrorGone);
  bfcDestroy(h);
}

}  // namespace
