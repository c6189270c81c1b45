// The audio inputs of the packer: the time-positioned ring (gaps, overlaps,
// reads by time), the input's write with its waits, end and break marks,
// format changes, and reads for frame spans with their carried fraction.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tone.h"
#include "transport/audioinput.h"

namespace {

using caldre::test::ToneBlock;
using caldre::test::ToneChannel;
using caldre::test::ToneFit;
using caldre::test::ToneMeasure;

constexpr LONGLONG kSecond = 10000000;

WAVEFORMATEX Stereo16() { return AudioInputWaveFormat(K_AUD_PROPS{2, 48000, 16, 0}); }

// `samples` stereo frames whose values count from `first`.
std::vector<int16_t> Counting(int samples, int first) {
  std::vector<int16_t> v(size_t(samples) * 2);
  for (int i = 0; i < samples; ++i) v[2 * i] = v[2 * i + 1] = static_cast<int16_t>((first + i) % 30000);
  return v;
}

LONGLONG TimeOf(int64_t samples) { return samples * kSecond / 48000; }

TEST(AudioRing, GapsOverlapsAndReadsByTime) {
  CRingBufferEx ring;
  ASSERT_TRUE(ring.FormatSet(1000, Stereo16()));
  EXPECT_EQ(ring.capacity, 48000u * 4);
  auto a = Counting(1000, 0);
  EXPECT_TRUE(ring.WriteAt(nullptr, a.data(), 4000));
  EXPECT_EQ(ring.writePos, 1000);
  // 200 samples later: appended directly (within the tolerance).
  auto b = Counting(100, 1000);
  const LONGLONG t200 = TimeOf(1200);
  EXPECT_TRUE(ring.WriteAt(&t200, b.data(), 400));
  EXPECT_EQ(ring.writePos, 1100);
  // 301 samples later: 301 samples of silence in front. (Times of sample
  // indexes that are multiples of 3 are whole 100-ns counts at 48 kHz.)
  const LONGLONG t300 = TimeOf(1401);
  uint32_t written = 0;
  EXPECT_TRUE(ring.WriteAt(&t300, b.data(), 400, &written));
  EXPECT_EQ(ring.writePos, 1501);
  EXPECT_EQ(written, 301u * 4 + 400u);
  // Wholly before the write position by more than 256: dropped, counted as written.
  const LONGLONG old = TimeOf(100);
  EXPECT_TRUE(ring.WriteAt(&old, b.data(), 400, &written));
  EXPECT_EQ(written, 400u);
  EXPECT_EQ(ring.writePos, 1501);
  // Reads by time: before the oldest sample, silence first.
  std::vector<int16_t> out(40);
  const LONGLONG before = -TimeOf(300);
  ring.ReadAt(&before, out.data(), 80);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[39], 0);
  const LONGLONG at = TimeOf(501);
  ring.ReadAt(&at, out.data(), 80);  // drops what lies before
  EXPECT_EQ(out[0], 501);
  EXPECT_EQ(ring.OldestSamplePos(), 501);
  EXPECT_EQ(ring.BufferedBytesFrom(&at), 1000u * 4);
  // Planar reads keep each sample's bytes.
  std::vector<int16_t> l(10), r(10);
  BYTE* planes[2] = {reinterpret_cast<BYTE*>(l.data()), reinterpret_cast<BYTE*>(r.data())};
  EXPECT_TRUE(ring.ReadPlanar(planes, 10));
  EXPECT_EQ(l[3], 504);
  EXPECT_EQ(r[3], 504);
  // SkipTo: a lead of 16 samples drops nothing, 17 drops 17.
  EXPECT_FALSE(ring.SkipTo(TimeOf(516)));
  EXPECT_TRUE(ring.SkipTo(TimeOf(519)));
  EXPECT_EQ(ring.OldestSamplePos(), 519);
  ring.Clear();
  EXPECT_TRUE(ring.SkipTo(kSecond));  // empty: both positions at the time
  EXPECT_EQ(ring.writePos, 48000);
  EXPECT_EQ(ring.TimeToSamples(kSecond / 2), 24000);
}

AudioChunk Chunk(const std::vector<int16_t>& data, LONGLONG start, int flags = 0) {
  AudioChunk c;
  c.data = reinterpret_cast<const BYTE*>(data.data());
  c.bytes = static_cast<uint32_t>(data.size() * 2);
  c.start = start;
  c.format = Stereo16();
  c.flags = flags;
  return c;
}

TEST(AudioInput, WritesMarksAndFormats) {
  CComPtr<CCoAMInputFile> input;
  ASSERT_EQ(CCoAMInputFile::Create(u"a", &input), S_OK);
  K_AUD_PROPS stereo{2, 48000, 16, 0}, mono{1, 48000, 16, 0};
  EXPECT_EQ(input->AudioInputFormatSet(&stereo), S_OK);
  EXPECT_EQ(input->AudioInputFormatSet(&stereo), S_FALSE);
  const auto second = Counting(48000, 0);
  ASSERT_EQ(input->AudioInputPut(Chunk(second, 0), false, 0), S_OK);
  EXPECT_EQ(input->AudioInputFormatSet(&mono), VFW_E_INVALID_MEDIA_TYPE);  // audio of the old format waits
  K_AUD_PROPS bad{0, 48000, 16, 0};
  EXPECT_EQ(input->AudioInputFormatSet(&bad), E_INVALIDARG);
  // A writer facing a full ring (3 s) waits, then forces the rest: 1460.
  ASSERT_EQ(input->AudioInputPut(Chunk(second, kSecond), false, 0), S_OK);
  ASSERT_EQ(input->AudioInputPut(Chunk(second, 2 * kSecond), false, 0), S_OK);
  EXPECT_EQ(input->AudioInputPut(Chunk(second, 3 * kSecond), false, 10), kAudioInputTimedOut);
  // After the end mark only a reset chunk is taken; it resumes with break state -1.
  input->AudioInputEnd();
  EXPECT_EQ(input->AudioInputPut(Chunk(second, 4 * kSecond), false, 0), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
  EXPECT_EQ(input->AudioInputPut(Chunk(second, 4 * kSecond), true, 0), S_OK);
  EXPECT_EQ(input->BreakStateGet(), -1);
  // A flush (stop) makes writes return at once; a write waiting for room ends with E_ABORT.
  input->InputFlush(true);
  EXPECT_EQ(input->AudioInputPut(Chunk(second, 5 * kSecond), false, INFINITE), S_FALSE);
  input->InputFlush(false);
  for (int i = 0; i < 3; ++i) input->AudioInputPut(Chunk(second, (6 + i) * kSecond), false, 0);
  std::thread writer([&] { EXPECT_EQ(input->AudioInputPut(Chunk(second, 9 * kSecond), false, INFINITE), E_ABORT); });
  Sleep(20);  // the writer is (or will be) waiting for room; the flush releases it either way
  input->InputReset(true);
  writer.join();
}

// A chunk whose block align is not channels x bytes per sample is refused
// with 0x80040248 and changes nothing: the ring steps by the block align
// while the planar read splits by the sample size (align 1 for stereo
// 16-bit wrote four times the planes' room). A read afterwards finds no
// format; a good chunk is then taken as usual.
TEST(AudioInput, RefusesABlockAlignThatIsNotTheSampleFrame) {
  struct Case {
    const char* name;
    K_AUD_PROPS props;
    WORD align;
  } cases[] = {
      {"stereo 16-bit, align 1", {2, 48000, 16, 0}, 1},
      {"stereo 16-bit, align 64", {2, 48000, 16, 0}, 64},
      {"mono 24-bit, align 4", {1, 48000, 24, 0}, 4},
      {"stereo float, align 4", {2, 48000, -32, 0}, 4},
  };
  const auto audio = Counting(4800, 0);
  for (const Case& c : cases) {
    CComPtr<CCoAMInputFile> input;
    ASSERT_EQ(CCoAMInputFile::Create(u"a", &input), S_OK);
    AudioChunk chunk = Chunk(audio, 0);
    chunk.format = AudioInputWaveFormat(c.props);
    chunk.format.nBlockAlign = c.align;
    EXPECT_EQ(input->AudioInputPut(chunk, false, 0), kAudioFormatNotSupported) << c.name;
    EXPECT_EQ(input->AudioInputPut(chunk, true, 0), kAudioFormatNotSupported) << c.name;
    K_TIME span{};
    span.rtEndTime = 400000;
    BYTE* planes[32] = {};
    uint32_t planeBytes = 0;
    K_AUD_PROPS asked{};
    EXPECT_EQ(input->InputReadPlanes(&span, planes, &planeBytes, &asked, 0, nullptr), VFW_E_WRONG_STATE) << c.name;
    EXPECT_EQ(input->FormatGet().nChannels, 0) << c.name;
    EXPECT_EQ(input->AudioInputPut(Chunk(audio, 0), false, 0), S_OK) << c.name;
    EXPECT_EQ(input->FormatGet().nChannels, 2) << c.name;
  }
}

// Float audio keeps its kind in an input: 32-bit floats and 32-bit
// integers of one layout are not the same format for the format set, the
// write or the read.
TEST(AudioInput, FloatAndInt32AreNotTheSameFormat) {
  const K_AUD_PROPS i32{2, 48000, 32, 0}, f32{2, 48000, -32, 0};
  EXPECT_EQ(AudioInputWaveFormat(f32).wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
  EXPECT_EQ(AudioInputWaveFormat(i32).wFormatTag, WAVE_FORMAT_PCM);
  CComPtr<CCoAMInputFile> input;
  ASSERT_EQ(CCoAMInputFile::Create(u"a", &input), S_OK);
  EXPECT_EQ(input->AudioInputFormatSet(&i32), S_OK);
  EXPECT_EQ(input->AudioInputFormatSet(&f32), S_OK);  // a change, not "unchanged"
  EXPECT_EQ(input->FormatGet().nBitsPerSample, -32);
  const std::vector<uint8_t> block(4800 * 8);
  AudioChunk chunk;
  chunk.data = block.data();
  chunk.bytes = static_cast<uint32_t>(block.size());
  chunk.format = AudioInputWaveFormat(f32);
  ASSERT_EQ(input->AudioInputPut(chunk, false, 0), S_OK);
  chunk.format = AudioInputWaveFormat(i32);
  chunk.start = 1000000;
  EXPECT_EQ(input->AudioInputPut(chunk, false, 0), VFW_E_INVALID_MEDIA_TYPE);
  EXPECT_EQ(input->AudioInputFormatSet(&i32), VFW_E_INVALID_MEDIA_TYPE);  // float audio waits
  // Read as int32 of the same layout: converted, not handed on.
  K_TIME span{};
  span.rtEndTime = 400000;
  K_AUD_PROPS want{0, 0, 32, 0};
  BYTE* data = nullptr;
  uint32_t bytes = 0;
  ASSERT_EQ(input->InputReadInterleaved(&span, &data, &bytes, &want, 0, nullptr), S_OK);
  EXPECT_EQ(want.nBitsPerSample, 32);
  EXPECT_NE(data, nullptr);
}

// A tone in an input's format (channel c: freqs[c] Hz, amps[c]), `ms` of it
// from time 0.
AudioChunk ToneChunk(std::vector<uint8_t>& block, const K_AUD_PROPS& props, const std::vector<double>& freqs,
                     const std::vector<double>& amps, int ms = 1000) {
  block =
      ToneBlock(props.nSamplesPerSec, props.nBitsPerSample, 0, int64_t{props.nSamplesPerSec} * ms / 1000, freqs, amps);
  AudioChunk c;
  c.data = block.data();
  c.bytes = static_cast<uint32_t>(block.size());
  c.format = AudioInputWaveFormat(props);
  return c;
}

// Channel `ch` of interleaved audio is the tone: frequency, fit and
// amplitude (`amp`, 0.98 of it where the rate changed).
void ExpectTone(const std::vector<uint8_t>& out, const K_AUD_PROPS& props, int ch, double freq, double amp,
                const std::string& name) {
  const auto x = ToneChannel(out.data(), out.size(), props.nChannels, props.nBitsPerSample, ch);
  ASSERT_GT(x.size(), 30000u) << name;  // 800 ms read
  const ToneFit fit = ToneMeasure(x, freq, props.nSamplesPerSec);
  EXPECT_NEAR(fit.frequency, freq, 0.05) << name << " channel " << ch;
  EXPECT_LT(fit.residual, 5e-4) << name << " channel " << ch;
  EXPECT_NEAR(fit.amplitude, amp, 0.002) << name << " channel " << ch;
}

// Float audio read from an input at another rate, channel count or sample
// size is converted as floats, interleaved and by planes: 40 ms reads of a
// tone come out at its frequencies and amplitudes. (Float samples were
// converted as 32-bit integers: noise.)
TEST(AudioInput, FloatAudioIsConvertedAsFloat) {
  enum Road { kInterleaved, kPlanes };
  struct Case {
    const char* name;
    Road road;
    K_AUD_PROPS in, want;  // want: zero fields take the input's own
    std::vector<double> freqs, amps, outFreqs, outAmps;
  };
  // clang-format off
  const Case cases[] = {
      {"float 44.1 kHz -> 16-bit 48 kHz",        kInterleaved, {2, 44100, -32, 0}, {0, 48000, 16, 0}, {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.49, 0.245}},
      {"float -> float, 44.1 -> 48 kHz",         kInterleaved, {2, 44100, -32, 0}, {0, 48000, 0, 0},  {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.49, 0.245}},
      {"int32 -> float",                         kInterleaved, {2, 48000, 32, 0},  {0, 0, -32, 0},    {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"float -> int32",                         kInterleaved, {2, 48000, -32, 0}, {0, 0, 32, 0},     {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.5, 0.25}},
      {"float stereo -> mono",                   kInterleaved, {2, 48000, -32, 0}, {1, 0, 0, 0},      {1000, 1000}, {0.5, 0.25}, {1000},       {0.75}},
      {"float planes 44.1 kHz -> 16-bit 48 kHz", kPlanes,      {2, 44100, -32, 0}, {0, 48000, 16, 0}, {1000, 2500}, {0.5, 0.25}, {1000, 2500}, {0.49, 0.245}},
  };
  // clang-format on
  for (const Case& c : cases) {
    CComPtr<CCoAMInputFile> input;
    ASSERT_EQ(CCoAMInputFile::Create(u"a", &input), S_OK);
    std::vector<uint8_t> block;
    ASSERT_EQ(input->AudioInputPut(ToneChunk(block, c.in, c.freqs, c.amps), false, 0), S_OK) << c.name;
    std::vector<uint8_t> out;
    std::vector<uint8_t> planes[2];
    K_AUD_PROPS got = c.want;
    for (int k = 0; k < 20; ++k) {
      K_TIME span{};
      span.rtStartTime = LONGLONG{k} * 400000;
      span.rtEndTime = span.rtStartTime + 400000;
      if (c.road == kInterleaved) {
        got = c.want;
        BYTE* data = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(input->InputReadInterleaved(&span, &data, &bytes, &got, 0, nullptr), S_OK) << c.name;
        out.insert(out.end(), data, data + bytes);
      } else {
        got = c.want;
        BYTE* p[32] = {};
        uint32_t bytes = 0;
        ASSERT_EQ(input->InputReadPlanes(&span, p, &bytes, &got, 0, nullptr), S_OK) << c.name;
        ASSERT_EQ(got.nChannels, 2) << c.name;
        for (int ch = 0; ch < 2; ++ch) planes[ch].insert(planes[ch].end(), p[ch], p[ch] + bytes);
      }
    }
    if (c.road == kInterleaved) {
      for (int ch = 0; ch < got.nChannels; ++ch) ExpectTone(out, got, ch, c.outFreqs[ch], c.outAmps[ch], c.name);
    } else {
      const K_AUD_PROPS one{1, got.nSamplesPerSec, got.nBitsPerSample, 0};
      for (int ch = 0; ch < 2; ++ch) ExpectTone(planes[ch], one, 0, c.outFreqs[ch], c.outAmps[ch], c.name);
    }
  }
}

// Several inputs with float audio: merged as float when all are float (the
// merged size was 0, "the highest" of -32 and nothing, and the read
// answered E_UNEXPECTED), as int32 beside an int32 input (the float samples
// converted, not copied as integers).
TEST(AudioInput, SeveralFloatInputsMerge) {
  struct Case {
    const char* name;
    K_AUD_PROPS second;
    int mergedBits;
  } cases[] = {
      {"float and float", {1, 48000, -32, 0}, -32},
      {"float and int32", {1, 48000, 32, 0}, 32},
  };
  for (const Case& c : cases) {
    CAMMultiInputFile inputs;
    std::vector<uint8_t> a, b;
    ASSERT_EQ(inputs.MultiInputAudioPut(CComBSTR(u"a"), ToneChunk(a, {2, 48000, -32, 0}, {1000, 2500}, {0.5, 0.25}),
                                        false, 0),
              S_OK);
    EXPECT_EQ(inputs.MultiInputFormatGet().nBitsPerSample, -32) << c.name;  // one float input (was 0)
    ASSERT_EQ(inputs.MultiInputAudioPut(CComBSTR(u"b"), ToneChunk(b, c.second, {1500}, {0.375}), false, 0), S_OK);
    EXPECT_EQ(inputs.MultiInputFormatGet().nBitsPerSample, c.mergedBits) << c.name;
    std::vector<uint8_t> out;
    K_AUD_PROPS got{};
    for (int k = 0; k < 20; ++k) {
      K_TIME span{};
      span.rtStartTime = LONGLONG{k} * 400000;
      span.rtEndTime = span.rtStartTime + 400000;
      got = K_AUD_PROPS{};
      BYTE* data = nullptr;
      uint32_t bytes = 0;
      ASSERT_EQ(inputs.MultiInputRead(&span, &data, &bytes, &got, 0, nullptr), S_OK) << c.name;
      out.insert(out.end(), data, data + bytes);
    }
    ASSERT_EQ(got.nChannels, 3) << c.name;
    ASSERT_EQ(got.nBitsPerSample, c.mergedBits) << c.name;
    ExpectTone(out, got, 0, 1000, 0.5, c.name);
    ExpectTone(out, got, 1, 2500, 0.25, c.name);
    ExpectTone(out, got, 2, 1500, 0.375, c.name);
  }
}

// Reads for 29.97 frames at 48 kHz alternate 1602 and 1601 samples: the
// carried fraction keeps the total exact.
TEST(AudioInput, ReadsCarryTheFraction) {
  CComPtr<CCoAMInputFile> input;
  ASSERT_EQ(CCoAMInputFile::Create(u"a", &input), S_OK);
  const auto audio = Counting(48000, 0);
  ASSERT_EQ(input->AudioInputPut(Chunk(audio, 0), false, 0), S_OK);
  uint64_t total = 0;
  std::vector<uint32_t> counts;
  for (int i = 0; i < 10; ++i) {
    K_TIME span{};
    span.rtStartTime = LONGLONG{i} * 333667;
    span.rtEndTime = span.rtStartTime + 333667;
    BYTE* data = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(input->InputRead(&span, &data, &bytes, false, nullptr, 0, nullptr, false), S_OK);
    counts.push_back(bytes / 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(data);
    EXPECT_EQ(s[0], static_cast<int16_t>(total));  // continuous
    total += bytes / 4;
  }
  EXPECT_EQ(counts[0], 1602u);
  EXPECT_EQ(counts[1], 1601u);
  EXPECT_NEAR(double(total), 10 * 333667 * 48000.0 / 1e7, 0.5);
  // A span of 100 units or less is refused.
  CComPtr<CCoAMInputFile> fresh;
  ASSERT_EQ(CCoAMInputFile::Create(u"b", &fresh), S_OK);
  ASSERT_EQ(fresh->AudioInputPut(Chunk(audio, 0), false, 0), S_OK);
  K_TIME tiny{};
  tiny.rtEndTime = 100;
  BYTE* data = nullptr;
  uint32_t bytes = 0;
  EXPECT_EQ(fresh->InputRead(&tiny, &data, &bytes, false, nullptr, 0, nullptr, false), E_INVALIDARG);
  EXPECT_EQ(fresh->InputRead(nullptr, &data, &bytes, false, nullptr, 0, nullptr, false), E_INVALIDARG);
}

// A live request 40 ms after the read position reads from it; 60 ms after,
// it is positioned at its own start. A file request allows 10 ms.
TEST(AudioInput, AllowedLead) {
  struct Case {
    int flags;
    LONGLONG leadMs;
    int16_t first;
  };
  const Case cases[] = {{eKFF_Live, 40, 0}, {eKFF_Live, 60, 2880}, {0, 9, 0}, {0, 11, 528}};
  for (const Case& c : cases) {
    CComPtr<CCoAMInputFile> input;
    ASSERT_EQ(CCoAMInputFile::Create(u"a", &input), S_OK);
    ASSERT_EQ(input->AudioInputPut(Chunk(Counting(48000, 0), 0), false, 0), S_OK);
    K_TIME span{};
    span.rtStartTime = c.leadMs * 10000;
    span.rtEndTime = span.rtStartTime + 400000;
    span.eFFlags = static_cast<eKFrameFlags>(c.flags);
    BYTE* data = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(input->InputRead(&span, &data, &bytes, false, nullptr, 0, nullptr, false), S_OK);
    EXPECT_EQ(reinterpret_cast<int16_t*>(data)[0], c.first) << c.flags << " " << c.leadMs;
  }
}

}  // namespace

TEST(AudioInput, PackerInputAudioSetTakesSetsAndRemoves) {
  CAMMultiInputFile inputs;
  const K_AUD_PROPS stereo{2, 48000, 16, 0}, mono{1, 48000, 16, 0};
  struct Step {
    const char* name;
    const char16_t* channel;  // null: none
    const K_AUD_PROPS* format;
    HRESULT result;
    int count;
  } steps[] = {
      {"a format makes the input", u"a", &stereo, 0, 1},
      {"the same format again", u"a", &stereo, 1, 1},
      {"another input", u"b", &mono, 0, 2},
      {"a name without an input", u"none", nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 2},
      {"a name removes its input", u"a", nullptr, S_OK, 1},
      {"an input of the empty name", nullptr, &mono, 0, 2},
      {"neither: every input goes", nullptr, nullptr, S_OK, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    CComBSTR channel(s.channel);
    EXPECT_EQ(inputs.PackerInputAudioSet(s.channel ? channel.m_str : nullptr, s.format), s.result);
    EXPECT_EQ(inputs.PackerInputCount(), s.count);
  }
}
