// The planar channel buffer: growth rule, reads and compaction, missing
// channels, channel counts, lists, mix-downs and copies between buffers.
#include "audio/channelsbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

struct Buffer {
  KChannelsBuffer* b = new KChannelsBuffer;
  Buffer() { b->AddRef(); }
  ~Buffer() { b->Release(); }
  KChannelsBuffer* operator->() { return b; }
  std::vector<BYTE> Unread(int channel) {
    const uint32_t n = b->ChannelBytes();
    const BYTE* p = ChannelsBufferDataPtr(b, channel, 0);
    return std::vector<BYTE>(p, p + n);
  }
};

std::vector<BYTE> Seq(size_t n, int first) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(first + i);
  return v;
}

TEST(ChannelsBuffer, GrowthRuleAndCapacityThatOnlyGrows) {
  Buffer b;
  ASSERT_EQ(b->Alloc(0, 2, true), S_OK);
  uint32_t free = 0;
  EXPECT_EQ(b->ChannelBytes(&free), 0u);
  EXPECT_EQ(free, 524288u);
  EXPECT_EQ(b->GetChannelsCount(), 2);
  ASSERT_EQ(b->Alloc(262145, -1, true), S_OK);
  b->ChannelBytes(&free);
  EXPECT_EQ(free, 1048576u);
  BYTE* storage = ChannelsBufferDataPtr(b.b, 0, 0);
  ASSERT_EQ(b->Alloc(1000, -1, false), S_OK);  // smaller: capacity and storage kept
  b->ChannelBytes(&free);
  EXPECT_EQ(free, 1048576u);
  EXPECT_EQ(ChannelsBufferDataPtr(b.b, 0, 0), storage);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(storage) % 16, 0u);
  EXPECT_EQ(ChannelsBufferGrowth(1), 524288);
  EXPECT_EQ(ChannelsBufferGrowth(int64_t{3} << 30), (int64_t{3} << 30) + 524288);  // 64-bit, no wrap
  // Sizes past 2^31 - 1 bytes a channel are refused and change nothing.
  EXPECT_EQ(b->Alloc(int64_t{1} << 31, -1, false), E_INVALIDARG);
  EXPECT_EQ(b->Realloc(-1, -1, false), E_INVALIDARG);
  EXPECT_EQ(b->ChannelBytes(), 1000u);
  EXPECT_EQ(b->SetChannelsCount_I(200, false), 0);
  EXPECT_EQ(b->GetChannelsCount(), 128);
}

TEST(ChannelsBuffer, ReadsMoveTheOffsetAndGrowthCompactsTheUnreadPart) {
  Buffer b;
  ASSERT_EQ(b->Alloc(0, 2, false), S_OK);
  const auto a0 = Seq(500000, 0), a1 = Seq(500000, 100);
  const void* src[] = {a0.data(), a1.data()};
  ASSERT_EQ(b->AppendAudio(2, src, 500000), S_OK);
  EXPECT_EQ(b->Move(0), 0);
  EXPECT_EQ(b->ChannelBytes(), 500000u);
  EXPECT_EQ(b->Move(499990), 499990);
  EXPECT_EQ(b->ReadOffsetGet(), 499990);
  // An append that does not fit: the unread 10 bytes go to the start of the
  // new storage, then the appended bytes; offset 0.
  const auto c0 = Seq(100000, 7);
  const void* more[] = {c0.data(), c0.data()};
  ASSERT_EQ(b->AppendAudio(2, more, 100000), S_OK);
  EXPECT_EQ(b->ReadOffsetGet(), 0);
  const auto got = b.Unread(0);
  ASSERT_EQ(got.size(), 100010u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, a0.begin() + 499990));
  EXPECT_TRUE(std::equal(got.begin() + 10, got.end(), c0.begin()));
  // Moving past everything empties every channel and reports what was asked.
  EXPECT_EQ(b->Move(1 << 30), 1 << 30);
  EXPECT_EQ(b->ChannelBytes(), 0u);
  EXPECT_EQ(b->Move(5), 0);
  // Without the any-count flag the source count must match.
  EXPECT_EQ(b->AppendAudio(1, more, 4), E_INVALIDARG);
  // With it, missing sources append silence.
  ASSERT_EQ(b->AppendAudio(1, more, 4, true), S_OK);
  EXPECT_EQ(b.Unread(0), Seq(4, 7));
  EXPECT_EQ(b.Unread(1), std::vector<BYTE>(4, 0));
}

TEST(ChannelsBuffer, BackwardMovesReadSilence) {
  Buffer b;
  ASSERT_EQ(b->Alloc(0, 1, false), S_OK);
  const auto a = Seq(100, 1);
  const void* src[] = {a.data()};
  b->AppendAudio(1, src, 100);
  b->Move(40);
  EXPECT_EQ(b->Move(-10), -10);  // within the consumed bytes
  auto got = b.Unread(0);
  ASSERT_EQ(got.size(), 70u);
  EXPECT_EQ(std::vector<BYTE>(got.begin(), got.begin() + 10), std::vector<BYTE>(10, 0));
  EXPECT_EQ(got[10], 41);
  EXPECT_EQ(b->Move(-50), -50);  // past the start: the channel grows at the front
  got = b.Unread(0);
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(std::vector<BYTE>(got.begin(), got.begin() + 60), std::vector<BYTE>(60, 0));
  EXPECT_EQ(got[60], 41);
  EXPECT_EQ(b->ReadOffsetGet(), 0);
}

TEST(ChannelsBuffer, MissingChannelsReadSilenceAndAbsorbWrites) {
  Buffer b;
  ASSERT_EQ(b->Alloc(64, 2, false), S_OK);
  for (int index : {-1, 2, 1000, INT32_MAX}) {
    BYTE* p = ChannelsBufferDataPtr(b.b, index, 17);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<BYTE>(p, p + 64), std::vector<BYTE>(64, 0)) << index;
    std::memset(p, 0x55, 64);  // absorbed: the next look is silent again
  }
  EXPECT_EQ(ChannelsBufferDataPtr(b.b, 5, 0)[63], 0);
  // Offsets past the capacity of a real channel give no pointer.
  EXPECT_EQ(ChannelsBufferDataPtr(b.b, 0, int64_t{1} << 40), nullptr);
}

TEST(ChannelsBuffer, AddedChannelsAreSilentOverTheHeldRange) {
  Buffer b;
  ASSERT_EQ(b->Alloc(0, 1, false), S_OK);
  const auto a = Seq(150, 9);
  const void* src[] = {a.data()};
  b->AppendAudio(1, src, 150);
  b->Move(50);
  ASSERT_EQ(SetChannelsCount(b.b, 3), 0);
  EXPECT_EQ(b.Unread(2), std::vector<BYTE>(100, 0));
  EXPECT_EQ(b.Unread(0).front(), 59);
  EXPECT_EQ(b->SetChannelsCount_I(1, true), 1);
  EXPECT_EQ(b->GetChannelsCount(), 1);
  ChannelsBufferReset(b.b);
  EXPECT_EQ(b->ChannelBytes(), 0u);
  EXPECT_EQ(b->GetChannelsCount(), 1);
  ChannelsBufferFree(b.b);
  EXPECT_EQ(b->GetChannelsCount(), 0);
}

TEST(ChannelsBuffer, ChannelListSyntax) {
  struct Case {
    const char16_t* text;
    int count;
    std::vector<int> list;
    int highest;
  } cases[] = {
      {u"", 3, {0, 1, 2}, 2},                // empty: all channels in order
      {nullptr, 2, {0, 1}, 1},
      {u"no numbers", 2, {0, 1}, 1},
      {u"2, 0", 4, {2, 0}, 2},
      {u"0x10 010", 2, {16, 8}, 16},          // hexadecimal and octal
      {u"1.5 3", 4, {1, 3}, 3},               // a part after '.' is skipped
      {u"1 left; 1 again", 2, {1, 1}, 1},     // repeats are kept
      {u"-1 -2", 2, {-1, -2}, 0},             // all negative: highest 0
      {u"4294967296", 2, {INT32_MAX}, INT32_MAX},  // huge numbers never wrap to 0
  };
  for (const Case& c : cases) {
    std::vector<int> list;
    int highest = -7;
    EXPECT_EQ(ChannelListParse(c.count, c.text, list, &highest), static_cast<int>(c.list.size()));
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(highest, c.highest);
  }
  std::vector<int> list;
  EXPECT_EQ(ChannelListParse(0, u"1", list), -1);
}

TEST(ChannelsBuffer, PointerTablesByRangeAndList) {
  Buffer b;
  ASSERT_EQ(b->Alloc(8, 4, true), S_OK);
  BYTE** t = ChannelsBufferPtrTable(b.b, 2, 1, 2);
  EXPECT_EQ(t[0], ChannelsBufferDataPtr(b.b, 1, 2));
  EXPECT_EQ(t[1], ChannelsBufferDataPtr(b.b, 2, 2));
  EXPECT_EQ(t[2], nullptr);
  int count = 0;
  t = ChannelsBufferPtrsByList(b.b, u"3 0 9", &count, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(t[0], ChannelsBufferDataPtr(b.b, 3, 0));
  EXPECT_EQ(t[1], ChannelsBufferDataPtr(b.b, 0, 0));
  Buffer empty;
  EXPECT_EQ(ChannelsBufferPtrsByList(empty.b, u"0", &count, 0), nullptr);
}

// Each channel holds one 16-bit sample valued 1 << channel, so a sum shows
// which channels went where.
std::vector<int16_t> MixedDown(int from, int to) {
  Buffer b;
  b->Alloc(2, from, false);
  for (int c = 0; c < from; ++c) {
    const int16_t v = static_cast<int16_t>(1 << c);
    std::memcpy(ChannelsBufferDataPtr(b.b, c, 0), &v, 2);
  }
  EXPECT_TRUE(ChannelsBufferMixDown(b.b, to, false));
  std::vector<int16_t> out;
  for (int c = 0; c < b->GetChannelsCount(); ++c) {
    int16_t v;
    std::memcpy(&v, ChannelsBufferDataPtr(b.b, c, 0), 2);
    out.push_back(v);
  }
  return out;
}

TEST(ChannelsBuffer, MixDownTable) {
  struct Case {
    int from, to;
    std::vector<int16_t> result;
  } cases[] = {
      {2, 1, {0b11}},
      {3, 2, {0b101, 0b110}},
      {6, 2, {0b011101, 0b101110}},  // L + C + LFE + Ls, R + C + LFE + Rs
      {6, 3, {0b1, 0b10, 0b1100}},   // LFE into C
      {6, 4, {0b011101, 0b101110, 0b100, 0b1000}},
      {8, 2, {0b01010101, 0b10101010}},  // other counts: channel i into i mod 2
      {2, 4, {0b1, 0b10, 0, 0}},         // a larger target only adds channels
  };
  for (const Case& c : cases) EXPECT_EQ(MixedDown(c.from, c.to), c.result) << c.from << "->" << c.to;
  Buffer b;
  EXPECT_FALSE(ChannelsBufferMixDown(b.b, 0, true));
}

TEST(ChannelsBuffer, CopiesBetweenBuffersConvertAndPlace) {
  Buffer src, dst;
  src->Alloc(8, 2, false);
  const int16_t s0[] = {16384, -32768, 1, 0}, s1[] = {32767, 0, 0, -1};
  std::memcpy(ChannelsBufferDataPtr(src.b, 0, 0), s0, 8);
  std::memcpy(ChannelsBufferDataPtr(src.b, 1, 0), s1, 8);
  ChannelsBuffer16To32f(src.b, dst.b);
  ASSERT_EQ(dst->ChannelBytes(), 16u);
  const float* f = reinterpret_cast<const float*>(ChannelsBufferDataPtr(dst.b, 0, 0));
  EXPECT_EQ(f[0], 0.5f);
  EXPECT_EQ(f[1], -1.0f);
  Buffer back;
  ChannelsBuffer32fTo16(dst.b, back.b, 1, 1, 2);  // channel 1 to channel 2; channels 0, 1 silent
  ASSERT_EQ(back->GetChannelsCount(), 3);
  EXPECT_EQ(std::memcmp(ChannelsBufferDataPtr(back.b, 2, 0), s1, 8), 0);
  EXPECT_EQ(ChannelsBufferDataPtr(back.b, 0, 0)[0], 0);
  Buffer range;
  ChannelsBufferCopyRange(src.b, range.b, 0, 0, 0, 4);  // byte limit
  EXPECT_EQ(range->ChannelBytes(), 4u);
  EXPECT_EQ(range->GetChannelsCount(), 2);
}

TEST(ChannelsBuffer, DiscardAndInsertInsideTheUnreadData) {
  Buffer b;
  b->Alloc(0, 1, false);
  const auto a = Seq(10, 0);
  const void* src[] = {a.data()};
  b->AppendAudio(1, src, 10);
  b->Move(2);
  ASSERT_EQ(ChannelsBufferDiscard(b.b, 3, 2), S_OK);  // drops bytes 5 and 6 (offsets 3, 4 of the unread)
  EXPECT_EQ(b.Unread(0), (std::vector<BYTE>{2, 3, 4, 7, 8, 9}));
  ASSERT_EQ(ChannelsBufferDiscard(b.b, 1, -3, 0xEE), S_OK);
  EXPECT_EQ(b.Unread(0), (std::vector<BYTE>{2, 0xEE, 0xEE, 0xEE, 3, 4, 7, 8, 9}));
  EXPECT_EQ(ChannelsBufferDiscard(b.b, 100, 1), E_INVALIDARG);
}

// A channel list longer than the table fills its 128 entries and no more;
// channels outside the store point at the scratch block.
TEST(ChannelsBuffer, PointersFromAListOfTwoHundred) {
  Buffer b;
  ASSERT_EQ(b->SetChannelsCount_I(4, true), S_OK);
  std::vector<int> list(200);
  for (int i = 0; i < 200; ++i) list[i] = i % 4;
  list[1] = 9;  // outside
  BYTE** table = ChannelsBufferPointersFromList(b.b, list, 0);
  ASSERT_NE(table, nullptr);
  for (int i = 0; i < KChannelsBuffer::kMaxChannels; ++i) {
    SCOPED_TRACE(i);
    if (i != 1) EXPECT_EQ(table[i], ChannelsBufferDataPtr(b.b, i % 4, 0));
  }
  EXPECT_EQ(table[1], ChannelsBufferDataPtr(b.b, 9, 0));
}

}  // namespace
