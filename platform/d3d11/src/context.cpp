// The immediate context: bindings, maps, copies, clears, mips and queries.
// Every call holds the device's lock (the same lock ID3D10Multithread's
// Enter takes), so callers on several threads are safe either way.
#include <algorithm>

#include "internal.h"
#include "pool.h"

namespace caldre::d3d11 {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

template <class T, class I>
void BindRange(Ref<T>* slots, UINT slotCount, UINT start, UINT count, I* const* items) {
  for (UINT i = 0; i < count && start + i < slotCount; ++i) {
    slots[start + i].Reset(items ? static_cast<T*>(items[i]) : nullptr);
  }
}

// Row bytes of one plane of a subresource in elements of the format.
size_t RowBytes(const FormatInfo& f, UINT width) {
  return static_cast<size_t>((width + f.pixels - 1) / f.pixels) * f.bytes;
}

bool SameShape(const Storage& a, const Storage& b) {
  return a.info->bytes == b.info->bytes && a.info->pixels == b.info->pixels && a.info->planes == b.info->planes;
}

}  // namespace

STDMETHODIMP Context::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, __uuidof(ID3D11DeviceChild)) ||
      IsEqualGUID(iid, __uuidof(ID3D11DeviceContext))) {
    *out = static_cast<ID3D11DeviceContext*>(this);
  } else if (IsEqualGUID(iid, __uuidof(ID3D11VideoContext))) {
    *out = static_cast<ID3D11VideoContext*>(this);
  } else if (IsEqualGUID(iid, __uuidof(ID3D10Multithread))) {
    *out = static_cast<ID3D10Multithread*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// The immediate context's references are the device's.
ULONG STDMETHODCALLTYPE Context::AddRef() { return device_->AddRef(); }
ULONG STDMETHODCALLTYPE Context::Release() { return device_->Release(); }

void STDMETHODCALLTYPE Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_->AddRef();
  *device = device_;
}

void STDMETHODCALLTYPE Context::Enter() { device_->Lock().lock(); }
void STDMETHODCALLTYPE Context::Leave() { device_->Lock().unlock(); }

void STDMETHODCALLTYPE Context::VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  Guard g(device_->Lock());
  BindRange(state_.vsConstants, D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT, start, count, buffers);
}

void STDMETHODCALLTYPE Context::PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  Guard g(device_->Lock());
  BindRange(state_.psConstants, D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT, start, count, buffers);
}

void STDMETHODCALLTYPE Context::PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) {
  Guard g(device_->Lock());
  BindRange(state_.psResources, 16, start, count, views);
}

void STDMETHODCALLTYPE Context::PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) {
  Guard g(device_->Lock());
  for (UINT i = 0; views && i < count; ++i) {
    ID3D11ShaderResourceView* v = start + i < 16 ? state_.psResources[start + i].Get() : nullptr;
    if (v) v->AddRef();
    views[i] = v;
  }
}

void STDMETHODCALLTYPE Context::PSSetShader(ID3D11PixelShader* shader, IUnknown* const*, UINT) {
  Guard g(device_->Lock());
  state_.pixelShader.Reset(shader);
}

void STDMETHODCALLTYPE Context::VSSetShader(ID3D11VertexShader* shader, IUnknown* const*, UINT) {
  Guard g(device_->Lock());
  state_.vertexShader.Reset(shader);
}

void STDMETHODCALLTYPE Context::VSGetShader(ID3D11VertexShader** shader, IUnknown**, UINT* count) {
  Guard g(device_->Lock());
  if (count) *count = 0;
  if (!shader) return;
  *shader = state_.vertexShader.Get();
  if (*shader) (*shader)->AddRef();
}

void STDMETHODCALLTYPE Context::PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) {
  Guard g(device_->Lock());
  BindRange(state_.psSamplers, D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT, start, count, samplers);
}

void STDMETHODCALLTYPE Context::IASetInputLayout(ID3D11InputLayout* layout) {
  Guard g(device_->Lock());
  state_.inputLayout.Reset(layout);
}

void STDMETHODCALLTYPE Context::IAGetInputLayout(ID3D11InputLayout** layout) {
  Guard g(device_->Lock());
  if (!layout) return;
  *layout = state_.inputLayout.Get();
  if (*layout) (*layout)->AddRef();
}

void STDMETHODCALLTYPE Context::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers,
                                                   const UINT* strides, const UINT* offsets) {
  Guard g(device_->Lock());
  if (start != 0 || count == 0) return;  // the vertex stage reads slot 0
  state_.vertexBuffer.Reset(buffers ? buffers[0] : nullptr);
  state_.vertexStride = strides ? strides[0] : 0;
  state_.vertexOffset = offsets ? offsets[0] : 0;
}

void STDMETHODCALLTYPE Context::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
  Guard g(device_->Lock());
  state_.topology = topology;
}

void STDMETHODCALLTYPE Context::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, IUnknown*) {
  Guard g(device_->Lock());
  state_.renderTarget.Reset(count && views ? views[0] : nullptr);
}

void STDMETHODCALLTYPE Context::OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, IUnknown** depth) {
  Guard g(device_->Lock());
  if (depth) *depth = nullptr;
  for (UINT i = 0; views && i < count; ++i) {
    views[i] = i == 0 ? state_.renderTarget.Get() : nullptr;
    if (views[i]) views[i]->AddRef();
  }
}

void STDMETHODCALLTYPE Context::OMSetBlendState(ID3D11BlendState* blend, const FLOAT factor[4], UINT mask) {
  Guard g(device_->Lock());
  state_.blend.Reset(blend);
  for (int i = 0; i < 4; ++i) state_.blendFactor[i] = factor ? factor[i] : 1.0f;
  state_.sampleMask = mask;
}

void STDMETHODCALLTYPE Context::OMGetBlendState(ID3D11BlendState** blend, FLOAT factor[4], UINT* mask) {
  Guard g(device_->Lock());
  if (blend) {
    *blend = state_.blend.Get();
    if (*blend) (*blend)->AddRef();
  }
  if (factor) std::copy(state_.blendFactor, state_.blendFactor + 4, factor);
  if (mask) *mask = state_.sampleMask;
}

void STDMETHODCALLTYPE Context::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
  Guard g(device_->Lock());
  state_.haveViewport = count > 0 && viewports;
  if (state_.haveViewport) state_.viewport = viewports[0];
}

void STDMETHODCALLTYPE Context::RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) {
  Guard g(device_->Lock());
  if (!count) return;
  if (viewports && *count && state_.haveViewport) viewports[0] = state_.viewport;
  *count = state_.haveViewport ? 1 : 0;
}

void STDMETHODCALLTYPE Context::ClearState() {
  PipelineState old;
  {
    Guard g(device_->Lock());
    std::swap(old, state_);
  }
  // The bound objects go outside the lock.
}

void STDMETHODCALLTYPE Context::Draw(UINT count, UINT start) {
  Guard g(device_->Lock());
  if (state_.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) return;
  DrawTriangles(state_, count, start);
}

// ---------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------
STDMETHODIMP Context::Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, UINT,
                          D3D11_MAPPED_SUBRESOURCE* mapped) {
  if (!mapped) return E_INVALIDARG;
  *mapped = D3D11_MAPPED_SUBRESOURCE{};
  Guard g(device_->Lock());
  UINT access = 0;
  D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
  Texture* texture = TextureOf(resource);
  Buffer* buffer = texture ? nullptr : BufferOf(resource);
  if (texture) {
    if (texture->Owner() != device_ || sub >= texture->Store()->subs.size()) return E_INVALIDARG;
    access = texture->Desc().CPUAccessFlags;
    usage = texture->Desc().Usage;
  } else if (buffer) {
    if (buffer->Owner() != device_ || sub != 0) return E_INVALIDARG;
    access = buffer->desc_.CPUAccessFlags;
    usage = buffer->desc_.Usage;
  } else {
    return E_INVALIDARG;
  }
  const bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  const bool write = type != D3D11_MAP_READ;
  if (type < D3D11_MAP_READ || type > D3D11_MAP_WRITE_NO_OVERWRITE) return E_INVALIDARG;
  if ((read && !(access & D3D11_CPU_ACCESS_READ)) || (write && !(access & D3D11_CPU_ACCESS_WRITE))) {
    return E_INVALIDARG;
  }
  if (usage == D3D11_USAGE_DYNAMIC && type != D3D11_MAP_WRITE_DISCARD && type != D3D11_MAP_WRITE_NO_OVERWRITE) {
    return E_INVALIDARG;
  }
  if (texture) {
    const Subresource& s = texture->Store()->subs[sub];
    mapped->pData = texture->Store()->Data(sub);
    mapped->RowPitch = s.pitch;
    mapped->DepthPitch = static_cast<UINT>(s.bytes);
  } else {
    mapped->pData = buffer->bytes.data();
    mapped->RowPitch = mapped->DepthPitch = buffer->desc_.ByteWidth;
  }
  return S_OK;
}

void STDMETHODCALLTYPE Context::Unmap(ID3D11Resource*, UINT) {}

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------
void STDMETHODCALLTYPE Context::CopyResource(ID3D11Resource* dstResource, ID3D11Resource* srcResource) {
  Guard g(device_->Lock());
  Texture* dst = TextureOf(dstResource);
  Texture* src = TextureOf(srcResource);
  if (dst && src) {
    if (dst == src || dst->Owner() != device_ || src->Owner() != device_) return;
    const Storage& d = *dst->Store();
    const Storage& s = *src->Store();
    if (&d == &s) return;
    if (!SameShape(d, s) || d.desc.Width != s.desc.Width || d.desc.Height != s.desc.Height ||
        d.desc.MipLevels != s.desc.MipLevels) {
      return;  // not copyable: nothing happens, as on the real device
    }
    // The same description gives the same layout: one copy of the block.
    std::memcpy(d.block, s.block, d.blockBytes);
    return;
  }
  Buffer* db = BufferOf(dstResource);
  Buffer* sb = BufferOf(srcResource);
  if (db && sb && db != sb && db->bytes.size() == sb->bytes.size()) {
    std::memcpy(db->bytes.data(), sb->bytes.data(), db->bytes.size());
  }
}

void STDMETHODCALLTYPE Context::CopySubresourceRegion(ID3D11Resource* dstResource, UINT dstSub, UINT x, UINT y, UINT,
                                                      ID3D11Resource* srcResource, UINT srcSub, const D3D11_BOX* box) {
  Guard g(device_->Lock());
  Texture* dst = TextureOf(dstResource);
  Texture* src = TextureOf(srcResource);
  if (!dst || !src || dst->Owner() != device_ || src->Owner() != device_) return;
  const Storage& d = *dst->Store();
  const Storage& s = *src->Store();
  if (dstSub >= d.subs.size() || srcSub >= s.subs.size() || !SameShape(d, s)) return;
  const Subresource& ds = d.subs[dstSub];
  const Subresource& ss = s.subs[srcSub];
  UINT left = 0, top = 0, right = ss.width, bottom = ss.height;
  if (box) {
    if (box->front != 0 || box->back != 1) return;
    left = box->left, top = box->top, right = std::min(box->right, ss.width), bottom = std::min(box->bottom, ss.height);
  }
  if (left >= right || top >= bottom || x >= ds.width || y >= ds.height) return;
  UINT w = std::min(right - left, ds.width - x);
  UINT h = std::min(bottom - top, ds.height - y);
  const FormatInfo& f = *s.info;
  // Packed and subsampled formats move in whole pixel pairs and row pairs.
  const UINT xAlign = (f.pixels == 2 || f.planes == 2) ? 2 : 1;
  const UINT yAlign = f.planes == 2 ? 2 : 1;
  if (left % xAlign || x % xAlign || top % yAlign || y % yAlign) return;
  w -= w % xAlign;
  h -= h % yAlign;
  if (!w || !h) return;
  const size_t elem = f.bytes;
  const size_t rowBytes = static_cast<size_t>(w / f.pixels) * elem;
  const uint8_t* sp = s.Data(srcSub) + static_cast<size_t>(top) * ss.pitch + static_cast<size_t>(left / f.pixels) * elem;
  uint8_t* dp = d.Data(dstSub) + static_cast<size_t>(y) * ds.pitch + static_cast<size_t>(x / f.pixels) * elem;
  auto rows = [&](const uint8_t* from, uint8_t* to, UINT count, UINT fromPitch, UINT toPitch) {
    if (from + static_cast<size_t>(count) * fromPitch <= to || to + static_cast<size_t>(count) * toPitch <= from) {
      // Apart: large regions in bands on the pool.
      const int minRows = std::max(1, int((size_t(1) << 20) / std::max<size_t>(rowBytes, 1)));
      ParallelRows(int(count), minRows, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) std::memcpy(to + size_t(r) * toPitch, from + size_t(r) * fromPitch, rowBytes);
      });
    } else {
      for (UINT r = 0; r < count; ++r) std::memmove(to + size_t(r) * toPitch, from + size_t(r) * fromPitch, rowBytes);
    }
  };
  rows(sp, dp, h, ss.pitch, ds.pitch);
  if (f.planes == 2) {
    // The chroma plane: one row of pairs for two rows of pixels.
    const uint8_t* sc = s.Data(srcSub) + static_cast<size_t>(ss.height) * ss.pitch +
                        static_cast<size_t>(top / 2) * ss.pitch + static_cast<size_t>(left) * elem;
    uint8_t* dc = d.Data(dstSub) + static_cast<size_t>(ds.height) * ds.pitch + static_cast<size_t>(y / 2) * ds.pitch +
                  static_cast<size_t>(x) * elem;
    rows(sc, dc, h / 2, ss.pitch, ds.pitch);
  }
}

void STDMETHODCALLTYPE Context::UpdateSubresource(ID3D11Resource* dstResource, UINT sub, const D3D11_BOX* box,
                                                  const void* data, UINT rowPitch, UINT) {
  if (!data) return;
  Guard g(device_->Lock());
  if (Buffer* b = BufferOf(dstResource)) {
    if (b->Owner() != device_ || sub != 0) return;
    UINT left = box ? box->left : 0, right = box ? std::min<UINT>(box->right, b->desc_.ByteWidth) : b->desc_.ByteWidth;
    if (left < right) std::memcpy(b->bytes.data() + left, data, right - left);
    return;
  }
  Texture* t = TextureOf(dstResource);
  if (!t || t->Owner() != device_ || sub >= t->Store()->subs.size()) return;
  const Storage& s = *t->Store();
  const Subresource& ss = s.subs[sub];
  const FormatInfo& f = *s.info;
  UINT left = 0, top = 0, right = ss.width, bottom = ss.height;
  if (box) left = box->left, top = box->top, right = std::min(box->right, ss.width), bottom = std::min(box->bottom, ss.height);
  if (left >= right || top >= bottom || left % f.pixels || (f.planes == 2 && (left % 2 || top % 2))) return;
  const size_t rowBytes = RowBytes(f, right - left);
  const auto* from = static_cast<const uint8_t*>(data);
  uint8_t* to = s.Data(sub) + static_cast<size_t>(top) * ss.pitch + static_cast<size_t>(left / f.pixels) * f.bytes;
  const UINT rows = bottom - top;
  for (UINT r = 0; r < rows; ++r) std::memcpy(to + size_t(r) * ss.pitch, from + size_t(r) * rowPitch, rowBytes);
  if (f.planes == 2) {
    // The caller's chroma rows follow its luma rows at the same pitch.
    uint8_t* chroma = s.Data(sub) + static_cast<size_t>(ss.height) * ss.pitch + static_cast<size_t>(top / 2) * ss.pitch +
                      static_cast<size_t>(left) * f.bytes;
    for (UINT r = 0; r < rows / 2; ++r) {
      std::memcpy(chroma + size_t(r) * ss.pitch, from + size_t(rows + r) * rowPitch, rowBytes);
    }
  }
}

// ---------------------------------------------------------------------------
// Clears and mips
// ---------------------------------------------------------------------------
void STDMETHODCALLTYPE Context::ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) {
  auto* rtv = dynamic_cast<RenderTargetView*>(view);
  if (!rtv || !color) return;
  Guard g(device_->Lock());
  const ViewPlane& p = rtv->plane;
  const int bytes = TexelBytes(p.texel);
  uint8_t texel[8];
  TexelStore(p.texel, color, texel);
  const UINT w = p.Width(0), h = p.Height(0), pitch = p.Pitch(0);
  uint8_t* base = p.Data(0);
  // One row is filled texel by texel, the others copy it.
  for (UINT x = 0; x < w; ++x) std::memcpy(base + size_t(x) * bytes, texel, bytes);
  for (UINT y = 1; y < h; ++y) std::memcpy(base + size_t(y) * pitch, base, size_t(w) * bytes);
}

namespace {

// One level of a 2 x 2 box, each channel rounded to nearest.
void MipLevel(const ViewPlane& p, UINT level) {
  const UINT sw = p.Width(level - 1), sh = p.Height(level - 1);
  const UINT dw = p.Width(level), dh = p.Height(level);
  const UINT sp = p.Pitch(level - 1), dp = p.Pitch(level);
  const uint8_t* src = p.Data(level - 1);
  uint8_t* dst = p.Data(level);
  const int bytes = TexelBytes(p.texel);
  auto rows = [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const UINT r0 = std::min<UINT>(2 * y, sh - 1), r1 = std::min<UINT>(2 * y + 1, sh - 1);
      const uint8_t* a = src + size_t(r0) * sp;
      const uint8_t* b = src + size_t(r1) * sp;
      uint8_t* out = dst + size_t(y) * dp;
      if ((p.texel == Texel::BGRA8 || p.texel == Texel::BGRX8 || p.texel == Texel::RGBA8) && 2 * dw <= sw) {
        // Whole 2 x 2 boxes of 32-bit texels (an odd last column is the
        // general loop's).
        const uint8_t* __restrict ra = a;
        const uint8_t* __restrict rb = b;
        uint8_t* __restrict o = out;
        for (UINT x = 0; x < dw; ++x) {
          for (int c = 0; c < 4; ++c) {
            o[x * 4 + c] = uint8_t((ra[x * 8 + c] + ra[x * 8 + 4 + c] + rb[x * 8 + c] + rb[x * 8 + 4 + c] + 2) >> 2);
          }
        }
      } else if (p.texel == Texel::BGRA8 || p.texel == Texel::BGRX8 || p.texel == Texel::RGBA8 ||
                 p.texel == Texel::R8 || p.texel == Texel::RG8) {
        for (UINT x = 0; x < dw; ++x) {
          const UINT c0 = std::min<UINT>(2 * x, sw - 1) * bytes, c1 = std::min<UINT>(2 * x + 1, sw - 1) * bytes;
          for (int c = 0; c < bytes; ++c) {
            out[size_t(x) * bytes + c] = static_cast<uint8_t>((a[c0 + c] + a[c1 + c] + b[c0 + c] + b[c1 + c] + 2) >> 2);
          }
        }
      } else {
        // Other layouts through floats, stored rounded to nearest.
        for (UINT x = 0; x < dw; ++x) {
          const UINT c0 = std::min<UINT>(2 * x, sw - 1) * bytes, c1 = std::min<UINT>(2 * x + 1, sw - 1) * bytes;
          float t[4][4], s[4];
          TexelLoad(p.texel, a + c0, t[0]);
          TexelLoad(p.texel, a + c1, t[1]);
          TexelLoad(p.texel, b + c0, t[2]);
          TexelLoad(p.texel, b + c1, t[3]);
          for (int c = 0; c < 4; ++c) s[c] = (t[0][c] + t[1][c] + t[2][c] + t[3][c]) * 0.25f;
          TexelStore(p.texel, s, out + size_t(x) * bytes);
        }
      }
    }
  };
  ParallelRows(int(dh), 64, rows);
}

}  // namespace

void STDMETHODCALLTYPE Context::GenerateMips(ID3D11ShaderResourceView* view) {
  auto* srv = dynamic_cast<ShaderResourceView*>(view);
  if (!srv) return;
  Guard g(device_->Lock());
  const ViewPlane& p = srv->plane;
  if (!(p.texture->Desc().MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS)) return;
  for (UINT level = 1; level < p.mips; ++level) MipLevel(p, level);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------
void STDMETHODCALLTYPE Context::End(ID3D11Asynchronous* async) {
  auto* query = dynamic_cast<Query*>(async);
  if (!query) return;
  Guard g(device_->Lock());
  // The work before the mark is done when the call that queued it returned.
  if (holding_) {
    query->done = false;
    Ref<ID3D11Query> held;
    held.Reset(query);
    held_.push_back(held);
  } else {
    query->done = true;
  }
}

STDMETHODIMP Context::GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT) {
  auto* query = dynamic_cast<Query*>(async);
  if (!query) return E_INVALIDARG;
  if (data && size < sizeof(BOOL)) return E_INVALIDARG;
  if (!query->done.load()) return S_FALSE;
  if (data) {
    const BOOL done = TRUE;
    std::memcpy(data, &done, sizeof done);
  }
  return S_OK;
}

void Context::QueriesHold(bool hold) {
  std::vector<Ref<ID3D11Query>> release;
  {
    Guard g(device_->Lock());
    holding_ = hold;
    if (!hold) {
      for (auto& q : held_) static_cast<Query*>(q.Get())->done = true;
      release.swap(held_);
    }
  }
}

}  // namespace caldre::d3d11
