// The software device's objects: the device with its immediate context and
// video interfaces, resources over shared storage, views, states, shaders,
// queries, and the format table they read.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <d3d11.h>
#include <d3d11sw.h>
#include <d3dcompiler.h>

namespace caldre::d3d11 {

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------
// How a texel of a view reads and writes as four floats.
enum class Texel : uint8_t { None, BGRA8, BGRX8, RGBA8, RGB10A2, R8, RG8, R16, RG16, RGBA16 };

struct FormatInfo {
  DXGI_FORMAT format;
  uint8_t bytes;       // bytes of one element (a texel, or a pair of pixels of YUY2 and Y210)
  uint8_t pixels;      // pixels of one element across
  uint8_t planes;      // 2 for NV12 and P010 (chroma at half height)
  bool yuv;
  Texel texel;         // how the whole texture reads as a view of its own format
};

// The storage formats of textures; null for one the device does not store.
const FormatInfo* FormatFind(DXGI_FORMAT format);
// The texel layout of a view format; Texel::None for one that cannot view.
Texel TexelOf(DXGI_FORMAT viewFormat);
int TexelBytes(Texel texel);
void TexelLoad(Texel texel, const uint8_t* p, float out[4]);
void TexelStore(Texel texel, const float in[4], uint8_t* p);

// ---------------------------------------------------------------------------
// Storage: the memory of a texture, shared by every device that opens it.
// ---------------------------------------------------------------------------
struct Subresource {
  size_t offset;  // from the start of the block
  UINT pitch;     // row bytes (64-byte multiple)
  UINT width;     // pixels
  UINT height;    // rows of the first plane
  UINT rows;      // all rows, chroma plane included
  size_t bytes;   // pitch x rows
};

struct Storage {
  D3D11_TEXTURE2D_DESC desc{};
  const FormatInfo* info = nullptr;
  std::vector<Subresource> subs;
  uint8_t* block = nullptr;
  size_t blockBytes = 0;
  HANDLE shared = nullptr;

  ~Storage();
  uint8_t* Data(UINT sub) const { return block + subs[sub].offset; }
};

// Makes the storage of a description (checked by the caller).
HRESULT StorageCreate(const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<Storage>* out);
// The process-wide table of shared handles.
HANDLE SharedHandleAdd(const std::shared_ptr<Storage>& storage);
void SharedHandleRemove(HANDLE handle);
std::shared_ptr<Storage> SharedHandleFind(HANDLE handle);
UINT SharedHandleCount();

// ---------------------------------------------------------------------------
// COM plumbing
// ---------------------------------------------------------------------------
class Device;

// Private data of a device child or of the device: byte blocks and
// interfaces by GUID (an interface is held with a reference).
class PrivateData {
 public:
  ~PrivateData();
  HRESULT Get(REFGUID guid, UINT* size, void* data);
  HRESULT Set(REFGUID guid, UINT size, const void* data);
  HRESULT SetInterface(REFGUID guid, const IUnknown* unknown);

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    IUnknown* unknown = nullptr;
  };
  void Drop(Entry& entry);
  std::mutex lock_;
  std::map<GUID, Entry, bool (*)(const GUID&, const GUID&)> entries_{[](const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }};
};

// The common part of every device child: its reference count, the device it
// keeps alive, its private data.
template <class Base>
class Child : public Base {
 public:
  explicit Child(Device* device);
  virtual ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
  STDMETHODIMP GetPrivateData(REFGUID guid, UINT* size, void* data) override { return private_.Get(guid, size, data); }
  STDMETHODIMP SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    return private_.Set(guid, size, data);
  }
  STDMETHODIMP SetPrivateDataInterface(REFGUID guid, const IUnknown* unknown) override {
    return private_.SetInterface(guid, unknown);
  }
  Device* Owner() const { return device_; }

 protected:
  // Answers IUnknown and ID3D11DeviceChild; the classes add their own.
  bool QueryChild(REFIID iid, void** out);
  // A view's answer: the child's, ID3D11View and the view's interface.
  HRESULT QueryView(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (QueryChild(iid, out)) return S_OK;
    if (IsEqualGUID(iid, __uuidof(ID3D11View)) || IsEqualGUID(iid, __uuidof(Base))) {
      *out = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  Device* device_;
  std::atomic<ULONG> refs_{1};
  PrivateData private_;
};

// ---------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------
class Texture;

// A texture's DXGI face (its shared handle and usage); it lives inside the
// texture and counts on the texture's references.
class DxgiResource final : public IDXGIResource {
 public:
  explicit DxgiResource(Texture* texture) : texture_(texture) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  STDMETHODIMP SetPrivateData(REFGUID guid, UINT size, const void* data) override;
  STDMETHODIMP SetPrivateDataInterface(REFGUID guid, const IUnknown* unknown) override;
  STDMETHODIMP GetPrivateData(REFGUID guid, UINT* size, void* data) override;
  STDMETHODIMP GetParent(REFIID iid, void** out) override;
  STDMETHODIMP GetDevice(REFIID iid, void** out) override;
  STDMETHODIMP GetSharedHandle(HANDLE* handle) override;
  STDMETHODIMP GetUsage(DXGI_USAGE* usage) override;
  STDMETHODIMP SetEvictionPriority(UINT) override { return S_OK; }
  STDMETHODIMP GetEvictionPriority(UINT* priority) override;

 private:
  Texture* texture_;
};

class Texture final : public Child<ID3D11Texture2D> {
 public:
  Texture(Device* device, std::shared_ptr<Storage> storage);

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dimension) override {
    if (dimension) *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void STDMETHODCALLTYPE SetEvictionPriority(UINT priority) override { eviction_ = priority; }
  UINT STDMETHODCALLTYPE GetEvictionPriority() override { return eviction_; }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = storage_->desc;
  }

  const std::shared_ptr<Storage>& Store() const { return storage_; }
  const D3D11_TEXTURE2D_DESC& Desc() const { return storage_->desc; }

 private:
  friend class DxgiResource;
  std::shared_ptr<Storage> storage_;
  DxgiResource dxgi_{this};
  UINT eviction_ = 0;
};

class Buffer final : public Child<ID3D11Buffer> {
 public:
  Buffer(Device* device, const D3D11_BUFFER_DESC& desc);
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dimension) override {
    if (dimension) *dimension = D3D11_RESOURCE_DIMENSION_BUFFER;
  }
  void STDMETHODCALLTYPE SetEvictionPriority(UINT) override {}
  UINT STDMETHODCALLTYPE GetEvictionPriority() override { return 0; }
  void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* desc) override {
    if (desc) *desc = desc_;
  }

  D3D11_BUFFER_DESC desc_;
  std::vector<uint8_t> bytes;
};

// The texture a resource pointer of this implementation is, or null.
Texture* TextureOf(ID3D11Resource* resource);
Texture* TextureOf(ID3D11Texture2D* texture);
Buffer* BufferOf(ID3D11Resource* resource);

// What a shader-resource or render-target view sees: one plane of one
// texture's mip range, read as texels of one layout.
struct ViewPlane {
  Texture* texture = nullptr;  // referenced by the view
  Texel texel = Texel::None;
  UINT plane = 0;              // 1: the chroma plane of NV12 or P010
  UINT firstMip = 0;
  UINT mips = 1;
  // Level l of the view: address, pitch and size in texels.
  uint8_t* Data(UINT level) const;
  UINT Pitch(UINT level) const;
  UINT Width(UINT level) const;
  UINT Height(UINT level) const;
};

// Builds the plane a view of `format` sees of a texture (a YUV texture is
// viewed through its planes or as packed texels); E_INVALIDARG when the
// format cannot view it.
HRESULT ViewPlaneMake(Texture* texture, DXGI_FORMAT format, UINT firstMip, UINT mips, bool renderTarget,
                      ViewPlane* out);

// A view of a plane of a texture: shader-resource or render-target view
// (they differ only by their interface and description).
template <class I, class D>
class PlaneView final : public Child<I> {
 public:
  PlaneView(Device* device, const D& desc, const ViewPlane& p) : Child<I>(device), desc_(desc), plane(p) {
    plane.texture->AddRef();
  }
  ~PlaneView() override { plane.texture->Release(); }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return this->QueryView(iid, out); }
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override {
    if (!resource) return;
    plane.texture->AddRef();
    *resource = plane.texture;
  }
  void STDMETHODCALLTYPE GetDesc(D* desc) override {
    if (desc) *desc = desc_;
  }
  D desc_;
  ViewPlane plane;
};
using ShaderResourceView = PlaneView<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
using RenderTargetView = PlaneView<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;

class SamplerState final : public Child<ID3D11SamplerState> {
 public:
  SamplerState(Device* device, const D3D11_SAMPLER_DESC& desc) : Child(device), desc_(desc) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  D3D11_SAMPLER_DESC desc_;
};

class BlendState final : public Child<ID3D11BlendState> {
 public:
  BlendState(Device* device, const D3D11_BLEND_DESC& desc) : Child(device), desc_(desc) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  D3D11_BLEND_DESC desc_;
};

// ---------------------------------------------------------------------------
// Shaders: compiled code names a kernel and its feature bits.
// ---------------------------------------------------------------------------
enum class Kernel : uint32_t { CopyPixel = 1, RotatePixel = 2, RotateVertex = 3 };
enum CopyFeature : uint32_t {
  kCopyConstants = 1 << 0,
  kCopyFlip = 1 << 1,
  kCopyFields = 1 << 2,
  kCopyMatrix = 1 << 3,
  kCopySwapRB = 1 << 4,
  kCopyPremultiply = 1 << 5,
  kCopyUnpremultiply = 1 << 6,
};

struct Bytecode {
  uint32_t magic;  // kBytecodeMagic
  Kernel kernel;
  uint32_t features;
  uint32_t reserved;
};
constexpr uint32_t kBytecodeMagic = 0x31575343;  // "CSW1"
// The kernel of compiled code, or false for bytes that are none.
bool BytecodeRead(const void* code, SIZE_T size, Bytecode* out);

class PixelShader final : public Child<ID3D11PixelShader> {
 public:
  PixelShader(Device* device, const Bytecode& code) : Child(device), code_(code) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  Bytecode code_;
};

class VertexShader final : public Child<ID3D11VertexShader> {
 public:
  VertexShader(Device* device, const Bytecode& code) : Child(device), code_(code) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  Bytecode code_;
};

// Where the vertex stage finds a vertex's position, texture coordinate and
// texture index (offsets within slot 0's vertices; -1 when absent).
class InputLayout final : public Child<ID3D11InputLayout> {
 public:
  InputLayout(Device* device) : Child(device) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  int position = -1;
  int texcoord = -1;
  int index = -1;
};

class Query final : public Child<ID3D11Query> {
 public:
  Query(Device* device, const D3D11_QUERY_DESC& desc) : Child(device), desc_(desc) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  UINT STDMETHODCALLTYPE GetDataSize() override { return sizeof(BOOL); }
  void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  D3D11_QUERY_DESC desc_;
  std::atomic<bool> done{false};
};

// ---------------------------------------------------------------------------
// The pipeline state of the immediate context.
// ---------------------------------------------------------------------------
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ref& operator=(const Ref& other) {
    Reset(other.p_);
    return *this;
  }
  ~Ref() { Reset(nullptr); }
  void Reset(T* p) {
    if (p) p->AddRef();
    if (p_) p_->Release();
    p_ = p;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct PipelineState {
  Ref<ID3D11Buffer> vsConstants[D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT];
  Ref<ID3D11Buffer> psConstants[D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT];
  Ref<ID3D11ShaderResourceView> psResources[16];
  Ref<ID3D11SamplerState> psSamplers[D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT];
  Ref<ID3D11PixelShader> pixelShader;
  Ref<ID3D11VertexShader> vertexShader;
  Ref<ID3D11InputLayout> inputLayout;
  Ref<ID3D11Buffer> vertexBuffer;
  UINT vertexStride = 0;
  UINT vertexOffset = 0;
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  Ref<ID3D11RenderTargetView> renderTarget;
  Ref<ID3D11BlendState> blend;
  FLOAT blendFactor[4] = {1, 1, 1, 1};
  UINT sampleMask = 0xffffffff;
  bool haveViewport = false;
  D3D11_VIEWPORT viewport{};
};

// Draws triangle lists of the bound state (draw.cpp).
void DrawTriangles(const PipelineState& state, UINT count, UINT start);

// ---------------------------------------------------------------------------
// The video processor's state (video.cpp).
// ---------------------------------------------------------------------------
struct StreamState {
  D3D11_VIDEO_FRAME_FORMAT frameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE colorSpace{};
  BOOL sourceEnabled = FALSE;
  RECT source{};
  BOOL destEnabled = FALSE;
  RECT dest{};
  BOOL alphaEnabled = FALSE;
  FLOAT alpha = 1.0f;
  BOOL autoProcessing = TRUE;
  BOOL filterEnabled[8] = {};
  int filterLevel[8] = {};
};

class VideoProcessorEnumerator;
class VideoProcessor;

HRESULT VideoBlt(VideoProcessor* processor, ID3D11VideoProcessorOutputView* output,
                 const D3D11_VIDEO_PROCESSOR_STREAM& stream);

// ---------------------------------------------------------------------------
// The device and its immediate context.
// ---------------------------------------------------------------------------
class Context final : public ID3D11DeviceContext, public ID3D11VideoContext, public ID3D10Multithread {
 public:
  explicit Context(Device* device) : device_(device) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
  STDMETHODIMP GetPrivateData(REFGUID guid, UINT* size, void* data) override { return private_.Get(guid, size, data); }
  STDMETHODIMP SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    return private_.Set(guid, size, data);
  }
  STDMETHODIMP SetPrivateDataInterface(REFGUID guid, const IUnknown* unknown) override {
    return private_.SetInterface(guid, unknown);
  }

  // ID3D11DeviceContext
  void STDMETHODCALLTYPE VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override;
  void STDMETHODCALLTYPE PSSetShaderResources(UINT start, UINT count,
                                              ID3D11ShaderResourceView* const* views) override;
  void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* shader, IUnknown* const*, UINT) override;
  void STDMETHODCALLTYPE PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) override;
  void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* shader, IUnknown* const*, UINT) override;
  void STDMETHODCALLTYPE Draw(UINT count, UINT start) override;
  STDMETHODIMP Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, UINT flags,
                   D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT sub) override;
  void STDMETHODCALLTYPE PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override;
  void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* layout) override;
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers,
                                            const UINT* strides, const UINT* offsets) override;
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override;
  void STDMETHODCALLTYPE Begin(ID3D11Asynchronous*) override {}
  void STDMETHODCALLTYPE End(ID3D11Asynchronous* async) override;
  STDMETHODIMP GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT flags) override;
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                            IUnknown* depth) override;
  void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT mask) override;
  void STDMETHODCALLTYPE RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override;
  void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* dst, UINT dstSub, UINT x, UINT y, UINT z,
                                               ID3D11Resource* src, UINT srcSub, const D3D11_BOX* box) override;
  void STDMETHODCALLTYPE CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override;
  void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* dst, UINT sub, const D3D11_BOX* box, const void* data,
                                           UINT rowPitch, UINT depthPitch) override;
  void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) override;
  void STDMETHODCALLTYPE GenerateMips(ID3D11ShaderResourceView* view) override;
  void STDMETHODCALLTYPE PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) override;
  void STDMETHODCALLTYPE VSGetShader(ID3D11VertexShader** shader, IUnknown**, UINT* count) override;
  void STDMETHODCALLTYPE IAGetInputLayout(ID3D11InputLayout** layout) override;
  void STDMETHODCALLTYPE OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, IUnknown** depth) override;
  void STDMETHODCALLTYPE OMGetBlendState(ID3D11BlendState** state, FLOAT factor[4], UINT* mask) override;
  void STDMETHODCALLTYPE RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) override;
  void STDMETHODCALLTYPE ClearState() override;
  void STDMETHODCALLTYPE Flush() override {}
  D3D11_DEVICE_CONTEXT_TYPE STDMETHODCALLTYPE GetType() override { return D3D11_DEVICE_CONTEXT_IMMEDIATE; }

  // ID3D11VideoContext
  void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* p, BOOL enable,
                                                           const RECT* rect) override;
  void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* p, BOOL ycbcr,
                                                                const D3D11_VIDEO_COLOR* color) override;
  void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* p,
                                                           const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputTargetRect(ID3D11VideoProcessor* p, BOOL* enabled,
                                                           RECT* rect) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputBackgroundColor(ID3D11VideoProcessor* p, BOOL* ycbcr,
                                                                D3D11_VIDEO_COLOR* color) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* p,
                                                           D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputAlphaFillMode(ID3D11VideoProcessor* p,
                                                              D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE* mode,
                                                              UINT* stream) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputConstriction(ID3D11VideoProcessor* p, BOOL* enabled,
                                                             SIZE* size) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* p, UINT stream,
                                                            D3D11_VIDEO_FRAME_FORMAT format) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* p, UINT stream,
                                                           const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* p, UINT stream, BOOL enable,
                                                           const RECT* rect) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* p, UINT stream, BOOL enable,
                                                         const RECT* rect) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* p, UINT stream, BOOL enable,
                                                      FLOAT alpha) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamFilter(ID3D11VideoProcessor* p, UINT stream,
                                                       D3D11_VIDEO_PROCESSOR_FILTER filter, BOOL enable,
                                                       int level) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* p, UINT stream,
                                                                   BOOL enable) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamFrameFormat(ID3D11VideoProcessor* p, UINT stream,
                                                            D3D11_VIDEO_FRAME_FORMAT* format) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* p, UINT stream,
                                                           D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* p, UINT stream, BOOL* enabled,
                                                           RECT* rect) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* p, UINT stream, BOOL* enabled,
                                                         RECT* rect) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamAlpha(ID3D11VideoProcessor* p, UINT stream, BOOL* enabled,
                                                      FLOAT* alpha) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamFilter(ID3D11VideoProcessor* p, UINT stream,
                                                       D3D11_VIDEO_PROCESSOR_FILTER filter, BOOL* enabled,
                                                       int* level) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputStreamRate(ID3D11VideoProcessor* p, BOOL* repeat,
                                                           DXGI_RATIONAL* rate) override;
  STDMETHODIMP VideoProcessorBlt(ID3D11VideoProcessor* p, ID3D11VideoProcessorOutputView* view, UINT frame,
                                 UINT count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) override;

  // ID3D10Multithread
  void STDMETHODCALLTYPE Enter() override;
  void STDMETHODCALLTYPE Leave() override;
  BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL on) override { return protected_.exchange(on != FALSE); }
  BOOL STDMETHODCALLTYPE GetMultithreadProtected() override { return protected_.load(); }

  void QueriesHold(bool hold);

 private:
  VideoProcessor* ProcessorOf(ID3D11VideoProcessor* p);
  StreamState* StreamOf(ID3D11VideoProcessor* p, UINT stream);

  Device* device_;
  PipelineState state_;
  std::vector<Ref<ID3D11Query>> held_;  // queries ended while held
  bool holding_ = false;
  std::atomic<bool> protected_{true};
  PrivateData private_;
};

class Device final : public ID3D11Device, public ID3D11VideoDevice, public IDXGIDevice {
 public:
  Device();

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // ID3D11Device
  STDMETHODIMP CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                            ID3D11Buffer** out) override;
  STDMETHODIMP CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                               ID3D11Texture2D** out) override;
  STDMETHODIMP CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                        ID3D11ShaderResourceView** out) override;
  STDMETHODIMP CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                      ID3D11RenderTargetView** out) override;
  STDMETHODIMP CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                 SIZE_T size, ID3D11InputLayout** out) override;
  STDMETHODIMP CreateVertexShader(const void* code, SIZE_T size, ID3D11ClassLinkage* linkage,
                                  ID3D11VertexShader** out) override;
  STDMETHODIMP CreatePixelShader(const void* code, SIZE_T size, ID3D11ClassLinkage* linkage,
                                 ID3D11PixelShader** out) override;
  STDMETHODIMP CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) override;
  STDMETHODIMP CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) override;
  STDMETHODIMP CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** out) override;
  STDMETHODIMP OpenSharedResource(HANDLE handle, REFIID iid, void** out) override;
  STDMETHODIMP CheckFormatSupport(DXGI_FORMAT format, UINT* support) override;
  STDMETHODIMP GetPrivateData(REFGUID guid, UINT* size, void* data) override { return private_.Get(guid, size, data); }
  STDMETHODIMP SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    return private_.Set(guid, size, data);
  }
  STDMETHODIMP SetPrivateDataInterface(REFGUID guid, const IUnknown* unknown) override {
    return private_.SetInterface(guid, unknown);
  }
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_0; }
  UINT STDMETHODCALLTYPE GetCreationFlags() override { return flags_; }
  STDMETHODIMP GetDeviceRemovedReason() override { return S_OK; }
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** out) override;

  // ID3D11VideoDevice
  STDMETHODIMP CreateVideoProcessor(ID3D11VideoProcessorEnumerator* e, UINT rateIndex,
                                    ID3D11VideoProcessor** out) override;
  STDMETHODIMP CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* e,
                                             const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                             ID3D11VideoProcessorInputView** out) override;
  STDMETHODIMP CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* e,
                                              const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                              ID3D11VideoProcessorOutputView** out) override;
  STDMETHODIMP CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                              ID3D11VideoProcessorEnumerator** out) override;

  // IDXGIDevice
  STDMETHODIMP GetParent(REFIID iid, void** out) override;
  STDMETHODIMP GetAdapter(IDXGIAdapter** adapter) override;
  STDMETHODIMP SetGPUThreadPriority(INT priority) override {
    return priority < -7 || priority > 7 ? E_INVALIDARG : S_OK;
  }
  STDMETHODIMP GetGPUThreadPriority(INT* priority) override {
    if (!priority) return E_POINTER;
    *priority = 0;
    return S_OK;
  }

  // Children keep the device object alive without holding a reference of
  // the client's; the immediate context's references are the device's.
  void ChildAdd() { children_.fetch_add(1, std::memory_order_relaxed); }
  void ChildRemove();

  Context& Immediate() { return context_; }
  // The lock of the immediate context (also ID3D10Multithread's).
  std::recursive_mutex& Lock() { return lock_; }
  void SetFlags(UINT flags) { flags_ = flags; }

 private:
  void DestroyIfUnused();

  std::atomic<ULONG> refs_{1};
  std::atomic<ULONG> children_{0};
  std::mutex life_;
  bool dying_ = false;
  std::recursive_mutex lock_;
  Context context_;
  UINT flags_ = 0;
  PrivateData private_;
};

Device* DeviceOf(ID3D11Device* device);

// The one adapter of the process.
IDXGIAdapter* AdapterGet();  // referenced

// ---------------------------------------------------------------------------
// Child templates
// ---------------------------------------------------------------------------
// QueryInterface of a device child answering IUnknown, ID3D11DeviceChild
// and the identifiers listed, as `Iface`.
#define CALDRE_CHILD_QI(Class, Iface, ...)                     \
  STDMETHODIMP Class::QueryInterface(REFIID iid, void** out) { \
    if (!out) return E_POINTER;                                \
    if (QueryChild(iid, out)) return S_OK;                     \
    for (const GUID& g : {__VA_ARGS__}) {                      \
      if (IsEqualGUID(iid, g)) {                               \
        *out = static_cast<Iface*>(this);                      \
        AddRef();                                              \
        return S_OK;                                           \
      }                                                        \
    }                                                          \
    *out = nullptr;                                            \
    return E_NOINTERFACE;                                      \
  }

template <class Base>
Child<Base>::Child(Device* device) : device_(device) {
  device_->ChildAdd();
}

template <class Base>
Child<Base>::~Child() {
  device_->ChildRemove();
}

template <class Base>
void Child<Base>::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_->AddRef();
  *device = device_;
}

template <class Base>
bool Child<Base>::QueryChild(REFIID iid, void** out) {
  if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(ID3D11DeviceChild))) {
    *out = static_cast<ID3D11DeviceChild*>(this);
    AddRef();
    return true;
  }
  return false;
}

}  // namespace caldre::d3d11
