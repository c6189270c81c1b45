// Direct3D 11 texture objects, their allocator and devices, private data,
// format mapping, sharing and execution marks.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <atlbase.h>
#include <d3d11.h>

#include "render/dx11texture.h"
#include "runtime/frameaccess.h"
#include "runtime/mediaformat.h"
#include "runtime/runtimeobj.h"

namespace render::dx11 {

// ---------------------------------------------------------------------------
// Named private data
// ---------------------------------------------------------------------------
GUID PrivateDataGuidFromName(const char* name) {
  GUID key = kDX11PrivateDataBaseKey;
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  if (name) {
    const size_t n = std::min<size_t>(std::strlen(name) + 1, 15);
    std::memcpy(bytes, name, n);
  }
  for (size_t i = 0; i < sizeof key && bytes[i]; ++i) bytes[i] = static_cast<unsigned char>(std::tolower(bytes[i]));
  return key;
}

namespace {

CComPtr<ID3D11DeviceChild> ChildOf(IUnknown* object) {
  CComPtr<ID3D11DeviceChild> child;
  if (object) object->QueryInterface(__uuidof(ID3D11DeviceChild), reinterpret_cast<void**>(&child));
  return child;
}

}  // namespace

HRESULT PrivateDataIntRead(IUnknown* object, const char* name, INT* out) {
  if (!object || !name || !*name || !out) return E_INVALIDARG;
  CComPtr<ID3D11DeviceChild> child = ChildOf(object);
  if (!child) return E_INVALIDARG;
  UINT size = sizeof(INT);
  return child->GetPrivateData(PrivateDataGuidFromName(name), &size, out);
}

INT PrivateDataIntGet(IUnknown* object, const char* name, INT defaultValue) {
  INT value = 0;
  return SUCCEEDED(PrivateDataIntRead(object, name, &value)) ? value : defaultValue;
}

HRESULT PrivateDataIntSet(IUnknown* object, const char* name, const INT* value) {
  if (!object || !value || !name || !*name) return E_INVALIDARG;
  CComPtr<ID3D11DeviceChild> child = ChildOf(object);
  if (!child) return E_NOINTERFACE;
  return child->SetPrivateData(PrivateDataGuidFromName(name), sizeof(INT), value);
}

HRESULT PrivateDataObjectGet(IUnknown* object, const char* name, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!object || !name || !*name) return E_INVALIDARG;
  CComPtr<ID3D11DeviceChild> child = ChildOf(object);
  if (!child) return E_NOINTERFACE;
  IUnknown* stored = nullptr;
  UINT size = sizeof stored;
  const HRESULT hr = child->GetPrivateData(PrivateDataGuidFromName(name), &size, &stored);
  if (hr == DXGI_ERROR_NOT_FOUND) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  if (FAILED(hr)) return hr;
  if (!stored || size != sizeof stored) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  const HRESULT q = stored->QueryInterface(iid, out);
  stored->Release();
  return q;
}

HRESULT PrivateDataObjectSet(IUnknown* object, const char* name, IUnknown* value) {
  if (!object || !name || !*name) return E_INVALIDARG;
  CComPtr<ID3D11DeviceChild> child = ChildOf(object);
  if (!child) return E_NOINTERFACE;
  return child->SetPrivateDataInterface(PrivateDataGuidFromName(name), value);
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
ID3D11Device* D3D11DeviceFind(IUnknown* object, ID3D11DeviceContext** context) {
  if (context) *context = nullptr;
  if (!object) return nullptr;
  CComPtr<ID3D11Device> device;
  if (FAILED(object->QueryInterface(__uuidof(ID3D11Device), reinterpret_cast<void**>(&device))) || !device) {
    if (CComPtr<ID3D11DeviceChild> child = ChildOf(object)) {
      child->GetDevice(&device);
    } else if (CComQIPtr<IDX11Texture> texture{object}) {
      CComPtr<ID3D11Texture2D> t;
      if (SUCCEEDED(texture->DXTextureGet(&t)) && t) t->GetDevice(&device);
    } else if (CComQIPtr<IDXGIDeviceSubObject> sub{object}) {
      sub->GetDevice(__uuidof(ID3D11Device), reinterpret_cast<void**>(&device));
    }
  }
  if (!device) return nullptr;
  if (context) device->GetImmediateContext(context);
  // The object keeps its device alive: the reference taken here goes.
  return device.p;
}

HRESULT D3D11DeviceGet(IUnknown* object, ID3D11Device** device, ID3D11DeviceContext** context) {
  ID3D11Device* found = D3D11DeviceFind(object, context);
  if (device) {
    *device = found;
    if (found) found->AddRef();
  }
  return found ? S_OK : E_UNEXPECTED;
}

ID3D11Device* D3D11SharedDeviceGet(ID3D11DeviceContext** context) {
  if (context) *context = nullptr;
  CComPtr<IUnknown> stored;
  StoreObjectGet(nullptr, u"d3d11device", &stored);
  CComQIPtr<ID3D11Device> device{stored.p};
  if (!device) return nullptr;
  if (context) device->GetImmediateContext(context);
  return device.Detach();
}

bool D3D11AdapterSame(IUnknown* a, IUnknown* b, DXGI_ADAPTER_DESC* descA, DXGI_ADAPTER_DESC* descB) {
  auto describe = [](IUnknown* object, DXGI_ADAPTER_DESC* out) {
    *out = DXGI_ADAPTER_DESC{};
    CComQIPtr<IDXGIDevice> dxgi{D3D11DeviceFind(object)};
    CComPtr<IDXGIAdapter> adapter;
    if (!dxgi || FAILED(dxgi->GetAdapter(&adapter)) || !adapter) return false;
    return SUCCEEDED(adapter->GetDesc(out));
  };
  DXGI_ADAPTER_DESC da, db;
  const bool ha = describe(a, &da), hb = describe(b, &db);
  if (descA) *descA = da;
  if (descB) *descB = db;
  return ha && hb && da.AdapterLuid.LowPart == db.AdapterLuid.LowPart &&
         da.AdapterLuid.HighPart == db.AdapterLuid.HighPart;
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------
eKXCC PixelFormatFromDXGI(DXGI_FORMAT f, eKXCC defaultFormat) {
  switch (f) {
    case DXGI_FORMAT_R10G10B10A2_UNORM: return eKXCC_r210;
    case DXGI_FORMAT_R8_UNORM: return eKXCC_RGB8;
    case DXGI_FORMAT_B8G8R8A8_UNORM: return eKXCC_ARGB32;
    case DXGI_FORMAT_B8G8R8X8_UNORM: return eKXCC_RGB32;
    case DXGI_FORMAT_NV12: return eKXCC_NV12;
    case DXGI_FORMAT_YUY2: return eKXCC_YUY2;
    case DXGI_FORMAT_Y210: return eKXCC_v210;
    default: break;
  }
  const int n = static_cast<int>(f);
  if (n == 39 || (n >= 41 && n <= 43)) return static_cast<eKXCC>(ePX_1Channel32bit);
  if (n == 53 || n == 54 || (n >= 56 && n <= 59)) return static_cast<eKXCC>(ePX_1Channel16bit);
  if (n >= 60 && n <= 65) return static_cast<eKXCC>(ePX_1Channel8bit);
  if (n >= 1 && n <= 4) return static_cast<eKXCC>(ePX_RGBA128_FULL);
  if (n >= 9 && n <= 14) return static_cast<eKXCC>(ePX_RGBA64_FULL);
  if (n >= 23 && n <= 25) return eKXCC_r210;
  if ((n >= 27 && n <= 32) || n == 90 || n == 91) return static_cast<eKXCC>(ePX_BGRA32_FULL);
  return defaultFormat;
}

bool DXGIFormatIsYUV(DXGI_FORMAT f) {
  return f == DXGI_FORMAT_NV12 || f == DXGI_FORMAT_YUY2 || f == DXGI_FORMAT_Y210;
}

// ---------------------------------------------------------------------------
// Texture objects
// ---------------------------------------------------------------------------
DX11Texture::DX11Texture(ID3D11Texture2D* texture, bool owned, bool adopt) : texture_(texture), owned_(owned) {
  if (texture_ && !adopt) texture_->AddRef();
}

DX11Texture::DX11Texture(IDX11Texture* inner) : inner_(inner) {
  if (!inner_) return;
  inner_->AddRef();
  inner_->DXTextureGet(&texture_);
  inner_->DXVidPropsGet(&vidProps_, TRUE);
  inner_->DXTimeGet(&time_);
}

DX11Texture::~DX11Texture() {
  if (inner_) {
    if (texture_) texture_->Release();
    inner_->Release();
    return;
  }
  if (!texture_) return;
  if (!owned_) {
    // A pool texture goes back to the allocator it carries.
    CComPtr<IDX11TextureAllocator> allocator;
    if (SUCCEEDED(PrivateDataObjectGet(texture_, "_fqurhaz_gDu8_", __uuidof(IDX11TextureAllocator),
                                       reinterpret_cast<void**>(&allocator))) &&
        allocator) {
      allocator->TextureFree(texture_);
    }
  }
  texture_->Release();
}

ID3D11Texture2D* DX11Texture::TextureGet() const {
  AcquireSRWLockShared(&lock_);
  ID3D11Texture2D* t = texture_;
  if (t) t->AddRef();
  ReleaseSRWLockShared(&lock_);
  return t;
}

STDMETHODIMP DX11Texture::DXTextureGet(ID3D11Texture2D** texture) {
  if (!texture) return E_POINTER;
  *texture = TextureGet();
  return S_OK;
}

STDMETHODIMP DX11Texture::DXAllocatorGet(IUnknown** allocator) {
  if (!allocator) return E_INVALIDARG;
  *allocator = nullptr;
  CComPtr<ID3D11Texture2D> texture;
  texture.p = TextureGet();
  if (!texture) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  return PrivateDataObjectGet(texture, "_fqurhaz_gDu8_", __uuidof(IUnknown), reinterpret_cast<void**>(allocator));
}

STDMETHODIMP DX11Texture::DXTimeSet(const K_TIME* time) {
  AcquireSRWLockExclusive(&lock_);
  time_ = time ? *time : K_TIME{};
  ReleaseSRWLockExclusive(&lock_);
  return S_OK;
}

STDMETHODIMP DX11Texture::DXTimeGet(K_TIME* time) {
  if (!time) return E_POINTER;
  AcquireSRWLockShared(&lock_);
  *time = time_;
  ReleaseSRWLockShared(&lock_);
  return S_OK;
}

STDMETHODIMP DX11Texture::DXVidPropsSet(const K_VID_PROPS* props) {
  AcquireSRWLockExclusive(&lock_);
  vidProps_ = props ? *props : K_VID_PROPS{};
  ReleaseSRWLockExclusive(&lock_);
  return S_OK;
}

STDMETHODIMP DX11Texture::DXVidPropsGet(K_VID_PROPS* props, INT byTextureFormat) {
  if (!props) return E_POINTER;
  CComPtr<ID3D11Texture2D> texture;
  texture.p = TextureGet();
  K_VID_PROPS derived = DX11TextureVidProps(texture, byTextureFormat != 0);
  AcquireSRWLockShared(&lock_);
  const K_VID_PROPS stored = vidProps_;
  ReleaseSRWLockShared(&lock_);
  // Every field the texture leaves at 0 comes from the kept format.
  if (!derived.eVideoFormat) derived.eVideoFormat = stored.eVideoFormat;
  if (!derived.fccType) derived.fccType = stored.fccType;
  if (!derived.nWidth) derived.nWidth = stored.nWidth;
  if (!derived.nHeight) derived.nHeight = stored.nHeight;
  if (!derived.nRowBytes) derived.nRowBytes = stored.nRowBytes;
  if (!derived.eInterlace) derived.eInterlace = stored.eInterlace;
  if (!derived.nAspectX && !derived.nAspectY) derived.nAspectX = stored.nAspectX, derived.nAspectY = stored.nAspectY;
  if (derived.dblRate == 0.0) derived.dblRate = stored.dblRate;
  if (!derived.eScaleType) derived.eScaleType = stored.eScaleType;
  if (!derived.eGPUFlags) derived.eGPUFlags = stored.eGPUFlags;
  *props = derived;
  return S_OK;
}

HRESULT DX11TextureWrap(ID3D11Texture2D* texture, IDX11Texture** out) {
  if (!out) return E_POINTER;
  *out = new DX11Texture(texture, true);
  (*out)->AddRef();
  return S_OK;
}

HRESULT DX11TextureWrapPooled(ID3D11Texture2D* texture, IDX11Texture** out) {
  if (!out) return E_POINTER;
  *out = new DX11Texture(texture, false);
  (*out)->AddRef();
  return S_OK;
}

HRESULT DX11TextureWrapInner(IDX11Texture* inner, IDX11Texture** out) {
  if (!out) return E_POINTER;
  *out = new DX11Texture(inner);
  (*out)->AddRef();
  return S_OK;
}

HRESULT DX11TextureAlloc(ID3D11Device* device, IDX11Texture** out, const D3D11_TEXTURE2D_DESC* desc) {
  if (!desc || !out) return E_INVALIDARG;
  *out = nullptr;
  CComPtr<IUnknown> stored;
  StoreObjectGet(nullptr, u"allocator.gpu", &stored);
  CComQIPtr<IDX11TextureAllocator> allocator{stored.p};
  if (!allocator) return E_UNEXPECTED;
  CComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = allocator->TextureAlloc(device, desc, &texture);
  if (FAILED(hr)) return hr;
  if (!texture) return E_UNEXPECTED;
  CComPtr<IUnknown> mark;
  const bool pooled = SUCCEEDED(PrivateDataObjectGet(texture, "_fqurhaz_gDu8_", __uuidof(IUnknown),
                                                     reinterpret_cast<void**>(&mark))) &&
                      mark;
  return pooled ? DX11TextureWrapPooled(texture, out) : DX11TextureWrap(texture, out);
}

D3D11_TEXTURE2D_DESC DX11TextureDescGet(IUnknown* object, ID3D11Texture2D** textureOut, HANDLE* shared) {
  D3D11_TEXTURE2D_DESC desc{};
  if (textureOut) *textureOut = nullptr;
  if (shared) *shared = nullptr;
  CComPtr<ID3D11Texture2D> texture;
  if (object) {
    if (CComQIPtr<IDX11Texture> wrapped{object}) {
      wrapped->DXTextureGet(&texture);
    } else {
      object->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    }
  }
  if (!texture) return desc;
  texture->GetDesc(&desc);
  if (shared) *shared = DX11TextureSharedHandle(texture);
  if (textureOut) *textureOut = texture.Detach();
  return desc;
}

void DX11TextureDescText(const D3D11_TEXTURE2D_DESC* d, char* text, size_t size) {
  if (!text || !size) return;
  if (!d) {
    std::snprintf(text, size, "NULL");
    return;
  }
  std::snprintf(text, std::min<size_t>(size, 128), "%ux%u Fmt:%d Mip:%u Usage:%d BindFlags:%02X MiscFlags:%04X%s%s",
                d->Width, d->Height, int(d->Format), d->MipLevels, int(d->Usage), d->BindFlags, d->MiscFlags,
                d->CPUAccessFlags & D3D11_CPU_ACCESS_READ ? " CPURead" : "",
                d->CPUAccessFlags & D3D11_CPU_ACCESS_WRITE ? " CPUWrite" : "");
}

void DX11TextureText(IUnknown* object, char* text, size_t size) {
  const D3D11_TEXTURE2D_DESC d = DX11TextureDescGet(object);
  if (d.Format == DXGI_FORMAT_UNKNOWN) {
    if (text && size) std::snprintf(text, size, "NULL/EMPTY");
    return;
  }
  DX11TextureDescText(&d, text, size);
}

K_VID_PROPS DX11TextureVidProps(IUnknown* object, bool byTextureFormat) {
  K_VID_PROPS v{};
  CComPtr<ID3D11Texture2D> texture;
  const D3D11_TEXTURE2D_DESC desc = DX11TextureDescGet(object, &texture);
  if (!texture) return v;
  const eKXCC d = PixelFormatFromDXGI(desc.Format, eKXCC_ARGB32);
  eKXCC fcc = d;
  if (!byTextureFormat) fcc = static_cast<eKXCC>(PrivateDataIntGet(texture, "PixelFormat", INT(d)));
  if (fcc == 0) fcc = d;
  INT32 width = INT32(desc.Width), height = INT32(desc.Height);
  if (!byTextureFormat && !DXGIFormatIsYUV(desc.Format)) {
    // A CPU format packed into the texels.
    switch (fcc) {
      case eKXCC_I420:
      case eKXCC_NV12:
      case eKXCC_YV12:
      case eKXCC_RGB8: width *= 4; break;
      case eKXCC_YUY2:
      case eKXCC_HDYC:
      case eKXCC_UYVY: width *= 2; break;
      default: break;
    }
    if (fcc == eKXCC_NV12) height = height * 2 / 3;
  }
  if (FccIsRGB(fcc, false)) height = -height;
  v.fccType = fcc;
  v.nWidth = width;
  v.nHeight = height;
  v.nRowBytes = VideoRowBytes(fcc, width);
  v.eGPUFlags = static_cast<eGPUTextureFormat>(desc.Format);
  return v;
}

HANDLE DX11TextureSharedHandle(IUnknown* object) {
  CComPtr<IDXGIResource> resource;
  if (!object) return nullptr;
  if (CComQIPtr<IDX11Texture> wrapped{object}) {
    CComPtr<ID3D11Texture2D> t;
    wrapped->DXTextureGet(&t);
    if (t) t->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(&resource));
  } else {
    object->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(&resource));
  }
  HANDLE h = nullptr;
  if (resource) resource->GetSharedHandle(&h);
  return h;
}

HRESULT DX11TextureOnDevice(IUnknown* target, IUnknown* source, ID3D11Texture2D** out, bool waitFirst) {
  if (!source || !out) return E_INVALIDARG;
  *out = nullptr;
  CComPtr<ID3D11Device> shared;
  ID3D11Device* device = target ? D3D11DeviceFind(target) : nullptr;
  if (!target) {
    shared.p = D3D11SharedDeviceGet();
    device = shared;
  }
  if (!device) return E_INVALIDARG;
  CComPtr<ID3D11Texture2D> texture;
  DX11TextureDescGet(source, &texture);
  if (!texture) return E_NOINTERFACE;
  if (D3D11DeviceFind(texture) == device) {
    *out = texture.Detach();
    return S_FALSE;
  }
  if (waitFirst) DX_WaitExecution(texture, -1);
  const HANDLE handle = DX11TextureSharedHandle(texture);
  if (!handle) return E_FAIL;
  const HRESULT hr = device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(out));
  if (FAILED(hr)) return hr;
  const INT fcc = PrivateDataIntGet(texture, "PixelFormat", INT(eKXCC_ARGB32));
  PrivateDataIntSet(*out, "PixelFormat", &fcc);
  return S_OK;
}

bool TextureFormatSetLocked(CAutoObj<IDX11Texture>& holder, const K_AV_PROPS* props) {
  CComPtr<IDX11Texture> held;
  held.p = holder.AutoObjAddRefGet();
  if (!held) return false;
  return SUCCEEDED(held->DXVidPropsSet(props ? &props->vidProps : nullptr));
}

// ---------------------------------------------------------------------------
// The holder
// ---------------------------------------------------------------------------
DX11TexturePtr DX11TexturePtr::FromFrame(int field, IUnknown* frame, bool makeGPU, DXGI_FORMAT gpuFormat,
                                         const OLECHAR* cacheName) {
  DX11TexturePtr result;
  if (!frame) return result;
  CComPtr<IUnknown> source(frame);
  if (cacheName && *cacheName) {
    CComPtr<IUnknown> cached;
    if (SUCCEEDED(StoreObjectGet(frame, cacheName, &cached)) && cached) source = cached;
  }
  if (gpuFormat != DXGI_FORMAT_UNKNOWN || makeGPU) {
    CComPtr<IKFrame> converted;
    if (SUCCEEDED(FrameCloneViaFactory(source, &converted, eKFC_Reference_ForceGPU,
                                       static_cast<eKXCC>(PixelFormatFromDXGI(gpuFormat, eKXCC_Default)))) &&
        converted) {
      if (cacheName && *cacheName && !converted.IsEqualObject(source)) StoreObjectSet(frame, cacheName, converted);
      source = converted;
    }
  }
  CComQIPtr<IKXFrameGPU> gpu{source.p};
  if (!gpu) return result;
  CComPtr<IUnknown> object;
  CComBSTR hints(u"dx11texture=true");
  if (FAILED(gpu->KXVideoGetTexture(field, &object, hints)) || !object) return result;
  CComQIPtr<IDX11Texture> inner{object.p};
  if (!inner) return result;
  CComPtr<IDX11Texture> wrapped;
  DX11TextureWrapInner(inner, &wrapped);
  const K_TIME time = KXFrameTimeGet(source, nullptr, 25.0);
  wrapped->DXTimeSet(&time);
  const K_AV_PROPS props = KXFrameAVPropsGet(source);
  wrapped->DXVidPropsSet(&props.vidProps);
  result.held_.AutoObjAssign(wrapped.p);
  return result;
}

void DX11TexturePtr::Wrap(ID3D11Texture2D* texture) {
  CComPtr<IDX11Texture> wrapped;
  DX11TextureWrap(texture, &wrapped);
  held_.AutoObjAssign(wrapped.p);
}

D3D11_TEXTURE2D_DESC DX11TexturePtr::DescGet() const {
  CComPtr<IDX11Texture> held;
  held.p = held_.AutoObjAddRefGet();
  return held ? DX11TextureDescGet(held) : D3D11_TEXTURE2D_DESC{};
}

ID3D11Texture2D* DX11TexturePtr::D3DTextureGet() const {
  CComPtr<IDX11Texture> held;
  held.p = held_.AutoObjAddRefGet();
  ID3D11Texture2D* t = nullptr;
  if (held) held->DXTextureGet(&t);
  return t;
}

IDX11Texture* DX11TexturePtr::InnerGet(bool propagate) {
  IDX11Texture* held = held_.AutoObjPtr();
  auto* own = dynamic_cast<DX11Texture*>(held);
  if (own && own->Inner()) {
    if (propagate) {
      K_VID_PROPS props{};
      own->DXVidPropsGet(&props, TRUE);
      own->Inner()->DXVidPropsSet(&props);
    }
    return own->Inner();
  }
  return held;
}

bool DX11TexturePtr::TimeSet(const K_TIME* time) {
  CComPtr<IDX11Texture> held;
  held.p = held_.AutoObjAddRefGet();
  return held && SUCCEEDED(held->DXTimeSet(time));
}

bool DX11TexturePtr::VidPropsSet(const K_VID_PROPS* props) {
  CComPtr<IDX11Texture> held;
  held.p = held_.AutoObjAddRefGet();
  return held && SUCCEEDED(held->DXVidPropsSet(props));
}

// ---------------------------------------------------------------------------
// Output textures and clones
// ---------------------------------------------------------------------------
HRESULT DXV_CreateOutputTex(IUnknown* templ, IDX11Texture** out, INT width, INT height, DXGI_FORMAT format,
                            UINT cpuAccess) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ID3D11Device* device = D3D11DeviceFind(templ);
  if (!device) return E_UNEXPECTED;
  D3D11_TEXTURE2D_DESC d = DX11TextureDescGet(templ);
  if (format != DXGI_FORMAT_UNKNOWN) d.Format = format;
  if (width > 0 && height != 0) {
    d.Width = UINT(width);
    d.Height = UINT(height < 0 ? -height : height);
  }
  d.CPUAccessFlags = cpuAccess;
  if (cpuAccess == 0) {
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  } else if (cpuAccess == D3D11_CPU_ACCESS_WRITE) {
    d.Usage = D3D11_USAGE_DYNAMIC;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    d.MiscFlags = 0;
  } else {
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.MiscFlags = 0;
  }
  return DX11TextureAlloc(device, out, &d);
}

namespace {

void FlagsForAccess(UINT access, bool changed, int bindFlags, int miscFlags, D3D11_TEXTURE2D_DESC* d) {
  if (bindFlags != -1) {
    d->BindFlags = UINT(bindFlags);
  } else if (changed) {
    d->BindFlags = access == 0                          ? D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET
                   : access == D3D11_CPU_ACCESS_WRITE ? D3D11_BIND_SHADER_RESOURCE
                                                      : 0;
  }
  if (miscFlags != -1) {
    d->MiscFlags = UINT(miscFlags);
  } else if (changed) {
    d->MiscFlags = access == 0 ? D3D11_RESOURCE_MISC_SHARED : 0;
  }
}

D3D11_USAGE UsageForAccess(UINT access) {
  if (access & D3D11_CPU_ACCESS_READ) return D3D11_USAGE_STAGING;
  if (access == D3D11_CPU_ACCESS_WRITE) return D3D11_USAGE_DYNAMIC;
  return D3D11_USAGE_DEFAULT;
}

void LabelCopy(ID3D11Texture2D* from, ID3D11Texture2D* to) {
  const INT label = PrivateDataIntGet(from, "PixelFormat", -1);
  if (label != -1) PrivateDataIntSet(to, "PixelFormat", &label);
}

}  // namespace

HRESULT DX_TextureClone(ID3D11Texture2D* source, ID3D11Texture2D** out, int copyMode, UINT cpuAccess,
                        DXGI_FORMAT format, int bindFlags, int miscFlags, int usage, INT width, INT height) {
  if (out) *out = nullptr;
  if (!source || !out) return E_INVALIDARG;
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  const HRESULT got = D3D11DeviceGet(source, &device, &context);
  if (FAILED(got)) return got;
  D3D11_TEXTURE2D_DESC d;
  source->GetDesc(&d);
  const bool changed = d.CPUAccessFlags != cpuAccess;
  if (format != DXGI_FORMAT_UNKNOWN) d.Format = format;
  d.CPUAccessFlags = cpuAccess;
  FlagsForAccess(cpuAccess, changed, bindFlags, miscFlags, &d);
  if (usage != -1) {
    d.Usage = static_cast<D3D11_USAGE>(usage);
  } else if (changed) {
    d.Usage = UsageForAccess(cpuAccess);
  }
  if (width > 0) d.Width = UINT(width);
  if (height > 0) d.Height = UINT(height);
  CComPtr<ID3D11Texture2D> clone;
  const HRESULT hr = device->CreateTexture2D(&d, nullptr, &clone);
  if (FAILED(hr)) return hr;
  if (copyMode > 0 || (copyMode < 0 && cpuAccess == D3D11_CPU_ACCESS_READ)) {
    CComQIPtr<ID3D10Multithread> mt{context.p};
    if (mt) mt->Enter();
    context->CopyResource(clone, source);
    if (mt) mt->Leave();
  }
  LabelCopy(source, clone);
  *out = clone.Detach();
  return S_OK;
}

HRESULT DX_TextureClone(ID3D11Texture2D* source, const RECT* rect, ID3D11Texture2D** out, int mipLevels,
                        UINT cpuAccess, int bindFlags, int miscFlags, bool copy) {
  if (out) *out = nullptr;
  if (!source || !out) return E_INVALIDARG;
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  const HRESULT got = D3D11DeviceGet(source, &device, &context);
  if (FAILED(got)) return got;
  D3D11_TEXTURE2D_DESC src;
  source->GetDesc(&src);
  D3D11_TEXTURE2D_DESC d = src;
  const bool valid = rect && rect->left < rect->right && rect->top < rect->bottom;
  if (valid) d.Width = UINT(rect->right - rect->left), d.Height = UINT(rect->bottom - rect->top);
  const bool changed = d.CPUAccessFlags != cpuAccess;
  d.CPUAccessFlags = cpuAccess;
  d.Usage = UsageForAccess(cpuAccess);
  FlagsForAccess(cpuAccess, changed, bindFlags, miscFlags, &d);
  if (cpuAccess == 0 && mipLevels >= 0) {
    d.MipLevels = UINT(mipLevels);
    if (mipLevels != 1) {
      d.MiscFlags |= D3D11_RESOURCE_MISC_GENERATE_MIPS;
      d.BindFlags |= D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    }
  }
  CComPtr<ID3D11Texture2D> clone;
  const HRESULT hr = device->CreateTexture2D(&d, nullptr, &clone);
  if (FAILED(hr)) return hr;
  if (copy) {
    CComQIPtr<ID3D10Multithread> mt{context.p};
    if (mt) mt->Enter();
    const bool whole = (!valid || (rect->left == 0 && rect->top == 0 && d.Width == src.Width &&
                                   d.Height == src.Height)) &&
                       d.MipLevels == src.MipLevels;
    if (whole) {
      context->CopyResource(clone, source);
    } else {
      const D3D11_BOX box = valid ? D3D11_BOX{UINT(rect->left), UINT(rect->top), 0, UINT(rect->right),
                                              UINT(rect->bottom), 1}
                                  : D3D11_BOX{0, 0, 0, src.Width, src.Height, 1};
      context->CopySubresourceRegion(clone, 0, 0, 0, 0, source, 0, &box);
    }
    if (mt) mt->Leave();
  }
  LabelCopy(source, clone);
  *out = clone.Detach();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Execution marks
// ---------------------------------------------------------------------------
namespace {

CComPtr<ID3D11Texture2D> MarkTarget(IUnknown* object, int field) {
  CComPtr<ID3D11Texture2D> texture;
  if (!object) return texture;
  if (CComQIPtr<IKXFrameGPU> gpu{object}) {
    CComBSTR hints(u"dx11texture=true");
    for (int f : field < 0 ? std::initializer_list<int>{1, 0} : std::initializer_list<int>{field}) {
      CComPtr<IUnknown> t;
      if (SUCCEEDED(gpu->KXVideoGetTexture(f, &t, hints)) && t) {
        DX11TextureDescGet(t, &texture);
        if (texture) break;
      }
    }
    return texture;
  }
  DX11TextureDescGet(object, &texture);
  return texture;
}

}  // namespace

HRESULT DX11TextureMarkExecution(IUnknown* object, int field) {
  CComPtr<ID3D11Texture2D> texture = MarkTarget(object, field);
  if (!texture) return E_INVALIDARG;
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  if (FAILED(D3D11DeviceGet(texture, &device, &context)) || !context) return E_INVALIDARG;
  CComPtr<ID3D11Query> query;
  PrivateDataObjectGet(texture, "_query_", __uuidof(ID3D11Query), reinterpret_cast<void**>(&query));
  const bool fresh = !query;
  if (fresh) {
    const D3D11_QUERY_DESC qd{D3D11_QUERY_EVENT, 0};
    if (FAILED(device->CreateQuery(&qd, &query)) || !query) return E_OUTOFMEMORY;
  }
  context->End(query);
  if (fresh) PrivateDataObjectSet(texture, "_query_", query);
  return S_OK;
}

HRESULT DX_WaitExecution(IUnknown* object, LONGLONG timeout) {
  CComPtr<ID3D11Texture2D> texture;
  DX11TextureDescGet(object, &texture);
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  if (!texture || FAILED(D3D11DeviceGet(texture, &device, &context)) || !context) return E_INVALIDARG;
  CComPtr<ID3D11Query> query;
  if (FAILED(PrivateDataObjectGet(texture, "_query_", __uuidof(ID3D11Query), reinterpret_cast<void**>(&query))) ||
      !query) {
    return S_FALSE;
  }
  if (timeout < 0) timeout = 50'000'000;
  // The framework clock: the performance counter, in 100-ns units here.
  const LONGLONG frequency = caldre::runtime::detail::PerfCounterFrequency();
  const LONGLONG start = caldre::runtime::detail::PerfCounterNow();
  bool done = false;
  for (;;) {
    BOOL data = FALSE;
    const HRESULT hr = context->GetData(query, &data, sizeof data, 0);
    if (hr == DXGI_ERROR_DEVICE_REMOVED) break;
    if (hr == S_OK && data) {
      done = true;
      break;
    }
    const LONGLONG elapsed = (caldre::runtime::detail::PerfCounterNow() - start) * 10'000'000 / frequency;
    if (elapsed > timeout) break;
    Sleep(1);
  }
  if (!done) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  PrivateDataObjectSet(texture, "_query_", nullptr);
  return S_OK;
}

}  // namespace render::dx11
