// The channel resamplers: continuity across blocks, the room given, set-up
// and its resets, draining, the converter's family, and resampling over
// channel buffers.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = std::uniform_real_distribution<float>(-0.9f, 0.9f)(rng);
  return v;
}

// Runs blocks of the given sizes through one resampler (room as the timed
// buffer gives it) and returns everything produced.
template <class T>
std::vector<T> Feed(AudioChannelResampler<T>& r, int in, int out, const std::vector<T>& x,
                   const std::vector<size_t>& blocks) {
  std::vector<T> y;
  size_t at = 0;
  for (size_t i = 0; at < x.size(); ++i) {
    const size_t n = std::min(blocks[i % blocks.size()], x.size() - at);
    std::vector<T> o(static_cast<size_t>(std::llround(n * double(out) / in + 512)));
    int64_t count = static_cast<int64_t>(o.size());
    EXPECT_EQ(ResamplerProcess(&r, in, x.data() + at, static_cast<int64_t>(n), out, o.data(), &count, 32), S_OK);
    y.insert(y.end(), o.begin(), o.begin() + count);
    at += n;
  }
  return y;
}

TEST(ChannelResampler, BlockWiseEqualsOneShot) {
  const auto x = Noise(48000, 1);
  for (auto [in, out] : {std::pair{48000, 44100}, std::pair{44100, 48000}, std::pair{8000, 96000}}) {
    IPPResampler32f whole, parts;
    const auto once = Feed(whole, in, out, x, {x.size()});
    const auto blocks = Feed(parts, in, out, x, {1601, 1602, 1, 77, 4000});
    EXPECT_EQ(blocks, once) << in << "->" << out;
    EXPECT_EQ(whole.produced, static_cast<int64_t>(once.size()));
    // The first block is short by the filter's look-ahead (32 input samples).
    EXPECT_NEAR(static_cast<double>(once.size()), (x.size() - 32.0) * out / in, 1.0);
  }
  // The 16-bit variant the same way.
  std::vector<int16_t> x16(20000);
  for (size_t i = 0; i < x16.size(); ++i) x16[i] = static_cast<int16_t>(x[i] * 30000);
  IPPResampler16s a, b;
  EXPECT_EQ(Feed(a, 48000, 44100, x16, {x16.size()}), Feed(b, 48000, 44100, x16, {1601, 3}));
}

TEST(ChannelResampler, EqualRatesCopyAndNoFilterIsBuilt) {
  IPPResampler16s r;
  const int16_t in[] = {1, -2, 3, 32767, -32768};
  int16_t out[5] = {};
  int64_t count = 5;
  ASSERT_EQ(ResamplerProcess(&r, 48000, in, 5, 48000, out, &count, 32), S_OK);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5), std::vector<int16_t>(in, in + 5));
  EXPECT_EQ(r.filter, nullptr);
}

TEST(ChannelResampler, OutputStaysInTheRoomAndTheRestWaits) {
  const auto x = Noise(10000, 2);
  IPPResampler32f r;
  std::vector<float> out(20000, 7.0f);
  int64_t count = 100;
  ASSERT_EQ(ResamplerProcess(&r, 44100, x.data(), 10000, 48000, out.data(), &count, 32), S_OK);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(out[100], 7.0f);  // nothing past the room
  // The next call (no new input) goes on where the room ended.
  int64_t more = 20000 - 100;
  ASSERT_EQ(ResamplerProcess<float>(&r, 44100, x.data(), 0, 48000, out.data() + 100, &more, 32), S_OK);
  IPPResampler32f ref;
  std::vector<float> all(20000);
  int64_t n = 20000;
  ResamplerProcess(&ref, 44100, x.data(), 10000, 48000, all.data(), &n, 32);
  ASSERT_EQ(100 + more, n);
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + n, out.begin()));
}

TEST(ChannelResampler, DrainReleasesWhatTheFilterHeldBack) {
  const auto x = Noise(4410, 3);
  IPPResampler32f r;
  std::vector<float> out(6000);
  int64_t count = 6000;
  ResamplerProcess(&r, 44100, x.data(), 4410, 48000, out.data(), &count, 32);
  int64_t tail = 6000;
  ASSERT_EQ(ResamplerProcess<float>(&r, 44100, nullptr, 0, 48000, out.data() + count, &tail, 32), S_OK);
  EXPECT_NEAR(static_cast<double>(count + tail), 4800.0, 1.0);  // all of the input came out
  EXPECT_GT(tail, 30);
}

TEST(ChannelResampler, SetupResetsOnAChangeOfRate) {
  IPPResampler32f r;
  EXPECT_EQ(ResamplerSetup(&r, 48000, 44100, 32), S_OK);
  EXPECT_EQ(ResamplerSetup(&r, 48000, 44100, 32), S_FALSE);  // unchanged: nothing touched
  const auto x = Noise(2000, 4);
  std::vector<float> a(4000), b(4000);
  int64_t na = 4000, nb = 4000;
  ResamplerProcess(&r, 48000, x.data(), 2000, 44100, a.data(), &na, 32);
  // A new output rate starts as from silence: the same as a fresh resampler.
  ResamplerProcess(&r, 48000, x.data(), 2000, 32000, a.data(), &na, 32);
  IPPResampler32f fresh;
  ResamplerProcess(&fresh, 48000, x.data(), 2000, 32000, b.data(), &nb, 32);
  ASSERT_EQ(na, nb);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()));
  EXPECT_EQ(ResamplerSetup(&r, 0, 44100, 32), E_FAIL);
  // Release keeps the history length; the 64-tap filter also serves 8 -> 96 kHz.
  ResamplerRelease(&r);
  EXPECT_EQ(r.filter, nullptr);
  EXPECT_EQ(r.history, 32);
  EXPECT_EQ(r.Init(8000, 96000, 32), 0);
  ASSERT_NE(r.filter, nullptr);
  EXPECT_EQ(r.filter->OutStep(), 12u);
}

TEST(ChannelResampler, ConverterFamily) {
  ChannelResampler16s r;
  int16_t in[100] = {}, out[200];
  int64_t produced = -1;
  EXPECT_EQ(ChannelResamplerProcess(&r, in, 100, out, 200, &produced), E_UNEXPECTED);  // never initialised
  EXPECT_EQ(ChannelResamplerInit(&r, 44100, 48000, 32, 1048576), 0);
  EXPECT_EQ(ChannelResamplerInit(&r, 44100, 48000, 32, 1048576), 1);
  EXPECT_LT(r.buffer.size(), 4096u);  // grown to the blocks, not a million samples up front
  EXPECT_EQ(ChannelResamplerProcess(&r, in, 100, out, 200, &produced), S_OK);
  EXPECT_EQ(produced, static_cast<int64_t>(std::floor((100 - 32) * 48000.0 / 44100)) + 1);
}

TEST(ChannelResampler, OverChannelBuffers) {
  KChannelsBuffer* src = new KChannelsBuffer;
  KChannelsBuffer* dst = new KChannelsBuffer;
  src->AddRef();
  dst->AddRef();
  const auto x = Noise(4800, 5);
  src->Alloc(4800 * 4, 2, false);
  std::memcpy(ChannelsBufferDataPtr(src, 0, 0), x.data(), 4800 * 4);
  std::memcpy(ChannelsBufferDataPtr(src, 1, 0), x.data(), 4800 * 4);
  dst->Alloc(12, 3, true);  // 3 floats already held, three channels
  ResamplerArray<float> array;
  ASSERT_EQ(ChannelsBufferResample<float>(48000, src, 44100, dst, 12, array), S_OK);
  EXPECT_EQ(array.size(), 2u);  // the smaller channel count
  const uint32_t bytes = dst->ChannelBytes();
  EXPECT_NEAR(bytes / 4.0, 3 + (4800 - 32) * 44100.0 / 48000, 1.0);
  const float* c0 = reinterpret_cast<const float*>(ChannelsBufferDataPtr(dst, 0, 12));
  const float* c1 = reinterpret_cast<const float*>(ChannelsBufferDataPtr(dst, 1, 12));
  const float* c2 = reinterpret_cast<const float*>(ChannelsBufferDataPtr(dst, 2, 12));
  EXPECT_EQ(std::memcmp(c0, c1, bytes - 12), 0);
  for (uint32_t i = 0; i < (bytes - 12) / 4; ++i) ASSERT_EQ(c2[i], 0.0f);  // no source: silence
  src->Release();
  dst->Release();
}


// The reset of a format converter's resampler: filter and buffer go,
// positions and rates are 0, the history length stays.
TEST(ChannelResampler, ResetKeepsTheHistoryLength) {
  {
    IPPResampler16s r16;
    IPPResampler32f r32;
    ASSERT_EQ(r16.Init(44100, 48000, 32), 0);
    ASSERT_EQ(r32.Init(44100, 48000, 32), 0);
    r16.history = r32.history = 32;
    r16.Reset();
    r32.Reset();
    EXPECT_EQ(r16.filter, nullptr);
    EXPECT_EQ(r32.filter, nullptr);
    EXPECT_EQ(r16.inRate, 0);
    EXPECT_EQ(r16.outRate, 0);
    EXPECT_EQ(r16.TimeGet(), 0.0);
    EXPECT_EQ(r16.history, 32);
    EXPECT_EQ(r32.history, 32);
  }
}

}  // namespace
