// DirectDraw surfaces in system memory, the transform and surface
// factories, and the wipes as transforms with their automation properties.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ddraw.h>
#include <dxtrans.h>
#include <oleauto.h>

#include "dxtrans/wipes.h"

namespace dxtrans {
namespace {

// clang-format off
const GUID kWipeClsids[kWipeCount] = {
  {0x1F8967BF, 0x0053, 0x4D1D, {0x92, 0x45, 0x87, 0x7A, 0x4F, 0x6F, 0xE6, 0xBE}}, {0x3736F40A, 0xABB4, 0x4B9D, {0xB5, 0x0E, 0xBF, 0x64, 0xB3, 0x0D, 0x89, 0x7E}}, {0x91EB8B29, 0xB8A2, 0x4F98, {0x9E, 0xA0, 0x0E, 0x90, 0xFD, 0x89, 0x94, 0x17}}, {0xACEB3EC7, 0x4DFB, 0x4AE4, {0xB5, 0x5D, 0x4D, 0xDD, 0x78, 0x0B, 0xE5, 0x49}}, {0x0CDEC37D, 0x0241, 0x4B1C, {0xB5, 0xC3, 0xF7, 0x40, 0xC4, 0x8D, 0xB3, 0x1A}}, {0x227EDE36, 0x4C4F, 0x424D, {0xBF, 0x57, 0xC6, 0xE5, 0xEF, 0x6C, 0xBE, 0xBE}}, {0x46BD3F35, 0xCDBA, 0x4E21, {0x97, 0x12, 0xBE, 0x01, 0xB4, 0x26, 0x5B, 0x11}},
  {0x5855E08D, 0xF6F2, 0x41DA, {0x8A, 0xB6, 0x84, 0x11, 0xD2, 0xF4, 0xAF, 0xE0}}, {0xA4F540B2, 0x5EEA, 0x4854, {0xAD, 0x2F, 0x2D, 0x49, 0xEE, 0x8A, 0xE6, 0x0A}}, {0x8CE599E4, 0xA828, 0x4BE6, {0xBF, 0xBC, 0x8E, 0xDD, 0x4B, 0x31, 0x5D, 0xB8}}, {0xA97690AF, 0x24DF, 0x4F73, {0x84, 0xB7, 0xA2, 0x7F, 0x55, 0x00, 0xB6, 0xBA}}, {0x967E9B22, 0x7D8A, 0x468F, {0x8A, 0xAB, 0x77, 0xB6, 0x34, 0x7B, 0x2E, 0x6F}}, {0x796838E6, 0x2059, 0x47FF, {0x83, 0x24, 0xB1, 0x90, 0x41, 0xC6, 0xD0, 0x1D}},
};
// clang-format on

template <class... I>
class Object : public I... {
 public:
  virtual ~Object() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!left) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------------------
// DirectDraw
// ---------------------------------------------------------------------------
class Surface final : public Object<IDirectDrawSurface> {
 public:
  Surface(DWORD width, DWORD height) : width_(width), height_(height), pixels_(size_t(width) * height * 4, 0) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDirectDrawSurface))) {
      *out = static_cast<IDirectDrawSurface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP Lock(LPRECT rect, LPDDSURFACEDESC desc, DWORD, HANDLE) override {
    if (rect || !desc) return DDERR_INVALIDPARAMS;
    if (locked_.exchange(true)) return DDERR_SURFACEBUSY;
    Describe(desc);
    desc->dwFlags |= DDSD_PITCH | DDSD_LPSURFACE;
    desc->lpSurface = pixels_.data();
    return DD_OK;
  }
  STDMETHODIMP Unlock(LPVOID) override { return locked_.exchange(false) ? DD_OK : DDERR_NOTLOCKED; }
  STDMETHODIMP GetSurfaceDesc(LPDDSURFACEDESC desc) override {
    if (!desc) return DDERR_INVALIDPARAMS;
    Describe(desc);
    return DD_OK;
  }

  DWORD Width() const { return width_; }
  DWORD Height() const { return height_; }
  uint8_t* Pixels() { return pixels_.data(); }
  // The transforms take the surfaces as they draw (and leave them unlocked).
  bool TryLock() { return !locked_.exchange(true); }
  void Unlock() { locked_ = false; }

 private:
  void Describe(LPDDSURFACEDESC d) const {
    *d = DDSURFACEDESC{};
    d->dwSize = sizeof(DDSURFACEDESC);
    d->dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    d->dwHeight = height_;
    d->dwWidth = width_;
    d->lPitch = LONG(width_ * 4);
    d->ddpfPixelFormat = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_ALPHAPIXELS | DDPF_ALPHAPREMULT | DDPF_RGB, 0, 32,
                                       0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    d->ddsCaps.dwCaps = DDSCAPS_SYSTEMMEMORY;
  }
  DWORD width_, height_;
  std::vector<uint8_t> pixels_;
  std::atomic<bool> locked_{false};
};

class DirectDraw final : public Object<IDirectDraw> {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDirectDraw))) {
      *out = static_cast<IDirectDraw*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP CreateSurface(LPDDSURFACEDESC d, LPDIRECTDRAWSURFACE* out, IUnknown* outer) override {
    if (out) *out = nullptr;
    if (!d || !out || outer || d->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
    const DWORD needed = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
    if ((d->dwFlags & needed) != needed || !(d->ddsCaps.dwCaps & DDSCAPS_SYSTEMMEMORY)) return DDERR_INVALIDPARAMS;
    if (d->dwWidth == 0 || d->dwHeight == 0 || d->dwWidth > 16384 || d->dwHeight > 16384) return DDERR_INVALIDPARAMS;
    if (d->dwFlags & DDSD_PIXELFORMAT) {
      const DDPIXELFORMAT& f = d->ddpfPixelFormat;
      if (f.dwRGBBitCount != 32 || f.dwRBitMask != 0xFF0000 || f.dwGBitMask != 0xFF00 || f.dwBBitMask != 0xFF ||
          f.dwRGBAlphaBitMask != 0xFF000000) {
        return DDERR_INVALIDPIXELFORMAT;
      }
    }
    *out = new Surface(d->dwWidth, d->dwHeight);
    return DD_OK;
  }
  STDMETHODIMP SetCooperativeLevel(HWND, DWORD flags) override {
    return flags == DDSCL_NORMAL ? DD_OK : DDERR_INVALIDPARAMS;
  }
};

// ---------------------------------------------------------------------------
// Surfaces of the transforms
// ---------------------------------------------------------------------------
class DXSurface final : public Object<IDXSurface> {
 public:
  explicit DXSurface(Surface* surface) : surface_(surface) { surface_->AddRef(); }
  ~DXSurface() override { surface_->Release(); }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDXSurface))) {
      *out = static_cast<IDXSurface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP GetDirectDrawSurface(REFIID iid, void** out) override { return surface_->QueryInterface(iid, out); }
  STDMETHODIMP GetSize(ULONG* w, ULONG* h) override {
    if (w) *w = surface_->Width();
    if (h) *h = surface_->Height();
    return S_OK;
  }
  Surface* Inner() const { return surface_; }

 private:
  Surface* surface_;
};

Surface* SurfaceOf(IUnknown* object) {
  if (!object) return nullptr;
  IDXSurface* dx = nullptr;
  if (FAILED(object->QueryInterface(__uuidof(IDXSurface), reinterpret_cast<void**>(&dx))) || !dx) return nullptr;
  auto* own = dynamic_cast<DXSurface*>(dx);
  Surface* s = own ? own->Inner() : nullptr;
  dx->Release();
  return s;
}

// ---------------------------------------------------------------------------
// The transforms
// ---------------------------------------------------------------------------
// The automation names of a wipe's parameters.
std::vector<const char16_t*> ParamNames(Wipe w) {
  switch (w) {
    case Wipe::Fade: return {u"overlap"};
    case Wipe::Barn: return {u"motion", u"orientation"};
    case Wipe::Blinds: return {u"bands", u"direction"};
    case Wipe::GradientWipe: return {u"gradientSize", u"wipeStyle", u"motion"};
    case Wipe::RadialWipe: return {u"wipeStyle"};
    case Wipe::Slide: return {u"bands", u"slideStyle"};
    case Wipe::Stretch: return {u"stretchStyle"};
    case Wipe::Spiral:
    case Wipe::ZigZag: return {u"gridSizeX", u"gridSizeY"};
    case Wipe::Pixelate: return {u"maxSquare"};
    case Wipe::RandomBars: return {u"orientation"};
    case Wipe::Strips: return {u"motion"};
    default: return {};
  }
}

bool SameNoCase(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    auto l = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (l(*a) != l(*b)) return false;
  }
  return *a == *b;
}

constexpr DISPID kDispProgress = 1, kDispDuration = 2, kDispParams = 100;

class Transform final : public Object<IDXTransform, IDXEffect> {
 public:
  explicit Transform(Wipe wipe) : wipe_(wipe), params_(WipeDefaults(wipe)) {}
  ~Transform() override { Drop(); }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDXTransform))) {
      *out = static_cast<IDXTransform*>(this);
    } else if (IsEqualGUID(iid, __uuidof(IDXEffect)) || IsEqualGUID(iid, __uuidof(IDispatch))) {
      *out = static_cast<IDXEffect*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    static_cast<IDXTransform*>(this)->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }

  // IDXTransform
  STDMETHODIMP Setup(IUnknown* const* inputs, ULONG inCount, IUnknown* const* outputs, ULONG outCount,
                     DWORD) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (inCount == 0 && outCount == 0) {
      Drop();
      return S_OK;
    }
    if (!inputs || !outputs || inCount != 2 || outCount != 1) return E_INVALIDARG;
    Surface* a = SurfaceOf(inputs[0]);
    Surface* b = SurfaceOf(inputs[1]);
    Surface* o = SurfaceOf(outputs[0]);
    if (!a || !b || !o) return E_INVALIDARG;
    if (a->Width() != o->Width() || b->Width() != o->Width() || a->Height() != o->Height() ||
        b->Height() != o->Height()) {
      return E_INVALIDARG;
    }
    Drop();
    for (Surface* s : {a, b, o}) s->AddRef();
    a_ = a, b_ = b, out_ = o;
    return S_OK;
  }
  STDMETHODIMP Execute(const GUID*, const DXBNDS*, const DXVEC*) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!out_) return E_UNEXPECTED;
    // Each surface once, locked while the transform draws.
    std::vector<Surface*> held;
    for (Surface* s : {a_, b_, out_}) {
      if (std::find(held.begin(), held.end(), s) == held.end()) held.push_back(s);
    }
    size_t locked = 0;
    while (locked < held.size() && held[locked]->TryLock()) ++locked;
    if (locked != held.size()) {
      for (size_t i = 0; i < locked; ++i) held[i]->Unlock();
      return DDERR_SURFACEBUSY;
    }
    const int w = int(out_->Width()), h = int(out_->Height());
    const double t = progress_;
    if (misc_ & DXTMF_BLEND_WITH_OUTPUT) {
      // The result laid over what the output holds.
      std::vector<uint8_t> result(size_t(w) * h * 4);
      WipeDraw(wipe_, params_, a_->Pixels(), w * 4, b_->Pixels(), w * 4, result.data(), w * 4, w, h, t);
      uint8_t* o = out_->Pixels();
      for (size_t i = 0; i < result.size(); i += 4) {
        const uint32_t inv = 255 - result[i + 3];
        for (int c = 0; c < 4; ++c) o[i + c] = uint8_t(result[i + c] + (o[i + c] * inv + 127) / 255);
      }
    } else {
      WipeDraw(wipe_, params_, a_->Pixels(), w * 4, b_->Pixels(), w * 4, out_->Pixels(), w * 4, w, h, t);
    }
    for (Surface* h : held) h->Unlock();
    return S_OK;
  }
  STDMETHODIMP GetMiscFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    *flags = misc_;
    return S_OK;
  }
  STDMETHODIMP SetMiscFlags(DWORD flags) override {
    misc_ = flags;
    return S_OK;
  }

  // IDXEffect
  STDMETHODIMP get_Capabilities(long* v) override {
    if (!v) return E_POINTER;
    *v = 0;
    return S_OK;
  }
  STDMETHODIMP get_Progress(float* v) override {
    if (!v) return E_POINTER;
    *v = float(progress_);
    return S_OK;
  }
  STDMETHODIMP put_Progress(float v) override {
    progress_ = std::isfinite(v) ? std::clamp(double(v), 0.0, 1.0) : 0.0;
    return S_OK;
  }
  STDMETHODIMP get_StepResolution(float* v) override {
    if (!v) return E_POINTER;
    *v = 1e9f;
    return S_OK;
  }
  STDMETHODIMP get_Duration(float* v) override {
    if (!v) return E_POINTER;
    *v = duration_;
    return S_OK;
  }
  STDMETHODIMP put_Duration(float v) override {
    if (!(v > 0.0f)) return E_INVALIDARG;
    duration_ = v;
    return S_OK;
  }

  // IDispatch: the parameters by name, put as numbers or texts.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const char16_t* name = names[0];
    if (!name) return DISP_E_UNKNOWNNAME;
    if (SameNoCase(name, u"Progress")) {
      ids[0] = kDispProgress;
    } else if (SameNoCase(name, u"Duration")) {
      ids[0] = kDispDuration;
    } else {
      const auto list = ParamNames(wipe_);
      for (size_t k = 0; k < list.size(); ++k) {
        if (SameNoCase(name, list[k])) ids[0] = kDispParams + DISPID(k);
      }
    }
    if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    if (count > 1) hr = DISP_E_UNKNOWNNAME;  // no named arguments
    return hr;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* args, VARIANT* result, EXCEPINFO*,
                      UINT*) override {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (!args || args->cArgs != 1 || !args->rgvarg) return DISP_E_PARAMNOTFOUND;
      return Put(id, args->rgvarg[0]);
    }
    if ((flags & DISPATCH_PROPERTYGET) && id == kDispProgress && result) {
      VariantClear(result);
      result->vt = VT_R4;
      result->fltVal = float(progress_);
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  // A parameter by name (the property bag's values go through here too).
  HRESULT Put(DISPID id, const VARIANT& value) {
    if (id == kDispProgress || id == kDispDuration) {
      VARIANT v;
      VariantInit(&v);
      if (FAILED(VariantChangeType(&v, &value, 0, VT_R4))) return DISP_E_TYPEMISMATCH;
      return id == kDispProgress ? put_Progress(v.fltVal) : put_Duration(v.fltVal);
    }
    const auto list = ParamNames(wipe_);
    const size_t k = size_t(id - kDispParams);
    if (id < kDispParams || k >= list.size()) return DISP_E_MEMBERNOTFOUND;
    std::lock_guard<std::mutex> hold(lock_);
    switch (value.vt) {
      case VT_I2: WipeParamSetNumber(wipe_, &params_, list[k], value.iVal); break;
      case VT_I4:
      case VT_INT: WipeParamSetNumber(wipe_, &params_, list[k], value.lVal); break;
      case VT_R4: WipeParamSetNumber(wipe_, &params_, list[k], value.fltVal); break;
      case VT_R8: WipeParamSetNumber(wipe_, &params_, list[k], value.dblVal); break;
      case VT_BOOL: WipeParamSetNumber(wipe_, &params_, list[k], value.boolVal ? 1 : 0); break;
      case VT_BSTR:
        WipeParamSet(wipe_, &params_, list[k],
                     value.bstrVal ? std::u16string_view(value.bstrVal, SysStringLen(value.bstrVal)) : u"");
        break;
      default: return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }
  HRESULT PutByName(const char16_t* name, const VARIANT& value) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    if (FAILED(GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return DISP_E_UNKNOWNNAME;
    return Put(id, value);
  }
  std::vector<const char16_t*> Names() const { return ParamNames(wipe_); }

 private:
  void Drop() {
    for (Surface* s : {a_, b_, out_})
      if (s) s->Release();
    a_ = b_ = out_ = nullptr;
  }

  const Wipe wipe_;
  std::mutex lock_;
  WipeParams params_;
  std::atomic<double> progress_{0.0};
  float duration_ = 1.0f;
  DWORD misc_ = DXTMF_BLEND_WITH_OUTPUT;
  Surface* a_ = nullptr;
  Surface* b_ = nullptr;
  Surface* out_ = nullptr;
};

// ---------------------------------------------------------------------------
// The factories
// ---------------------------------------------------------------------------
class SurfaceFactory final : public Object<IDXSurfaceFactory> {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDXSurfaceFactory))) {
      *out = static_cast<IDXSurfaceFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP CreateFromDDSurface(IUnknown* dd, const GUID* format, DWORD, IUnknown* outer, REFIID iid,
                                   void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (format && !IsEqualGUID(*format, DDPF_ARGB32)) return E_INVALIDARG;
    IDirectDrawSurface* s = nullptr;
    if (!dd || FAILED(dd->QueryInterface(__uuidof(IDirectDrawSurface), reinterpret_cast<void**>(&s))) || !s) {
      return E_INVALIDARG;
    }
    auto* own = dynamic_cast<Surface*>(s);
    if (!own) {
      s->Release();
      return E_INVALIDARG;  // a surface of another library
    }
    auto* wrapped = new DXSurface(own);
    s->Release();
    const HRESULT hr = wrapped->QueryInterface(iid, out);
    wrapped->Release();
    return hr;
  }
};

class TransformFactory final : public Object<IDXTransformFactory> {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDXTransformFactory))) {
      *out = static_cast<IDXTransformFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(service, __uuidof(IDXSurfaceFactory))) return E_NOINTERFACE;
    return surfaces_->QueryInterface(iid, out);
  }
  STDMETHODIMP CreateTransform(IUnknown** inputs, ULONG inCount, IUnknown** outputs, ULONG outCount,
                               IPropertyBag* bag, IErrorLog* log, REFCLSID clsid, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    int index = -1;
    for (int i = 0; i < kWipeCount; ++i) {
      if (IsEqualGUID(clsid, kWipeClsids[i])) index = i;
    }
    if (index < 0) return REGDB_E_CLASSNOTREG;
    auto* t = new Transform(static_cast<Wipe>(index));
    if (bag) {
      // The bag's values of the transform's parameters (any type).
      for (const char16_t* name : t->Names()) {
        VARIANT v;
        VariantInit(&v);
        if (SUCCEEDED(bag->Read(name, &v, log))) t->PutByName(name, v);
        VariantClear(&v);
      }
    }
    HRESULT hr = S_OK;
    if (inCount || outCount) hr = t->Setup(inputs, inCount, outputs, outCount, 0);
    if (SUCCEEDED(hr)) hr = t->QueryInterface(iid, out);
    static_cast<IDXTransform*>(t)->Release();
    return hr;
  }

 private:
  struct Releaser {
    void operator()(SurfaceFactory* f) const { f->Release(); }
  };
  std::unique_ptr<SurfaceFactory, Releaser> surfaces_{new SurfaceFactory};
};

}  // namespace
}  // namespace dxtrans

using namespace dxtrans;

STDAPI DirectDrawCreate(GUID* lpGUID, LPDIRECTDRAW* lplpDD, IUnknown* pUnkOuter) {
  if (!lplpDD) return DDERR_INVALIDPARAMS;
  *lplpDD = nullptr;
  if (lpGUID || pUnkOuter) return DDERR_INVALIDPARAMS;
  *lplpDD = new DirectDraw;
  return DD_OK;
}

STDAPI DXTransformFactoryCreate(REFIID riid, void** ppFactory) {
  if (!ppFactory) return E_POINTER;
  auto* f = new TransformFactory;
  const HRESULT hr = f->QueryInterface(riid, ppFactory);
  f->Release();
  return hr;
}

STDAPI DXTransformClsid(LPCOLESTR name, CLSID* clsid) {
  if (!name || !clsid) return E_INVALIDARG;
  std::u16string_view n(name);
  constexpr std::u16string_view kPrefix = u"DXImageTransform.Microsoft.";
  if (n.size() > kPrefix.size()) {
    bool prefixed = true;
    for (size_t i = 0; i < kPrefix.size() && prefixed; ++i) {
      auto l = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
      prefixed = l(n[i]) == l(kPrefix[i]);
    }
    if (prefixed) n.remove_prefix(kPrefix.size());
  }
  Wipe w;
  if (!WipeFromName(n, &w)) return REGDB_E_CLASSNOTREG;
  *clsid = kWipeClsids[int(w)];
  return S_OK;
}
