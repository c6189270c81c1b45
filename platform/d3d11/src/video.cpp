// The video processor of the software device over libswscale: one input
// stream, source and destination rectangles, the output target rectangle
// with its background colour, and the colour spaces of the stream and the
// output (BT.601 or BT.709, studio or full range).
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "internal.h"

namespace caldre::d3d11 {

class VideoProcessorEnumerator final : public Child<ID3D11VideoProcessorEnumerator> {
 public:
  VideoProcessorEnumerator(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
      : Child(device), desc_(desc) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
  }
  STDMETHODIMP CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) override;
  STDMETHODIMP GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS* caps) override {
    if (!caps) return E_INVALIDARG;
    *caps = D3D11_VIDEO_PROCESSOR_CAPS{};
    caps->RateConversionCapsCount = 1;
    caps->MaxInputStreams = 1;
    caps->MaxStreamStates = 1;
    return S_OK;
  }
  STDMETHODIMP GetVideoProcessorRateConversionCaps(UINT index,
                                                   D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* caps) override {
    if (!caps || index != 0) return E_INVALIDARG;
    *caps = D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS{};
    return S_OK;
  }
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
};

class VideoProcessor final : public Child<ID3D11VideoProcessor> {
 public:
  VideoProcessor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc) : Child(device), desc_(desc) {
    output.colorSpace.Usage = 0;
    for (auto& s : streams) s.colorSpace.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;
  }
  ~VideoProcessor() override { sws_freeContext(sws_); }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  void STDMETHODCALLTYPE GetRateConversionCaps(D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* caps) override {
    if (caps) *caps = D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS{};
  }

  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
  struct {
    BOOL targetEnabled = FALSE;
    RECT target{};
    BOOL backgroundYCbCr = FALSE;
    D3D11_VIDEO_COLOR background{};
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE colorSpace{};
  } output;
  StreamState streams[1];
  SwsContext* sws_ = nullptr;  // kept between blits with the same geometry
};

// A video processor's view of a texture (input or output).
template <class I, class D>
class VideoView final : public Child<I> {
 public:
  VideoView(Device* device, Texture* texture, const D& desc) : Child<I>(device), texture_(texture), desc_(desc) {
    texture_->AddRef();
  }
  ~VideoView() override { texture_->Release(); }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return this->QueryView(iid, out); }
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override {
    if (!resource) return;
    texture_->AddRef();
    *resource = texture_;
  }
  void STDMETHODCALLTYPE GetDesc(D* desc) override {
    if (desc) *desc = desc_;
  }
  Texture* texture_;
  D desc_;
};
using VideoInputView = VideoView<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using VideoOutputView = VideoView<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;

CALDRE_CHILD_QI(VideoProcessorEnumerator, ID3D11VideoProcessorEnumerator, __uuidof(ID3D11VideoProcessorEnumerator))
CALDRE_CHILD_QI(VideoProcessor, ID3D11VideoProcessor, __uuidof(ID3D11VideoProcessor))

namespace {

AVPixelFormat SwsFormat(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM: return AV_PIX_FMT_BGRA;
    case DXGI_FORMAT_B8G8R8X8_UNORM: return AV_PIX_FMT_BGR0;
    case DXGI_FORMAT_R8G8B8A8_UNORM: return AV_PIX_FMT_RGBA;
    case DXGI_FORMAT_R10G10B10A2_UNORM: return AV_PIX_FMT_X2BGR10LE;
    case DXGI_FORMAT_NV12: return AV_PIX_FMT_NV12;
    case DXGI_FORMAT_P010: return AV_PIX_FMT_P010LE;
    case DXGI_FORMAT_YUY2: return AV_PIX_FMT_YUYV422;
    case DXGI_FORMAT_Y210: return AV_PIX_FMT_Y210LE;
    // AYUV has no libswscale layout in FFmpeg 5.1: the processor does not take it.
    default: return AV_PIX_FMT_NONE;
  }
}

}  // namespace

STDMETHODIMP VideoProcessorEnumerator::CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) {
  if (!flags) return E_INVALIDARG;
  const AVPixelFormat f = SwsFormat(format);
  *flags = 0;
  if (f == AV_PIX_FMT_NONE) return S_OK;
  if (sws_isSupportedInput(f)) *flags |= D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT;
  if (sws_isSupportedOutput(f)) *flags |= D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
  return S_OK;
}

// ---------------------------------------------------------------------------
// The device's video methods
// ---------------------------------------------------------------------------
STDMETHODIMP Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                    ID3D11VideoProcessorEnumerator** out) {
  if (out) *out = nullptr;
  if (!desc || !out || desc->InputWidth == 0 || desc->InputHeight == 0 ||
      desc->InputWidth > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
      desc->InputHeight > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION) {
    return E_INVALIDARG;
  }
  *out = new VideoProcessorEnumerator(this, *desc);
  return S_OK;
}

STDMETHODIMP Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* e, UINT rateIndex,
                                          ID3D11VideoProcessor** out) {
  if (out) *out = nullptr;
  auto* en = dynamic_cast<VideoProcessorEnumerator*>(e);
  if (!en || !out || rateIndex != 0) return E_INVALIDARG;
  *out = new VideoProcessor(this, en->desc_);
  return S_OK;
}

STDMETHODIMP Device::CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* e,
                                                   const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                   ID3D11VideoProcessorInputView** out) {
  if (out) *out = nullptr;
  Texture* texture = TextureOf(resource);
  if (!texture || texture->Owner() != this || !e || !desc || !out ||
      desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
      desc->Texture2D.ArraySlice != 0) {
    return E_INVALIDARG;
  }
  if (!sws_isSupportedInput(SwsFormat(texture->Desc().Format))) return E_INVALIDARG;
  *out = new VideoInputView(this, texture, *desc);
  return S_OK;
}

STDMETHODIMP Device::CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* e,
                                                    const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                    ID3D11VideoProcessorOutputView** out) {
  if (out) *out = nullptr;
  Texture* texture = TextureOf(resource);
  if (!texture || texture->Owner() != this || !e || !desc || !out ||
      desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0) {
    return E_INVALIDARG;
  }
  if (!sws_isSupportedOutput(SwsFormat(texture->Desc().Format))) return E_INVALIDARG;
  *out = new VideoOutputView(this, texture, *desc);
  return S_OK;
}

// ---------------------------------------------------------------------------
// The context's video methods
// ---------------------------------------------------------------------------
VideoProcessor* Context::ProcessorOf(ID3D11VideoProcessor* p) { return dynamic_cast<VideoProcessor*>(p); }

StreamState* Context::StreamOf(ID3D11VideoProcessor* p, UINT stream) {
  VideoProcessor* vp = ProcessorOf(p);
  return vp && stream < 1 ? &vp->streams[stream] : nullptr;
}

#define CALDRE_VP_GUARD std::lock_guard<std::recursive_mutex> guard(device_->Lock())

void Context::VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* p, BOOL enable, const RECT* rect) {
  CALDRE_VP_GUARD;
  if (VideoProcessor* vp = ProcessorOf(p)) {
    vp->output.targetEnabled = enable && rect;
    if (rect) vp->output.target = *rect;
  }
}
void Context::VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* p, BOOL ycbcr,
                                                     const D3D11_VIDEO_COLOR* color) {
  CALDRE_VP_GUARD;
  if (VideoProcessor* vp = ProcessorOf(p); vp && color) {
    vp->output.backgroundYCbCr = ycbcr;
    vp->output.background = *color;
  }
}
void Context::VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* p,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) {
  CALDRE_VP_GUARD;
  if (VideoProcessor* vp = ProcessorOf(p); vp && cs) vp->output.colorSpace = *cs;
}
void Context::VideoProcessorGetOutputTargetRect(ID3D11VideoProcessor* p, BOOL* enabled, RECT* rect) {
  CALDRE_VP_GUARD;
  if (VideoProcessor* vp = ProcessorOf(p)) {
    if (enabled) *enabled = vp->output.targetEnabled;
    if (rect) *rect = vp->output.target;
  }
}
void Context::VideoProcessorGetOutputBackgroundColor(ID3D11VideoProcessor* p, BOOL* ycbcr, D3D11_VIDEO_COLOR* color) {
  CALDRE_VP_GUARD;
  if (VideoProcessor* vp = ProcessorOf(p)) {
    if (ycbcr) *ycbcr = vp->output.backgroundYCbCr;
    if (color) *color = vp->output.background;
  }
}
void Context::VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* p, D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) {
  CALDRE_VP_GUARD;
  if (VideoProcessor* vp = ProcessorOf(p); vp && cs) *cs = vp->output.colorSpace;
}
void Context::VideoProcessorGetOutputAlphaFillMode(ID3D11VideoProcessor*, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE* mode,
                                                   UINT* stream) {
  if (mode) *mode = D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE_OPAQUE;
  if (stream) *stream = 0;
}
void Context::VideoProcessorGetOutputConstriction(ID3D11VideoProcessor*, BOOL* enabled, SIZE* size) {
  if (enabled) *enabled = FALSE;
  if (size) *size = SIZE{};
}
void Context::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* p, UINT stream,
                                                 D3D11_VIDEO_FRAME_FORMAT format) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) s->frameFormat = format;
}
void Context::VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* p, UINT stream,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream); s && cs) s->colorSpace = *cs;
}
void Context::VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* p, UINT stream, BOOL enable, const RECT* rect) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) {
    s->sourceEnabled = enable && rect;
    if (rect) s->source = *rect;
  }
}
void Context::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* p, UINT stream, BOOL enable, const RECT* rect) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) {
    s->destEnabled = enable && rect;
    if (rect) s->dest = *rect;
  }
}
void Context::VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* p, UINT stream, BOOL enable, FLOAT alpha) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) s->alphaEnabled = enable, s->alpha = alpha;
}
void Context::VideoProcessorSetStreamFilter(ID3D11VideoProcessor* p, UINT stream, D3D11_VIDEO_PROCESSOR_FILTER filter,
                                            BOOL enable, int level) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream); s && filter >= 0 && filter < 8) {
    s->filterEnabled[filter] = enable, s->filterLevel[filter] = level;
  }
}
void Context::VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* p, UINT stream, BOOL enable) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) s->autoProcessing = enable;
}
void Context::VideoProcessorGetStreamFrameFormat(ID3D11VideoProcessor* p, UINT stream,
                                                 D3D11_VIDEO_FRAME_FORMAT* format) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream); s && format) *format = s->frameFormat;
}
void Context::VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* p, UINT stream,
                                                D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream); s && cs) *cs = s->colorSpace;
}
void Context::VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* p, UINT stream, BOOL* enabled, RECT* rect) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) {
    if (enabled) *enabled = s->sourceEnabled;
    if (rect) *rect = s->source;
  }
}
void Context::VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* p, UINT stream, BOOL* enabled, RECT* rect) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) {
    if (enabled) *enabled = s->destEnabled;
    if (rect) *rect = s->dest;
  }
}
void Context::VideoProcessorGetStreamAlpha(ID3D11VideoProcessor* p, UINT stream, BOOL* enabled, FLOAT* alpha) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream)) {
    if (enabled) *enabled = s->alphaEnabled;
    if (alpha) *alpha = s->alpha;
  }
}
void Context::VideoProcessorGetStreamFilter(ID3D11VideoProcessor* p, UINT stream, D3D11_VIDEO_PROCESSOR_FILTER filter,
                                            BOOL* enabled, int* level) {
  CALDRE_VP_GUARD;
  if (StreamState* s = StreamOf(p, stream); s && filter >= 0 && filter < 8) {
    if (enabled) *enabled = s->filterEnabled[filter];
    if (level) *level = s->filterLevel[filter];
  }
}
void Context::VideoProcessorGetOutputStreamRate(ID3D11VideoProcessor*, BOOL* repeat, DXGI_RATIONAL* rate) {
  if (repeat) *repeat = FALSE;
  if (rate) *rate = DXGI_RATIONAL{0, 0};
}

STDMETHODIMP Context::VideoProcessorBlt(ID3D11VideoProcessor* p, ID3D11VideoProcessorOutputView* view, UINT,
                                       UINT count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  VideoProcessor* vp = ProcessorOf(p);
  if (!vp || !view || count != 1 || !streams || !streams[0].Enable || !streams[0].pInputSurface) return E_INVALIDARG;
  CALDRE_VP_GUARD;
  return VideoBlt(vp, view, streams[0]);
}

// ---------------------------------------------------------------------------
// The blit
// ---------------------------------------------------------------------------
namespace {

struct Planes {
  uint8_t* data[4] = {};
  int stride[4] = {};
};

// The planes of a texture from pixel (x, y) on (x and y even for
// subsampled formats).
Planes PlanesAt(const Storage& s, int x, int y) {
  Planes p;
  const Subresource& sub = s.subs[0];
  const FormatInfo& f = *s.info;
  uint8_t* base = s.Data(0);
  p.data[0] = base + size_t(y) * sub.pitch + size_t(x / f.pixels) * f.bytes;
  p.stride[0] = int(sub.pitch);
  if (f.planes == 2) {
    p.data[1] = base + size_t(sub.height) * sub.pitch + size_t(y / 2) * sub.pitch + size_t(x) * f.bytes;
    p.stride[1] = int(sub.pitch);
  }
  return p;
}

RECT Clip(RECT r, LONG w, LONG h) {
  r.left = std::clamp<LONG>(r.left, 0, w), r.right = std::clamp<LONG>(r.right, 0, w);
  r.top = std::clamp<LONG>(r.top, 0, h), r.bottom = std::clamp<LONG>(r.bottom, 0, h);
  return r;
}

bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Rounds a rectangle to the pixel grid of a format:
// even edges for 4:2:2 columns and 4:2:0 rows.
RECT Align(RECT r, const FormatInfo& f) {
  if (f.pixels == 2 || f.planes == 2) r.left &= ~1L, r.right &= ~1L;
  if (f.planes == 2) r.top &= ~1L, r.bottom &= ~1L;
  return r;
}

// Fills a rectangle of the output with one colour (RGBA 0..1).
void Fill(const Storage& s, const RECT& r, const float rgba[4], bool studioRGB, bool bt709, bool fullYUV) {
  if (Empty(r)) return;
  const FormatInfo& f = *s.info;
  const Subresource& sub = s.subs[0];
  float c[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
  if (!f.yuv) {
    if (studioRGB) {
      for (int i = 0; i < 3; ++i) c[i] = (16.0f + c[i] * 219.0f) / 255.0f;
    }
    uint8_t texel[8];
    TexelStore(f.texel, c, texel);
    for (LONG y = r.top; y < r.bottom; ++y) {
      uint8_t* row = s.Data(0) + size_t(y) * sub.pitch;
      for (LONG x = r.left; x < r.right; ++x) std::memcpy(row + size_t(x) * f.bytes, texel, f.bytes);
    }
    return;
  }
  // YUV outputs: the colour in the output's matrix and range.
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1.0 - kr - kb;
  const double yv = kr * c[0] + kg * c[1] + kb * c[2];
  const double cb = (c[2] - yv) / (2.0 * (1.0 - kb)), cr = (c[0] - yv) / (2.0 * (1.0 - kr));
  const double ys = fullYUV ? 255.0 : 219.0, yo = fullYUV ? 0.0 : 16.0, cs = fullYUV ? 255.0 : 224.0;
  const int Y = int(std::lround(yo + yv * ys)), U = int(std::lround(128.0 + cb * cs)), V = int(std::lround(128.0 + cr * cs));
  const auto y8 = uint8_t(std::clamp(Y, 0, 255)), u8 = uint8_t(std::clamp(U, 0, 255)), v8 = uint8_t(std::clamp(V, 0, 255));
  const RECT a = Align(r, f);
  for (LONG y = a.top; y < a.bottom; ++y) {
    Planes p = PlanesAt(s, int(a.left), int(y));
    for (LONG x = a.left; x < a.right; ++x) {
      const LONG i = x - a.left;
      switch (s.desc.Format) {
        case DXGI_FORMAT_NV12:
          p.data[0][i] = y8;
          if (y % 2 == 0 && i % 2 == 0) p.data[1][i] = u8, p.data[1][i + 1] = v8;
          break;
        case DXGI_FORMAT_YUY2:
          p.data[0][i * 2] = y8;
          p.data[0][i * 2 + 1] = i % 2 ? v8 : u8;
          break;
        case DXGI_FORMAT_AYUV:
          p.data[0][i * 4] = v8, p.data[0][i * 4 + 1] = u8, p.data[0][i * 4 + 2] = y8, p.data[0][i * 4 + 3] = 255;
          break;
        default: {
          // 16-bit layouts: the value in the top bits.
          auto put = [](uint8_t* at, uint8_t v) {
            const uint16_t w = uint16_t(v) << 8;
            std::memcpy(at, &w, 2);
          };
          if (s.desc.Format == DXGI_FORMAT_P010) {
            put(p.data[0] + i * 2, y8);
            if (y % 2 == 0 && i % 2 == 0) put(p.data[1] + i * 2, u8), put(p.data[1] + i * 2 + 2, v8);
          } else if (s.desc.Format == DXGI_FORMAT_Y210) {
            put(p.data[0] + i * 4, y8);
            put(p.data[0] + i * 4 + 2, i % 2 ? v8 : u8);
          }
          break;
        }
      }
    }
  }
}

}  // namespace

HRESULT VideoBlt(VideoProcessor* vp, ID3D11VideoProcessorOutputView* outputView,
                 const D3D11_VIDEO_PROCESSOR_STREAM& stream) {
  auto* out = dynamic_cast<VideoOutputView*>(outputView);
  auto* in = dynamic_cast<VideoInputView*>(stream.pInputSurface);
  if (!out || !in) return E_INVALIDARG;
  const Storage& src = *in->texture_->Store();
  const Storage& dst = *out->texture_->Store();
  const LONG sw = LONG(src.desc.Width), sh = LONG(src.desc.Height);
  const LONG dw = LONG(dst.desc.Width), dh = LONG(dst.desc.Height);
  const StreamState& st = vp->streams[0];
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& ocs = vp->output.colorSpace;

  RECT target = vp->output.targetEnabled ? Clip(vp->output.target, dw, dh) : RECT{0, 0, dw, dh};
  RECT source = st.sourceEnabled ? Clip(st.source, sw, sh) : RECT{0, 0, sw, sh};
  RECT dest = st.destEnabled ? st.dest : target;
  // The part of the destination on the output, and the source that maps to it.
  RECT visible = Clip(dest, dw, dh);
  visible.left = std::max(visible.left, target.left), visible.right = std::min(visible.right, target.right);
  visible.top = std::max(visible.top, target.top), visible.bottom = std::min(visible.bottom, target.bottom);

  // The background: the target rectangle outside the destination.
  float bg[4];
  const D3D11_VIDEO_COLOR& b = vp->output.background;
  if (vp->output.backgroundYCbCr) {
    // A YCbCr background colour (studio range, the output's matrix).
    const bool bt709 = ocs.YCbCr_Matrix;
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1.0 - kr - kb;
    const double y = (b.YCbCr.Y - 16.0 / 255.0) * 255.0 / 219.0;
    const double cb = (b.YCbCr.Cb - 0.5) * 255.0 / 224.0, cr = (b.YCbCr.Cr - 0.5) * 255.0 / 224.0;
    const double r = y + 2.0 * (1.0 - kr) * cr, bl = y + 2.0 * (1.0 - kb) * cb;
    bg[0] = float(r), bg[2] = float(bl), bg[1] = float((y - kr * r - kb * bl) / kg), bg[3] = b.YCbCr.A;
  } else {
    bg[0] = b.RGBA.R, bg[1] = b.RGBA.G, bg[2] = b.RGBA.B, bg[3] = b.RGBA.A;
  }
  const bool fullYUVOut = ocs.Nominal_Range == D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255;
  const bool studioRGBOut = ocs.RGB_Range == 1;
  const bool bt709Out = ocs.YCbCr_Matrix;
  const RECT bands[4] = {
      {target.left, target.top, target.right, std::min(target.bottom, std::max(target.top, visible.top))},
      {target.left, std::max(target.top, visible.bottom), target.right, target.bottom},
      {target.left, visible.top, std::max(target.left, std::min(target.right, visible.left)), visible.bottom},
      {std::min(target.right, std::max(target.left, visible.right)), visible.top, target.right, visible.bottom},
  };
  if (Empty(visible) || Empty(source)) {
    Fill(dst, target, bg, studioRGBOut, bt709Out, fullYUVOut);
    return S_OK;
  }
  for (const RECT& band : bands) Fill(dst, band, bg, studioRGBOut, bt709Out, fullYUVOut);

  // Cut the source as the destination is cut by the output.
  const double sx = double(source.right - source.left) / double(dest.right - dest.left);
  const double sy = double(source.bottom - source.top) / double(dest.bottom - dest.top);
  RECT from{LONG(std::lround(source.left + (visible.left - dest.left) * sx)),
            LONG(std::lround(source.top + (visible.top - dest.top) * sy)),
            LONG(std::lround(source.right - (dest.right - visible.right) * sx)),
            LONG(std::lround(source.bottom - (dest.bottom - visible.bottom) * sy))};
  from = Align(Clip(from, sw, sh), *src.info);
  RECT to = Align(visible, *dst.info);
  if (Empty(from) || Empty(to)) return S_OK;

  const AVPixelFormat sf = SwsFormat(src.desc.Format), df = SwsFormat(dst.desc.Format);
  const int fw = int(from.right - from.left), fh = int(from.bottom - from.top);
  const int tw = int(to.right - to.left), th = int(to.bottom - to.top);
  const bool scaling = fw != tw || fh != th;
  const bool sameSpace = src.info->yuv == dst.info->yuv &&
                         (!src.info->yuv || (st.colorSpace.YCbCr_Matrix == ocs.YCbCr_Matrix &&
                                             (st.colorSpace.Nominal_Range == 2) == (ocs.Nominal_Range == 2)));
  if (!scaling && sf == df && sameSpace && !(!dst.info->yuv && ocs.RGB_Range == 1)) {
    // The same pixels: rows copied (libswscale's own copy of equal strides
    // runs over the rows' ends, past a part of the picture).
    const FormatInfo& f = *dst.info;
    Planes a = PlanesAt(src, int(from.left), int(from.top));
    Planes o = PlanesAt(dst, int(to.left), int(to.top));
    const size_t rowBytes = size_t(tw / f.pixels) * f.bytes;
    for (int y = 0; y < th; ++y) {
      std::memcpy(o.data[0] + size_t(y) * o.stride[0], a.data[0] + size_t(y) * a.stride[0], rowBytes);
    }
    if (f.planes == 2) {
      for (int y = 0; y < th / 2; ++y) {
        std::memcpy(o.data[1] + size_t(y) * o.stride[1], a.data[1] + size_t(y) * a.stride[1], size_t(tw) * f.bytes);
      }
    }
    return S_OK;
  }
  const int flags = (vp->desc_.Usage == D3D11_VIDEO_USAGE_OPTIMAL_SPEED ? SWS_FAST_BILINEAR
                     : scaling                                          ? SWS_BICUBIC
                                                                        : SWS_POINT) |
                    SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  vp->sws_ = sws_getCachedContext(vp->sws_, fw, fh, sf, tw, th, df, flags, nullptr, nullptr, nullptr);
  if (!vp->sws_) return E_INVALIDARG;
  // Colour spaces: the stream's matrix and range in, the output's out.
  const bool srcYUV = src.info->yuv, dstYUV = dst.info->yuv;
  const int* inTable = sws_getCoefficients(st.colorSpace.YCbCr_Matrix ? SWS_CS_ITU709 : SWS_CS_ITU601);
  const int* outTable = sws_getCoefficients(bt709Out ? SWS_CS_ITU709 : SWS_CS_ITU601);
  const int srcRange = srcYUV ? (st.colorSpace.Nominal_Range == D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255 ? 1 : 0) : 1;
  const int dstRange = dstYUV ? (fullYUVOut ? 1 : 0) : 1;
  sws_setColorspaceDetails(vp->sws_, inTable, srcRange, outTable, dstRange, 0, 1 << 16, 1 << 16);
  Planes a = PlanesAt(src, int(from.left), int(from.top));
  Planes o = PlanesAt(dst, int(to.left), int(to.top));
  const int done = sws_scale(vp->sws_, a.data, a.stride, 0, fh, o.data, o.stride);
  if (done <= 0) return E_FAIL;
  if (!dstYUV && studioRGBOut) {
    // Studio-range RGB out: 0..255 squeezed into 16..235.
    for (int y = 0; y < th; ++y) {
      uint8_t* row = o.data[0] + size_t(y) * o.stride[0];
      if (dst.info->texel == Texel::RGB10A2) continue;  // 10-bit studio RGB is not offered
      for (int x = 0; x < tw * 4; ++x) {
        if (x % 4 == 3) continue;
        row[x] = uint8_t((16 * 255 + row[x] * 219 + 127) / 255);
      }
    }
  }
  return S_OK;
}

}  // namespace caldre::d3d11
