// Frames of the transition tests: solid test streams with their audio, and
// the crossfade and audio-weight formulas the mixed frames are checked by.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <atlbase.h>

#include <gtest/gtest.h>

#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <typelib/frames.h>

namespace transitiontest {

constexpr int16_t kFromLevel = 1000, kToLevel = 3000;
constexpr uint8_t kFromValue = 40, kToValue = 200;

struct Stream {
  K_AV_PROPS av{};
  LONGLONG period = 0;
  int samples = 0;
  Stream(double rate, eKXCC fcc = eKXCC_RGB32, int w = 64, int h = -36) {
    av.vidProps.fccType = fcc;
    av.vidProps.nWidth = w;
    av.vidProps.nHeight = h;
    av.vidProps.nRowBytes = VideoRowBytes(fcc, w);
    av.vidProps.dblRate = rate;
    av.vidProps.eInterlace = eKI_Progressive;
    av.vidProps.nAspectX = 16;
    av.vidProps.nAspectY = 9;
    av.audProps.nChannels = 2;
    av.audProps.nSamplesPerSec = 48000;
    av.audProps.nBitsPerSample = 16;
    period = LONGLONG(std::llround(1e7 / rate));
    samples = int(std::llround(48000 / rate));
  }
  // Frame `index`: every video byte `value`, every sample `level`.
  CComPtr<IKXFrame> Frame(int index, uint8_t value, int16_t level, eKFrameFlags flags = eKFrameFlags(0)) const {
    std::vector<int16_t> audio(size_t(samples) * 2, level);
    CComPtr<IKXFrame> f;
    EXPECT_EQ(KXFactoryGet()->KXFrameCreateFromMem(&av, nullptr, samples, reinterpret_cast<const BYTE*>(audio.data()),
                                                   &f, nullptr),
              S_OK);
    INT cb = 0;
    BYTE* bytes = nullptr;
    f->KXVideoGetBytes(&cb, &bytes);
    std::memset(bytes, value, size_t(cb));
    if (av.vidProps.fccType == eKXCC_ARGB32)
      for (INT i = 3; i < cb; i += 4) bytes[i] = 255;
    K_TIME t{};
    t.rtStartTime = index * period;
    t.rtEndTime = (index + 1) * period;
    t.eFFlags = flags;
    f->KXTimeSet(&t);
    return f;
  }
};

// RGB32 crossfade byte: the outgoing picture over the incoming one at 1 - p.
inline int Crossfade(int to, int from, double p) {
  const int f = int(std::lround(128 * (1 - p))), g = 128 - f;
  return std::min(255, ((to * g + 64) >> 7) + ((from * f + 64) >> 7));
}

// The audio weight of sample k of n between a ramp's start and end.
inline double Weight(double start, double end, int k, int n) { return start + k * (end - start) / (n + 1); }

}  // namespace transitiontest
