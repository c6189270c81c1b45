#include "ipp/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ipp {

namespace {

Simd Detect() {
  __builtin_cpu_init();
  Simd have = Simd::C;
  if (__builtin_cpu_supports("sse2")) have = Simd::SSE2;
  if (__builtin_cpu_supports("avx2")) have = Simd::AVX2;
  if (const char* cap = std::getenv("CALDRE_SIMD")) {
    Simd want = have;
    if (std::strcmp(cap, "c") == 0) want = Simd::C;
    else if (std::strcmp(cap, "sse2") == 0) want = Simd::SSE2;
    else if (std::strcmp(cap, "avx2") == 0) want = Simd::AVX2;
    if (want < have) have = want;
  }
  return have;
}

Simd Hardware() {
  static const Simd level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Simd::AVX2;
    if (__builtin_cpu_supports("sse2")) return Simd::SSE2;
    return Simd::C;
  }();
  return level;
}

std::once_flag g_once;
std::atomic<int> g_level{-1};

}  // namespace

void IppInitOnce() {
  std::call_once(g_once, [] { g_level.store(static_cast<int>(Detect()), std::memory_order_release); });
}

Simd SimdLevel() {
  int v = g_level.load(std::memory_order_acquire);
  if (v < 0) {
    IppInitOnce();
    v = g_level.load(std::memory_order_acquire);
  }
  return static_cast<Simd>(v);
}

std::vector<Simd> SimdLevelsAvailable() {
  std::vector<Simd> out{Simd::C};
  if (Hardware() >= Simd::SSE2) out.push_back(Simd::SSE2);
  if (Hardware() >= Simd::AVX2) out.push_back(Simd::AVX2);
  return out;
}

const char* SimdName(Simd level) {
  switch (level) {
    case Simd::C: return "c";
    case Simd::SSE2: return "sse2";
    case Simd::AVX2: return "avx2";
  }
  return "?";
}

ScopedSimdLevel::ScopedSimdLevel(Simd level) : saved_(SimdLevel()) {
  if (level > Hardware()) level = Hardware();
  g_level.store(static_cast<int>(level), std::memory_order_release);
}

ScopedSimdLevel::~ScopedSimdLevel() { g_level.store(static_cast<int>(saved_), std::memory_order_release); }

}  // namespace ipp
