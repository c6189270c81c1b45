// The fixed-ratio polyphase resampler: a 64-tap Kaiser-windowed sinc
// (alpha 9.0) with its cut-off at 0.95 of the lower Nyquist frequency and
// a gain of 0.98, for any pair of rates.
//
// Time is exact: an output sample lies at input position pos + phase / L,
// where pos is a whole input index and phase counts 0 .. L-1 in steps of
// M = inRate / gcd and L = outRate / gcd, so block-wise runs give the same
// samples as one run, and the number of outputs follows the ratio without
// drift. Up to 1,024 phases each has its own row of taps; above that (odd
// pairs such as 48,000 -> 47,999) 1,024 rows are kept and each output's taps
// are interpolated linearly between two of them, so memory stays bounded.
//
// An output at position t reads the input from floor(t) - 31 to
// floor(t) + 32: callers keep 31 samples before the first position and may
// produce only while floor(t) + 32 lies inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ipps {

class PolyphaseFilter {
 public:
  static constexpr int kTaps = 64;
  static constexpr int kBefore = 31;  // input samples read before the position
  static constexpr int kAfter = 32;   // ... and after it
  static constexpr int kRowPhases = 1024;
  static constexpr double kRolloff = 0.95;
  static constexpr double kAlpha = 9.0;
  static constexpr double kGain = 0.98;

  // The filter of a rate pair, made once and shared while anyone holds it.
  // Null when a rate is not positive or both are equal (nothing to filter)
  // or the memory cannot be had.
  static std::shared_ptr<const PolyphaseFilter> Get(int inRate, int outRate);

  uint32_t InStep() const { return m_; }   // M
  uint32_t OutStep() const { return l_; }  // L
  bool Interpolated() const { return interpolated_; }
  // Bytes of taps held.
  size_t Bytes() const { return static_cast<size_t>(rows_) * kTaps * sizeof(float); }

  // The taps of output position frac = phase / L (interpolated filters: the
  // base row; DeltaRow gives the step to the next one).
  const float* Row(uint32_t index) const { return taps_.get() + static_cast<size_t>(index) * kTaps; }
  const float* DeltaRow(uint32_t index) const { return deltas_.get() + static_cast<size_t>(index) * kTaps; }

  // Internals shared with the construction; use Get.
  struct AlignedFree {
    void operator()(float* p) const;
  };
  PolyphaseFilter(uint32_t m, uint32_t l, double cutoff);
  bool Valid() const { return taps_ != nullptr; }

 private:
  uint32_t m_;
  uint32_t l_;
  bool interpolated_;
  uint32_t rows_ = 0;
  std::unique_ptr<float[], AlignedFree> taps_;
  std::unique_ptr<float[], AlignedFree> deltas_;
};

// Produces output samples while room lasts and the input reaches:
// x holds `available` input samples; *pos and *phase are the position of
// the next output and advance with every sample made. Returns the count.
// Each output is the dot product of its taps with the 64 input samples,
// summed in float in sixteen lanes (tap j in lane j mod 16, lanes reduced
// j + 8, then j + 4, j + 2, j + 1); interpolated filters add the fraction
// times the delta row's product. The 16-bit form rounds and saturates.
size_t Resample32f(const PolyphaseFilter& filter, const float* x, int64_t available, int64_t* pos, uint32_t* phase,
                   float* out, size_t room);
size_t Resample32fTo16s(const PolyphaseFilter& filter, const float* x, int64_t available, int64_t* pos,
                        uint32_t* phase, int16_t* out, size_t room);

// Outputs that a run over `available` samples from *pos / *phase would
// give with unlimited room.
size_t ResampleOutputsAvailable(const PolyphaseFilter& filter, int64_t available, int64_t pos, uint32_t phase);

}  // namespace ipps
