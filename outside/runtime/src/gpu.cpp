#include "gpu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>
#include <d3d11sw.h>

#include "render/dx11texture.h"
#include "runtime/mediaformat.h"

namespace kxrt {
namespace {

using render::dx11::DX11TextureWrap;
using render::dx11::DX11TextureWrapPooled;

// The pool: free textures by device and description. A texture goes back
// when its texture object goes (TextureFree); a few of each kind are kept.
class ATL_NO_VTABLE CTexturePool : public CComObjectRootEx<CComMultiThreadModel>, public IDX11TextureAllocator {
 public:
  BEGIN_COM_MAP(CTexturePool)
  COM_INTERFACE_ENTRY(IDX11TextureAllocator)
  END_COM_MAP()

  static constexpr size_t kKeepPerKind = 4;

  STDMETHODIMP TextureAlloc(ID3D11Device* device, const D3D11_TEXTURE2D_DESC* desc,
                            ID3D11Texture2D** texture) override {
    if (!device || !desc || !texture) return E_INVALIDARG;
    *texture = nullptr;
    const Key key = KeyOf(device, *desc);
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = free_.find(key);
      if (it != free_.end() && !it->second.empty()) {
        *texture = it->second.back().Detach();
        it->second.pop_back();
        return S_OK;
      }
    }
    CComPtr<ID3D11Texture2D> made;
    const HRESULT hr = device->CreateTexture2D(desc, nullptr, &made);
    if (FAILED(hr)) return hr;
    const HRESULT marked = render::dx11::PrivateDataObjectSet(made, "_fqurhaz_gDu8_", GetUnknown());
    if (FAILED(marked)) return marked;
    *texture = made.Detach();
    return S_OK;
  }

  STDMETHODIMP TextureFree(ID3D11Texture2D* texture) override {
    if (!texture) return E_INVALIDARG;
    CComPtr<ID3D11Device> device;
    texture->GetDevice(&device);
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    std::lock_guard<std::mutex> hold(lock_);
    auto& list = free_[KeyOf(device, desc)];
    if (list.size() >= kKeepPerKind) return S_FALSE;
    list.emplace_back(texture);
    return S_OK;
  }

 private:
  using Key = std::pair<uintptr_t, std::vector<uint8_t>>;
  static Key KeyOf(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& d) {
    const auto* b = reinterpret_cast<const uint8_t*>(&d);
    return Key{reinterpret_cast<uintptr_t>(device), std::vector<uint8_t>(b, b + sizeof d)};
  }
  std::mutex lock_;
  std::map<Key, std::vector<CComPtr<ID3D11Texture2D>>> free_;
};

struct Services {
  CComPtr<ID3D11Device> device;
  CComPtr<IDX11TextureAllocator> allocator;
};

Services& Gpu() {
  static Services* services = [] {
    auto* s = new Services;  // lives for the process, as the runtime object does
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                      D3D11_SDK_VERSION, &s->device, nullptr, nullptr);
    CComObject<CTexturePool>* pool = nullptr;
    if (SUCCEEDED(CComObject<CTexturePool>::CreateInstance(&pool))) {
      pool->QueryInterface(__uuidof(IDX11TextureAllocator), reinterpret_cast<void**>(&s->allocator));
    }
    return s;
  }();
  return *services;
}

HRESULT TextureOf(IUnknown* object, CComPtr<ID3D11Texture2D>& texture, CComPtr<IDX11Texture>& wrapped) {
  if (!object) return E_INVALIDARG;
  if (CComQIPtr<IDX11Texture> t{object}) {
    t->DXTextureGet(&texture);
    wrapped = t;
  } else if (CComQIPtr<ID3D11Texture2D> raw{object}) {
    texture = raw;
    DX11TextureWrap(raw, &wrapped);
  }
  return texture ? S_OK : E_INVALIDARG;
}

HRESULT PooledTexture(UINT width, UINT height, DXGI_FORMAT format, CComPtr<IDX11Texture>& out) {
  const D3D11_TEXTURE2D_DESC d{width, height, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT,
                               D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_SHARED};
  CComPtr<ID3D11Texture2D> texture;
  if (!GpuAllocatorGet()) return E_UNEXPECTED;
  const HRESULT hr = Gpu().allocator->TextureAlloc(Gpu().device, &d, &texture);
  if (FAILED(hr)) return hr;
  return DX11TextureWrapPooled(texture, &out);
}

}  // namespace

ID3D11Device* GpuDeviceGet() {
  ID3D11Device* d = Gpu().device;
  if (d) d->AddRef();
  return d;
}

IDX11TextureAllocator* GpuAllocatorGet() {
  IDX11TextureAllocator* a = Gpu().allocator;
  if (a) a->AddRef();
  return a;
}

DXGI_FORMAT GpuFormatFor(uint32_t fcc, UINT* texelPixels, bool* packed) {
  *texelPixels = 1;
  *packed = false;
  switch (fcc) {
    case eKXCC_ARGB32: return DXGI_FORMAT_B8G8R8A8_UNORM;
    case eKXCC_RGB32: return DXGI_FORMAT_B8G8R8X8_UNORM;
    case eKXCC_NV12: return DXGI_FORMAT_NV12;
    case eKXCC_YUY2: return DXGI_FORMAT_YUY2;
    case eKXCC_RGB8: return DXGI_FORMAT_R8_UNORM;
    case eKXCC_UYVY:
    case eKXCC_HDYC:
      *texelPixels = 2;
      *packed = true;
      return DXGI_FORMAT_R8G8B8A8_UNORM;
    default: return DXGI_FORMAT_UNKNOWN;
  }
}

HRESULT GpuFrameFromTexture(const K_AV_PROPS* props, IUnknown* object, FrameRef* out) {
  if (!out) return E_POINTER;
  CComPtr<ID3D11Texture2D> texture;
  CComPtr<IDX11Texture> wrapped;
  HRESULT hr = TextureOf(object, texture, wrapped);
  if (FAILED(hr)) return hr;
  D3D11_MAPPED_SUBRESOURCE memory{};
  hr = D3D11SwTextureMemory(texture, 0, &memory);
  if (FAILED(hr)) return hr;
  K_AV_PROPS p = props ? *props : K_AV_PROPS{};
  const K_VID_PROPS own = render::dx11::DX11TextureVidProps(texture, false);
  K_VID_PROPS& v = p.vidProps;
  v.fccType = own.fccType;
  v.nWidth = own.nWidth;
  v.nHeight = own.nHeight;
  v.nRowBytes = INT32(memory.RowPitch);
  v.eGPUFlags = own.eGPUFlags;
  v.eVideoFormat = static_cast<eKVideoFormat>(0);
  VidPropsComplete(&v, false);
  BlockRef block = MemPool::Wrap(static_cast<uint8_t*>(memory.pData), memory.DepthPitch, wrapped);
  if (!block) return E_OUTOFMEMORY;
  return Frame::CreateOver(&p, std::move(block), static_cast<uint8_t*>(memory.pData), memory.DepthPitch, out);
}

HRESULT GpuFrameFromFields(const K_AV_PROPS* props, IUnknown* first, IUnknown* second, FrameRef* out) {
  if (!out || !props) return E_POINTER;
  CComPtr<ID3D11Texture2D> fields[2];
  CComPtr<IDX11Texture> wrapped[2];
  HRESULT hr = TextureOf(first, fields[0], wrapped[0]);
  if (FAILED(hr)) return hr;
  if (second) {
    hr = TextureOf(second, fields[1], wrapped[1]);
    if (FAILED(hr)) return hr;
  } else {
    fields[1] = fields[0];  // one picture for both fields
  }
  D3D11_TEXTURE2D_DESC d0, d1;
  fields[0]->GetDesc(&d0);
  fields[1]->GetDesc(&d1);
  if (d0.Format != d1.Format || d0.Width != d1.Width || d0.Height != d1.Height) return E_INVALIDARG;
  if (d0.Format == DXGI_FORMAT_NV12 && d0.Height % 2) return E_INVALIDARG;
  // Fields of half the frame's height are interleaved; fields of its full
  // height (two painted views) give the lines of their own field.
  const INT32 wanted = props->vidProps.nHeight < 0 ? -props->vidProps.nHeight : props->vidProps.nHeight;
  const bool halves = wanted == INT32(d0.Height) * 2;
  const UINT height = halves ? d0.Height * 2 : d0.Height;
  CComPtr<IDX11Texture> woven;
  hr = PooledTexture(d0.Width, height, d0.Format, woven);
  if (FAILED(hr)) return hr;
  CComPtr<ID3D11Texture2D> target;
  woven->DXTextureGet(&target);
  const INT label = render::dx11::PrivateDataIntGet(fields[0], "PixelFormat", -1);
  if (label != -1) render::dx11::PrivateDataIntSet(target, "PixelFormat", &label);
  D3D11_MAPPED_SUBRESOURCE t{}, f[2]{};
  D3D11SwTextureMemory(target, 0, &t);
  D3D11SwTextureMemory(fields[0], 0, &f[0]);
  D3D11SwTextureMemory(fields[1], 0, &f[1]);
  const bool secondFirst = props->vidProps.eInterlace == 2;
  const size_t rowBytes = std::min(t.RowPitch, f[0].RowPitch);
  auto* dst = static_cast<uint8_t*>(t.pData);
  // Row r of the frame (of a plane of `rows` rows starting at `at` rows):
  // field k's row, k the field whose lines it is.
  auto plane = [&](UINT rows, UINT dstAt, UINT srcAt) {
    for (UINT r = 0; r < rows; ++r) {
      const int k = ((r % 2 == 0) != secondFirst) ? 0 : 1;
      const UINT from = halves ? r / 2 : r;
      std::memcpy(dst + size_t(dstAt + r) * t.RowPitch,
                  static_cast<const uint8_t*>(f[k].pData) + size_t(srcAt + from) * f[k].RowPitch, rowBytes);
    }
  };
  plane(height, 0, 0);
  if (d0.Format == DXGI_FORMAT_NV12) plane(height / 2, height, d0.Height);
  return GpuFrameFromTexture(props, woven, out);
}

HRESULT GpuFrameUpload(Frame* frame) {
  if (!frame) return E_POINTER;
  K_AV_PROPS p{};
  INT samples = 0;
  frame->AVPropsGet(&p, &samples);
  K_VID_PROPS v = p.vidProps;
  if (v.eGPUFlags != 0) return S_FALSE;
  UINT texelPixels = 1;
  bool packed = false;
  const DXGI_FORMAT format = GpuFormatFor(v.fccType, &texelPixels, &packed);
  const INT32 h = v.nHeight < 0 ? -v.nHeight : v.nHeight;
  if (format == DXGI_FORMAT_UNKNOWN || v.nWidth <= 0 || h <= 0 || v.nWidth % INT32(texelPixels)) return E_INVALIDARG;
  CComPtr<IDX11Texture> texture;
  HRESULT hr = PooledTexture(UINT(v.nWidth) / texelPixels, UINT(h), format, texture);
  if (FAILED(hr)) return hr;
  CComPtr<ID3D11Texture2D> raw;
  texture->DXTextureGet(&raw);
  if (packed) {
    const INT label = INT(v.fccType);
    render::dx11::PrivateDataIntSet(raw, "PixelFormat", &label);
  }
  D3D11_MAPPED_SUBRESOURCE memory{};
  hr = D3D11SwTextureMemory(raw, 0, &memory);
  if (FAILED(hr)) return hr;
  K_VID_PROPS nv = v;
  nv.nRowBytes = INT32(memory.RowPitch);
  if (FccIsRGB(v.fccType, false)) nv.nHeight = -h;  // textures are top-down
  nv.eGPUFlags = static_cast<eGPUTextureFormat>(format);
  BlockRef block = MemPool::Wrap(static_cast<uint8_t*>(memory.pData), memory.DepthPitch, texture);
  if (!block) return E_OUTOFMEMORY;
  return frame->VideoMove(std::move(block), static_cast<uint8_t*>(memory.pData), memory.DepthPitch, nv);
}

HRESULT GpuFrameTexture(Frame* frame, int field, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!frame || field > 0) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  CComPtr<IUnknown> owner;
  owner.p = frame->VideoOwner();
  CComQIPtr<IDX11Texture> texture{owner.p};
  if (!texture) return HRESULT_FROM_WIN32(ERROR_EMPTY);
  *out = texture.Detach();
  return S_OK;
}

}  // namespace kxrt
