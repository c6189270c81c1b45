// Frame conversion: pixel format, size and row order.
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <runtime/mediaformat.h>

#include "audio.h"

namespace kxrt {

namespace {

// Reads source row `y` in the destination's colour form.
void SourceRow(const PictureView& src, int y, bool toRGB, bool toYUV, Matrix m, Px16* out) {
  DecodeRow(src, y, 0, src.lay.width, out);
  if (toRGB) PxToRGB(out, src.lay.width, m);
  if (toYUV) PxToYUV(out, src.lay.width, m);
}

void Scale(const PictureView& dst, const PictureView& src) {
  const int sw = src.lay.width, sh = src.lay.height, dw = dst.lay.width, dh = dst.lay.height;
  const bool srcRGB = PixelFormatIsRGB(src.lay.fcc), dstRGB = PixelFormatIsRGB(dst.lay.fcc);
  const Matrix m = dstRGB ? MatrixOf(src.lay.fcc, sw, sh) : MatrixOf(dst.lay.fcc, dw, dh);
  const bool toRGB = dstRGB && !srcRGB, toYUV = !dstRGB && srcRGB;
  // Horizontal taps.
  std::vector<int> x0(dw);
  std::vector<int32_t> wx(dw);
  for (int x = 0; x < dw; ++x) {
    const double fx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, static_cast<double>(sw - 1));
    x0[x] = std::min(static_cast<int>(fx), sw - 1);
    wx[x] = static_cast<int32_t>(std::lround((fx - x0[x]) * 256));
  }
  std::vector<Px16> ra(sw), rb(sw), line[2] = {std::vector<Px16>(dw), std::vector<Px16>(dw)};
  int haveA = -1, haveB = -1;
  const int gh = PixelGroupHeight(dst.lay.fcc);
  for (int y = 0; y < dh; y += gh) {
    const int rows = std::min(gh, dh - y);
    for (int k = 0; k < rows; ++k) {
      const double fy = std::clamp((y + k + 0.5) * sh / dh - 0.5, 0.0, static_cast<double>(sh - 1));
      const int y0 = std::min(static_cast<int>(fy), sh - 1), y1 = std::min(y0 + 1, sh - 1);
      const int32_t wy = static_cast<int32_t>(std::lround((fy - y0) * 256));
      if (haveA != y0) {
        if (haveB == y0) {
          std::swap(ra, rb);
          std::swap(haveA, haveB);
        } else {
          SourceRow(src, y0, toRGB, toYUV, m, ra.data());
          haveA = y0;
        }
      }
      if (haveB != y1) {
        SourceRow(src, y1, toRGB, toYUV, m, rb.data());
        haveB = y1;
      }
      Px16* out = line[k].data();
      for (int x = 0; x < dw; ++x) {
        const int a = x0[x], b = std::min(a + 1, sw - 1);
        const int32_t w = wx[x];
        auto mix = [&](uint16_t Px16::*c) {
          const int32_t top = ra[a].*c * (256 - w) + ra[b].*c * w;
          const int32_t bot = rb[a].*c * (256 - w) + rb[b].*c * w;
          return static_cast<uint16_t>((static_cast<int64_t>(top) * (256 - wy) + static_cast<int64_t>(bot) * wy + 32768) >> 16);
        };
        out[x] = {mix(&Px16::c0), mix(&Px16::c1), mix(&Px16::c2), mix(&Px16::a)};
      }
    }
    EncodeRows(dst, y, 0, dw, line[0].data(), rows > 1 ? line[1].data() : nullptr);
  }
}

}  // namespace

AudioRateStreams& ConvertStreams() {
  static AudioRateStreams streams;
  return streams;
}

HRESULT ConvertFrame(Frame* src, const K_AV_PROPS& target, FrameRef* out, AudioRateStream* stream) {
  K_AV_PROPS sp{};
  INT samples = 0;
  src->AVPropsGet(&sp, &samples);
  PictureView sv;
  BlockRef hold;
  const bool hasPicture = SUCCEEDED(src->PictureHold(&sv, &hold));
  K_AV_PROPS np = sp;
  K_VID_PROPS tv = target.vidProps;
  if ((tv.eVideoFormat & 0xFF) > 0 && (tv.eVideoFormat & 0xFF) < eKVF_Disabled && (tv.nWidth == 0 || tv.nHeight == 0)) {
    K_VID_PROPS std = VideoFormatPropsGet(tv.eVideoFormat, tv.fccType ? tv.fccType : sp.vidProps.fccType);
    if (tv.fccType == 0) tv.fccType = std.fccType;
    tv.nWidth = std.nWidth, tv.nHeight = tv.nHeight ? tv.nHeight : std.nHeight;
    if (tv.dblRate == 0) tv.dblRate = std.dblRate;
    if (tv.eInterlace == eKI_Default) tv.eInterlace = std.eInterlace;
    if (tv.nAspectX == 0) tv.nAspectX = std.nAspectX, tv.nAspectY = std.nAspectY;
  }
  K_VID_PROPS& v = np.vidProps;
  if (tv.eVideoFormat) v.eVideoFormat = tv.eVideoFormat;
  if (tv.fccType) v.fccType = tv.fccType;
  if (tv.nWidth) v.nWidth = tv.nWidth;
  if (tv.nHeight) {
    // +1/-1 ask for the row order alone.
    const int32_t h = std::abs(tv.nHeight) == 1 ? std::abs(v.nHeight) : std::abs(tv.nHeight);
    v.nHeight = tv.nHeight < 0 ? -h : h;
  } else if (tv.fccType && PixelFormatIsRGB(tv.fccType) != PixelFormatIsRGB(sp.vidProps.fccType)) {
    // Into RGB top-down, out of RGB with positive heights.
    v.nHeight = PixelFormatIsRGB(tv.fccType) ? -std::abs(v.nHeight) : std::abs(v.nHeight);
  }
  if (!PixelFormatIsRGB(v.fccType)) v.nHeight = std::abs(v.nHeight);
  v.nRowBytes = tv.nRowBytes;
  if (tv.dblRate != 0) v.dblRate = tv.dblRate;
  if (tv.eInterlace != eKI_Default) v.eInterlace = tv.eInterlace;
  if (tv.nAspectX && tv.nAspectY) v.nAspectX = tv.nAspectX, v.nAspectY = tv.nAspectY;
  if (tv.eScaleType) v.eScaleType = tv.eScaleType;
  v.eGPUFlags = static_cast<eGPUTextureFormat>(0);
  if (hasPicture && (!PixelFormatConvertible(v.fccType) || !PixelFormatConvertible(sv.lay.fcc))) return E_INVALIDARG;

  FrameRef f;
  K_AV_PROPS cp = np;
  cp.audProps = K_AUD_PROPS{};
  HRESULT hr = hasPicture ? Frame::CreateFromMem(&cp, nullptr, 0, nullptr, true, &f) : Frame::CreatePlain(0, &f);
  if (FAILED(hr)) return hr;
  if (hasPicture) {
    PictureView dv;
    hr = f->PictureGet(&dv);
    if (FAILED(hr)) return hr;
    if (dv.lay.width == sv.lay.width && dv.lay.height == sv.lay.height) {
      if (dv.lay.fcc == sv.lay.fcc)
        PictureCopy(dv, sv);
      else
        PictureConvert(dv, sv);
    } else {
      Scale(dv, sv);
    }
    f->AVPropsGet(&cp, nullptr);
    np.vidProps = cp.vidProps;
  }
  // Audio, time, side data.
  K_AUD_PROPS ap{};
  std::vector<uint8_t> audio;
  int64_t count = 0;
  src->AudioCopy(&ap, &audio, &count);
  const int toRate = target.audProps.nSamplesPerSec;
  if (count > 0 && toRate != 0 && toRate != ap.nSamplesPerSec && AudioFormatUsable(ap)) {
    std::vector<uint8_t> resampled;
    int64_t made = 0;
    AudioRateStream alone;
    hr = (stream ? *stream : alone).Process(audio.data(), ap, count, toRate, stream == nullptr, &resampled, &made);
    if (FAILED(hr)) return hr;
    audio.swap(resampled);
    ap.nSamplesPerSec = toRate;
    count = made;
  }
  if (count > 0) {
    hr = f->AudioSet(&ap, static_cast<int64_t>(audio.size()), audio.data());
    if (FAILED(hr)) return hr;
    sp.audProps = ap;
  }
  K_AV_PROPS fp{};
  f->AVPropsGet(&fp, nullptr);
  fp.vidProps = np.vidProps;
  fp.audProps = sp.audProps;
  fp.ancData = sp.ancData;
  fp.bLocked = sp.bLocked;
  f->AVPropsSet(&fp, u"override");
  const K_AUD_PROPS& ta = target.audProps;
  if (ta.nChannels != 0 || ta.nBitsPerSample != 0 ||
      (ta.nSamplesPerSec != 0 && ta.nSamplesPerSec != sp.audProps.nSamplesPerSec)) {
    K_AUD_PROPS na = sp.audProps;
    if (ta.nChannels) na.nChannels = ta.nChannels;
    if (ta.nBitsPerSample) na.nBitsPerSample = ta.nBitsPerSample;
    if (ta.nSamplesPerSec) na.nSamplesPerSec = ta.nSamplesPerSec;
    fp.audProps = na;
    hr = f->AVPropsSet(&fp, {});
    if (FAILED(hr)) return hr;
  }
  K_TIME t{};
  src->TimeGet(&t);
  f->TimeSet(&t);
  std::vector<uint8_t> block;
  if (SUCCEEDED(src->Save(eKFC_Data, &block))) f->Load(eKFC_Data, block.data(), block.size());
  *out = std::move(f);
  return S_OK;
}

}  // namespace kxrt
