// The DELTACAST card library over small rigs: boards and their bag,
// streams on connectors, slots with pictures, audio, timecode and ancillary
// packets across a cable, time-outs, removal and misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardrig.h"
#include "deltacast/vhd.h"
#include "simcard/anc.h"
#include "simcard/audio.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

using caldre::test::RigInstall;

// One board: rx0 and rx1 fed by tx0 and tx1 (cables), PAL by default.
const char kLoop[] = R"({"clock": "free", "cards": [
  {"vendor": "bluefish", "model": "B", "serial": "BF", "connectors": [{"name": "in", "kind": "sdi-in"}]},
  {"vendor": "deltacast", "model": "DELTA-3G", "serial": "DC1", "properties": {"0x01000004": 7, "label": "x"},
   "connectors": [{"name": "rx0", "kind": "sdi-in"}, {"name": "rx1", "kind": "sdi-in"},
                  {"name": "tx0", "kind": "sdi-out"}, {"name": "tx1", "kind": "sdi-out"}]}],
  "cables": [{"from": "DC1/tx0", "to": "DC1/rx0"}, {"from": "DC1/tx1", "to": "DC1/rx1"}]})";

struct Board {
  HANDLE h = nullptr;
  explicit Board(ULONG index = 0) { EXPECT_EQ(VHD_OpenBoardHandle(index, &h, nullptr, 0), kVhdOk); }
  ~Board() {
    if (h) VHD_CloseBoardHandle(h);
  }
  ULONG Get(ULONG property) {
    ULONG v = 0xFFFFFFFF;
    EXPECT_EQ(VHD_GetBoardProperty(h, property, &v), kVhdOk) << std::hex << property;
    return v;
  }
};

using Vhd = caldre::test::CardRigTest;

TEST_F(Vhd, NoRigMeansNoBoards) {
  simcard::ProcessRigSet(nullptr);
  ULONG version = 0, boards = 99;
  EXPECT_EQ(VHD_GetApiInfo(&version, &boards), kVhdOk);
  EXPECT_EQ(boards, 0u);
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(VHD_OpenBoardHandle(0, &h, nullptr, 0), kVhdInvalidIndex);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Vhd, BoardsAreTheDeltacastCardsWithTheirBag) {
  auto rig = RigInstall(kLoop);
  ULONG boards = 0;
  VHD_GetApiInfo(nullptr, &boards);
  EXPECT_EQ(boards, 1u) << "the bluefish card is not a board";
  Board b;
  struct {
    ULONG property;
    ULONG value;
  } cases[] = {
      {kVhdBoardType, 7},  // the rig's value wins
      {kVhdBoardRxCount, 2},
      {kVhdBoardTxCount, 2},
      {kVhdBoardRxType0, kVhdChannel3gSdi},
      {kVhdBoardTxType0 + 1, kVhdChannel3gSdi},
      {kVhdBoardRxType0 + 2, kVhdChannelNone},
      {kVhdBoardExtended, 0},
      {kVhdBoardRelayCount, 2},
      {kVhdBoardRxStatus0, kVhdRxStatusUnlocked},  // nothing plays on tx0 yet
      {kVhdBoardGenlockStatus, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Get(c.property), c.value) << std::hex << c.property;
  ULONG v = 0;
  EXPECT_EQ(VHD_GetBoardProperty(b.h, 0x0AAAAAAA, &v), kVhdInvalidProperty);
  EXPECT_EQ(VHD_GetBoardProperty(b.h, kVhdBoardRxStandard0, &v), kVhdInvalidProperty) << "no signal: the read fails";
  // Values written are kept in the card's bag.
  EXPECT_EQ(VHD_SetBoardProperty(b.h, kVhdBoardRelay1, 1), kVhdOk);
  int64_t kept = 0;
  EXPECT_TRUE(rig->FindCard("DC1")->PropertyGet("0x01000010", &kept));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(b.Get(kVhdBoardRelay1), 1u);
}

TEST_F(Vhd, UnknownAndClosedHandlesChangeNothing) {
  auto rig = RigInstall(kLoop);
  HANDLE board = nullptr;
  ASSERT_EQ(VHD_OpenBoardHandle(0, &board, nullptr, 0), kVhdOk);
  ASSERT_EQ(VHD_CloseBoardHandle(board), kVhdOk);
  HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
  ULONG v = 0;
  HANDLE out = nullptr;
  BYTE* p = nullptr;
  VHD_TIMECODE tc{};
  VHD_AUDIOINFO info{};
  for (HANDLE h : {board, bogus, static_cast<HANDLE>(nullptr)}) {
    EXPECT_EQ(VHD_CloseBoardHandle(h), kVhdInvalidHandle);
    EXPECT_EQ(VHD_GetBoardProperty(h, kVhdBoardType, &v), kVhdInvalidHandle);
    EXPECT_EQ(VHD_SetBoardProperty(h, kVhdBoardRelay0, 1), kVhdInvalidHandle);
    EXPECT_EQ(VHD_OpenStreamHandle(h, 0, kVhdModeSdi, nullptr, &out, nullptr), kVhdInvalidHandle);
    EXPECT_EQ(VHD_StartStream(h), kVhdInvalidHandle);
    EXPECT_EQ(VHD_LockSlotHandle(h, &out), kVhdInvalidHandle);
    EXPECT_EQ(VHD_UnlockSlotHandle(h), kVhdInvalidHandle);
    EXPECT_EQ(VHD_GetSlotBuffer(h, 0, &p, &v), kVhdInvalidHandle);
    EXPECT_EQ(VHD_SlotExtractTimecode(h, &tc), kVhdInvalidHandle);
    EXPECT_EQ(VHD_SlotEmbedAudio(h, &info), kVhdInvalidHandle);
    EXPECT_EQ(VHD_EnableDHCP(h, 0), kVhdInvalidHandle);
  }
  int64_t relay = 0;
  EXPECT_FALSE(rig->FindCard("DC1")->PropertyGet("0x0100000F", &relay));
}

// Plays frames of a generated picture on tx0 and reads them on rx0: the
// picture, 16 channels of audio, the timecode and the ancillary packets
// cross the cable; a word with wrong parity damages its packet.
TEST_F(Vhd, SlotsCrossTheCable) {
  auto rig = RigInstall(kLoop);
  std::vector<simcard::WireFrame> sent;
  rig->FindConnector("DC1/tx0")->Monitor([&](const simcard::WireFrame& w) { sent.push_back(w); });
  Board b;
  HANDLE tx = nullptr, rx = nullptr;
  ASSERT_EQ(VHD_OpenStreamHandle(b.h, 2, kVhdModeSdi, nullptr, &tx, nullptr), kVhdOk);
  ASSERT_EQ(VHD_SetStreamProperty(tx, kVhdStreamStandard, 6), kVhdOk);  // PAL
  ASSERT_EQ(VHD_StartStream(tx), kVhdOk);
  ASSERT_EQ(VHD_OpenStreamHandle(b.h, 0, kVhdModeSdi, nullptr, &rx, nullptr), kVhdOk);
  ULONG standard = 0;
  EXPECT_EQ(VHD_GetStreamProperty(rx, kVhdStreamStandard, &standard), kVhdOk);
  EXPECT_EQ(standard, 6u) << "rx0 sees what tx0 plays";
  ASSERT_EQ(VHD_StartStream(rx), kVhdOk);

  const simcard::Raster* pal = simcard::RasterFind("PAL");
  simcard::Layout layout;
  layout.width = 720;
  layout.height = 576;
  layout.twoField = true;
  simcard::PictureGenerator gen(layout, 7, 0);
  constexpr int kFrames = 6;
  int received = 0;
  // Free clock: an output's boundary comes when its player waits for a free
  // slot, so the player runs three frames ahead of the reader.
  for (int n = 0; n < kFrames + 3; ++n) {
    HANDLE slot = nullptr;
    ASSERT_EQ(VHD_LockSlotHandle(tx, &slot), kVhdOk);
    BYTE* buffer = nullptr;
    ULONG size = 0;
    ASSERT_EQ(VHD_GetSlotBuffer(slot, 0, &buffer, &size), kVhdOk);
    ASSERT_EQ(size, layout.Bytes());
    EXPECT_EQ(VHD_GetSlotBuffer(slot, 1, &buffer, &size), kVhdInvalidIndex) << "single link";
    VHD_GetSlotBuffer(slot, 0, &buffer, &size);
    gen.Write(buffer, n, simcard::Depth::Full);
    const int samples = simcard::AudioSamplesInFrame(n, 25, 1);
    EXPECT_EQ(VHD_GetNbSamples(6, 0, 0, static_cast<ULONG>(n)), static_cast<ULONG>(samples));
    std::vector<std::vector<int16_t>> channels(16, std::vector<int16_t>(static_cast<size_t>(samples)));
    VHD_AUDIOINFO info{};
    for (int k = 0; k < 16; ++k) {
      for (int i = 0; i < samples; ++i) channels[k][static_cast<size_t>(i)] = static_cast<int16_t>(k * 1000 + i + n);
      VHD_AUDIOCHANNEL& c = info.groups[k / 4].channels[k % 4];
      c.mode = 1;
      c.bufferFormat = 1;
      c.dataSize = static_cast<uint32_t>(samples * 2);
      c.data = reinterpret_cast<uint8_t*>(channels[k].data());
    }
    EXPECT_EQ(VHD_SlotEmbedAudio(slot, &info), kVhdOk);
    VHD_TIMECODE tc{};
    tc.source = 1;  // VITC
    tc.size = 0xFFFFFFFF;
    tc.hours = 10;
    tc.seconds = 2;
    tc.frames = static_cast<uint8_t>(n);
    EXPECT_EQ(VHD_SlotEmbedTimecode(slot, &tc), kVhdOk);
    VHD_ANCPACKET* good = nullptr;
    VHD_ANCPACKET* bad = nullptr;
    ASSERT_EQ(VHD_SlotAncAllocatePacket(slot, 3, &good), kVhdOk);
    ASSERT_EQ(VHD_SlotAncAllocatePacket(slot, 2, &bad), kVhdOk);
    good->did = 0x41, good->sdid = 0x05, bad->did = 0x45, bad->sdid = 0x01;
    for (int i = 0; i < 3; ++i) good->userData[i] = simcard::AncWord(static_cast<uint8_t>(0x10 + i + n));
    bad->userData[0] = 0x01;  // parity bits missing
    bad->userData[1] = simcard::AncWord(2);
    EXPECT_EQ(VHD_SlotAncInsertPacket(slot, 11, 0, -1, good), kVhdOk);
    EXPECT_EQ(VHD_SlotAncInsertPacket(slot, 12, 0, -1, bad), kVhdOk);
    ASSERT_EQ(VHD_UnlockSlotHandle(slot), kVhdOk);
    EXPECT_EQ(VHD_UnlockSlotHandle(slot), kVhdInvalidHandle) << "a slot goes back once";
    if (n < 3) continue;

    HANDLE in = nullptr;
    ASSERT_EQ(VHD_LockSlotHandle(rx, &in), kVhdOk);
    BYTE* picture = nullptr;
    ULONG bytes = 0;
    ASSERT_EQ(VHD_GetSlotBuffer(in, 0, &picture, &bytes), kVhdOk);
    simcard::CheckOptions options;
    const simcard::PictureCheck check = simcard::CheckPicture(gen, picture, options);
    EXPECT_EQ(check.status, simcard::PictureCheck::Ok);
    ULONG counter = 0;
    VHD_GetStreamProperty(rx, kVhdStreamSlotCounter, &counter);
    VHD_TIMECODE got{};
    got.source = 0;
    EXPECT_NE(VHD_SlotExtractTimecode(in, &got), kVhdOk) << "no LTC on the wire";
    got.source = 1;
    ASSERT_EQ(VHD_SlotExtractTimecode(in, &got), kVhdOk);
    EXPECT_EQ(got.hours, 10);
    EXPECT_EQ(got.seconds, 2);
    EXPECT_EQ(got.frames, check.frame);
    // 16-bit buffers of mono channels; too small a buffer is refused.
    std::vector<std::vector<int16_t>> back(16, std::vector<int16_t>(2000));
    VHD_AUDIOINFO ex{};
    for (int k = 0; k < 16; ++k) {
      VHD_AUDIOCHANNEL& c = ex.groups[k / 4].channels[k % 4];
      c.mode = 1;
      c.bufferFormat = 1;
      c.dataSize = 10;
      c.data = reinterpret_cast<uint8_t*>(back[k].data());
    }
    EXPECT_EQ(VHD_SlotExtractAudio(in, &ex), kVhdBufferTooSmall);
    for (int k = 0; k < 16; ++k) ex.groups[k / 4].channels[k % 4].dataSize = 4000;
    ASSERT_EQ(VHD_SlotExtractAudio(in, &ex), kVhdOk);
    const int frame = static_cast<int>(check.frame);
    const int got_samples = static_cast<int>(ex.groups[0].channels[0].dataSize / 2);
    EXPECT_EQ(got_samples, simcard::AudioSamplesInFrame(frame, 25, 1));
    EXPECT_EQ(back[15][5], static_cast<int16_t>(15 * 1000 + 5 + frame));
    int count = -1;
    EXPECT_EQ(VHD_SlotAncGetNbPackets(in, 11, 0, &count), kVhdOk);
    EXPECT_EQ(count, 0) << "an SD picture carries its packets in ANC stream 1";
    EXPECT_EQ(VHD_SlotAncGetNbPackets(in, 11, 1, &count), kVhdOk);
    EXPECT_EQ(count, 1);
    VHD_ANCPACKET* p = nullptr;
    ASSERT_EQ(VHD_SlotAncGetPacket(in, 11, 1, 0, &p), kVhdOk);
    EXPECT_EQ(p->did, 0x41);
    EXPECT_EQ(p->userData[2] & 0xFF, 0x12 + frame);
    ASSERT_EQ(VHD_UnlockSlotHandle(in), kVhdOk);
    ++received;
    (void)counter;
  }
  EXPECT_EQ(received, kFrames);
  ASSERT_FALSE(sent.empty());
  bool badSeen = false;
  for (const simcard::WireFrame& w : sent)
    for (const simcard::AncPacket& p : w.anc) {
      if (p.did == 0x41) EXPECT_TRUE(p.checksumOk);
      if (p.did == 0x45) {
        EXPECT_FALSE(p.checksumOk);
        badSeen = true;
      }
    }
  EXPECT_TRUE(badSeen);
  EXPECT_EQ(VHD_StopStream(rx), kVhdOk);
  EXPECT_EQ(VHD_CloseStreamHandle(rx), kVhdOk);
  EXPECT_EQ(VHD_CloseStreamHandle(tx), kVhdOk);
  const simcard::Counters k = rig->FindConnector("DC1/rx0")->counters();
  EXPECT_EQ(k.doubleReturn + k.unknownBuffer + k.useAfterClose + k.leakedAtClose + k.leakedAtStop, 0);
}

// A dual-link stream joins two connectors: one buffer per eye.
TEST_F(Vhd, DualLinkJoinsTwoConnectors) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "l", "id": 1, "format": "HD1080_50i"},
    {"name": "r", "id": 2, "format": "HD1080_50i"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "connectors": [
      {"name": "rx0", "kind": "sdi-in", "source": "l"}, {"name": "rx1", "kind": "sdi-in", "source": "r"}]}]})");
  Board b;
  HANDLE s = nullptr;
  ASSERT_EQ(VHD_OpenStreamHandle(b.h, 15, kVhdModeSdi, nullptr, &s, nullptr), kVhdOk);
  ASSERT_EQ(VHD_StartStream(s), kVhdOk);
  HANDLE slot = nullptr;
  ASSERT_EQ(VHD_LockSlotHandle(s, &slot), kVhdOk);
  BYTE* eye[2] = {};
  ULONG size[2] = {};
  ASSERT_EQ(VHD_GetSlotBuffer(slot, 0, &eye[0], &size[0]), kVhdOk);
  ASSERT_EQ(VHD_GetSlotBuffer(slot, 1, &eye[1], &size[1]), kVhdOk);
  EXPECT_NE(eye[0], eye[1]);
  simcard::Layout l;
  l.width = 1920, l.height = 1080, l.twoField = true;
  for (int e = 0; e < 2; ++e) {
    const simcard::BandCode band = simcard::BandRead(l, eye[e], simcard::kBandTop);
    EXPECT_TRUE(band.valid);
    EXPECT_EQ(band.source, e + 1);
  }
  EXPECT_EQ(VHD_UnlockSlotHandle(slot), kVhdOk);
  EXPECT_EQ(VHD_CloseStreamHandle(s), kVhdOk);
}

// Signal loss: the slot wait ends with 22 (card time) and the frames after
// the loss come again; removal: every call answers the gone code.
TEST_F(Vhd, TimeoutsAndRemoval) {
  auto rig = RigInstall(R"({"clock": "free", "sources": [{"name": "s", "id": 3, "format": "PAL"}],
    "cards": [{"vendor": "deltacast", "model": "D", "serial": "D", "connectors": [
      {"name": "rx0", "kind": "sdi-in", "source": "s"}]}],
    "faults": [{"kind": "signal_loss", "connector": "D/rx0", "at": 3, "frames": 25},
               {"kind": "removal", "card": "D", "at_ms": 2000}]})");
  Board b;
  HANDLE s = nullptr;
  ASSERT_EQ(VHD_OpenStreamHandle(b.h, 0, kVhdModeSdi, nullptr, &s, nullptr), kVhdOk);
  ASSERT_EQ(VHD_StartStream(s), kVhdOk);
  std::vector<ULONG> results;
  ULONG r = kVhdOk;
  for (int i = 0; i < 200 && r != kVhdGone; ++i) {
    HANDLE slot = nullptr;
    r = VHD_LockSlotHandle(s, &slot);
    results.push_back(r);
    if (r == kVhdOk) VHD_UnlockSlotHandle(slot);
  }
  ASSERT_EQ(r, kVhdGone);
  EXPECT_EQ(results[0], kVhdOk);
  EXPECT_NE(std::find(results.begin(), results.end(), kVhdTimeout), results.end());
  ULONG v = 0;
  EXPECT_EQ(VHD_GetBoardProperty(b.h, kVhdBoardType, &v), kVhdGone);
  EXPECT_EQ(VHD_StartStream(s), kVhdGone);
  HANDLE again = nullptr;
  EXPECT_EQ(VHD_OpenBoardHandle(0, &again, nullptr, 0), kVhdGone);
  EXPECT_EQ(VHD_CloseStreamHandle(s), kVhdOk);
}

// Table: the card's cadence, block sizes and standards.
TEST_F(Vhd, CadenceBlocksAndStandards) {
  const ULONG expected[] = {1602, 1601, 1602, 1601, 1602};
  for (ULONG n = 0; n < 5; ++n) EXPECT_EQ(VHD_GetNbSamples(1, 1, 0, n), expected[n]) << n;
  EXPECT_EQ(VHD_GetNbSamples(kVhdStandardNone, 0, 0, 0), 0u);
  struct {
    ULONG format, mode, bytes;
  } blocks[] = {{1, 1, 2}, {2, 1, 3}, {3, 1, 3}, {4, 1, 4}, {1, 2, 4}, {9, 1, 0}};
  for (const auto& c : blocks) EXPECT_EQ(VHD_GetBlockSize(c.format, c.mode), c.bytes);
  for (int i = 0; i < simcard::RasterCount(); ++i) {
    const simcard::Raster& r = simcard::RasterAt(i);
    ULONG divisor = 9;
    const ULONG standard = VhdFormatStandard(r.format, &divisor);
    if (standard == kVhdStandardNone) continue;
    EXPECT_EQ(VhdStandardFormat(standard, divisor), r.format) << r.name;
  }
}

TEST_F(Vhd, DhcpAnswersAfterTheBagsDelay) {
  auto rig = RigInstall(R"({"cards": [
    {"vendor": "deltacast", "model": "IP", "serial": "A", "properties": {"dhcp_delay_ms": 0, "dhcp_address": 167772162},
     "connectors": [{"name": "in", "kind": "ip-in"}]},
    {"vendor": "deltacast", "model": "IP", "serial": "B", "connectors": [{"name": "in", "kind": "ip-in"}]}]})");
  Board answering(0), silent(1);
  ULONG status[2] = {9, 9};
  EXPECT_EQ(VHD_GetDHCPStatus(answering.h, 0, status), kVhdOk);
  EXPECT_EQ(status[0], 0u);
  EXPECT_EQ(status[1], 0u);
  ASSERT_EQ(VHD_EnableDHCP(answering.h, 0), kVhdOk);
  ASSERT_EQ(VHD_EnableDHCP(silent.h, 0), kVhdOk);
  EXPECT_EQ(VHD_GetDHCPStatus(answering.h, 0, status), kVhdOk);
  EXPECT_EQ(status[1], 1u);
  ULONG address = 0;
  EXPECT_EQ(VHD_GetEthernetPortProperty(answering.h, 0, kVhdEthAddress, &address), kVhdOk);
  EXPECT_EQ(address, 167772162u);
  EXPECT_EQ(VHD_GetDHCPStatus(silent.h, 0, status), kVhdOk);
  EXPECT_EQ(status[1], 0u) << "no delay in the bag: no answer";
  EXPECT_EQ(silent.Get(kVhdBoardType), 11u);
  EXPECT_EQ(VHD_JoinMulticastGroup(silent.h, 0, 0xEF010203), kVhdOk);
  int64_t joined = 0;
  EXPECT_TRUE(rig->FindCard("B")->PropertyGet("eth0.join", &joined));
  EXPECT_EQ(joined, 0xEF010203);
}

}  // namespace
