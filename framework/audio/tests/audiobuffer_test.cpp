// The timed audio buffer: format round trips, conversion on the way in,
// reads in other formats, discards and marks, frame sample sequences,
// switched-off buffers, bad input, and puts that allocate nothing once warm.
#include "audio/audiobuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "alloccount.h"


namespace {

struct Buffer {
  KAudioBuffer2* b = nullptr;
  Buffer() { EXPECT_EQ(AudioBufferCreate(&b), S_OK); }
  ~Buffer() { b->Release(); }
  operator KAudioBuffer2*() { return b; }
};

// Interleaved stream bytes of a given format from seeded noise that uses
// the format's whole range.
std::vector<BYTE> Stream(const K_AUD_PROPS& p, size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t n = frames * p.nChannels;
  std::vector<BYTE> out(n * AudioStreamSampleBytes(&p));
  for (size_t i = 0; i < n; ++i) {
    BYTE* at = out.data() + i * AudioStreamSampleBytes(&p);
    switch (p.nBitsPerSample) {
      case 16: {
        const int16_t v = static_cast<int16_t>(rng());
        std::memcpy(at, &v, 2);
        break;
      }
      case 20:
      case 24: {
        const uint32_t v = rng();
        at[0] = static_cast<BYTE>(v), at[1] = static_cast<BYTE>(v >> 8), at[2] = static_cast<BYTE>(v >> 16);
        if (p.nBitsPerSample == 20) at[0] &= 0xF0;  // 20 bits, left-justified
        break;
      }
      case 32: {
        const int32_t v = static_cast<int32_t>(rng());
        std::memcpy(at, &v, 4);
        break;
      }
      default: {
        const float v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        std::memcpy(at, &v, 4);
      }
    }
  }
  return out;
}

TEST(AudioBuffer, FormatRoundTripsThroughEveryRepresentation) {
  // Stream format -> buffer format -> back to the stream format. 16-bit and
  // 24-bit samples come back bit for bit through floats; a 16-bit buffer
  // keeps the top 16 bits of anything; 32-bit integers keep 24 bits.
  const int bits[] = {16, 20, 24, 32, -32};
  for (int in : bits) {
    for (int held : bits) {
      const K_AUD_PROPS pin{3, 48000, in, 0}, pheld{3, 48000, held, 0};
      Buffer b;
      ASSERT_EQ(AudioBufferFormatInit(b, &pheld, 0), S_OK);
      const auto data = Stream(pin, 1001, 7);
      ASSERT_EQ(AudioBufferPut(b, &pin, data.data(), static_cast<int64_t>(data.size())), S_OK);
      ASSERT_EQ(AudioBufferSamplesGet(b), 1001);
      std::vector<BYTE> back(data.size() + 1, 0xAA);
      ASSERT_EQ(AudioBufferGetConverted(b, &pin, back.data(), -1), 1001);
      EXPECT_EQ(back.back(), 0xAA);
      back.pop_back();
      SCOPED_TRACE(testing::Message() << in << " through " << held);
      const bool exact = (held != 16 && (in == 16 || in == 20 || in == 24 || in == -32)) || (held == 16 && in == 16);
      if (exact) {
        EXPECT_EQ(back, data);
        continue;
      }
      // Otherwise compare as values of full scale 1.0.
      const double lsb = held == 16 ? 1.0 / 32768 : 1.0 / (1 << 24);
      for (size_t i = 0; i < 3003; ++i) {
        auto value = [&](const std::vector<BYTE>& v) {
          const BYTE* at = v.data() + i * AudioStreamSampleBytes(&pin);
          switch (in) {
            case 16: { int16_t s; std::memcpy(&s, at, 2); return s / 32768.0; }
            case 20:
            case 24: return (static_cast<int32_t>(at[0] << 8 | at[1] << 16 | at[2] << 24) >> 8) / 8388608.0;
            case 32: { int32_t s; std::memcpy(&s, at, 4); return s / 2147483648.0; }
            default: { float s; std::memcpy(&s, at, 4); return double(s); }
          }
        };
        ASSERT_NEAR(value(back), value(data), lsb) << i;
      }
    }
  }
}

// The bytes held, all channels: stored widths (24 bits in 4 bytes) beside
// the format's own (3).
TEST(AudioBuffer, BytesHeldInTheFormatsWidth) {
  struct Case {
    int bits;
    int64_t stored, format;  // per sample
  } cases[] = {{16, 2, 2}, {24, 4, 3}, {20, 4, 3}, {32, 4, 4}, {-32, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const K_AUD_PROPS p{3, 48000, c.bits, 0};
    Buffer b;
    ASSERT_EQ(AudioBufferFormatInit(b, &p, 0), S_OK);
    const auto data = Stream(p, 1001, 7);
    ASSERT_EQ(AudioBufferPut(b, &p, data.data(), static_cast<int64_t>(data.size())), S_OK);
    EXPECT_EQ(AudioBufferBytesGet(b), 1001 * 3 * c.stored);
    EXPECT_EQ(AudioBufferBytesHeld(b), 1001 * 3 * c.format);
  }
  EXPECT_EQ(AudioBufferBytesHeld(nullptr), 0);
}

TEST(AudioBuffer, PutsConvertRatesAndChannelsOnTheWayIn) {
  const K_AUD_PROPS s44{2, 44100, 16, 0}, s48{2, 48000, 24, 0};
  {
    Buffer b;  // no format yet: the buffer adopts the incoming one
    const auto data = Stream(s44, 4410, 1);
    ASSERT_EQ(AudioBufferPut(b, &s44, data.data(), static_cast<int64_t>(data.size())), S_OK);
    K_AUD_PROPS f;
    AudioBufferFormatGet(b, &f);
    EXPECT_EQ(f.nSamplesPerSec, 44100);
    EXPECT_EQ(AudioBufferSamplesGet(b), 4410);
  }
  Buffer b;
  ASSERT_EQ(AudioBufferFormatInit(b, &s48, 0), S_OK);
  int64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    const auto data = Stream(s44, 4410, i);
    ASSERT_EQ(AudioBufferPut(b, &s44, data.data(), static_cast<int64_t>(data.size())), S_OK);
    total += 4410;
  }
  // 48,000 / 44,100 as many samples, less the filter's look-ahead.
  EXPECT_NEAR(AudioBufferSamplesGet(b), (total - 32) * 48000.0 / 44100, 1.0);
  // Reading at another rate is refused and writes nothing.
  std::vector<BYTE> dest(100, 0x5A);
  EXPECT_EQ(AudioBufferGetConverted(b, &s44, dest.data(), 10), -1);
  EXPECT_EQ(dest, std::vector<BYTE>(100, 0x5A));
  EXPECT_EQ(AudioBufferBytesFor(b, &s44, 10), 0);

  // Six channels into a stereo buffer: with the down-mix flag L + C + LFE +
  // Ls; without it the extra channels are dropped.
  const K_AUD_PROPS six{6, 48000, -32, 0}, two{2, 48000, -32, 0};
  const float frame[6] = {0.1f, 0.2f, 0.01f, 0.02f, 0.001f, 0.002f};
  for (bool downmix : {true, false}) {
    Buffer s;
    ASSERT_EQ(AudioBufferFormatInit(s, &two, 0), S_OK);
    ASSERT_EQ(AudioBufferPut(s, &six, frame, sizeof frame, false, downmix), S_OK);
    float out[2];
    ASSERT_EQ(AudioBufferGetConverted(s, nullptr, out, 1), 1);
    EXPECT_FLOAT_EQ(out[0], downmix ? 0.1f + 0.01f + 0.02f + 0.001f : 0.1f);
    EXPECT_FLOAT_EQ(out[1], downmix ? 0.2f + 0.01f + 0.02f + 0.002f : 0.2f);
  }
  // Fewer channels than the buffer: the rest is silent; null data is silence.
  Buffer m;
  ASSERT_EQ(AudioBufferFormatInit(m, &two, 0), S_OK);
  const K_AUD_PROPS mono{1, 48000, -32, 0};
  const float one = 0.5f;
  ASSERT_EQ(AudioBufferPut(m, &mono, &one, 4), S_OK);
  ASSERT_EQ(AudioBufferPut(m, &two, nullptr, 8), S_OK);
  float got[4];
  ASSERT_EQ(AudioBufferGetConverted(m, nullptr, got, 2), 2);
  EXPECT_EQ(std::vector<float>(got, got + 4), (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f}));
}

TEST(AudioBuffer, ReadsInOtherLayouts) {
  const K_AUD_PROPS p{4, 48000, -32, 0};
  Buffer b;
  std::vector<float> data(4 * 10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 4 + 1) / 8;
  ASSERT_EQ(AudioBufferPut(b, &p, data.data(), static_cast<int64_t>(data.size() * 4)), S_OK);
  // Two channels from channel 2.
  const K_AUD_PROPS two{2, 0, 0, 0};
  float out[2 * 12];
  EXPECT_EQ(AudioBufferGetConverted(b, &two, out, 12, 2, 2), 10);
  EXPECT_EQ(out[0], 3.0f / 8);
  EXPECT_EQ(out[1], 4.0f / 8);
  EXPECT_EQ(out[20], 0.0f);  // past what is held: zeroed
  // Four channels taken, mixed down to one.
  const K_AUD_PROPS one{1, 0, 0, 0};
  EXPECT_EQ(AudioBufferGetConverted(b, &one, out, 10, 0, 4), 10);
  EXPECT_EQ(out[0], 10.0f / 8);
  // Planar output with a stride, as 16-bit.
  const K_AUD_PROPS planar16{4, 0, 16, 0};
  std::vector<int16_t> planes(4 * 16, 99);
  EXPECT_EQ(AudioBufferGetConverted(b, &planar16, planes.data(), 10, 0, 0, 32), 10);
  EXPECT_EQ(planes[0], 4096);       // channel 0 = 1/8
  EXPECT_EQ(planes[16], 8192);      // channel 1 at 32 bytes
  EXPECT_EQ(planes[48 + 9], 16384); // channel 3, last sample
  // The output block: reads hand out its address.
  void* block = nullptr;
  EXPECT_EQ(AudioBufferRead(b, nullptr, &block, -1), 10);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, data.data(), 160), 0);
  EXPECT_EQ(AudioBufferBytesGet(b), 4 * 40);
  EXPECT_DOUBLE_EQ(AudioBufferDurationGet(b, 0), 10 * 1e7 / 48000);
  EXPECT_EQ(AudioBufferDuration(b, 0), 2083);
}

TEST(AudioBuffer, DiscardMovesMarks) {
  const K_AUD_PROPS p{1, 48000, 16, 0};
  Buffer b;
  std::vector<int16_t> data(48000, 1000);
  ASSERT_EQ(AudioBufferPut(b, &p, data.data(), 10), S_OK);  // 5 samples
  EXPECT_EQ(AudioBufferMarkSet(b, false), 5);
  ASSERT_EQ(AudioBufferPut(b, &p, data.data(), 10, false, false, true), S_OK);  // levels at 10
  EXPECT_EQ(AudioBufferFirstMark(b), 5);
  ASSERT_NE(AudioBufferLevelsGet(b), nullptr);
  EXPECT_NEAR(AudioBufferLevelsGet(b)->rms[0], 20 * std::log10(1000.0 / 32767) + 3.0103, 0.01);
  EXPECT_EQ(AudioBufferLevelsGet(b)->rms[5], -100.0f);
  int64_t left = -1;
  EXPECT_EQ(AudioBufferDiscard(b, 6, &left), 6);
  EXPECT_EQ(left, 4);
  EXPECT_EQ(AudioBufferFirstMark(b), -1);  // the plain mark fell below 0
  {
    CritSecGuard guard(b.b->marksLock.Section());
    ASSERT_EQ(b.b->marks.size(), 1u);
    EXPECT_EQ(b.b->marks[0].position, 4);
  }
  EXPECT_EQ(AudioBufferDiscard(b, -1), 4);  // all: the number held
  {
    CritSecGuard guard(b.b->marksLock.Section());
    ASSERT_EQ(b.b->marks.size(), 1u);  // a level record stays ten seconds
    EXPECT_EQ(b.b->marks[0].position, 0);
  }
  AudioBufferPut(b, &p, data.data(), 20);
  EXPECT_EQ(AudioBufferDiscard(b, 480000), 480000);  // asked for, also when fewer were held
  {
    CritSecGuard guard(b.b->marksLock.Section());
    ASSERT_EQ(b.b->marks.size(), 1u);
    EXPECT_EQ(b.b->marks[0].position, -480000);
  }
  AudioBufferPut(b, &p, data.data(), 20);
  EXPECT_EQ(AudioBufferDiscard(b, 1, nullptr, true), 1);  // forget: below 0 goes at once
  CritSecGuard guard(b.b->marksLock.Section());
  EXPECT_TRUE(b.b->marks.empty());
}

TEST(AudioBuffer, FrameSampleSequencesNeverDrift) {
  const K_AUD_PROPS p{2, 48000, 16, 0};
  KAudioCalc calc;
  std::vector<int64_t> got;
  int64_t sum = 0;
  for (int i = 0; i < 10; ++i) {
    K_TIME t{};
    t.rtStartTime = int64_t{333667} * i;
    t.rtEndTime = t.rtStartTime + 333667;
    int64_t n = 0;
    const int64_t bytes = AudioCalcFrameSamples(&calc, &p, &t, &n);
    EXPECT_EQ(bytes, n * 4);
    got.push_back(n);
    sum += n;
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1601, 1602, 1601, 1602, 1602, 1601, 1602, 1601, 1602, 1602}));
  EXPECT_EQ(sum, 16016);
  // A break restarts the span at the frame's own start.
  K_TIME brk{};
  brk.rtStartTime = 999999999;
  brk.rtEndTime = brk.rtStartTime + 400000;
  brk.eFFlags = eKFF_Break;
  int64_t n = 0;
  AudioCalcFrameSamples(&calc, &p, &brk, &n);
  EXPECT_EQ(n, 1920);
  // By rate: 29.97 frames per second snaps to 333,666.67 units.
  KAudioCalc rate;
  int64_t total = 0;
  for (int i = 0; i < 29999; ++i) {
    AudioCalcRateSamples(&rate, &p, 29.97, &n, i == 0);
    total += n;
  }
  EXPECT_EQ(total, 48046398);  // 29,999 frames of 1,601.6 samples, the whole samples of the time
  EXPECT_EQ(AudioCalcRateSamples(&rate, &p, 0.0, &n), 0);
}

// Durations go into the counter's running time unrounded, in 100-ns units,
// and are what the next frame's samples are taken from.
TEST(AudioBuffer, DurationsAddToTheRunningTime) {
  struct Case {
    uint32_t rate;
    int64_t samples;
    double start, expected;
  };
  const Case cases[] = {
      {48000, 1920, 0, 400000},           // 40 ms
      {48000, 1, 0.5, 0.5 + 10000000.0 / 48000},
      {44100, 1764, -100, 400000 - 100},  // 40 ms at 44.1 kHz
      {48000, -960, 0, -200000},          // a shortfall taken back
      {0, 1920, 7, 7},                    // no rate: nothing added
  };
  for (const Case& c : cases) {
    const K_AUD_PROPS p{2, c.rate, 16, 0};
    KAudioCalc calc;
    calc.carry = c.start;
    EXPECT_DOUBLE_EQ(AudioDurationAdd(&calc, &p, c.samples), c.expected);
    EXPECT_DOUBLE_EQ(calc.carry, c.expected);
  }
  EXPECT_EQ(AudioDurationAdd(nullptr, nullptr, 1920), 0);
  // 40 ms owed (a shortfall) are 1,920 samples more for the next 40 ms frame.
  const K_AUD_PROPS p{2, 48000, 16, 0};
  KAudioCalc calc;
  K_TIME t{};
  t.rtStartTime = 0;
  t.rtEndTime = 400000;
  int64_t n = -1;
  AudioCalcFrameSamples(&calc, &p, &t, &n);
  EXPECT_EQ(n, 1920);
  AudioDurationAdd(&calc, &p, 1920);
  t.rtStartTime = 400000;
  t.rtEndTime = 800000;
  AudioCalcFrameSamples(&calc, &p, &t, &n);
  EXPECT_EQ(n, 3840);
}

TEST(AudioBuffer, FormatChangesConvertWhatIsHeld) {
  const K_AUD_PROPS f{2, 48000, -32, 0};
  Buffer b;
  std::vector<float> data(2 * 4800);
  for (size_t i = 0; i < data.size(); ++i) data[i] = 0.25f;
  ASSERT_EQ(AudioBufferPut(b, &f, data.data(), static_cast<int64_t>(data.size() * 4)), S_OK);
  // Same channel count: FormatInit keeps the audio.
  EXPECT_EQ(AudioBufferFormatInit(b, &f, 0), S_OK);
  EXPECT_EQ(AudioBufferSamplesGet(b), 4800);
  // To 16-bit, four channels: samples converted, new channels silent.
  const K_AUD_PROPS to16{4, 0, 16, 5};
  EXPECT_EQ(AudioBufferFormatChange(b, &to16), 4800);
  int16_t s[4];
  ASSERT_EQ(AudioBufferGetConverted(b, nullptr, s, 1), 1);
  EXPECT_EQ(std::vector<int16_t>(s, s + 4), (std::vector<int16_t>{8192, 8192, 0, 0}));
  K_AUD_PROPS now;
  AudioBufferFormatGet(b, &now);
  EXPECT_EQ(now.nTrackSplitBits, 5);
  EXPECT_EQ(now.nSamplesPerSec, 48000);
  // To 24 kHz: the held audio is resampled.
  const K_AUD_PROPS half{0, 24000, 0, 0};
  EXPECT_NEAR(AudioBufferFormatChange(b, &half), (4800 - 32) / 2.0, 1.0);
  // Unusable fields change nothing.
  const K_AUD_PROPS bad[] = {{33, 0, 0, 0}, {0, 800, 0, 0}, {0, 0, 8, 0}, {0, 0, 12, 0}};
  for (const K_AUD_PROPS& p : bad) EXPECT_EQ(AudioBufferFormatChange(b, &p), E_INVALIDARG);
  EXPECT_EQ(AudioBufferFormatChange(b, nullptr), -1);
  // Switched off: empty, and puts are refused.
  const K_AUD_PROPS off{-1, 0, 0, 0};
  EXPECT_EQ(AudioBufferFormatChange(b, &off), 0);
  EXPECT_EQ(AudioBufferSamplesGet(b), 0);
  EXPECT_EQ(AudioBufferPut(b, &f, data.data(), 8), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(AudioBufferDiscard(b, -1), 0);
  void* out = nullptr;
  EXPECT_EQ(AudioBufferRead(b, nullptr, &out, 1), 0);
  // A valid format switches it on again.
  EXPECT_EQ(AudioBufferFormatChange(b, &f), 0);
  EXPECT_EQ(AudioBufferPut(b, &f, data.data(), 8), S_OK);
}

TEST(AudioBuffer, BadInputChangesNothing) {
  const K_AUD_PROPS good{2, 48000, 16, 0};
  Buffer b;
  int16_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(AudioBufferPut(b, &good, data, 16), S_OK);
  const K_AUD_PROPS bad[] = {{2, 48000, 8, 0}, {2, 48000, 12, 0}, {33, 48000, 16, 0}, {2, 0, 16, 0}, {0, 48000, 16, 0}};
  for (const K_AUD_PROPS& p : bad) EXPECT_EQ(AudioBufferPut(b, &p, data, 16), E_INVALIDARG);
  EXPECT_EQ(AudioBufferPut(b, &good, data, 15), S_OK);  // three whole samples, the partial one dropped
  EXPECT_EQ(AudioBufferSamplesGet(b), 7);
  EXPECT_EQ(AudioBufferPut(b, &good, nullptr, int64_t{1} << 33), E_INVALIDARG);  // past 2^31 bytes a channel
  EXPECT_EQ(AudioBufferPut(b, &good, data, -4), E_INVALIDARG);
  EXPECT_EQ(AudioBufferSamplesGet(b), 7);
  EXPECT_EQ(AudioBufferFormatInit(b, nullptr, 0), E_POINTER);
  EXPECT_EQ(AudioBufferFormatInit(b, &good, -1), E_POINTER);
  EXPECT_EQ(AudioBufferFormatInit(b, &bad[0], 0), E_INVALIDARG);
  // Channels outside the buffer read silence and absorb writes.
  BYTE* missing = AudioBufferChannelData(b, 40, 0);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing[0], 0);
}

TEST(AudioBuffer, AWarmedPutReadAndDiscardAllocateNothing) {
  // The capture path: a time-critical thread puts packets that another
  // thread reads and discards; once the buffer has reached its size nothing
  // is allocated. Same format, and a format that is resampled and mixed.
  const K_AUD_PROPS held{2, 48000, -32, 0};
  const K_AUD_PROPS packets[] = {{2, 48000, 16, 0}, {6, 44100, 24, 0}};
  for (const K_AUD_PROPS& in : packets) {
    Buffer b;
    ASSERT_EQ(AudioBufferFormatInit(b, &held, 0), S_OK);
    const auto packet = Stream(in, 441, 3);
    void* out = nullptr;
    auto cycle = [&] {
      EXPECT_EQ(AudioBufferPut(b, &in, packet.data(), static_cast<int64_t>(packet.size()), false, true), S_OK);
      AudioBufferRead(b, nullptr, &out, 400);
      AudioBufferDiscard(b, 400);
    };
    for (int i = 0; i < 4000; ++i) cycle();  // warm: grown storage, resamplers, output block
    const BYTE* storage = ChannelsBufferDataPtr(&b.b->channels, 0, 0) - b.b->channels.ReadOffsetGet();
    const long before = caldre::test::ThreadAllocations().calls;
    for (int i = 0; i < 200; ++i) cycle();
    EXPECT_EQ(caldre::test::ThreadAllocations().calls - before, 0) << in.nChannels << " channels " << in.nSamplesPerSec;
    EXPECT_EQ(ChannelsBufferDataPtr(&b.b->channels, 0, 0) - b.b->channels.ReadOffsetGet(), storage);
  }
}

TEST(AudioBuffer, ResetAndRelease) {
  const K_AUD_PROPS p{3, 48000, 24, 0};
  Buffer b;
  std::vector<BYTE> data(3 * 3 * 100);
  AudioBufferPut(b, &p, data.data(), static_cast<int64_t>(data.size()));
  AudioBufferMarkSet(b, false);
  AudioBufferReset(b, false);
  EXPECT_EQ(AudioBufferSamplesGet(b), 0);
  EXPECT_EQ(AudioBufferFirstMark(b), -1);
  EXPECT_TRUE(AudioBufferIsReady(b));
  AudioBufferRelease(b, false);
  EXPECT_EQ(b.b->channels.GetChannelsCount(), 3);  // the format's channels, empty
  AudioBufferReset(b, true);
  EXPECT_FALSE(AudioBufferIsReady(b));
  KAudioBufferTime* t = new KAudioBufferTime;
  t->AddRef();
  t->extra = 5;
  AudioBufferTimeReset(t);
  EXPECT_EQ(t->extra, 2147483648.0);
  t->Release();
}


// --- the packer's audio path ---------------------------------------------

TEST(PackerAudioPath, PlanarPutsDownMixesAndLevels) {
  Buffer b;
  const K_AUD_PROPS stereo16{2, 48000, 16, 0};
  ASSERT_EQ(AudioBufferFormatInit(b, &stereo16, 0), S_OK);
  std::vector<int16_t> l(480, 1000), r(480, -1000);
  const void* planes[2] = {l.data(), r.data()};
  // Planar input of another bit depth: refused, nothing appended.
  const K_AUD_PROPS stereoFloat{2, 48000, -32, 0};
  EXPECT_EQ(AudioBufferPutPlanar(b, &stereoFloat, planes, 480 * 4), E_NOTIMPL);
  EXPECT_EQ(AudioBufferSamplesGet(b), 0);
  // The same format: appended as it is.
  EXPECT_EQ(AudioBufferPutPlanar(b, &stereo16, planes, 480 * 2), S_OK);
  EXPECT_EQ(AudioBufferSamplesGet(b), 480);
  EXPECT_EQ(AudioBufferHeldBytes(b), 960);
  EXPECT_EQ(AudioBufferChannelsCount(b), 2);
  // Another rate: resampled per channel (about the rate ratio).
  const K_AUD_PROPS stereo44{2, 44100, 16, 0};
  EXPECT_EQ(AudioBufferPutPlanar(b, &stereo44, planes, 441 * 2), S_OK);
  EXPECT_NEAR(static_cast<double>(AudioBufferSamplesGet(b) - 480), 480.0, 64.0);

  // The 16-bit samples read as floats are x 2^-15.
  Buffer c;
  ASSERT_EQ(AudioBufferFormatInit(c, &stereo16, 0), S_OK);
  std::vector<int16_t> half(2 * 16, 16384);
  ASSERT_EQ(AudioBufferPut(c, &stereo16, half.data(), half.size() * 2), S_OK);
  std::vector<float> out(32);
  EXPECT_EQ(AudioBufferGetConverted(c, &stereoFloat, out.data(), 16), 16);
  EXPECT_FLOAT_EQ(out[0], 0.5f);

  // Levels are never below -100 dB.
  EXPECT_EQ(LevelClampDb(-150.0f), -100.0f);
}

TEST(PackerAudioPath, DownMixOfFivePointOne) {
  // Channels L R C LFE Ls Rs as float blocks of one sample each: 1, 2, 4, 8, 16, 32.
  auto make = [](KChannelsBuffer& ch) {
    std::vector<float> v[6];
    const void* src[6];
    for (int i = 0; i < 6; ++i) {
      v[i].assign(1, float(1 << i) / 64.0f);
      src[i] = v[i].data();
    }
    ch.Alloc(0, 6);
    ch.AppendAudio(6, src, 4);
  };
  auto value = [](KChannelsBuffer& ch, int i) { return *reinterpret_cast<float*>(ChannelsBufferDataPtr(&ch, i, 0)) * 64; };
  KChannelsBuffer a;
  make(a);
  EXPECT_TRUE(DownMix(&a, 2, true));
  EXPECT_EQ(a.GetChannelsCount(), 2);
  EXPECT_FLOAT_EQ(value(a, 0), 1 + 4 + 8 + 16);  // centre, LFE and the left surround
  EXPECT_FLOAT_EQ(value(a, 1), 2 + 4 + 8 + 32);
  KChannelsBuffer b;
  make(b);
  EXPECT_TRUE(DownMix(&b, 3, true));
  EXPECT_FLOAT_EQ(value(b, 2), 4 + 8);  // only the LFE into the centre
  EXPECT_FLOAT_EQ(value(b, 0), 1);
  EXPECT_FALSE(DownMix(&b, 0, true));
}

TEST(PackerAudioPath, RunningTotal) {
  KAudioBufferTime* t = new KAudioBufferTime;
  t->AddRef();
  const K_AUD_PROPS stereo16{2, 48000, 16, 0};
  ASSERT_EQ(AudioBufferFormatInit(t, &stereo16, 0), S_OK);
  std::vector<int16_t> s(2 * 4800, 0);
  ASSERT_EQ(AudioBufferPut(t, &stereo16, s.data(), s.size() * 2), S_OK);
  EXPECT_FALSE(AudioBufferTotalIsSet(t));
  EXPECT_EQ(AudioBufferDiscardCounted(t, 480), 480);
  EXPECT_FALSE(AudioBufferTotalIsSet(t));
  t->extra = 0;
  EXPECT_EQ(AudioBufferDiscardCounted(t, 480), 480);
  EXPECT_DOUBLE_EQ(t->extra, 100000.0);  // 10 ms
  EXPECT_DOUBLE_EQ(AudioBufferSamplesToTimeExact(t, 1), 1e7 / 48000);
  AudioBufferClear(t);
  EXPECT_FALSE(AudioBufferTotalIsSet(t));
  EXPECT_EQ(AudioBufferSamplesGet(t), 0);
  t->Release();
}

TEST(PackerAudioPath, PlanarToPlanarStrides) {
  const float a[2] = {0.5f, -0.5f}, b[2] = {0.25f, 1.0f};
  const BYTE* planes[2] = {reinterpret_cast<const BYTE*>(a), reinterpret_cast<const BYTE*>(b)};
  int16_t out[16] = {};
  const K_AUD_PROPS fmt{2, 48000, 16, 0};
  PlanarToPlanar(fmt, planes, 2, 2, reinterpret_cast<BYTE*>(out), 16, false);  // channel 1 at 16 bytes
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], -16384);
  EXPECT_EQ(out[8], 8192);
  EXPECT_EQ(out[9], 32767);
}

}  // namespace
