// Crop margins, the geometry words, the in-place mirror, field weave and
// field views.
#include "video/geometry.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <ipp/cpu.h>
#include <runtime/mediaformat.h>
#include <runtime/pixelformats.h>

#include "imagecore.h"
#include "video/framecopy.h"
#include "video/picture.h"

namespace video {

namespace {

bool IsSeparator(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u',' || c == u';'; }

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// One token: a decimal number and an optional unit. False when malformed.
bool TokenParse(std::u16string_view token, double* value, bool* percent) {
  std::string ascii;
  size_t i = 0;
  for (; i < token.size(); ++i) {
    const char16_t c = token[i];
    if ((c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'+' || c == u'e' || c == u'E') {
      // An exponent letter only counts when digits follow; units start with
      // other letters, so "e" is read as part of the number.
      ascii.push_back(static_cast<char>(c));
    } else {
      break;
    }
  }
  if (ascii.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(ascii.c_str(), &end);
  if (end != ascii.c_str() + ascii.size() || !std::isfinite(v)) return false;
  const std::u16string_view unit = token.substr(i);
  *percent = false;
  if (unit == u"%") *percent = true;
  else if (!unit.empty() && !EqualNoCase(unit, u"px") && !EqualNoCase(unit, u"pt")) return false;
  *value = v;
  return true;
}

}  // namespace

HRESULT MarginsParse(std::u16string_view text, double out[4], const double* refWidth, const double* refHeight) {
  out[0] = out[1] = out[2] = out[3] = 0;
  double v[4] = {};
  bool pct[4] = {};
  int n = 0;
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && IsSeparator(text[p])) ++p;
    if (p >= text.size()) break;
    size_t e = p;
    while (e < text.size() && !IsSeparator(text[e])) ++e;
    if (n < 4) {
      if (!TokenParse(text.substr(p, e - p), &v[n], &pct[n])) return E_INVALIDARG;
      ++n;
    }
    p = e;
  }
  if (n == 0) return E_INVALIDARG;
  // Which token each side takes: left, top, right, bottom.
  static constexpr int kMap[5][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {0, 1, 2, 3}};
  double r[4];
  for (int side = 0; side < 4; ++side) {
    const int t = kMap[n][side];
    double value = v[t];
    if (pct[t]) {
      const double* ref = (side == 0 || side == 2) ? refWidth : refHeight;
      const double reference = ref ? *ref : -100.0;
      if (reference != 0) value = value * reference / 100.0;
    }
    r[side] = value;
  }
  std::memcpy(out, r, sizeof r);
  return S_OK;
}

bool CropRectFromText(std::u16string_view text, int32_t width, int32_t height, RECT* rect) {
  if (!rect) return false;
  const double w = width, h = std::abs(static_cast<double>(height));
  double m[4];
  if (FAILED(MarginsParse(text, m, &w, &h))) return false;
  if (m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0) return false;
  LONG r[4];
  for (int i = 0; i < 4; ++i) {
    const double a = m[i] >= 0 ? m[i] + 0.5 : m[i] - 0.5;
    const double c = std::clamp(std::trunc(a), -1e9, 1e9);
    r[i] = static_cast<LONG>(c);
  }
  *rect = RECT{r[0], r[1], static_cast<LONG>(width - r[2]), static_cast<LONG>(std::abs(height) - r[3])};
  return true;
}

int32_t WordIndex(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
  int32_t i = 0;
  for (const auto& w : words) {
    if (EqualNoCase(text, w)) return i;
    ++i;
  }
  return -1;
}

// --- the in-place mirror ---------------------------------------------------------

namespace {

// Reverses `n` units of 4 bytes in place, writing byte order[k] of a unit
// as its byte k.
void MirrorUnits4Scalar(uint8_t* row, int64_t lo, int64_t hi, const uint8_t order[4]) {
  auto put = [&](uint8_t* d, const uint8_t* s) {
    for (int k = 0; k < 4; ++k) d[k] = s[order[k]];
  };
  while (hi - lo >= 2) {
    uint8_t a[4], b[4];
    std::memcpy(a, row + 4 * lo, 4);
    std::memcpy(b, row + 4 * (hi - 1), 4);
    put(row + 4 * lo, b);
    put(row + 4 * (hi - 1), a);
    ++lo, --hi;
  }
  if (hi - lo == 1) {
    uint8_t a[4];
    std::memcpy(a, row + 4 * lo, 4);
    put(row + 4 * lo, a);
  }
}

__attribute__((target("avx2"))) void MirrorUnits4Avx2(uint8_t* row, int64_t n, const uint8_t order[4]) {
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  alignas(32) uint8_t m[32];
  for (int i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>((i & ~3) + order[i & 3]);
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  int64_t lo = 0, hi = n;
  auto turn = [reverse, shuffle](__m256i v) __attribute__((target("avx2"))) {
    return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, reverse), shuffle);
  };
  // Two blocks from each end a step: four independent loads in flight.
  while (hi - lo >= 32) {
    __m256i* a0 = reinterpret_cast<__m256i*>(row + 4 * lo);
    __m256i* a1 = reinterpret_cast<__m256i*>(row + 4 * (lo + 8));
    __m256i* b1 = reinterpret_cast<__m256i*>(row + 4 * (hi - 16));
    __m256i* b0 = reinterpret_cast<__m256i*>(row + 4 * (hi - 8));
    const __m256i x0 = _mm256_loadu_si256(a0), x1 = _mm256_loadu_si256(a1);
    const __m256i y0 = _mm256_loadu_si256(b0), y1 = _mm256_loadu_si256(b1);
    _mm256_storeu_si256(a0, turn(y0));
    _mm256_storeu_si256(a1, turn(y1));
    _mm256_storeu_si256(b0, turn(x0));
    _mm256_storeu_si256(b1, turn(x1));
    lo += 16, hi -= 16;
  }
  while (hi - lo >= 16) {
    __m256i* pa = reinterpret_cast<__m256i*>(row + 4 * lo);
    __m256i* pb = reinterpret_cast<__m256i*>(row + 4 * (hi - 8));
    const __m256i a = _mm256_loadu_si256(pa), b = _mm256_loadu_si256(pb);
    _mm256_storeu_si256(pa, _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(b, reverse), shuffle));
    _mm256_storeu_si256(pb, _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(a, reverse), shuffle));
    lo += 8, hi -= 8;
  }
  MirrorUnits4Scalar(row, lo, hi, order);
}

void MirrorUnits4(uint8_t* row, int64_t n, const uint8_t order[4]) {
  static const bool avx2 = ipp::SimdLevel() >= ipp::Simd::AVX2;
  if (avx2) MirrorUnits4Avx2(row, n, order);
  else MirrorUnits4Scalar(row, 0, n, order);
}

void MirrorUnits(uint8_t* row, int64_t n, int unit) {
  for (int64_t lo = 0, hi = n - 1; lo < hi; ++lo, --hi) {
    uint8_t* a = row + unit * lo;
    uint8_t* b = row + unit * hi;
    for (int k = 0; k < unit; ++k) std::swap(a[k], b[k]);
  }
}

// Packed 4:2:2 samples of one row (any sample type): the lumas reversed
// over `width` pixels, the chroma pairs over the row's pairs.
template <class S>
void Mirror422Samples(S* s, int32_t width, int lumaFirst) {
  const int32_t pairs = (width + 1) / 2;
  std::vector<S> y(width), c(2 * pairs);
  for (int32_t i = 0; i < width; ++i) y[i] = s[2 * i + (lumaFirst ? 0 : 1)];
  for (int32_t k = 0; k < pairs; ++k) {
    c[2 * k] = s[4 * k + (lumaFirst ? 1 : 0)];
    c[2 * k + 1] = s[4 * k + (lumaFirst ? 3 : 2)];
  }
  for (int32_t i = 0; i < width; ++i) s[2 * i + (lumaFirst ? 0 : 1)] = y[width - 1 - i];
  for (int32_t k = 0; k < pairs; ++k) {
    s[4 * k + (lumaFirst ? 1 : 0)] = c[2 * (pairs - 1 - k)];
    s[4 * k + (lumaFirst ? 3 : 2)] = c[2 * (pairs - 1 - k) + 1];
  }
}

// v210: the samples of a row in U Y V Y order, 10 bits each.
void V210Unpack(const uint8_t* row, int64_t samples, uint16_t* out) {
  for (int64_t i = 0; i < samples; i += 3) {
    uint32_t w;
    std::memcpy(&w, row + (i / 3) * 4, 4);
    for (int k = 0; k < 3 && i + k < samples; ++k) out[i + k] = static_cast<uint16_t>((w >> (10 * k)) & 0x3FF);
  }
}
void V210Pack(const uint16_t* in, int64_t samples, uint8_t* row) {
  for (int64_t i = 0; i < samples; i += 3) {
    uint32_t w;
    std::memcpy(&w, row + (i / 3) * 4, 4);
    for (int k = 0; k < 3 && i + k < samples; ++k) {
      w &= ~(0x3FFu << (10 * k));
      w |= static_cast<uint32_t>(in[i + k] & 0x3FF) << (10 * k);
    }
    std::memcpy(row + (i / 3) * 4, &w, 4);
  }
}

void SwapRows(uint8_t* a, uint8_t* b, int64_t bytes) {
  std::swap_ranges(a, a + bytes, b);
}

}  // namespace

HRESULT FrameInPlaceMirror(BYTE* picture, const K_VID_PROPS* props, int32_t mode) {
  if (!picture || !props) return E_INVALIDARG;
  const UINT32 fcc = props->fccType;
  const PixelFormatFacts* facts = PixelFormatFactsGet(fcc);
  const int32_t width = props->nWidth, height = std::abs(props->nHeight);
  if (!facts || width < 1 || height < 1 || width > 16384 || height > 16384) return E_INVALIDARG;
  PixelPlane planes[3];
  const int64_t rowBytes = props->nRowBytes > 0 ? props->nRowBytes : 0;
  if (PixelPlanesGet(fcc, width, height, rowBytes, planes) <= 0) return E_INVALIDARG;
  if (fcc == eKXCC_RGB565 || fcc == eKXCC_RGB555 || fcc == eKXCC_IYU2 || fcc == eKXCC_YVU9) return E_NOTIMPL;
  const bool horizontal = mode != 2, vertical = mode != 1;

  if (horizontal) {
    const uint8_t keep[4] = {0, 1, 2, 3};
    const uint8_t lumaOdd[4] = {0, 3, 2, 1};   // U Y0 V Y1 -> U Y1 V Y0
    const uint8_t lumaEven[4] = {2, 1, 0, 3};  // Y0 U Y1 V -> Y1 U Y0 V
    for (int p = 0; p < facts->planes; ++p) {
      const PixelPlane& pl = planes[p];
      for (int32_t r = 0; r < pl.rows; ++r) {
        uint8_t* row = picture + pl.offset + pl.rowBytes * r;
        switch (fcc) {
          case eKXCC_UYVY:
          case eKXCC_HDYC:
          case eKXCC_YUY2:
          case eKXCC_YVYU: {
            const bool lumaFirst = fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU;
            if (width % 2 == 0) MirrorUnits4(row, width / 2, lumaFirst ? lumaEven : lumaOdd);
            else Mirror422Samples(row, width, lumaFirst);
            break;
          }
          case eKXCC_v210: {
            const int64_t samples = 4 * static_cast<int64_t>((width + 1) / 2);
            std::vector<uint16_t> s(static_cast<size_t>(samples) + 3);
            V210Unpack(row, samples, s.data());
            Mirror422Samples(s.data(), width, 0);
            V210Pack(s.data(), samples, row);
            break;
          }
          case eKXCC_ARGB32:
          case eKXCC_RGB32:
          case eKXCC_r210: MirrorUnits4(row, width, keep); break;
          case eKXCC_RGB24: MirrorUnits(row, width, 3); break;
          case eKXCC_NV12:
            if (p == 0) MirrorUnits(row, width, 1);
            else MirrorUnits(row, pl.width / 2, 2);
            break;
          default: MirrorUnits(row, pl.width, 1); break;  // RGB8 and the planes of planar formats
        }
      }
    }
  }
  if (vertical) {
    for (int p = 0; p < facts->planes; ++p) {
      const PixelPlane& pl = planes[p];
      for (int32_t r = 0; r < pl.rows / 2; ++r)
        SwapRows(picture + pl.offset + pl.rowBytes * r, picture + pl.offset + pl.rowBytes * (pl.rows - 1 - r),
                 pl.rowBytes);
    }
    if (VidPropsFieldOrderGet(props) != 0) {
      for (int p = 0; p < facts->planes; ++p) {
        const PixelPlane& pl = planes[p];
        if (pl.rows != height || pl.rows < 2) continue;  // chroma of 4:2:0 has no field rows of its own
        uint8_t* base = picture + pl.offset;
        std::memmove(base, base + pl.rowBytes, static_cast<size_t>(pl.rowBytes * (pl.rows - 1)));
      }
    }
  }
  return S_OK;
}

// --- fields -----------------------------------------------------------------------

K_VID_PROPS VidPropsFieldView(const K_VID_PROPS& props, int field, BYTE** pointer) {
  int f = field;
  if (VidPropsFieldOrderGet(&props) < 0) f ^= 1;
  if (VidPropsIsBottomUp(&props)) f ^= 1;
  const int32_t rowBytes = props.nRowBytes > 0 ? props.nRowBytes : VidPropsRowBytesGet(&props);
  if (f == 1 && pointer && *pointer) *pointer += rowBytes;
  K_VID_PROPS v = props;
  v.eVideoFormat = static_cast<eKVideoFormat>(0);
  v.nHeight = props.nHeight / 2;
  v.nRowBytes = rowBytes * 2;
  v.eInterlace = eKI_Progressive;
  return v;
}

bool VidPropsFieldViewExact(const K_VID_PROPS& props) {
  const PixelFormatFacts* f = PixelFormatFactsGet(props.fccType);
  return !f || f->planes == 1 || f->groupHeight == 1 || (std::abs(props.nHeight) / 2) % 2 == 0;
}

HRESULT FieldCopy(const BYTE* src, const K_VID_PROPS* srcProps, int srcField, BYTE* dst, const K_VID_PROPS* dstProps,
                  int dstField) {
  if (!src || !dst || !srcProps || !dstProps) return E_INVALIDARG;
  Image si, di;
  if (!ImageFromPicture(src, *srcProps, &si) || !ImageFromPicture(dst, *dstProps, &di)) return E_INVALIDARG;
  if (srcField >= 0) si = ImageField(si, srcField & 1);
  if (dstField >= 0) di = ImageField(di, dstField & 1);
  const K_VID_PROPS* yuv = FccIsRGB(srcProps->fccType, false) ? dstProps : srcProps;
  const HRESULT hr = ConvertImage(si, di, ColourMatrixFor(yuv->fccType, yuv->nWidth, yuv->nHeight));
  return hr == S_FALSE ? S_OK : hr;
}

HRESULT FieldsWeave(const BYTE* a, const BYTE* b, const K_VID_PROPS* field, BYTE* d, const K_VID_PROPS* dest) {
  if (!a || !b || !d || !field || !dest) return E_POINTER;
  K_VID_PROPS f = *field, o = *dest;
  if (f.nRowBytes <= 0) f.nRowBytes = VidPropsRowBytesGet(&f);
  if (o.nRowBytes <= 0) o.nRowBytes = VidPropsRowBytesGet(&o);
  if (f.nRowBytes <= 0 || o.nRowBytes <= 0) return E_INVALIDARG;
  if (std::min(std::abs(f.nHeight), std::abs(o.nHeight)) < 2) return E_INVALIDARG;
  f.eInterlace = eKI_Progressive;
  int order = o.eInterlace == eKI_Field2First ? -1 : 1;
  if (VidPropsIsBottomUp(&o)) order = -order;
  if (order < 0) std::swap(a, b);
  o.eInterlace = eKI_Progressive;
  // Memory rows k, k + 2 ... of a picture as a field of the picture as
  // displayed (FieldCopy counts from the top line; a bottom-up picture
  // keeps its top line last).
  auto displayed = [](const K_VID_PROPS& p, int k) {
    return VidPropsIsBottomUp(&p) ? static_cast<int>((std::abs(p.nHeight) - 1 - k) & 1) : k;
  };
  HRESULT hr = FieldCopy(a, &f, displayed(f, 0), d, &o, displayed(o, 0));
  if (hr == S_OK) hr = FieldCopy(b, &f, displayed(f, 1), d, &o, displayed(o, 1));
  return hr;
}

}  // namespace video
