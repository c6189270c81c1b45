// The image transforms of stream transitions over the transform library.
#include "transitions/dxtransitions.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <object/propertybag.h>
#include <proptree/nodepath.h>
#include <proptree/xmltext.h>
#include <runtime/mediaformat.h>
#include <video/framecopy.h>

namespace {

bool IsDigit(OLECHAR c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(OLECHAR c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
OLECHAR Lower(OLECHAR c) { return c >= u'A' && c <= u'Z' ? OLECHAR(c + 32) : c; }
std::u16string LowerCopy(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

// The parameters of a node in order: name and value.
template <class Fn>
void ForEachParam(XMLParse::CoXMLNode* node, Fn&& fn) {
  INT count = 0;
  if (!node || FAILED(node->AttributesGetCount(&count))) return;
  for (INT i = 0; i < count; ++i) {
    CComBSTR name, value;
    if (FAILED(node->AttributesGetByIndex(i, &name, &value)) || !name) continue;
    fn(name.m_str, value.m_str ? value.m_str : u"");
  }
}

}  // namespace

bool StringIsHex(const OLECHAR* text) {
  if (!text || text[0] != u'0' || (text[1] != u'x' && text[1] != u'X') || !text[2]) return false;
  for (const OLECHAR* p = text + 2; *p; ++p)
    if (!IsHexDigit(*p)) return false;
  return true;
}

bool StringIsDigits(const OLECHAR* text) {
  if (!text || !*text) return false;
  for (const OLECHAR* p = text; *p; ++p)
    if (!IsDigit(*p)) return false;
  return true;
}

bool StringIsNumber(const OLECHAR* text) {
  if (!text || !*text) return false;
  bool digit = false;
  for (const OLECHAR* p = text; *p; ++p) {
    if (IsDigit(*p)) digit = true;
    else if (*p != u'.') return false;
  }
  return digit;
}

CComVariant TransitionParamValue(const OLECHAR* text) {
  if (StringIsHex(text)) {
    uint32_t v = 0;
    for (const OLECHAR* p = text + 2; *p; ++p) {
      OLECHAR c = Lower(*p);
      v = v * 16 + uint32_t(IsDigit(c) ? c - u'0' : c - u'a' + 10);
    }
    return CComVariant(int32_t(v));
  }
  if (StringIsDigits(text)) {
    int64_t v = 0;
    for (const OLECHAR* p = text; *p; ++p) v = std::min<int64_t>(v * 10 + (*p - u'0'), INT32_MAX);
    return CComVariant(int32_t(v));
  }
  if (StringIsNumber(text)) {
    std::string ascii;
    for (const OLECHAR* p = text; *p; ++p) ascii += char(*p);
    return CComVariant(std::strtod(ascii.c_str(), nullptr));
  }
  return CComVariant(text ? text : u"");
}

TransitionParams TransitionParamParse(const OLECHAR* type) {
  TransitionParams out;
  std::u16string_view text(type ? type : u"");
  size_t open = text.find(u'(');
  if (open != std::u16string_view::npos) {
    size_t close = text.find(u')', open + 1);
    std::u16string inner(
        text.substr(open + 1, close == std::u16string_view::npos ? std::u16string_view::npos : close - open - 1));
    if (text.substr(open).find(u'=') != std::u16string_view::npos)
      XMLParse::NodeAttributesParse(out.params.Get(), inner.c_str(), nullptr, false, eKUT_Update, false);
    else out.params->AttributesStringSet(CComBSTR(u"value"), CComBSTR(inner.c_str()));
    out.name.assign(text.substr(0, open));
  } else if (text.find(u'=') != std::u16string_view::npos) {
    std::u16string all(text);
    XMLParse::NodeAttributesParse(out.params.Get(), all.c_str(), nullptr, false, eKUT_Update, false);
    CComBSTR name;
    out.params->AttributesStringGet(CComBSTR(u"dxname"), &name);
    if (!name || !name[0]) {
      name.Empty();
      out.params->AttributesStringGet(CComBSTR(u"clsid"), &name);
    }
    if (name) out.name = name.m_str;
  } else {
    out.name.assign(text);
  }
  return out;
}

int TransitionForceUpdateDefault(const OLECHAR* name) {
  static constexpr const char16_t* kAlways[] = {u"barn",  u"blinds", u"inset",   u"gradientwipe", u"radialwipe",
                                                u"slide", u"spiral", u"stretch", u"zigzag"};
  static constexpr const char16_t* kRepeated[] = {u"pixelate", u"randombars", u"strips"};
  std::u16string n = LowerCopy(name ? name : u"");
  for (auto* k : kAlways)
    if (n == k) return 2;
  for (auto* k : kRepeated)
    if (n == k) return 1;
  return 0;
}

DWORD WINAPI TransitionSurfaceJob(LPVOID p) {
  auto* job = static_cast<TransitionSurfaceJobData*>(p);
  if (!job) return DWORD(E_POINTER);
  HRESULT hr = job->owner ? job->owner->CopyToDXSurface(job->format, job->data, job->index, job->field) : E_POINTER;
  if (job->done) SetEvent(job->done);
  delete job;
  return DWORD(hr);
}

CDXTransitions2::CDXTransitions2() { copyDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

CDXTransitions2::~CDXTransitions2() {
  Reset();
  if (copyDone_) CloseHandle(copyDone_);
}

HRESULT CDXTransitions2::InitDirectDraw() {
  directDraw_.Release();
  HRESULT hr = DirectDrawCreate(nullptr, &directDraw_, nullptr);
  if (FAILED(hr)) return hr;
  hr = directDraw_->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
  if (FAILED(hr)) return hr;
  transformFactory_.Release();
  hr = DXTransformFactoryCreate(__uuidof(IDXTransformFactory), reinterpret_cast<void**>(&transformFactory_));
  if (FAILED(hr)) return hr;
  if (transformFactory_) {
    surfaceFactory_.Release();
    hr = transformFactory_->QueryService(__uuidof(IDXSurfaceFactory), __uuidof(IDXSurfaceFactory),
                                         reinterpret_cast<void**>(&surfaceFactory_));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CDXTransitions2::InitDX(const K_VID_PROPS* from, const K_VID_PROPS* to, const K_VID_PROPS* output) {
  if (!from || !to || !output) return E_POINTER;
  if (!transformFactory_) {
    HRESULT hr = InitDirectDraw();
    if (FAILED(hr)) return hr;
    if (!transformFactory_) return E_UNEXPECTED;
  }
  const K_VID_PROPS* wanted[2] = {from, to};
  for (int i = 0; i < 2; ++i) {
    if (inputs_[i] && VideoPropsEqual(&inputFormats_[i], wanted[i], 1, 0)) continue;
    inputs_[i].Release();
    ResetTransform();
    HRESULT hr = SurfaceCreate(wanted[i], &inputs_[i]);
    if (FAILED(hr)) return hr;
    inputFormats_[i] = *wanted[i];
  }
  if (!output_ || !VideoPropsEqual(&outputFormat_, output, 1, 0)) {
    output_.Release();
    ResetTransform();
    HRESULT hr = SurfaceCreate(output, &output_);
    if (FAILED(hr)) return hr;
    outputFormat_ = *output;
  }
  return S_OK;
}

HRESULT CDXTransitions2::InitTransition(const OLECHAR* type) {
  if (!transformFactory_) return E_UNEXPECTED;
  CComPtr<IPropertyBag> bag;
  HRESULT hr = PropertyBagCreate(&bag);
  if (FAILED(hr)) return hr;
  CComQIPtr<IErrorLog> log(bag);
  CLSID clsid = GUID_NULL;
  TransitionParams parsed;
  if (type) {
    parsed = TransitionParamParse(type);
    forceUpdate_ = TransitionForceUpdateDefault(parsed.name.c_str());
    bool found = false;
    int32_t force = XMLParse::NodeAttributeIntGet(parsed.params.Get(), u"force_update", 0, &found);
    if (found) forceUpdate_ = force;
    // Only the library's own transforms: a name or a program identifier
    // through the library's table, a class identifier string parsed as
    // text (the factory makes no class but its own). Nothing reaches
    // activation or the registry.
    const std::u16string& name = parsed.name;
    std::u16string progId = name.find(u'.') == std::u16string::npos && name.find(u'{') == std::u16string::npos
                                ? u"DXImageTransform.Microsoft." + name
                                : name;
    if (FAILED(DXTransformClsid(progId.c_str(), &clsid)) && FAILED(CLSIDFromString(name.c_str(), &clsid)))
      return E_INVALIDARG;
    ForEachParam(parsed.params.Get(), [&](const OLECHAR* n, const OLECHAR* v) {
      CComVariant value = TransitionParamValue(v);
      bag->Write(n, &value);
    });
  }
  ResetTransform();
  hr = transformFactory_->CreateTransform(nullptr, 0, nullptr, 0, bag, log, clsid, __uuidof(IDXTransform),
                                          reinterpret_cast<void**>(&transform_));
  if (FAILED(hr) && !transform_)
    hr = transformFactory_->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, clsid, __uuidof(IDXTransform),
                                            reinterpret_cast<void**>(&transform_));
  if (FAILED(hr)) return hr;
  if (CComQIPtr<IDispatch> dispatch{transform_}) {
    ForEachParam(parsed.params.Get(), [&](const OLECHAR* n, const OLECHAR* v) {
      std::u16string name(n);
      if (name.size() > 259) name.resize(259);
      LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
      DISPID id = 0;
      if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x800, &id))) return;
      CComVariant value = TransitionParamValue(v);
      DISPID named = DISPID_PROPERTYPUT;
      DISPPARAMS args{&value, &named, 1, 1};
      dispatch->Invoke(id, IID_NULL, 0x800, DISPATCH_PROPERTYPUT, &args, nullptr, nullptr, nullptr);
    });
  }
  IUnknown* inputs[2] = {inputs_[0], inputs_[1]};
  IUnknown* outputs[1] = {output_};
  hr = transform_->Setup(inputs, 2, outputs, 1, 0);
  if (FAILED(hr)) {
    transform_.Release();
    return hr;
  }
  DWORD flags = 0;
  if (SUCCEEDED(transform_->GetMiscFlags(&flags))) transform_->SetMiscFlags(flags & ~DWORD(DXTMF_BLEND_WITH_OUTPUT));
  type_ = type;
  return S_OK;
}

HRESULT CDXTransitions2::MakeTransition(const void* fromBytes, const K_VID_PROPS* fromFormat, const void* toBytes,
                                        const K_VID_PROPS* toFormat, void* outBytes, const K_VID_PROPS* outFormat,
                                        double progress, const OLECHAR* type) {
  HRESULT hr = InitDX(fromFormat, toFormat, outFormat);
  if (FAILED(hr)) return hr;
  std::u16string_view now(type ? type : u""), stored(type_.m_str ? type_.m_str : u"");
  if (!transform_ || now != stored) {
    hr = InitTransition(type);
    if (FAILED(hr)) return hr;
  }
  // The outgoing copy on the pool, the incoming one here. The job reads the
  // caller's picture, so it is always awaited: giving up on it would leave
  // it copying from memory the caller may free.
  ResetEvent(copyDone_);
  auto* job = new TransitionSurfaceJobData{fromFormat, fromBytes, 0, -1, this, copyDone_};
  bool queued = QueueUserWorkItem(TransitionSurfaceJob, job, 0);
  if (!queued) TransitionSurfaceJob(job);
  hr = CopyToDXSurface(toFormat, toBytes, 1, -1);
  WaitForSingleObject(copyDone_, INFINITE);
  if (FAILED(hr)) return hr;
  CComQIPtr<IDXEffect> effect(transform_);
  if (!effect) return E_UNEXPECTED;
  double f = std::clamp(progress, 0.0, 1.0);
  if (forceUpdate_ == 2 || (forceUpdate_ == 1 && f == lastProgress_)) {
    effect->put_Progress(1.0f);
    transform_->Execute(nullptr, nullptr, nullptr);
    effect->put_Progress(0.0f);
    transform_->Execute(nullptr, nullptr, nullptr);
    executions_ += 2;
  }
  lastProgress_ = f;
  effect->put_Progress(float(f));
  hr = transform_->Execute(nullptr, nullptr, nullptr);
  ++executions_;
  if (FAILED(hr)) return hr;
  return CopyFromDXSurface(output_, outBytes, outFormat, -1);
}

void CDXTransitions2::ResetTransform() {
  transform_.Release();
  type_.Empty();
  lastProgress_ = -1.0;
}

void CDXTransitions2::Reset() {
  ResetTransform();
  inputs_[0].Release();
  inputs_[1].Release();
  output_.Release();
  inputFormats_[0] = inputFormats_[1] = outputFormat_ = K_VID_PROPS{};
}

// --- surfaces -----------------------------------------------------------------

namespace {

// The picture's first byte for a field (field 1 half the row size further,
// the index inverted for bottom-up RGB); the whole picture for field < 0.
const uint8_t* FieldStart(const K_VID_PROPS* format, const void* data, int field) {
  auto* base = static_cast<const uint8_t*>(data);
  if (field < 0) return base;
  if (VidPropsIsBottomUp(format)) field = field ? 0 : 1;
  INT32 row = format->nRowBytes ? format->nRowBytes : VideoRowBytes(format->fccType, format->nWidth);
  return field == 1 ? base + std::abs(row) / 2 : base;
}

struct SurfaceLock {
  CComPtr<IDirectDrawSurface> surface;
  DDSURFACEDESC desc{};
  HRESULT hr = E_UNEXPECTED;
  explicit SurfaceLock(IDXSurface* dx) {
    hr = dx->GetDirectDrawSurface(__uuidof(IDirectDrawSurface), reinterpret_cast<void**>(&surface));
    if (FAILED(hr)) return;
    desc.dwSize = sizeof(desc);
    hr = surface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr);
  }
  ~SurfaceLock() {
    if (SUCCEEDED(hr)) surface->Unlock(nullptr);
  }
  K_VID_PROPS Format() const {
    K_VID_PROPS p{};
    p.fccType = eKXCC_ARGB32;
    p.nWidth = INT32(desc.dwWidth);
    p.nHeight = -INT32(desc.dwHeight);
    p.nRowBytes = desc.lPitch;
    p.eScaleType = eKST_IgnoreAR;
    return p;
  }
};

}  // namespace

HRESULT CDXTransitions2::SurfaceCreate(const K_VID_PROPS* format, IDXSurface** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!format) return E_POINTER;
  if (!surfaceFactory_) InitDirectDraw();
  if (!surfaceFactory_ || !directDraw_) return E_UNEXPECTED;
  DDSURFACEDESC desc{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
  desc.dwHeight = DWORD(std::abs(format->nHeight));
  desc.dwWidth = DWORD(format->nWidth < 0 ? 0 : format->nWidth);
  desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  desc.ddpfPixelFormat.dwFlags = DDPF_ALPHAPIXELS | DDPF_ALPHAPREMULT;
  desc.ddpfPixelFormat.dwRGBBitCount = 32;
  desc.ddpfPixelFormat.dwRBitMask = 0xFF0000;
  desc.ddpfPixelFormat.dwGBitMask = 0xFF00;
  desc.ddpfPixelFormat.dwBBitMask = 0xFF;
  desc.ddpfPixelFormat.dwRGBAlphaBitMask = 0xFF000000;
  desc.ddsCaps.dwCaps = DDSCAPS_SYSTEMMEMORY;
  CComPtr<IDirectDrawSurface> surface;
  HRESULT hr = directDraw_->CreateSurface(&desc, &surface, nullptr);
  if (FAILED(hr)) return hr;
  return surfaceFactory_->CreateFromDDSurface(surface, &DDPF_ARGB32, 0, nullptr, __uuidof(IDXSurface),
                                              reinterpret_cast<void**>(out));
}

HRESULT CDXTransitions2::CopyToDXSurface(const K_VID_PROPS* format, const void* data, int index, int field) {
  if (!format || !data) return E_POINTER;
  if ((index != 0 && index != 1) || !inputs_[index]) return E_UNEXPECTED;
  SurfaceLock lock(inputs_[index]);
  if (FAILED(lock.hr)) return lock.hr;
  K_VID_PROPS surface = lock.Format();
  return video::CopyFrameCC(FieldStart(format, data, field), lock.desc.lpSurface, format, &surface, 6);
}

HRESULT CDXTransitions2::CopyFromDXSurface(IDXSurface* dx, void* data, const K_VID_PROPS* format, int field) {
  if (!dx) return E_UNEXPECTED;
  if (!data || !format) return E_POINTER;
  SurfaceLock lock(dx);
  if (FAILED(lock.hr)) return lock.hr;
  K_VID_PROPS surface = lock.Format();
  K_VID_PROPS target = *format;
  target.eScaleType = eKST_IgnoreAR;
  return video::CopyFrameCC(lock.desc.lpSurface, const_cast<uint8_t*>(FieldStart(format, data, field)), &surface,
                            &target, 6);
}
