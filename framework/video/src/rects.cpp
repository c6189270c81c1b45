// Conversion rectangles and picture views.
#include "video/rects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include <runtime/mediaformat.h>
#include <runtime/valuetext.h>

namespace video {

namespace {

int32_t RoundAway(double v) { return static_cast<int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }
int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

// One to four integers: all sides; left/right and top/bottom; left/right,
// top, bottom; left, top, right, bottom.
bool MarginsParseInt(const wchar_t* text, RECT* out) {
  if (!text || !*text) return false;
  std::vector<LONG> v;
  const wchar_t* p = text;
  while (*p) {
    while (*p && (std::wcschr(L" \t\r\n,;", *p))) ++p;
    if (!*p) break;
    wchar_t* end = nullptr;
    const LONG n = static_cast<LONG>(std::wcstol(p, &end, 10));
    if (end == p) return false;
    v.push_back(n);
    p = end;
  }
  switch (v.size()) {
    case 1: *out = RECT{v[0], v[0], v[0], v[0]}; return true;
    case 2: *out = RECT{v[0], v[1], v[0], v[1]}; return true;
    case 3: *out = RECT{v[0], v[1], v[0], v[2]}; return true;
    case 4: *out = RECT{v[0], v[1], v[2], v[3]}; return true;
    default: return false;
  }
}

// Narrows (u < 1) or shortens a rectangle by the ratio u.
void Fit(RECT* r, double u) {
  if (u < 1) {
    int32_t v = RoundAway(r->right * (1 - u) / 2);
    v = (v + 1) & ~1;
    r->left += v;
    r->right -= v;
  } else {
    int32_t v = RoundAway(r->bottom * (1 - 1 / u) / 2);
    v = (v + 1) & ~1;
    r->top += v;
    r->bottom -= v;
  }
}

}  // namespace

int RectNormalize(RECT* rect, bool swap) {
  if (!rect) return 0;
  int flags = 0;
  if (rect->right < rect->left) {
    flags |= 1;
    if (swap) std::swap(rect->left, rect->right);
  }
  if (rect->bottom < rect->top) {
    flags |= 2;
    if (swap) std::swap(rect->top, rect->bottom);
  }
  return flags;
}

RECT RectGrow(const RECT& rect, double factor) {
  const double w = rect.right - rect.left, h = rect.bottom - rect.top;
  const LONG dx = static_cast<LONG>((w * factor - w) / 2), dy = static_cast<LONG>((h * factor - h) / 2);
  return RECT{rect.left - dx, rect.top - dy, rect.right + dx, rect.bottom + dy};
}

RECT RectFlip(const RECT& rect, int flips, bool combine) {
  if (combine) flips ^= (rect.right < rect.left ? 1 : 0) | (rect.bottom < rect.top ? 2 : 0);
  RECT r = rect;
  if (flips & 1) std::swap(r.left, r.right);
  if (flips & 2) std::swap(r.top, r.bottom);
  return r;
}

RECT RectRotateBounds(const RECT& rect, double angle, double cx, double cy) {
  const double a = angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
  auto fix = [](double v) { return static_cast<LONG>(v + 0.5); };  // truncates toward zero
  RECT out{fix(cx), fix(cy), fix(cx), fix(cy)};
  const double xs[4] = {double(rect.left), double(rect.right), double(rect.right), double(rect.left)};
  const double ys[4] = {double(rect.top), double(rect.top), double(rect.bottom), double(rect.bottom)};
  for (int i = 0; i < 4; ++i) {
    const LONG x = fix((xs[i] - cx) * c - (ys[i] - cy) * s + cx);
    const LONG y = fix((xs[i] - cx) * s + (ys[i] - cy) * c + cy);
    out.left = std::min(out.left, x), out.right = std::max(out.right, x);
    out.top = std::min(out.top, y), out.bottom = std::max(out.bottom, y);
  }
  return out;
}

RECT RectRotateCentred(const RECT& rect, double angle) {
  return RectRotateBounds(rect, angle, double((rect.right - rect.left) / 2), double((rect.bottom - rect.top) / 2));
}

double VidPropsPixelAspectGet(const K_VID_PROPS* props) {
  if (!props || props->nWidth <= 0) return 1.0;
  return VidPropsAspectGet(props) * std::fabs(static_cast<double>(props->nHeight)) / props->nWidth;
}

bool ScaleRectsCompute(const K_VID_PROPS* src, const K_VID_PROPS* dst, RECT* srcRect, RECT* dstRect,
                       const wchar_t* srcMargins, const wchar_t* dstMargins) {
  if (!src || !dst || !srcRect || !dstRect) return false;
  const int32_t sw = src->nWidth, sh = Abs32(src->nHeight), dw = dst->nWidth, dh = Abs32(dst->nHeight);
  const double sPar = VidPropsPixelAspectGet(src), dPar = VidPropsPixelAspectGet(dst);
  const bool callerSource = !(srcRect->right == srcRect->left || srcRect->bottom == srcRect->top);
  int type = src->eScaleType != eKST_Default ? src->eScaleType : dst->eScaleType;
  int f = 1;
  if (type == eKST_Default) {
    if (sw > 1099 && dw > 1279 && std::fabs(static_cast<double>(sw - dw)) / dw <= 0.1 && std::fabs(sPar - dPar) < 0.01) {
      type = eKST_NoScale;
      f = sh == dh / 2 ? 2 : 1;
    } else if (VidPropsAspectGet(src) >= VidPropsAspectGet(dst)) {
      type = eKST_LetterBox;
    } else {
      type = dh + 60 < sh ? eKST_LetterBox : eKST_Crop;
    }
  }
  auto prepare = [](RECT* r, int32_t w, int32_t h, const wchar_t* margins) {
    int flags = 0;
    if (r->right == r->left || r->bottom == r->top) *r = RECT{0, 0, w, h};
    else flags = RectNormalize(r, true);
    RECT m{};
    if (margins && MarginsParseInt(margins, &m)) {
      r->left += m.left, r->top += m.top, r->right -= m.right, r->bottom -= m.bottom;
    }
    return flags;
  };
  const int sFlags = prepare(srcRect, sw, sh, srcMargins);
  const int dFlags = prepare(dstRect, dw, dh, dstMargins);
  const double srw = srcRect->right - srcRect->left, srh = srcRect->bottom - srcRect->top;
  const double drw = dstRect->right - dstRect->left, drh = dstRect->bottom - dstRect->top;
  if ((type == eKST_LetterBox || type == eKST_Crop) && srw > 0 && srh > 0 && drw > 0 && drh > 0) {
    const double u = drh / srh;
    const double e = (dPar * drw) / (sPar * srw);
    if (type == eKST_Crop) Fit(srcRect, e / u);
    else Fit(dstRect, u / e);
  } else if (type == eKST_NoScale && !callerSource) {
    const LONG o = std::min(srcRect->right, dstRect->right);
    const LONG h = std::min<LONG>(f * srcRect->bottom, dstRect->bottom);
    for (RECT* r : {srcRect, dstRect}) {
      r->left = ((r->right - o) / 2 + 1) & ~1;
      r->right = r->right - r->left;
      r->top = ((r->bottom - h) / 2 + 1) & ~1;
      r->bottom = r->bottom - r->top;
    }
  }
  const int flip = sFlags ^ dFlags;
  const bool same = srcRect->right - srcRect->left == dstRect->right - dstRect->left &&
                    srcRect->bottom - srcRect->top == dstRect->bottom - dstRect->top &&
                    srcRect->right - srcRect->left == sw && srcRect->bottom - srcRect->top == sh &&
                    dstRect->right - dstRect->left == dw && dstRect->bottom - dstRect->top == dh;
  if (flip & 1) std::swap(dstRect->left, dstRect->right);
  if (flip & 2) std::swap(dstRect->top, dstRect->bottom);
  return !same;
}

K_VID_PROPS VidPropsSubRect(const K_VID_PROPS* props, const RECT* rect, BYTE** pointer, int field, double* area) {
  if (area) *area = 0;
  if (!props) return K_VID_PROPS{};
  if (!rect || !VidPropsCheck(props, true) || FourccIsPlanar(props->fccType)) return *props;
  const int32_t w = props->nWidth, h = Abs32(props->nHeight);
  RECT r = *rect;
  r.left = std::max<LONG>(r.left, 0);
  r.top = std::max<LONG>(r.top, 0);
  r.right = std::min<LONG>(r.right, w);
  r.bottom = std::min<LONG>(r.bottom, h);
  r.left = std::min(r.left, r.right);
  r.top = std::min(r.top, r.bottom);
  const bool yuv = !FccIsRGB(props->fccType, false);
  if (yuv) {
    r.left = (r.left + 1) & ~1;
    r.right &= ~1;
    if (r.right < r.left) r.right = r.left;
  }
  const int32_t order = VidPropsFieldOrderGet(props);
  if (order != 0 || field > 0) {
    r.top = (r.top + 1) & ~1;
    r.bottom &= ~1;
    if (r.bottom < r.top) r.bottom = r.top;
  }
  K_VID_PROPS v = *props;
  v.eVideoFormat = eKVF_Custom;
  v.nWidth = (r.right - r.left) & (yuv ? ~1 : ~0);
  int32_t rows = r.bottom - r.top;
  if (pointer && *pointer) {
    int64_t step = props->nRowBytes;
    BYTE* p = *pointer;
    const bool bottomUp = VidPropsIsBottomUp(props);
    if (bottomUp) {
      p += step * (h - 1);
      step = -step;
    }
    if (props->fccType == eKXCC_v210) p += r.left / 6 * 16;
    else p += static_cast<int64_t>(r.left) * FourccBitsPerPixel(props->fccType) / 8;
    p += r.top * step;
    if (bottomUp) p += (rows - 1) * step;
    const int32_t fo = bottomUp ? -order : order;
    if ((field == 1 && fo < 0) || (field == 2 && fo >= 0)) p += std::llabs(step);
    *pointer = p;
    v.nRowBytes = props->nRowBytes;
  } else {
    v.nRowBytes = VideoRowBytes(props->fccType, v.nWidth);
  }
  if (field > 0) {
    rows /= 2;
    v.nRowBytes *= 2;
  }
  v.nHeight = props->nHeight < 0 ? -rows : rows;
  const double par = VidPropsPixelAspectGet(props);
  int64_t ax = static_cast<int64_t>(std::llround(par * v.nWidth)), ay = rows;
  const int64_t g = Gcd64(ax, ay);
  if (g > 0) ax /= g, ay /= g;
  v.nAspectX = static_cast<SHORT>(ax);
  v.nAspectY = static_cast<SHORT>(ay);
  if (area && w > 0 && h > 0) *area = static_cast<double>(v.nWidth) * rows / (static_cast<double>(w) * h);
  return v;
}

HRESULT ImagePointerPrepare(BYTE** pointer, K_VID_PROPS* props, SIZE* size) {
  if (!pointer || !props || !*pointer) return E_POINTER;
  VidPropsComplete(props, false);
  if (props->nRowBytes == 0) return E_UNEXPECTED;
  if (FccIsRGB(props->fccType, false) && props->nHeight > 0) {
    const int64_t rb = std::llabs(static_cast<int64_t>(props->nRowBytes));
    *pointer += rb * (props->nHeight - 1);
    props->nRowBytes = -static_cast<INT32>(rb);
  }
  if (size) {
    if (size->cx <= 0 || size->cx >= props->nWidth) size->cx = props->nWidth;
    const LONG h = Abs32(props->nHeight);
    size->cy = size->cy <= 0 ? h : std::min(size->cy, h);
  }
  return S_OK;
}

void RotatedRectFit(const RECT& rect, double angle, RECT* out, double* factor) {
  const LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
  const RECT b = RectRotateCentred(RECT{0, 0, w, h}, angle);
  double f = 1.0;
  if (w > 0 && h > 0) f = std::max(double(b.right - b.left) / w, double(b.bottom - b.top) / h);
  if (factor) *factor = f;
  if (out) *out = RectGrow(rect, f);
}

}  // namespace video
