// Which vector instructions the primitives use.
//
// Every primitive of this library has a scalar reference row and, where it
// pays, SSE2 and AVX2 rows. The level is chosen once per process, the first
// time anything asks (IppInitOnce or SimdLevel), from what the processor
// has; the environment variable CALDRE_SIMD ("c", "sse2" or "avx2") caps it,
// so tests and benchmarks can run each level on one machine. A primitive
// picks its row from SimdLevel() once (a function-local static or a table
// filled on first use), never per pixel or per sample.
//
// Adding a primitive:
//   1. Write the scalar row first; it is the reference the others are tested
//      against, bit for bit.
//   2. Write the vector rows with __attribute__((target("sse2"))) /
//      __attribute__((target("avx2"))) in the same file; the build flags stay
//      the baseline x86-64 ones.
//   3. Choose the row through SimdLevel(); test every level in
//      SimdLevelsAvailable() against the scalar row, at widths around the
//      vector sizes and with misaligned starts.
#pragma once

#include <xmmintrin.h>

#include <vector>

namespace ipp {

enum class Simd { C = 0, SSE2 = 1, AVX2 = 2 };

// The level in use by this process (fixed after the first call).
Simd SimdLevel();

// Every level this processor can run, lowest first (always contains C).
// Tests run each row at every level through ScopedSimdLevel.
std::vector<Simd> SimdLevelsAvailable();

// "c", "sse2", "avx2".
const char* SimdName(Simd level);

// Selects the processor-specific code once per process, under a process-wide
// lock; later calls do nothing. Image and signal entries call it before their
// work, as the callers of the image library expect.
void IppInitOnce();

// For tests and benchmarks only: runs the primitives at `level` (at most
// what the processor has) while it lives. Primitives that cache their choice
// must read SimdLevel() on each call of their entry instead, or offer a
// level-taking form; see image and signal headers.
class ScopedSimdLevel {
 public:
  explicit ScopedSimdLevel(Simd level);
  ~ScopedSimdLevel();
  ScopedSimdLevel(const ScopedSimdLevel&) = delete;
  ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

 private:
  Simd saved_;
};

// Flushes subnormal floats to zero while it lives: results (FTZ) and
// operands (DAZ) of every float instruction on this thread, scalar rows
// included; the thread's mode is restored at the end of the scope. Paths
// whose values fade toward zero (gains and meters of audio) use it, since
// arithmetic on subnormals runs many times slower; values below the
// smallest normal float (about -758 dB of full scale) are silence there.
class ScopedFlushDenormals {
 public:
  static constexpr unsigned kBits = 0x8040;  // FTZ (bit 15) and DAZ (bit 6)
  ScopedFlushDenormals() : saved_(_mm_getcsr()) {
    if ((saved_ & kBits) != kBits) _mm_setcsr(saved_ | kBits);
  }
  ~ScopedFlushDenormals() {
    if ((saved_ & kBits) != kBits) _mm_setcsr(saved_);
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  unsigned saved_;
};

}  // namespace ipp
