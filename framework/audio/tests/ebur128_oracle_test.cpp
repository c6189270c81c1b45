// The loudness meter beside libebur128 as an oracle: seeded bursts of noise
// and tones on 1, 2, 5, 6, 8 and 16 channels, libebur128's channel weights
// set to ours (5 channels L R C Ls Rs; 6 channels L R C LFE Ls Rs; every
// other count 1.0). M, S, I and LRA within 0.05 LU, sample peaks equal.
#include <ebur128.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/loudness.h"

namespace {

// A tone plateau, then bursts of noise and tones at random levels and
// lengths (0.3 to 2 s, some silent), then a louder tone plateau; the
// levels differ per channel. The plateaus carry the loudness range's
// percentiles, which both meters then find on a level that does not move
// (libebur128 takes short-term blocks every second, this meter every
// 100 ms).
std::vector<float> Bursts(int channels, int rate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  struct Piece {
    double seconds, level;
    int kind;  // 0 tone, 1 noise, 2 silence
    double freq;
  };
  std::vector<Piece> pieces{{10, -38, 0, 440}};
  for (double t = 0; t < 10;) {
    Piece p{std::uniform_real_distribution<double>(0.3, 2.0)(rng), std::uniform_real_distribution<double>(-45, -10)(rng),
            static_cast<int>(rng() % 3), std::uniform_real_distribution<double>(60, 12000)(rng)};
    pieces.push_back(p);
    t += p.seconds;
  }
  pieces.push_back({10, -16, 0, 1000});
  std::vector<float> out;
  int64_t at = 0;
  for (const Piece& p : pieces) {
    const int64_t len = std::llround(p.seconds * rate);
    out.resize(static_cast<size_t>((at + len) * channels), 0.0f);
    for (int c = 0; c < channels && p.kind != 2; ++c) {
      const double gain = std::pow(10.0, (p.level - 2.0 * (c % 4)) / 20);
      for (int64_t i = 0; i < len; ++i) {
        const double v = p.kind == 0 ? std::sin(2 * std::numbers::pi * p.freq * (at + i) / rate) : noise(rng);
        out[(at + i) * channels + c] = static_cast<float>(gain * v);
      }
    }
    at += len;
  }
  return out;
}

TEST(Ebur128Oracle, AgreesWithLibebur128) {
  for (int channels : {1, 2, 5, 6, 8, 16}) {
    const int rate = channels == 6 ? 44100 : 48000;
    const auto audio = Bursts(channels, rate, 100 + channels);
    const int64_t frames = static_cast<int64_t>(audio.size()) / channels;
    ebur128_state* oracle = ebur128_init(channels, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I |
                                                              EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK);
    ASSERT_NE(oracle, nullptr);
    for (int c = 0; c < channels; ++c) {
      int type = EBUR128_LEFT;  // weight 1.0
      if (channels == 5 && c >= 3) type = EBUR128_LEFT_SURROUND;
      if (channels == 6 && c == 3) type = EBUR128_UNUSED;
      if (channels == 6 && c >= 4) type = EBUR128_LEFT_SURROUND;
      ebur128_set_channel(oracle, static_cast<unsigned>(c), type);
    }
    KEbur128* meter = nullptr;
    ASSERT_EQ(EbuR128Create(&meter), S_OK);
    // Both fed in blocks of 100 ms, so that their momentary and short-term
    // windows end at the same sample.
    const int64_t block = rate / 10;
    // Momentary and short-term loudness agree after every block once their
    // windows are full (where libebur128 reads above -70).
    int blocks = 0;
    for (int64_t at = 0; at + block <= frames; at += block, ++blocks) {
      ASSERT_EQ(ebur128_add_frames_float(oracle, audio.data() + at * channels, static_cast<size_t>(block)),
                EBUR128_SUCCESS);
      ASSERT_EQ(meter->CalculateMeters(audio.data() + at * channels, channels, static_cast<int>(block), rate), S_OK);
      double value;
      if (blocks >= 3 && ebur128_loudness_momentary(oracle, &value) == EBUR128_SUCCESS && value > -70) {
        ASSERT_NEAR(meter->momentary, value, 0.05) << channels << " channels, block " << blocks;
      }
      if (blocks >= 29 && blocks % 10 == 0 && ebur128_loudness_shortterm(oracle, &value) == EBUR128_SUCCESS && value > -70) {
        ASSERT_NEAR(meter->shortTerm, value, 0.05) << channels << " channels, block " << blocks;
      }
    }
    double m, s, i, lra;
    ebur128_loudness_momentary(oracle, &m);
    ebur128_loudness_shortterm(oracle, &s);
    ebur128_loudness_global(oracle, &i);
    ebur128_loudness_range(oracle, &lra);
    LUFS_METERS r{};
    meter->MetersGet(&r);
    SCOPED_TRACE(testing::Message() << channels << " channels at " << rate);
    EXPECT_NEAR(r.fM, m, 0.05);
    EXPECT_NEAR(r.fS, s, 0.05);
    EXPECT_NEAR(r.fI, i, 0.05);
    EXPECT_NEAR(r.fLRA, lra, 0.05);
    for (int c = 0; c < channels; ++c) {
      double peak;
      ebur128_sample_peak(oracle, static_cast<unsigned>(c), &peak);
      EXPECT_EQ(meter->peaks[c], peak) << c;
    }
    meter->Release();
    ebur128_destroy(&oracle);
  }
}

}  // namespace
