// The preview's picture: crop, aspect and the conversion into the window's
// BGRA rows.
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <runtime/mediaformat.h>

namespace preview {

namespace {

bool Packed422(UINT32 fcc) {
  return fcc == eKXCC_UYVY || fcc == eKXCC_HDYC || fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU;
}

bool Interlaced(const K_VID_PROPS& v) {
  const INT32 mode = v.eInterlace & 0xFF;
  return mode == eKI_Field1First || mode == eKI_Field2First || mode == eKI_Inverse;
}

void FillBlack(BYTE* bgra, int stride, const RECT& r) {
  for (int y = r.top; y < r.bottom; ++y) {
    BYTE* row = bgra + static_cast<size_t>(y) * stride + static_cast<size_t>(r.left) * 4;
    for (int x = r.left; x < r.right; ++x, row += 4) {
      row[0] = row[1] = row[2] = 0;
      row[3] = 255;
    }
  }
}

}  // namespace

bool CropParse(const std::u16string& text, double out[4]) {
  double v[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 4 && i <= text.size(); ++k) {
    size_t end = text.find(u',', i);
    if (end == std::u16string::npos) end = text.size();
    std::string token;
    for (size_t j = i; j < end; ++j) {
      const char16_t c = text[j];
      if (c == u' ' || c == u'\t' || c == u'%') continue;
      if (c > 0x7F) return false;
      token += static_cast<char>(c == u',' ? '.' : c);
    }
    if (!token.empty()) {
      char* stop = nullptr;
      const double d = std::strtod(token.c_str(), &stop);
      if (!stop || *stop || !std::isfinite(d)) return false;
      v[k] = d;
    }
    i = end + 1;
  }
  for (double& d : v) d = std::clamp(d, 0.0, 100.0);
  for (int a = 0; a < 2; ++a) {  // left + right, top + bottom
    double& first = v[a];
    double& second = v[a + 2];
    if (first + second > 99.0) {
      const double scale = 99.0 / (first + second);
      first *= scale;
      second *= scale;
    }
  }
  std::copy(v, v + 4, out);
  return true;
}

RECT PictureFit(int width, int height, double aspect, bool keepAspect) {
  RECT r{0, 0, width, height};
  if (!keepAspect || !(aspect > 0) || !std::isfinite(aspect) || width <= 0 || height <= 0) return r;
  const double windowAspect = static_cast<double>(width) / height;
  if (aspect > windowAspect) {
    const int h = std::clamp(static_cast<int>(std::lround(width / aspect)), 1, height);
    r.top = (height - h) / 2;
    r.bottom = r.top + h;
  } else {
    const int w = std::clamp(static_cast<int>(std::lround(height * aspect)), 1, width);
    r.left = (width - w) / 2;
    r.right = r.left + w;
  }
  return r;
}

HRESULT PictureDrawer::Draw(const BYTE* source, const K_VID_PROPS& propsIn, const PictureOptions& options, BYTE* bgra,
                            int width, int height, int stride) {
  if (!source || !bgra || width < 1 || height < 1 || width > 16384 || height > 16384 || stride < width * 4)
    return E_INVALIDARG;
  K_VID_PROPS src = propsIn;
  if (src.fccType == 0 || src.nWidth < 1 || src.nWidth > 16384 || src.nHeight == 0 || std::abs(src.nHeight) > 16384)
    return E_INVALIDARG;
  if (src.nRowBytes == 0) src.nRowBytes = VidPropsRowBytesGet(&src);
  const double aspectWhole = VidPropsAspectGet(&src);
  // One field of an interlaced picture: every other row.
  if (options.deinterlace && Interlaced(src) && std::abs(src.nHeight) >= 4 && !FourccIsPlanar(src.fccType)) {
    src.nHeight /= 2;
    src.nRowBytes *= 2;
  }
  src.eInterlace = eKI_Progressive;
  const int srcHeight = std::abs(src.nHeight);
  // The cut, in source pixels (2-pixel groups across for packed 4:2:2).
  int left = static_cast<int>(std::lround(src.nWidth * options.crop[0] / 100.0));
  int right = static_cast<int>(std::lround(src.nWidth * options.crop[2] / 100.0));
  const int top = static_cast<int>(std::lround(srcHeight * options.crop[1] / 100.0));
  const int bottom = static_cast<int>(std::lround(srcHeight * options.crop[3] / 100.0));
  const bool cut = left || right || top || bottom;
  if (cut && Packed422(src.fccType)) {
    left &= ~1;
    right &= ~1;
  }
  const int cutWidth = src.nWidth - left - right;
  const int cutHeight = srcHeight - top - bottom;
  if (cutWidth < 1 || cutHeight < 1) return E_INVALIDARG;
  // The displayed aspect of what is left of the picture.
  const double aspect = aspectWhole * (static_cast<double>(cutWidth) / src.nWidth) /
                        (static_cast<double>(cutHeight) / srcHeight);
  const RECT fit = PictureFit(width, height, aspect, options.keepAspect);
  FillBlack(bgra, stride, RECT{0, 0, width, fit.top});
  FillBlack(bgra, stride, RECT{0, fit.bottom, width, height});
  FillBlack(bgra, stride, RECT{0, fit.top, fit.left, fit.bottom});
  FillBlack(bgra, stride, RECT{fit.right, fit.top, width, fit.bottom});
  K_VID_PROPS dst{};
  dst.fccType = eKXCC_RGB32;
  dst.nWidth = fit.right - fit.left;
  dst.nHeight = -(fit.bottom - fit.top);  // rows top-down
  dst.nRowBytes = stride;
  dst.eInterlace = eKI_Progressive;
  dst.dblRate = src.dblRate;
  BYTE* target = bgra + static_cast<size_t>(fit.top) * stride + static_cast<size_t>(fit.left) * 4;
  const int32_t quality = video::ScalingQualityChoose(0, &src, &dst, 2);
  HRESULT hr;
  if (!cut) {
    hr = video::ConvertFrameImage(&context_, source, target, &src, &dst, quality);
  } else if (Packed422(src.fccType)) {
    const BYTE* first = source + static_cast<size_t>(top) * src.nRowBytes + static_cast<size_t>(left) * 2;
    K_VID_PROPS part = src;
    part.nWidth = cutWidth;
    part.nHeight = cutHeight;
    hr = video::ConvertFrameImage(&context_, first, target, &part, &dst, quality);
  } else {
    // Any other format: the whole picture as BGRA, top-down, then the cut.
    K_VID_PROPS whole{};
    whole.fccType = eKXCC_RGB32;
    whole.nWidth = src.nWidth;
    whole.nHeight = -srcHeight;
    whole.nRowBytes = src.nWidth * 4;
    whole.eInterlace = eKI_Progressive;
    whole_.resize(static_cast<size_t>(whole.nRowBytes) * srcHeight);
    hr = video::ConvertFrameImage(&context_, source, whole_.data(), &src, &whole, 0);
    if (FAILED(hr)) return hr;
    K_VID_PROPS part = whole;
    part.nWidth = cutWidth;
    part.nHeight = -cutHeight;
    const BYTE* first = whole_.data() + static_cast<size_t>(top) * whole.nRowBytes + static_cast<size_t>(left) * 4;
    hr = video::ConvertFrameImage(&context_, first, target, &part, &dst, quality);
  }
  return hr;
}

}  // namespace preview
