// Frame geometry by an object's properties and the rate converter's
// picture conversion.
#include "video/framegeometry.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <runtime/frameaccess.h>
#include <runtime/mediaformat.h>
#include <runtime/pixelformats.h>
#include <runtime/runtimeobj.h>

#include <render/dx11processor.h>

#include "video/geometry.h"
#include "video/quality.h"

namespace video {

namespace {

constexpr HRESULT kFormatInvalid = static_cast<HRESULT>(0x80040248);

std::u16string Text(XMLParse::CoXMLNode* node, const OLECHAR* name, bool* found) {
  *found = false;
  if (!node) return {};
  return XMLParse::NodeAttributeStringGet(node, name, nullptr, found);
}

// The mirror mode of "mirror", overridden by a listed "flip"; -1 when
// neither is set to a listed word.
int32_t MirrorModeOf(XMLParse::CoXMLNode* node) {
  bool found = false;
  int32_t mode = -1;
  std::u16string text = Text(node, u"mirror", &found);
  if (found) mode = MirrorModeFromText(text);
  text = Text(node, u"flip", &found);
  if (found && MirrorModeFromText(text) >= 0) mode = MirrorModeFromText(text);
  return mode;
}

// The crop step: the cut of the frame by "crop" (with "border_color"
// where the cut lies outside the picture); the frame itself when there is
// nothing to cut, or when the runtime cannot cut the rectangle (inverted,
// or beyond the frame limits): then `refused` gets its bit. `used`
// (optional) receives the rectangle used.
CComPtr<IKFrame> CropStep(IKFrame* frame, XMLParse::CoXMLNode* node, uint32_t* refused, const RECT* given = nullptr,
                          RECT* used = nullptr) {
  CComPtr<IKFrame> work(frame);
  RECT rect{};
  if (given) {
    rect = *given;
  } else {
    bool found = false;
    const std::u16string crop = Text(node, u"crop", &found);
    if (!found) return work;
    K_AV_PROPS av{};
    if (FAILED(frame->FrameAVPropsGet(&av))) return work;
    if (!CropRectFromText(crop, av.vidProps.nWidth, av.vidProps.nHeight, &rect)) return work;
  }
  if (used) *used = rect;
  const uint32_t colour = node ? XMLParse::NodeAttributeColorGet(node, u"border_color", 0) : 0;
  if (colour != 0) StoreValueSet(frame, u"border_color", static_cast<LONGLONG>(colour), 0);
  CComPtr<IKFrame> cut;
  if (SUCCEEDED(frame->FrameCut(-1, &rect, &cut)) && cut) work = cut;
  else if (refused) *refused |= eGS_Crop;
  // The colour was for this cut only; neither frame keeps it.
  StoreValueRemove(frame, u"border_color");
  if (work != frame) StoreValueRemove(work, u"border_color");
  return work;
}

// Field `a` (0: the first in time) of a picture counted from its top line
// as displayed.
int DisplayedField(const K_VID_PROPS& props, int a) { return VidPropsFieldOrderGet(&props) < 0 ? a ^ 1 : a; }

// The turn step: a turned copy, or the frame itself when the turn failed
// (then `refused` gets its bit).
CComPtr<IKFrame> TurnStep(IKFrame* frame, int32_t rotation, const K_VID_PROPS* target, uint32_t* refused) {
  CComPtr<IKFrame> turned;
  if (SUCCEEDED(FrameRotateCopy(rotation == 1, frame, &turned, target, true, 2)) && turned) return turned;
  if (refused) *refused |= eGS_Rotate;
  return CComPtr<IKFrame>(frame);
}

// Mirror and turn of a frame whose picture is a Direct3D 11 texture, on the
// calling thread's processor: per field the texture (YUV converted to BGRA
// first, into a work texture), mirrored and turned; a new texture becomes
// the frame's "_buffer_" object, a BGRA texture mirrored alone is mirrored
// in place. The turn "right" (rotation 0) is the processor's turn with the
// clockwise flag clear: +90 degrees maps the destination onto the source,
// which turns the picture to the left as seen. "_buffer_" holds the
// texture object (IDX11Texture).
void GpuGeometryApply(IKFrame* frame, int32_t mode, int32_t rotation) {
  using namespace render::dx11;
  CAutoObj<DXV11Processor> processor;
  ProcessorGet(processor);
  if (!processor) return;
  CComQIPtr<IKXFrameGPU> gpu(frame);
  if (!gpu) return;
  const CComBSTR hints(u"dx11texture=true");
  for (int field = 0; field < 2; ++field) {
    CComPtr<IUnknown> object;
    if (FAILED(gpu->KXVideoGetTexture(field, &object, hints)) || !object) continue;
    CComPtr<ID3D11Texture2D> texture;
    const D3D11_TEXTURE2D_DESC desc = DX11TextureDescGet(object, &texture);
    if (!texture) continue;
    CComPtr<ID3D11Texture2D> work;
    CComPtr<IDX11Texture> converted;
    if (DXGIFormatIsYUV(desc.Format)) {
      if (SUCCEEDED(ProcessorConvertTexture(processor.AutoObjPtr(), texture, DXGI_FORMAT_B8G8R8A8_UNORM, &converted)) &&
          converted) {
        texture.Release();
        converted->DXTextureGet(&texture);
      }
      DX_TextureClone(texture, &work, mode > 0 ? -1 : 1, 0, DXGI_FORMAT_UNKNOWN, -1, -1, -1, 0, 0);
    }
    CComPtr<IUnknown> made;
    if (mode > 0) {
      if (work) {
        CComPtr<IDX11Texture> wrapped;
        if (SUCCEEDED(DXV_Mirror(processor.AutoObjPtr(), mode, texture, work)) &&
            SUCCEEDED(DX11TextureWrap(work, &wrapped))) {
          made = wrapped;
        }
      } else {
        DXV_Mirror(processor.AutoObjPtr(), mode, texture, nullptr);  // in place
      }
    }
    if (rotation >= 0) {
      IUnknown* source = work ? static_cast<IUnknown*>(work) : static_cast<IUnknown*>(texture);
      CComPtr<IDX11Texture> turned;
      if (SUCCEEDED(DXV_Rotate90(processor.AutoObjPtr(), rotation == 1, source, &turned)) && turned) {
        K_AV_PROPS av{};
        if (SUCCEEDED(frame->FrameAVPropsGet(&av)) && VidPropsCheck(&av.vidProps, true)) {
          std::swap(av.vidProps.nAspectX, av.vidProps.nAspectY);
          frame->FrameAVPropsSet(&av);
        }
        made = turned;
      }
    }
    if (made) StoreObjectSet(frame, u"_buffer_", made);
  }
}

template <class Q>
HRESULT GeometryApply(IUnknown* frame, const K_VID_PROPS* target, Q** result, XMLParse::CoXMLNode* node,
                      uint32_t flags, uint32_t* refused) {
  if (refused) *refused = 0;
  if (result) *result = nullptr;
  if (!node) return E_INVALIDARG;
  if (!result) return E_POINTER;
  CComQIPtr<IKFrame> input(frame);
  if (!input) return E_NOINTERFACE;
  CComPtr<IKFrame> work = input;
  if (flags & eGS_Crop) work = CropStep(work, node, refused);
  int32_t mode = -1, rotation = -1;
  bool found = false;
  if (flags & eGS_Mirror) mode = MirrorModeOf(node);
  if (flags & eGS_Rotate) {
    const std::u16string text = Text(node, u"rotate", &found);
    if (found) rotation = RotationFromText(text);
  }
  if (mode > 0 || rotation >= 0) {
    if (FrameGPUTypeGet(work) != 0) {
      GpuGeometryApply(work, mode, rotation);
    } else {
      if (mode > 0) {
        CComPtr<IKFrame> clone;
        K_AV_PROPS av{};
        INT cb = 0;
        BYTE* video = nullptr;
        HRESULT hr = work->FrameClone(&clone, eKFC_Full, eKXCC_Default);
        if (SUCCEEDED(hr) && clone) hr = clone->FrameAVPropsGet(&av);
        if (SUCCEEDED(hr) && clone) hr = clone->FrameVideoGetBytes(&cb, &video);
        if (SUCCEEDED(hr) && clone && video && cb >= VidPropsImageSizeGet(&av.vidProps, true))
          hr = FrameInPlaceMirror(video, &av.vidProps, mode);
        else if (SUCCEEDED(hr))
          hr = E_INVALIDARG;
        if (SUCCEEDED(hr)) work = clone;
        else if (refused) *refused |= eGS_Mirror;
      }
      if (rotation >= 0) work = TurnStep(work, rotation, target, refused);
    }
  }
  return work->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(result));
}

}  // namespace

HRESULT FrameRotateCopy(bool left, IKFrame* source, IKFrame** out, const K_VID_PROPS* target, bool audio,
                        int32_t rotation) {
  (void)rotation;  // the turn of Rotate90 is the only one
  if (!source || !out) return E_INVALIDARG;
  *out = nullptr;
  K_AV_PROPS av{};
  HRESULT hr = source->FrameAVPropsGet(&av);
  if (FAILED(hr)) return hr;
  if (!VidPropsCheck(&av.vidProps, true)) return kFormatInvalid;
  INT cb = 0;
  BYTE* video = nullptr;
  hr = source->FrameVideoGetBytes(&cb, &video);
  if (FAILED(hr) || !video || cb <= 0) return E_UNEXPECTED;
  K_VID_PROPS& sv = av.vidProps;
  if (sv.nRowBytes <= 0) sv.nRowBytes = VidPropsRowBytesGet(&sv);
  if (cb < VidPropsImageSizeGet(&sv, false)) return E_INVALIDARG;

  K_AV_PROPS nf = av;
  K_VID_PROPS& dv = nf.vidProps;
  if (target && VidPropsCheck(target, true)) {
    dv = *target;
    dv.fccType = sv.fccType;
  } else {
    dv.nWidth = std::abs(sv.nHeight);
    dv.nHeight = std::abs(sv.nWidth);
    std::swap(dv.nAspectX, dv.nAspectY);
    dv.eVideoFormat = static_cast<eKVideoFormat>(0);
  }
  dv.nRowBytes = 0;
  dv.nRowBytes = VidPropsRowBytesGet(&dv);
  if (!audio) nf.audProps = K_AUD_PROPS{};
  CComPtr<IKFrame_I> made;
  hr = FrameFromProps(nf, made);
  if (FAILED(hr)) return hr;
  INT dcb = 0;
  BYTE* dvideo = nullptr;
  made->FrameVideoGetBytes(&dcb, &dvideo);
  if (!dvideo || dcb < VidPropsImageSizeGet(&dv, false)) return E_OUTOFMEMORY;
  hr = Rotate90(video, dvideo, &sv, &dv, left, VidPropsFieldOrderGet(&sv) != 0);
  if (FAILED(hr)) return hr;
  K_TIME t{};
  if (SUCCEEDED(source->FrameTimeGet(&t))) made->FrameTimeSet(&t);
  if (audio) {
    INT acb = 0;
    BYTE* a = nullptr;
    if (SUCCEEDED(source->FrameAudioGetBytes(&acb, &a)) && a && acb > 0) made->FrameAudioBytesSet(acb, a);
  }
  *out = made.Detach();
  return S_OK;
}

HRESULT FrameGeometryApply(IUnknown* frame, const K_VID_PROPS* target, IKFrame** result, XMLParse::CoXMLNode* node,
                           uint32_t flags, uint32_t* refused) {
  return GeometryApply(frame, target, result, node, flags, refused);
}
HRESULT FrameGeometryApply(IUnknown* frame, const K_VID_PROPS* target, IKFrame_I** result, XMLParse::CoXMLNode* node,
                           uint32_t flags, uint32_t* refused) {
  return GeometryApply(frame, target, result, node, flags, refused);
}

HRESULT FrameFromProps(const K_AV_PROPS& props, CComPtr<IKFrame_I>& out) {
  out.Release();
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return CO_E_CLASS_CREATE_FAILED;
  CComPtr<IKXFrame> f;
  HRESULT hr = runtime->KXFrameCreateFromMem(&props, nullptr, 0, nullptr, &f, CComBSTR(u"no_fill=true"));
  if (FAILED(hr)) return hr;
  if (!f) return E_OUTOFMEMORY;
  hr = f->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&out));
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CreationMarkCopy(IUnknown* from, IUnknown* to) {
  const LONGLONG v = StoreValueGet(from, kFrameCreationStamp, nullptr, 0);
  if (v <= 0) return E_NOINTERFACE;
  StoreValueSet(to, kFrameCreationStamp, v, 0);
  return S_OK;
}

HRESULT RateConverterGeometryApply(IUnknown* picture, IUnknown* second, const K_VID_PROPS* target, IKFrame_I** result,
                                   XMLParse::CoXMLNode* node, uint32_t* refused) {
  if (refused) *refused = 0;
  if (!picture || !result) return E_POINTER;
  *result = nullptr;
  CComQIPtr<IKFrame> p(picture), s(second);
  if (!p) return E_NOINTERFACE;
  if (node) {
    RECT rect{};
    RECT* used = &rect;
    rect.left = INT32_MIN;
    p = CropStep(p, node, refused, nullptr, used);
    if (s && rect.left != INT32_MIN) s = CropStep(s, node, refused, &rect);
    bool found = false;
    const std::u16string text = Text(node, u"rotate", &found);
    const int32_t r = found ? RotationFromText(text) : -1;
    if (r >= 0) {
      p = TurnStep(p, r, target, refused);
      if (s) s = TurnStep(s, r, target, refused);
    }
  }
  CComQIPtr<IKFrame_I> pi(p);
  if (!pi) return E_NOINTERFACE;
  CComPtr<IKFrame_I> r = pi;
  if (s) {
    CComQIPtr<IKFrame_I> si(s);
    K_TIME t{};
    K_AV_PROPS fp{}, f2{};
    BYTE *pv = nullptr, *sv = nullptr;
    INT pcb = 0, scb = 0;
    pi->FrameAllGet(&t, &fp, nullptr, nullptr, &pcb, &pv);
    if (si) si->FrameAllGet(nullptr, &f2, nullptr, nullptr, &scb, &sv);
    if (si && pv && sv && VideoPropsEqual(&fp.vidProps, &f2.vidProps, 0, 0)) {
      const int64_t size = VidPropsImageSizeGet(&fp.vidProps, true);
      if (pcb < size || scb < size) return E_INVALIDARG;
      K_AV_PROPS woven = fp;
      if (target) woven.vidProps.eInterlace = target->eInterlace;
      CComPtr<IKFrame_I> made;
      HRESULT hr = FrameFromProps(woven, made);
      if (FAILED(hr)) return hr;
      made->FrameTimeSet(&t);
      CreationMarkCopy(pi, made);
      BYTE* d = nullptr;
      INT dcb = 0;
      made->FrameVideoGetBytes(&dcb, &d);
      K_VID_PROPS field = f2.vidProps, dest = woven.vidProps;
      if (field.nRowBytes <= 0) field.nRowBytes = VidPropsRowBytesGet(&field);
      if (dest.nRowBytes <= 0) dest.nRowBytes = VidPropsRowBytesGet(&dest);
      if (d && dcb >= size && FieldsWeave(pv, sv, &field, d, &dest) == S_OK) r = made;
    }
  }
  *result = r.Detach();
  return S_OK;
}

// --- the picture conversion ----------------------------------------------------------

RatePictureConverter::RatePictureConverter() {
  for (int i = 0; i < 2; ++i) {
    fields_[i].owner = this;
    fields_[i].index = i;
  }
}

RatePictureConverter::~RatePictureConverter() {
  for (auto& f : fields_) {
    f.thread.ThreadStop(INFINITE, false, false);
    if (f.done) CloseHandle(f.done);
  }
}

HRESULT RatePictureConverter::FieldConvertWorkerLoop(RatePictureConverter* owner, FieldThread* worker, int index) {
  const HANDLE wake = worker->thread.ThreadWakeEvent();
  while (worker->thread.ThreadRunning()) {
    WaitForSingleObject(wake, INFINITE);
    if (!worker->thread.ThreadRunning()) break;
    worker->result = E_UNEXPECTED;
    if (owner->source_ && owner->destination_)
      worker->result = owner->FieldConvert(index, true, owner->quality_.load());
    SetEvent(worker->done);
  }
  // A converter waiting on this field is released when the worker stops.
  if (worker->done) SetEvent(worker->done);
  return S_OK;
}

unsigned __stdcall RatePictureConverter::FieldConvertWorkerThread(void* context) {
  auto* f = static_cast<FieldThread*>(context);
  const HRESULT com = caldre::runtime::detail::ThreadApartmentEnter();
  const HRESULT hr = FieldConvertWorkerLoop(f->owner, f, f->index);
  caldre::runtime::detail::ThreadApartmentLeave(com);
  return static_cast<unsigned>(hr);
}

HRESULT RatePictureConverter::FieldsRun() {
  HANDLE events[2];
  for (int i = 0; i < 2; ++i) {
    FieldThread& f = fields_[i];
    if (!f.done) f.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!f.done) return HRESULT_FROM_WIN32(GetLastError());
    ResetEvent(f.done);
    if (f.thread.ThreadStateGet() == 0) {
      const HRESULT hr = f.thread.ThreadStart(&f, &FieldConvertWorkerThread);
      if (FAILED(hr)) return hr;
    }
    events[i] = f.done;
  }
  for (auto& f : fields_) f.thread.ThreadSignal(nullptr, -1);
  // Every field ends: each thread sets its event when it has converted or
  // when it leaves.
  const DWORD w = WaitForMultipleObjects(2, events, TRUE, INFINITE);
  if (w == WAIT_FAILED) return HRESULT_FROM_WIN32(GetLastError());
  fieldRuns_.fetch_add(1, std::memory_order_relaxed);
  for (auto& f : fields_)
    if (FAILED(f.result)) return f.result;
  return S_OK;
}

HRESULT RatePictureConverter::FieldConvert(int a, bool perField, int32_t quality) {
  K_AV_PROPS s{}, d{};
  BYTE *sp = nullptr, *dp = nullptr;
  INT scb = 0, dcb = 0;
  source_->FrameAllGet(nullptr, &s, nullptr, nullptr, &scb, &sp);
  destination_->FrameAllGet(nullptr, &d, nullptr, nullptr, &dcb, &dp);
  if (!sp || !dp) return E_UNEXPECTED;
  K_VID_PROPS sv = s.vidProps, dv = d.vidProps;
  if (sv.nRowBytes <= 0) sv.nRowBytes = VidPropsRowBytesGet(&sv);
  if (dv.nRowBytes <= 0) dv.nRowBytes = VidPropsRowBytesGet(&dv);
  const BYTE* src = sp;
  NtscLinesMatch(&src, &dp, &sv, &dv);
  const bool view = FrameFieldViewCheck(source_) != 0;
  // The scale type: the source's, else the destination's, else chosen
  // here (no scaling only for wide pictures of alike scans).
  if (sv.eScaleType == 0) sv.eScaleType = dv.eScaleType;
  bool noScale = false;
  if (sv.eScaleType == 0) {
    const bool interlacedAlike = (VidPropsFieldOrderGet(&sv) != 0) == (VidPropsFieldOrderGet(&dv) != 0);
    noScale = !view && (perField || (a != 0 && a != 1)) && sv.nWidth >= 1100 && dv.nWidth >= 1280 &&
              !VideoPropsEqual(&sv, &dv, 1, 0) && interlacedAlike;
    sv.eScaleType = noScale ? eKST_NoScale : eKST_LetterBox;
  } else {
    noScale = sv.eScaleType == eKST_NoScale;
  }
  if ((a == 0 || a == 1) && noScale && quality < 10) quality += 10;
  const int ctx = a == 1 ? 1 : 0;
  if (perField || quality < 10 || (a != 0 && a != 1)) {
    BYTE* s2 = const_cast<BYTE*>(src);
    K_VID_PROPS from = sv, to = dv;
    int field = a;
    // A field whose rows a picture format cannot describe (4:2:0 planes of
    // 4k + 2 lines) is taken out into a picture of its own, and written
    // back into the destination's field.
    std::vector<BYTE> fromCopy, toCopy;
    auto own = [](K_VID_PROPS* view, const K_VID_PROPS& whole, std::vector<BYTE>* copy) {
      view->nRowBytes = std::abs(whole.nRowBytes);
      const int64_t bytes = PixelPlanesGet(view->fccType, view->nWidth, view->nHeight, view->nRowBytes, nullptr);
      if (bytes <= 0) return false;
      copy->resize(static_cast<size_t>(bytes));
      return true;
    };
    if (a == 0 || a == 1) {
      from = VidPropsFieldView(sv, a, &s2);
      if (!VidPropsFieldViewExact(sv)) {
        if (!own(&from, sv, &fromCopy)) return E_INVALIDARG;
        const HRESULT hr = FieldCopy(src, &sv, DisplayedField(sv, a), fromCopy.data(), &from, -1);
        if (FAILED(hr)) return hr;
        s2 = fromCopy.data();
      }
    }
    BYTE* d2 = dp;
    if (perField && (a == 0 || a == 1)) {
      if (VidPropsFieldOrderGet(&dv) != 0 && VidPropsFieldOrderGet(&dv) != VidPropsFieldOrderGet(&sv)) field ^= 1;
      to = VidPropsFieldView(dv, field, &d2);
      if (!VidPropsFieldViewExact(dv)) {
        if (!own(&to, dv, &toCopy)) return E_INVALIDARG;
        d2 = toCopy.data();
      }
    }
    HRESULT hr = ConvertVideoBufferEyes(&contexts_[ctx], s2, d2, nullptr, nullptr, &from, &to, quality, -1);
    if (SUCCEEDED(hr) && !toCopy.empty()) hr = FieldCopy(toCopy.data(), &to, -1, dp, &dv, DisplayedField(dv, field));
    return hr;
  }
  return ConvertVideoBufferEyes(&contexts_[ctx], src, nullptr, a == 0 ? dp : nullptr, a == 1 ? dp : nullptr, &sv, &dv,
                                quality, -1);
}

HRESULT RatePictureConverter::Convert(IUnknown* picture, IUnknown* second, const K_VID_PROPS* target, int32_t kind,
                                      IKFrame_I** result, XMLParse::CoXMLNode* node, uint32_t* refused) {
  if (refused) *refused = 0;
  if (!picture || !result) return E_POINTER;
  *result = nullptr;
  CComPtr<IKFrame_I> f;
  HRESULT hr = RateConverterGeometryApply(picture, second, target, &f, node, refused);
  if (FAILED(hr)) return hr;
  if (!f) return E_UNEXPECTED;
  K_TIME t{};
  K_AV_PROPS fa{};
  INT fcb = 0;
  BYTE* fv = nullptr;
  f->FrameAllGet(&t, &fa, nullptr, nullptr, &fcb, &fv);
  const int32_t mirror = std::max(0, MirrorModeOf(node));

  CComPtr<IKFrame_I> r;
  if (target) {
    CritSecGuard hold(lock_.Section());
    source_ = f;
    K_VID_PROPS c = fa.vidProps;
    c.fccType = target->fccType;
    c.dblRate = target->dblRate;
    c.nRowBytes = 0;
    const int32_t quality = ScalingQualityGet(node ? XMLParse::XMLNodePtr(node) : XMLParse::XMLNodePtr(), &c, target, kind);
    quality_.store(quality);
    const int64_t need = VidPropsImageSizeGet(&fa.vidProps, true);
    if (!fv || fcb < need) {
      hr = E_INVALIDARG;  // a picture shorter than its format
    } else if (VideoPropsEqual(&c, target, 0, 0) && kind != eREK_Field1 && kind != eREK_Field2) {
      UINT32 type = mirror == 0 ? eKFC_VideoRef_Audio : eKFC_Full;
      if (VidPropsIsBottomUp(target)) type |= eKFC_BottomTop_ARGB;
      CComPtr<IKFrame> clone;
      hr = FrameCloneViaFactory(f, &clone, static_cast<eKFrameClone>(type), target->fccType);
      if (SUCCEEDED(hr) && clone) {
        K_AV_PROPS ca{};
        clone->FrameAVPropsGet(&ca);
        const INT32 rowBytes = ca.vidProps.nRowBytes;
        const bool negative = ca.vidProps.nHeight < 0;
        ca.vidProps = *target;
        ca.vidProps.nRowBytes = rowBytes;
        if (negative && ca.vidProps.nHeight > 0) ca.vidProps.nHeight = -ca.vidProps.nHeight;
        clone->FrameAVPropsSet(&ca);
        hr = clone->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(&r));
      } else if (SUCCEEDED(hr)) {
        hr = E_OUTOFMEMORY;
      }
    } else {
      K_AV_PROPS da = fa;
      da.vidProps = *target;
      da.vidProps.nRowBytes = 0;
      da.vidProps.nRowBytes = VidPropsRowBytesGet(&da.vidProps);
      hr = FrameFromProps(da, destination_);
      if (SUCCEEDED(hr)) {
        destination_->FrameTimeSet(&t);
        // Interlaced pictures convert one field on each field thread; at
        // qualities of 10 and more too when the target is interlaced (the
        // image converter keeps fields apart either way). Not a planar
        // target of fewer than four lines: its two fields share their one
        // chroma row.
        const bool fields = kind == eREK_Frame && VidPropsFieldOrderGet(&fa.vidProps) != 0 &&
                            (quality < 10 || VidPropsFieldOrderGet(target) != 0) &&
                            !(FourccIsPlanar(target->fccType) && std::abs(target->nHeight) < 4);
        if (fields) {
          hr = FieldsRun();
          const INT32 fo = VidPropsFieldOrderGet(&fa.vidProps), to = VidPropsFieldOrderGet(target);
          if (SUCCEEDED(hr) && fo != to && to != 0) {
            BYTE* d = nullptr;
            INT dcb = 0;
            destination_->FrameVideoGetBytes(&dcb, &d);
            // Each plane moves by one of its own rows.
            const K_VID_PROPS& v = da.vidProps;
            PixelPlane planes[3];
            const int64_t size = PixelPlanesGet(v.fccType, v.nWidth, v.nHeight, v.nRowBytes, planes);
            const int count = FourccIsPlanar(v.fccType) ? (v.fccType == eKXCC_NV12 ? 2 : 3) : 1;
            for (int k = 0; d && size > 0 && size <= dcb && k < count; ++k) {
              const PixelPlane& pl = planes[k];
              if (pl.rows < 2) continue;
              BYTE* base = d + pl.offset;
              const size_t moved = static_cast<size_t>(pl.rowBytes * (pl.rows - 1));
              if (to > 0) std::memmove(base, base + pl.rowBytes, moved);
              else std::memmove(base + pl.rowBytes, base, moved);
            }
          }
        } else {
          hr = FieldConvert(kind, false, quality);
        }
        if (SUCCEEDED(hr)) r = destination_;
      }
    }
    source_.Release();
    destination_.Release();
    if (FAILED(hr)) return hr;
  } else {
    r = f;
  }
  if (mirror > 0) {
    CComPtr<IKFrame> clone;
    K_AV_PROPS ma{};
    INT cb = 0;
    BYTE* v = nullptr;
    if (SUCCEEDED(r->FrameClone(&clone, eKFC_Full, eKXCC_Default)) && clone &&
        SUCCEEDED(clone->FrameAVPropsGet(&ma)) && SUCCEEDED(clone->FrameVideoGetBytes(&cb, &v)) && v &&
        cb >= VidPropsImageSizeGet(&ma.vidProps, true) && SUCCEEDED(FrameInPlaceMirror(v, &ma.vidProps, mirror))) {
      CComQIPtr<IKFrame_I> m(clone);
      if (m) r = m;
    } else if (refused) {
      *refused |= eGS_Mirror;
    }
  }
  // A picture on the GPU gives a result on the GPU.
  if (fa.vidProps.eGPUFlags != 0 && FrameGPUTypeGet(r) == 0) {
    CComPtr<IKFrame> up;
    if (SUCCEEDED(FrameCloneViaFactory(r, &up, eKFC_Reference_ForceGPU, eKXCC_Default)) && up) {
      CComQIPtr<IKFrame_I> u(up);
      if (u) r = u;
    }
  }
  if (!target || std::abs(fa.vidProps.dblRate - target->dblRate) < 0.01) {
    if (r != f) FrameSideDataCopy(f, r);
  }
  if (r != f) CreationMarkCopy(f, r);
  *result = r.Detach();
  return S_OK;
}

HRESULT FrameAudioCarry(IUnknown* from, IUnknown* to) {
  if (!from || !to || from == to) return S_FALSE;
  CComQIPtr<IKXFrame> source(from), target(to);
  if (!source || !target) return E_NOINTERFACE;
  INT have = 0;
  BYTE* own = nullptr;
  if (SUCCEEDED(target->KXAudioGetBytes(&have, &own)) && own && have > 0) return S_FALSE;
  INT bytes = 0;
  BYTE* audio = nullptr;
  if (FAILED(source->KXAudioGetBytes(&bytes, &audio)) || !audio || bytes <= 0) return S_FALSE;
  K_AV_PROPS props{};
  source->KXAVPropsGet(&props, nullptr);
  return target->KXAudioSet(&props.audProps, bytes, audio);
}

}  // namespace video
