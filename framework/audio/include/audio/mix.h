// Mixing timed audio buffers: adding a range of channels, or the channels
// two channel lists name, of one KAudioBuffer2 into another with a start
// gain and a per-sample slope on each side (one call fades a source in
// while the mix fades out, as the composer's crossfades do every cycle);
// and copying the channels two lists name between channel buffers.
//
// Arithmetic: floats multiply by their gain ramps; 16-bit samples by a
// fixed-point factor g x 32767 / 32 (gains up to just under 32), shifted
// right by 10 with rounding and saturated, the sum saturated. Each side
// with unity gain and no slope is taken as it is. One pass over source and
// destination: the source is never changed and copied only when its
// sample size differs (into the destination's work channels, which are
// kept, so a steady mix allocates nothing).
//
// The mixes take no lock of their own; the buffers' accessors lock for
// their own run. Run them where nobody else changes either buffer.
#pragma once

#include <cstdint>

#include <windows.h>

#include "audio/audiobuffer.h"

// Mixes up to maxSamples (<= 0: no limit) of src into dst: channel count
// (< 1: all source channels) from firstSrc into firstDst on. A destination
// slope of -1 or less stands for minus the source slope (a crossfade). An
// empty destination takes the source's format and, with a source gain of
// exactly 1.0, a plain copy. Samples mixed (also when the source gain is 0
// or below and does not rise: nothing changes then); 0 for a switched-off destination; -1
// for different rates; E_INVALIDARG without a source or for one buffer on
// both sides. Destination channels outside the buffer are skipped.
int64_t AudioBufferMix(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain, double dstGain,
                       double srcSlope, double dstSlope, int channels = 0, int firstDst = 0, int firstSrc = 0);
inline int64_t AudioBufferMixRamp(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain,
                                  double dstGain, double srcSlope, double dstSlope, int channels = 0,
                                  int firstDst = 0, int firstSrc = 0) {
  return AudioBufferMix(dst, src, maxSamples, srcGain, dstGain, srcSlope, dstSlope, channels, firstDst, firstSrc);
}
// The same with channel lists: pairs in list order, as many as the shorter
// list has; a listed channel that does not exist reads silence and absorbs
// what is written to it.
int64_t AudioBufferMixMapped(KAudioBuffer2* dst, KAudioBuffer2* src, int64_t maxSamples, double srcGain,
                             double dstGain, double srcSlope, double dstSlope, const OLECHAR* srcList,
                             const OLECHAR* dstList);

// Copies source channel srcList[i] to destination channel dstList[i] (the
// unread bytes, cut to byteLimit when > 0). The destination is made anew
// with as many channels as the highest index of either list needs (at most
// 128), so no listed destination channel is lost.
void ChannelsBufferCopyMapped(KChannelsBuffer* src, KChannelsBuffer* dst, const OLECHAR* srcList,
                              const OLECHAR* dstList, int64_t byteLimit = 0);
