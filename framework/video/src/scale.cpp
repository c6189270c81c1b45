// Scaled conversion between any two images: RGB pictures resize as packed
// pixels, YUV ones plane by plane in a working 4:2:0 or 4:2:2 form.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <runtime/mediaformat.h>

#include "imagecore.h"
#include "video/picture.h"

namespace video {

namespace {

// Three separate planes (not NV12's interleaved chroma).
bool LayoutFccIsThreePlane(UINT32 fcc) {
  return fcc == kPlane420 || fcc == kPlane422 || fcc == eKXCC_I420 || fcc == eKXCC_YV12 || fcc == eKXCC_Y422;
}

int ChannelsOf(UINT32 fcc) {
  switch (fcc) {
    case eKXCC_ARGB32:
    case eKXCC_RGB32: return 4;
    case eKXCC_RGB24: return 3;
    case eKXCC_RGB8: return 1;
    default: return 0;
  }
}

// An image of `fcc` in a buffer of its own.
// Working pictures of a scaling: their blocks come from a pool of the
// thread and go back to it, so that a stream of pictures of one size
// allocates, clears and faults in no memory after its first picture.
struct Block {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
};
thread_local std::vector<Block> tBlocks;

struct Owned {
  Block block;
  Image image;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (block.data && tBlocks.size() < 8) tBlocks.push_back(std::move(block));
  }
  // A block of at least n bytes (not cleared); null when none can be had.
  uint8_t* Reserve(size_t n) {
    if (block.capacity >= n) return block.data.get();
    for (auto it = tBlocks.begin(); it != tBlocks.end(); ++it) {
      if (it->capacity >= n) {
        block = std::move(*it);
        tBlocks.erase(it);
        return block.data.get();
      }
    }
    block.data.reset(new (std::nothrow) uint8_t[n]);
    block.capacity = block.data ? n : 0;
    return block.data.get();
  }
};

HRESULT Allocate(UINT32 fcc, int32_t w, int32_t h, Owned* out) {
  const UINT32 layout = fcc == kPlane420 ? static_cast<UINT32>(eKXCC_I420) : fcc == kPlane422 ? static_cast<UINT32>(eKXCC_Y422) : fcc;
  K_VID_PROPS p{};
  p.fccType = static_cast<eKXCC>(layout);
  p.nWidth = w;
  p.nHeight = FccIsRGB(layout, false) ? -h : h;
  p.nRowBytes = static_cast<INT32>(PixelRowBytesMin(layout, w));
  const int64_t bytes = PixelPlanesGet(layout, w, h, p.nRowBytes, nullptr);
  if (bytes <= 0) return E_INVALIDARG;
  uint8_t* block = out->Reserve(static_cast<size_t>(bytes));
  if (!block) return E_OUTOFMEMORY;
  if (!ImageFromPicture(block, p, &out->image)) return E_INVALIDARG;
  out->image.fcc = fcc;
  return S_OK;
}

HRESULT Status(int st) { return st == 0 ? S_OK : (st == ipp::kStsNoMemErr ? E_OUTOFMEMORY : E_FAIL); }

// Resizes each plane of a planar working image.
HRESULT ResizePlanes(const Image& s, const Image& d, int32_t code, int32_t chromaCode, ResizeCache* caches) {
  const int dxs = ImageChromaDivX(s.fcc), dxd = ImageChromaDivX(d.fcc);
  for (int p = 0; p < 3; ++p) {
    // Chroma planes as many rows as they have (a field's may be one short).
    const int32_t sw = p ? (s.width + dxs - 1) / dxs : s.width, sh = p ? ImageChromaRows(s) : s.height;
    const int32_t dw = p ? (d.width + dxd - 1) / dxd : d.width, dh = p ? ImageChromaRows(d) : d.height;
    if (sh <= 0 || dh <= 0) continue;
    int32_t c = p ? chromaCode : code;
    if (c == 8 && (dw > sw || dh > sh)) c = 6;  // super-sampling only reduces
    if (sw == dw && sh == dh) {
      for (int32_t r = 0; r < dh; ++r) std::copy_n(s.plane[p] + int64_t{s.step[p]} * r, dw, d.plane[p] + int64_t{d.step[p]} * r);
      continue;
    }
    const int st = ResizeRegionC1(s.plane[p], ipp::ImgSize{sw, sh}, s.step[p], ImgRect{0, 0, sw, sh}, d.plane[p], d.step[p],
                                  ipp::ImgSize{dw, dh}, 0, 0, c, caches ? &caches[p] : nullptr);
    if (st != 0) return Status(st);
  }
  return S_OK;
}

HRESULT ScaleOnce(const Image& src, const Image& dst, int32_t code, int32_t chromaCode, ColourMatrix m,
                  ResizeCache* caches, int sharpness, bool threeRows) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return S_FALSE;
  if (code == 8 && (dst.width > src.width || dst.height > src.height)) code = 6;
  const int sc = ChannelsOf(src.fcc), dc = ChannelsOf(dst.fcc);
  // RGB on both sides (r210 counts once turned into BGRA): packed resize.
  const bool srcRgb = sc != 0 || src.fcc == eKXCC_r210, dstRgb = dc != 0 || dst.fcc == eKXCC_r210;
  if (srcRgb && dstRgb) {
    Owned in, out;
    const Image* s = &src;
    int channels = sc;
    if (src.fcc == eKXCC_r210 || (sc == 1 && dc != 1)) {
      HRESULT hr = Allocate(eKXCC_ARGB32, src.width, src.height, &in);
      if (SUCCEEDED(hr)) hr = ConvertImage(src, in.image, m);
      if (FAILED(hr)) return hr;
      s = &in.image, channels = 4;
    }
    const Image* d = &dst;
    const UINT32 want = channels == 4 ? static_cast<UINT32>(eKXCC_ARGB32) : channels == 3 ? static_cast<UINT32>(eKXCC_RGB24) : static_cast<UINT32>(eKXCC_RGB8);
    const bool direct = channels == dc;
    if (!direct) {
      const HRESULT hr = Allocate(want, dst.width, dst.height, &out);
      if (FAILED(hr)) return hr;
      d = &out.image;
    }
    const int st = ResizeRegion(s->plane[0], ipp::ImgSize{s->width, s->height}, s->step[0], ImgRect{0, 0, s->width, s->height},
                                d->plane[0], d->step[0], ipp::ImgSize{d->width, d->height}, code, channels,
                                caches ? &caches[0] : nullptr);
    if (st != 0) return Status(st);
    if (!direct) return ConvertImage(*d, dst, m);
    if (src.fcc == eKXCC_RGB32 && dst.fcc == eKXCC_ARGB32) {
      for (int32_t r = 0; r < dst.height; ++r) {
        uint8_t* row = dst.plane[0] + int64_t{dst.step[0]} * r;
        for (int32_t x = 0; x < dst.width; ++x) row[4 * x + 3] = 255;
      }
    }
    return S_OK;
  }
  // YUV on either side: planes of a working form, 4:2:0 when both sides are
  // 4:2:0, else 4:2:2.
  const UINT32 work = ImageIs420(src.fcc) && ImageIs420(dst.fcc) ? kPlane420 : kPlane422;
  Owned ws, wd;
  Image s = src, d = dst;
  bool same = ImageIsPlanar(src.fcc) && ImageIs420(src.fcc) == (work == kPlane420) &&
              ImageChromaDivX(src.fcc) == 2 && LayoutFccIsThreePlane(src.fcc);
  if (!same) {
    HRESULT hr = Allocate(work, src.width, src.height, &ws);
    if (SUCCEEDED(hr)) hr = ConvertImage(src, ws.image, m);
    if (FAILED(hr)) return hr;
    s = ws.image;
  }
  s.fcc = work;
  const bool direct = ImageIsPlanar(dst.fcc) && ImageIs420(dst.fcc) == (work == kPlane420) &&
                      ImageChromaDivX(dst.fcc) == 2 && LayoutFccIsThreePlane(dst.fcc);
  if (!direct) {
    const HRESULT hr = Allocate(work, dst.width, dst.height, &wd);
    if (FAILED(hr)) return hr;
    d = wd.image;
  }
  d.fcc = work;
  const HRESULT hr = ResizePlanes(s, d, code, chromaCode, caches);
  if (FAILED(hr)) return hr;
  if (sharpness != 0) SharpenImage(d.plane[0], d.step[0], d.width, d.height, 1, sharpness, threeRows, false);
  if (!direct) return ConvertImage(d, dst, m);
  return S_OK;
}

}  // namespace

HRESULT ScaleImage(const Image& src, const Image& dst, int32_t code, int32_t chromaCode, ColourMatrix m, bool fieldsApart,
                   ResizeCache* caches, int sharpness, bool threeRows) {
  if (!fieldsApart || src.height < 2 || dst.height < 2) {
    return ScaleOnce(src, dst, code, chromaCode, m, caches, sharpness, threeRows);
  }
  for (int f = 0; f < 2; ++f) {
    const HRESULT hr = ScaleOnce(ImageField(src, f), ImageField(dst, f), code, chromaCode, m, caches, sharpness, threeRows);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace video
