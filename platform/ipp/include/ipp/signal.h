// Signal primitives of the audio path: sample conversions, splitting
// interleaved streams into channels and joining them back, saturating
// arithmetic, gain ramps and mixes, dot products, maxima and short FIR
// filters.
//
// Every function has a scalar reference row and vector rows (cpu.h); each
// call reads SimdLevel() once and runs that row. The rows give the same
// bits: where the order of additions matters (float and double sums) the
// reference adds in the lanes the vector rows use, as written beside each
// function.
//
// Conventions:
// - n counts samples of one channel; `frames` counts interleaved sample
//   frames (one sample of every channel).
// - Rounding to an integer is to nearest with ties to even (the processor's
//   default mode) unless a function says otherwise; results are saturated to
//   the target type. A NaN becomes 0 (silence).
// - A shift s with rounding means (x + 2^(s-1)) >> s, arithmetic, for s > 0.
// - In-place forms (suffix _I) read and write one buffer; other forms take
//   non-overlapping buffers unless they say so.
// - Full scale: 16-bit 2^15, 24-bit 2^23, 32-bit 2^31 map to 1.0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipps {

// ---------------------------------------------------------------------------
// Contiguous conversions
// ---------------------------------------------------------------------------

// x / 2^15.
void Convert16sTo32f(const int16_t* src, float* dst, size_t n);
// x * 2^15, rounded, saturated.
void Convert32fTo16s(const float* src, int16_t* dst, size_t n);
// x / 2^31 (the conversion to float rounds to 24 significant bits). src and
// dst may be the same buffer.
void Convert32sTo32f(const int32_t* src, float* dst, size_t n);
// x * 2^31, rounded, saturated. src and dst may be the same buffer.
void Convert32fTo32s(const float* src, int32_t* dst, size_t n);

// ---------------------------------------------------------------------------
// Interleaved <-> planar. dst[c] / src[c] is channel c's block.
// ---------------------------------------------------------------------------

// Plain copies of 16-bit and 32-bit words (integers or floats alike).
void Deinterleave16(const int16_t* src, int channels, size_t frames, int16_t* const* dst);
void Interleave16(const int16_t* const* src, int channels, size_t frames, int16_t* dst);
void Deinterleave32(const void* src, int channels, size_t frames, void* const* dst);
void Interleave32(const void* const* src, int channels, size_t frames, void* dst);

// One channel of a stream into its block, as the splits above and below
// give that channel: 16-bit and 32-bit words copied, packed 24-bit / 2^23.
// A channel outside 0 .. channels - 1 writes nothing. (A strided read of one
// element per frame: these have the scalar row only.)
void PickChannel16(const int16_t* src, int channels, int channel, size_t frames, int16_t* dst);
void PickChannel32(const void* src, int channels, int channel, size_t frames, void* dst);
void PickChannelScaled24sTo32f(const uint8_t* src, int channels, int channel, size_t frames, float* dst);

// Scaled splits of a stream into float channels: 16-bit / 2^15; packed
// little-endian 24-bit (3 bytes) / 2^23; 32-bit / 2^31.
void SplitScaled16sTo32f(const int16_t* src, int channels, size_t frames, float* const* dst);
void SplitScaled24sTo32f(const uint8_t* src, int channels, size_t frames, float* const* dst);
void SplitScaled32sTo32f(const int32_t* src, int channels, size_t frames, float* const* dst);
// ...and into 16-bit channels: float * 2^15 rounded; 24-bit and 32-bit
// samples shifted right by 8 and 16 with rounding; all saturated.
void SplitScaled32fTo16s(const float* src, int channels, size_t frames, int16_t* const* dst);
void Split24sTo16s(const uint8_t* src, int channels, size_t frames, int16_t* const* dst);
void Split32sTo16s(const int32_t* src, int channels, size_t frames, int16_t* const* dst);

// Joins of float channels into a stream: * 2^15, * 2^23 (packed 3 bytes),
// * 2^31, each rounded and saturated.
void JoinScaled32fTo16s(const float* const* src, int channels, size_t frames, int16_t* dst);
void JoinScaled32fTo24s(const float* const* src, int channels, size_t frames, uint8_t* dst);
void JoinScaled32fTo32s(const float* const* src, int channels, size_t frames, int32_t* dst);
// ...and of 16-bit channels: / 2^15 as float; shifted left by 8 into packed
// 24-bit and by 16 into 32-bit samples.
void JoinScaled16sTo32f(const int16_t* const* src, int channels, size_t frames, float* dst);
void Join16sTo24s(const int16_t* const* src, int channels, size_t frames, uint8_t* dst);
void Join16sTo32s(const int16_t* const* src, int channels, size_t frames, int32_t* dst);

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

// srcDst += src: 16-bit and 32-bit saturating, float plain.
void AddSat16s_I(const int16_t* src, int16_t* srcDst, size_t n);
void AddSat32s_I(const int32_t* src, int32_t* srcDst, size_t n);
void Add32f_I(const float* src, float* srcDst, size_t n);

// srcDst = (srcDst * factor) >> shift with rounding, saturated; shift 0..16.
void MulC16s_ISfs(int16_t factor, int16_t* srcDst, size_t n, int shift);
// srcDst *= factor.
void MulC32f_I(float factor, float* srcDst, size_t n);
// dst = src * gain computed in double, rounded and saturated: any gain, no
// wrap of a fixed-point factor. src and dst may be the same buffer.
void MulCWide16s(const int16_t* src, double gain, int16_t* dst, size_t n);
void MulCWide32s(const int32_t* src, double gain, int32_t* dst, size_t n);

// Ramps: element k is offset + slope * k computed in float (offset and
// slope taken as floats, k exact up to 2^24; the product rounded, then the
// sum); 16-bit rounded half away from zero and saturated.
void VectorSlope16s(int16_t* dst, size_t n, double offset, double slope);
void VectorSlope32f(float* dst, size_t n, double offset, double slope);

// Multiplies by a ramp without storing it: element k is multiplied by
// VectorSlope's element k (16-bit: then shifted right by `shift` with
// rounding and saturated, shift 0..16).
void MulRamp16s_ISfs(int16_t* srcDst, size_t n, double offset, double slope, int shift);
void MulRamp32f_I(float* srcDst, size_t n, double offset, double slope);

// A gain ramp of one side of a mix: the factor of sample k is offset +
// slope * k (16-bit: in fixed-point units, as VectorSlope16s).
struct GainRamp {
  double offset = 1.0;
  double slope = 0.0;
};

// dst = S(src) + D(dst) in one pass, where a side with a ramp is multiplied
// by it and a null side is taken as it is. 16-bit: each side's product is
// shifted right by `shift` with rounding and saturated, the sum saturated.
// Float: products in float, the sum in float.
void MixGain16s(const int16_t* src, int16_t* dst, size_t n, const GainRamp* srcRamp, const GainRamp* dstRamp,
                int shift);
void MixGain32f(const float* src, float* dst, size_t n, const GainRamp* srcRamp, const GainRamp* dstRamp);

// ---------------------------------------------------------------------------
// Measurement
// ---------------------------------------------------------------------------

// Sum of a[k] * b[k]: exact in 64-bit integers.
int64_t DotProd16s64s(const int16_t* a, const int16_t* b, size_t n);
// Sum of a[k] * b[k] with each product exact in double. Order: eight lanes,
// lane j adding the products of k = j (mod 8) in increasing k; then
// t[j] = lane[j] + lane[j + 4], u[j] = t[j] + t[j + 2], result u[0] + u[1].
double DotProd32f64f(const float* a, const float* b, size_t n);
// Largest |x| (|-32768| counts as 32767); 0 for n = 0. NaN is skipped.
int16_t MaxAbs16s(const int16_t* x, size_t n);
float MaxAbs32f(const float* x, size_t n);

// Mean and sample standard deviation (n - 1 in the denominator; 0 for
// fewer than two values) of n doubles; both 0 for n = 0. Sums run in four
// lanes (lane j the values k = j (mod 4) in increasing k), then
// (lane0 + lane2) + (lane1 + lane3); the deviation is a second pass over the
// squared distances from the mean. Either out-pointer may be null.
void MeanStdDev64f(const double* x, size_t n, double* mean, double* stdDev);
// Smallest and largest of n doubles (both 0 for n = 0).
void MinMax64f(const double* x, size_t n, double* min, double* max);

// Low-pass FIR taps, windowed sinc with a rectangular window: tap k of
// `count` is 2 fc sinc(2 fc (k - (count - 1) / 2)), normalised to a sum of
// 1 (unit gain at DC). cutoff fc in cycles per sample.
void FirLowpassRectDesign(double cutoff, int count, double* taps);
// y[i] = sum over k of taps[k] * x[i - k] with x before the block taken as
// silence (no delay line), summed in float in increasing k. 16-bit: rounded
// and saturated. count 1..16.
void FirNoHistory32f(const float* src, float* dst, size_t n, const float* taps, int count);
void FirNoHistory16s(const int16_t* src, int16_t* dst, size_t n, const float* taps, int count);

// The level meter's pass in one: the sum of squares of x, the 5-tap FIR
// without a delay line (as FirNoHistory*), the sum of squares of its output
// and its largest magnitude (as MaxAbs*); the same results as those calls
// one after another, without storing the filtered block.
void MeterLevels16s(const int16_t* x, size_t n, const float* taps5, int64_t* sumSquares,
                    int64_t* sumSquaresFiltered, int16_t* maxFiltered);
void MeterLevels32f(const float* x, size_t n, const float* taps5, double* sumSquares, double* sumSquaresFiltered,
                    float* maxFiltered);

// ---------------------------------------------------------------------------
// Single-frequency transform (Goertzel)
// ---------------------------------------------------------------------------

struct Complex16s {
  int16_t re;
  int16_t im;
};

// The DFT bin of a block at one frequency: sum over k of x[k] e^(-2 pi i f k),
// f the relative frequency (cycles per sample) in [0, 1). Computed by the
// Goertzel recurrence in double over sixteen interleaved lanes (lane j takes
// x[j], x[j + 16], ... at 16 f; the block padded with zeros to whole groups
// of sixteen), the lanes then turned to the bin and summed in order j = 0..15
// in double; the vector rows run the same lanes. False (and 0) for a null
// block or result, n < 1, or f outside [0, 1) (NaN included).
bool Goertz16s(const int16_t* src, size_t n, float relFreq, double* re, double* im);
// The same bin scaled by 2^-scaleFactor, rounded to nearest even and
// saturated to 16 bits per part; every refusal gives {0, 0} and false.
bool Goertz16s_Sfs(const int16_t* src, size_t n, Complex16s* out, float relFreq, int scaleFactor);

}  // namespace ipps
