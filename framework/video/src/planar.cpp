// Planar working images and the copy with resize between them.
#include "video/planar.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <runtime/mediaformat.h>

#include "imagecore.h"
#include "video/jobs.h"
#include "video/picture.h"

namespace video {

namespace {

ColourMatrix MatrixOfProps(const K_VID_PROPS& p) { return ColourMatrixFor(p.fccType, p.nWidth, p.nHeight); }

Image ImageOfPlanar(const PlanarImage& p, bool regions) {
  Image i;
  i.fcc = p.kind == 1 ? (p.format == ePX_YUV8_420_PLANE ? kPlane420 : kPlane422) : (p.kind == 3 ? eKXCC_RGB24 : eKXCC_ARGB32);
  const int planes = p.kind == 1 ? 3 : 1;
  for (int k = 0; k < planes; ++k) {
    i.plane[k] = p.plane[k];
    i.step[k] = p.step[k];
    if (regions) {
      const int bpp = p.kind == 1 ? 1 : p.kind;
      i.plane[k] += int64_t{p.region[k].y} * p.step[k] + int64_t{p.region[k].x} * bpp;
    }
  }
  i.width = regions ? p.region[0].width : p.size[0].width;
  i.height = regions ? p.region[0].height : p.size[0].height;
  return i;
}

void WholeRegions(PlanarImage* p) {
  for (int k = 0; k < 3; ++k) p->region[k] = ImgRect{0, 0, p->size[k].width, p->size[k].height};
}

void FillPlane(uint8_t* plane, int32_t step, int32_t width, int32_t height, int bpp, const uint8_t* pixel) {
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* row = plane + int64_t{step} * r;
    for (int32_t x = 0; x < width; ++x) std::memcpy(row + int64_t{x} * bpp, pixel, static_cast<size_t>(bpp));
  }
}

HRESULT FromStatus(int st) { return st == 0 ? S_OK : E_FAIL; }

}  // namespace

void PlanarImageReset(PlanarImage* image) { *image = PlanarImage{}; }

HRESULT InitPlanar(PlanarImage* image, const void* source, const K_VID_PROPS* props, void* buffer) {
  if (!image || !props) return E_FAIL;
  PlanarImageReset(image);
  const UINT32 fcc = props->fccType;
  const int32_t w = props->nWidth, h = std::abs(props->nHeight);
  const int32_t r = std::abs(props->nRowBytes);
  if (w <= 0 || h <= 0) return E_FAIL;
  PlanarImage& p = *image;
  p.kind = 1;
  if (fcc == eKXCC_I420 || fcc == eKXCC_YV12 || fcc == eKXCC_NV12) {
    p.format = ePX_YUV8_420_PLANE;
    const int32_t luma = fcc == eKXCC_NV12 ? w : std::max(r, w);
    p.size[0] = {w, h};
    p.size[1] = p.size[2] = {(w + 1) / 2, (h + 1) / 2};
    p.bytes = int64_t{luma} * h + int64_t{luma} * h / 4;
    if (source && fcc != eKXCC_NV12) {
      Image in;
      if (!ImageFromPicture(source, *props, &in)) return E_FAIL;
      for (int k = 0; k < 3; ++k) p.plane[k] = in.plane[k], p.step[k] = in.step[k];
    } else {
      if (!buffer) return E_FAIL;
      auto* b = static_cast<uint8_t*>(buffer);
      p.plane[0] = b, p.step[0] = luma;
      p.plane[1] = b + int64_t{luma} * h, p.step[1] = (luma + 1) / 2;
      p.plane[2] = p.plane[1] + int64_t{p.step[1]} * ((h + 1) / 2), p.step[2] = p.step[1];
      if (source) {
        Image in, out = ImageOfPlanar(p, false);
        if (!ImageFromPicture(source, *props, &in) || FAILED(ConvertImage(in, out, MatrixOfProps(*props)))) return E_FAIL;
      }
    }
  } else if (fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU || fcc == eKXCC_UYVY || fcc == eKXCC_HDYC || fcc == eKXCC_RGB24 ||
             fcc == eKXCC_RGB32 || fcc == eKXCC_ARGB32 || fcc == eKXCC_v210 || fcc == eKXCC_r210 || fcc == eKXCC_Y422 ||
             fcc == eKXCC_Y444) {
    if (!buffer) return E_FAIL;
    p.format = ePX_YUV8_422_PLANE;
    const int32_t cw = (w + 1) / 2;
    auto* b = static_cast<uint8_t*>(buffer);
    p.plane[0] = b, p.step[0] = w;
    p.plane[1] = b + int64_t{w} * h, p.step[1] = cw;
    p.plane[2] = p.plane[1] + int64_t{cw} * h, p.step[2] = cw;
    p.size[0] = {w, h};
    p.size[1] = p.size[2] = {cw, h};
    p.bytes = int64_t{2} * w * h;
    if (source) {
      Image in, out = ImageOfPlanar(p, false);
      if (!ImageFromPicture(source, *props, &in) || FAILED(ConvertImage(in, out, MatrixOfProps(*props)))) return E_FAIL;
    }
  } else {
    p.kind = 0;
    return S_OK;
  }
  WholeRegions(&p);
  return S_OK;
}

HRESULT InitPlanarAlloc(PlanarImage* image, const void* source, const K_VID_PROPS* props, Block* block) {
  if (!props || !block) return E_FAIL;
  void* buffer = nullptr;
  if (!source || (props->fccType != eKXCC_I420 && props->fccType != eKXCC_YV12)) {
    const uint64_t bytes = uint64_t{2} * std::abs(static_cast<int64_t>(props->nHeight)) * std::max(props->nWidth, 1) + 16;
    const HRESULT hr = block->Alloc(bytes);
    if (FAILED(hr)) return hr;
    buffer = block->BlobDataAt(0);
  }
  return InitPlanar(image, source, props, buffer);
}

HRESULT InitPacked(PlanarImage* image, void* data, const K_VID_PROPS* props) {
  if (!image || !props) return E_FAIL;
  PlanarImageReset(image);
  const UINT32 fcc = props->fccType;
  const int kind = fcc == eKXCC_RGB24 ? 3 : (fcc == eKXCC_RGB32 || fcc == eKXCC_ARGB32) ? 4 : 0;
  if (!kind || !data) return S_OK;
  const int32_t w = props->nWidth, h = std::abs(props->nHeight);
  int32_t r = std::abs(props->nRowBytes);
  if (r == 0) r = static_cast<int32_t>(PixelRowBytesMin(fcc, w));
  PlanarImage& p = *image;
  p.format = fcc;
  p.kind = kind;
  p.plane[0] = static_cast<uint8_t*>(data);
  p.step[0] = r;
  if (props->nHeight > 0) {
    p.plane[0] += int64_t{r} * (h - 1);
    p.step[0] = -r;
  }
  p.size[0] = {w, h};
  p.bytes = int64_t{r} * h;
  p.fill[0] = 16;
  WholeRegions(&p);
  return S_OK;
}

HRESULT FromPlanar(const PlanarImage& image, void* destination, UINT32 fcc, int32_t stride, void*) {
  if (!destination || image.kind != 1) return image.kind == 1 ? E_FAIL : S_OK;
  K_VID_PROPS d{};
  d.fccType = static_cast<eKXCC>(fcc);
  d.nWidth = image.size[0].width;
  d.nHeight = FccIsRGB(fcc, false) ? -image.size[0].height : image.size[0].height;
  d.nRowBytes = stride < 0 ? -stride : stride;
  Image out;
  if (!ImageFromPicture(destination, d, &out)) return S_OK;  // no planar form: nothing written
  if (stride < 0 && !FourccIsPlanar(fcc)) out.step[0] = stride;
  return SUCCEEDED(ConvertImage(ImageOfPlanar(image, false), out, MatrixOfProps(d))) ? S_OK : E_FAIL;
}

HRESULT FromPlanarFrame(const PlanarImage& image, void* destination, const K_VID_PROPS* props, void* temp) {
  if (!props || !destination) return E_FAIL;
  int32_t stride = std::abs(props->nRowBytes);
  auto* d = static_cast<uint8_t*>(destination);
  if (FccIsRGB(props->fccType, false) && props->nHeight > 0) {
    d += int64_t{stride} * (props->nHeight - 1);
    stride = -stride;
  }
  return FromPlanar(image, d, props->fccType, stride, temp);
}

bool PlanarImageIsPlanar(const PlanarImage& image) { return image.kind == 1; }
bool PlanarImageIsPacked(const PlanarImage& image) { return image.kind == 3 || image.kind == 4; }

bool PlanarImageHasSubRegion(const PlanarImage& image) {
  for (int k = 0; k < 3; ++k) {
    if (image.region[k].width != image.size[k].width || image.region[k].height != image.size[k].height) return true;
  }
  return false;
}

bool PlanarImageRegionSet(PlanarImage* image, const RECT* rect) {
  if (!image || image->kind == 0 || image->region[0].width == 0 || image->region[0].height == 0) return false;
  if (!rect || rect->left >= rect->right || rect->top >= rect->bottom) {
    WholeRegions(image);
    return true;
  }
  image->region[0] = ImgRect{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
  if (image->kind == 1) {
    for (int k = 1; k < 3; ++k) {
      const int32_t fx = image->size[k].width ? std::max(1, image->size[0].width / image->size[k].width) : 1;
      const int32_t fy = image->size[k].height ? std::max(1, image->size[0].height / image->size[k].height) : 1;
      const ImgRect& r = image->region[0];
      image->region[k] = ImgRect{r.x / fx, r.y / fy, r.width / fx, r.height / fy};
    }
  }
  return true;
}

PlanarImage PlanarImageFieldView(const PlanarImage& image, int f0, int f12) {
  PlanarImage v = image;
  const int planes = image.kind == 1 ? 3 : 1;
  for (int k = 0; k < planes; ++k) {
    const int f = k == 0 ? f0 : f12;
    if (f < 0) continue;
    v.plane[k] += int64_t{image.step[k]} * f;
    v.step[k] *= 2;
    v.size[k].height /= 2;
    v.region[k].y /= 2;
    v.region[k].height /= 2;
  }
  return v;
}

K_VID_PROPS PlanarImageFormatGet(const PlanarImage& image, uint8_t** first) {
  K_VID_PROPS p{};
  uint8_t* at = image.plane[0];
  if (image.kind == 3 || image.kind == 4) {
    p.fccType = image.kind == 3 ? eKXCC_RGB24 : eKXCC_ARGB32;
    p.nWidth = image.size[0].width;
    if (image.step[0] >= 0) {
      p.nHeight = -image.size[0].height;
    } else {
      p.nHeight = image.size[0].height;
      at = image.plane[0] + int64_t{image.size[0].height - 1} * image.step[0];
    }
    p.nRowBytes = std::abs(image.step[0]);
  } else if (image.kind == 1) {
    p.fccType = image.size[1].height * 2 <= image.size[0].height + 1 ? eKXCC_YV12 : eKXCC_Default;
    p.nWidth = image.size[0].width;
    p.nHeight = image.size[0].height;
    p.nRowBytes = std::abs(image.step[0]);
  }
  if (first) *first = at;
  return p;
}

PlanarImage PlanarImageRebase(const PlanarImage& image, uint8_t* buffer, int32_t kind) {
  if (kind == -1 || kind == image.kind) {
    PlanarImage v = image;
    const int planes = image.kind == 1 ? 3 : 1;
    for (int k = 0; k < planes; ++k) v.plane[k] = buffer + (image.plane[k] - image.plane[0]);
    return v;
  }
  K_VID_PROPS f = PlanarImageFormatGet(image, nullptr);
  PlanarImage v;
  if (kind == 3 || kind == 4) {
    f.fccType = kind == 3 ? eKXCC_RGB24 : eKXCC_ARGB32;
    f.nRowBytes = static_cast<INT32>(PixelRowBytesMin(f.fccType, f.nWidth));
    InitPacked(&v, buffer, &f);
  } else {
    f.fccType = eKXCC_UYVY;
    f.nHeight = std::abs(f.nHeight);
    f.nRowBytes = f.nWidth * 2;
    InitPlanar(&v, nullptr, &f, buffer);
  }
  const ImgRect& r = image.region[0];
  const RECT rect{r.x, r.y, r.x + r.width, r.y + r.height};
  PlanarImageRegionSet(&v, &rect);
  return v;
}

HRESULT PlanarPlaneCopyResize(const PlanarImage& src, const PlanarImage& dst, int32_t code, int k, ResizeCache* caches) {
  if (src.kind != 1 || dst.kind != 1 || k < 0 || k > 2) return E_INVALIDARG;
  const ImgRect& sr = src.region[k];
  const ImgRect& dr = dst.region[k];
  if (code == 8 && (dr.width > sr.width || dr.height > sr.height)) code = 6;
  if (PlanarImageHasSubRegion(dst)) {
    const uint8_t value = static_cast<uint8_t>(dst.fill[k]);
    FillPlane(dst.plane[k], dst.step[k], dst.size[k].width, dst.size[k].height, 1, &value);
  }
  const uint8_t* from = src.plane[k] + int64_t{sr.y} * src.step[k] + sr.x;
  uint8_t* to = dst.plane[k] + int64_t{dr.y} * dst.step[k] + dr.x;
  if (dr.width <= 0 || dr.height <= 0) return S_OK;
  if (sr.width == dr.width && sr.height == dr.height) {
    for (int32_t r = 0; r < dr.height; ++r) std::memcpy(to + int64_t{dst.step[k]} * r, from + int64_t{src.step[k]} * r, dr.width);
    return S_OK;
  }
  const int st = ResizeRegionC1(src.plane[k], ipp::ImgSize{src.size[k].width, src.size[k].height}, src.step[k], sr, to,
                                dst.step[k], ipp::ImgSize{dr.width, dr.height}, 0, 0, code, caches ? &caches[k] : nullptr);
  return FromStatus(st);
}

HRESULT Copy_Resize_Planar(const PlanarImage& src, const PlanarImage& dst, int32_t code, int32_t chromaCode,
                           ResizeCache* caches) {
  if (src.kind != 1 || dst.kind != 1) return E_INVALIDARG;
  const bool sd = dst.size[0].width <= 720 && dst.size[0].height <= 576 && src.size[0].width <= 720 && src.size[0].height <= 576;
  if (sd) {
    for (int k = 0; k < 3; ++k) {
      if (FAILED(PlanarPlaneCopyResize(src, dst, k ? chromaCode : code, k, caches))) return E_FAIL;
    }
    return S_OK;
  }
  // Luma on the calling thread, both chroma planes as one pool job.
  return RunJobs(2, [&](int job) -> HRESULT {
    if (job == 0) return PlanarPlaneCopyResize(src, dst, code, 0, caches);
    HRESULT hr = PlanarPlaneCopyResize(src, dst, chromaCode, 1, caches);
    if (SUCCEEDED(hr)) hr = PlanarPlaneCopyResize(src, dst, chromaCode, 2, caches);
    return hr;
  });
}

HRESULT PackedCopyResize(const PlanarImage& src, const PlanarImage& dst, int32_t code, Block*) {
  if (!PlanarImageIsPacked(src) || !PlanarImageIsPacked(dst)) return E_INVALIDARG;
  const ImgRect& sr = src.region[0];
  const ImgRect& dr = dst.region[0];
  if (PlanarImageHasSubRegion(dst)) {
    uint8_t pixel[4];
    std::memcpy(pixel, &dst.fill[0], 4);
    FillPlane(dst.plane[0], dst.step[0], dst.size[0].width, dst.size[0].height, dst.kind, pixel);
  }
  if (dr.width <= 0 || dr.height <= 0) return S_OK;
  Image s = ImageOfPlanar(src, true), d = ImageOfPlanar(dst, true);
  if (code == 8 && (dr.width > sr.width || dr.height > sr.height)) code = 6;
  HRESULT hr;
  if (sr.width == dr.width && sr.height == dr.height) {
    hr = ConvertImage(s, d, ColourMatrix::BT601);  // 24 -> 32 sets alpha 255
  } else {
    hr = ScaleImage(s, d, code, code, ColourMatrix::BT601);
  }
  return SUCCEEDED(hr) ? S_OK : E_FAIL;
}

HRESULT ImageCopyResize(const PlanarImage& src, const PlanarImage& dst, int32_t code, int32_t chromaCode, Block* block,
                        ResizeCache* caches) {
  if (PlanarImageIsPacked(src) && PlanarImageIsPacked(dst)) return PackedCopyResize(src, dst, code, block);
  if (PlanarImageIsPlanar(src) && PlanarImageIsPlanar(dst)) return Copy_Resize_Planar(src, dst, code, chromaCode, caches);
  if (!block) return E_INVALIDARG;
  if (src.kind == 0 || dst.kind == 0) return E_INVALIDARG;
  // Mixed: through a 4:2:2 image of the packed side's size.
  const bool srcPacked = PlanarImageIsPacked(src);
  const PlanarImage& packed = srcPacked ? src : dst;
  const int32_t w = packed.size[0].width, h = packed.size[0].height;
  const HRESULT ha = block->Alloc(uint64_t{2} * w * h + 64);
  if (FAILED(ha)) return ha;
  PlanarImage mid = PlanarImageRebase(packed, block->BlobDataAt(0), 1);
  if (srcPacked) {
    const HRESULT hr = ConvertImage(ImageOfPlanar(src, false), ImageOfPlanar(mid, false), ColourMatrixForSize(false, w, h));
    if (FAILED(hr)) return hr;
    return Copy_Resize_Planar(mid, dst, code, chromaCode, nullptr);
  }
  HRESULT hr = Copy_Resize_Planar(src, mid, code, chromaCode, nullptr);
  if (FAILED(hr)) return hr;
  return SUCCEEDED(ConvertImage(ImageOfPlanar(mid, false), ImageOfPlanar(dst, false), ColourMatrixForSize(false, w, h)))
             ? S_OK
             : E_FAIL;
}

}  // namespace video
