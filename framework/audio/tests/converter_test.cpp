// The audio format converter: sizes, down-mix and up-mix tables, sample
// sizes, rates across blocks, the buffered form with speeds, and errors.
#include "audio/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/audioformat.h"
#include "tone.h"

namespace {

using caldre::test::ToneBlock;
using caldre::test::ToneChannel;
using caldre::test::ToneFit;
using caldre::test::ToneMeasure;

// The descriptor of props; bits -32: 32-bit float, labelled by tag 3 (as
// the packer's audio inputs label float audio).
WAVEFORMATEX Wave(int channels, int rate, int bits) {
  const K_AUD_PROPS p{channels, rate, bits, 0};
  WAVEFORMATEX w = AudioPropsToWaveFormat(&p);
  if (bits < 0) w.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  return w;
}

// Converts one frame of 16-bit samples (one value per input channel) and
// returns the output frame.
std::vector<int> MixFrame(int in, int out, const std::vector<int16_t>& frame, int outBits = 16) {
  auto c = std::make_unique<AudioFormatConverter>();
  const WAVEFORMATEX wi = Wave(in, 48000, 16), wo = Wave(out, 48000, outBits);
  std::vector<int16_t> data;
  for (int k = 0; k < 4; ++k) data.insert(data.end(), frame.begin(), frame.end());
  std::vector<BYTE> o(4096);
  int32_t bytes = static_cast<int32_t>(o.size());
  EXPECT_EQ(AudioConvert(c.get(), &wi, &wo, data.data(), static_cast<uint32_t>(data.size() * 2), o.data(), &bytes), S_OK);
  EXPECT_EQ(bytes, 4 * wo.nBlockAlign);
  std::vector<int> result;
  for (int ch = 0; ch < out; ++ch) {
    if (outBits == 16) {
      int16_t v;
      std::memcpy(&v, o.data() + 2 * ch, 2);
      result.push_back(v);
    } else {
      int32_t v;
      std::memcpy(&v, o.data() + 4 * ch, 4);
      result.push_back(v >> 16);
    }
  }
  return result;
}

TEST(AudioConverter, ChannelTables) {
  // Channel c carries 1 << c (twelve channels fit in 16 bits).
  std::vector<int16_t> ones;
  for (int c = 0; c < 12; ++c) ones.push_back(static_cast<int16_t>(1 << c));
  auto first = [&](int n) { return std::vector<int16_t>(ones.begin(), ones.begin() + n); };
  struct Case {
    const char* name;
    int in, out;
    std::vector<int> result;
  } cases[] = {
      {"5.1 to stereo", 6, 2, {1 + 4 + 8 + 16, 2 + 4 + 8 + 32}},
      {"6 to 4", 6, 4, {1 + 16, 2 + 32, 4, 8}},
      {"8 to 6", 8, 6, {1 + 64, 2 + 128, 4, 8, 16 + 64, 32 + 128}},
      {"stereo to mono", 2, 1, {3}},
      {"mono to 5.1", 1, 6, {1, 1, 0, 0, 0, 0}},
      {"12 to stereo: channel 11 dropped", 12, 2, {0x1 + 0x4 + 0x8 + 0x10 + 0x40 + 0x100 + 0x200,
                                                    0x2 + 0x4 + 0x8 + 0x20 + 0x80 + 0x100 + 0x400}},
      {"stereo to 4: the rest silent", 2, 4, {1, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MixFrame(c.in, c.out, first(c.in)), c.result) << c.name;
    EXPECT_EQ(MixFrame(c.in, c.out, first(c.in), 32), c.result) << c.name << " (float path)";
  }
  // 16-bit sums saturate.
  EXPECT_EQ(MixFrame(6, 2, {30000, 30000, 30000, 0, 0, 0}), (std::vector<int>{32767, 32767}));
}

TEST(AudioConverter, SampleSizesAtEqualRatesAreExact) {
  auto c = std::make_unique<AudioFormatConverter>();
  std::vector<int16_t> in(2 * 500);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 131 - 32768);
  const WAVEFORMATEX w16 = Wave(2, 48000, 16), w24 = Wave(2, 48000, 24), w32 = Wave(2, 48000, 32);
  std::vector<BYTE> mid(8192), back(8192);
  int32_t n24 = static_cast<int32_t>(mid.size());
  ASSERT_EQ(AudioConvert(c.get(), &w16, &w24, in.data(), 2000, mid.data(), &n24), S_OK);
  EXPECT_EQ(n24, 3000);
  EXPECT_EQ(mid[0], 0);  // 24-bit: the 16-bit sample in the top two bytes
  auto d = std::make_unique<AudioFormatConverter>();
  int32_t n16 = static_cast<int32_t>(back.size());
  ASSERT_EQ(AudioConvert(d.get(), &w24, &w16, mid.data(), 3000, back.data(), &n16), S_OK);
  EXPECT_EQ(std::memcmp(back.data(), in.data(), 2000), 0);
  auto e = std::make_unique<AudioFormatConverter>();
  int32_t n32 = static_cast<int32_t>(mid.size());
  ASSERT_EQ(AudioConvert(e.get(), &w16, &w32, in.data(), 2000, mid.data(), &n32), S_OK);
  int32_t v;
  std::memcpy(&v, mid.data(), 4);
  EXPECT_EQ(v, int32_t{in[0]} * 65536);
}

TEST(AudioConverter, RatesAcrossBlocksAreContinuous) {
  const WAVEFORMATEX wi = Wave(2, 44100, 16), wo = Wave(2, 48000, 16);
  std::vector<int16_t> x(2 * 44100);
  for (size_t i = 0; i < x.size() / 2; ++i) {
    x[2 * i] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
    x[2 * i + 1] = static_cast<int16_t>(-x[2 * i]);
  }
  auto once = std::make_unique<AudioFormatConverter>();
  std::vector<int16_t> a(2 * 50000);
  int32_t na = static_cast<int32_t>(a.size() * 2);
  ASSERT_EQ(AudioConvert(once.get(), &wi, &wo, x.data(), static_cast<uint32_t>(x.size() * 2), a.data(), &na), S_OK);
  auto blocks = std::make_unique<AudioFormatConverter>();
  std::vector<int16_t> b;
  for (size_t at = 0; at < x.size() / 2; at += 1024) {
    const size_t frames = std::min<size_t>(1024, x.size() / 2 - at);
    std::vector<int16_t> o(2 * 2048);
    int32_t n = static_cast<int32_t>(o.size() * 2);
    ASSERT_EQ(AudioConvert(blocks.get(), &wi, &wo, x.data() + 2 * at, static_cast<uint32_t>(frames * 4), o.data(), &n), S_OK);
    b.insert(b.end(), o.begin(), o.begin() + n / 2);
  }
  ASSERT_EQ(static_cast<int32_t>(b.size() * 2), na);
  EXPECT_EQ(std::vector<int16_t>(a.begin(), a.begin() + na / 2), b);
  // The resampler kept its history: no growth to a million samples.
  EXPECT_LT(blocks->resamplers16[0].buffer.size(), 4096u);
}

// Float sides are read and written as floats: a stream of tones converted
// in blocks comes out at its frequencies and amplitudes (0.98 of them where
// the rate changes: the filter's gain). (Float samples were taken for
// 32-bit integers: float to 16-bit gave noise, int32 to float huge values.)
TEST(AudioConverter, FloatSidesKeepTheTone) {
  struct Side {
    int channels, rate, bits;
  };
  struct Case {
    const char* name;
    Side in, out;
    std::vector<double> freqs, amps;        // per input channel
    std::vector<double> outFreqs, outAmps;  // per output channel, before the filter's gain
  };
  // clang-format off
  const Case cases[] = {
      {"float -> 16-bit",                      {2, 48000, -32}, {2, 48000, 16},  {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"float -> float, 44.1 -> 48 kHz",       {2, 44100, -32}, {2, 48000, -32}, {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"int32 -> float",                       {2, 48000, 32},  {2, 48000, -32}, {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"float stereo -> mono, 48 -> 44.1 kHz", {2, 48000, -32}, {1, 44100, -32}, {1000, 1000}, {0.5, 0.25}, {1000},       {0.75}},
      {"float -> int32 of the same layout",    {2, 48000, -32}, {2, 48000, 32},  {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"float -> 24-bit, 44.1 -> 48 kHz",      {2, 44100, -32}, {2, 48000, 24},  {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"16-bit mono -> float stereo",          {1, 48000, 16},  {2, 48000, -32}, {1000},       {0.5},       {1000, 1000}, {0.5, 0.5}},
  };
  // clang-format on
  constexpr int64_t kFrames = 24000, kBlock = 1000;
  for (const Case& c : cases) {
    const WAVEFORMATEX wi = Wave(c.in.channels, c.in.rate, c.in.bits);
    const WAVEFORMATEX wo = Wave(c.out.channels, c.out.rate, c.out.bits);
    auto conv = std::make_unique<AudioFormatConverter>();
    std::vector<uint8_t> out;
    for (int64_t at = 0; at < kFrames; at += kBlock) {
      const auto block = ToneBlock(c.in.rate, c.in.bits, at, kBlock, c.freqs, c.amps);
      int32_t room = 0;
      ASSERT_EQ(AudioConvert(conv.get(), &wi, &wo, nullptr, static_cast<uint32_t>(block.size()), nullptr, &room), S_OK);
      std::vector<uint8_t> o(static_cast<size_t>(room));  // exactly the room asked for
      ASSERT_EQ(AudioConvert(conv.get(), &wi, &wo, block.data(), static_cast<uint32_t>(block.size()), o.data(), &room),
                S_OK)
          << c.name;
      out.insert(out.end(), o.begin(), o.begin() + room);
    }
    const double gain = c.in.rate == c.out.rate ? 1.0 : 0.98;
    for (int ch = 0; ch < c.out.channels; ++ch) {
      const auto x = ToneChannel(out.data(), out.size(), c.out.channels, c.out.bits, ch);
      ASSERT_GT(x.size(), 20000u) << c.name;
      const ToneFit fit = ToneMeasure(x, c.outFreqs[ch], c.out.rate);
      EXPECT_NEAR(fit.frequency, c.outFreqs[ch], 0.05) << c.name << " channel " << ch;
      EXPECT_LT(fit.residual, 5e-4) << c.name << " channel " << ch;
      EXPECT_NEAR(fit.amplitude, c.outAmps[ch] * gain, 0.002) << c.name << " channel " << ch;
    }
  }
}

// Float samples carry no integer scaling: at equal rates float to float is
// exact, beyond full scale too (as every float path keeps headroom); to
// integers they saturate; a float side other than 32 bits is refused.
TEST(AudioConverter, FloatSamplesAreNotScaled) {
  const float samples[8] = {1.5f, -2.0f, 0.25f, -0.5f, 0.0f, 1.0f, -1.0f, 0.125f};
  struct Case {
    const char* name;
    int bits;
    std::vector<int64_t> expected;  // integers; empty: the floats themselves
  } cases[] = {
      {"float", -32, {}},
      {"16-bit", 16, {32767, -32768, 8192, -16384, 0, 32767, -32768, 4096}},
      {"int32", 32, {INT32_MAX, INT32_MIN, 0x20000000, -0x40000000, 0, INT32_MAX, INT32_MIN, 0x10000000}},
  };
  const WAVEFORMATEX wi = Wave(2, 48000, -32);
  for (const Case& c : cases) {
    const WAVEFORMATEX wo = Wave(2, 48000, c.bits);
    auto conv = std::make_unique<AudioFormatConverter>();
    std::vector<uint8_t> o(4096);
    int32_t n = static_cast<int32_t>(o.size());
    ASSERT_EQ(AudioConvert(conv.get(), &wi, &wo, samples, sizeof samples, o.data(), &n), S_OK) << c.name;
    ASSERT_EQ(n, 4 * wo.nBlockAlign) << c.name;
    for (int i = 0; i < 8; ++i) {
      if (c.bits == -32) {
        float f;
        std::memcpy(&f, o.data() + 4 * i, 4);
        EXPECT_EQ(f, samples[i]) << c.name << " sample " << i;
      } else if (c.bits == 16) {
        int16_t v;
        std::memcpy(&v, o.data() + 2 * i, 2);
        EXPECT_EQ(v, c.expected[i]) << c.name << " sample " << i;
      } else {
        int32_t v;
        std::memcpy(&v, o.data() + 4 * i, 4);
        EXPECT_EQ(v, c.expected[i]) << c.name << " sample " << i;
      }
    }
  }
  for (int bits : {16, 24, 64}) {
    WAVEFORMATEX odd = Wave(2, 48000, 16);
    odd.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    odd.wBitsPerSample = static_cast<WORD>(bits);
    odd.nBlockAlign = static_cast<WORD>(2 * bits / 8);
    odd.nAvgBytesPerSec = 48000u * odd.nBlockAlign;
    auto conv = std::make_unique<AudioFormatConverter>();
    int32_t n = 100;
    std::vector<uint8_t> o(4096);
    EXPECT_EQ(AudioConvert(conv.get(), &odd, &wi, samples, sizeof samples, o.data(), &n), kAudioFormatNotSupported)
        << bits;
    EXPECT_EQ(AudioConvert(conv.get(), &wi, &odd, samples, sizeof samples, o.data(), &n), kAudioFormatNotSupported)
        << bits;
  }
}

// Float and int32 of one layout are not the same format: the buffered form
// converts between them instead of handing the input on, and a converter
// that served int32 reads a float block of the same shape as floats.
TEST(AudioConverter, FloatAndInt32AreNotTheSameFormat) {
  const WAVEFORMATEX wf = Wave(2, 48000, -32), wi = Wave(2, 48000, 32);
  const float floats[4] = {0.5f, -0.25f, 0.5f, -0.25f};
  const int32_t ints[4] = {0x40000000, -0x20000000, 0x40000000, -0x20000000};
  auto conv = std::make_unique<AudioFormatConverter>();
  AudioConverterTargetSet(conv.get(), &wi);
  int32_t bytes = sizeof ints;
  EXPECT_EQ(AudioConvertBuffered(conv.get(), &wi, ints, &bytes, false, 1.0, false), ints);
  bytes = sizeof floats;
  const void* made = AudioConvertBuffered(conv.get(), &wf, floats, &bytes, false, 1.0, false);
  ASSERT_NE(made, nullptr);
  ASSERT_NE(made, static_cast<const void*>(floats));
  ASSERT_EQ(bytes, static_cast<int32_t>(sizeof ints));
  EXPECT_EQ(std::memcmp(made, ints, sizeof ints), 0);
  // The other way on the same converter.
  AudioConverterTargetSet(conv.get(), &wf);
  bytes = sizeof ints;
  made = AudioConvertBuffered(conv.get(), &wi, ints, &bytes, false, 1.0, false);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(bytes, static_cast<int32_t>(sizeof floats));
  EXPECT_EQ(std::memcmp(made, floats, sizeof floats), 0);
}

TEST(AudioConverter, SizesAndErrors) {
  auto c = std::make_unique<AudioFormatConverter>();
  const WAVEFORMATEX wi = Wave(2, 44100, 16), wo = Wave(2, 48000, 24);
  int32_t size = 0;
  // A size query: H x block align, no set-up (even with a factor outside
  // the range).
  ASSERT_EQ(AudioConvert(c.get(), &wi, &wo, nullptr, 4 * 1000, nullptr, &size, 20.0), S_OK);
  const int64_t e = (1001 + 3) / 4 * 4;
  const int64_t h = (std::llround(e * 48000.0 * 20 / 44100) + 3) / 4 * 4;
  EXPECT_EQ(size, h * 6);
  EXPECT_EQ(c->inputFormat.nChannels, 0);
  std::vector<BYTE> big(size);
  int32_t bigRoom = size;
  std::vector<int16_t> block(2000, 1000);
  EXPECT_EQ(AudioConvert(c.get(), &wi, &wo, block.data(), 4000, big.data(), &bigRoom, 20.0), E_INVALIDARG);
  ASSERT_EQ(AudioConvert(c.get(), &wi, &wo, nullptr, 4000, nullptr, &size), S_OK);
  std::vector<BYTE> out(size + 16, 0xAB);
  std::vector<int16_t> data(2000, 1000);
  int32_t small = size - 1;
  EXPECT_EQ(AudioConvert(c.get(), &wi, &wo, data.data(), 4000, out.data(), &small), E_OUTOFMEMORY);
  EXPECT_EQ(small, size - 1);  // unchanged on failure
  int32_t room = size;
  EXPECT_EQ(AudioConvert(c.get(), &wi, &wo, nullptr, 4000, out.data(), &room), E_POINTER);
  EXPECT_EQ(AudioConvert(c.get(), &wi, &wo, data.data(), 4000, out.data(), &room), S_OK);
  EXPECT_EQ(out[size], 0xAB);  // never past the capacity
  const WAVEFORMATEX bad[] = {Wave(2, 48000, 16), Wave(2, 48000, 16), Wave(2, 48000, 16)};
  WAVEFORMATEX eight = bad[0], many = bad[1], zero = bad[2], twelve = bad[0];
  eight.wBitsPerSample = 8;
  twelve.wBitsPerSample = 12;
  many.nChannels = 33;
  zero.nSamplesPerSec = 0;
  for (const WAVEFORMATEX& w : {eight, twelve, many, zero}) {
    int32_t n = 100;
    EXPECT_EQ(AudioConvert(c.get(), &w, &wo, data.data(), 400, out.data(), &n), kAudioFormatNotSupported);
    EXPECT_EQ(AudioConvert(c.get(), &wo, &w, data.data(), 400, out.data(), &n), kAudioFormatNotSupported);
  }
  EXPECT_EQ(AudioConvert(c.get(), nullptr, &wo, data.data(), 400, out.data(), &room), E_INVALIDARG);
  EXPECT_EQ(AudioConverterSetup(c.get(), &wi, &wo, 0.05), E_INVALIDARG);
}

// The room a conversion asks for comes from the block align, the bytes it
// writes from the channels and the sample size: a descriptor whose block
// align is not channels x bytes per sample is refused on either side, in
// the size query, the conversion and the buffered form. (Stereo 16-bit
// with align 64 asked for 256 bytes and wrote 3,840; mono with align 1
// asked for 4,804 and wrote 9,532.) Each conversion gets exactly the room
// its query reported, so a write past it shows under the address sanitizer.
TEST(AudioConverter, BlockAlignOtherThanTheSampleFrameIsRefused) {
  struct Case {
    const char* name;
    int channels, rate, bits;
    WORD align;
  } cases[] = {
      {"stereo 16-bit, align 64", 2, 48000, 16, 64},
      {"mono 16-bit, align 1", 1, 44100, 16, 1},
      {"stereo 16-bit, align 2", 2, 48000, 16, 2},
      {"5.1 24-bit in 4 bytes", 6, 48000, 24, 24},
      {"stereo 20-bit in 4 bytes", 2, 48000, 20, 8},
      {"stereo 32-bit, align 4", 2, 48000, 32, 4},
      {"no block align", 2, 48000, 16, 0},
  };
  const WAVEFORMATEX good = Wave(2, 48000, 16);
  std::vector<int16_t> data(2 * 2400, 1000);
  const uint32_t inBytes = 2400 * 4;
  for (const Case& c : cases) {
    WAVEFORMATEX bad = Wave(c.channels, c.rate, c.bits);
    ASSERT_NE(bad.nBlockAlign, 0) << c.name;
    bad.nBlockAlign = c.align;
    bad.nAvgBytesPerSec = bad.nSamplesPerSec * c.align;
    for (bool badOutput : {true, false}) {
      const WAVEFORMATEX& in = badOutput ? good : bad;
      const WAVEFORMATEX& out = badOutput ? bad : good;
      const uint32_t bytes = badOutput ? inBytes : std::min<uint32_t>(inBytes, 2400u * c.align);
      auto conv = std::make_unique<AudioFormatConverter>();
      int32_t size = 12345;
      EXPECT_EQ(AudioConvert(conv.get(), &in, &out, nullptr, bytes, nullptr, &size), kAudioFormatNotSupported)
          << c.name << (badOutput ? " (output)" : " (input)");
      EXPECT_EQ(size, 12345) << c.name;
      std::vector<BYTE> room(static_cast<size_t>(std::max(size, 1)));
      int32_t n = static_cast<int32_t>(room.size());
      EXPECT_EQ(AudioConvert(conv.get(), &in, &out, data.data(), bytes, room.data(), &n), kAudioFormatNotSupported)
          << c.name << (badOutput ? " (output)" : " (input)");
      EXPECT_EQ(n, static_cast<int32_t>(room.size())) << c.name;
      EXPECT_EQ(AudioConverterSetup(conv.get(), &in, &out, 1.0), kAudioFormatNotSupported) << c.name;
      AudioConverterTargetSet(conv.get(), &out);
      int32_t buffered = static_cast<int32_t>(bytes);
      EXPECT_EQ(AudioConvertBuffered(conv.get(), &in, data.data(), &buffered, false, 1.0, false), nullptr) << c.name;
    }
  }
}

TEST(AudioConverter, BufferedWithSpeeds) {
  auto c = std::make_unique<AudioFormatConverter>();
  const WAVEFORMATEX w = Wave(1, 48000, 16);
  AudioConverterTargetSet(c.get(), &w);
  int16_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int32_t bytes = 16;
  EXPECT_EQ(AudioConvertBuffered(c.get(), &w, data, &bytes, false, 1.0, false), data);
  void* copy = AudioConvertBuffered(c.get(), &w, data, &bytes, true, 1.0, false);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<void*>(data));
  EXPECT_EQ(std::memcmp(copy, data, 16), 0);
  // Speed 2 without resampling: every second frame.
  bytes = 16;
  auto* fast = static_cast<int16_t*>(AudioConvertBuffered(c.get(), &w, data, &bytes, false, 2.0, false));
  ASSERT_NE(fast, nullptr);
  ASSERT_EQ(bytes, 8);
  EXPECT_EQ(std::vector<int16_t>(fast, fast + 4), (std::vector<int16_t>{1, 3, 5, 7}));
  // Speed 0.5: each frame followed by silence.
  bytes = 16;
  auto* slow = static_cast<int16_t*>(AudioConvertBuffered(c.get(), &w, data, &bytes, false, 0.5, false));
  ASSERT_NE(slow, nullptr);
  ASSERT_EQ(bytes, 32);
  EXPECT_EQ(std::vector<int16_t>(slow, slow + 6), (std::vector<int16_t>{1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(AudioConvertBuffered(c.get(), &w, data, nullptr, false, 1.0, false), nullptr);
}

}  // namespace
