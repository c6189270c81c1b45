// The Direct3D 11 frame processor and the copies of the pipeline.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <atlbase.h>
#include <vfwmsgs.h>

#include "render/dx11processor.h"
#include "render/dx11shaders.h"
#include "runtime/mediaformat.h"
#include "runtime/frameaccess.h"
#include "runtime/objcache.h"
#include "runtime/runtimeobj.h"

namespace render::dx11 {

// ---------------------------------------------------------------------------
// The base and its teardown
// ---------------------------------------------------------------------------
template <class T>
DXV11ProcessorBase<T>::DXV11ProcessorBase() {
  InitializeCriticalSection(&lock_);
  usage_ = RuntimePropBoolGet(u"gpu.high_quality_scaling", true) ? D3D11_VIDEO_USAGE_OPTIMAL_QUALITY
                                                                   : D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  for (auto& cs : colorSpaces_) {
    cs.Usage = 1;
    cs.RGB_Range = 0;
    cs.YCbCr_Matrix = 1;
    cs.YCbCr_xvYCC = 0;
    cs.Nominal_Range = 1;
  }
}

template <class T>
DXV11ProcessorBase<T>::~DXV11ProcessorBase() {
  // Nobody else can reach the object now: no lock.
  ProcessorStateRelease();
  DeleteCriticalSection(&lock_);
}

template <class T>
void DXV11ProcessorBase<T>::ProcessorStateRelease() {
  videoDevice_.Release();
  videoContext_.Release();
  processor_.Release();
  enumerator_.Release();
  caps_ = D3D11_VIDEO_PROCESSOR_CAPS{};
  delete[] rateCaps_;
  rateCaps_ = nullptr;
}

template class DXV11ProcessorBase<DXV11Processor>;

// ---------------------------------------------------------------------------
// The processor
// ---------------------------------------------------------------------------
DXV11Processor::DXV11Processor() { InitializeCriticalSection(&extraLock_); }

DXV11Processor::~DXV11Processor() {
  Reset(true);
  DeleteCriticalSection(&extraLock_);
}

void DXV11Processor::Reset(bool full) {
  if (full) {
    ProcessorStateRelease();
    held_.AutoObjRelease();
  }
  counter_ = 0;
  first_.clear();
}

HRESULT DXV11Processor::FieldWeave(IUnknown* frame, bool firstFieldFirst, IKXFrame** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  INT samples = 0;
  BYTE* audio = nullptr;
  const K_AV_PROPS np = KXFrameAVPropsGet(frame, &samples, nullptr, &audio);
  if (!frame || !VidPropsCheck(&np.vidProps, true) || np.vidProps.dblRate <= 40.0 || FrameGPUTypeGet(frame) == 0) {
    held_.AutoObjRelease();
    return VFW_E_INVALID_MEDIA_TYPE;
  }
  CComPtr<IUnknown> held;
  held.p = held_.AutoObjAddRefGet();
  const K_TIME nt = KXFrameTimeGet(frame, nullptr, 25.0);
  INT heldSamples = 0;
  BYTE* heldAudio = nullptr;
  const K_AV_PROPS hp = held ? KXFrameAVPropsGet(held, &heldSamples, nullptr, &heldAudio) : K_AV_PROPS{};
  const bool alike = held && VideoPropsEqual(&hp.vidProps, &np.vidProps, 0, 0) &&
                     std::memcmp(&hp.audProps, &np.audProps, sizeof hp.audProps) == 0;
  if (!alike || (nt.eFFlags & 0x31) == 1) {
    held_.AutoObjAssign(frame);
    return S_FALSE;
  }
  const K_TIME ht = KXFrameTimeGet(held, nullptr, 25.0);
  // The field textures: one picture for both when they are the same or both pause.
  CComBSTR hints(u"dx11texture=true");
  CComPtr<IUnknown> first, second;
  if (CComQIPtr<IKXFrameGPU> g{held.p}) g->KXVideoGetTexture(0, &first, hints);
  if (CComQIPtr<IKXFrameGPU> g{frame}) g->KXVideoGetTexture(0, &second, hints);
  const bool pause = (ht.eFFlags & 33) == 33 && (nt.eFFlags & 33) == 33;
  if (pause || (first && first.IsEqualObject(second))) second.Release();
  K_AV_PROPS op = np;
  op.vidProps.eVideoFormat = static_cast<eKVideoFormat>(0);
  op.vidProps.eInterlace = static_cast<eKInterlace>(firstFieldFirst ? 1 : 2);
  op.vidProps.dblRate = np.vidProps.dblRate / 2.0;
  VidPropsComplete(&op.vidProps, false);
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_UNEXPECTED;
  CComPtr<IKXFrame> woven;
  HRESULT hr = runtime->KXFrameCreateFromFields(&op, first, second ? second.p : first.p, 0, nullptr, &woven, nullptr);
  if (FAILED(hr)) return hr;
  if (!woven) return E_UNEXPECTED;
  K_TIME ot = ht;
  ot.rtEndTime = std::max(ht.rtEndTime, nt.rtEndTime);
  if (nt.eFFlags & 2) ot.eFFlags = static_cast<eKFrameFlags>(ot.eFFlags | 2);
  woven->KXTimeSet(&ot);
  // Audio: the held frame's, then the new frame's.
  const INT total = heldSamples + samples;
  if (total > 0 && op.audProps.nChannels > 0) {
    const INT bytesPer = op.audProps.nChannels * ((op.audProps.nBitsPerSample < 0 ? -op.audProps.nBitsPerSample
                                                                                   : op.audProps.nBitsPerSample) / 8);
    std::vector<BYTE> joined(size_t(total) * size_t(bytesPer));
    if (heldAudio) std::memcpy(joined.data(), heldAudio, size_t(heldSamples) * bytesPer);
    if (audio) std::memcpy(joined.data() + size_t(heldSamples) * bytesPer, audio, size_t(samples) * bytesPer);
    K_AV_PROPS withAudio{};
    woven->KXAVPropsGet(&withAudio, nullptr);
    woven->KXAudioSet(&withAudio.audProps, INT(joined.size()), joined.data());
  }
  FrameSideDataCopy(held, woven);
  FrameSideDataCopy(frame, woven);
  held_.AutoObjRelease();
  *out = woven.Detach();
  return S_OK;
}

bool DXV11Processor::IsReady() const { return enumerator_ && processor_ && videoDevice_ && videoContext_; }

void DXV11Processor::RegionsSet(const double* source, const double* dest) {
  for (int i = 0; i < 4; ++i) {
    relSource_[i] = source ? source[i] : 0.0;
    relDest_[i] = dest ? dest[i] : 0.0;
  }
}

HRESULT DXV11Processor::_Init(ID3D11Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) {
  if (!device || !desc) return E_INVALIDARG;
  CComQIPtr<ID3D11VideoDevice> video{device};
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  CComQIPtr<ID3D11VideoContext> videoContext{context.p};
  if (!video || !videoContext) return E_NOINTERFACE;
  if (enumerator_) {
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC current{};
    enumerator_->GetVideoProcessorContentDesc(&current);
    if (videoDevice_.IsEqualObject(video) && current.InputFrameFormat == desc->InputFrameFormat) return S_FALSE;
  }
  Reset(true);
  CComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  HRESULT hr = video->CreateVideoProcessorEnumerator(desc, &enumerator);
  if (FAILED(hr)) return hr;
  enumerator->GetVideoProcessorCaps(&caps_);
  if (caps_.RateConversionCapsCount) {
    rateCaps_ = new D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS[caps_.RateConversionCapsCount]{};
    for (UINT i = 0; i < caps_.RateConversionCapsCount; ++i) {
      enumerator->GetVideoProcessorRateConversionCaps(i, &rateCaps_[i]);
    }
  }
  CComPtr<ID3D11VideoProcessor> processor;
  hr = video->CreateVideoProcessor(enumerator, 0, &processor);
  if (FAILED(hr)) return hr;
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE cs{};
  videoContext->VideoProcessorGetOutputColorSpace(processor, &cs);
  for (UINT j = 0; j < caps_.MaxInputStreams; ++j) {
    videoContext->VideoProcessorSetStreamAutoProcessingMode(processor, j, FALSE);
    videoContext->VideoProcessorSetStreamFrameFormat(processor, j, desc->InputFrameFormat);
    videoContext->VideoProcessorGetStreamColorSpace(processor, j, &cs);
  }
  const D3D11_VIDEO_COLOR background{{{0, 0, 0, 0}}};
  videoContext->VideoProcessorSetOutputBackgroundColor(processor, FALSE, &background);
  for (int f = 0; f < 8; ++f) {
    BOOL enabled = FALSE;
    int level = 0;
    videoContext->VideoProcessorGetStreamFilter(processor, 0, static_cast<D3D11_VIDEO_PROCESSOR_FILTER>(f), &enabled,
                                                &level);
    videoContext->VideoProcessorSetStreamFilter(processor, 0, static_cast<D3D11_VIDEO_PROCESSOR_FILTER>(f), FALSE, 0);
  }
  yuvFormat_ = DXGI_FORMAT_UNKNOWN;
  for (DXGI_FORMAT f : {DXGI_FORMAT_YUY2, DXGI_FORMAT_NV12, DXGI_FORMAT_AYUV, DXGI_FORMAT_P010, DXGI_FORMAT_P016}) {
    UINT flags = 0;
    enumerator->CheckVideoProcessorFormat(f, &flags);
    if ((flags & 3) == 3) {
      yuvFormat_ = f;
      break;
    }
  }
  enumerator_ = enumerator;
  processor_ = processor;
  videoDevice_ = video;
  videoContext_ = videoContext;
  ColorSpacesApply();
  return S_OK;
}

void DXV11Processor::ColorSpacesApply() {
  if (!IsReady()) return;
  videoContext_->VideoProcessorSetOutputColorSpace(processor_, &colorSpaces_[0]);
  const UINT streams = std::min<UINT>(caps_.MaxStreamStates, 16);
  for (UINT i = 0; i < streams; ++i) videoContext_->VideoProcessorSetStreamColorSpace(processor_, i, &colorSpaces_[i + 1]);
  videoContext_->VideoProcessorGetOutputColorSpace(processor_, &colorSpaces_[0]);
  for (UINT i = 0; i < streams; ++i) videoContext_->VideoProcessorGetStreamColorSpace(processor_, i, &colorSpaces_[i + 1]);
}

namespace {

bool Empty(const RECT* r) { return !r || r->right == r->left || r->bottom == r->top; }

LONG RoundAway(double v) { return LONG(v < 0 ? v - 0.5 : v + 0.5); }

RECT Relative(const double* rel, UINT w, UINT h) {
  if (!(rel[0] < rel[2] && rel[1] < rel[3])) return RECT{};
  return RECT{RoundAway(w * rel[0]), RoundAway(h * rel[1]), RoundAway(w * rel[2]), RoundAway(h * rel[3])};
}

void Order(RECT* r) {
  if (r->right < r->left) std::swap(r->left, r->right);
  if (r->bottom < r->top) std::swap(r->top, r->bottom);
}

}  // namespace

void DXV11Processor::StreamRectsApply(ID3D11Texture2D* source, ID3D11Texture2D* destination, const RECT* srcRect,
                                      const RECT* dstRect, bool fillOutside) {
  if (!IsReady()) return;
  D3D11_TEXTURE2D_DESC sd{}, dd{};
  if (source) source->GetDesc(&sd);
  if (destination) destination->GetDesc(&dd);
  RECT s = !Empty(srcRect) ? *srcRect : Relative(relSource_, sd.Width, sd.Height);
  RECT d{};
  if (!Empty(dstRect)) {
    d = *dstRect;
  } else if (dstRect) {
    d = RECT{s.left + dstRect->left, s.top + dstRect->top, s.right + dstRect->left, s.bottom + dstRect->top};
  } else {
    d = Relative(relDest_, dd.Width, dd.Height);
  }
  Order(&s);
  videoContext_->VideoProcessorSetStreamSourceRect(processor_, 0, !Empty(&s), &s);
  if (!Empty(&d)) {
    videoContext_->VideoProcessorSetStreamDestRect(processor_, 0, TRUE, &d);
    // Clear flag: the rest keeps its pixels; set: the rest is the background.
    videoContext_->VideoProcessorSetOutputTargetRect(processor_, fillOutside ? FALSE : TRUE, &d);
  } else {
    videoContext_->VideoProcessorSetStreamDestRect(processor_, 0, FALSE, nullptr);
    videoContext_->VideoProcessorSetOutputTargetRect(processor_, FALSE, nullptr);
  }
}

HRESULT DXV11Processor::InputViewCreate(ID3D11Texture2D* texture, ID3D11VideoProcessorInputView** out) {
  if (!videoDevice_ || !enumerator_) return E_UNEXPECTED;
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC d{};
  d.FourCC = 0;
  d.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  return videoDevice_->CreateVideoProcessorInputView(texture, enumerator_, &d, out);
}

HRESULT DXV11Processor::OutputViewCreate(ID3D11Texture2D* texture, ID3D11VideoProcessorOutputView** out) {
  if (!videoDevice_ || !enumerator_) return E_UNEXPECTED;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC d{};
  d.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  return videoDevice_->CreateVideoProcessorOutputView(texture, enumerator_, &d, out);
}

HRESULT DXV11Processor::BlitWithRects(ID3D11Texture2D* input, ID3D11Texture2D* output, const RECT* srcRect,
                                      const RECT* dstRect, bool fillOutside) {
  D3D11_TEXTURE2D_DESC in{}, out{};
  if (input) input->GetDesc(&in);
  if (output) output->GetDesc(&out);
  auto area = [](const double* rel, UINT w, UINT h) {
    const RECT r = Relative(rel, w, h);
    return Empty(&r) ? RECT{0, 0, LONG(w), LONG(h)} : r;
  };
  const RECT inputArea = area(relSource_, in.Width, in.Height);
  const RECT outputArea = area(relDest_, out.Width, out.Height);
  const RECT source = srcRect && srcRect->left < srcRect->right && srcRect->top < srcRect->bottom ? *srcRect : inputArea;
  RECT dest;
  if (!dstRect) {
    dest = outputArea;
  } else if (Empty(dstRect)) {
    dest = RECT{inputArea.left + dstRect->left, inputArea.top + dstRect->top, inputArea.right + dstRect->left,
                inputArea.bottom + dstRect->top};
  } else {
    dest = *dstRect;
  }
  return DXV_Copy(this, input, output, &source, &dest, fillOutside);
}

D3D11_VIDEO_PROCESSOR_CONTENT_DESC DXV11ContentDescGet(ID3D11Texture2D* source, ID3D11Texture2D* destination,
                                                       D3D11_VIDEO_USAGE usage) {
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC c{};
  D3D11_TEXTURE2D_DESC sd{}, dd{};
  if (source) source->GetDesc(&sd);
  if (destination) destination->GetDesc(&dd);
  c.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  c.InputFrameRate = DXGI_RATIONAL{1, 1};
  c.InputWidth = sd.Width;
  c.InputHeight = sd.Height;
  c.OutputFrameRate = DXGI_RATIONAL{1, 1};
  c.OutputWidth = dd.Width;
  c.OutputHeight = dd.Height;
  c.Usage = usage;
  return c;
}

void ProcessorGet(CAutoObj<DXV11Processor>& out, const OLECHAR* name) {
  static auto* cache = new CNamedPtrMap_GC<DXV11Processor>(3, 16, 30'000'000);
  ProcessorForThreadGet(*cache, out, name, true, 0);
}

int RectNormalizeTo(RECT* rect, const RECT* given, UINT width, UINT height) {
  if (!given || given->right == given->left || given->bottom == given->top) {
    *rect = RECT{0, 0, LONG(width), LONG(height)};
    return 0;
  }
  *rect = *given;
  int flips = 0;
  if (rect->right < rect->left) flips |= 1, std::swap(rect->left, rect->right);
  if (rect->bottom < rect->top) flips |= 2, std::swap(rect->top, rect->bottom);
  return flips;
}

namespace {

bool Covers(const RECT& r, const D3D11_TEXTURE2D_DESC& d) {
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  return r.left == 0 && r.top == 0 && (w == 0 || w == LONG(d.Width)) && (h == 0 || h == LONG(d.Height));
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------
HRESULT DXV_Copy(DXV11Processor* processor, IUnknown* source, IUnknown* destination, const RECT* srcRect,
                 const RECT* dstRect, bool fillOutside) {
  CComPtr<ID3D11Texture2D> src, dst;
  const D3D11_TEXTURE2D_DESC sd = DX11TextureDescGet(source, &src);
  const D3D11_TEXTURE2D_DESC dd = DX11TextureDescGet(destination, &dst);
  if (!processor || !src || !dst) return E_INVALIDARG;
  RECT s, d;
  RectNormalizeTo(&s, srcRect, sd.Width, sd.Height);
  RectNormalizeTo(&d, dstRect, dd.Width, dd.Height);
  if (Covers(d, dd)) fillOutside = false;
  EnterCriticalSection(&processor->Lock());
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC content = DXV11ContentDescGet(src, dst, processor->Usage());
  HRESULT hr = processor->_Init(D3D11DeviceFind(src), &content);
  CComPtr<ID3D11VideoProcessorInputView> in;
  CComPtr<ID3D11VideoProcessorOutputView> out;
  if (SUCCEEDED(hr)) hr = processor->InputViewCreate(src, &in);
  if (SUCCEEDED(hr)) hr = processor->OutputViewCreate(dst, &out);
  if (SUCCEEDED(hr)) {
    processor->StreamRectsApply(src, dst, &s, &d, fillOutside);
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = in;
    CComPtr<ID3D11Device> device;
    processor->VideoContext()->GetDevice(&device);
    CComQIPtr<ID3D10Multithread> mt{device.p};
    if (mt) mt->Enter();
    hr = processor->VideoContext()->VideoProcessorBlt(processor->Processor(), out, 0, 1, &stream);
    if (mt) mt->Leave();
    if (SUCCEEDED(hr)) {
      DX11TextureMarkExecution(dst, -1);
      hr = S_OK;
    }
  }
  LeaveCriticalSection(&processor->Lock());
  return hr;
}

HRESULT DX_TextureCopy(IUnknown* source, IUnknown* destination, const INT* box) {
  CComPtr<ID3D11Texture2D> src, dst;
  DX11TextureDescGet(source, &src);
  DX11TextureDescGet(destination, &dst);
  if (!src || !dst) return E_INVALIDARG;
  CComPtr<ID3D11Texture2D> from = src, target = dst;
  bool waitAfter = false;
  CComPtr<ID3D11Texture2D> seen;
  HRESULT hr = DX11TextureOnDevice(dst, src, &seen, false);
  if (SUCCEEDED(hr)) {
    if (!seen.IsEqualObject(src)) DX_WaitExecution(src, -1);
    from = seen;
  } else {
    seen.Release();
    hr = DX11TextureOnDevice(src, dst, &seen, false);
    if (FAILED(hr)) return hr;
    target = seen;
    waitAfter = !seen.IsEqualObject(dst);
  }
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  hr = D3D11DeviceGet(target, &device, &context);
  if (FAILED(hr)) return hr;
  CComQIPtr<ID3D10Multithread> mt{context.p};
  if (mt) mt->Enter();
  if (!box) {
    context->CopyResource(target, from);
  } else {
    D3D11_TEXTURE2D_DESC sd;
    from->GetDesc(&sd);
    UINT left = UINT(box[0]), top = UINT(box[1]);
    UINT dx = UINT(box[2]), dy = UINT(box[3]);
    UINT right = left + (box[4] ? UINT(box[4]) : sd.Width), bottom = top + (box[5] ? UINT(box[5]) : sd.Height);
    if (box[6]) {
      const INT fcc = PrivateDataIntGet(from, "PixelFormat", INT(eKXCC_ARGB32));
      if (!FccIsRGB(UINT32(fcc), false)) dx /= 2, left /= 2, right /= 2;  // two pixels per texel
    }
    const D3D11_BOX b{left, top, 0, right, bottom, 1};
    context->CopySubresourceRegion(target, 0, dx, dy, 0, from, 0, &b);
  }
  if (mt) mt->Leave();
  if (waitAfter) DX_WaitExecution(src, -1);
  return S_OK;
}

HRESULT DXV_CopyRGB(IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect, bool fillOutside,
                    UINT flags, const FLOAT* matrix, int quality) {
  CComPtr<ID3D11Texture2D> src, dst;
  const D3D11_TEXTURE2D_DESC sd = DX11TextureDescGet(source, &src);
  const D3D11_TEXTURE2D_DESC dd = DX11TextureDescGet(destination, &dst);
  if (!src || !dst) return E_INVALIDARG;
  RECT s, d;
  const int sf = RectNormalizeTo(&s, srcRect, sd.Width, sd.Height);
  const int df = RectNormalizeTo(&d, dstRect, dd.Width, dd.Height);
  const bool fill = fillOutside && !Covers(d, dd);
  static const FLOAT kClear[4] = {0, 0, 0, 0};
  if (sd.Format != dd.Format || sf != df || s.right - s.left != d.right - d.left ||
      s.bottom - s.top != d.bottom - d.top || flags || matrix) {
    if (DXGIFormatIsYUV(sd.Format) || DXGIFormatIsYUV(dd.Format)) return VFW_E_INVALID_MEDIA_TYPE;
    return _CopyScalePS_RGB(src, dst, srcRect, dstRect, matrix, flags, fill ? kClear : nullptr, quality);
  }
  if (fill) DX11TextureClear(dst, kClear);
  auto clamp16 = [](LONG v) { return INT(std::clamp<LONG>(v, 0, 65535)); };
  const INT box[7] = {clamp16(s.left), clamp16(s.top), clamp16(d.left), clamp16(d.top),
                      clamp16(s.right - s.left), clamp16(s.bottom - s.top), 0};
  return DX_TextureCopy(src, dst, box);
}

HRESULT DXV_CopyConvert(DXV11Processor* processor, IUnknown* source, IUnknown* destination, const RECT* srcRect,
                        const RECT* dstRect, bool fillOutside, UINT flags, const FLOAT* matrix, int quality) {
  if (!source || !destination) return E_INVALIDARG;
  HRESULT hr = DXV_CopyRGB(source, destination, srcRect, dstRect, fillOutside, flags, matrix, quality);
  if (SUCCEEDED(hr)) return hr;
  const D3D11_TEXTURE2D_DESC sd = DX11TextureDescGet(source), dd = DX11TextureDescGet(destination);
  if (flags || matrix) {
    if (!DXGIFormatIsYUV(sd.Format)) {
      CComPtr<ID3D11Texture2D> src, mid;
      DX11TextureDescGet(source, &src);
      hr = DX_TextureClone(src, &mid, 0, 0, DXGI_FORMAT_UNKNOWN, -1, -1, -1, 0, 0);
      if (FAILED(hr)) return hr;
      hr = DXV_CopyRGB(src, mid, srcRect, srcRect, false, flags, matrix, 2);
      if (FAILED(hr)) return hr;
      return DXV_Copy(processor, mid, destination, srcRect, dstRect, fillOutside);
    }
    if (!DXGIFormatIsYUV(dd.Format)) {
      CComPtr<ID3D11Texture2D> dst, mid;
      DX11TextureDescGet(destination, &dst);
      hr = DX_TextureClone(dst, &mid, 0, 0, DXGI_FORMAT_UNKNOWN, -1, -1, -1, 0, 0);
      if (FAILED(hr)) return hr;
      hr = DXV_Copy(processor, source, mid, srcRect, dstRect, false);
      if (FAILED(hr)) return hr;
      return DXV_CopyRGB(mid, dst, dstRect, dstRect, fillOutside, flags, matrix, 2);
    }
  }
  return DXV_Copy(processor, source, destination, srcRect, dstRect, fillOutside);
}

HRESULT DXV_Mirror(DXV11Processor* processor, int mirror, IUnknown* texture, IUnknown* destination) {
  if (!texture) return E_INVALIDARG;
  DX11TexturePtr target;
  if (destination) {
    CComPtr<ID3D11Texture2D> t;
    DX11TextureDescGet(destination, &t);
    if (!t) return E_INVALIDARG;
    target.Wrap(t);
  } else {
    CComPtr<IDX11Texture> made;
    const HRESULT hr = DXV_CreateOutputTex(texture, &made, 0, 0, DXGI_FORMAT_UNKNOWN, 0);
    if (FAILED(hr)) return hr;
    target = DX11TexturePtr(made);
  }
  const D3D11_TEXTURE2D_DESC td = target.DescGet();
  RECT r{0, 0, LONG(td.Width), LONG(td.Height)};
  if (mirror & 1) std::swap(r.left, r.right);
  if (mirror & 2) std::swap(r.top, r.bottom);
  HRESULT hr = DXV_CopyConvert(processor, texture, target.Get(), nullptr, &r, false, 0, nullptr, 2);
  if (SUCCEEDED(hr) && !destination) hr = DX_TextureCopy(target.Get(), texture);
  return hr;
}

HRESULT DXV_Rotate90(DXV11Processor*, bool clockwise, IUnknown* texture, IDX11Texture** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const D3D11_TEXTURE2D_DESC sd = DX11TextureDescGet(texture);
  CComPtr<IDX11Texture> made;
  HRESULT hr = DXV_CreateOutputTex(texture, &made, INT(sd.Height), INT(sd.Width), DXGI_FORMAT_UNKNOWN, 0);
  if (FAILED(hr)) return hr;
  hr = _Rotate_RGB(clockwise, texture, made, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  *out = made.Detach();
  return S_OK;
}

HRESULT ProcessorConvertTexture(DXV11Processor* processor, IUnknown* source, DXGI_FORMAT format, IDX11Texture** out,
                                const RECT* srcRect, const RECT* dstRect, UINT flags, INT width, INT height) {
  if (!source || !out) return E_INVALIDARG;
  *out = nullptr;
  CComPtr<IDX11Texture> made;
  HRESULT hr = DXV_CreateOutputTex(source, &made, width, height, format, 0);
  if (FAILED(hr)) return hr;
  // flags bit 1 fills outside the destination rectangle.
  hr = DXV_Copy(processor, source, made, srcRect, dstRect, (flags & 2) != 0);
  if (FAILED(hr)) return hr;
  *out = made.Detach();
  return S_OK;
}

}  // namespace render::dx11
