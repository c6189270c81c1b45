// Mixes of timed audio buffers.
#include "audio/mix.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <ipp/signal.h>

namespace {

constexpr double kFactorScale = 32767.0 / 32.0;  // 16-bit gain units
constexpr int kFactorShift = 10;

bool Unity(double gain, double slope) { return gain == 1.0 && slope == 0.0; }
// A source at gain 0 or below is skipped (nothing changes), unless it fades
// in during the block: a crossfade that starts from silence still runs.
bool SourceHeard(double gain, double slope) { return gain > 0 || slope > 0; }

// Adds n samples of `count` channel pairs.
void MixChannels(BYTE** s, BYTE** d, int count, int64_t n, bool rep16, double sg, double ss, double dg, double ds,
                 const bool* skip) {
  const ipps::GainRamp srcRamp16{sg * kFactorScale, ss * kFactorScale}, dstRamp16{dg * kFactorScale, ds * kFactorScale};
  const ipps::GainRamp srcRamp{sg, ss}, dstRamp{dg, ds};
  const bool srcUnity = Unity(sg, ss), dstUnity = Unity(dg, ds);
  for (int i = 0; i < count; ++i) {
    if ((skip && skip[i]) || !s[i] || !d[i]) continue;
    if (rep16) {
      ipps::MixGain16s(reinterpret_cast<const int16_t*>(s[i]), reinterpret_cast<int16_t*>(d[i]), static_cast<size_t>(n),
                       srcUnity ? nullptr : &srcRamp16, dstUnity ? nullptr : &dstRamp16, kFactorShift);
    } else {
      ipps::MixGain32f(reinterpret_cast<const float*>(s[i]), reinterpret_cast<float*>(d[i]), static_cast<size_t>(n),
                       srcUnity ? nullptr : &srcRamp, dstUnity ? nullptr : &dstRamp);
    }
  }
}

// The source's channels in the destination's sample size: the source
// itself, or a converted copy in the destination's work channels.
KChannelsBuffer* WorkSource(KAudioBuffer2* dst, KAudioBuffer2* src) {
  const bool dst16 = dst->format.nBitsPerSample == 16, src16 = src->format.nBitsPerSample == 16;
  if (dst16 == src16) return &src->channels;
  if (src16) ChannelsBuffer16To32f(&src->channels, &dst->work);
  else ChannelsBuffer32fTo16(&src->channels, &dst->work);
  return &dst->work;
}

// Gives an empty destination the source's format and n samples; true when
// the call is done (a plain copy).
template <class Copy>
bool FirstFill(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain, int64_t* n, Copy copy) {
  if (AudioBufferIsReady(dst)) return false;
  *n = AudioBufferSamplesGet(src);
  if (maxSamples > 0) *n = std::min(*n, maxSamples);
  AudioBufferFormatInit(dst, &src->format, *n);
  if (srcGain != 1.0) return false;
  copy(AudioBufferChannelBytes(src, *n));
  // The destination's format follows the channels the copy made.
  K_AUD_PROPS f = dst->format;
  const int made = dst->channels.GetChannelsCount();
  if (made > 0 && made <= 32) f.nChannels = made;
  AudioBufferFormatInit(dst, &f, *n);
  return true;
}

// The part both mixes share: checks, the first fill (with `copy`), the
// rate test and the sample count. True when the mix goes on with *n
// samples and *work the source channels in the destination's sample size;
// false with *result the answer.
template <class Copy>
bool Prepare(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain, double srcSlope, Copy copy,
             int64_t* n, KChannelsBuffer** work, int64_t* result) {
  *n = 0;
  if (!src || !dst || src == dst) return *result = E_INVALIDARG, false;
  if (AudioPropsIsDisabled(&dst->format) || !AudPropsCheck(&src->format, true)) return *result = 0, false;
  if (FirstFill(dst, src, maxSamples, srcGain, n, copy)) return *result = *n, false;
  if (src->format.nSamplesPerSec != dst->format.nSamplesPerSec) return *result = -1, false;
  *n = std::min(AudioBufferSamplesGet(src), AudioBufferSamplesGet(dst));
  if (maxSamples > 0) *n = std::min(*n, maxSamples);
  *result = *n;
  if (!SourceHeard(srcGain, srcSlope) || *n < 1) return false;
  *work = WorkSource(dst, src);
  return true;
}

}  // namespace

int64_t AudioBufferMix(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain, double dstGain,
                       double srcSlope, double dstSlope, int channels, int firstDst, int firstSrc) {
  int64_t n, result;
  KChannelsBuffer* work = nullptr;
  const auto copy = [&](int64_t bytes) {
    ChannelsBufferCopyRange(&src->channels, &dst->channels, channels, firstSrc, firstDst, bytes);
  };
  if (!Prepare(dst, src, maxSamples, srcGain, srcSlope, copy, &n, &work, &result)) return result;
  int count = channels >= 1 ? channels : work->GetChannelsCount();
  count = std::min(count, KChannelsBuffer::kMaxChannels);
  if (dstSlope <= -1.0) dstSlope = -srcSlope;
  const int dstChannels = dst->channels.GetChannelsCount();
  bool skip[KChannelsBuffer::kMaxChannels];
  for (int i = 0; i < count; ++i) skip[i] = firstDst + i < 0 || firstDst + i >= dstChannels;
  BYTE* s[KChannelsBuffer::kMaxChannels];
  BYTE* d[KChannelsBuffer::kMaxChannels];
  std::copy_n(ChannelsBufferPtrTable(work, 0, firstSrc, count), count, s);
  std::copy_n(AudioBufferPtrTable(dst, 0, firstDst, count), count, d);
  MixChannels(s, d, count, n, dst->format.nBitsPerSample == 16, srcGain, srcSlope, dstGain, dstSlope, skip);
  return n;
}

int64_t AudioBufferMixMapped(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain,
                             double dstGain, double srcSlope, double dstSlope, const OLECHAR* srcList,
                             const OLECHAR* dstList) {
  int64_t n, result;
  KChannelsBuffer* work = nullptr;
  const auto copy = [&](int64_t bytes) {
    ChannelsBufferCopyMapped(&src->channels, &dst->channels, srcList, dstList, bytes);
  };
  if (!Prepare(dst, src, maxSamples, srcGain, srcSlope, copy, &n, &work, &result)) return result;
  if (dstSlope <= -1.0) dstSlope = -srcSlope;
  int srcCount = 0, dstCount = 0;
  BYTE** st = ChannelsBufferPtrsByList(work, srcList, &srcCount, 0);
  if (!st) return n;
  BYTE* s[KChannelsBuffer::kMaxChannels];
  std::copy_n(st, srcCount, s);
  BYTE** dt = AudioBufferPtrsByList(dst, dstList, &dstCount, 0);
  if (!dt) return n;
  const int count = std::min(srcCount, dstCount);
  BYTE* d[KChannelsBuffer::kMaxChannels];
  std::copy_n(dt, count, d);
  MixChannels(s, d, count, n, dst->format.nBitsPerSample == 16, srcGain, srcSlope, dstGain, dstSlope, nullptr);
  return n;
}

void ChannelsBufferCopyMapped(KChannelsBuffer* src, KChannelsBuffer* dst, const OLECHAR* srcList,
                              const OLECHAR* dstList, int64_t byteLimit) {
  if (!src || !dst || src == dst) return;
  CritSecGuard guard(src->Section());
  std::vector<int> from, to;
  int highestFrom = 0, highestTo = 0;
  if (ChannelListParse(src->GetChannelsCount(), srcList, from, &highestFrom) <= 0) return;
  int64_t bytes = src->ChannelBytes();
  if (byteLimit > 0 && byteLimit < bytes) bytes = byteLimit;
  // Sized by both lists: the destination list parsed against the source's
  // span first, so that channels it names above it are made too.
  ChannelListParse(highestFrom + 1, dstList, to, &highestTo);
  const int channels = std::min(std::max(highestFrom, highestTo), KChannelsBuffer::kMaxChannels - 1) + 1;
  if (FAILED(dst->Alloc(bytes, channels, true))) return;
  ChannelListParse(dst->GetChannelsCount(), dstList, to);
  const size_t pairs = std::min(from.size(), to.size());
  for (size_t i = 0; i < pairs; ++i) {
    BYTE* s = ChannelsBufferDataPtr(src, from[i], 0);
    BYTE* d = ChannelsBufferDataPtr(dst, to[i], 0);
    if (s && d && bytes > 0) std::memcpy(d, s, static_cast<size_t>(bytes));
  }
}
