// Draws triangle lists: the vertex stage (VS_ROTATE), the rasteriser (16.8
// fixed point, top-left rule, back faces culled as the default rasteriser
// state does), the pixel kernels the compiler names, texture sampling with
// mips, the blend stage and UNORM stores rounded to nearest. The rows of
// the target are drawn in bands on the process thread pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "internal.h"
#include "pool.h"

namespace caldre::d3d11 {
namespace {

struct Vertex {
  float x, y;  // pixels
  float u, v;
};

// ---------------------------------------------------------------------------
// Sampling
// ---------------------------------------------------------------------------
struct Sampler {
  const ViewPlane* plane = nullptr;
  bool magLinear = false, minLinear = false, mipLinear = false;
  float bias = 0, minLod = 0, maxLod = 0;
  float lod = 0;  // of the triangle being drawn
  UINT w0 = 1, h0 = 1;
  int bytes = 4;

  void Fetch(UINT level, int x, int y, float out[4]) const {
    const int w = int(plane->Width(level)), h = int(plane->Height(level));
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    TexelLoad(plane->texel, plane->Data(level) + size_t(y) * plane->Pitch(level) + size_t(x) * bytes, out);
  }

  void Level(UINT level, bool linear, float u, float v, float out[4]) const {
    const float w = float(plane->Width(level)), h = float(plane->Height(level));
    if (!linear) {
      Fetch(level, int(std::floor(u * w)), int(std::floor(v * h)), out);
      return;
    }
    const float x = u * w - 0.5f, y = v * h - 0.5f;
    const float xf = std::floor(x), yf = std::floor(y);
    const float fx = x - xf, fy = y - yf;
    const int x0 = int(xf), y0 = int(yf);
    if (fx == 0.0f && fy == 0.0f) {
      Fetch(level, x0, y0, out);
      return;
    }
    float a[4], b[4], c[4], d[4];
    Fetch(level, x0, y0, a);
    Fetch(level, x0 + 1, y0, b);
    Fetch(level, x0, y0 + 1, c);
    Fetch(level, x0 + 1, y0 + 1, d);
    for (int i = 0; i < 4; ++i) {
      const float top = a[i] + (b[i] - a[i]) * fx;
      const float bottom = c[i] + (d[i] - c[i]) * fx;
      out[i] = top + (bottom - top) * fy;
    }
  }

  void Sample(float u, float v, float out[4]) const {
    if (!plane) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    if (!std::isfinite(u) || !std::isfinite(v)) u = v = 0;
    if (lod <= 0.0f || plane->mips == 1) {
      Level(0, lod <= 0.0f ? magLinear : minLinear, u, v, out);
      return;
    }
    const float top = float(plane->mips - 1);
    const float l = std::min(lod, top);
    if (!mipLinear) {
      Level(UINT(std::floor(l + 0.5f)), minLinear, u, v, out);
      return;
    }
    const UINT l0 = UINT(std::floor(l));
    const float f = l - float(l0);
    Level(l0, minLinear, u, v, out);
    if (f > 0.0f && l0 + 1 < plane->mips) {
      float o[4];
      Level(l0 + 1, minLinear, u, v, o);
      for (int i = 0; i < 4; ++i) out[i] += (o[i] - out[i]) * f;
    }
  }
};

// ---------------------------------------------------------------------------
// Pixel kernels
// ---------------------------------------------------------------------------
struct CopyConstants {
  float fHorzFlip, fVertFlip, fHeight, fFieldShift;
  float vecR[4], vecG[4], vecB[4];
};
static_assert(sizeof(CopyConstants) == 64);

struct RotateConstants {
  float fAngle, fWidthSrc, fHeightSrc, fWidthDst, fHeightDst;
};

struct PixelStage {
  Kernel kernel = Kernel::CopyPixel;
  uint32_t features = 0;
  CopyConstants copy{};
  RotateConstants rotate{};
  float cosA = 1, sinA = 0;
  Sampler sampler;

  void Shade(float u, float v, float out[4]) const {
    if (kernel == Kernel::RotatePixel) {
      const float ox = (u - 0.5f) * rotate.fWidthSrc, oy = (v - 0.5f) * rotate.fHeightSrc;
      const float px = (ox * cosA - oy * sinA) / rotate.fWidthDst + 0.5f;
      const float py = (ox * sinA + oy * cosA) / rotate.fHeightDst + 0.5f;
      if (px >= 0.0f && px <= 1.0f && py >= 0.0f && py <= 1.0f) {
        sampler.Sample(px, py, out);
      } else {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
      }
      return;
    }
    float x = u, y = v;
    if (features & kCopyFlip) {
      x = u * (1.0f - copy.fHorzFlip) + (1.0f - u) * copy.fHorzFlip;
      y = v * (1.0f - copy.fVertFlip) + (1.0f - v) * copy.fVertFlip;
    }
    if (features & kCopyFields) {
      const float L = 1.0f / copy.fHeight;
      const float y1 = (std::trunc(y / L / 2.0f) + copy.fFieldShift) * L * 2.0f;
      const float ys[3] = {std::max(0.0f, y1 - 2.0f * L), y1, std::min(1.0f - L, y1 + 2.0f * L)};
      float w[3], sum = 0;
      for (int i = 0; i < 3; ++i) {
        const float d = 3.0f * L - std::fabs(ys[i] - y);
        w[i] = d * d * d;
        sum += w[i];
      }
      out[0] = out[1] = out[2] = out[3] = 0;
      for (int i = 0; i < 3; ++i) {
        float s[4];
        sampler.Sample(x, ys[i], s);
        for (int c = 0; c < 4; ++c) out[c] += s[c] * (w[i] / sum);
      }
    } else {
      sampler.Sample(x, y, out);
    }
    if (features & kCopyMatrix) {
      const float r = out[0], g = out[1], b = out[2];
      out[0] = r * copy.vecR[0] + g * copy.vecR[1] + b * copy.vecR[2] + copy.vecR[3];
      out[1] = r * copy.vecG[0] + g * copy.vecG[1] + b * copy.vecG[2] + copy.vecG[3];
      out[2] = r * copy.vecB[0] + g * copy.vecB[1] + b * copy.vecB[2] + copy.vecB[3];
    }
    if (features & kCopySwapRB) std::swap(out[0], out[2]);
    if (features & kCopyPremultiply) {
      for (int c = 0; c < 3; ++c) out[c] *= out[3];
    }
    if (features & kCopyUnpremultiply) {
      if (out[3] > 0.0f) {
        for (int c = 0; c < 3; ++c) out[c] /= out[3];
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Blending
// ---------------------------------------------------------------------------
struct BlendStage {
  bool on = false;
  D3D11_RENDER_TARGET_BLEND_DESC rt{};
  float factor[4] = {1, 1, 1, 1};
  UINT8 mask = 15;

  static float Factor(D3D11_BLEND f, const float s[4], const float d[4], const float k[4], int c) {
    switch (f) {
      case D3D11_BLEND_ZERO: return 0.0f;
      case D3D11_BLEND_ONE: return 1.0f;
      case D3D11_BLEND_SRC_COLOR: return s[c];
      case D3D11_BLEND_INV_SRC_COLOR: return 1.0f - s[c];
      case D3D11_BLEND_SRC_ALPHA: return s[3];
      case D3D11_BLEND_INV_SRC_ALPHA: return 1.0f - s[3];
      case D3D11_BLEND_DEST_ALPHA: return d[3];
      case D3D11_BLEND_INV_DEST_ALPHA: return 1.0f - d[3];
      case D3D11_BLEND_DEST_COLOR: return d[c];
      case D3D11_BLEND_INV_DEST_COLOR: return 1.0f - d[c];
      case D3D11_BLEND_SRC_ALPHA_SAT: return c == 3 ? 1.0f : std::min(s[3], 1.0f - d[3]);
      case D3D11_BLEND_BLEND_FACTOR: return k[c];
      case D3D11_BLEND_INV_BLEND_FACTOR: return 1.0f - k[c];
      default: return 0.0f;
    }
  }
  static float Op(D3D11_BLEND_OP op, float a, float b) {
    switch (op) {
      case D3D11_BLEND_OP_SUBTRACT: return a - b;
      case D3D11_BLEND_OP_REV_SUBTRACT: return b - a;
      case D3D11_BLEND_OP_MIN: return std::min(a, b);
      case D3D11_BLEND_OP_MAX: return std::max(a, b);
      default: return a + b;
    }
  }
  void Apply(const float s[4], const float d[4], float out[4]) const {
    for (int c = 0; c < 4; ++c) {
      const bool alpha = c == 3;
      const D3D11_BLEND sf = alpha ? rt.SrcBlendAlpha : rt.SrcBlend;
      const D3D11_BLEND df = alpha ? rt.DestBlendAlpha : rt.DestBlend;
      const D3D11_BLEND_OP op = alpha ? rt.BlendOpAlpha : rt.BlendOp;
      // MIN and MAX ignore the factors.
      if (op == D3D11_BLEND_OP_MIN || op == D3D11_BLEND_OP_MAX) {
        out[c] = Op(op, s[c], d[c]);
      } else {
        out[c] = Op(op, s[c] * Factor(sf, s, d, factor, c), d[c] * Factor(df, s, d, factor, c));
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Triangles
// ---------------------------------------------------------------------------
struct Edge {
  int64_t a, b;  // E(x, y) = a (x - x0) + b (y - y0) in 1/256 pixels
  int64_t x0, y0;
  int64_t bias;  // 0 on top-left edges, 1 elsewhere: E >= bias is inside
};

struct Triangle {
  Edge e[3];
  int yMin, yMax;  // rows whose centres may be inside
  double u0, v0, dudx, dudy, dvdx, dvdy, xr, yr;  // the plane of the coordinates about (xr, yr)
  float lod;
  // Direct copy: the sample is exactly one texel of this level.
  bool direct = false;
  UINT level = 0;
};

constexpr int64_t kSub = 256;

int64_t Snap(float v) {
  const double c = std::clamp(double(v), -65536.0, 65536.0);
  return std::llround(c * kSub);
}

bool TriangleSetup(const Vertex* v, Triangle* t) {
  int64_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(v[i].x) || !std::isfinite(v[i].y)) return false;
    X[i] = Snap(v[i].x), Y[i] = Snap(v[i].y);
  }
  const int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
  if (area <= 0) return false;  // degenerate or a back face
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    Edge& e = t->e[i];
    e.a = -(Y[j] - Y[i]);
    e.b = X[j] - X[i];
    e.x0 = X[i], e.y0 = Y[i];
    const bool top = Y[j] == Y[i] && X[j] > X[i];
    const bool left = Y[j] < Y[i];
    e.bias = top || left ? 0 : 1;
  }
  const int64_t yLo = std::min({Y[0], Y[1], Y[2]}), yHi = std::max({Y[0], Y[1], Y[2]});
  t->yMin = int(std::floor(double(yLo) / kSub - 0.5));
  t->yMax = int(std::ceil(double(yHi) / kSub - 0.5));
  // The coordinates' plane, from the snapped positions.
  const double x0 = double(X[0]) / kSub, y0 = double(Y[0]) / kSub;
  const double x1 = double(X[1]) / kSub - x0, y1 = double(Y[1]) / kSub - y0;
  const double x2 = double(X[2]) / kSub - x0, y2 = double(Y[2]) / kSub - y0;
  const double det = x1 * y2 - x2 * y1;
  const double du1 = double(v[1].u) - v[0].u, du2 = double(v[2].u) - v[0].u;
  const double dv1 = double(v[1].v) - v[0].v, dv2 = double(v[2].v) - v[0].v;
  t->xr = x0, t->yr = y0, t->u0 = v[0].u, t->v0 = v[0].v;
  t->dudx = (du1 * y2 - du2 * y1) / det;
  t->dudy = (du2 * x1 - du1 * x2) / det;
  t->dvdx = (dv1 * y2 - dv2 * y1) / det;
  t->dvdy = (dv2 * x1 - dv1 * x2) / det;
  return true;
}

// The columns [x0, x1) of row y whose centres are inside.
bool Span(const Triangle& t, int y, int* x0, int* x1) {
  const int64_t yc = int64_t(y) * kSub + kSub / 2;
  int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  for (const Edge& e : t.e) {
    // a (256 x + 128 - x0) + b (yc - y0) >= bias
    const int64_t k = e.a * (kSub / 2 - e.x0) + e.b * (yc - e.y0) - e.bias;
    const int64_t step = e.a * kSub;
    if (step == 0) {
      if (k < 0) return false;
    } else if (step > 0) {
      // x >= ceil(-k / step)
      const int64_t n = -k;
      const int64_t c = n >= 0 ? (n + step - 1) / step : -((-n) / step);
      lo = std::max(lo, c);
    } else {
      // x <= floor(k / -step)
      const int64_t d = -step;
      const int64_t f = k >= 0 ? k / d : -((-k + d - 1) / d);
      hi = std::min(hi, f + 1);
    }
  }
  if (lo >= hi) return false;
  *x0 = int(std::max<int64_t>(lo, std::numeric_limits<int>::min()));
  *x1 = int(std::min<int64_t>(hi, std::numeric_limits<int>::max()));
  return true;
}

bool NearInteger(double v) { return std::fabs(v - std::round(v)) < 1e-4; }

}  // namespace

void DrawTriangles(const PipelineState& state, UINT count, UINT start) {
  auto* rtv = dynamic_cast<RenderTargetView*>(state.renderTarget.Get());
  auto* vs = dynamic_cast<VertexShader*>(state.vertexShader.Get());
  auto* ps = dynamic_cast<PixelShader*>(state.pixelShader.Get());
  auto* layout = dynamic_cast<InputLayout*>(state.inputLayout.Get());
  auto* vb = dynamic_cast<Buffer*>(state.vertexBuffer.Get());
  if (!rtv || !vs || !ps || !layout || !vb || !state.haveViewport || count < 3) return;

  // The vertex stage.
  float vsc[8] = {};
  if (auto* cb = dynamic_cast<Buffer*>(state.vsConstants[0].Get())) {
    std::memcpy(vsc, cb->bytes.data(), std::min<size_t>(sizeof vsc, cb->bytes.size()));
  }
  const double az = double(vsc[2]) * M_PI / 180.0;
  const float ca = float(std::cos(az)), sa = float(std::sin(az));
  const D3D11_VIEWPORT& vp = state.viewport;
  std::vector<Vertex> vertices;
  vertices.reserve(count);
  for (UINT i = 0; i < count; ++i) {
    const size_t at = size_t(state.vertexOffset) + size_t(start + i) * state.vertexStride;
    if (at + size_t(std::max(layout->position + 12, layout->texcoord + 8)) > vb->bytes.size()) break;
    float pos[3], tex[2];
    std::memcpy(pos, vb->bytes.data() + at + layout->position, sizeof pos);
    std::memcpy(tex, vb->bytes.data() + at + layout->texcoord, sizeof tex);
    const float px = pos[0] * vsc[4], py = pos[1] * vsc[5];
    const float rx = (px * ca - py * sa) / vsc[4] * vsc[3];
    const float ry = (px * sa + py * ca) / vsc[5] * vsc[3];
    Vertex v;
    v.x = vp.TopLeftX + (rx + 1.0f) * 0.5f * vp.Width;
    v.y = vp.TopLeftY + (1.0f - ry) * 0.5f * vp.Height;
    v.u = tex[0], v.v = tex[1];
    vertices.push_back(v);
  }

  // The pixel stage.
  PixelStage stage;
  stage.kernel = ps->code_.kernel;
  stage.features = ps->code_.features;
  if (auto* cb = dynamic_cast<Buffer*>(state.psConstants[0].Get())) {
    if (stage.kernel == Kernel::RotatePixel) {
      std::memcpy(&stage.rotate, cb->bytes.data(), std::min(sizeof stage.rotate, cb->bytes.size()));
      const double a = double(stage.rotate.fAngle) * M_PI / 180.0;
      stage.cosA = float(std::cos(a)), stage.sinA = float(std::sin(a));
    } else {
      std::memcpy(&stage.copy, cb->bytes.data(), std::min(sizeof stage.copy, cb->bytes.size()));
    }
  }
  auto* srv = dynamic_cast<ShaderResourceView*>(state.psResources[0].Get());
  Sampler& smp = stage.sampler;
  if (srv) {
    smp.plane = &srv->plane;
    smp.w0 = srv->plane.Width(0), smp.h0 = srv->plane.Height(0);
    smp.bytes = TexelBytes(srv->plane.texel);
    D3D11_SAMPLER_DESC sd{};
    sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    sd.MaxLOD = D3D11_FLOAT32_MAX;
    if (auto* s = dynamic_cast<SamplerState*>(state.psSamplers[0].Get())) sd = s->desc_;
    smp.mipLinear = sd.Filter & 0x1;
    smp.magLinear = sd.Filter & 0x4;
    smp.minLinear = sd.Filter & 0x10;
    if (sd.Filter == D3D11_FILTER_ANISOTROPIC) smp.mipLinear = smp.magLinear = smp.minLinear = true;
    smp.bias = sd.MipLODBias, smp.minLod = sd.MinLOD, smp.maxLod = sd.MaxLOD;
  }

  BlendStage blend;
  if (auto* b = dynamic_cast<BlendState*>(state.blend.Get())) {
    blend.rt = b->desc_.RenderTarget[0];
    blend.on = blend.rt.BlendEnable;
    blend.mask = blend.rt.RenderTargetWriteMask & 15;
  }
  std::copy(state.blendFactor, state.blendFactor + 4, blend.factor);
  if (blend.mask == 0 || state.sampleMask == 0) return;

  // The target and the rows the viewport lets through.
  const ViewPlane& target = rtv->plane;
  const int rtW = int(target.Width(0)), rtH = int(target.Height(0));
  const int vx0 = std::max(0, int(std::ceil(vp.TopLeftX - 0.5f)));
  const int vx1 = std::min(rtW, int(std::ceil(vp.TopLeftX + vp.Width - 0.5f)));
  const int vy0 = std::max(0, int(std::ceil(vp.TopLeftY - 0.5f)));
  const int vy1 = std::min(rtH, int(std::ceil(vp.TopLeftY + vp.Height - 0.5f)));
  if (vx0 >= vx1 || vy0 >= vy1) return;

  std::vector<Triangle> triangles;
  for (size_t i = 0; i + 3 <= vertices.size(); i += 3) {
    Triangle t;
    if (!TriangleSetup(&vertices[i], &t)) continue;
    t.lod = 0;
    if (smp.plane) {
      const double W = smp.w0, H = smp.h0;
      const double rx = std::hypot(t.dudx * W, t.dvdx * H), ry = std::hypot(t.dudy * W, t.dvdy * H);
      const double rho = std::max(rx, ry);
      double lod = rho > 0 ? std::log2(rho) + smp.bias : -1e9;
      lod = std::clamp(lod, double(smp.minLod), double(smp.maxLod));
      t.lod = float(lod);
      // A plain copy that lands on texel centres of one level is a row copy.
      const bool plain = stage.kernel == Kernel::CopyPixel && (stage.features & ~uint32_t(kCopyConstants)) == 0;
      if (plain && !blend.on && blend.mask == 15 && smp.plane->texel == target.texel && t.dvdx == 0 &&
          t.dudy == 0) {
        UINT level = 0;
        bool ok = true;
        if (lod > 0 && smp.plane->mips > 1) {
          const double top = double(smp.plane->mips - 1);
          const double l = std::min(lod, top);
          ok = !smp.mipLinear || NearInteger(l);
          level = UINT(std::floor(l + 0.5));
        }
        const double lw = smp.plane->Width(level), lh = smp.plane->Height(level);
        const double sx = t.dudx * lw, sy = t.dvdy * lh;
        // Texel x of the centre of column c: (u0 + dudx (c + 0.5 - xr)) lw - 0.5.
        const double tx = (t.u0 + t.dudx * (0.5 - t.xr)) * lw - 0.5;
        const double ty = (t.v0 + t.dvdy * (0.5 - t.yr)) * lh - 0.5;
        if (ok && std::fabs(sx - 1.0) < 1e-6 && std::fabs(sy - 1.0) < 1e-6 && NearInteger(tx) && NearInteger(ty)) {
          t.direct = true;
          t.level = level;
        }
      }
    }
    triangles.push_back(t);
  }
  if (triangles.empty()) return;

  const int bytes = TexelBytes(target.texel);
  uint8_t* const base = target.Data(0);
  const UINT pitch = target.Pitch(0);
  auto rows = [&](int first, int end) {
    std::vector<float> colour;
    for (int y = vy0 + first; y < vy0 + end; ++y) {
      uint8_t* row = base + size_t(y) * pitch;
      for (const Triangle& t : triangles) {
        if (y < t.yMin || y > t.yMax) continue;
        int x0, x1;
        if (!Span(t, y, &x0, &x1)) continue;
        x0 = std::max(x0, vx0), x1 = std::min(x1, vx1);
        if (x0 >= x1) continue;
        const double yc = y + 0.5 - t.yr;
        if (t.direct) {
          const ViewPlane& p = *smp.plane;
          const double lw = p.Width(t.level), lh = p.Height(t.level);
          const long tx = std::lround((t.u0 + t.dudx * (x0 + 0.5 - t.xr)) * lw - 0.5);
          const long ty = std::lround((t.v0 + t.dvdy * yc) * lh - 0.5);
          // Columns and rows outside the level clamp to its edge.
          const long ry = std::clamp<long>(ty, 0, long(lh) - 1);
          const uint8_t* src = p.Data(t.level) + size_t(ry) * p.Pitch(t.level);
          int x = x0;
          for (; x < x1 && tx + (x - x0) < 0; ++x) std::memcpy(row + size_t(x) * bytes, src, bytes);
          const long inside = std::clamp<long>(long(lw) - (tx + (x - x0)), 0, x1 - x);
          if (inside > 0) {
            std::memcpy(row + size_t(x) * bytes, src + size_t(tx + (x - x0)) * bytes, size_t(inside) * bytes);
            x += int(inside);
          }
          for (; x < x1; ++x) std::memcpy(row + size_t(x) * bytes, src + size_t(lw - 1) * bytes, bytes);
          continue;
        }
        PixelStage shade = stage;
        shade.sampler.lod = t.lod;
        for (int x = x0; x < x1; ++x) {
          const double xc = x + 0.5 - t.xr;
          const float u = float(t.u0 + t.dudx * xc + t.dudy * yc);
          const float v = float(t.v0 + t.dvdx * xc + t.dvdy * yc);
          float s[4];
          shade.Shade(u, v, s);
          uint8_t* px = row + size_t(x) * bytes;
          if (blend.on || blend.mask != 15) {
            float d[4];
            TexelLoad(target.texel, px, d);
            float out[4];
            if (blend.on) {
              blend.Apply(s, d, out);
            } else {
              std::copy(s, s + 4, out);
            }
            for (int c = 0; c < 4; ++c) {
              if (!(blend.mask & (1 << c))) out[c] = d[c];
            }
            TexelStore(target.texel, out, px);
          } else {
            TexelStore(target.texel, s, px);
          }
        }
      }
    }
  };
  ParallelRows(vy1 - vy0, 16, rows);
}

}  // namespace caldre::d3d11
