// The Direct3D 11 passes and their pieces.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include <atlbase.h>
#include <d3d11sw.h>
#include <d3dcompiler.h>

#include "object/propsutil.h"
#include "render/dx11processor.h"
#include "render/dx11shaders.h"
#include "runtime/frameaccess.h"

namespace render::dx11 {
namespace {

CComPtr<ID3D11Texture2D> TextureOf(IUnknown* object) {
  CComPtr<ID3D11Texture2D> t;
  DX11TextureDescGet(object, &t);
  return t;
}

struct QuadVertex {
  float x, y, z, u, v;
  UINT index;
};
static_assert(sizeof(QuadVertex) == 24);

// clang-format off
constexpr QuadVertex kStandardQuad[6] = {
  {-1, -1, 0, 0, 1, 0}, {-1, 1, 0, 0, 0, 0}, {1, -1, 0, 1, 1, 0},
  {1, -1, 0, 1, 1, 0},  {-1, 1, 0, 0, 0, 0}, {1, 1, 0, 1, 0, 0},
};
constexpr QuadVertex kCubeFront[12] = {
  {-1, -1, 0, 0, 1, 0}, {-1, 1, 0, 0, 0, 0}, {1, -1, 0, 1, 1, 0},
  {1, -1, 0, 1, 1, 0},  {-1, 1, 0, 0, 0, 0}, {1, 1, 0, 1, 0, 0},
  {1, -1, 0, 0, 1, 0},  {1, 1, 0, 0, 0, 0},  {1, -1, 1, 1, 1, 0},
  {1, -1, 1, 1, 1, 0},  {1, 1, 0, 0, 0, 0},  {1, 1, 1, 1, 0, 0},
};
// clang-format on

void CropQuad(float l, float t, float r, float b, QuadVertex out[6]) {
  std::copy(kStandardQuad, kStandardQuad + 6, out);
  const float us[6] = {l, l, r, r, l, r}, vs[6] = {b, t, b, b, t, t};
  for (int i = 0; i < 6; ++i) out[i].u = us[i], out[i].v = vs[i];
}

// A buffer kept by name in a store (the runtime object's without one).
HRESULT StoredBuffer(ID3D11Device* device, IUnknown* store, const OLECHAR* name, const void* data, UINT size,
                     ID3D11Buffer** out) {
  *out = nullptr;
  CComPtr<IUnknown> held;
  StoreObjectGet(store, name, &held);
  if (CComQIPtr<ID3D11Buffer> buffer{held.p}) {
    CComPtr<ID3D11Device> owner;
    buffer->GetDevice(&owner);
    if (owner.p == device) {
      *out = buffer.Detach();
      return S_OK;
    }
  }
  const HRESULT hr = DX11BufferCreate(device, out, D3D11_BIND_VERTEX_BUFFER, 0, data, size);
  if (SUCCEEDED(hr)) StoreObjectSet(store, name, *out);
  return hr;
}

HRESULT BindVertices(ID3D11DeviceContext* context, ID3D11Buffer* buffer) {
  const UINT stride = sizeof(QuadVertex), offset = 0;
  context->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  return S_OK;
}

// The neutral VS_ROTATE values: no turn, scale 1, unit sizes.
constexpr float kNeutralVS[8] = {0, 0, 0, 1.0f, 1.0f, 1.0f, 0, 0};

}  // namespace

HRESULT DX11BlendSet(IUnknown* object, bool enable) {
  CComPtr<ID3D11DeviceContext> context;
  ID3D11Device* device = D3D11DeviceFind(object, &context);
  if (!device || !context) return E_INVALIDARG;
  if (!enable) {
    context->OMSetBlendState(nullptr, nullptr, 0xffffffff);
    return S_OK;
  }
  D3D11_BLEND_DESC d{};
  d.RenderTarget[0] = {TRUE,
                       D3D11_BLEND_ONE,
                       D3D11_BLEND_INV_SRC_ALPHA,
                       D3D11_BLEND_OP_ADD,
                       D3D11_BLEND_ONE,
                       D3D11_BLEND_INV_SRC_ALPHA,
                       D3D11_BLEND_OP_ADD,
                       D3D11_COLOR_WRITE_ENABLE_ALL};
  CComPtr<ID3D11BlendState> state;
  const HRESULT hr = device->CreateBlendState(&d, &state);
  if (FAILED(hr)) return hr;
  context->OMSetBlendState(state, nullptr, 0xffffffff);
  return S_OK;
}

HRESULT HLSLCompile(const std::string& source, int kind, D3D_FEATURE_LEVEL level, ID3DBlob** out) {
  if (out) *out = nullptr;
  if (source.empty()) return E_INVALIDARG;
  const char* entry;
  std::string profile;
  switch (kind) {
    case 0: entry = "PS", profile = "ps_"; break;
    case 1: entry = "VS", profile = "vs_"; break;
    case 5: entry = "CS_Main", profile = "cs_"; break;
    default: return E_NOTIMPL;
  }
  switch (level) {
    case D3D_FEATURE_LEVEL_10_0: profile += "4_0"; break;
    case D3D_FEATURE_LEVEL_10_1: profile += "4_1"; break;
    case D3D_FEATURE_LEVEL_11_0:
    case D3D_FEATURE_LEVEL_11_1: profile += "5_0"; break;
    default: profile += "2_0"; break;
  }
  CComPtr<ID3DBlob> errors;
  return D3DCompile(source.data(), source.size(), nullptr, nullptr, nullptr, entry, profile.c_str(), 0, 0, out,
                    &errors);
}

HRESULT PixelShader_Create(ID3D11Device* device, const std::string& source, ID3D11PixelShader** out) {
  if (out) *out = nullptr;
  if (!device || !out) return E_INVALIDARG;
  CComPtr<ID3DBlob> code;
  const HRESULT hr = HLSLCompile(source, 0, device->GetFeatureLevel(), &code);
  if (FAILED(hr)) return hr;
  if (!code) return E_FAIL;
  return device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out);
}

std::u16string PixelShaderKey(ID3D11Device* device, const std::string& source) {
  // The whole address: two devices whose addresses share their low half are
  // two devices.
  char head[32];
  std::snprintf(head, sizeof head, "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(device)));
  std::u16string key(head, head + std::strlen(head));
  key.append(source.begin(), source.end());
  return key;
}

HRESULT PixelShaderGet(ID3D11DeviceContext* context, const std::string& source, IUnknown* store,
                       ID3D11PixelShader** out) {
  if (out) *out = nullptr;
  if (source.empty() || !out) return E_INVALIDARG;
  CComPtr<ID3D11Device> device;
  if (context) context->GetDevice(&device);
  if (!device) return E_UNEXPECTED;
  const std::u16string key = PixelShaderKey(device, source);
  CComPtr<IUnknown> held;
  StoreObjectGet(store, key.c_str(), &held);
  if (CComQIPtr<ID3D11PixelShader> shader{held.p}) {
    *out = shader.Detach();
    return S_OK;
  }
  CComPtr<ID3D11PixelShader> shader;
  const HRESULT hr = PixelShader_Create(device, source, &shader);
  if (FAILED(hr)) return hr;
  StoreObjectSet(store, key.c_str(), shader);
  *out = shader.Detach();
  return S_OK;
}

HRESULT DX11BufferCreate(ID3D11Device* device, ID3D11Buffer** out, UINT bindFlags, UINT cpuAccess, const void* data,
                         UINT size) {
  if (out) *out = nullptr;
  if (!device || !out) return E_INVALIDARG;
  std::vector<uint8_t> padded;
  if ((bindFlags & D3D11_BIND_CONSTANT_BUFFER) && size % 16) {
    padded.assign((size + 15) / 16 * 16, 0);
    if (data) std::memcpy(padded.data(), data, size);
    data = padded.data();
    size = UINT(padded.size());
  }
  D3D11_BUFFER_DESC d{size,
                      cpuAccess == D3D11_CPU_ACCESS_WRITE  ? D3D11_USAGE_DYNAMIC
                      : cpuAccess == D3D11_CPU_ACCESS_READ ? D3D11_USAGE_STAGING
                                                           : D3D11_USAGE_DEFAULT,
                      bindFlags,
                      cpuAccess,
                      0,
                      0};
  D3D11_SUBRESOURCE_DATA init{data, 0, 0};
  const HRESULT hr = device->CreateBuffer(&d, data ? &init : nullptr, out);
  if (SUCCEEDED(hr) && !*out) return E_UNEXPECTED;
  return hr;
}

HRESULT DX11ConstantBufferCreate(IUnknown* object, const void* data, UINT size, ID3D11Buffer** out) {
  ID3D11Device* device = D3D11DeviceFind(object);
  if (!device) return E_UNEXPECTED;
  return DX11BufferCreate(device, out, D3D11_BIND_CONSTANT_BUFFER, 0, data, size);
}

HRESULT VSConstantsSet(ID3D11DeviceContext* context, const void* data, UINT size) {
  CComPtr<ID3D11Buffer> buffer;
  const HRESULT hr = DX11ConstantBufferCreate(context, data, size, &buffer);
  if (FAILED(hr)) return hr;
  context->VSSetConstantBuffers(0, 1, &buffer.p);
  return S_OK;
}

HRESULT DX11QuadBufferCreate(ID3D11Device* device, ID3D11Buffer** out) {
  return DX11BufferCreate(device, out, D3D11_BIND_VERTEX_BUFFER, 0, kStandardQuad, sizeof kStandardQuad);
}

HRESULT VSRotateSet(ID3D11DeviceContext* context) {
  if (!context) return E_INVALIDARG;
  CComPtr<ID3D11Device> device;
  context->GetDevice(&device);
  if (!device) return E_UNEXPECTED;
  CComPtr<ID3D11InputLayout> layout;
  CComPtr<ID3D11VertexShader> shader;
  context->IAGetInputLayout(&layout);
  context->VSGetShader(&shader, nullptr, nullptr);
  if (layout && shader) return S_FALSE;
  CComPtr<ID3DBlob> code;
  HRESULT hr = HLSLCompile(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_VERTEX), 1, device->GetFeatureLevel(), &code);
  if (FAILED(hr)) return hr;
  shader.Release();
  layout.Release();
  hr = device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &shader);
  if (FAILED(hr)) return hr;
  const D3D11_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXINDEX", 0, DXGI_FORMAT_R32_UINT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
  };
  hr = device->CreateInputLayout(elements, 3, code->GetBufferPointer(), code->GetBufferSize(), &layout);
  if (FAILED(hr)) return hr;
  context->IASetInputLayout(layout);
  context->VSSetShader(shader, nullptr, 0);
  return S_OK;
}

HRESULT DX11VertexStageSet(IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect) {
  CComPtr<ID3D11DeviceContext> context;
  ID3D11Device* device = D3D11DeviceFind(destination, &context);
  if (!device || !context) return E_UNEXPECTED;
  const D3D11_TEXTURE2D_DESC dd = DX11TextureDescGet(destination);
  const RECT whole{0, 0, LONG(dd.Width), LONG(dd.Height)};
  const RECT& r = dstRect ? *dstRect : whole;
  ViewportSetFromRect(context, &r);
  CComPtr<ID3D11Buffer> buffer;
  HRESULT hr;
  if (srcRect) {
    const D3D11_TEXTURE2D_DESC sd = DX11TextureDescGet(source);
    const float w = float(std::max(1u, sd.Width)), h = float(std::max(1u, sd.Height));
    QuadVertex quad[6];
    CropQuad(srcRect->left / w, srcRect->top / h, srcRect->right / w, srcRect->bottom / h, quad);
    hr = DX11BufferCreate(device, &buffer, D3D11_BIND_VERTEX_BUFFER, 0, quad, sizeof quad);
  } else {
    hr = StoredBuffer(device, nullptr, u"vert_buf_std", kStandardQuad, sizeof kStandardQuad, &buffer);
  }
  if (FAILED(hr)) return hr;
  BindVertices(context, buffer);
  hr = VSRotateSet(context);
  if (FAILED(hr)) return hr;
  return VSConstantsSet(context, kNeutralVS, sizeof kNeutralVS);
}

HRESULT DX11SamplerCreate(ID3D11Device* device, D3D11_FILTER filter, ID3D11SamplerState** out, UINT anisotropy) {
  if (!device || !out || *out) return E_INVALIDARG;
  D3D11_SAMPLER_DESC d{};
  d.Filter = filter;
  d.AddressU = d.AddressV = d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  d.MaxAnisotropy = anisotropy < 2 ? 1 : std::min(anisotropy, 16u);
  d.ComparisonFunc = D3D11_COMPARISON_NEVER;
  d.BorderColor[3] = 1.0f;
  d.MinLOD = 0;
  d.MaxLOD = D3D11_FLOAT32_MAX;
  return device->CreateSamplerState(&d, out);
}

HRESULT PSSamplerSet(ID3D11DeviceContext* context, D3D11_FILTER filter, UINT anisotropy) {
  CComPtr<ID3D11Device> device;
  if (context) context->GetDevice(&device);
  CComPtr<ID3D11SamplerState> sampler;
  const HRESULT hr = DX11SamplerCreate(device, filter, &sampler, anisotropy);
  if (FAILED(hr)) return hr;
  context->PSSetSamplers(0, 1, &sampler.p);
  return S_OK;
}

HRESULT PSResourcesSet(ID3D11DeviceContext* context, UINT count, IUnknown* const* textures) {
  if (!context) return E_INVALIDARG;
  if (!count || !textures) return S_FALSE;
  std::vector<CComPtr<ID3D11ShaderResourceView>> views;
  for (UINT i = 0; i < count; ++i) {
    CComPtr<ID3D11Texture2D> t = TextureOf(textures[i]);
    if (!textures[i]) {
      views.emplace_back();
      continue;
    }
    CComPtr<ID3D11Device> device;
    if (t) t->GetDevice(&device);
    if (!device) return E_INVALIDARG;
    D3D11_TEXTURE2D_DESC d;
    t->GetDesc(&d);
    std::vector<DXGI_FORMAT> formats;
    if (d.Format == DXGI_FORMAT_YUY2) formats = {DXGI_FORMAT_R8G8B8A8_UNORM};
    else if (d.Format == DXGI_FORMAT_NV12) formats = {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM};
    else formats = {d.Format};
    for (DXGI_FORMAT f : formats) {
      D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
      vd.Format = f;
      vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
      vd.Texture2D.MostDetailedMip = 0;
      vd.Texture2D.MipLevels = d.MipLevels;
      CComPtr<ID3D11ShaderResourceView> view;
      if (FAILED(device->CreateShaderResourceView(t, &vd, &view)) || !view) return E_INVALIDARG;
      if (d.MipLevels != 1) context->GenerateMips(view);
      views.push_back(view);
    }
  }
  if (views.empty()) return E_INVALIDARG;
  std::vector<ID3D11ShaderResourceView*> raw;
  for (auto& v : views) raw.push_back(v.p);
  context->PSSetShaderResources(0, UINT(raw.size()), raw.data());
  return S_OK;
}

HRESULT DX11RenderTargetSet(IUnknown* texture, const FLOAT* clear) {
  CComPtr<ID3D11DeviceContext> context;
  CComPtr<ID3D11Texture2D> t = TextureOf(texture);
  ID3D11Device* device = D3D11DeviceFind(t, &context);
  if (!device || !context) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC d;
  t->GetDesc(&d);
  D3D11_RENDER_TARGET_VIEW_DESC vd{};
  vd.Format = d.Format == DXGI_FORMAT_YUY2   ? DXGI_FORMAT_R8G8B8A8_UNORM
              : d.Format == DXGI_FORMAT_NV12 ? DXGI_FORMAT_R8_UNORM
                                             : d.Format;
  vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
  CComPtr<ID3D11RenderTargetView> view;
  const HRESULT hr = device->CreateRenderTargetView(t, &vd, &view);
  if (FAILED(hr)) return hr;
  if (clear) context->ClearRenderTargetView(view, clear);
  context->OMSetRenderTargets(1, &view.p, nullptr);
  return S_OK;
}

HRESULT DX11TextureClear(IUnknown* texture, const FLOAT colour[4]) {
  CComPtr<ID3D11DeviceContext> context;
  if (!D3D11DeviceFind(TextureOf(texture), &context) || !context) return E_UNEXPECTED;
  const HRESULT hr = DX11RenderTargetSet(texture, colour);
  ID3D11RenderTargetView* none = nullptr;
  context->OMSetRenderTargets(1, &none, nullptr);
  return hr;
}

HRESULT PixelShaderPass(UINT count, IUnknown* const* sources, IUnknown* destination, const std::string& source,
                        const void* constants, UINT size, int filter, UINT anisotropy, IUnknown* store,
                        const FLOAT* clear) {
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  if (FAILED(D3D11DeviceGet(destination, &device, &context)) || !context) return E_UNEXPECTED;
  CComPtr<ID3D11PixelShader> shader;
  HRESULT hr = PixelShaderGet(context, source, store, &shader);
  if (FAILED(hr)) return hr;
  CComPtr<ID3D11Buffer> buffer;
  if (constants && size) {
    hr = DX11BufferCreate(device, &buffer, D3D11_BIND_CONSTANT_BUFFER, 0, constants, size);
    if (FAILED(hr)) return hr;
  }
  if (filter != -1) {
    hr = PSSamplerSet(context, static_cast<D3D11_FILTER>(filter), anisotropy);
    if (FAILED(hr)) return hr;
  }
  context->PSSetShader(shader, nullptr, 0);
  context->PSSetConstantBuffers(0, 1, &buffer.p);
  hr = PSResourcesSet(context, count, sources);
  if (SUCCEEDED(hr)) hr = DX11RenderTargetSet(destination, clear);
  if (SUCCEEDED(hr)) {
    context->Draw(6, 0);
    DX11TextureMarkExecution(destination, -1);
    hr = S_OK;
  }
  // Unbind what the pass bound.
  ID3D11Buffer* noBuffer = nullptr;
  ID3D11ShaderResourceView* noViews[4] = {};
  ID3D11RenderTargetView* noTarget = nullptr;
  ID3D11SamplerState* noSampler = nullptr;
  context->PSSetConstantBuffers(0, 1, &noBuffer);
  context->PSSetShaderResources(0, std::min<UINT>(4, std::max<UINT>(count * 2, 1)), noViews);
  context->OMSetRenderTargets(1, &noTarget, nullptr);
  context->PSSetShader(nullptr, nullptr, 0);
  context->PSSetSamplers(0, 1, &noSampler);
  return hr;
}

// ---------------------------------------------------------------------------
// The two shaders of the frame pipeline
// ---------------------------------------------------------------------------
std::string CopyScaleSource(bool flip, UINT flags, bool matrix) {
  const bool fields = flags & kCopyFields;
  std::string s = D3D11SwShaderPiece(D3D11SW_PIECE_COPY_HEADER);
  if (flip || fields || matrix) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_CONSTANTS);
  s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_ENTRY);
  if (flip) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_FLIP);
  s += D3D11SwShaderPiece(fields ? D3D11SW_PIECE_COPY_FIELDS : D3D11SW_PIECE_COPY_SAMPLE);
  if (matrix) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_MATRIX);
  if (flags & kCopySwapRB) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_SWAP_RB);
  if (flags & kCopyPremultiply) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_PREMULTIPLY);
  if (flags & kCopyUnpremultiply) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_UNPREMULTIPLY);
  s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_RETURN);
  return s;
}

namespace {

LONG RoundAway(double v) { return LONG(v < 0 ? v - 0.5 : v + 0.5); }

// Normalises both rectangles, clips the source to its texture and cuts the
// destination in proportion; false when either ends up empty.
bool PassRects(ID3D11Texture2D* src, ID3D11Texture2D* dst, const RECT* srcIn, const RECT* dstIn, RECT* s, RECT* d,
               int* flips) {
  D3D11_TEXTURE2D_DESC sd, dd;
  src->GetDesc(&sd);
  dst->GetDesc(&dd);
  const int sf = RectNormalizeTo(s, srcIn, sd.Width, sd.Height);
  RECT given = dstIn ? *dstIn : RECT{};
  // An empty destination with a source rectangle: the source's size at its origin.
  if (dstIn && (given.right == given.left || given.bottom == given.top) && srcIn &&
      srcIn->right != srcIn->left && srcIn->bottom != srcIn->top) {
    given.right = given.left + (s->right - s->left);
    given.bottom = given.top + (s->bottom - s->top);
  }
  const int df = RectNormalizeTo(d, dstIn ? &given : nullptr, dd.Width, dd.Height);
  *flips = sf ^ df;
  if (s->right <= s->left || s->bottom <= s->top || d->right <= d->left || d->bottom <= d->top) return false;
  const double kx = double(d->right - d->left) / double(s->right - s->left);
  const double ky = double(d->bottom - d->top) / double(s->bottom - s->top);
  if (s->left < 0) d->left += RoundAway(-s->left * kx), s->left = 0;
  if (s->top < 0) d->top += RoundAway(-s->top * ky), s->top = 0;
  if (s->right > LONG(sd.Width)) d->right -= RoundAway((s->right - LONG(sd.Width)) * kx), s->right = LONG(sd.Width);
  if (s->bottom > LONG(sd.Height)) {
    d->bottom -= RoundAway((s->bottom - LONG(sd.Height)) * ky), s->bottom = LONG(sd.Height);
  }
  return s->right > s->left && s->bottom > s->top && d->right > d->left && d->bottom > d->top;
}

class MultithreadGuard {
 public:
  explicit MultithreadGuard(IUnknown* object) {
    CComPtr<ID3D11DeviceContext> context;
    D3D11DeviceFind(object, &context);
    if (context) context->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&mt_));
    if (mt_) mt_->Enter();
  }
  ~MultithreadGuard() {
    if (mt_) mt_->Leave();
  }

 private:
  CComPtr<ID3D10Multithread> mt_;
};

}  // namespace

int CopyScaleMipLevels(LONG srcWidth, LONG srcHeight, LONG dstWidth, LONG dstHeight, int quality) {
  if (quality < 2 || dstWidth <= 0 || dstHeight <= 0) return 1;
  const double f = std::min(double(srcWidth) / dstWidth, double(srcHeight) / dstHeight);
  if (f <= 1.05) return 1;
  int levels = int(1.33 + std::log2(f));
  if (quality >= 3) ++levels;
  return levels;
}

HRESULT _CopyScalePS_RGB(IUnknown* source, IUnknown* destination, const RECT* srcRect, const RECT* dstRect,
                         const FLOAT* matrix, UINT flags, const FLOAT* clear, int quality) {
  CComPtr<ID3D11Texture2D> src = TextureOf(source), dst = TextureOf(destination);
  if (!src || !dst) return E_INVALIDARG;
  RECT s, d;
  int flips = 0;
  if (!PassRects(src, dst, srcRect, dstRect, &s, &d, &flips)) return S_FALSE;
  D3D11_TEXTURE2D_DESC sd;
  src->GetDesc(&sd);
  struct {
    float fHorzFlip, fVertFlip, fHeight, fFieldShift;
    float vec[12];
  } c{};
  c.fHorzFlip = flips & 1 ? 1.0f : 0.0f;
  c.fVertFlip = flips & 2 ? 1.0f : 0.0f;
  c.fHeight = float(s.bottom - s.top);
  c.fFieldShift = flags == kCopyFieldOther ? 0.25f : 0.75f;
  if (matrix) std::copy(matrix, matrix + 12, c.vec);
  static_assert(sizeof c == 64);
  const std::string text = CopyScaleSource(flips != 0, flags, matrix != nullptr);

  // The source the pass samples: a cut with mips when it shrinks much, and
  // a cut of the rectangle when it is mirrored (the mirror turns the whole
  // texture about its middle, so the rectangle must be the whole texture).
  CComPtr<ID3D11Texture2D> sample = src;
  const bool whole = s.left == 0 && s.top == 0 && s.right == LONG(sd.Width) && s.bottom == LONG(sd.Height);
  const int levels = CopyScaleMipLevels(s.right - s.left, s.bottom - s.top, d.right - d.left, d.bottom - d.top, quality);
  MultithreadGuard guard(dst);
  if (levels > 1 || (flips && !whole)) {
    CComPtr<ID3D11Texture2D> cut;
    const HRESULT hr = DX_TextureClone(src, &s, &cut, levels > 1 ? levels : 1, 0, -1, -1, true);
    if (FAILED(hr)) return hr;
    sample = cut;
    s = RECT{0, 0, s.right - s.left, s.bottom - s.top};
  }
  const int filter = quality >= 1 ? D3D11_FILTER_MIN_MAG_MIP_LINEAR : D3D11_FILTER_MIN_MAG_MIP_POINT;
  DX11BlendSet(dst, false);
  HRESULT hr = DX11VertexStageSet(sample, dst, &s, &d);
  if (FAILED(hr)) return hr;
  IUnknown* sources[1] = {sample.p};
  return PixelShaderPass(1, sources, dst, text, &c, sizeof c, filter, 0, nullptr, clear);
}

HRESULT _Rotate_RGB(bool clockwise, IUnknown* source, IUnknown* destination, const RECT* srcRect,
                    const RECT* dstRect) {
  CComPtr<ID3D11Texture2D> src = TextureOf(source), dst = TextureOf(destination);
  if (!src || !dst) return E_INVALIDARG;
  RECT s, d;
  int flips = 0;
  if (!PassRects(src, dst, srcRect, dstRect, &s, &d, &flips)) return S_FALSE;
  const float c[5] = {clockwise ? 90.0f : -90.0f, float(s.right - s.left), float(s.bottom - s.top),
                      float(d.right - d.left), float(d.bottom - d.top)};
  MultithreadGuard guard(dst);
  DX11BlendSet(dst, false);
  HRESULT hr = DX11VertexStageSet(src, dst, &s, &d);
  if (FAILED(hr)) return hr;
  IUnknown* sources[1] = {src.p};
  return PixelShaderPass(1, sources, dst, D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_PIXEL), c, sizeof c,
                         D3D11_FILTER_MIN_MAG_MIP_LINEAR, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Colour matrices
// ---------------------------------------------------------------------------
namespace {

struct NamedMatrix {
  const char16_t* name;
  float m[12];
};

// clang-format off
const NamedMatrix kMatrices[] = {
  {u"BT2020_BT709", {1.6605f, -0.5876f, -0.0728f, 0, -0.1246f, 1.1329f, -0.0083f, 0, -0.0182f, -0.1006f, 1.1187f, 0}},
  {u"BT709_BT2020", {0.627f, 0.329f, 0.0433f, 0, 0.0691f, 0.92f, 0.0113f, 0, 0.0164f, 0.088f, 0.896f, 0}},
  {u"RGB_YUV_601", {0.257f, 0.504f, 0.098f, 0.0625f, -0.148f, -0.291f, 0.439f, 0.5f, 0.439f, -0.368f, -0.071f, 0.5f}},
  {u"RGB_YUV_709", {0.183f, 0.614f, 0.062f, 0.0625f, -0.101f, -0.338f, 0.439f, 0.5f, 0.439f, -0.399f, -0.04f, 0.5f}},
  {u"RGB_YUV_2020", {0.225613f, 0.582282f, 0.050928f, 0.062745f, -0.119918f, -0.309494f, 0.429412f, 0.5f,
                     0.429412f, -0.394875f, -0.034537f, 0.5f}},
  {u"YUV_RGB_601", {1.164f, 0, 1.596f, -0.87075f, 1.164f, -0.813f, -0.391f, 0.52925f, 1.164f, 2.018f, 0, -1.08175f}},
  {u"YUV_RGB_709", {1.164f, 0, 1.793f, -0.96925f, 1.164f, -0.213f, -0.534f, 0.30075f, 1.164f, 2.115f, 0, -1.13025f}},
  {u"YUV_RGB_2020", {1.164384f, 0, 1.717f, -0.931559f, 1.164384f, -0.191603f, -0.665274f, 0.355379f, 1.164384f,
                     2.190671f, 0, -1.168395f}},
  {u"Full_To_16_235", {0.856305f, 0, 0, 0.0625f, 0, 0.856305f, 0, 0.0625f, 0, 0, 0.856305f, 0.0625f}},
  {u"Full_From_16_235", {1.167808f, 0, 0, -0.072988f, 0, 1.167808f, 0, -0.072988f, 0, 0, 1.167808f, -0.072988f}},
};
// clang-format on

bool SameNoCase(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return i == a.size() && !b[i];
}

}  // namespace

bool RGBTransformMatrixParse(const std::u16string& value, float m[12]) {
  std::fill(m, m + 12, 0.0f);
  for (const NamedMatrix& n : kMatrices) {
    if (SameNoCase(value, n.name)) {
      std::copy(n.m, n.m + 12, m);
      return true;
    }
  }
  // A list of numbers; a list longer than twelve uses its first twelve.
  std::vector<float> v;
  std::string narrow(value.begin(), value.end());
  const char* p = narrow.c_str();
  while (*p) {
    char* end = nullptr;
    const double d = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    v.push_back(float(d));
    p = end;
  }
  const size_t n = v.size();
  if (n == 0) return false;
  if (n == 1) {
    m[0] = m[5] = m[10] = v[0];
  } else if (n == 2) {
    m[0] = m[5] = m[10] = v[0];
    m[3] = m[7] = m[11] = v[1];
  } else if (n <= 6) {
    m[0] = v[0], m[5] = v[1], m[10] = v[2];
    if (n > 3) m[3] = v[3];
    if (n > 4) m[7] = v[4];
    if (n > 5) m[11] = v[5];
  } else {
    for (size_t i = 0; i < std::min<size_t>(n, 12); ++i) m[i] = v[i];
  }
  return true;
}

std::u16string RGBTransformMatrixBuild(IUnknown* frame, IUnknown* owner) {
  if (!frame || FrameGPUTypeGet(frame) == 0) return {};
  const CComBSTR value = ObjectPropGetBstr(owner, u"gpu.rgb_transform_matrix");
  if (!value.m_str) return {};
  float m[12];
  if (!RGBTransformMatrixParse(std::u16string(value.m_str, value.Length()), m)) return {};
  char text[160] = {};
  size_t at = 0;
  for (int i = 0; i < 12 && at < 128; ++i) {
    if (i % 4 == 0) at += size_t(std::snprintf(text + at, sizeof text - at, "\r\n\t"));
    at += size_t(std::snprintf(text + at, sizeof text - at, "%.4f ", double(m[i])));
  }
  text[std::min<size_t>(at, 128)] = 0;
  std::u16string result(text, text + std::strlen(text));
  CComQIPtr<IKXFrame> kx{frame};
  if (!kx) return {};
  CComBSTR name(u"__rgb_transform_matrix_"), stored(result.c_str());
  if (FAILED(kx->KXStrSet(name, stored))) return {};
  return result;
}

// ---------------------------------------------------------------------------
// The composer's quads and viewports
// ---------------------------------------------------------------------------
HRESULT QuadVerticesSet(ID3D11DeviceContext* context, IUnknown* store, const QuadRequest* request) {
  HRESULT hr = VSRotateSet(context);
  if (FAILED(hr)) return hr;
  CComPtr<ID3D11Device> device;
  context->GetDevice(&device);
  CComPtr<ID3D11Buffer> buffer;
  if (!request) {
    hr = StoredBuffer(device, store, u"vert_buf_std", kStandardQuad, sizeof kStandardQuad, &buffer);
  } else if (request->kind == 0) {
    QuadVertex quad[6];
    CropQuad(request->left, request->top, request->right, request->bottom, quad);
    hr = DX11BufferCreate(device, &buffer, D3D11_BIND_VERTEX_BUFFER, 0, quad, sizeof quad);
  } else {
    hr = StoredBuffer(device, store, u"vert_buf_cube_front", kCubeFront, sizeof kCubeFront, &buffer);
  }
  if (FAILED(hr)) return hr;
  return BindVertices(context, buffer);
}

void ViewportSetFromRect(ID3D11DeviceContext* context, const RECT* rect) {
  if (!context || !rect) return;
  const D3D11_VIEWPORT vp{float(rect->left), float(rect->top), float(rect->right - rect->left),
                          float(rect->bottom - rect->top), 0.0f, 1.0f};
  context->RSSetViewports(1, &vp);
}

}  // namespace render::dx11
