// Audio format records.
#include "runtime/mediaformat.h"

#include "runtime/autoobj.h"

bool AudioPropsIsDisabled(const K_AUD_PROPS* props) { return props && props->nChannels < 0; }

bool AudPropsIsValid(const K_AUD_PROPS* props) {
  if (AudioPropsIsDisabled(props)) return true;
  if (!props) return false;
  const INT32 bits = props->nBitsPerSample;
  return props->nChannels >= 1 && props->nChannels <= 32 && props->nSamplesPerSec > 800 &&
         (bits == 16 || bits == 20 || bits == 24 || bits == 32 || bits == -32);
}

bool AudPropsCheck(const K_AUD_PROPS* props, bool strict) {
  if (strict) return AudPropsIsValid(props) && !AudioPropsIsDisabled(props);
  return props && (props->nChannels > 0 || props->nSamplesPerSec > 0 || props->nBitsPerSample != 0);
}

// The wanted format with its unset fields taken from the defaults:
// - no wanted format: the defaults (zeros when there are none);
// - defaults not strictly valid, or the wanted format disabled: the wanted
//   format unchanged;
// - else a channel count of 0 takes the defaults'; a negative count clears
//   rate, bits and track-split bits; otherwise a rate <= 0 and bits of 0
//   take the defaults', and track-split bits of 0 too when both channel
//   counts are equal.
K_AUD_PROPS AudPropsMerge(const K_AUD_PROPS* wanted, const K_AUD_PROPS* defaults) {
  const K_AUD_PROPS d = defaults ? *defaults : K_AUD_PROPS{};
  if (!wanted) return d;
  if (!AudPropsCheck(defaults, true) || AudioPropsIsDisabled(wanted)) return *wanted;
  K_AUD_PROPS r = *wanted;
  if (r.nChannels == 0) r.nChannels = d.nChannels;
  if (r.nChannels < 0) {
    r.nSamplesPerSec = 0;
    r.nBitsPerSample = 0;
    r.nTrackSplitBits = 0;
    return r;
  }
  if (r.nSamplesPerSec <= 0) r.nSamplesPerSec = d.nSamplesPerSec;
  if (r.nBitsPerSample == 0) r.nBitsPerSample = d.nBitsPerSample;
  if (r.nTrackSplitBits == 0 && r.nChannels == d.nChannels) r.nTrackSplitBits = d.nTrackSplitBits;
  return r;
}

double AudioSamplesToSeconds(const K_AUD_PROPS* props, int64_t samples) {
  if (!AudPropsCheck(props, true) || props->nSamplesPerSec <= 0) return 0;
  return static_cast<double>(samples) / props->nSamplesPerSec;
}

int64_t TimeToSampleCount(int64_t time, const WAVEFORMATEX* format, bool roundUp) {
  if (!format || format->nSamplesPerSec == 0) return 0;
  constexpr int64_t kUnit = 10000000;
  const int64_t rate = format->nSamplesPerSec;
  return time / kUnit * rate + ((time % kUnit) * rate + (roundUp ? kUnit - 1 : 0)) / kUnit;
}

int64_t AudioTimeToSamples(const K_AUD_PROPS* props, int64_t duration) {
  if (!AudPropsCheck(props, true)) return 0;
  return caldre::runtime::detail::RoundHalfAway(static_cast<double>(props->nSamplesPerSec) *
                                                static_cast<double>(duration) / 10000000.0);
}

int64_t AudioTimeToBytes(const K_AUD_PROPS* props, int64_t duration) {
  const int64_t samples = AudioTimeToSamples(props, duration);
  if (samples == 0) return 0;
  const int bits = props->nBitsPerSample < 0 ? -props->nBitsPerSample : props->nBitsPerSample;
  return samples * ((bits + 7) / 8) * props->nChannels;
}
