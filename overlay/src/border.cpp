#include "border.h"

#include <algorithm>
#include <cstring>

#include <runtime/mediaformat.h>
#include <video/fill.h>
#include <video/rects.h>

namespace overlay {

namespace {

INT Clamp(int64_t v, INT limit) {
  const int64_t m = std::min<int64_t>(v, limit);
  return m <= 0 ? 0 : static_cast<INT>(m);
}

// Rounds the magnitude up to even (keeping the sign): 101 -> 102, -3 -> -4.
INT EvenUp(INT v) {
  const int64_t m = v >= 0 ? int64_t{v} : -int64_t{v};
  const int64_t up = std::min<int64_t>((m + 1) & ~int64_t{1}, 0x7FFFFFFE);
  return static_cast<INT>(v >= 0 ? up : -up);
}
// Rounds the magnitude down to even: 301 -> 300, -3 -> -2.
INT EvenDown(INT v) {
  const int64_t m = v >= 0 ? int64_t{v} : -int64_t{v};
  return static_cast<INT>(v >= 0 ? (m & ~int64_t{1}) : -(m & ~int64_t{1}));
}

// v210: the 10-bit sample k (0..11) of a 6-pixel group of four words, in
// the order Cb0 Y0 Cr0 Y1 Cb2 Y2 Cr2 Y3 Cb4 Y4 Cr4 Y5.
uint32_t V210Get(const BYTE* group, int k) {
  uint32_t w;
  std::memcpy(&w, group + 4 * (k / 3), 4);
  return (w >> (10 * (k % 3))) & 0x3FF;
}
void V210Set(BYTE* group, int k, uint32_t v) {
  uint32_t w;
  std::memcpy(&w, group + 4 * (k / 3), 4);
  const int sh = 10 * (k % 3);
  w = (w & ~(0x3FFu << sh)) | ((v & 0x3FF) << sh);
  std::memcpy(group + 4 * (k / 3), &w, 4);
}

// Pixels [x0, x1) of rows [y0, y1) of a v210 picture (x0 and x1 even: whole
// chroma pairs), blended as FrameFillColor blends: weight c of 128.
void V210Fill(const K_VID_PROPS& video, BYTE* buffer, LONG x0, LONG x1, LONG y0, LONG y1, UINT32 colour,
              double opacity) {
  const int32_t c = std::min<int32_t>(static_cast<int32_t>(128 * opacity), 128);
  if (c <= 0) return;
  const int64_t rowBytes = video.nRowBytes > 0 ? video.nRowBytes : VidPropsRowBytesGet(&video);
  const bool hd = video.nWidth > 1024 || std::abs(video.nHeight) > 576;
  INT32 yuv[3] = {};
  video::FillColorConvert(eKXCC_UYVY, colour, yuv, hd ? 1 : 0);
  const uint32_t target[3] = {static_cast<uint32_t>(yuv[0]) << 2, static_cast<uint32_t>(yuv[1]) << 2,
                              static_cast<uint32_t>(yuv[2]) << 2};
  auto blend = [&](BYTE* group, int k, uint32_t t) {
    const uint32_t s = V210Get(group, k);
    V210Set(group, k, c >= 128 ? t : (s * (128 - c) + t * c + 64) >> 7);
  };
  for (LONG y = y0; y < y1; ++y) {
    BYTE* row = buffer + rowBytes * y;
    for (LONG x = x0; x < x1; x += 2) {
      BYTE* group = row + (x / 6) * 16;
      const int p = static_cast<int>(x % 6);  // even: the pair's first pixel
      blend(group, 1 + 2 * p, target[0]);
      blend(group, 3 + 2 * p, target[0]);
      blend(group, 2 * p, target[1]);
      blend(group, 2 * p + 2, target[2]);
    }
  }
}

}  // namespace

void BorderBandGet(INT width, INT nextWidth, INT mainLimit, INT crossLimit, INT* nearEdge, INT* farEdge,
                   INT* crossStart, INT* crossEnd) {
  const INT d1 = *nearEdge > *farEdge ? 1 : -1;
  const INT d2 = *crossStart > *crossEnd ? 1 : -1;
  *farEdge = *nearEdge;
  *nearEdge = Clamp(int64_t{*nearEdge} + int64_t{d1} * width, mainLimit);
  const bool sameSign = (nextWidth > 0) == (width > 0) && nextWidth != 0;
  *crossStart = sameSign ? Clamp(int64_t{*crossStart} + int64_t{d2} * nextWidth, crossLimit) : Clamp(*crossStart, crossLimit);
}

HRESULT BorderBandFill(INT width, BYTE* buffer, const RECT* band, const K_VID_PROPS* video, UINT32 colour,
                       double opacity) {
  if (width == 0) return S_OK;
  if (!buffer || !band || !video) return E_INVALIDARG;
  RECT r = *band;
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  const LONG W = video->nWidth, H = std::abs(video->nHeight);
  r.left = std::max<LONG>(r.left, 0), r.top = std::max<LONG>(r.top, 0);
  r.right = std::min<LONG>(r.right, W), r.bottom = std::min<LONG>(r.bottom, H);
  if (r.right <= r.left || r.bottom <= r.top) return S_FALSE;
  if (video->fccType == eKXCC_v210) {
    // A band's left edge may fall inside a group: the groups are read and
    // written sample by sample.
    V210Fill(*video, buffer, r.left & ~1, (r.right + 1) & ~1, r.top, r.bottom, colour, opacity);
    return S_OK;
  }
  K_VID_PROPS full = *video;
  if (full.nRowBytes == 0) full.nRowBytes = VidPropsRowBytesGet(&full);
  K_VID_PROPS view{};
  BYTE* p = buffer;
  video::SubRectView(&view, &full, &r, &p, -1);
  if (!VidPropsCheck(&view, true)) return S_FALSE;
  return video::FrameFillColor(&view, p, colour, opacity);
}

HRESULT BorderDrawSides(const K_VID_PROPS* video, BYTE* buffer, RECT* rect, double opacity, INT widths[4],
                        UINT32 colours[4]) {
  if (!video || !buffer || !rect || !widths || !colours) return E_INVALIDARG;
  if (FourccIsPlanar(video->fccType)) return E_NOTIMPL;
  bool aligned = false;
  if (!FccIsRGB(video->fccType, false)) {
    rect->left = EvenUp(rect->left);
    rect->right = EvenDown(rect->right);
    aligned = true;
  }
  if (VidPropsFieldOrderGet(video) != 0) {
    rect->top = EvenUp(rect->top);
    rect->bottom = EvenDown(rect->bottom);
    aligned = true;
  }
  if (aligned)
    for (int i = 0; i < 4; ++i) widths[i] = EvenUp(widths[i]);
  const INT W = video->nWidth, H = std::abs(video->nHeight);
  for (int side = 0; side < 4; ++side) {
    RECT b = *rect;
    INT* L = reinterpret_cast<INT*>(&b.left);
    INT* T = reinterpret_cast<INT*>(&b.top);
    INT* R = reinterpret_cast<INT*>(&b.right);
    INT* B = reinterpret_cast<INT*>(&b.bottom);
    const INT w = widths[side], next = widths[(side + 1) % 4];
    if (w <= 0) continue;
    switch (side) {
      case 0: BorderBandGet(w, next, W, H, L, R, T, B); break;
      case 1: BorderBandGet(w, next, H, W, T, B, R, L); break;
      case 2: BorderBandGet(w, next, W, H, R, L, B, T); break;
      default: BorderBandGet(w, next, H, W, B, T, L, R); break;
    }
    BorderBandFill(w, buffer, &b, video, colours[side], opacity);
  }
  return S_OK;
}

HRESULT BorderDraw(const K_VID_PROPS* video, BYTE* buffer, const RECT* rect, double opacity, INT width,
                   UINT32 colour) {
  if (!rect) return E_INVALIDARG;
  INT widths[4] = {width, width, width, width};
  UINT32 colours[4] = {colour, colour, colour, colour};
  RECT copy = *rect;
  return BorderDrawSides(video, buffer, &copy, opacity, widths, colours);
}

}  // namespace overlay
