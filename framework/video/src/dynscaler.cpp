// The dynamic vertical scaler.
#include "video/dynscaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/jobs.h"
#include "video/rows.h"

namespace video {

namespace {
int32_t RoundAway(double v) { return static_cast<int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }
}  // namespace

double DynTapWeight(double d, double t, double r) {
  if (t != 0) return std::exp(-d * d * t) * r;
  return r > std::fabs(d) ? r - std::fabs(d) : 0;
}

void DynTapTableFree(DynTapTable* t) { *t = DynTapTable{}; }

void DynTapTableAlloc(DynTapTable* t, int32_t rows, int32_t taps) {
  DynTapTableFree(t);
  t->rows = rows;
  t->taps = taps;
  const size_t n = static_cast<size_t>(rows) * taps;
  t->indices.assign(n, -1);
  t->weights.assign(n, 0.0);
  t->rowSum.assign(static_cast<size_t>(rows), 0.0);
}

void WeightTableSet(DynTapTable* t, int32_t row, int32_t column, double weight) {
  if (row < 0 || row >= t->rows || column < 0 || column >= t->taps) return;
  t->weights[static_cast<size_t>(row) * t->taps + column] = weight;
  t->rowSum[static_cast<size_t>(row)] += weight;
}

void DynTapTableQuantize(DynTapTable* t) {
  const size_t n = static_cast<size_t>(t->rows) * t->taps;
  t->weights8.assign(n, 0);
  t->sum8.assign(static_cast<size_t>(t->rows), 0);
  t->used.assign(static_cast<size_t>(t->rows), 0);
  for (int32_t r = 0; r < t->rows; ++r) {
    int32_t* idx = &t->indices[static_cast<size_t>(r) * t->taps];
    uint8_t* w8 = &t->weights8[static_cast<size_t>(r) * t->taps];
    const double* w = &t->weights[static_cast<size_t>(r) * t->taps];
    uint32_t& sum = t->sum8[static_cast<size_t>(r)];
    const double rowSum = t->rowSum[static_cast<size_t>(r)];
    for (int32_t j = 0; j < t->taps; ++j) {
      if (idx[j] == -1 || !(rowSum > 0) || sum >= 255) {
        idx[j] = j ? idx[j - 1] : (idx[0] >= 0 ? idx[0] : 0);
        w8[j] = 0;
        continue;
      }
      int32_t q = RoundAway(w[j] / rowSum * 255);
      q = std::clamp(q, 0, 255);
      sum += static_cast<uint32_t>(q);
      if (sum > 255) {
        q -= static_cast<int32_t>(sum - 255);
        sum = 255;
      }
      w8[j] = static_cast<uint8_t>(q);
      t->used[static_cast<size_t>(r)] = static_cast<uint32_t>(j + 1);
    }
    if (sum > 0 && sum < 255) {
      w8[0] = static_cast<uint8_t>(w8[0] + (255 - sum));
      sum = 255;
    }
  }
}

void DynScalerReset(DynScaler* s) {
  std::lock_guard<std::recursive_mutex> guard(s->lock);
  DynTapTableFree(&s->table[0]);
  DynTapTableFree(&s->table[1]);
  s->sourceRows = s->destinationRows = 0;
  s->mode = -1;
  s->width = 0;
}

HRESULT Init_Dyn(DynScaler* s, int32_t S, int32_t D, int32_t mode, int32_t taps, double width) {
  if (!s || S <= 0 || D <= 0) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> guard(s->lock);
  if (S == s->sourceRows && D == s->destinationRows && mode == s->mode && width == s->width) return S_FALSE;
  DynScalerReset(s);
  taps = std::max(taps, 1);
  const int32_t g = mode == 0 ? 2 : 1, h = mode == 3 ? 1 : 2;
  const int32_t n = D / g + 1;
  DynTapTableAlloc(&s->table[0], n, taps);
  DynTapTableAlloc(&s->table[1], n, taps);
  const double m = std::fabs(static_cast<double>(S) / D);
  const double o = (g == 1 && h == 2) ? 2 : 1;
  double r, t;
  if (width > 0) {
    double sigma = m <= 1 ? m * width * 1.5 : m * width / 1.2;
    if (g == 1 || h == 1) sigma /= 2;
    r = 1 / (sigma * std::sqrt(2 * 3.14159265358979323846));
    t = 1 / (2 * sigma * sigma);
  } else {
    r = h;
    t = 0;
  }
  // The last usable row of table 0 (even rows when fields are apart).
  const int32_t last0 = h == 1 ? S - 1 : (S - 1) / 2 * 2;
  for (int32_t i = 0; i < n; ++i) {
    const double c0 = i * g * m, c1 = (g * (i + 1) - 1) * m;
    const int32_t p0 = RoundAway(c0), p1 = RoundAway(c1);
    const int32_t dir0 = c0 < p0 ? 1 : -1, dir1 = c1 < p1 ? 1 : -1;
    int32_t filled0 = 0, filled1 = 0;
    int32_t* idx0 = &s->table[0].indices[static_cast<size_t>(i) * taps];
    int32_t* idx1 = &s->table[1].indices[static_cast<size_t>(i) * taps];
    for (int32_t k = 0; k <= 2 * taps * h; ++k) {
      const int32_t off = (k % 2 == 0) ? k / 2 : -(k + 1) / 2;
      const int32_t a = p0 + off * dir0;
      if (filled0 < taps && a >= 0 && a <= last0 && a % h == 0) {
        idx0[filled0] = a;
        WeightTableSet(&s->table[0], i, filled0, DynTapWeight((a - c0) * o, t, r));
        ++filled0;
      }
      if (h > 1) {
        const int32_t b = p1 + off * dir1;
        if (filled1 < taps && b > 0 && b <= S - 1 && b % 2 == 1) {
          idx1[filled1] = b;
          WeightTableSet(&s->table[1], i, filled1, DynTapWeight((b - c1) * o, t, r));
          ++filled1;
        }
      }
      if (filled0 == taps && (h == 1 || filled1 == taps)) break;
    }
  }
  DynTapTableQuantize(&s->table[0]);
  DynTapTableQuantize(&s->table[1]);
  s->sourceRows = S, s->destinationRows = D, s->mode = mode, s->width = width;
  return S_OK;
}

HRESULT Scale_Dyn(DynScaler* s, const uint8_t* source, uint8_t* destination, int32_t sourceRows, int32_t destinationRows,
                  int32_t rowBytes, int32_t sourceStride, int32_t destinationStride, double width, int32_t flags) {
  if (!s || !source || !destination) return E_INVALIDARG;
  const int32_t A = std::abs(sourceRows), B = std::abs(destinationRows);
  if (A == 0 || B == 0 || rowBytes <= 0) return E_INVALIDARG;
  const int32_t mode = flags & 3;
  const int32_t g = mode == 0 ? 2 : 1, h = mode == 3 ? 1 : 2;
  // Rows are mixed in whole bytes; the rounding up of the designed vector
  // rows is not needed (the mixes finish every row).
  int32_t baseTaps = B < A ? std::max(5, static_cast<int32_t>(A * 1.5 / B + 1)) : 4;
  if ((mode == 1 || mode == 2) && A != B) width *= 1.5;
  if (A == B) width *= 0.75;
  int32_t taps;
  if (width == 0) taps = 2;
  else if (width < 0) taps = 1;
  else if (B / g == A / h) taps = 1;
  else taps = std::clamp(RoundAway(baseTaps * width), 3, 12);
  std::lock_guard<std::recursive_mutex> guard(s->lock);
  Init_Dyn(s, A, B, mode, taps, width);
  const uint8_t* src = source;
  uint8_t* dst = destination;
  int64_t ss = sourceStride, ds = destinationStride;
  if (sourceRows < 0) src += ss * (A - 1), ss = -ss;
  if (destinationRows < 0) dst += ds * (B - 1), ds = -ds;
  uint8_t* const dst0 = dst;
  int32_t first = 0, last = s->destinationRows - 1;
  if (flags & 0x20) {
    dst += ds;
    last = B - 2;
  } else if (flags & 0x40) {
    dst -= ds;
    first = 1;
  }
  const int32_t swap = (flags & 0x10) ? 1 : 0;
  auto rowsJob = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i <= to; ++i) {
      const DynTapTable* t;
      int32_t row;
      if (mode == 0) {
        t = &s->table[(i + swap) % 2];
        row = i / 2;
      } else {
        t = &s->table[mode == 2 ? 1 : 0];
        row = i;
      }
      if (row >= t->rows) row = t->rows - 1;
      const size_t at = static_cast<size_t>(row) * t->taps;
      const int32_t n = std::max<int32_t>(1, static_cast<int32_t>(t->used[static_cast<size_t>(row)]));
      PlaneMixN(n, dst + ds * i, src, &t->indices[at], static_cast<uint32_t>(rowBytes), &t->weights8[at],
                static_cast<int32_t>(ss));
    }
  };
  const int32_t half = (last - first) / 2;
  RunJobs(2, [&](int job) -> HRESULT {
    if (job == 1) rowsJob(first, first + half - 1);
    else rowsJob(first + half, last);
    return S_OK;
  });
  if ((flags & 0x20) && B > 1) std::memcpy(dst0, dst, static_cast<size_t>(rowBytes));
  if ((flags & 0x40) && last >= first) std::memcpy(dst + ds * (last + 1), dst + ds * last, static_cast<size_t>(rowBytes));
  return S_OK;
}

}  // namespace video
