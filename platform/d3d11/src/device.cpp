// The software device: creation, the one adapter, resources, views, states,
// shaders, queries, shared handles and private data.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal.h"
#include "pool.h"

namespace caldre::d3d11 {

// ---------------------------------------------------------------------------
// Private data
// ---------------------------------------------------------------------------
PrivateData::~PrivateData() {
  for (auto& [guid, entry] : entries_) Drop(entry);
}

void PrivateData::Drop(Entry& entry) {
  if (entry.unknown) entry.unknown->Release();
  entry.unknown = nullptr;
}

HRESULT PrivateData::Get(REFGUID guid, UINT* size, void* data) {
  if (!size) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(guid);
  if (it == entries_.end()) {
    *size = 0;
    return DXGI_ERROR_NOT_FOUND;
  }
  const Entry& e = it->second;
  const UINT needed = e.unknown ? UINT(sizeof(IUnknown*)) : UINT(e.bytes.size());
  if (!data) {
    *size = needed;
    return S_OK;
  }
  if (*size < needed) {
    *size = needed;
    return DXGI_ERROR_MORE_DATA;
  }
  if (e.unknown) {
    e.unknown->AddRef();
    std::memcpy(data, &e.unknown, sizeof(IUnknown*));
  } else if (needed) {
    std::memcpy(data, e.bytes.data(), needed);
  }
  *size = needed;
  return S_OK;
}

HRESULT PrivateData::Set(REFGUID guid, UINT size, const void* data) {
  if (size && !data) return E_INVALIDARG;
  Entry old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(guid);
    if (it != entries_.end()) {
      old = std::move(it->second);
      entries_.erase(it);
    }
    if (data) {
      Entry& e = entries_[guid];
      e.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
  }
  Drop(old);  // outside the lock: the object may reach back
  return S_OK;
}

HRESULT PrivateData::SetInterface(REFGUID guid, const IUnknown* unknown) {
  IUnknown* held = const_cast<IUnknown*>(unknown);
  if (held) held->AddRef();
  Entry old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(guid);
    if (it != entries_.end()) {
      old = std::move(it->second);
      entries_.erase(it);
    }
    if (held) entries_[guid].unknown = held;
  }
  Drop(old);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Shared handles
// ---------------------------------------------------------------------------
namespace {

struct SharedTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::weak_ptr<Storage>> entries;
  uintptr_t next = 0x40000002;  // even, never a win32 handle value of this process' kernel table
};

SharedTable& Shared() {
  static SharedTable* table = new SharedTable;  // outlives every storage
  return *table;
}

}  // namespace

HANDLE SharedHandleAdd(const std::shared_ptr<Storage>& storage) {
  SharedTable& t = Shared();
  std::lock_guard<std::mutex> hold(t.lock);
  const uintptr_t value = t.next;
  t.next += 4;
  t.entries[value] = storage;
  return reinterpret_cast<HANDLE>(value);
}

void SharedHandleRemove(HANDLE handle) {
  SharedTable& t = Shared();
  std::lock_guard<std::mutex> hold(t.lock);
  t.entries.erase(reinterpret_cast<uintptr_t>(handle));
}

std::shared_ptr<Storage> SharedHandleFind(HANDLE handle) {
  SharedTable& t = Shared();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.entries.end() ? nullptr : it->second.lock();
}

UINT SharedHandleCount() {
  SharedTable& t = Shared();
  std::lock_guard<std::mutex> hold(t.lock);
  return static_cast<UINT>(t.entries.size());
}

// ---------------------------------------------------------------------------
// The adapter and the factory
// ---------------------------------------------------------------------------
namespace {

class Adapter final : public IDXGIAdapter {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDXGIObject)) ||
        IsEqualGUID(iid, __uuidof(IDXGIAdapter))) {
      *out = static_cast<IDXGIAdapter*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The adapter lives for the process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  STDMETHODIMP SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    return private_.Set(guid, size, data);
  }
  STDMETHODIMP SetPrivateDataInterface(REFGUID guid, const IUnknown* unknown) override {
    return private_.SetInterface(guid, unknown);
  }
  STDMETHODIMP GetPrivateData(REFGUID guid, UINT* size, void* data) override { return private_.Get(guid, size, data); }
  STDMETHODIMP GetParent(REFIID iid, void** out) override { return CreateDXGIFactory(iid, out); }
  STDMETHODIMP EnumOutputs(UINT, IUnknown** output) override {
    if (output) *output = nullptr;
    return DXGI_ERROR_NOT_FOUND;
  }
  STDMETHODIMP GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = DXGI_ADAPTER_DESC{};
    const char16_t name[] = u"Caldre Software Adapter";
    std::copy(std::begin(name), std::end(name), desc->Description);
    desc->SharedSystemMemory = SIZE_T(1) << 32;
    desc->AdapterLuid.LowPart = 0x0C41D3E1;  // fixed: every device is on this adapter
    desc->AdapterLuid.HighPart = 0;
    return S_OK;
  }
  STDMETHODIMP CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override { return DXGI_ERROR_UNSUPPORTED; }

 private:
  PrivateData private_;
};

class Factory final : public IDXGIFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(IDXGIObject)) ||
        IsEqualGUID(iid, __uuidof(IDXGIFactory))) {
      *out = static_cast<IDXGIFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  STDMETHODIMP SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  STDMETHODIMP SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPrivateData(REFGUID, UINT* size, void*) override {
    if (size) *size = 0;
    return DXGI_ERROR_NOT_FOUND;
  }
  STDMETHODIMP GetParent(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    if (!adapter) return E_INVALIDARG;
    if (index != 0) {
      *adapter = nullptr;
      return DXGI_ERROR_NOT_FOUND;
    }
    *adapter = AdapterGet();
    return S_OK;
  }
};

Adapter g_adapter;
Factory g_factory;

}  // namespace

IDXGIAdapter* AdapterGet() { return &g_adapter; }

// ---------------------------------------------------------------------------
// Device children
// ---------------------------------------------------------------------------
CALDRE_CHILD_QI(Buffer, ID3D11Buffer, __uuidof(ID3D11Resource), __uuidof(ID3D11Buffer))
CALDRE_CHILD_QI(SamplerState, ID3D11SamplerState, __uuidof(ID3D11SamplerState))
CALDRE_CHILD_QI(BlendState, ID3D11BlendState, __uuidof(ID3D11BlendState))
CALDRE_CHILD_QI(PixelShader, ID3D11PixelShader, __uuidof(ID3D11PixelShader))
CALDRE_CHILD_QI(VertexShader, ID3D11VertexShader, __uuidof(ID3D11VertexShader))
CALDRE_CHILD_QI(InputLayout, ID3D11InputLayout, __uuidof(ID3D11InputLayout))
CALDRE_CHILD_QI(Query, ID3D11Query, __uuidof(ID3D11Asynchronous), __uuidof(ID3D11Query))

Texture::Texture(Device* device, std::shared_ptr<Storage> storage) : Child(device), storage_(std::move(storage)) {}

STDMETHODIMP Texture::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (QueryChild(iid, out)) return S_OK;
  if (IsEqualGUID(iid, __uuidof(ID3D11Resource)) || IsEqualGUID(iid, __uuidof(ID3D11Texture2D))) {
    *out = static_cast<ID3D11Texture2D*>(this);
    AddRef();
    return S_OK;
  }
  if (IsEqualGUID(iid, __uuidof(IDXGIObject)) || IsEqualGUID(iid, __uuidof(IDXGIDeviceSubObject)) ||
      IsEqualGUID(iid, __uuidof(IDXGIResource))) {
    *out = static_cast<IDXGIResource*>(&dxgi_);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP DxgiResource::QueryInterface(REFIID iid, void** out) { return texture_->QueryInterface(iid, out); }
ULONG STDMETHODCALLTYPE DxgiResource::AddRef() { return texture_->AddRef(); }
ULONG STDMETHODCALLTYPE DxgiResource::Release() { return texture_->Release(); }
STDMETHODIMP DxgiResource::SetPrivateData(REFGUID guid, UINT size, const void* data) {
  return texture_->SetPrivateData(guid, size, data);
}
STDMETHODIMP DxgiResource::SetPrivateDataInterface(REFGUID guid, const IUnknown* unknown) {
  return texture_->SetPrivateDataInterface(guid, unknown);
}
STDMETHODIMP DxgiResource::GetPrivateData(REFGUID guid, UINT* size, void* data) {
  return texture_->GetPrivateData(guid, size, data);
}
STDMETHODIMP DxgiResource::GetParent(REFIID iid, void** out) { return GetDevice(iid, out); }
STDMETHODIMP DxgiResource::GetDevice(REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  return texture_->Owner()->QueryInterface(iid, out);
}
STDMETHODIMP DxgiResource::GetSharedHandle(HANDLE* handle) {
  if (!handle) return E_INVALIDARG;
  *handle = texture_->Store()->shared;
  return S_OK;
}
STDMETHODIMP DxgiResource::GetUsage(DXGI_USAGE* usage) {
  if (!usage) return E_INVALIDARG;
  const UINT bind = texture_->Desc().BindFlags;
  *usage = (bind & D3D11_BIND_SHADER_RESOURCE ? DXGI_USAGE_SHADER_INPUT : 0) |
           (bind & D3D11_BIND_RENDER_TARGET ? DXGI_USAGE_RENDER_TARGET_OUTPUT : 0);
  return S_OK;
}
STDMETHODIMP DxgiResource::GetEvictionPriority(UINT* priority) {
  if (!priority) return E_INVALIDARG;
  *priority = texture_->GetEvictionPriority();
  return S_OK;
}

Buffer::Buffer(Device* device, const D3D11_BUFFER_DESC& desc) : Child(device), desc_(desc), bytes(desc.ByteWidth) {}

Texture* TextureOf(ID3D11Resource* resource) {
  if (!resource) return nullptr;
  D3D11_RESOURCE_DIMENSION dim = D3D11_RESOURCE_DIMENSION_UNKNOWN;
  resource->GetType(&dim);
  if (dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D) return nullptr;
  return dynamic_cast<Texture*>(resource);
}

Texture* TextureOf(ID3D11Texture2D* texture) { return texture ? dynamic_cast<Texture*>(texture) : nullptr; }

Buffer* BufferOf(ID3D11Resource* resource) { return resource ? dynamic_cast<Buffer*>(resource) : nullptr; }

// ---------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------
Device::Device() : context_(this) {}

Device* DeviceOf(ID3D11Device* device) { return device ? dynamic_cast<Device*>(device) : nullptr; }

STDMETHODIMP Device::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(ID3D11Device))) {
    *out = static_cast<ID3D11Device*>(this);
  } else if (IsEqualGUID(iid, __uuidof(ID3D11VideoDevice))) {
    *out = static_cast<ID3D11VideoDevice*>(this);
  } else if (IsEqualGUID(iid, __uuidof(IDXGIDevice)) || IsEqualGUID(iid, __uuidof(IDXGIObject))) {
    *out = static_cast<IDXGIDevice*>(this);
  } else if (IsEqualGUID(iid, __uuidof(ID3D10Multithread))) {
    *out = static_cast<ID3D10Multithread*>(&context_);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE Device::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG STDMETHODCALLTYPE Device::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // The client let go: what the context binds goes, then the device goes
    // once its last child has. The device counts as its own child while the
    // bindings go, so that their releases do not delete it under this call.
    ChildAdd();
    context_.ClearState();
    ChildRemove();  // may delete the device: nothing of it is touched after
  }
  return left;
}

void Device::ChildRemove() {
  if (children_.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyIfUnused();
}

void Device::DestroyIfUnused() {
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(life_);
    // Both counts zero and nobody else decided it: a later AddRef can only
    // come from a child, which would have counted itself first.
    if (refs_.load() == 0 && children_.load() == 0 && !dying_) {
      dying_ = true;
      last = true;
    }
  }
  if (last) delete this;
}

void STDMETHODCALLTYPE Device::GetImmediateContext(ID3D11DeviceContext** out) {
  if (!out) return;
  AddRef();
  *out = &context_;
}

STDMETHODIMP Device::GetParent(REFIID iid, void** out) { return g_adapter.QueryInterface(iid, out); }

STDMETHODIMP Device::GetAdapter(IDXGIAdapter** adapter) {
  if (!adapter) return E_INVALIDARG;
  *adapter = AdapterGet();
  return S_OK;
}

STDMETHODIMP Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                  ID3D11Buffer** out) {
  if (!desc || desc->ByteWidth == 0 || desc->ByteWidth > (64u << 20)) return E_INVALIDARG;
  if ((desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && desc->ByteWidth % 16) return E_INVALIDARG;
  if (!out) return S_FALSE;  // a check of the arguments only
  auto* buffer = new Buffer(this, *desc);
  if (data && data->pSysMem) std::memcpy(buffer->bytes.data(), data->pSysMem, desc->ByteWidth);
  *out = buffer;
  return S_OK;
}

STDMETHODIMP Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* in, const D3D11_SUBRESOURCE_DATA* data,
                                     ID3D11Texture2D** out) {
  if (out) *out = nullptr;
  if (!in) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC desc = *in;
  const FormatInfo* info = FormatFind(desc.Format);
  if (!info || desc.Width == 0 || desc.Height == 0 || desc.Width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
      desc.Height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION || desc.ArraySize != 1 || desc.SampleDesc.Count != 1) {
    return E_INVALIDARG;
  }
  if ((info->pixels == 2 || info->planes == 2) && desc.Width % 2) return E_INVALIDARG;
  if (info->planes == 2 && desc.Height % 2) return E_INVALIDARG;
  UINT full = 1;
  for (UINT m = std::max(desc.Width, desc.Height); m > 1; m /= 2) ++full;
  if (desc.MipLevels == 0) desc.MipLevels = full;
  if (desc.MipLevels > full || (info->yuv && desc.MipLevels != 1)) return E_INVALIDARG;
  switch (desc.Usage) {
    case D3D11_USAGE_DEFAULT:
      if (desc.CPUAccessFlags) return E_INVALIDARG;
      break;
    case D3D11_USAGE_IMMUTABLE:
      if (desc.CPUAccessFlags || !data) return E_INVALIDARG;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (desc.CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || desc.MipLevels != 1) return E_INVALIDARG;
      break;
    case D3D11_USAGE_STAGING:
      if (!desc.CPUAccessFlags || desc.BindFlags) return E_INVALIDARG;
      break;
    default: return E_INVALIDARG;
  }
  if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED) && desc.Usage != D3D11_USAGE_DEFAULT) return E_INVALIDARG;
  if ((desc.MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) &&
      (desc.BindFlags & (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET)) !=
          (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET)) {
    return E_INVALIDARG;
  }
  if (!out) return S_FALSE;
  std::shared_ptr<Storage> storage;
  const HRESULT hr = StorageCreate(desc, &storage);
  if (FAILED(hr)) return hr;
  for (UINT level = 0; level < desc.MipLevels; ++level) {
    const Subresource& s = storage->subs[level];
    uint8_t* dst = storage->Data(level);
    const size_t rowBytes = static_cast<size_t>((s.width + info->pixels - 1) / info->pixels) * info->bytes;
    if (data && data[level].pSysMem) {
      const auto* src = static_cast<const uint8_t*>(data[level].pSysMem);
      for (UINT r = 0; r < s.rows; ++r) {
        std::memcpy(dst + static_cast<size_t>(r) * s.pitch, src + static_cast<size_t>(r) * data[level].SysMemPitch,
                    rowBytes);
      }
    } else {
      ParallelRows(int(s.rows), 64, [&](int r0, int r1) {
        std::memset(dst + size_t(r0) * s.pitch, 0, size_t(r1 - r0) * s.pitch);
      });
    }
  }
  if (desc.MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) {
    storage->shared = SharedHandleAdd(storage);
  }
  *out = new Texture(this, std::move(storage));
  return S_OK;
}

STDMETHODIMP Device::OpenSharedResource(HANDLE handle, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  std::shared_ptr<Storage> storage = SharedHandleFind(handle);
  if (!storage) return E_INVALIDARG;
  Texture* texture = new Texture(this, std::move(storage));
  const HRESULT hr = texture->QueryInterface(iid, out);
  texture->Release();
  return hr;
}

// The texture of this device a view of `bind` may be made of, or null.
static Texture* ViewTexture(Device* device, ID3D11Resource* resource, UINT bind) {
  Texture* texture = TextureOf(resource);
  return texture && texture->Owner() == device && (texture->Desc().BindFlags & bind) ? texture : nullptr;
}

STDMETHODIMP Device::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                              ID3D11ShaderResourceView** out) {
  if (out) *out = nullptr;
  Texture* texture = ViewTexture(this, resource, D3D11_BIND_SHADER_RESOURCE);
  if (!texture) return E_INVALIDARG;
  D3D11_SHADER_RESOURCE_VIEW_DESC d{};
  if (desc) {
    if (desc->ViewDimension != D3D11_SRV_DIMENSION_TEXTURE2D) return E_INVALIDARG;
    d = *desc;
  } else {
    d.Format = texture->Desc().Format;
    d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    d.Texture2D.MipLevels = UINT(-1);
  }
  ViewPlane plane;
  const HRESULT hr = ViewPlaneMake(texture, d.Format, d.Texture2D.MostDetailedMip, d.Texture2D.MipLevels, false, &plane);
  if (FAILED(hr)) return hr;
  if (!out) return S_FALSE;
  if (d.Format == DXGI_FORMAT_UNKNOWN) d.Format = texture->Desc().Format;
  d.Texture2D.MipLevels = plane.mips;
  *out = new ShaderResourceView(this, d, plane);
  return S_OK;
}

STDMETHODIMP Device::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                            ID3D11RenderTargetView** out) {
  if (out) *out = nullptr;
  Texture* texture = ViewTexture(this, resource, D3D11_BIND_RENDER_TARGET);
  if (!texture) return E_INVALIDARG;
  D3D11_RENDER_TARGET_VIEW_DESC d{};
  if (desc) {
    if (desc->ViewDimension != D3D11_RTV_DIMENSION_TEXTURE2D) return E_INVALIDARG;
    d = *desc;
  } else {
    d.Format = texture->Desc().Format;
    d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
  }
  ViewPlane plane;
  const HRESULT hr = ViewPlaneMake(texture, d.Format, d.Texture2D.MipSlice, 1, true, &plane);
  if (FAILED(hr)) return hr;
  if (!out) return S_FALSE;
  if (d.Format == DXGI_FORMAT_UNKNOWN) d.Format = texture->Desc().Format;
  *out = new RenderTargetView(this, d, plane);
  return S_OK;
}

STDMETHODIMP Device::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                       SIZE_T size, ID3D11InputLayout** out) {
  if (out) *out = nullptr;
  Bytecode bc;
  if (!elements || !count || !BytecodeRead(code, size, &bc) || bc.kernel != Kernel::RotateVertex) return E_INVALIDARG;
  auto layout = std::make_unique<int[]>(3);
  layout[0] = layout[1] = layout[2] = -1;
  UINT offset = 0;
  for (UINT i = 0; i < count; ++i) {
    const D3D11_INPUT_ELEMENT_DESC& e = elements[i];
    if (!e.SemanticName || e.InputSlot != 0 || e.InputSlotClass != D3D11_INPUT_PER_VERTEX_DATA) return E_INVALIDARG;
    const UINT at = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? offset : e.AlignedByteOffset;
    UINT bytes = 0;
    if (std::strcmp(e.SemanticName, "POSITION") == 0 && e.Format == DXGI_FORMAT_R32G32B32_FLOAT) {
      layout[0] = int(at), bytes = 12;
    } else if (std::strcmp(e.SemanticName, "TEXCOORD") == 0 && e.Format == DXGI_FORMAT_R32G32_FLOAT) {
      layout[1] = int(at), bytes = 8;
    } else if (std::strcmp(e.SemanticName, "TEXINDEX") == 0 && e.Format == DXGI_FORMAT_R32_UINT) {
      layout[2] = int(at), bytes = 4;
    } else {
      return E_INVALIDARG;  // the vertex stage's signature has no such input
    }
    offset = at + bytes;
  }
  if (layout[0] < 0 || layout[1] < 0) return E_INVALIDARG;
  if (!out) return S_FALSE;
  auto* result = new InputLayout(this);
  result->position = layout[0];
  result->texcoord = layout[1];
  result->index = layout[2];
  *out = result;
  return S_OK;
}

STDMETHODIMP Device::CreateVertexShader(const void* code, SIZE_T size, ID3D11ClassLinkage*, ID3D11VertexShader** out) {
  if (out) *out = nullptr;
  Bytecode bc;
  if (!BytecodeRead(code, size, &bc) || bc.kernel != Kernel::RotateVertex) return E_INVALIDARG;
  if (!out) return S_FALSE;
  *out = new VertexShader(this, bc);
  return S_OK;
}

STDMETHODIMP Device::CreatePixelShader(const void* code, SIZE_T size, ID3D11ClassLinkage*, ID3D11PixelShader** out) {
  if (out) *out = nullptr;
  Bytecode bc;
  if (!BytecodeRead(code, size, &bc) || (bc.kernel != Kernel::CopyPixel && bc.kernel != Kernel::RotatePixel)) {
    return E_INVALIDARG;
  }
  if (!out) return S_FALSE;
  *out = new PixelShader(this, bc);
  return S_OK;
}

STDMETHODIMP Device::CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) {
  if (out) *out = nullptr;
  if (!desc) return E_INVALIDARG;
  const auto& rt = desc->RenderTarget[0];
  if (rt.BlendEnable && (rt.SrcBlend < D3D11_BLEND_ZERO || rt.SrcBlend > D3D11_BLEND_INV_BLEND_FACTOR ||
                         rt.DestBlend < D3D11_BLEND_ZERO || rt.DestBlend > D3D11_BLEND_INV_BLEND_FACTOR ||
                         rt.BlendOp < D3D11_BLEND_OP_ADD || rt.BlendOp > D3D11_BLEND_OP_MAX ||
                         rt.BlendOpAlpha < D3D11_BLEND_OP_ADD || rt.BlendOpAlpha > D3D11_BLEND_OP_MAX)) {
    return E_INVALIDARG;
  }
  if (!out) return S_FALSE;
  *out = new BlendState(this, *desc);
  return S_OK;
}

STDMETHODIMP Device::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) {
  if (out) *out = nullptr;
  if (!desc || desc->MaxAnisotropy > 16) return E_INVALIDARG;
  if (!out) return S_FALSE;
  *out = new SamplerState(this, *desc);
  return S_OK;
}

STDMETHODIMP Device::CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** out) {
  if (out) *out = nullptr;
  if (!desc || desc->Query != D3D11_QUERY_EVENT) return E_INVALIDARG;
  if (!out) return S_FALSE;
  *out = new Query(this, *desc);
  return S_OK;
}

STDMETHODIMP Device::CheckFormatSupport(DXGI_FORMAT format, UINT* support) {
  if (!support) return E_INVALIDARG;
  const FormatInfo* info = FormatFind(format);
  if (!info) {
    *support = 0;
    return E_FAIL;
  }
  *support = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_CPU_LOCKABLE |
             D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT | D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT;
  if (!info->yuv) {
    *support |= D3D11_FORMAT_SUPPORT_MIP | D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_SHADER_SAMPLE;
  }
  return S_OK;
}

}  // namespace caldre::d3d11

using namespace caldre::d3d11;

STDAPI CreateDXGIFactory(REFIID riid, void** ppFactory) {
  if (!ppFactory) return E_INVALIDARG;
  return g_factory.QueryInterface(riid, ppFactory);
}

STDAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE, HMODULE, UINT Flags,
                         const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                         ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                         ID3D11DeviceContext** ppImmediateContext) {
  if (ppDevice) *ppDevice = nullptr;
  if (ppImmediateContext) *ppImmediateContext = nullptr;
  if (pAdapter && pAdapter != AdapterGet()) return E_INVALIDARG;
  if (SDKVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  if (pFeatureLevels && FeatureLevels) {
    bool any = false;
    for (UINT i = 0; i < FeatureLevels; ++i) any = any || pFeatureLevels[i] <= D3D_FEATURE_LEVEL_11_0;
    if (!any) return E_INVALIDARG;
  }
  if (pFeatureLevel) *pFeatureLevel = D3D_FEATURE_LEVEL_11_0;
  if (!ppDevice && !ppImmediateContext) return S_FALSE;
  auto* device = new Device();
  device->SetFlags(Flags);
  if (ppImmediateContext) device->GetImmediateContext(ppImmediateContext);
  if (ppDevice) {
    *ppDevice = device;
  } else {
    device->Release();  // the context's reference keeps it
  }
  return S_OK;
}

STDAPI D3D11SwTextureMemory(ID3D11Texture2D* texture, UINT subresource, D3D11_MAPPED_SUBRESOURCE* memory) {
  Texture* t = TextureOf(texture);
  if (!t || !memory || subresource >= t->Store()->subs.size()) return E_INVALIDARG;
  const Subresource& s = t->Store()->subs[subresource];
  memory->pData = t->Store()->Data(subresource);
  memory->RowPitch = s.pitch;
  memory->DepthPitch = static_cast<UINT>(s.bytes);
  return S_OK;
}

STDAPI D3D11SwHoldQueries(ID3D11Device* device, BOOL hold) {
  Device* d = DeviceOf(device);
  if (!d) return E_INVALIDARG;
  d->Immediate().QueriesHold(hold != FALSE);
  return S_OK;
}

STDAPI_(UINT) D3D11SwSharedHandleCount() { return SharedHandleCount(); }
