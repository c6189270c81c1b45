// The polyphase resampler: filter design, the shared filter cache and the
// per-output dot products.
#include "ipp/signal_resample.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <numbers>

#include "signal_rows.h"

namespace ipps {

using namespace detail;

namespace {

constexpr int kLanes = 16;

// Modified Bessel function of the first kind, order 0 (power series).
double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

float* AlignedFloats(size_t count) {
  void* p = nullptr;
  if (posix_memalign(&p, 64, count * sizeof(float)) != 0) return nullptr;
  return static_cast<float*>(p);
}

// One row of taps for the fractional position frac (0 <= frac <= 1),
// normalised to the filter's gain at DC.
void DesignRow(double frac, double cutoff, double* row) {
  const double half = PolyphaseFilter::kAfter;  // the window reaches 32 samples each way
  const double i0a = BesselI0(PolyphaseFilter::kAlpha);
  double sum = 0;
  for (int j = 0; j < PolyphaseFilter::kTaps; ++j) {
    const double tau = (j - PolyphaseFilter::kBefore) - frac;
    const double r = tau / half;
    const double w = r * r < 1.0 ? BesselI0(PolyphaseFilter::kAlpha * std::sqrt(1.0 - r * r)) / i0a : 0.0;
    const double t = 2.0 * cutoff * tau;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    row[j] = 2.0 * cutoff * sinc * w;
    sum += row[j];
  }
  for (int j = 0; j < PolyphaseFilter::kTaps; ++j) row[j] *= PolyphaseFilter::kGain / sum;
}

// ---------------------------------------------------------------------------
// Dot products of 64 taps in the sixteen-lane order
// ---------------------------------------------------------------------------

inline float Reduce16(const float l[kLanes]) {
  float t[8], u[4];
  for (int j = 0; j < 8; ++j) t[j] = l[j] + l[j + 8];
  for (int j = 0; j < 4; ++j) u[j] = t[j] + t[j + 4];
  const float v0 = u[0] + u[2], v1 = u[1] + u[3];
  return v0 + v1;
}
inline float Dot64C(const float* x, const float* h) {
  float l[kLanes] = {};
  for (int j = 0; j < PolyphaseFilter::kTaps; ++j) l[j % kLanes] = l[j % kLanes] + x[j] * h[j];
  return Reduce16(l);
}
inline float Dot64Sse2(const float* x, const float* h) {
  __m128 r[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (int j = 0; j < PolyphaseFilter::kTaps; j += 16)
    for (int q = 0; q < 4; ++q) r[q] = _mm_add_ps(r[q], _mm_mul_ps(_mm_loadu_ps(x + j + 4 * q), _mm_load_ps(h + j + 4 * q)));
  const __m128 u = _mm_add_ps(_mm_add_ps(r[0], r[2]), _mm_add_ps(r[1], r[3]));
  const __m128 v = _mm_add_ps(u, _mm_movehl_ps(u, u));
  return _mm_cvtss_f32(_mm_add_ss(v, _mm_shuffle_ps(v, v, 1)));
}
__attribute__((target("avx2"))) inline float Dot64Avx2(const float* x, const float* h) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
  for (int j = 0; j < PolyphaseFilter::kTaps; j += 16) {
    a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(x + j), _mm256_load_ps(h + j)));
    b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_loadu_ps(x + j + 8), _mm256_load_ps(h + j + 8)));
  }
  const __m256 t = _mm256_add_ps(a, b);
  const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  const __m128 v = _mm_add_ps(u, _mm_movehl_ps(u, u));
  return _mm_cvtss_f32(_mm_add_ss(v, _mm_shuffle_ps(v, v, 1)));
}

// The whole loop, written once and compiled for each level with that
// level's dot product inlined.
#define IPPS_RESAMPLE_LOOP(DOT)                                                                        \
  const uint64_t m = f.InStep(), l = f.OutStep();                                                      \
  int64_t p = *pos;                                                                                    \
  uint64_t ph = *phase;                                                                                \
  size_t made = 0;                                                                                     \
  const bool interpolated = f.Interpolated();                                                          \
  while (made < room && p + PolyphaseFilter::kAfter < available) {                                     \
    const float* w = x + p - PolyphaseFilter::kBefore;                                                 \
    float y;                                                                                           \
    if (!interpolated) {                                                                               \
      y = DOT(w, f.Row(static_cast<uint32_t>(ph)));                                                    \
    } else {                                                                                           \
      const uint64_t scaled = ph * PolyphaseFilter::kRowPhases;                                        \
      const uint32_t row = static_cast<uint32_t>(scaled / l);                                          \
      const float frac = static_cast<float>(static_cast<double>(scaled % l) / static_cast<double>(l)); \
      y = DOT(w, f.Row(row)) + frac * DOT(w, f.DeltaRow(row));                                         \
    }                                                                                                  \
    if constexpr (sizeof(Out) == 2) {                                                                  \
      out[made++] = SatRound16(y);                                                                     \
    } else {                                                                                           \
      out[made++] = y;                                                                                 \
    }                                                                                                  \
    ph += m;                                                                                           \
    p += static_cast<int64_t>(ph / l);                                                                 \
    ph %= l;                                                                                           \
  }                                                                                                    \
  *pos = p;                                                                                            \
  *phase = static_cast<uint32_t>(ph);                                                                  \
  return made

template <class Out>
size_t RunC(const PolyphaseFilter& f, const float* x, int64_t available, int64_t* pos, uint32_t* phase, Out* out,
            size_t room) {
  IPPS_RESAMPLE_LOOP(Dot64C);
}
template <class Out>
size_t RunSse2(const PolyphaseFilter& f, const float* x, int64_t available, int64_t* pos, uint32_t* phase, Out* out,
               size_t room) {
  IPPS_RESAMPLE_LOOP(Dot64Sse2);
}
template <class Out>
__attribute__((target("avx2"))) size_t RunAvx2(const PolyphaseFilter& f, const float* x, int64_t available,
                                               int64_t* pos, uint32_t* phase, Out* out, size_t room) {
  IPPS_RESAMPLE_LOOP(Dot64Avx2);
}

template <class Out>
size_t RunAtLevel(const PolyphaseFilter& f, const float* x, int64_t available, int64_t* pos, uint32_t* phase, Out* out,
                  size_t room) {
  switch (::ipp::SimdLevel()) {
    case ::ipp::Simd::AVX2: return RunAvx2<Out>(f, x, available, pos, phase, out, room);
    case ::ipp::Simd::SSE2: return RunSse2<Out>(f, x, available, pos, phase, out, room);
    default: return RunC<Out>(f, x, available, pos, phase, out, room);
  }
}

}  // namespace

void PolyphaseFilter::AlignedFree::operator()(float* p) const { std::free(p); }

PolyphaseFilter::PolyphaseFilter(uint32_t m, uint32_t l, double cutoff)
    : m_(m), l_(l), interpolated_(l > static_cast<uint32_t>(kRowPhases)) {
  const uint32_t phases = interpolated_ ? static_cast<uint32_t>(kRowPhases) : l;
  const uint32_t rows = interpolated_ ? phases + 1 : phases;  // the base rows reach frac = 1
  double row[kTaps], next[kTaps];
  taps_.reset(AlignedFloats(static_cast<size_t>(rows) * kTaps));
  if (!taps_) return;
  if (interpolated_) {
    deltas_.reset(AlignedFloats(static_cast<size_t>(phases) * kTaps));
    if (!deltas_) {
      taps_.reset();
      return;
    }
  }
  for (uint32_t i = 0; i < rows; ++i) {
    DesignRow(static_cast<double>(i) / phases, cutoff, row);
    for (int j = 0; j < kTaps; ++j) taps_[static_cast<size_t>(i) * kTaps + j] = static_cast<float>(row[j]);
    if (interpolated_ && i < phases) {
      DesignRow(static_cast<double>(i + 1) / phases, cutoff, next);
      for (int j = 0; j < kTaps; ++j)
        deltas_[static_cast<size_t>(i) * kTaps + j] = static_cast<float>(next[j] - row[j]);
    }
  }
  rows_ = interpolated_ ? rows + phases : rows;
}

std::shared_ptr<const PolyphaseFilter> PolyphaseFilter::Get(int inRate, int outRate) {
  if (inRate <= 0 || outRate <= 0 || inRate == outRate) return nullptr;
  static std::mutex lock;
  static auto* cache = new std::map<std::pair<int, int>, std::weak_ptr<const PolyphaseFilter>>;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = (*cache)[{inRate, outRate}];
  if (auto held = slot.lock()) return held;
  const int g = std::gcd(inRate, outRate);
  const double cutoff = 0.5 * kRolloff * std::min(inRate, outRate) / inRate;
  std::shared_ptr<PolyphaseFilter> made(new (std::nothrow) PolyphaseFilter(
      static_cast<uint32_t>(inRate / g), static_cast<uint32_t>(outRate / g), cutoff));
  if (!made || !made->Valid()) return nullptr;
  slot = made;
  return made;
}

size_t Resample32f(const PolyphaseFilter& filter, const float* x, int64_t available, int64_t* pos, uint32_t* phase,
                   float* out, size_t room) {
  return RunAtLevel<float>(filter, x, available, pos, phase, out, room);
}

size_t Resample32fTo16s(const PolyphaseFilter& filter, const float* x, int64_t available, int64_t* pos,
                        uint32_t* phase, int16_t* out, size_t room) {
  return RunAtLevel<int16_t>(filter, x, available, pos, phase, out, room);
}

size_t ResampleOutputsAvailable(const PolyphaseFilter& filter, int64_t available, int64_t pos, uint32_t phase) {
  const int64_t last = available - PolyphaseFilter::kAfter - 1 - pos;  // largest whole step allowed
  if (last < 0) return 0;
  const unsigned __int128 l = filter.OutStep(), m = filter.InStep();
  const unsigned __int128 limit = (static_cast<unsigned __int128>(last) + 1) * l - phase;
  return static_cast<size_t>((limit + m - 1) / m);
}

}  // namespace ipps
