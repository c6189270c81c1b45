// The image converter and the frame resize with sharpening.
#include "video/imgconvert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <runtime/pixelformats.h>

#include "imagecore.h"
#include "video/picture.h"

namespace video {

namespace {

int32_t RoundAway(double v) { return static_cast<int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }
int32_t Pitch(const PixelLayout* l) { return l->rowPixels != 0 ? l->rowPixels : l->width; }

// A PixelLayout as a top-down image (bottom-up RGB from its last row).
bool ImageOfLayout(const void* bytes, const PixelLayout* l, Image* out) {
  K_VID_PROPS p{};
  p.fccType = static_cast<eKXCC>(l->fcc);
  p.nWidth = l->width;
  p.nHeight = l->height;
  p.nRowBytes = static_cast<INT32>(ImageRowBytes(l));
  if (FccIsRGB(l->fcc, false) && static_cast<UINT32>(l->fcc) != static_cast<UINT32>(eKXCC_RGB8) && l->height < 0) p.nRowBytes = -p.nRowBytes;
  if (static_cast<UINT32>(l->fcc) == static_cast<UINT32>(eKXCC_RGB8)) p.nHeight = -std::abs(l->height);
  return ImageFromPicture(bytes, p, out);
}

ColourMatrix MatrixOfPair(const PixelLayout* s, const PixelLayout* d) {
  const PixelLayout* yuv = FccIsRGB(s->fcc, false) ? d : s;
  return ColourMatrixFor(yuv->fcc, yuv->width, yuv->height);
}

int32_t CodeOf(int32_t quality) {
  switch (quality) {
    case 1:
    case 2:
    case 6:
    case 8:
    case 16: return quality;
    case 4:
    case 5:
    case 7: return 6;
    default: return quality < 1 ? 1 : 6;
  }
}

}  // namespace

bool FourccClassify(const PixelLayout* l, bool* yuv, bool* planar, int* bits) {
  if (!l || l->width < 0) return false;
  if (l->rowPixels != 0 && l->rowPixels < l->width) return false;
  const int32_t pitch = Pitch(l);
  bool y = false, p = false;
  int b = 0;
  switch (static_cast<UINT32>(l->fcc)) {
    case eKXCC_I420:
    case eKXCC_YV12: y = p = true, b = 12; break;
    case eKXCC_YUY2:
    case eKXCC_HDYC:
    case eKXCC_YVYU:
    case eKXCC_UYVY: y = true, b = 16; break;
    case eKXCC_ARGB32:
    case eKXCC_RGB32: b = 32; break;
    case eKXCC_RGB24: b = 24; break;
    case eKXCC_RGB8: b = 8; break;
    default: return false;
  }
  if (y && ((l->width & 1) || (pitch & 1))) return false;
  if (yuv) *yuv = y;
  if (planar) *planar = p;
  if (bits) *bits = b;
  return true;
}

bool FourccIsPacked10(UINT32 fcc) { return fcc == eKXCC_r210 || fcc == eKXCC_v210; }

// Rows of packed pictures follow the pixel-format table, as the pictures
// the frames carry do (v210 in 128-byte blocks of 48 pixels, r210 four
// bytes a pixel).
int64_t ImageRowBytes(const PixelLayout* l) {
  if (!l) return 0;
  const int64_t p = Pitch(l);
  const UINT32 fcc = static_cast<UINT32>(l->fcc);
  if (FourccIsPlanar(fcc) || fcc == eKXCC_RGB8) return p;
  return PixelRowBytesMin(fcc, p);
}

int64_t ImageBytes(const PixelLayout* l) {
  if (!l) return 0;
  const int64_t h = std::llabs(static_cast<int64_t>(l->height));
  const UINT32 fcc = static_cast<UINT32>(l->fcc);
  if (FourccIsPlanar(fcc) || fcc == eKXCC_RGB8) return Pitch(l) * h * FourccBitsPerPixel(fcc) / 8;
  return ImageRowBytes(l) * h;
}

INT32 VidPropsRowPixels(const K_VID_PROPS* props) { return props ? RowPixelsFromRowBytes(props->fccType, props->nRowBytes) : 0; }

K_VID_PROPS* MaskPropsMake(K_VID_PROPS* out, const K_VID_PROPS* props) {
  if (!out) return out;
  if (!props) {
    *out = K_VID_PROPS{};
    return out;
  }
  K_VID_PROPS p = *props;
  p.fccType = eKXCC_RGB8;
  if (!FccIsRGB(props->fccType, false)) p.nWidth &= ~1;
  p.nHeight = -std::abs(props->nHeight);
  p.nRowBytes = (VidPropsRowPixels(props) + 7) / 8 * 8;
  *out = p;
  return out;
}

HRESULT ConvertRectsFit(const PixelLayout* S, const PixelLayout* D, RECT* srcOut, RECT* dstOut, bool scale,
                        const RECT* srcIn, const RECT* dstIn) {
  if (!S || !D) return E_INVALIDARG;
  const LONG sh = std::abs(S->height), dh = std::abs(D->height);
  RECT s = srcIn ? *srcIn : RECT{0, 0, S->width, sh};
  RECT d = dstIn ? *dstIn : RECT{0, 0, D->width, dh};
  if (s.left >= s.right || s.top >= s.bottom || d.left >= d.right || d.top >= d.bottom) return E_INVALIDARG;
  const bool even = !FccIsRGB(S->fcc, false) || !FccIsRGB(D->fcc, false);
  auto align = [&](RECT& r) {
    if (!even) return;
    r.left = (r.left + 1) & ~1;
    r.right &= ~1;
  };
  align(s), align(d);
  double rw = 1, rh = 1;
  if (!scale) {
    const LONG w = std::min(s.right - s.left, d.right - d.left), h = std::min(s.bottom - s.top, d.bottom - d.top);
    s.right = s.left + w, d.right = d.left + w;
    s.bottom = s.top + h, d.bottom = d.top + h;
  } else {
    rw = static_cast<double>(d.right - d.left) / std::max<LONG>(1, s.right - s.left);
    rh = static_cast<double>(d.bottom - d.top) / std::max<LONG>(1, s.bottom - s.top);
  }
  // Negative origins: the other rectangle's origin moves alike.
  if (s.top < 0) d.top += RoundAway(-s.top * rh), s.top = 0;
  if (d.top < 0) s.top += RoundAway(-d.top / rh), d.top = 0;
  if (s.left < 0) d.left += RoundAway(-s.left * rw), s.left = 0;
  if (d.left < 0) s.left += RoundAway(-d.left / rw), d.left = 0;
  // Overhangs at the far edges.
  if (s.right > S->width) d.right -= RoundAway((s.right - S->width) * rw), s.right = S->width;
  if (d.right > D->width) s.right -= RoundAway((d.right - D->width) / rw), d.right = D->width;
  if (s.bottom > sh) d.bottom -= RoundAway((s.bottom - sh) * rh), s.bottom = sh;
  if (d.bottom > dh) s.bottom -= RoundAway((d.bottom - dh) / rh), d.bottom = dh;
  align(s), align(d);
  if (srcOut) *srcOut = s;
  if (dstOut) *dstOut = d;
  if (s.right < 0 || s.left >= S->width || s.bottom < 0 || s.top >= sh) return 1;
  if (d.right < 0 || d.left >= D->width || d.bottom < 0 || d.top >= dh) return 1;
  if (s.right <= s.left || s.bottom <= s.top || d.right <= d.left || d.bottom <= d.top) return 1;
  return 0;
}

HRESULT ColorConvert(ImgConvertContext* context, const void* src, void* dst, const PixelLayout* S, const PixelLayout* D,
                     const RECT* srcRect, const RECT* dstRect) {
  if (!src || !dst || !S || !D) return E_INVALIDARG;
  std::unique_lock<std::recursive_mutex> guard;
  if (context) guard = std::unique_lock<std::recursive_mutex>(context->lock);
  RECT s{}, d{};
  const HRESULT fit = ConvertRectsFit(S, D, &s, &d, false, srcRect, dstRect);
  if (fit != 0) return fit;
  if (!FourccClassify(S, nullptr, nullptr, nullptr) || !FourccClassify(D, nullptr, nullptr, nullptr)) return E_FAIL;
  Image si, di;
  if (!ImageOfLayout(src, S, &si) || !ImageOfLayout(dst, D, &di)) return E_FAIL;
  const bool flip = (FccIsRGB(S->fcc, false) && static_cast<UINT32>(S->fcc) != static_cast<UINT32>(eKXCC_RGB8) && S->height > 0) !=
                    (FccIsRGB(D->fcc, false) && static_cast<UINT32>(D->fcc) != static_cast<UINT32>(eKXCC_RGB8) && D->height > 0);
  if (src == dst && !flip && static_cast<UINT32>(S->fcc) == static_cast<UINT32>(D->fcc)) return S_OK;
  const Image sr = ImageRegion(si, s.left, s.top, s.right - s.left, s.bottom - s.top);
  const Image dr = ImageRegion(di, d.left, d.top, d.right - d.left, d.bottom - d.top);
  if (src == dst && flip) {
    // In place: through a copy of the region.
    std::vector<uint8_t> copy(static_cast<size_t>(ImageBytes(S)));
    std::memcpy(copy.data(), src, copy.size());
    Image ci;
    if (!ImageOfLayout(copy.data(), S, &ci)) return E_FAIL;
    return ConvertImage(ImageRegion(ci, s.left, s.top, s.right - s.left, s.bottom - s.top), dr, MatrixOfPair(S, D));
  }
  const HRESULT hr = ConvertImage(sr, dr, MatrixOfPair(S, D));
  return hr == S_FALSE ? S_OK : hr;
}

void SharpenImage(uint8_t* pixels, int32_t step, int32_t w, int32_t h, int bpp, int sharpness, bool threeRows,
                  bool interlaced) {
  const int s = std::clamp(sharpness, -50, 50);
  if (s == 0 || w < 3) return;
  std::vector<uint8_t> in(pixels, pixels + int64_t{step} * (h - 1) + int64_t{w} * bpp);
  int k[3][3];
  int divisor;
  if (s > 0) {
    for (auto& row : k) row[0] = row[1] = row[2] = -1;
    k[1][1] = 60 - s;
    divisor = threeRows ? 52 - s : 58 - s;
  } else {
    k[0][0] = k[0][2] = k[2][0] = k[2][2] = 1;
    k[0][1] = k[1][0] = k[1][2] = k[2][1] = 2;
    k[1][1] = 52 + s;
    divisor = threeRows ? 64 + s : 56 + s;
  }
  const int fields = (interlaced && threeRows && h >= 6) ? 2 : 1;
  for (int f = 0; f < fields; ++f) {
    const int32_t fh = (h - f + fields - 1) / fields;
    for (int32_t fr = threeRows ? 1 : 0; fr < (threeRows ? fh - 1 : fh); ++fr) {
      const int32_t r = f + fr * fields;
      for (int32_t x = 1; x < w - 1; ++x) {
        for (int c = 0; c < bpp; ++c) {
          int sum = 0;
          for (int dy = threeRows ? -1 : 0; dy <= (threeRows ? 1 : 0); ++dy) {
            const uint8_t* row = in.data() + int64_t{step} * (r + dy * fields);
            for (int dx = -1; dx <= 1; ++dx) sum += k[dy + 1][dx + 1] * row[(x + dx) * bpp + c];
          }
          pixels[int64_t{step} * r + x * bpp + c] = static_cast<uint8_t>(std::clamp(sum / divisor, 0, 255));
        }
      }
    }
  }
}

HRESULT SEH_Resize_n_Sharp(ImageResizer* resizer, const void* src, void* dst, const PixelLayout* srcLayout,
                           const PixelLayout* dstLayout, bool interlaced, const ResizeOptions* options) {
  if (!src || !dst || !srcLayout || !dstLayout) return E_POINTER;
  if (srcLayout->fcc != dstLayout->fcc || !FccIsRGB(srcLayout->fcc, false)) return E_INVALIDARG;
  const UINT32 fcc = static_cast<UINT32>(srcLayout->fcc);
  const int bpp = FourccBitsPerPixel(fcc) / 8;
  if (bpp != 1 && bpp != 3 && bpp != 4) return E_INVALIDARG;
  ResizeOptions o = options ? *options : ResizeOptions{};
  const int s = std::clamp<int>(o.sharpness, -50, 50);
  if (!interlaced) o.scalerFlags |= 3;
  PixelLayout cur = *srcLayout;
  const uint8_t* curBytes = static_cast<const uint8_t*>(src);
  const PixelLayout& D = *dstLayout;
  auto sign = [&](const PixelLayout& l) { return (fcc == eKXCC_RGB8 || l.height <= 0) ? 1 : -1; };
  auto rowBytes = [&](const PixelLayout& l) { return static_cast<int32_t>(ImageRowBytes(&l)); };
  std::vector<uint8_t> temp1, temp2;
  bool threeRows = true;
  // Vertical stage.
  if (cur.height != D.height || o.scalerFlags != 0) {
    PixelLayout mid = cur;
    mid.height = D.height;
    uint8_t* target = static_cast<uint8_t*>(dst);
    if (cur.width != D.width || s != 0) {
      mid.rowPixels = 0;
      temp1.resize(static_cast<size_t>(ImageBytes(&mid)));
      target = temp1.data();
    } else {
      mid.rowPixels = D.rowPixels;
    }
    DynScaler local;
    DynScaler* scaler = resizer ? &resizer->scaler : &local;
    const HRESULT hr = Scale_Dyn(scaler, curBytes, target, std::abs(cur.height) * sign(cur), std::abs(mid.height) * sign(mid),
                                 mid.width * bpp, rowBytes(cur), rowBytes(mid), o.verticalFactor, o.scalerFlags & 0xFF);
    if (FAILED(hr)) return hr;
    cur = mid;
    curBytes = target;
    threeRows = false;
  }
  // Horizontal stage.
  if (cur.width != D.width) {
    PixelLayout out = D;
    uint8_t* target = static_cast<uint8_t*>(dst);
    if (s != 0) {
      out.rowPixels = 0;
      temp2.resize(static_cast<size_t>(ImageBytes(&out)));
      target = temp2.data();
    }
    int32_t code = CodeOf(o.interpolation);
    if (code == 8 && D.width > cur.width) return ipp::kStsResizeNoOperationErr;  // super-sampling only reduces
    const int32_t h = std::abs(cur.height);
    const bool split = interlaced && o.interpolation > 4 && o.interpolation != 6 && h >= 2;
    const int32_t sr = rowBytes(cur), dr = rowBytes(out);
    for (int f = 0; f < (split ? 2 : 1); ++f) {
      const int32_t rows = split ? (h - f + 1) / 2 : h;
      const int st = ResizeRegion(curBytes + int64_t{sr} * f, ipp::ImgSize{cur.width, rows}, split ? sr * 2 : sr,
                                  ImgRect{0, 0, cur.width, rows}, target + int64_t{dr} * f, split ? dr * 2 : dr,
                                  ipp::ImgSize{out.width, rows}, code, bpp, resizer && !split ? &resizer->cache : nullptr);
      if (st != 0) return st < 0 ? st : HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    }
    cur = out;
    curBytes = target;
  }
  // Filter stage: 3x3 (3x1 after a vertical stage), border copied.
  if (s != 0) {
    const int32_t w = cur.width, h = std::abs(cur.height);
    const int32_t sr = rowBytes(cur), dr = rowBytes(D);
    auto* out = static_cast<uint8_t*>(dst);
    // The unfiltered picture first: the border keeps it.
    for (int32_t r = 0; r < h; ++r) std::memmove(out + int64_t{dr} * r, curBytes + int64_t{sr} * r, static_cast<size_t>(w) * bpp);
    SharpenImage(out, dr, w, h, bpp, s, threeRows, interlaced);
    return S_OK;
  }
  if (curBytes != dst) {
    const int32_t sr = cur.rowPixels ? cur.rowPixels * bpp : rowBytes(cur);
    const int32_t dr = D.rowPixels ? D.rowPixels * bpp : rowBytes(D);
    for (int32_t r = 0; r < std::abs(cur.height); ++r) {
      std::memcpy(static_cast<uint8_t*>(dst) + int64_t{dr} * r, curBytes + int64_t{sr} * r, static_cast<size_t>(cur.width) * bpp);
    }
  }
  return S_OK;
}

HRESULT Img_Convert(ImgConvertContext* context, const void* src, void* dst, const PixelLayout* S, const PixelLayout* D,
                    bool interlaced, const RECT* srcRect, const RECT* dstRect, int32_t quality, int16_t sharpness,
                    int32_t flags) {
  if (!src || !dst || !S || !D) return E_INVALIDARG;
  RECT s{}, d{};
  const HRESULT fit = ConvertRectsFit(S, D, &s, &d, true, srcRect, dstRect);
  if (fit != 0) return fit;
  const double rw = static_cast<double>(d.right - d.left) / (s.right - s.left);
  const double rh = static_cast<double>(d.bottom - d.top) / (s.bottom - s.top);
  std::unique_lock<std::recursive_mutex> guard;
  if (context) guard = std::unique_lock<std::recursive_mutex>(context->lock);
  // Formats beyond the converter's nine (v210, r210, NV12, Y422, Y444)
  // scale (or, at equal sizes, convert) through their 8-bit planar forms
  // below.
  const bool classic = FourccClassify(S, nullptr, nullptr, nullptr) && FourccClassify(D, nullptr, nullptr, nullptr);
  if (classic && rw == 1 && rh == 1 && sharpness == 0 && flags == 0) {
    return ColorConvert(context, src, dst, S, D, srcRect, dstRect);
  }
  int32_t code = CodeOf(quality);
  if (code == 8 && rw > 1) code = 6;
  Image si, di;
  if (!ImageOfLayout(src, S, &si) || !ImageOfLayout(dst, D, &di)) return E_INVALIDARG;
  const Image sr = ImageRegion(si, s.left, s.top, s.right - s.left, s.bottom - s.top);
  const Image dr = ImageRegion(di, d.left, d.top, d.right - d.left, d.bottom - d.top);
  const ColourMatrix m = MatrixOfPair(S, D);
  auto is422 = [](INT32 f) {
    const UINT32 u = static_cast<UINT32>(f);
    return u == eKXCC_UYVY || u == eKXCC_HDYC || u == eKXCC_YUY2 || u == eKXCC_YVYU;
  };
  const bool packed422 = is422(S->fcc) && is422(D->fcc);
  if (packed422 && sr.width == dr.width) {
    // Equal widths of packed 4:2:2: the dynamic vertical scaler, in the
    // source's byte order, then reordered into the destination's (no plane
    // resize, so no sharpening).
    std::vector<uint8_t> temp;
    Image target = dr;
    const bool sameOrder = static_cast<UINT32>(S->fcc) == static_cast<UINT32>(D->fcc) || (static_cast<UINT32>(S->fcc) == static_cast<UINT32>(eKXCC_HDYC) && static_cast<UINT32>(D->fcc) == static_cast<UINT32>(eKXCC_UYVY)) ||
                           (static_cast<UINT32>(S->fcc) == static_cast<UINT32>(eKXCC_UYVY) && static_cast<UINT32>(D->fcc) == static_cast<UINT32>(eKXCC_HDYC));
    if (!sameOrder) {
      temp.resize(static_cast<size_t>(sr.width) * 2 * dr.height + 16);
      target.fcc = S->fcc, target.plane[0] = temp.data(), target.step[0] = sr.width * 2;
    }
    DynScaler local;
    DynScaler* scaler = context ? &context->resizer[0].scaler : &local;
    const int32_t vflags = (interlaced ? 0 : 3) | (flags & ~3);
    const double factor = code == 1 ? -1 : code == 2 ? 0.5 : 1.0;
    HRESULT hr = Scale_Dyn(scaler, sr.plane[0], target.plane[0], sr.height, dr.height, sr.width * 2, sr.step[0],
                           target.step[0], factor, vflags);
    if (SUCCEEDED(hr) && !sameOrder) hr = ConvertImage(target, dr, m);
    return FAILED(hr) ? hr : S_OK;
  }
  if (classic && FccIsRGB(D->fcc, false) && static_cast<UINT32>(D->fcc) != static_cast<UINT32>(eKXCC_RGB8) &&
      (FccIsRGB(S->fcc, false) || sharpness != 0)) {
    // RGB route: the source in the destination's format at its own size,
    // then the frame resize with sharpening.
    PixelLayout work{D->fcc, sr.width, -sr.height, 0};
    std::vector<uint8_t> a(static_cast<size_t>(ImageBytes(&work)));
    Image wi;
    if (!ImageOfLayout(a.data(), &work, &wi)) return E_INVALIDARG;
    HRESULT hr = ConvertImage(sr, wi, m);
    if (FAILED(hr)) return hr;
    PixelLayout out{D->fcc, dr.width, -dr.height, 0};
    std::vector<uint8_t> b(static_cast<size_t>(ImageBytes(&out)));
    ResizeOptions o;
    o.interpolation = code;
    o.verticalFactor = code == 1 ? -1 : code == 2 ? 0.5 : 1.0;
    o.scalerFlags = flags;
    o.sharpness = sharpness;
    hr = SEH_Resize_n_Sharp(context ? &context->resizer[0] : nullptr, a.data(), b.data(), &work, &out, interlaced, &o);
    if (FAILED(hr)) return hr;
    Image bi;
    if (!ImageOfLayout(b.data(), &out, &bi)) return E_INVALIDARG;
    hr = ConvertImage(bi, dr, m);
    return FAILED(hr) ? hr : S_OK;
  }
  // The planar routes (4:2:0 either side, packed 4:2:2 of other widths,
  // and the formats scaled through their planar forms): the planes are
  // resized, the luma plane sharpened as the frame resize sharpens (3x3
  // when no vertical stage would run: an interlaced picture of unchanged
  // height with no scaler flags; else 3x1), the chroma planes not.
  // Modes 1 and 2 build the picture from one field; 0x20 and 0x40 move the
  // result by one line.
  const int mode = flags & 3;
  Image from = sr;
  bool apart = interlaced;
  if (interlaced && (mode == 1 || mode == 2)) {
    from = ImageField(sr, mode - 1);
    apart = false;
  }
  const bool threeRows = interlaced && sr.height == dr.height && (flags & 0xFF) == 0;
  const HRESULT hr = ScaleImage(from, dr, code, code > 1 ? 2 : code, m, apart, nullptr, sharpness, threeRows);
  if (FAILED(hr)) return hr;
  if (flags & 0x60) {
    const int planes = FourccIsPlanar(D->fcc) ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
      if (!dr.plane[p]) continue;
      const int32_t rows = p ? ImageChromaRows(dr) : dr.height;
      const size_t bytes = static_cast<size_t>(p ? std::abs(dr.step[p]) : std::abs(dr.step[0]));
      auto row = [&](int32_t r) { return dr.plane[p] + int64_t{dr.step[p]} * r; };
      if (rows < 2) continue;
      const size_t n = std::min(bytes, static_cast<size_t>(PixelRowBytesMin(FourccIsPlanar(D->fcc) ? static_cast<UINT32>(eKXCC_RGB8) : static_cast<UINT32>(D->fcc), dr.width)));
      if (flags & 0x20) {
        for (int32_t r = rows - 1; r > 0; --r) std::memmove(row(r), row(r - 1), n);
      } else {
        for (int32_t r = 0; r + 1 < rows; ++r) std::memmove(row(r), row(r + 1), n);
      }
    }
  }
  return S_OK;
}

}  // namespace video
