// The converter's transition between two frames (IKXTransition): the
// outgoing and incoming pictures as premultiplied BGRA of the incoming
// frame's size, one of the library's wipes at the position ("fade" and
// "mix" the crossfade), the result in the incoming frame's format, time,
// audio and side data (and on the GPU when that frame is).
#include <algorithm>
#include <string>
#include <vector>

#include <atlbase.h>

#include "comutil.h"
#include "convert.h"
#include "dxtrans/wipes.h"
#include "factory.h"
#include "frame_com.h"
#include "gpu.h"
#include "video/framecopy.h"

namespace kxrt {
namespace {

// The working picture: top-down ARGB32 of the incoming frame's size.
struct Work {
  std::vector<uint8_t> px;
  K_VID_PROPS props{};
};

HRESULT ToWork(Frame* f, int w, int h, Work* out) {
  K_AV_PROPS p{};
  f->AVPropsGet(&p, nullptr);
  K_VID_PROPS target{};
  target.fccType = eKXCC_ARGB32;
  target.nWidth = w;
  target.nHeight = -h;
  target.nRowBytes = w * 4;
  out->props = target;
  out->px.assign(size_t(w) * h * 4, 0);
  const K_VID_PROPS& v = p.vidProps;
  const int vh = v.nHeight < 0 ? -v.nHeight : v.nHeight;
  PictureView view;
  BlockRef hold;
  HRESULT hr = f->PictureHold(&view, &hold);
  if (FAILED(hr)) return hr;
  if (v.nWidth == w && vh == h) {
    hr = video::CopyFrameCC(view.base, out->px.data(), &v, &target, 4);
  } else {
    // Another size: the frame core's resampling conversion.
    K_AV_PROPS t = p;
    t.vidProps = target;
    t.vidProps.eGPUFlags = static_cast<eGPUTextureFormat>(0);
    FrameRef scaled;
    hr = ConvertFrame(f, t, &scaled);
    if (SUCCEEDED(hr)) {
      PictureView sv;
      BlockRef sh;
      hr = scaled->PictureHold(&sv, &sh);
      if (SUCCEEDED(hr)) hr = video::CopyFrameCC(sv.base, out->px.data(), &t.vidProps, &target, 4);
    }
  }
  if (FAILED(hr)) return hr;
  // Straight alpha becomes premultiplied (opaque pixels stay as they are).
  if (v.fccType == eKXCC_ARGB32) {
    uint8_t* q = out->px.data();
    for (size_t i = 0; i < out->px.size(); i += 4) {
      const unsigned a = q[i + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) q[i + c] = uint8_t((q[i + c] * a + 127) / 255);
    }
  }
  return S_OK;
}

// The wipe of a type text: "fade" and "mix" cross-fade; "name(a=b ...)"
// carries parameters; the props list is read as parameters too.
HRESULT WipeOf(std::u16string_view type, std::u16string_view props, dxtrans::Wipe* wipe, dxtrans::WipeParams* params) {
  std::u16string_view name = type, inner;
  const size_t open = type.find(u'(');
  if (open != std::u16string_view::npos) {
    name = type.substr(0, open);
    const size_t close = type.find(u')', open);
    inner = type.substr(open + 1, close == std::u16string_view::npos ? std::u16string_view::npos : close - open - 1);
  }
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
  if (name.empty() || EqualNoCaseAscii(name, u"mix") || EqualNoCaseAscii(name, u"fade")) {
    *wipe = dxtrans::Wipe::Fade;
  } else if (!dxtrans::WipeFromName(name, wipe)) {
    return E_INVALIDARG;
  }
  *params = dxtrans::WipeDefaults(*wipe);
  dxtrans::WipeParamsParse(*wipe, params, props);
  if (inner.find(u'=') != std::u16string_view::npos) dxtrans::WipeParamsParse(*wipe, params, inner);
  return S_OK;
}

}  // namespace

STDMETHODIMP CKXConverter::KXTransitionProcess(INT, IUnknown* pFrom, IUnknown* pTo, double dblPosition,
                                               IKXFrame** ppResult, BSTR bsType, BSTR bsPropsList) {
  if (!ppResult) return E_POINTER;
  *ppResult = nullptr;
  if (!pFrom || !pTo) return E_INVALIDARG;
  dxtrans::Wipe wipe;
  dxtrans::WipeParams params;
  HRESULT hr = WipeOf(BstrView(bsType), BstrView(bsPropsList), &wipe, &params);
  if (FAILED(hr)) return hr;
  FrameRef from = CKXFrame::CoreOf(pFrom), to = CKXFrame::CoreOf(pTo);
  if (!from && FAILED(hr = CKXFrame::CopyOf(pFrom, false, &from))) return hr;
  if (!to && FAILED(hr = CKXFrame::CopyOf(pTo, true, &to))) return hr;
  K_AV_PROPS tp{};
  to->AVPropsGet(&tp, nullptr);
  const int w = tp.vidProps.nWidth, h = tp.vidProps.nHeight < 0 ? -tp.vidProps.nHeight : tp.vidProps.nHeight;
  if (w <= 0 || h <= 0) return E_INVALIDARG;
  Work a, b;
  if (FAILED(hr = ToWork(from.get(), w, h, &a)) || FAILED(hr = ToWork(to.get(), w, h, &b))) return hr;
  dxtrans::WipeDraw(wipe, params, a.px.data(), w * 4, b.px.data(), w * 4, b.px.data(), w * 4, w, h, dblPosition);
  // Back to straight alpha for a frame that carries alpha.
  if (tp.vidProps.fccType == eKXCC_ARGB32) {
    uint8_t* q = b.px.data();
    for (size_t i = 0; i < b.px.size(); i += 4) {
      const unsigned al = q[i + 3];
      if (al == 255 || al == 0) continue;
      for (int c = 0; c < 3; ++c) q[i + c] = uint8_t(std::min(255u, (q[i + c] * 255 + al / 2) / al));
    }
  }
  // The result: the incoming frame's copy (format, time, audio, side data)
  // with the mixed picture.
  FrameRef result;
  hr = to->Clone(eKFC_Full, eKXCC_Default, &result);
  if (FAILED(hr)) return hr;
  PictureView rv;
  BlockRef rh;
  hr = result->PictureHold(&rv, &rh);
  if (SUCCEEDED(hr)) {
    K_AV_PROPS rp{};
    result->AVPropsGet(&rp, nullptr);
    hr = video::CopyFrameCC(b.px.data(), rv.base, &b.props, &rp.vidProps, 4);
  }
  if (FAILED(hr)) return hr;
  if (tp.vidProps.eGPUFlags != 0) GpuFrameUpload(result.get());
  return static_cast<CKXFrame*>(result.get())->QueryInterface(__uuidof(IKXFrame), reinterpret_cast<void**>(ppResult));
}

}  // namespace kxrt
