// Decoded pictures into engine pixel formats (picture.h).
#include "picture.h"

#include <algorithm>
#include <cstring>

#include <runtime/mediaformat.h>
#include <video/jobs.h>
#include <video/picture.h>
#include <video/planerows.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace fileffm {
namespace {

struct Layout {
  bool yuvPlanar = false;  // three planes, Y Cb Cr
  int bits = 8;
  int cw = 0, ch = 0;  // log2 chroma subsampling
};

Layout LayoutOf(AVPixelFormat f) {
  Layout l;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d) return l;
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BITSTREAM |
                  AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BE))
    return l;
  if (d->nb_components != 3 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR)) return l;
  if (d->comp[0].plane != 0 || d->comp[1].plane != 1 || d->comp[2].plane != 2) return l;
  l.bits = d->comp[0].depth;
  if (l.bits > 16 || (l.bits > 8 && d->comp[0].step != 2) || (l.bits == 8 && d->comp[0].step != 1)) return l;
  l.cw = d->log2_chroma_w;
  l.ch = d->log2_chroma_h;
  l.yuvPlanar = true;
  return l;
}

bool IsRgbLike(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (!d) return true;
  return (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA)) || d->nb_components < 3;
}

// The chroma row of luma row y (4:2:0: per field when interlaced).
int ChromaRow(int y, int ch, bool interlaced) {
  if (ch == 0) return y;
  if (!interlaced) return y >> ch;
  return ((y >> 1) >> 1 << 1) | (y & 1);
}

// Pictures of this many rows or more are converted in bands on the pool.
constexpr int kBandMinRows = 480;
constexpr int kBands = 4;

// Runs rows(y0, y1) over `h` rows in bands of an even number of rows (so
// that 4:2:0 chroma rows belong to one band) on the pool.
template <class F>
HRESULT Bands(int h, const F& rows) {
  const int step = ((h + kBands - 1) / kBands + 1) & ~1;
  return video::RunJobs(kBands, [&](int band) {
    const int y0 = std::min(h, band * step), y1 = std::min(h, y0 + step);
    return y0 < y1 ? rows(y0, y1) : S_OK;
  });
}

}  // namespace

eKXCC PictureFormatFor(AVPixelFormat format, bool tenBit) {
  if (IsRgbLike(format)) return eKXCC_ARGB32;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d) return eKXCC_ARGB32;
  const int bits = d->comp[0].depth;
  if (bits <= 8) return d->log2_chroma_w == 1 && d->log2_chroma_h == 1 ? eKXCC_NV12 : eKXCC_UYVY;
  return tenBit ? eKXCC_v210 : eKXCC_UYVY;
}

PictureWriter::~PictureWriter() { av_frame_free(&scratch_); }

void PictureWriter::Tables(int bits) {
  if (tableBits_ == bits) return;
  tableBits_ = bits;
  lumaLut_.assign(size_t{1} << bits, 0);
  chromaLut_.assign(size_t{1} << bits, 0);
  video::StudioRangeTables(bits, lumaLut_.data(), chromaLut_.data());
  if (bits == 8) {
    luma8_.assign(256, 0);
    chroma8_.assign(256, 0);
    for (int i = 0; i < 256; ++i) {
      luma8_[i] = static_cast<uint8_t>(lumaLut_[i]);
      chroma8_[i] = static_cast<uint8_t>(chromaLut_[i]);
    }
  }
}

HRESULT PictureWriter::Write(const AVFrame* in, eKXCC fcc, bool studio, bool interlaced, uint8_t* dst, int32_t rowBytes,
                             int64_t bytes) {
  if (!in || !dst || in->width <= 0 || in->height <= 0 || in->width > video::kMaxPictureSide ||
      in->height > video::kMaxPictureSide)
    return E_INVALIDARG;
  const int w = in->width, h = in->height;
  const int32_t minRow = VideoRowBytes(fcc, w);
  if (minRow <= 0 || rowBytes < minRow) return E_INVALIDARG;
  const int64_t need =
      fcc == eKXCC_NV12 ? int64_t{rowBytes} * h + int64_t{rowBytes} * ((h + 1) / 2) : int64_t{rowBytes} * h;
  if (need > bytes) return E_INVALIDARG;
  const AVPixelFormat pf = static_cast<AVPixelFormat>(in->format);
  if (fcc == eKXCC_ARGB32 || fcc == eKXCC_RGB32) {
    if (!scratch_) scratch_ = av_frame_alloc();
    if (!scratch_) return E_OUTOFMEMORY;
    const HRESULT hr = scaler_.Convert(in, AV_PIX_FMT_BGRA, scratch_);
    if (FAILED(hr)) return hr;
    const bool alpha = (av_pix_fmt_desc_get(pf)->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    for (int y = 0; y < h; ++y) {  // bottom-up rows
      uint8_t* d = dst + int64_t{rowBytes} * (h - 1 - y);
      const uint8_t* s = scratch_->data[0] + int64_t{scratch_->linesize[0]} * y;
      std::memcpy(d, s, size_t{4} * w);
      if (!alpha)
        for (int x = 0; x < w; ++x) d[4 * x + 3] = 255;
    }
    return S_OK;
  }
  const Layout l = LayoutOf(pf);
  const bool direct =
      l.yuvPlanar && l.cw <= 1 && l.ch <= 1 && (fcc != eKXCC_NV12 || (l.bits == 8 && l.cw == 1 && l.ch == 1));
  if (direct)
    return l.bits == 8 ? Planar8(in, fcc, studio, interlaced, dst, rowBytes)
                       : Planar16(in, fcc, studio, interlaced, dst, rowBytes);
  // Other layouts: through 4:2:2 planes of the same depth class.
  if (!scratch_) scratch_ = av_frame_alloc();
  if (!scratch_) return E_OUTOFMEMORY;
  const AVPixelFormat mid = fcc == eKXCC_NV12                                  ? AV_PIX_FMT_YUV420P
                            : (l.yuvPlanar && l.bits > 8) || fcc == eKXCC_v210 ? AV_PIX_FMT_YUV422P10LE
                                                                               : AV_PIX_FMT_YUV422P;
  const HRESULT hr = scaler_.Convert(in, mid, scratch_);
  if (FAILED(hr)) return hr;
  scratch_->color_range = in->color_range;
  return mid == AV_PIX_FMT_YUV422P10LE ? Planar16(scratch_, fcc, studio, false, dst, rowBytes)
                                       : Planar8(scratch_, fcc, studio, false, dst, rowBytes);
}

HRESULT PictureWriter::Planar8(const AVFrame* in, eKXCC fcc, bool studio, bool interlaced, uint8_t* dst,
                               int32_t rowBytes) {
  const Layout l = LayoutOf(static_cast<AVPixelFormat>(in->format));
  const int w = in->width, h = in->height;
  const int cwid = (w + (1 << l.cw) - 1) >> l.cw;
  if (studio) Tables(8);
  for (int k = 0; k < 3; ++k) row8_[k].resize(static_cast<size_t>(w) + 2);
  auto plane = [&](int k, int row) -> const uint8_t* {
    const uint8_t* s = in->data[k] + int64_t{in->linesize[k]} * row;
    if (!studio) return s;
    const int n = k == 0 ? w : cwid;
    video::RowLut8(row8_[k].data(), s, n, k == 0 ? luma8_.data() : chroma8_.data());
    return row8_[k].data();
  };
  if (fcc == eKXCC_NV12 && !studio && h >= kBandMinRows) {
    // Straight from the planes: bands of luma rows with their chroma rows.
    uint8_t* uv = dst + int64_t{rowBytes} * h;
    const int ch = (h + 1) / 2;
    return Bands(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        std::memcpy(dst + int64_t{rowBytes} * y, in->data[0] + int64_t{in->linesize[0]} * y, w);
      for (int y = y0 / 2; y < std::min(ch, (y1 + 1) / 2); ++y)
        video::RowInterleaveUV(uv + int64_t{rowBytes} * y, in->data[1] + int64_t{in->linesize[1]} * y,
                               in->data[2] + int64_t{in->linesize[2]} * y, cwid);
      return S_OK;
    });
  }
  if (fcc == eKXCC_NV12) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = plane(0, y);
      std::memcpy(dst + int64_t{rowBytes} * y, s, w);
    }
    uint8_t* uv = dst + int64_t{rowBytes} * h;
    const int ch = (h + 1) / 2;
    for (int y = 0; y < ch; ++y) {
      const uint8_t* u = plane(1, y);
      const uint8_t* u2 = u;
      if (studio) {  // plane() reuses one buffer per plane: keep Cb apart
        row8_[0].assign(u, u + cwid);
        u2 = row8_[0].data();
      }
      video::RowInterleaveUV(uv + int64_t{rowBytes} * y, u2, plane(2, y), cwid);
    }
    return S_OK;
  }
  if (fcc != eKXCC_UYVY && fcc != eKXCC_v210) return video::kNoConversion;
  // 4:2:2 or 4:2:0 rows -> UYVY (v210 from 8-bit goes through 16-bit rows).
  if (fcc == eKXCC_v210) {
    for (int k = 0; k < 3; ++k) row16_[k].resize(static_cast<size_t>(w) + 2);
    for (int y = 0; y < h; ++y) {
      const int cy = ChromaRow(y, l.ch, interlaced);
      const uint8_t* p[3] = {plane(0, y), nullptr, nullptr};
      for (int x = 0; x < w; ++x) row16_[0][x] = p[0][x];
      for (int k = 1; k < 3; ++k) {
        const uint8_t* c = plane(k, std::min(cy, ((h + (1 << l.ch) - 1) >> l.ch) - 1));
        const int step = l.cw == 0 ? 2 : 1;
        for (int x = 0; x < (w + 1) / 2; ++x) row16_[k][x] = c[x * step];
      }
      video::RowPlanar16ToV210(dst + int64_t{rowBytes} * y, row16_[0].data(), row16_[1].data(), row16_[2].data(), w, 8);
    }
    return S_OK;
  }
  std::vector<uint8_t>& cu = row8_[1];
  for (int y = 0; y < h; ++y) {
    const int cy = std::min(ChromaRow(y, l.ch, interlaced), ((h + (1 << l.ch) - 1) >> l.ch) - 1);
    const uint8_t* yy = plane(0, y);
    const uint8_t* u = plane(1, cy);
    std::vector<uint8_t> ucopy;
    if (studio || l.cw == 0) {
      ucopy.assign(u, u + cwid);
      u = ucopy.data();
    }
    const uint8_t* v = plane(2, cy);
    if (l.cw == 0) {  // 4:4:4 chroma: every other sample
      std::vector<uint8_t> uh((w + 1) / 2), vh((w + 1) / 2);
      for (int x = 0; x < (w + 1) / 2; ++x) {
        uh[x] = u[2 * x];
        vh[x] = v[2 * x];
      }
      video::RowPlanarToUyvy(dst + int64_t{rowBytes} * y, yy, uh.data(), vh.data(), w);
    } else {
      video::RowPlanarToUyvy(dst + int64_t{rowBytes} * y, yy, u, v, w);
    }
  }
  (void)cu;
  return S_OK;
}

HRESULT PictureWriter::Planar16(const AVFrame* in, eKXCC fcc, bool studio, bool interlaced, uint8_t* dst,
                                int32_t rowBytes) {
  const Layout l = LayoutOf(static_cast<AVPixelFormat>(in->format));
  const int w = in->width, h = in->height;
  const int cwid = (w + (1 << l.cw) - 1) >> l.cw;
  const int chgt = (h + (1 << l.ch) - 1) >> l.ch;
  if (studio) Tables(l.bits);
  for (int k = 0; k < 3; ++k) row16_[k].resize(static_cast<size_t>(w) + 2);
  auto plane = [&](int k, int row) -> const uint16_t* {
    const auto* s = reinterpret_cast<const uint16_t*>(in->data[k] + int64_t{in->linesize[k]} * row);
    const int n = k == 0 ? w : cwid;
    if (studio) {
      video::RowLut16(row16_[k].data(), s, n, k == 0 ? lumaLut_.data() : chromaLut_.data(), l.bits);
      return row16_[k].data();
    }
    if (l.cw == 0 && k > 0) {  // 4:4:4: every other sample into the row
      for (int x = 0; x < (w + 1) / 2; ++x) row16_[k][x] = s[2 * x];
      return row16_[k].data();
    }
    return s;
  };
  if (fcc != eKXCC_v210 && fcc != eKXCC_UYVY) return video::kNoConversion;
  auto rows = [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int cy = std::min(ChromaRow(y, l.ch, interlaced), chgt - 1);
      const uint16_t* yy = plane(0, y);
      const uint16_t* u = plane(1, cy);
      const uint16_t* v = plane(2, cy);
      if (studio && l.cw == 0) {
        for (int x = 0; x < (w + 1) / 2; ++x) {
          row16_[1][x] = row16_[1][2 * x];
          row16_[2][x] = row16_[2][2 * x];
        }
      }
      uint8_t* d = dst + int64_t{rowBytes} * y;
      if (fcc == eKXCC_v210) {
        video::RowPlanar16ToV210(d, yy, u, v, w, l.bits);
      } else {
        video::RowPlanar16ToUyvy(d, yy, u, v, w, l.bits);
      }
    }
    return S_OK;
  };
  // Rows read straight from the planes (no scratch row) run as bands on the
  // pool for large pictures.
  if (!studio && l.cw == 1 && h >= kBandMinRows) return Bands(h, rows);
  return rows(0, h);
}

}  // namespace fileffm
