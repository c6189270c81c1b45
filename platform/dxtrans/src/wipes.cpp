// The wipes: each output pixel is A's, B's, or (fade, gradient) a weighted
// sum of both; the weight of B never falls as the progress grows, and is 0
// everywhere at 0 and 1 everywhere at 1.
#include "dxtrans/wipes.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace dxtrans {
namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool Same(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t' || s.front() == u'"' || s.front() == u'\'')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'"' || s.back() == u'\'')) {
    s.remove_suffix(1);
  }
  return s;
}

// The index of a word in a list, or -1.
int WordIndex(std::u16string_view text, std::initializer_list<const char16_t*> words) {
  int i = 0;
  for (const char16_t* w : words) {
    if (Same(Trim(text), w)) return i;
    ++i;
  }
  return -1;
}

bool Number(std::u16string_view text, double* out) {
  text = Trim(text);
  if (text.empty() || text.size() > 64) return false;
  std::string narrow;
  for (char16_t c : text) {
    if (c > 127) return false;
    narrow.push_back(char(c));
  }
  char* end = nullptr;
  const double v = std::strtod(narrow.c_str(), &end);
  if (end == narrow.c_str() || *end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

constexpr const char16_t* kNames[kWipeCount] = {u"fade",   u"barn",       u"blinds",   u"inset",     u"gradientwipe",
                                                u"radialwipe", u"slide", u"stretch",  u"spiral",    u"zigzag",
                                                u"pixelate",   u"randombars", u"strips"};

// ---------------------------------------------------------------------------
// Pixel moves
// ---------------------------------------------------------------------------
inline void CopyPixels(uint8_t* out, const uint8_t* from, int count) { std::memcpy(out, from, size_t(count) * 4); }

#if defined(__x86_64__)
// The AVX2 rows of Blend: 32 bytes at a time; the count done.
__attribute__((target("avx2"))) int BlendAvx2(uint8_t* out, const uint8_t* a, const uint8_t* b, int n, int f) {
  const __m256i va = _mm256_set1_epi16(short(256 - f)), vb = _mm256_set1_epi16(short(f));
  const __m256i half = _mm256_set1_epi16(128), zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), va),
                                  _mm256_mullo_epi16(_mm256_unpacklo_epi8(y, zero), vb));
    __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(x, zero), va),
                                  _mm256_mullo_epi16(_mm256_unpackhi_epi8(y, zero), vb));
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, half), 8);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, half), 8);
    // The unpacks and the pack work per 128-bit lane alike: the order holds.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// out = (a (256 - f) + b f + 128) >> 8 over n bytes; f 0 gives a, 256 b.
void Blend(uint8_t* out, const uint8_t* a, const uint8_t* b, int n, int f) {
  if (f <= 0) {
    if (out != a) std::memmove(out, a, size_t(n));
    return;
  }
  if (f >= 256) {
    if (out != b) std::memmove(out, b, size_t(n));
    return;
  }
  const uint16_t fa = uint16_t(256 - f), fb = uint16_t(f);
  int i = 0;
#if defined(__SSE2__)
  if (f == 128) {
    // Half and half: (a + b + 1) >> 1, the same value.
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_avg_epu8(x, y));
    }
  }
#if defined(__x86_64__)
  if (i == 0 && HasAvx2()) i = BlendAvx2(out, a, b, n, f);
#endif
  // Sixteen bytes at a time in 16-bit lanes: a * fa + b * fb + 128 < 65536.
  const __m128i va = _mm_set1_epi16(short(fa)), vb = _mm_set1_epi16(short(fb)), half = _mm_set1_epi16(128);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(x, zero), va),
                               _mm_mullo_epi16(_mm_unpacklo_epi8(y, zero), vb));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(x, zero), va),
                               _mm_mullo_epi16(_mm_unpackhi_epi8(y, zero), vb));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) out[i] = uint8_t((a[i] * fa + b[i] * fb + 128) >> 8);
}

int Weight256(double w) { return int(std::lround(std::clamp(w, 0.0, 1.0) * 256.0)); }

struct Pictures {
  const uint8_t* a;
  int as;
  const uint8_t* b;
  int bs;
  uint8_t* out;
  int os;
  int w, h;
  const uint8_t* A(int y) const { return a + size_t(y) * as; }
  const uint8_t* B(int y) const { return b + size_t(y) * bs; }
  uint8_t* O(int y) const { return out + size_t(y) * os; }
};

// Row y from B on [x0, x1) and A elsewhere.
void RowSpan(const Pictures& p, int y, int x0, int x1) {
  x0 = std::clamp(x0, 0, p.w), x1 = std::clamp(x1, x0, p.w);
  uint8_t* o = p.O(y);
  if (x0 > 0) CopyPixels(o, p.A(y), x0);
  if (x1 > x0) CopyPixels(o + size_t(x0) * 4, p.B(y) + size_t(x0) * 4, x1 - x0);
  if (p.w > x1) CopyPixels(o + size_t(x1) * 4, p.A(y) + size_t(x1) * 4, p.w - x1);
}

// The first pixel whose centre (i + 0.5) / n is at or past u.
int CentreFrom(double u, int n) { return std::clamp(int(std::ceil(u * n - 0.5)), 0, n); }

// Pixels whose centres lie in [u0, u1).
void CentreRange(double u0, double u1, int n, int* i0, int* i1) {
  *i0 = CentreFrom(u0, n);
  *i1 = std::max(*i0, CentreFrom(u1, n));
}

// ---------------------------------------------------------------------------
// The wipes
// ---------------------------------------------------------------------------
void Fade(const Pictures& p, const WipeParams& q, double t) {
  const double o = q.overlap;
  const double w = o <= 0.0 ? (t >= 0.5 ? 1.0 : 0.0) : std::clamp((t - (1.0 - o) / 2.0) / o, 0.0, 1.0);
  const int f = Weight256(w);
  for (int y = 0; y < p.h; ++y) Blend(p.O(y), p.A(y), p.B(y), p.w * 4, f);
}

void Barn(const Pictures& p, const WipeParams& q, double t) {
  // "out": B in the centred band of width t; "in": A in one of 1 - t.
  const double band = q.motionIn ? 1.0 - t : t;
  const int n = q.horizontal ? p.h : p.w;
  // The pixels whose centres lie within band / 2 of the middle.
  int i0 = 0;
  while (i0 < n && !(std::fabs((i0 + 0.5) / n - 0.5) < band / 2.0)) ++i0;
  int i1 = i0;
  while (i1 < n && std::fabs((i1 + 0.5) / n - 0.5) < band / 2.0) ++i1;
  for (int y = 0; y < p.h; ++y) {
    if (!q.horizontal) {
      if (q.motionIn) {
        // B outside [i0, i1).
        uint8_t* o = p.O(y);
        CopyPixels(o, p.B(y), i0);
        CopyPixels(o + size_t(i0) * 4, p.A(y) + size_t(i0) * 4, i1 - i0);
        CopyPixels(o + size_t(i1) * 4, p.B(y) + size_t(i1) * 4, p.w - i1);
      } else {
        RowSpan(p, y, i0, i1);
      }
    } else {
      const bool inside = y >= i0 && y < i1;
      CopyPixels(p.O(y), inside != q.motionIn ? p.B(y) : p.A(y), p.w);
    }
  }
}

void Blinds(const Pictures& p, const WipeParams& q, double t) {
  const int n = q.bands;
  const bool across = q.direction >= 2;  // left, right: bands side by side
  auto showsB = [&](double c) {
    const double local = c * n - std::floor(c * n);
    switch (q.direction) {
      case 0: return local < t;          // down: from each band's top
      case 1: return 1.0 - local <= t;   // up: from its bottom
      case 3: return local < t;          // right: from its left
      default: return 1.0 - local <= t;  // left: from its right
    }
  };
  if (!across) {
    for (int y = 0; y < p.h; ++y) CopyPixels(p.O(y), showsB((y + 0.5) / p.h) ? p.B(y) : p.A(y), p.w);
    return;
  }
  std::vector<uint8_t> mask(size_t(p.w));
  for (int x = 0; x < p.w; ++x) mask[size_t(x)] = showsB((x + 0.5) / p.w);
  for (int y = 0; y < p.h; ++y) {
    uint8_t* o = p.O(y);
    int x = 0;
    while (x < p.w) {
      int e = x;
      while (e < p.w && mask[size_t(e)] == mask[size_t(x)]) ++e;
      CopyPixels(o + size_t(x) * 4, (mask[size_t(x)] ? p.B(y) : p.A(y)) + size_t(x) * 4, e - x);
      x = e;
    }
  }
}

void Inset(const Pictures& p, double t) {
  const int x1 = CentreFrom(t, p.w), y1 = CentreFrom(t, p.h);
  for (int y = 0; y < p.h; ++y) RowSpan(p, y, 0, y < y1 ? x1 : 0);
}

void Gradient(const Pictures& p, const WipeParams& q, double t) {
  const double g = q.gradientSize;
  auto weight = [&](double c) {
    if (q.reverse) c = 1.0 - c;
    if (g <= 0.0) return c < t ? 256 : 0;
    return Weight256((t * (1.0 + g) - c) / g);
  };
  if (q.down) {
    for (int y = 0; y < p.h; ++y) Blend(p.O(y), p.A(y), p.B(y), p.w * 4, weight((y + 0.5) / p.h));
    return;
  }
  std::vector<int> f(size_t(p.w));
  for (int x = 0; x < p.w; ++x) f[size_t(x)] = weight((x + 0.5) / p.w);
  for (int y = 0; y < p.h; ++y) {
    uint8_t* o = p.O(y);
    const uint8_t* a = p.A(y);
    const uint8_t* b = p.B(y);
    for (int x = 0; x < p.w; ++x) Blend(o + size_t(x) * 4, a + size_t(x) * 4, b + size_t(x) * 4, 4, f[size_t(x)]);
  }
}

template <class Pred>
void PerPixel(const Pictures& p, Pred showsB) {
  for (int y = 0; y < p.h; ++y) {
    uint8_t* o = p.O(y);
    const uint8_t* a = p.A(y);
    const uint8_t* b = p.B(y);
    for (int x = 0; x < p.w; ++x) std::memcpy(o + size_t(x) * 4, (showsB(x, y) ? b : a) + size_t(x) * 4, 4);
  }
}

void Radial(const Pictures& p, const WipeParams& q, double t) {
  constexpr double kDeg = 180.0 / 3.14159265358979323846;
  PerPixel(p, [&](int x, int y) {
    if (q.radialStyle == 2) {
      // About the top-left corner, from the top edge down.
      const double phi = std::atan2(y + 0.5, x + 0.5) * kDeg;
      return phi < 90.0 * t;
    }
    const double dx = x + 0.5 - p.w / 2.0, dy = y + 0.5 - p.h / 2.0;
    double angle = std::atan2(dx, -dy) * kDeg;  // clockwise from 12 o'clock, -180 ... 180
    if (q.radialStyle == 1) return std::fabs(angle) < 180.0 * t;
    if (angle < 0) angle += 360.0;
    return angle < 360.0 * t;
  });
}

void Slide(const Pictures& p, const WipeParams& q, double t) {
  const int W = p.w;
  const int s = std::clamp(int(std::lround(t * W)), 0, W);
  for (int y = 0; y < p.h; ++y) {
    const int band = std::min(q.bands - 1, int((y + 0.5) / p.h * q.bands));
    const bool mirrored = band % 2 == 1;
    uint8_t* o = p.O(y);
    const uint8_t* a = p.A(y);
    const uint8_t* b = p.B(y);
    auto put = [&](int x0, const uint8_t* from, int fx, int n) {
      if (n > 0) CopyPixels(o + size_t(x0) * 4, from + size_t(fx) * 4, n);
    };
    if (!mirrored) {
      switch (q.slideStyle) {
        case 0:  // hide: A leaves leftwards over B
          put(0, a, s, W - s), put(W - s, b, W - s, s);
          break;
        case 1:  // push: B pushes A out
          put(0, a, s, W - s), put(W - s, b, 0, s);
          break;
        default:  // swap: B enters from the right over A
          put(0, a, 0, W - s), put(W - s, b, 0, s);
          break;
      }
    } else {
      switch (q.slideStyle) {
        case 0: put(0, b, 0, s), put(s, a, 0, W - s); break;
        case 1: put(0, b, W - s, s), put(s, a, 0, W - s); break;
        default: put(0, b, W - s, s), put(s, a, s, W - s); break;
      }
    }
  }
}

void Stretch(const Pictures& p, const WipeParams& q, double t) {
  const int W = p.w;
  const int s = std::clamp(int(std::lround(t * W)), 0, W);
  const int x0 = q.stretchStyle == 0 ? (W - s) / 2 : 0;
  // Source columns of the scaled pictures, nearest to the pixel centres.
  std::vector<int> bx(size_t(std::max(s, 1))), ax(size_t(std::max(W - s, 1)));
  for (int i = 0; i < s; ++i) bx[size_t(i)] = std::min(W - 1, int((i + 0.5) * W / s));
  for (int i = 0; i < W - s; ++i) ax[size_t(i)] = std::min(W - 1, int((i + 0.5) * W / (W - s)));
  for (int y = 0; y < p.h; ++y) {
    uint8_t* o = p.O(y);
    const uint8_t* a = p.A(y);
    const uint8_t* b = p.B(y);
    for (int x = 0; x < W; ++x) {
      const uint8_t* from;
      if (x >= x0 && x < x0 + s) {
        from = b + size_t(bx[size_t(x - x0)]) * 4;
      } else if (q.stretchStyle == 2) {
        from = a + size_t(ax[size_t(x - s)]) * 4;  // A squeezed into the rest
      } else {
        from = a + size_t(x) * 4;
      }
      std::memcpy(o + size_t(x) * 4, from, 4);
    }
  }
}

// The order of the cells: a clockwise spiral inwards from the top left, or
// rows with every second one reversed.
std::vector<int> CellOrder(int gx, int gy, bool spiral) {
  std::vector<int> rank(size_t(gx) * gy, 0);
  if (!spiral) {
    for (int cy = 0; cy < gy; ++cy)
      for (int cx = 0; cx < gx; ++cx) rank[size_t(cy) * gx + cx] = cy * gx + (cy % 2 ? gx - 1 - cx : cx);
    return rank;
  }
  int left = 0, top = 0, right = gx - 1, bottom = gy - 1, k = 0;
  while (left <= right && top <= bottom) {
    for (int x = left; x <= right; ++x) rank[size_t(top) * gx + x] = k++;
    for (int y = top + 1; y <= bottom; ++y) rank[size_t(y) * gx + right] = k++;
    if (top < bottom)
      for (int x = right - 1; x >= left; --x) rank[size_t(bottom) * gx + x] = k++;
    if (left < right)
      for (int y = bottom - 1; y > top; --y) rank[size_t(y) * gx + left] = k++;
    ++left, ++top, --right, --bottom;
  }
  return rank;
}

void Cells(const Pictures& p, const WipeParams& q, double t, bool spiral) {
  const int gx = q.gridX, gy = q.gridY;
  const std::vector<int> rank = CellOrder(gx, gy, spiral);
  const double n = double(gx) * gy;
  std::vector<int> column(size_t(p.w));
  for (int x = 0; x < p.w; ++x) column[size_t(x)] = std::min(gx - 1, int((x + 0.5) * gx / p.w));
  PerPixel(p, [&](int x, int y) {
    const int cy = std::min(gy - 1, int((y + 0.5) * gy / p.h));
    return rank[size_t(cy) * gx + column[size_t(x)]] + 1 <= t * n + 1e-9;
  });
}

void Pixelate(const Pictures& p, const WipeParams& q, double t) {
  const int m = q.maxSquare;
  const bool first = t < 0.5;
  const int size = first ? 1 + int(std::lround(2.0 * t * (m - 1))) : 1 + int(std::lround((2.0 - 2.0 * t) * (m - 1)));
  const uint8_t* src = first ? p.a : p.b;
  const int ss = first ? p.as : p.bs;
  for (int y0 = 0; y0 < p.h; y0 += size) {
    const int y1 = std::min(p.h, y0 + size);
    for (int x0 = 0; x0 < p.w; x0 += size) {
      const int x1 = std::min(p.w, x0 + size);
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          for (int c = 0; c < 4; ++c) sum[c] += src[size_t(y) * ss + size_t(x) * 4 + c];
      const uint32_t n = uint32_t(y1 - y0) * uint32_t(x1 - x0);
      uint8_t avg[4];
      for (int c = 0; c < 4; ++c) avg[c] = uint8_t((sum[c] + n / 2) / n);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) std::memcpy(p.O(y) + size_t(x) * 4, avg, 4);
    }
  }
}

void RandomBars(const Pictures& p, const WipeParams& q, double t) {
  const int n = q.horizontal ? p.h : p.w;
  // A seeded order: the same lines come first at every run.
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[size_t(i)] = i;
  std::mt19937 random(0x5EEDBA25u);
  for (int i = n - 1; i > 0; --i) std::swap(order[size_t(i)], order[size_t(random() % uint32_t(i + 1))]);
  std::vector<uint8_t> showsB(size_t(n), 0);
  const int count = std::clamp(int(std::floor(t * n + 1e-9)), 0, n);
  for (int i = 0; i < count; ++i) showsB[size_t(order[size_t(i)])] = 1;
  if (q.horizontal) {
    for (int y = 0; y < p.h; ++y) CopyPixels(p.O(y), showsB[size_t(y)] ? p.B(y) : p.A(y), p.w);
  } else {
    PerPixel(p, [&](int x, int) { return showsB[size_t(x)] != 0; });
  }
}

void Strips(const Pictures& p, const WipeParams& q, double t) {
  const bool fromRight = q.strips >= 2, up = q.strips % 2 == 1;
  for (int y = 0; y < p.h; ++y) {
    double yc = (y + 0.5) / p.h;
    if (up) yc = 1.0 - yc;
    // (x' + y') / 2 < t: x' < 2t - y'.
    const double limit = 2.0 * t - yc;
    int x0, x1;
    if (!fromRight) {
      CentreRange(0.0, limit, p.w, &x0, &x1);
    } else {
      // 1 - xc < limit: xc > 1 - limit.
      const int first = std::clamp(int(std::floor((1.0 - limit) * p.w - 0.5)) + 1, 0, p.w);
      x0 = first, x1 = p.w;
      // A centre exactly on 1 - limit stays A.
      while (x0 < p.w && 1.0 - (x0 + 0.5) / p.w >= limit) ++x0;
    }
    RowSpan(p, y, x0, x1);
  }
}

}  // namespace

bool WipeFromName(std::u16string_view name, Wipe* out) {
  for (int i = 0; i < kWipeCount; ++i) {
    if (Same(name, kNames[i])) {
      if (out) *out = static_cast<Wipe>(i);
      return true;
    }
  }
  return false;
}

const char16_t* WipeName(Wipe wipe) { return kNames[int(wipe)]; }

WipeParams WipeDefaults(Wipe wipe) {
  WipeParams p;
  if (wipe == Wipe::Slide) p.bands = 1;
  if (wipe == Wipe::RandomBars) p.horizontal = true;
  return p;
}

bool WipeParamSetNumber(Wipe wipe, WipeParams* p, std::u16string_view name, double v) {
  auto whole = [](double d, int lo, int hi) { return std::clamp(int(std::lround(std::clamp(d, -1e9, 1e9))), lo, hi); };
  switch (wipe) {
    case Wipe::Fade:
      if (Same(name, u"overlap")) return p->overlap = std::clamp(v, 0.0, 1.0), true;
      return false;
    case Wipe::Blinds:
    case Wipe::Slide:
      if (Same(name, u"bands")) return p->bands = whole(v, 1, 100), true;
      return false;
    case Wipe::GradientWipe:
      if (Same(name, u"gradientSize")) return p->gradientSize = std::clamp(v, 0.0, 1.0), true;
      if (Same(name, u"wipeStyle")) return p->down = whole(v, 0, 1) == 1, true;
      return false;
    case Wipe::Spiral:
    case Wipe::ZigZag:
      if (Same(name, u"gridSizeX")) return p->gridX = whole(v, 1, 100), true;
      if (Same(name, u"gridSizeY")) return p->gridY = whole(v, 1, 100), true;
      return false;
    case Wipe::Pixelate:
      if (Same(name, u"maxSquare")) return p->maxSquare = whole(v, 2, 50), true;
      return false;
    default: return false;
  }
}

bool WipeParamSet(Wipe wipe, WipeParams* p, std::u16string_view name, std::u16string_view text) {
  double v = 0;
  if (Number(text, &v)) {
    if (WipeParamSetNumber(wipe, p, name, v)) return true;
  }
  const WipeParams d = WipeDefaults(wipe);
  auto word = [&](std::initializer_list<const char16_t*> words, int fallback) {
    const int i = WordIndex(text, words);
    return i < 0 ? fallback : i;
  };
  switch (wipe) {
    case Wipe::Barn:
      if (Same(name, u"motion")) return p->motionIn = word({u"out", u"in"}, 0) == 1, true;
      if (Same(name, u"orientation")) return p->horizontal = word({u"vertical", u"horizontal"}, 0) == 1, true;
      return false;
    case Wipe::Blinds:
      if (Same(name, u"direction")) return p->direction = word({u"down", u"up", u"left", u"right"}, 0), true;
      if (Same(name, u"bands")) return p->bands = d.bands, true;
      return false;
    case Wipe::GradientWipe:
      if (Same(name, u"motion")) return p->reverse = word({u"forward", u"reverse"}, 0) == 1, true;
      if (Same(name, u"gradientSize")) return p->gradientSize = d.gradientSize, true;
      if (Same(name, u"wipeStyle")) return p->down = d.down, true;
      return false;
    case Wipe::RadialWipe:
      if (Same(name, u"wipeStyle")) return p->radialStyle = word({u"clock", u"wedge", u"radial"}, 0), true;
      return false;
    case Wipe::Slide:
      if (Same(name, u"slideStyle")) return p->slideStyle = word({u"hide", u"push", u"swap"}, 0), true;
      if (Same(name, u"bands")) return p->bands = d.bands, true;
      return false;
    case Wipe::Stretch:
      if (Same(name, u"stretchStyle")) return p->stretchStyle = word({u"spin", u"hide", u"push"}, 0), true;
      return false;
    case Wipe::RandomBars:
      if (Same(name, u"orientation")) return p->horizontal = word({u"horizontal", u"vertical"}, 0) == 0, true;
      return false;
    case Wipe::Strips:
      if (Same(name, u"motion")) {
        return p->strips = word({u"rightdown", u"rightup", u"leftdown", u"leftup"}, 0), true;
      }
      return false;
    case Wipe::Fade:
      if (Same(name, u"overlap")) return p->overlap = d.overlap, true;
      return false;
    case Wipe::Spiral:
    case Wipe::ZigZag:
      if (Same(name, u"gridSizeX")) return p->gridX = d.gridX, true;
      if (Same(name, u"gridSizeY")) return p->gridY = d.gridY, true;
      return false;
    case Wipe::Pixelate:
      if (Same(name, u"maxSquare")) return p->maxSquare = d.maxSquare, true;
      return false;
    default: return false;
  }
}

void WipeParamsParse(Wipe wipe, WipeParams* params, std::u16string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == u' ' || list[i] == u',' || list[i] == u';' || list[i] == u'\t')) ++i;
    const size_t nameStart = i;
    while (i < list.size() && list[i] != u'=' && list[i] != u' ' && list[i] != u',') ++i;
    const std::u16string_view name = list.substr(nameStart, i - nameStart);
    if (i >= list.size() || list[i] != u'=') {
      ++i;
      continue;
    }
    ++i;
    size_t valueStart = i, valueEnd;
    if (i < list.size() && (list[i] == u'"' || list[i] == u'\'')) {
      const char16_t quote = list[i];
      valueStart = ++i;
      while (i < list.size() && list[i] != quote) ++i;
      valueEnd = i;
      if (i < list.size()) ++i;
    } else {
      while (i < list.size() && list[i] != u' ' && list[i] != u',' && list[i] != u';') ++i;
      valueEnd = i;
    }
    if (!name.empty()) WipeParamSet(wipe, params, name, list.substr(valueStart, valueEnd - valueStart));
  }
}

void WipeDraw(Wipe wipe, const WipeParams& params, const uint8_t* a, int aStride, const uint8_t* b, int bStride,
              uint8_t* out, int outStride, int width, int height, double progress) {
  if (!a || !b || !out || width <= 0 || height <= 0) return;
  double t = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
  const Pictures p{a, aStride, b, bStride, out, outStride, width, height};
  // The ends are the pictures themselves, whatever the wipe.
  if (t <= 0.0 || t >= 1.0) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* from = t <= 0.0 ? p.A(y) : p.B(y);
      if (from != p.O(y)) std::memmove(p.O(y), from, size_t(width) * 4);
    }
    return;
  }
  switch (wipe) {
    case Wipe::Fade: Fade(p, params, t); break;
    case Wipe::Barn: Barn(p, params, t); break;
    case Wipe::Blinds: Blinds(p, params, t); break;
    case Wipe::Inset: Inset(p, t); break;
    case Wipe::GradientWipe: Gradient(p, params, t); break;
    case Wipe::RadialWipe: Radial(p, params, t); break;
    case Wipe::Slide: Slide(p, params, t); break;
    case Wipe::Stretch: Stretch(p, params, t); break;
    case Wipe::Spiral: Cells(p, params, t, true); break;
    case Wipe::ZigZag: Cells(p, params, t, false); break;
    case Wipe::Pixelate: Pixelate(p, params, t); break;
    case Wipe::RandomBars: RandomBars(p, params, t); break;
    case Wipe::Strips: Strips(p, params, t); break;
  }
}

}  // namespace dxtrans
