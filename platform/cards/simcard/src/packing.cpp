// Scalar pack and unpack of the wire packings.
#include "simcard/packing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace simcard {

namespace {

inline uint8_t To8(uint16_t v10) { return static_cast<uint8_t>(v10 >> 2); }
inline uint16_t From8(uint8_t v8) { return static_cast<uint16_t>(v8 << 2); }
inline uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
inline uint16_t Clamp10(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 1023L)); }

struct Matrix {
  double kr, kb;
};
Matrix MatrixOf(const Layout& l) { return l.bt601 ? Matrix{0.299, 0.114} : Matrix{0.2126, 0.0722}; }

// Studio-range 10-bit Y'CbCr -> 8-bit full-range R'G'B'.
void ToRgb(const Matrix& m, uint16_t y, uint16_t cb, uint16_t cr, uint8_t* bgra) {
  double yy = (y - 64.0) / 876.0, pb = (cb - 512.0) / 896.0, pr = (cr - 512.0) / 896.0;
  double r = yy + 2 * (1 - m.kr) * pr;
  double b = yy + 2 * (1 - m.kb) * pb;
  double g = (yy - m.kr * r - m.kb * b) / (1 - m.kr - m.kb);
  bgra[0] = Clamp8(b * 255);
  bgra[1] = Clamp8(g * 255);
  bgra[2] = Clamp8(r * 255);
  bgra[3] = 255;
}

void FromRgb(const Matrix& m, const uint8_t* bgra, double* y, double* pb, double* pr) {
  double b = bgra[0] / 255.0, g = bgra[1] / 255.0, r = bgra[2] / 255.0;
  double yy = m.kr * r + (1 - m.kr - m.kb) * g + m.kb * b;
  *y = 64 + 876 * yy;
  *pb = 512 + 896 * (b - yy) / (2 * (1 - m.kb));
  *pr = 512 + 896 * (r - yy) / (2 * (1 - m.kr));
}

}  // namespace

const char* PackingName(Packing p) {
  switch (p) {
    case Packing::UYVY: return "uyvy";
    case Packing::YUY2: return "yuy2";
    case Packing::V210: return "v210";
    case Packing::BGRA: return "bgra";
    case Packing::PLANAR10: return "planar10";
    case Packing::I420: return "i420";
    case Packing::YV12: return "yv12";
  }
  return "?";
}

bool PackingFromName(std::string_view name, Packing* out) {
  static const Packing all[] = {Packing::UYVY, Packing::YUY2, Packing::V210, Packing::BGRA,
                                Packing::PLANAR10, Packing::I420, Packing::YV12};
  for (Packing p : all) {
    std::string_view n = PackingName(p);
    if (name.size() != n.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) != n[i]) same = false;
    if (same) {
      *out = p;
      return true;
    }
  }
  if (name == "HDYC" || name == "hdyc") {
    *out = Packing::UYVY;
    return true;
  }
  return false;
}

int MinRowBytes(Packing p, int width) {
  switch (p) {
    case Packing::UYVY:
    case Packing::YUY2: return (width + 1) / 2 * 4;
    case Packing::V210: return (width + 47) / 48 * 128;
    case Packing::BGRA: return width * 4;
    case Packing::PLANAR10: return width * 2;
    case Packing::I420:
    case Packing::YV12: return width;
  }
  return 0;
}

int GroupBytes(Packing p, int segment) {
  switch (p) {
    case Packing::UYVY:
    case Packing::YUY2: return 12;
    case Packing::V210: return 16;
    case Packing::BGRA: return 24;
    case Packing::PLANAR10: return segment == 0 ? 12 : 6;
    case Packing::I420:
    case Packing::YV12: return segment == 0 ? 6 : 3;
  }
  return 0;
}

int Layout::RowBytes() const { return rowBytes > 0 ? rowBytes : MinRowBytes(packing, width); }

size_t Layout::Bytes() const {
  size_t rows = static_cast<size_t>(height + extraLines);
  size_t rb = static_cast<size_t>(RowBytes());
  switch (packing) {
    case Packing::PLANAR10: return rows * (rb + 2 * static_cast<size_t>(width / 2) * 2);
    case Packing::I420:
    case Packing::YV12: return rows * rb + 2 * static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
    default: return rows * rb;
  }
}

int Layout::StoredRow(int row) const {
  if (!twoField) return row;
  int firstParity = fieldOrder == 2 ? 1 : 0;
  int firstCount = firstParity == 0 ? (height + 1) / 2 : height / 2;
  return (row & 1) == firstParity ? row / 2 : firstCount + row / 2;
}

RowRef RowAt(const Layout& l, uint8_t* buffer, int row) {
  RowRef r;
  const int rb = l.RowBytes();
  const int s = l.StoredRow(row);
  const int w = l.width;
  switch (l.packing) {
    case Packing::UYVY:
    case Packing::YUY2:
    case Packing::BGRA:
      r.count = 1;
      r.seg[0] = buffer + static_cast<size_t>(s) * rb;
      r.bytes[0] = l.packing == Packing::BGRA ? w * 4 : (w + 1) / 2 * 4;
      break;
    case Packing::V210:
      r.count = 1;
      r.seg[0] = buffer + static_cast<size_t>(s) * rb;
      r.bytes[0] = (w + 5) / 6 * 16;
      break;
    case Packing::PLANAR10: {
      const size_t rows = static_cast<size_t>(l.height + l.extraLines);
      const size_t cPitch = static_cast<size_t>(w / 2) * 2;
      r.count = 3;
      r.seg[0] = buffer + static_cast<size_t>(s) * rb;
      r.bytes[0] = w * 2;
      r.seg[1] = buffer + rows * rb + static_cast<size_t>(s) * cPitch;
      r.seg[2] = buffer + rows * rb + rows * cPitch + static_cast<size_t>(s) * cPitch;
      r.bytes[1] = r.bytes[2] = static_cast<int>(cPitch);
      break;
    }
    case Packing::I420:
    case Packing::YV12: {
      const size_t rows = static_cast<size_t>(l.height + l.extraLines);
      const size_t cw = static_cast<size_t>((w + 1) / 2), ch = static_cast<size_t>((l.height + 1) / 2);
      uint8_t* u = buffer + rows * rb;
      uint8_t* v = u + cw * ch;
      if (l.packing == Packing::YV12) std::swap(u, v);
      r.count = 3;
      r.seg[0] = buffer + static_cast<size_t>(s) * rb;
      r.bytes[0] = w;
      r.seg[1] = u + static_cast<size_t>(row / 2) * cw;  // cb
      r.seg[2] = v + static_cast<size_t>(row / 2) * cw;  // cr
      r.bytes[1] = r.bytes[2] = static_cast<int>(cw);
      r.chromaShared = (row & 1) != 0;
      break;
    }
  }
  return r;
}

void PackRow(const Layout& l, const CanonRow& src, int pixels, const RowRef& dst) {
  const int pairs = (pixels + 1) / 2;
  switch (l.packing) {
    case Packing::UYVY: {
      uint8_t* d = dst.seg[0];
      for (int i = 0; i < pairs; ++i, d += 4) {
        d[0] = To8(src.cb[i]);
        d[1] = To8(src.y[2 * i]);
        d[2] = To8(src.cr[i]);
        d[3] = To8(src.y[2 * i + 1]);
      }
      break;
    }
    case Packing::YUY2: {
      uint8_t* d = dst.seg[0];
      for (int i = 0; i < pairs; ++i, d += 4) {
        d[0] = To8(src.y[2 * i]);
        d[1] = To8(src.cb[i]);
        d[2] = To8(src.y[2 * i + 1]);
        d[3] = To8(src.cr[i]);
      }
      break;
    }
    case Packing::V210: {
      uint8_t* d = dst.seg[0];
      const int groups = (pixels + 5) / 6;
      for (int g = 0; g < groups; ++g, d += 16) {
        const uint16_t* y = src.y + 6 * g;
        const uint16_t* cb = src.cb + 3 * g;
        const uint16_t* cr = src.cr + 3 * g;
        uint32_t w[4] = {
            static_cast<uint32_t>(cb[0] | y[0] << 10 | cr[0] << 20),
            static_cast<uint32_t>(y[1] | cb[1] << 10 | y[2] << 20),
            static_cast<uint32_t>(cr[1] | y[3] << 10 | cb[2] << 20),
            static_cast<uint32_t>(y[4] | cr[2] << 10 | y[5] << 20),
        };
        std::memcpy(d, w, 16);
      }
      break;
    }
    case Packing::BGRA: {
      const Matrix m = MatrixOf(l);
      uint8_t* d = dst.seg[0];
      for (int x = 0; x < pixels; ++x, d += 4) ToRgb(m, src.y[x], src.cb[x / 2], src.cr[x / 2], d);
      break;
    }
    case Packing::PLANAR10: {
      std::memcpy(dst.seg[0], src.y, static_cast<size_t>(pixels) * 2);
      std::memcpy(dst.seg[1], src.cb, static_cast<size_t>(pixels / 2) * 2);
      std::memcpy(dst.seg[2], src.cr, static_cast<size_t>(pixels / 2) * 2);
      break;
    }
    case Packing::I420:
    case Packing::YV12: {
      for (int x = 0; x < pixels; ++x) dst.seg[0][x] = To8(src.y[x]);
      if (!dst.chromaShared)
        for (int i = 0; i < pairs; ++i) {
          dst.seg[1][i] = To8(src.cb[i]);
          dst.seg[2][i] = To8(src.cr[i]);
        }
      break;
    }
  }
}

void UnpackRow(const Layout& l, const RowRef& src, int pixels, uint16_t* y, uint16_t* cb, uint16_t* cr) {
  const int pairs = (pixels + 1) / 2;
  switch (l.packing) {
    case Packing::UYVY: {
      const uint8_t* s = src.seg[0];
      for (int i = 0; i < pairs; ++i, s += 4) {
        cb[i] = From8(s[0]);
        y[2 * i] = From8(s[1]);
        cr[i] = From8(s[2]);
        y[2 * i + 1] = From8(s[3]);
      }
      break;
    }
    case Packing::YUY2: {
      const uint8_t* s = src.seg[0];
      for (int i = 0; i < pairs; ++i, s += 4) {
        y[2 * i] = From8(s[0]);
        cb[i] = From8(s[1]);
        y[2 * i + 1] = From8(s[2]);
        cr[i] = From8(s[3]);
      }
      break;
    }
    case Packing::V210: {
      const uint8_t* s = src.seg[0];
      const int groups = (pixels + 5) / 6;
      for (int g = 0; g < groups; ++g, s += 16) {
        uint32_t w[4];
        std::memcpy(w, s, 16);
        uint16_t* yy = y + 6 * g;
        uint16_t* b = cb + 3 * g;
        uint16_t* r = cr + 3 * g;
        b[0] = w[0] & 0x3FF, yy[0] = (w[0] >> 10) & 0x3FF, r[0] = (w[0] >> 20) & 0x3FF;
        yy[1] = w[1] & 0x3FF, b[1] = (w[1] >> 10) & 0x3FF, yy[2] = (w[1] >> 20) & 0x3FF;
        r[1] = w[2] & 0x3FF, yy[3] = (w[2] >> 10) & 0x3FF, b[2] = (w[2] >> 20) & 0x3FF;
        yy[4] = w[3] & 0x3FF, r[2] = (w[3] >> 10) & 0x3FF, yy[5] = (w[3] >> 20) & 0x3FF;
      }
      break;
    }
    case Packing::BGRA: {
      const Matrix m = MatrixOf(l);
      const uint8_t* s = src.seg[0];
      for (int i = 0; i < pairs; ++i) {
        double y0, b0, r0, y1 = 0, b1 = 0, r1 = 0;
        FromRgb(m, s + 8 * i, &y0, &b0, &r0);
        if (2 * i + 1 < pixels) FromRgb(m, s + 8 * i + 4, &y1, &b1, &r1);
        y[2 * i] = Clamp10(y0);
        if (2 * i + 1 < pixels) y[2 * i + 1] = Clamp10(y1);
        cb[i] = Clamp10(b0);
        cr[i] = Clamp10(r0);
      }
      break;
    }
    case Packing::PLANAR10:
      std::memcpy(y, src.seg[0], static_cast<size_t>(pixels) * 2);
      std::memcpy(cb, src.seg[1], static_cast<size_t>(pixels / 2) * 2);
      std::memcpy(cr, src.seg[2], static_cast<size_t>(pixels / 2) * 2);
      break;
    case Packing::I420:
    case Packing::YV12:
      for (int x = 0; x < pixels; ++x) y[x] = From8(src.seg[0][x]);
      for (int i = 0; i < pairs; ++i) {
        cb[i] = From8(src.seg[1][i]);
        cr[i] = From8(src.seg[2][i]);
      }
      break;
  }
}

int LumaAt(const Layout& l, const RowRef& row, int x) {
  const uint8_t* s = row.seg[0];
  switch (l.packing) {
    case Packing::UYVY: return From8(s[2 * x + 1]);
    case Packing::YUY2: return From8(s[2 * x]);
    case Packing::V210: {
      static const int word[6] = {0, 1, 1, 2, 3, 3};
      static const int shift[6] = {10, 0, 20, 10, 0, 20};
      uint32_t w;
      std::memcpy(&w, s + (x / 6) * 16 + 4 * word[x % 6], 4);
      return static_cast<int>((w >> shift[x % 6]) & 0x3FF);
    }
    case Packing::BGRA: {
      double y, pb, pr;
      FromRgb(MatrixOf(l), s + 4 * x, &y, &pb, &pr);
      return Clamp10(y);
    }
    case Packing::PLANAR10: {
      uint16_t v;
      std::memcpy(&v, s + 2 * x, 2);
      return v & 0x3FF;
    }
    case Packing::I420:
    case Packing::YV12: return From8(s[x]);
  }
  return 0;
}

}  // namespace simcard
