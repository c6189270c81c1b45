// The formats the device stores, how views read and write their texels,
// and the storage of textures: aligned images, mip chains, planes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal.h"

namespace caldre::d3d11 {
namespace {

// clang-format off
constexpr FormatInfo kFormats[] = {
  {DXGI_FORMAT_B8G8R8A8_UNORM,     4, 1, 1, false, Texel::BGRA8},
  {DXGI_FORMAT_B8G8R8X8_UNORM,     4, 1, 1, false, Texel::BGRX8},
  {DXGI_FORMAT_R8G8B8A8_UNORM,     4, 1, 1, false, Texel::RGBA8},
  {DXGI_FORMAT_R10G10B10A2_UNORM,  4, 1, 1, false, Texel::RGB10A2},
  {DXGI_FORMAT_R8_UNORM,           1, 1, 1, false, Texel::R8},
  {DXGI_FORMAT_R8G8_UNORM,         2, 1, 1, false, Texel::RG8},
  {DXGI_FORMAT_R16_UNORM,          2, 1, 1, false, Texel::R16},
  {DXGI_FORMAT_NV12,               1, 1, 2, true,  Texel::None},
  {DXGI_FORMAT_P010,               2, 1, 2, true,  Texel::None},
  {DXGI_FORMAT_YUY2,               4, 2, 1, true,  Texel::None},
  {DXGI_FORMAT_Y210,               8, 2, 1, true,  Texel::None},
  {DXGI_FORMAT_AYUV,               4, 1, 1, true,  Texel::None},
};
// clang-format on

constexpr size_t kAlign = 64;

size_t AlignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

inline uint8_t Unorm8(float v) {
  v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}
inline uint32_t UnormN(float v, float max) {
  v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  return static_cast<uint32_t>(v * max + 0.5f);
}

}  // namespace

const FormatInfo* FormatFind(DXGI_FORMAT format) {
  for (const FormatInfo& f : kFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

Texel TexelOf(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM: return Texel::BGRA8;
    case DXGI_FORMAT_B8G8R8X8_UNORM: return Texel::BGRX8;
    case DXGI_FORMAT_R8G8B8A8_UNORM: return Texel::RGBA8;
    case DXGI_FORMAT_R10G10B10A2_UNORM: return Texel::RGB10A2;
    case DXGI_FORMAT_R8_UNORM: return Texel::R8;
    case DXGI_FORMAT_R8G8_UNORM: return Texel::RG8;
    case DXGI_FORMAT_R16_UNORM: return Texel::R16;
    case DXGI_FORMAT_R16G16_UNORM: return Texel::RG16;
    case DXGI_FORMAT_R16G16B16A16_UNORM: return Texel::RGBA16;
    default: return Texel::None;
  }
}

int TexelBytes(Texel texel) {
  switch (texel) {
    case Texel::R8: return 1;
    case Texel::RG8:
    case Texel::R16: return 2;
    case Texel::RGBA16: return 8;
    case Texel::None: return 0;
    default: return 4;
  }
}

void TexelLoad(Texel texel, const uint8_t* p, float out[4]) {
  constexpr float k8 = 1.0f / 255.0f;
  constexpr float k16 = 1.0f / 65535.0f;
  switch (texel) {
    case Texel::BGRA8:
      out[0] = p[2] * k8, out[1] = p[1] * k8, out[2] = p[0] * k8, out[3] = p[3] * k8;
      break;
    case Texel::BGRX8:
      out[0] = p[2] * k8, out[1] = p[1] * k8, out[2] = p[0] * k8, out[3] = 1.0f;
      break;
    case Texel::RGBA8:
      out[0] = p[0] * k8, out[1] = p[1] * k8, out[2] = p[2] * k8, out[3] = p[3] * k8;
      break;
    case Texel::RGB10A2: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      out[0] = (v & 0x3FF) / 1023.0f, out[1] = ((v >> 10) & 0x3FF) / 1023.0f;
      out[2] = ((v >> 20) & 0x3FF) / 1023.0f, out[3] = (v >> 30) / 3.0f;
      break;
    }
    case Texel::R8: out[0] = p[0] * k8, out[1] = 0, out[2] = 0, out[3] = 1; break;
    case Texel::RG8: out[0] = p[0] * k8, out[1] = p[1] * k8, out[2] = 0, out[3] = 1; break;
    case Texel::R16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      out[0] = v * k16, out[1] = 0, out[2] = 0, out[3] = 1;
      break;
    }
    case Texel::RG16: {
      uint16_t v[2];
      std::memcpy(v, p, 4);
      out[0] = v[0] * k16, out[1] = v[1] * k16, out[2] = 0, out[3] = 1;
      break;
    }
    case Texel::RGBA16: {
      uint16_t v[4];
      std::memcpy(v, p, 8);
      for (int i = 0; i < 4; ++i) out[i] = v[i] * k16;
      break;
    }
    case Texel::None: out[0] = out[1] = out[2] = out[3] = 0; break;
  }
}

void TexelStore(Texel texel, const float in[4], uint8_t* p) {
  switch (texel) {
    case Texel::BGRA8: p[0] = Unorm8(in[2]), p[1] = Unorm8(in[1]), p[2] = Unorm8(in[0]), p[3] = Unorm8(in[3]); break;
    case Texel::BGRX8: p[0] = Unorm8(in[2]), p[1] = Unorm8(in[1]), p[2] = Unorm8(in[0]), p[3] = 255; break;
    case Texel::RGBA8: p[0] = Unorm8(in[0]), p[1] = Unorm8(in[1]), p[2] = Unorm8(in[2]), p[3] = Unorm8(in[3]); break;
    case Texel::RGB10A2: {
      const uint32_t v = UnormN(in[0], 1023) | UnormN(in[1], 1023) << 10 | UnormN(in[2], 1023) << 20 |
                         UnormN(in[3], 3) << 30;
      std::memcpy(p, &v, 4);
      break;
    }
    case Texel::R8: p[0] = Unorm8(in[0]); break;
    case Texel::RG8: p[0] = Unorm8(in[0]), p[1] = Unorm8(in[1]); break;
    case Texel::R16: {
      const uint16_t v = static_cast<uint16_t>(UnormN(in[0], 65535));
      std::memcpy(p, &v, 2);
      break;
    }
    case Texel::RG16: {
      const uint16_t v[2] = {static_cast<uint16_t>(UnormN(in[0], 65535)), static_cast<uint16_t>(UnormN(in[1], 65535))};
      std::memcpy(p, v, 4);
      break;
    }
    case Texel::RGBA16: {
      uint16_t v[4];
      for (int i = 0; i < 4; ++i) v[i] = static_cast<uint16_t>(UnormN(in[i], 65535));
      std::memcpy(p, v, 8);
      break;
    }
    case Texel::None: break;
  }
}

// Freed blocks are kept for the next texture of the same size (the frame
// path makes and drops textures of a few sizes every frame; fresh memory
// would cost its page faults each time), up to kKeptBytes in all.
namespace {

constexpr size_t kKeptBytes = size_t(512) << 20;

struct BlockPool {
  std::mutex lock;
  std::multimap<size_t, uint8_t*> free;
  size_t kept = 0;
};

BlockPool& Blocks() {
  static BlockPool* pool = new BlockPool;  // outlives every storage
  return *pool;
}

uint8_t* BlockTake(size_t bytes) {
  BlockPool& p = Blocks();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    auto it = p.free.find(bytes);
    if (it != p.free.end()) {
      uint8_t* b = it->second;
      p.free.erase(it);
      p.kept -= bytes;
      return b;
    }
  }
  return static_cast<uint8_t*>(std::aligned_alloc(kAlign, bytes));
}

void BlockGive(uint8_t* block, size_t bytes) {
  BlockPool& p = Blocks();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.kept + bytes <= kKeptBytes) {
      p.free.emplace(bytes, block);
      p.kept += bytes;
      return;
    }
  }
  std::free(block);
}

}  // namespace

Storage::~Storage() {
  if (shared) SharedHandleRemove(shared);
  if (block) BlockGive(block, std::max(blockBytes, kAlign));
}

HRESULT StorageCreate(const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<Storage>* out) {
  auto storage = std::make_shared<Storage>();
  storage->desc = desc;
  storage->info = FormatFind(desc.Format);
  size_t total = 0;
  UINT w = desc.Width, h = desc.Height;
  for (UINT level = 0; level < desc.MipLevels; ++level) {
    const FormatInfo& f = *storage->info;
    Subresource s{};
    s.offset = total;
    s.width = w;
    s.height = h;
    const size_t rowBytes = static_cast<size_t>((w + f.pixels - 1) / f.pixels) * f.bytes;
    s.pitch = static_cast<UINT>(AlignUp(rowBytes));
    s.rows = f.planes == 2 ? h + (h + 1) / 2 : h;
    s.bytes = static_cast<size_t>(s.pitch) * s.rows;
    total += AlignUp(s.bytes);
    storage->subs.push_back(s);
    w = std::max(1u, w / 2);
    h = std::max(1u, h / 2);
  }
  storage->block = BlockTake(std::max<size_t>(total, kAlign));
  if (!storage->block) return E_OUTOFMEMORY;
  storage->blockBytes = total;
  *out = std::move(storage);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Views of planes
// ---------------------------------------------------------------------------
uint8_t* ViewPlane::Data(UINT level) const {
  const Storage& s = *texture->Store();
  const Subresource& sub = s.subs[firstMip + level];
  return s.Data(firstMip + level) + (plane ? static_cast<size_t>(sub.pitch) * sub.height : 0);
}

UINT ViewPlane::Pitch(UINT level) const { return texture->Store()->subs[firstMip + level].pitch; }

UINT ViewPlane::Width(UINT level) const {
  const Storage& s = *texture->Store();
  const UINT w = s.subs[firstMip + level].width;
  // Packed 4:2:2 is seen as one texel per pixel pair, a chroma plane at half width.
  if (s.info->pixels == 2 || plane == 1) return (w + 1) / 2;
  return w;
}

UINT ViewPlane::Height(UINT level) const {
  const UINT h = texture->Store()->subs[firstMip + level].height;
  return plane == 1 ? (h + 1) / 2 : h;
}

HRESULT ViewPlaneMake(Texture* texture, DXGI_FORMAT format, UINT firstMip, UINT mips, bool renderTarget,
                      ViewPlane* out) {
  const Storage& s = *texture->Store();
  const DXGI_FORMAT own = s.desc.Format;
  if (format == DXGI_FORMAT_UNKNOWN) format = own;
  if (firstMip >= s.desc.MipLevels) return E_INVALIDARG;
  if (mips == 0 || mips == UINT(-1) || firstMip + mips > s.desc.MipLevels) mips = s.desc.MipLevels - firstMip;
  ViewPlane v;
  v.texture = texture;
  v.firstMip = firstMip;
  v.mips = renderTarget ? 1 : mips;
  v.texel = TexelOf(format);
  if (v.texel == Texel::None) return E_INVALIDARG;
  switch (own) {
    case DXGI_FORMAT_NV12:
      if (format == DXGI_FORMAT_R8G8_UNORM) v.plane = 1;
      else if (format != DXGI_FORMAT_R8_UNORM) return E_INVALIDARG;
      break;
    case DXGI_FORMAT_P010:
      if (format == DXGI_FORMAT_R16G16_UNORM) v.plane = 1;
      else if (format != DXGI_FORMAT_R16_UNORM) return E_INVALIDARG;
      break;
    case DXGI_FORMAT_YUY2:
    case DXGI_FORMAT_AYUV:
      if (format != DXGI_FORMAT_R8G8B8A8_UNORM) return E_INVALIDARG;
      break;
    case DXGI_FORMAT_Y210:
      if (format != DXGI_FORMAT_R16G16B16A16_UNORM) return E_INVALIDARG;
      break;
    default:
      // A view of a plain texture reads its texels as they are stored: the
      // same size of texel (BGRA read as BGRX, as RGBA of the same bytes).
      if (TexelBytes(v.texel) != TexelBytes(TexelOf(own))) return E_INVALIDARG;
      break;
  }
  *out = v;
  return S_OK;
}

}  // namespace caldre::d3d11
