// The level meters.
#include "audio/meters.h"

#include <atlbase.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <type_traits>

#include <ipp/cpu.h>
#include <ipp/signal.h>

#include "audio/audioformat.h"
#include "typelib/frames.h"

namespace {

constexpr double kTimeConstant = 0.3;  // seconds

template <class T>
constexpr double FullScale() {
  return sizeof(T) == 2 ? 32767.0 : 1.0;
}

float PowerDb(double sumSquares, int count, double fullScale) {
  return static_cast<float>(10.0 * std::log10(2.0 * sumSquares / (count * fullScale * fullScale)));
}

template <class T>
double SumSquares(const T* x, int n) {
  if constexpr (sizeof(T) == 2) {
    return static_cast<double>(ipps::DotProd16s64s(x, x, static_cast<size_t>(n)));
  } else {
    return ipps::DotProd32f64f(x, x, static_cast<size_t>(n));
  }
}

int16_t GainFactor256(double gain) {
  const double v = std::clamp(gain * 256.0, -32768.0, 32767.0);
  return static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
}

}  // namespace

template <class T>
int IPPMeter<T>::Measure(const void* samples, int count, int rate, float* rms, float* vu, float* peak) {
  if (count <= 0) {
    const float silence = -std::numeric_limits<float>::infinity();
    if (rms) *rms = silence;
    if (vu) *vu = silence;
    if (peak) *peak = silence;
    return 0;
  }
  if (!samples) return kMeterStatusNullPointer;
  const T* x = static_cast<const T*>(samples);
  constexpr double kFull = FullScale<T>();
  // Float blocks at the end of a fade hold subnormals: read as silence.
  [[maybe_unused]] std::conditional_t<sizeof(T) == 4, ipp::ScopedFlushDenormals, int> flush{};
  if (!vu && !peak) {
    if (rms) *rms = PowerDb(SumSquares(x, count), count, kFull);
    return 0;
  }
  if (rate != rate_) {
    double taps[5];
    ipps::FirLowpassRectDesign(1.0 / (2.0 * std::numbers::pi * rate * kTimeConstant), 5, taps);
    for (int k = 0; k < 5; ++k) taps_[k] = static_cast<float>(taps[k]);
    rate_ = rate;
  }
  // One pass: the filtered block is not stored.
  double sx, sy, m;
  if constexpr (sizeof(T) == 2) {
    int64_t a, b;
    int16_t top;
    ipps::MeterLevels16s(x, static_cast<size_t>(count), taps_, &a, &b, &top);
    sx = static_cast<double>(a), sy = static_cast<double>(b), m = top;
  } else {
    float top;
    ipps::MeterLevels32f(x, static_cast<size_t>(count), taps_, &sx, &sy, &top);
    m = top;
  }
  if (rms) *rms = PowerDb(sx, count, kFull);
  if (vu) *vu = PowerDb(sy, count, kFull);
  if (peak) *peak = static_cast<float>(20.0 * std::log10(m / kFull));
  return 0;
}

template <class T>
int IPPMeter<T>::ApplyGain(void* samples, int count, double* gain, double step) {
  if (!gain || count <= 0) return 0;
  if (!samples) return kMeterStatusNullPointer;
  T* x = static_cast<T*>(samples);
  const size_t n = static_cast<size_t>(count);
  // A fade toward silence makes subnormal products: they become 0.
  [[maybe_unused]] std::conditional_t<sizeof(T) == 4, ipp::ScopedFlushDenormals, int> flush{};
  if (step == 0.0) {
    if (*gain == 1.0) return 0;
    if constexpr (sizeof(T) == 2) ipps::MulC16s_ISfs(GainFactor256(*gain), x, n, 8);
    else ipps::MulC32f_I(static_cast<float>(*gain), x, n);
    return 0;
  }
  if constexpr (sizeof(T) == 2) ipps::MulRamp16s_ISfs(x, n, *gain * 256.0, step * 256.0, 8);
  else ipps::MulRamp32f_I(x, n, *gain, step);
  *gain += step * count;
  return 0;
}

template <class T>
int IPPMeter<T>::GainAndMeasure(void* samples, int count, int rate, double* gain, double step, float* rms, float* vu,
                                float* peak) {
  ApplyGain(samples, count, gain, step);
  return Measure(samples, count, rate, rms, vu, peak);
}

template <class T>
void IPPMeter<T>::Reset() {
  rate_ = 0;
  for (float& t : taps_) t = 0;
}

template class IPPMeter<int16_t>;
template class IPPMeter<float>;

int MeterSlotMeasure(MeterSlot& slot, const K_AUD_PROPS* props, void* samples, int count, double* gain, double step,
                     float* rms, float* vu, float* peak) {
  if (!props) return kMeterStatusNullPointer;
  const bool isFloat = props->nBitsPerSample != 16;
  if (!slot.meter || slot.isFloat != isFloat) {
    slot.meter.reset();
    if (isFloat) slot.meter = std::make_unique<IPPMeter32f>();
    else slot.meter = std::make_unique<IPPMeter16s>();
    slot.isFloat = isFloat;
  }
  return slot.meter->GainAndMeasure(samples, count, props->nSamplesPerSec, gain, step, rms, vu, peak);
}

namespace {

// A thread's planes for the measure: kept and grown up to 2^20 samples of
// all channels; a larger block is made for the call alone (in `once`).
template <class T>
struct ScratchPlanes {
  std::unique_ptr<T[]> block;
  size_t size = 0;
  T* Get(size_t count, std::unique_ptr<T[]>& once) {
    if (count > (size_t{1} << 20)) {
      once.reset(new T[count]);
      return once.get();
    }
    if (size < count) {
      block.reset(new T[count]);
      size = count;
    }
    return block.get();
  }
};

}  // namespace

void AudioLevelsMeasure(const BYTE* interleaved, const K_AUD_PROPS& props, int64_t samples, K_AUDIO_LOUDNESS* out) {
  if (!out) return;
  const bool usable = AudPropsCheck(&props, true) && interleaved && samples > 0 && samples <= INT32_MAX;
  const int channels = usable ? props.nChannels : 0;
  for (int c = channels; c < 32; ++c) out->arrRMS[c] = out->arrVUMeter[c] = out->arrVUPeaks[c] = kLevelSilenceDb;
  out->nValidChannels = channels;
  if (!usable) return;
  // The channels in the meters' sample types, in the thread's scratch
  // planes (grown, never cleared: every sample is written before it is read).
  thread_local ScratchPlanes<int16_t> scratch16;
  thread_local ScratchPlanes<float> scratchF;
  thread_local IPPMeter16s meter16;
  thread_local IPPMeter32f meterF;
  const size_t n = static_cast<size_t>(samples);
  const bool is16 = props.nBitsPerSample == 16;
  void* planes[32];
  // A block beyond what the thread keeps lives until the channels are measured.
  std::unique_ptr<int16_t[]> once16;
  std::unique_ptr<float[]> onceF;
  if (is16) {
    int16_t* block16 = scratch16.Get(n * channels, once16);
    for (int c = 0; c < channels; ++c) planes[c] = block16 + c * n;
    ipps::Deinterleave16(reinterpret_cast<const int16_t*>(interleaved), channels, n,
                         reinterpret_cast<int16_t* const*>(planes));
  } else {
    float* blockF = scratchF.Get(n * channels, onceF);
    for (int c = 0; c < channels; ++c) planes[c] = blockF + c * n;
    auto* const* fp = reinterpret_cast<float* const*>(planes);
    switch (props.nBitsPerSample) {
      case 20:
      case 24: ipps::SplitScaled24sTo32f(interleaved, channels, n, fp); break;
      case 32: ipps::SplitScaled32sTo32f(reinterpret_cast<const int32_t*>(interleaved), channels, n, fp); break;
      default: ipps::Deinterleave32(interleaved, channels, n, planes); break;
    }
  }
  for (int c = 0; c < channels; ++c) {
    float rms, vu, peak;
    IPPMeterBase& meter = is16 ? static_cast<IPPMeterBase&>(meter16) : static_cast<IPPMeterBase&>(meterF);
    meter.Measure(planes[c], static_cast<int>(n), props.nSamplesPerSec, &rms, &vu, &peak);
    out->arrRMS[c] = LevelClampDb(rms);
    out->arrVUMeter[c] = LevelClampDb(vu);
    out->arrVUPeaks[c] = LevelClampDb(peak);
  }
}

HRESULT FrameLevelsRecalc(IUnknown* frame, bool recalc) {
  CComQIPtr<IKXFrame> f(frame);
  if (!f) return S_FALSE;
  CComBSTR list;
  if (recalc) list = u"recalc_vu_meters";
  return f->KXAudioGain(list, 0.0, 0.0);
}
