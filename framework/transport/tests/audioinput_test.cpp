// The audio inputs of the packer: the time-positioned ring (gaps, overlaps,
// reads by time), the input's write with its waits, end and break marks,
// format changes, and reads for frame spans with their carried fraction.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transport/audioinput.h"

namespace {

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
