// Sample arithmetic of K_AUD_PROPS and the wave-format descriptors.
#include "audio/audioformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

const K_AUD_PROPS kStereo48k16{2, 48000, 16, 0};

TEST(AudioFormat, SampleSizesOfEveryFormat) {
  struct Case {
    int bits, stream, buffer;
  } cases[] = {{16, 2, 2}, {20, 3, 4}, {24, 3, 4}, {32, 4, 4}, {-32, 4, 4}};
  for (const Case& c : cases) {
    const K_AUD_PROPS p{2, 48000, c.bits, 0};
    EXPECT_EQ(AudioStreamSampleBytes(&p), c.stream) << c.bits;
    EXPECT_EQ(AudioBufferSampleBytes(&p), c.buffer) << c.bits;
  }
}

TEST(AudioFormat, TimesRoundHalfAwayFromZero) {
  const K_AUD_PROPS p{2, 48000, 16, 0};
  struct Case {
    int64_t samples, time;
  } toTime[] = {{1, 208}, {1601, 333542}, {-1, -208}, {48000, 10000000}, {0, 0}};
  for (const Case& c : toTime) EXPECT_EQ(AudioSamplesToTime(&p, c.samples), c.time) << c.samples;
  struct Back {
    int64_t time, samples;
  } toSamples[] = {{333667, 1602}, {-100000000, -480000}, {104, 0}, {105, 1}, {-105, -1}};
  for (const Back& c : toSamples) EXPECT_EQ(AudioTimeToSamples(&p, c.time), c.samples) << c.time;
  EXPECT_EQ(AudioTimeToBytes(&p, 333667), 1602 * 4);
  EXPECT_EQ(AudioBytesToTime(&p, 4 * 48000), 10000000);
  EXPECT_DOUBLE_EQ(AudioSamplesToTimeF(&p, 1), 10000000.0 / 48000);
  // Partial samples are dropped.
  EXPECT_EQ(AudioBytesToSamples(&p, 7), 1);
  EXPECT_EQ(AudioSamplesToBytes(&p, int64_t{1} << 40), (int64_t{1} << 40) * 4);  // 64-bit, no wrap
}

TEST(AudioFormat, EveryConversionIsZeroForUnusableProps) {
  const K_AUD_PROPS bad[] = {{0, 48000, 16, 0}, {2, 800, 16, 0}, {33, 48000, 16, 0},
                             {2, 48000, 8, 0},  {2, 48000, 12, 0}, {-2, 48000, 16, 0}};
  for (const K_AUD_PROPS& p : bad) {
    SCOPED_TRACE(testing::Message() << p.nChannels << "/" << p.nSamplesPerSec << "/" << p.nBitsPerSample);
    EXPECT_EQ(AudioBytesToSamples(&p, 4000), 0);
    EXPECT_EQ(AudioSamplesToBytes(&p, 100), 0);
    EXPECT_EQ(AudioSamplesToTime(&p, 100), 0);
    EXPECT_EQ(AudioTimeToSamples(&p, 10000000), 0);
    EXPECT_EQ(AudioTimeToBytes(&p, 10000000), 0);
    EXPECT_EQ(AudioSamplesToTimeF(&p, 100), 0.0);
  }
  EXPECT_EQ(AudioSamplesToBytes(nullptr, 10), 0);
}

TEST(AudioFormat, PropsEquality) {
  struct Case {
    K_AUD_PROPS a, b;
    DWORD flags;
    bool equal;
  } cases[] = {
      {{2, 48000, 16, 0}, {2, 48000, 16, 7}, 0, true},    // split bits are not compared
      {{0, 48000, 16, 0}, {2, 48000, 16, 0}, 0, false},   // one side sets channels
      {{0, 0, 16, 0}, {0, 0, 16, 0}, 0, true},            // both zero rates are equal
      {{2, 48000, 16, 0}, {2, 44100, 16, 0}, 0, false},
      {{2, 48000, -32, 0}, {2, 48000, 32, 0}, 0, false},
      {{2, 48000, 8, 0}, {6, 44100, 24, 0}, kAudioEqualInvalidA, true},  // an invalid side counts as equal
      {{2, 48000, 16, 0}, {0, 0, 0, 0}, kAudioEqualInvalidB, true},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioPropsEqual(&c.a, &c.b, c.flags), c.equal);
  EXPECT_TRUE(AudioPropsEqual(nullptr, nullptr));
  EXPECT_FALSE(AudioPropsEqual(&kStereo48k16, nullptr));
  EXPECT_TRUE(AudioBitsSupported(-64));
  EXPECT_FALSE(AudioBitsSupported(8));
}

WAVEFORMATEXTENSIBLE Extensible(WORD tag, WORD bits, const GUID& sub) {
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = tag;
  x.Format.nChannels = 2;
  x.Format.nSamplesPerSec = 48000;
  x.Format.wBitsPerSample = bits;
  x.Format.cbSize = 22;
  x.SubFormat = sub;
  return x;
}

TEST(WaveFormat, DescriptorsToProps) {
  const auto floatExt = Extensible(WAVE_FORMAT_EXTENSIBLE, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(WaveFormatToAudioProps(&floatExt.Format, sizeof floatExt).nBitsPerSample, -32);
  // The extensible part decides, not the tag.
  const auto pcmTag3 = Extensible(WAVE_FORMAT_IEEE_FLOAT, 32, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(WaveFormatToAudioProps(&pcmTag3.Format, sizeof pcmTag3).nBitsPerSample, 32);
  // A caller whose block holds only the 18 bytes: cbSize is not trusted, the
  // tag decides (and nothing beyond the 18 bytes is read).
  WAVEFORMATEX shortBlock = floatExt.Format;
  const K_AUD_PROPS p = WaveFormatToAudioProps(&shortBlock);
  EXPECT_EQ(p.nBitsPerSample, 32);
  EXPECT_EQ(p.nChannels, 2);
  EXPECT_EQ(p.nSamplesPerSec, 48000);
  WAVEFORMATEX plainFloat{WAVE_FORMAT_IEEE_FLOAT, 6, 44100, 0, 24, 32, 0};
  EXPECT_EQ(WaveFormatToAudioProps(&plainFloat).nBitsPerSample, -32);
  EXPECT_EQ(WaveFormatToAudioProps(nullptr).nChannels, 0);
  // The kind alone, as the converter and the packer's inputs ask it; the
  // props say the same.
  const WAVEFORMATEX plainInt{WAVE_FORMAT_PCM, 2, 48000, 384000, 8, 32, 0};
  const auto pcmExt = Extensible(WAVE_FORMAT_EXTENSIBLE, 32, KSDATAFORMAT_SUBTYPE_PCM);
  struct Case {
    const char* name;
    const WAVEFORMATEX* format;
    size_t bytes;
    bool isFloat;
  } cases[] = {
      {"tag 3", &plainFloat, sizeof plainFloat, true},
      {"tag 1, 32 bits", &plainInt, sizeof plainInt, false},
      {"extensible float", &floatExt.Format, sizeof floatExt, true},
      {"extensible PCM", &pcmExt.Format, sizeof pcmExt, false},
      {"tag 3, PCM sub-format", &pcmTag3.Format, sizeof pcmTag3, false},
      {"extensible float in an 18-byte block", &shortBlock, sizeof shortBlock, false},
      {"none", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaveFormatIsFloat(c.format, c.bytes), c.isFloat) << c.name;
    if (c.format) {
      EXPECT_EQ(WaveFormatToAudioProps(c.format, c.bytes).nBitsPerSample < 0, c.isFloat) << c.name;
    }
  }
}

TEST(WaveFormat, PropsToDescriptors) {
  struct Case {
    K_AUD_PROPS props;
    WORD bits, align;
    DWORD avg;
  } cases[] = {
      {{2, 48000, 16, 0}, 16, 4, 192000},
      {{6, 48000, 20, 0}, 24, 18, 864000},   // bits rounded up to whole bytes
      {{2, 44100, -32, 0}, 32, 8, 352800},   // float props still say PCM here
  };
  for (const Case& c : cases) {
    const WAVEFORMATEX w = AudioPropsToWaveFormat(&c.props);
    EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(w.wBitsPerSample, c.bits);
    EXPECT_EQ(w.nBlockAlign, c.align);
    EXPECT_EQ(w.nAvgBytesPerSec, c.avg);
    EXPECT_EQ(w.cbSize, 0);
  }
  const K_AUD_PROPS invalid{2, 48000, 8, 0};
  const WAVEFORMATEX zero{};
  const WAVEFORMATEX w = AudioPropsToWaveFormat(&invalid);
  EXPECT_EQ(std::memcmp(&w, &zero, sizeof w), 0);

  const K_AUD_PROPS six{6, 48000, -32, 0}, all{32, 48000, 24, 0};
  const WAVEFORMATEXTENSIBLE x = WaveFormatExtensibleFromAudioProps(&six, static_cast<DWORD>(-1));
  EXPECT_EQ(x.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(x.Format.cbSize, 22);
  EXPECT_EQ(x.dwChannelMask, 0x3Fu);
  EXPECT_EQ(x.Samples.wValidBitsPerSample, 32);
  EXPECT_TRUE(IsEqualGUID(x.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  EXPECT_EQ(WaveFormatExtensibleFromAudioProps(&all, static_cast<DWORD>(-1)).dwChannelMask, 0u);  // shift mod 32
  EXPECT_EQ(WaveFormatExtensibleFromAudioProps(&all, 0x33).dwChannelMask, 0x33u);
  // The round trip through the extensible form keeps the props.
  EXPECT_EQ(WaveFormatToAudioProps(&x.Format, sizeof x).nBitsPerSample, -32);

  const WAVEFORMATEX s = AudioPropsToWaveFormat(&kStereo48k16);
  EXPECT_EQ(WaveFormatBytesToTime(1, &s, false), 52);
  EXPECT_EQ(WaveFormatBytesToTime(1, &s, true), 53);
  EXPECT_EQ(WaveFormatBytesToTime(192000, &s, false), 10000000);
  EXPECT_EQ(WaveFormatSamplesToTime(1, &s, true), 209);
  EXPECT_EQ(WaveFormatBytesToTime(100, nullptr, true), 0);
}

TEST(AudioFormat, Decibels) {
  EXPECT_DOUBLE_EQ(GainToDb(1.0), 0.0);
  EXPECT_NEAR(GainToDb(0.5), -6.0206, 1e-4);
  EXPECT_NEAR(DbToGain(-6.0206), 0.5, 1e-5);
  EXPECT_TRUE(std::isinf(AmplitudeToDb(0.0)));
  EXPECT_EQ(LevelClampDb(-120.0f), -100.0f);
  EXPECT_EQ(LevelClampDb(-std::numeric_limits<float>::infinity()), -100.0f);
  EXPECT_EQ(LevelClampDb(std::nanf("")), -100.0f);
  EXPECT_EQ(LevelClampDb(-3.0f), -3.0f);
}


// The PCM words of generated tones.
TEST(SampleLevelToPcm, Table) {
  struct Case {
    double level;
    uint16_t bits;
    bool unsigned8;
    uint32_t word;
  };
  const Case cases[] = {{1.0, 8, true, 255},         {-1.0, 8, true, 0},          {0.0, 8, true, 128},
                        {-1.0, 16, false, 0x8001},   {1.0, 16, false, 0x7FFF},    {0.5, 32, false, 1073741824u},
                        {-1.0, 24, false, 0x800001}, {0.0, 16, false, 0}};
  for (const Case& c : cases) EXPECT_EQ(SampleLevelToPcm(c.level, c.bits, c.unsigned8), c.word) << c.level << " " << c.bits;
}

// The splitter's width step: 16 and 32 bits de-interleaved as they are,
// packed 24 bits into float planes, 8-bit audio left alone.
TEST(AudioFormat, SplitToPlanesByWidth) {
  const int16_t s16[] = {1, -1, 2, -2};
  int16_t a16[2] = {}, b16[2] = {};
  void* p16[] = {a16, b16};
  AudioSplitToPlanes(16, 2, s16, 2, p16);
  EXPECT_EQ(a16[1], 2);
  EXPECT_EQ(b16[1], -2);
  const int32_t s32[] = {7, -7, 8, -8};
  int32_t a32[2] = {}, b32[2] = {};
  void* p32[] = {a32, b32};
  AudioSplitToPlanes(32, 2, s32, 2, p32);
  EXPECT_EQ(a32[1], 8);
  EXPECT_EQ(b32[0], -7);
  const uint8_t s24[] = {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0};  // 0.5, -0.5
  float a24[1] = {}, b24[1] = {};
  void* p24[] = {a24, b24};
  AudioSplitToPlanes(24, 2, s24, 1, p24);
  EXPECT_EQ(a24[0], 0.5f);
  EXPECT_EQ(b24[0], -0.5f);
  const uint8_t s8[] = {1, 2, 3, 4};
  uint8_t a8[2] = {0xEE, 0xEE}, b8[2] = {0xEE, 0xEE};
  void* p8[] = {a8, b8};
  AudioSplitToPlanes(8, 2, s8, 2, p8);
  EXPECT_EQ(a8[0], 0xEE);
  EXPECT_EQ(b8[1], 0xEE);
}

}  // namespace
