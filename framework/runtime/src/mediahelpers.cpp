// Small members of the media classes.
#include "runtime/mediahelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/autoobj.h"

int KeyTableCompare(const KeyNameEntry* a, const KeyNameEntry* b) {
  return std::memcmp(a->key, b->key, sizeof(GUID));  // unsigned bytes, lexicographic
}

OLECHAR* KeyNameSanitize(OLECHAR* text) {
  if (!text) return nullptr;
  for (OLECHAR* p = text; *p; ++p) {
    switch (*p) {
      case u'\\': case u'/': case u'?': case u'*': case u'|': case u'<': case u'>': case u'"': case u'\'': case u':':
        *p = u'_';
        break;
      default: break;
    }
  }
  return text;
}

bool FloatRect::PointIn(double x, double y, double* relativeX, double* relativeY) const {
  const double x0 = std::min(left, right), x1 = std::max(left, right);
  const double y0 = std::min(top, bottom), y1 = std::max(top, bottom);
  if (!(x >= x0 && x <= x1 && y >= y0 && y <= y1)) return false;
  if (relativeX) *relativeX = x1 > x0 ? (x - x0) / (x1 - x0) : 0.0;
  if (relativeY) *relativeY = y1 > y0 ? (y - y0) / (y1 - y0) : 0.0;
  return true;
}

bool AudioInterleave(int bytesPerSample, int channels, const BYTE* const* planes, size_t samples, BYTE* out) {
  if (bytesPerSample < 1 || bytesPerSample > 4 || channels <= 0 || !planes || !out) return false;
  const size_t width = static_cast<size_t>(bytesPerSample);
  const size_t n = static_cast<size_t>(channels);
  for (size_t j = 0; j < n; ++j) {
    const BYTE* src = planes[j];
    BYTE* dst = out + j * width;
    for (size_t i = 0; i < samples; ++i) std::memcpy(dst + i * n * width, src + i * width, width);
  }
  return true;
}

void TimeShiftByPeriods(K_TIME& time, LONGLONG n) {
  const LONGLONG d = time.rtEndTime - time.rtStartTime;
  time.rtStartTime += n * d;
  time.rtEndTime += n * d;
}

void TimeSnapToGrid(K_TIME& time, double period, LONGLONG base) {
  using caldre::runtime::detail::RoundHalfAway;
  if (!(period > 0)) return;
  const double index = std::trunc(static_cast<double>(time.rtStartTime - base) / period + 0.333);
  time.rtStartTime = RoundHalfAway(index * period) + base;
  time.rtEndTime = RoundHalfAway((index + 1) * period) + base;
}

void PackV210Step(const BYTE*& source, uint32_t*& target) {
  for (int k = 0; k < 4; ++k) {
    target[k] = static_cast<uint32_t>(source[3 * k]) << 2 | static_cast<uint32_t>(source[3 * k + 1]) << 12 |
                static_cast<uint32_t>(source[3 * k + 2]) << 22;
  }
  source += 12;
  target += 4;
}

bool AlphaScan(const BYTE* rows, ptrdiff_t stride, int width, int height, uint32_t threshold, uint32_t* minOut,
               uint32_t* maxOut) {
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (int y = 0; rows && y < height; ++y) {
    const BYTE* row = rows + y * stride;
    for (int x = 0; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, row + 4 * static_cast<size_t>(x), 4);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if ((lo >> 24) < threshold && hi > 0xFFFFFFu) return true;
    }
  }
  if (minOut) *minOut = lo;
  if (maxOut) *maxOut = hi;
  return false;
}

void AudioFramesStretch(const void* source, int64_t n, void* destination, int64_t m, int bytesPerFrame) {
  if (!source || !destination || n <= 0 || m <= 0 || bytesPerFrame <= 0) return;
  const auto* s = static_cast<const BYTE*>(source);
  auto* d = static_cast<BYTE*>(destination);
  const size_t f = static_cast<size_t>(bytesPerFrame);
  if (m < n) {
    for (int64_t i = 0; i < m; ++i) std::memmove(d + i * f, s + (i * n / m) * f, f);
    return;
  }
  // From the last frame down, so that an in-place stretch never overwrites
  // a frame it still needs.
  int64_t next = m;  // the start of the frame placed before
  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t at = m * j / n;
    std::memmove(d + at * f, s + j * f, f);
    if (next > at + 1) std::memset(d + (at + 1) * f, 0, static_cast<size_t>(next - at - 1) * f);
    next = at;
  }
}
