// Mixes of timed audio buffers: first fills, gains and slopes on both
// sides, crossfades, channel ranges and lists, conversions between sample
// sizes, and the refusals.
#include "audio/mix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Buffer {
  KAudioBuffer2* b = nullptr;
  Buffer() { EXPECT_EQ(AudioBufferCreate(&b), S_OK); }
  ~Buffer() { b->Release(); }
  operator KAudioBuffer2*() { return b; }
};

// A buffer of `channels` channels of n samples, channel c holding v[c].
template <class T>
void Fill(KAudioBuffer2* b, int bits, int rate, int channels, size_t n, const std::vector<T>& v) {
  const K_AUD_PROPS p{channels, rate, bits, 0};
  std::vector<T> data(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) data[i * channels + c] = v[c];
  ASSERT_EQ(AudioBufferPut(b, &p, data.data(), static_cast<int64_t>(data.size() * sizeof(T)), true), S_OK);
}
template <class T>
T At(KAudioBuffer2* b, int channel, int64_t i) {
  return reinterpret_cast<const T*>(AudioBufferChannelData(b, channel, 0))[i];
}

TEST(AudioMix, FirstFillCopiesOrScales) {
  Buffer src, copy, half;
  Fill<int16_t>(src, 16, 48000, 2, 100, {1000, -1000});
  EXPECT_EQ(AudioBufferMix(copy, src, 60, 1.0, 1.0, 0, 0), 60);  // limited to the maximum
  EXPECT_EQ(AudioBufferSamplesGet(copy), 60);
  EXPECT_EQ(At<int16_t>(copy, 1, 59), -1000);
  EXPECT_EQ(AudioBufferMix(half, src, 0, 0.5, 1.0, 0, 0), 100);
  EXPECT_EQ(At<int16_t>(half, 0, 0), 500);
  K_AUD_PROPS f;
  AudioBufferFormatGet(half, &f);
  EXPECT_EQ(f.nChannels, 2);
}

TEST(AudioMix, GainsSlopesAndCrossfades) {
  struct Case {
    const char* name;
    int bits;
    double src, dst;  // values
    double sg, dg, ss, ds;
    double first, last;  // destination after the mix, samples 0 and 999
  } cases[] = {
      {"unity 16-bit saturates", 16, 30000, 30000, 1, 1, 0, 0, 32767, 32767},
      {"source gain 2.0: factor 2048, exact doubling", 16, 1000, 3, 2, 1, 0, 0, 2003, 2003},
      {"source gain 0: nothing changes", 16, 1000, 3, 0, 0.5, 0, 0, 3, 3},
      {"fade-in from 0 still runs", -32, 0.5, 0.0, 0, 1, 0.001, 0, 0.0, 0.5 * 0.999},
      {"crossfade 16-bit", 16, 16000, 16000, 0, 1, 0.001, -1, 16000, 16000},
      {"crossfade float", -32, 0.5, 0.25, 0, 1, 0.001, -1, 0.25, 0.5 * 0.999 + 0.25 * 0.001},
      {"float gains both sides", -32, 0.5, 0.25, 0.5, 2, 0, 0, 0.75, 0.75},
  };
  for (const Case& c : cases) {
    Buffer dst, src;
    if (c.bits == 16) {
      Fill<int16_t>(dst, 16, 48000, 1, 1000, {static_cast<int16_t>(c.dst)});
      Fill<int16_t>(src, 16, 48000, 1, 1000, {static_cast<int16_t>(c.src)});
    } else {
      Fill<float>(dst, -32, 48000, 1, 1000, {static_cast<float>(c.dst)});
      Fill<float>(src, -32, 48000, 1, 1000, {static_cast<float>(c.src)});
    }
    EXPECT_EQ(AudioBufferMix(dst, src, 0, c.sg, c.dg, c.ss, c.ds), 1000) << c.name;
    const double first = c.bits == 16 ? At<int16_t>(dst, 0, 0) : At<float>(dst, 0, 0);
    const double last = c.bits == 16 ? At<int16_t>(dst, 0, 999) : At<float>(dst, 0, 999);
    EXPECT_NEAR(first, c.first, c.bits == 16 ? 1 : 1e-6) << c.name;
    EXPECT_NEAR(last, c.last, c.bits == 16 ? 16 : 1e-5) << c.name;
    EXPECT_EQ(c.bits == 16 ? At<int16_t>(src, 0, 0) : At<float>(src, 0, 0), c.src) << c.name;  // source unchanged
  }
}

TEST(AudioMix, ChannelRangesListsAndConversions) {
  {  // two source channels into channels 4 and 5; with 5 channels only 4
    for (int dstChannels : {6, 5}) {
      Buffer dst, src;
      Fill<float>(dst, -32, 48000, dstChannels, 10, std::vector<float>(dstChannels, 0.0f));
      Fill<float>(src, -32, 48000, 2, 10, {0.1f, 0.2f});
      EXPECT_EQ(AudioBufferMix(dst, src, 0, 1, 1, 0, 0, 2, 4), 10);
      EXPECT_FLOAT_EQ(At<float>(dst, 4, 0), 0.1f);
      if (dstChannels == 6) {
        EXPECT_FLOAT_EQ(At<float>(dst, 5, 0), 0.2f);
      }
      EXPECT_FLOAT_EQ(At<float>(dst, 0, 0), 0.0f);
    }
  }
  {  // lists: the source's channels arrive swapped; unknown channels absorb
    Buffer dst, src;
    Fill<float>(dst, -32, 48000, 2, 10, {0, 0});
    Fill<float>(src, -32, 48000, 2, 10, {0.1f, 0.2f});
    EXPECT_EQ(AudioBufferMixMapped(dst, src, 0, 1, 1, 0, 0, u"1 0 1", u"0 1 9"), 10);
    EXPECT_FLOAT_EQ(At<float>(dst, 0, 3), 0.2f);
    EXPECT_FLOAT_EQ(At<float>(dst, 1, 3), 0.1f);
  }
  {  // a float source into a 16-bit destination: converted first
    Buffer dst, src;
    Fill<int16_t>(dst, 16, 48000, 1, 10, {100});
    Fill<float>(src, -32, 48000, 1, 10, {0.5f});
    EXPECT_EQ(AudioBufferMix(dst, src, 0, 1, 1, 0, 0), 10);
    EXPECT_EQ(At<int16_t>(dst, 0, 9), 16484);
  }
}

TEST(AudioMix, Refusals) {
  Buffer a, b, off;
  Fill<int16_t>(a, 16, 48000, 1, 10, {5});
  Fill<int16_t>(b, 16, 44100, 1, 10, {7});
  EXPECT_EQ(AudioBufferMix(a, b, 0, 1, 1, 0, 0), -1);  // rates differ
  EXPECT_EQ(At<int16_t>(a, 0, 0), 5);
  EXPECT_EQ(AudioBufferMix(a, nullptr, 0, 1, 1, 0, 0), E_INVALIDARG);
  EXPECT_EQ(AudioBufferMix(a, a, 0, 1, 1, 0, 0), E_INVALIDARG);
  EXPECT_EQ(AudioBufferMixMapped(a, a, 0, 1, 1, 0, 0, u"", u""), E_INVALIDARG);
  const K_AUD_PROPS disabled{-1, 0, 0, 0};
  AudioBufferFormatChange(off, &disabled);
  EXPECT_EQ(AudioBufferMix(off, a, 0, 1, 1, 0, 0), 0);
}

TEST(AudioMix, MappedCopiesKeepEveryListedChannel) {
  KChannelsBuffer* src = new KChannelsBuffer;
  KChannelsBuffer* dst = new KChannelsBuffer;
  src->AddRef();
  dst->AddRef();
  src->Alloc(4, 2, false);
  std::memset(ChannelsBufferDataPtr(src, 0, 0), 1, 4);
  std::memset(ChannelsBufferDataPtr(src, 1, 0), 2, 4);
  // Source channels 0 and 1 sent to destination channels 3 and 0: the
  // destination gets four channels (not two, which would lose channel 3).
  ChannelsBufferCopyMapped(src, dst, u"0 1", u"3 0");
  ASSERT_EQ(dst->GetChannelsCount(), 4);
  EXPECT_EQ(ChannelsBufferDataPtr(dst, 3, 0)[0], 1);
  EXPECT_EQ(ChannelsBufferDataPtr(dst, 0, 0)[0], 2);
  EXPECT_EQ(ChannelsBufferDataPtr(dst, 1, 0)[0], 0);
  ChannelsBufferCopyMapped(src, dst, u"1", u"", 2);  // byte limit; all destination channels
  EXPECT_EQ(dst->ChannelBytes(), 2u);
  EXPECT_EQ(dst->GetChannelsCount(), 2);
  src->Release();
  dst->Release();
}

}  // namespace
