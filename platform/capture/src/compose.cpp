#include "capture/compose.h"

#include "crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace caldre::capture {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Rgba {
  float b, g, r, a;
};

Rgba Load(const Image& img, int x, int y) {
  const uint8_t* p = img.Row(y) + static_cast<size_t>(x) * 4;
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

// The overlay's sample at texture coordinates (u, v) in [0, 1].
Rgba Sample(const Image& img, float u, float v, Sampler sampler) {
  if (sampler == Sampler::Point) {
    int x = std::clamp(static_cast<int>(std::floor(u * img.width)), 0, img.width - 1);
    int y = std::clamp(static_cast<int>(std::floor(v * img.height)), 0, img.height - 1);
    return Load(img, x, y);
  }
  // Bilinear between the four nearest texel centres, edges clamped (the box
  // sampler of a small overlay is bilinear too).
  float fx = u * img.width - 0.5f, fy = v * img.height - 0.5f;
  int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  float ax = fx - x0, ay = fy - y0;
  int x1 = std::clamp(x0 + 1, 0, img.width - 1), y1 = std::clamp(y0 + 1, 0, img.height - 1);
  x0 = std::clamp(x0, 0, img.width - 1);
  y0 = std::clamp(y0, 0, img.height - 1);
  Rgba p00 = Load(img, x0, y0), p10 = Load(img, x1, y0), p01 = Load(img, x0, y1), p11 = Load(img, x1, y1);
  auto mix = [&](float a, float b, float c, float d) {
    return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
  };
  return {mix(p00.b, p10.b, p01.b, p11.b), mix(p00.g, p10.g, p01.g, p11.g), mix(p00.r, p10.r, p01.r, p11.r),
          mix(p00.a, p10.a, p01.a, p11.a)};
}

uint8_t ToByte(float v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

}  // namespace

Sampler SamplerFromName(std::string_view name) {
  if (EqualNoCase(name, "linear")) return Sampler::Linear;
  if (EqualNoCase(name, "anisotropic")) return Sampler::Box;
  return Sampler::Point;
}

namespace detail {

void CopyPixelRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int width, int height,
                   bool opaque) {
  const size_t bytes = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    uint8_t* d = dst + dstStride * static_cast<size_t>(y);
    const uint8_t* s = src + srcStride * static_cast<size_t>(y);
    if (!opaque) {
      std::memcpy(d, s, bytes);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, s + static_cast<size_t>(x) * 4, 4);
      v |= 0xFF000000u;
      std::memcpy(d + static_cast<size_t>(x) * 4, &v, 4);
    }
  }
}

bool Crop(const uint8_t* pixels, size_t stride, int width, int height, const RECT& src, const RECT& cur, Image* area,
          bool opaque) {
  const int cw = cur.right - cur.left, ch = cur.bottom - cur.top;
  if (cw <= 0 || ch <= 0) return false;
  if (area->width != cw || area->height != ch) area->Reset(cw, ch);
  if (cur.right <= src.left || cur.left >= src.right || cur.bottom < src.top || cur.top >= src.bottom) return false;
  // The overlap, also limited to the picture actually held.
  const int left = std::max(cur.left, src.left), top = std::max(cur.top, src.top);
  const int right = std::min({cur.right, src.right, src.left + width});
  const int bottom = std::min({cur.bottom, src.bottom, src.top + height});
  if (right <= left || bottom <= top) return true;
  CopyPixelRows(area->Row(top - cur.top) + static_cast<size_t>(left - cur.left) * 4, area->stride,
                pixels + stride * static_cast<size_t>(top - src.top) + static_cast<size_t>(left - src.left) * 4,
                stride, right - left, bottom - top, opaque);
  return true;
}

}  // namespace detail

bool CropToView(const Image& source, const RECT& src, const RECT& cur, Image* area) {
  return detail::Crop(source.pixels.data(), source.stride, source.width, source.height, src, cur, area, false);
}

HRESULT DrawOverlay(Image* target, const RECT& cur, const Image& overlay, const RECT& dest, uint32_t colour,
                    Sampler sampler) {
  if (!target || target->Empty() || overlay.Empty()) return E_INVALIDARG;
  if (dest.right < cur.left || cur.right < dest.left || dest.bottom < cur.top || cur.bottom < dest.top) return S_FALSE;
  const float x0 = static_cast<float>(dest.left - cur.left), x1 = static_cast<float>(dest.right - cur.left);
  const float y0 = static_cast<float>(dest.top - cur.top), y1 = static_cast<float>(dest.bottom - cur.top);
  if (x1 <= x0 || y1 <= y0) return S_FALSE;
  const float cr = (colour & 0xFF) / 255.0f, cg = ((colour >> 8) & 0xFF) / 255.0f;
  const float cb = ((colour >> 16) & 0xFF) / 255.0f, ca = (colour >> 24) / 255.0f;
  // Pixels whose centres lie inside the quad.
  const int px0 = std::max(0, static_cast<int>(std::ceil(x0 - 0.5f)));
  const int px1 = std::min(target->width, static_cast<int>(std::ceil(x1 - 0.5f)));
  const int py0 = std::max(0, static_cast<int>(std::ceil(y0 - 0.5f)));
  const int py1 = std::min(target->height, static_cast<int>(std::ceil(y1 - 0.5f)));
  for (int py = py0; py < py1; ++py) {
    const float v = (py + 0.5f - y0) / (y1 - y0);
    uint8_t* row = target->Row(py);
    for (int px = px0; px < px1; ++px) {
      const float u = (px + 0.5f - x0) / (x1 - x0);
      Rgba s = Sample(overlay, u, v, sampler);
      if (colour != 0) {
        const float m = s.r;
        s = {m * cb, m * cg, m * cr, m * (1 - ca)};
      }
      uint8_t* d = row + static_cast<size_t>(px) * 4;
      const float keep = 1 - s.a;
      d[0] = ToByte(s.b + d[0] / 255.0f * keep);
      d[1] = ToByte(s.g + d[1] / 255.0f * keep);
      d[2] = ToByte(s.r + d[2] / 255.0f * keep);
      d[3] = ToByte(s.a + d[3] / 255.0f * keep);
    }
  }
  return S_OK;
}

bool ComposeIsCopy(const RECT& cur, const RECT& screen, int width, int height) {
  return cur.left == screen.left && cur.top == screen.top && cur.right == screen.right &&
         cur.bottom == screen.bottom && cur.right - cur.left == width && cur.bottom - cur.top == height;
}

HRESULT Composer::Compose(const Image& area, const RECT& cur, const RECT& screen, uint32_t background,
                          Sampler sampler, int width, int height, Image* out) {
  const int cw = cur.right - cur.left, ch = cur.bottom - cur.top;
  if (width <= 0 || height <= 0 || cw <= 0 || ch <= 0 || area.width != cw || area.height != ch) return E_INVALIDARG;
  out->Reset(width, height);

  // The background: rgb x (1 - a), alpha 0.
  const float keep = 1 - (background >> 24) / 255.0f;
  const uint32_t bg = static_cast<uint32_t>(ToByte(((background >> 16) & 0xFF) / 255.0f * keep)) |
                      static_cast<uint32_t>(ToByte(((background >> 8) & 0xFF) / 255.0f * keep)) << 8 |
                      static_cast<uint32_t>(ToByte((background & 0xFF) / 255.0f * keep)) << 16;

  // Output pixels whose centre t = (x + 0.5) / width lies inside the source
  // rectangle relative to the current one (edges inclusive).
  auto range = [](double lo, double hi, int n, int* first, int* end) {
    *first = std::max(0, static_cast<int>(std::ceil(lo * n - 0.5)));
    *end = std::min(n, static_cast<int>(std::floor(hi * n - 0.5)) + 1);
  };
  int ox0, ox1, oy0, oy1;
  range(static_cast<double>(screen.left - cur.left) / cw, static_cast<double>(screen.right - cur.left) / cw, width,
        &ox0, &ox1);
  range(static_cast<double>(screen.top - cur.top) / ch, static_cast<double>(screen.bottom - cur.top) / ch, height,
        &oy0, &oy1);
  // The area pixels behind them: the overlap of the two rectangles.
  const int ax0 = std::max(screen.left, cur.left) - cur.left, ax1 = std::min(screen.right, cur.right) - cur.left;
  const int ay0 = std::max(screen.top, cur.top) - cur.top, ay1 = std::min(screen.bottom, cur.bottom) - cur.top;
  const bool inside = ox1 > ox0 && oy1 > oy0 && ax1 > ax0 && ay1 > ay0;

  for (int y = 0; y < height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(out->Row(y));
    if (!inside || y < oy0 || y >= oy1) {
      std::fill(row, row + width, bg);
    } else {
      std::fill(row, row + ox0, bg);
      std::fill(row + ox1, row + width, bg);
    }
  }
  if (!inside) return S_OK;

  const ipp::ImgSize from{ax1 - ax0, ay1 - ay0}, to{ox1 - ox0, oy1 - oy0};
  const uint8_t* src = area.Row(ay0) + static_cast<size_t>(ax0) * 4;
  uint8_t* dst = out->Row(oy0) + static_cast<size_t>(ox0) * 4;
  if (from.width == to.width && from.height == to.height) {
    for (int y = 0; y < to.height; ++y)
      std::memcpy(dst + out->stride * static_cast<size_t>(y), src + area.stride * static_cast<size_t>(y),
                  static_cast<size_t>(to.width) * 4);
    return S_OK;
  }
  int code = sampler == Sampler::Point ? 1 : 2;
  if (sampler == Sampler::Box && to.width <= from.width && to.height <= from.height) code = 8;
  if (!haveSpec_ || spec_.src.width != from.width || spec_.src.height != from.height ||
      spec_.dst.width != to.width || spec_.dst.height != to.height || spec_.code != code) {
    haveSpec_ = ipp::ResizeSpecInit(&spec_, from, to, code) == ipp::kStsOk;
    if (!haveSpec_) return E_FAIL;
  }
  return ipp::ResizeSpecRun(spec_, src, static_cast<int32_t>(area.stride), dst, static_cast<int32_t>(out->stride), 4) ==
                 ipp::kStsOk
             ? S_OK
             : E_FAIL;
}

}  // namespace caldre::capture
