// The software device against its documented behaviour: creation, textures
// of every stored format and their bad descriptions, copies, maps, mips,
// clears, draws against CPU references at odd sizes, the compiler's texts,
// shared handles across devices and threads, event queries and private data.
#include <d3d11.h>
#include <d3d11sw.h>
#include <d3dcompiler.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <atlbase.h>
#include <gtest/gtest.h>

namespace {

struct DeviceFixture : ::testing::Test {
  void SetUp() override {
    D3D_FEATURE_LEVEL level{};
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                &level, &context),
              S_OK);
    EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
  }

  CComPtr<ID3D11Texture2D> Texture(UINT w, UINT h, DXGI_FORMAT f, UINT mips = 1, UINT bind = 0x28, UINT misc = 0,
                                   D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu = 0) {
    D3D11_TEXTURE2D_DESC d{w, h, mips, 1, f, {1, 0}, usage, bind, cpu, misc};
    CComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK) << w << "x" << h << " format " << f;
    return t;
  }

  static D3D11_MAPPED_SUBRESOURCE Memory(ID3D11Texture2D* t, UINT sub = 0) {
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(D3D11SwTextureMemory(t, sub, &m), S_OK);
    return m;
  }

  // Fills a BGRA texture with a pattern of x, y.
  static void Pattern(ID3D11Texture2D* t, UINT seed = 0) {
    D3D11_TEXTURE2D_DESC d;
    t->GetDesc(&d);
    D3D11_MAPPED_SUBRESOURCE m = Memory(t);
    for (UINT y = 0; y < d.Height; ++y) {
      auto* row = static_cast<uint8_t*>(m.pData) + size_t(y) * m.RowPitch;
      for (UINT x = 0; x < d.Width; ++x) {
        row[x * 4 + 0] = uint8_t(x * 7 + seed);
        row[x * 4 + 1] = uint8_t(y * 5 + seed);
        row[x * 4 + 2] = uint8_t(x + y + seed);
        row[x * 4 + 3] = uint8_t(255 - ((x * y + seed) & 63));
      }
    }
  }

  static uint32_t Pixel(ID3D11Texture2D* t, UINT x, UINT y, UINT sub = 0) {
    D3D11_MAPPED_SUBRESOURCE m = Memory(t, sub);
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t*>(m.pData) + size_t(y) * m.RowPitch + x * 4, 4);
    return v;
  }

  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
};

// ---------------------------------------------------------------------------
// Creation and the adapter
// ---------------------------------------------------------------------------
TEST_F(DeviceFixture, OneAdapterWithAFixedLuidAndTheVideoInterfaces) {
  CComQIPtr<IDXGIDevice> dxgi(device);
  ASSERT_TRUE(dxgi);
  CComPtr<IDXGIAdapter> adapter;
  ASSERT_EQ(dxgi->GetAdapter(&adapter), S_OK);
  DXGI_ADAPTER_DESC a{};
  ASSERT_EQ(adapter->GetDesc(&a), S_OK);
  CComPtr<ID3D11Device> second;
  ASSERT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &second,
                              nullptr, nullptr),
            S_OK);
  CComPtr<IDXGIAdapter> adapter2;
  CComQIPtr<IDXGIDevice>(second)->GetAdapter(&adapter2);
  DXGI_ADAPTER_DESC b{};
  adapter2->GetDesc(&b);
  EXPECT_EQ(a.AdapterLuid.LowPart, b.AdapterLuid.LowPart);
  EXPECT_NE(a.AdapterLuid.LowPart, 0u);
  EXPECT_TRUE(CComQIPtr<ID3D11VideoDevice>(device));
  EXPECT_TRUE(CComQIPtr<ID3D11VideoContext>(context));
  EXPECT_TRUE(CComQIPtr<ID3D10Multithread>(context));
  EXPECT_EQ(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);

  const D3D_FEATURE_LEVEL only111 = D3D_FEATURE_LEVEL_11_1;
  CComPtr<ID3D11Device> none;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &only111, 1, D3D11_SDK_VERSION, &none,
                              nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_FALSE(none);
}

TEST_F(DeviceFixture, TheDeviceOutlivesItsClientsReferencesWhileChildrenLive) {
  CComPtr<ID3D11Texture2D> t = Texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  context.Release();
  device.Release();
  CComPtr<ID3D11Device> back;
  t->GetDevice(&back);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
}

// ---------------------------------------------------------------------------
// Textures
// ---------------------------------------------------------------------------
TEST_F(DeviceFixture, EveryStoredFormatAtOddAndEvenSizes) {
  struct Case {
    DXGI_FORMAT format;
    UINT w, h;
    UINT rowBytes;  // of the first plane
    UINT rows;      // all planes
  };
  // clang-format off
  const Case cases[] = {
    {DXGI_FORMAT_B8G8R8A8_UNORM, 33, 7, 132, 7},
    {DXGI_FORMAT_B8G8R8X8_UNORM, 1, 1, 4, 1},
    {DXGI_FORMAT_R8G8B8A8_UNORM, 1921, 1081, 7684, 1081},
    {DXGI_FORMAT_R10G10B10A2_UNORM, 17, 3, 68, 3},
    {DXGI_FORMAT_R8_UNORM, 5, 9, 5, 9},
    {DXGI_FORMAT_R8G8_UNORM, 5, 9, 10, 9},
    {DXGI_FORMAT_R16_UNORM, 5, 9, 10, 9},
    {DXGI_FORMAT_NV12, 1920, 1082, 1920, 1082 + 541},
    {DXGI_FORMAT_P010, 22, 6, 44, 9},
    {DXGI_FORMAT_YUY2, 722, 5, 1444, 5},
    {DXGI_FORMAT_Y210, 10, 3, 40, 3},
    {DXGI_FORMAT_AYUV, 3, 3, 12, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    CComPtr<ID3D11Texture2D> t = Texture(c.w, c.h, c.format, 1, 0x8);
    ASSERT_TRUE(t);
    D3D11_MAPPED_SUBRESOURCE m = Memory(t);
    EXPECT_EQ(m.RowPitch % 64, 0u) << c.format;
    EXPECT_GE(m.RowPitch, c.rowBytes) << c.format;
    EXPECT_EQ(uintptr_t(m.pData) % 64, 0u);
    EXPECT_EQ(m.DepthPitch, m.RowPitch * c.rows) << c.format;
    // New textures are cleared.
    std::vector<uint8_t> zero(c.rowBytes);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(m.pData) + size_t(m.RowPitch) * (c.rows - 1), zero.data(),
                          c.rowBytes),
              0);
  }
}

TEST_F(DeviceFixture, BadDescriptionsAreRefusedAndMakeNothing) {
  struct Case {
    const char* what;
    D3D11_TEXTURE2D_DESC desc;
  };
  const D3D11_TEXTURE2D_DESC good{64, 64, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0x28, 0, 0};
  auto with = [&](auto change) {
    D3D11_TEXTURE2D_DESC d = good;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"width 0", with([](auto& d) { d.Width = 0; })},
      {"height 0", with([](auto& d) { d.Height = 0; })},
      {"width 16385", with([](auto& d) { d.Width = 16385; })},
      {"height 16385", with([](auto& d) { d.Height = 16385; })},
      {"unknown format", with([](auto& d) { d.Format = DXGI_FORMAT_R32G32B32A32_FLOAT; })},
      {"NV12 odd width", with([](auto& d) { d.Format = DXGI_FORMAT_NV12, d.Width = 63; })},
      {"NV12 odd height", with([](auto& d) { d.Format = DXGI_FORMAT_NV12, d.Height = 63; })},
      {"YUY2 odd width", with([](auto& d) { d.Format = DXGI_FORMAT_YUY2, d.Width = 63; })},
      {"YUV with mips", with([](auto& d) { d.Format = DXGI_FORMAT_YUY2, d.MipLevels = 2; })},
      {"too many mips", with([](auto& d) { d.MipLevels = 8; })},
      {"array", with([](auto& d) { d.ArraySize = 2; })},
      {"default with CPU access", with([](auto& d) { d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; })},
      {"staging with binding", with([](auto& d) { d.Usage = D3D11_USAGE_STAGING, d.CPUAccessFlags = 0x20000; })},
      {"shared staging",
       with([](auto& d) { d.Usage = D3D11_USAGE_STAGING, d.BindFlags = 0, d.CPUAccessFlags = 0x20000, d.MiscFlags = 2; })},
  };
  const UINT before = D3D11SwSharedHandleCount();
  for (const Case& c : cases) {
    ID3D11Texture2D* t = reinterpret_cast<ID3D11Texture2D*>(uintptr_t(1));
    EXPECT_EQ(device->CreateTexture2D(&c.desc, nullptr, &t), E_INVALIDARG) << c.what;
    EXPECT_EQ(t, nullptr) << c.what;
  }
  EXPECT_EQ(D3D11SwSharedHandleCount(), before);
}

TEST_F(DeviceFixture, PrivateDataHoldsBytesAndReferencedInterfaces) {
  CComPtr<ID3D11Texture2D> t = Texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  const GUID key{0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  UINT size = 4;
  int value = 0;
  EXPECT_EQ(t->GetPrivateData(key, &size, &value), DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(size, 0u);
  const int stored = 0x3231564E;
  ASSERT_EQ(t->SetPrivateData(key, 4, &stored), S_OK);
  size = 4;
  ASSERT_EQ(t->GetPrivateData(key, &size, &value), S_OK);
  EXPECT_EQ(value, stored);
  size = 2;
  EXPECT_EQ(t->GetPrivateData(key, &size, &value), DXGI_ERROR_MORE_DATA);

  // An interface is held with a reference and handed out with another.
  CComPtr<ID3D11Texture2D> other = Texture(2, 2, DXGI_FORMAT_R8_UNORM);
  ASSERT_EQ(t->SetPrivateDataInterface(key, other), S_OK);
  IUnknown* got = nullptr;
  size = sizeof got;
  ASSERT_EQ(t->GetPrivateData(key, &size, &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(other.p));
  got->Release();
  ASSERT_EQ(t->SetPrivateDataInterface(key, nullptr), S_OK);
  size = sizeof got;
  EXPECT_EQ(t->GetPrivateData(key, &size, &got), DXGI_ERROR_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Maps and copies
// ---------------------------------------------------------------------------
TEST_F(DeviceFixture, MapsNeedTheirCpuAccess) {
  CComPtr<ID3D11Texture2D> gpu = Texture(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> readable = Texture(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0, 0, D3D11_USAGE_STAGING,
                                              D3D11_CPU_ACCESS_READ);
  CComPtr<ID3D11Texture2D> upload = Texture(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0x8, 0, D3D11_USAGE_DYNAMIC,
                                            D3D11_CPU_ACCESS_WRITE);
  struct Case {
    ID3D11Texture2D* texture;
    D3D11_MAP type;
    HRESULT expected;
  };
  const Case cases[] = {
      {gpu, D3D11_MAP_READ, E_INVALIDARG},          {gpu, D3D11_MAP_WRITE_DISCARD, E_INVALIDARG},
      {readable, D3D11_MAP_READ, S_OK},             {readable, D3D11_MAP_WRITE, E_INVALIDARG},
      {upload, D3D11_MAP_WRITE_DISCARD, S_OK},      {upload, D3D11_MAP_READ, E_INVALIDARG},
      {upload, D3D11_MAP_WRITE, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(context->Map(c.texture, 0, c.type, 0, &m), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(m.pData, Memory(c.texture).pData);
      context->Unmap(c.texture, 0);
    } else {
      EXPECT_EQ(m.pData, nullptr);
    }
  }
  D3D11_MAPPED_SUBRESOURCE m{};
  EXPECT_EQ(context->Map(readable, 1, D3D11_MAP_READ, 0, &m), E_INVALIDARG);
}

TEST_F(DeviceFixture, CopiesOfWholeTexturesAndRegionsClipAtTheEdges) {
  CComPtr<ID3D11Texture2D> a = Texture(37, 21, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> b = Texture(37, 21, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(a, 3);
  context->CopyResource(b, a);
  for (UINT y = 0; y < 21; ++y)
    for (UINT x = 0; x < 37; ++x) ASSERT_EQ(Pixel(b, x, y), Pixel(a, x, y));

  CComPtr<ID3D11Texture2D> c = Texture(20, 10, DXGI_FORMAT_B8G8R8A8_UNORM);
  const D3D11_BOX box{30, 5, 0, 37, 21, 1};  // 7 x 16, cut by c's edges
  context->CopySubresourceRegion(c, 0, 15, 2, 0, a, 0, &box);
  for (UINT y = 0; y < 10; ++y) {
    for (UINT x = 0; x < 20; ++x) {
      const bool in = x >= 15 && y >= 2;
      EXPECT_EQ(Pixel(c, x, y), in ? Pixel(a, 30 + x - 15, 5 + y - 2) : 0u) << x << "," << y;
    }
  }
  // Another size is no copy.
  CComPtr<ID3D11Texture2D> d = Texture(36, 21, DXGI_FORMAT_B8G8R8A8_UNORM);
  context->CopyResource(d, a);
  EXPECT_EQ(Pixel(d, 1, 1), 0u);
}

TEST_F(DeviceFixture, RegionCopiesOfNv12MoveBothPlanes) {
  CComPtr<ID3D11Texture2D> a = Texture(8, 6, DXGI_FORMAT_NV12, 1, 0x8);
  CComPtr<ID3D11Texture2D> b = Texture(8, 6, DXGI_FORMAT_NV12, 1, 0x8);
  D3D11_MAPPED_SUBRESOURCE ma = Memory(a), mb = Memory(b);
  auto* pa = static_cast<uint8_t*>(ma.pData);
  for (UINT r = 0; r < 9; ++r)
    for (UINT x = 0; x < 8; ++x) pa[r * ma.RowPitch + x] = uint8_t(r * 16 + x);
  const D3D11_BOX box{2, 2, 0, 6, 6, 1};
  context->CopySubresourceRegion(b, 0, 0, 0, 0, a, 0, &box);
  auto* pb = static_cast<uint8_t*>(mb.pData);
  EXPECT_EQ(pb[0], 2 * 16 + 2);              // luma (2, 2)
  EXPECT_EQ(pb[mb.RowPitch * 3 + 3], 5 * 16 + 5);
  EXPECT_EQ(pb[mb.RowPitch * 6 + 0], 7 * 16 + 2);  // chroma row 1, pair 1
  EXPECT_EQ(pb[mb.RowPitch * 7 + 3], 8 * 16 + 5);
  // Odd origins are refused.
  const D3D11_BOX odd{1, 0, 0, 5, 4, 1};
  std::memset(pb, 0, mb.DepthPitch);
  context->CopySubresourceRegion(b, 0, 0, 0, 0, a, 0, &odd);
  EXPECT_EQ(pb[0], 0);
}

// ---------------------------------------------------------------------------
// Mips and clears
// ---------------------------------------------------------------------------
TEST_F(DeviceFixture, GenerateMipsIsARounded2x2BoxAtOddSizes) {
  CComPtr<ID3D11Texture2D> t = Texture(13, 7, DXGI_FORMAT_B8G8R8A8_UNORM, 0, 0x28, D3D11_RESOURCE_MISC_GENERATE_MIPS);
  D3D11_TEXTURE2D_DESC d;
  t->GetDesc(&d);
  EXPECT_EQ(d.MipLevels, 4u);  // 13x7, 6x3, 3x1, 1x1
  Pattern(t, 11);
  CComPtr<ID3D11ShaderResourceView> view;
  ASSERT_EQ(device->CreateShaderResourceView(t, nullptr, &view), S_OK);
  context->GenerateMips(view);
  UINT w = 13, h = 7;
  for (UINT level = 1; level < 4; ++level) {
    const UINT nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
    for (UINT y = 0; y < nh; ++y) {
      for (UINT x = 0; x < nw; ++x) {
        const UINT x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
        const UINT y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
        const uint32_t p[4] = {Pixel(t, x0, y0, level - 1), Pixel(t, x1, y0, level - 1), Pixel(t, x0, y1, level - 1),
                               Pixel(t, x1, y1, level - 1)};
        const uint32_t got = Pixel(t, x, y, level);
        for (int c = 0; c < 4; ++c) {
          UINT sum = 0;
          for (uint32_t v : p) sum += (v >> (8 * c)) & 255;
          ASSERT_EQ((got >> (8 * c)) & 255, (sum + 2) / 4) << "level " << level << " at " << x << "," << y;
        }
      }
    }
    w = nw, h = nh;
  }
}

TEST_F(DeviceFixture, ClearsRoundToNearestInTheViewsFormat) {
  CComPtr<ID3D11Texture2D> t = Texture(5, 3, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11RenderTargetView> rt;
  ASSERT_EQ(device->CreateRenderTargetView(t, nullptr, &rt), S_OK);
  const FLOAT colour[4] = {0.5f, 0.25f, 1.0f, 0.1f};
  context->ClearRenderTargetView(rt, colour);
  // B 255, G 64 (63.75), R 128 (127.5), A 26 (25.5)
  EXPECT_EQ(Pixel(t, 4, 2), 0x1A8040FFu);

  // NV12 seen as R8 clears its luma only.
  CComPtr<ID3D11Texture2D> n = Texture(4, 2, DXGI_FORMAT_NV12, 1, 0x28);
  D3D11_RENDER_TARGET_VIEW_DESC d{DXGI_FORMAT_R8_UNORM, D3D11_RTV_DIMENSION_TEXTURE2D, {}};
  CComPtr<ID3D11RenderTargetView> luma;
  ASSERT_EQ(device->CreateRenderTargetView(n, &d, &luma), S_OK);
  context->ClearRenderTargetView(luma, colour);
  D3D11_MAPPED_SUBRESOURCE m = Memory(n);
  EXPECT_EQ(static_cast<uint8_t*>(m.pData)[3], 128);
  EXPECT_EQ(static_cast<uint8_t*>(m.pData)[m.RowPitch * 2], 0);
}

// ---------------------------------------------------------------------------
// The compiler
// ---------------------------------------------------------------------------
std::string Join(std::initializer_list<D3D11SW_SHADER_PIECE> pieces) {
  std::string s;
  for (auto p : pieces) s += D3D11SwShaderPiece(p);
  return s;
}

HRESULT Compile(const std::string& text, const char* entry, const char* target, ID3DBlob** code,
                std::string* error = nullptr) {
  CComPtr<ID3DBlob> errors;
  const HRESULT hr =
      D3DCompile(text.data(), text.size(), nullptr, nullptr, nullptr, entry, target, 0, 0, code, &errors);
  if (error && errors) *error = static_cast<const char*>(errors->GetBufferPointer());
  return hr;
}

TEST(D3DCompile, AcceptsExactlyTheAssembledTexts) {
  using P = D3D11SW_SHADER_PIECE;
  std::vector<std::string> good;
  for (int flip = 0; flip < 2; ++flip)
    for (int fields = 0; fields < 2; ++fields)
      for (int matrix = 0; matrix < 2; ++matrix)
        for (int swap = 0; swap < 2; ++swap)
          for (int mul = 0; mul < 2; ++mul)
            for (int div = 0; div < 2; ++div) {
              std::string s = D3D11SwShaderPiece(D3D11SW_PIECE_COPY_HEADER);
              if (flip || fields || matrix) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_CONSTANTS);
              s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_ENTRY);
              if (flip) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_FLIP);
              s += D3D11SwShaderPiece(fields ? D3D11SW_PIECE_COPY_FIELDS : D3D11SW_PIECE_COPY_SAMPLE);
              if (matrix) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_MATRIX);
              if (swap) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_SWAP_RB);
              if (mul) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_PREMULTIPLY);
              if (div) s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_UNPREMULTIPLY);
              s += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_RETURN);
              good.push_back(s);
            }
  for (const std::string& s : good) {
    CComPtr<ID3DBlob> code;
    ASSERT_EQ(Compile(s, "PS", "ps_5_0", &code), S_OK) << s;
    ASSERT_TRUE(code);
    // Any change of the text is another program, which this compiler does not know.
    std::string changed = s;
    changed[changed.size() / 2] ^= 0x20;
    CComPtr<ID3DBlob> none;
    std::string error;
    EXPECT_EQ(Compile(changed, "PS", "ps_5_0", &none, &error), E_FAIL);
    EXPECT_FALSE(none);
    EXPECT_FALSE(error.empty());
  }
  CComPtr<ID3DBlob> rotate, vertex, wrongEntry, wrongProfile, noConstants;
  EXPECT_EQ(Compile(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_PIXEL), "PS", "ps_5_0", &rotate), S_OK);
  EXPECT_EQ(Compile(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_VERTEX), "VS", "vs_5_0", &vertex), S_OK);
  EXPECT_EQ(Compile(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_VERTEX), "PS", "vs_5_0", &wrongEntry), E_FAIL);
  EXPECT_EQ(Compile(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_PIXEL), "PS", "vs_5_0", &wrongProfile), E_FAIL);
  // The flip without its constant buffer does not compile.
  EXPECT_EQ(Compile(Join({D3D11SW_PIECE_COPY_HEADER, D3D11SW_PIECE_COPY_ENTRY, D3D11SW_PIECE_COPY_FLIP,
                          D3D11SW_PIECE_COPY_SAMPLE, D3D11SW_PIECE_COPY_RETURN}),
                    "PS", "ps_5_0", &noConstants),
            E_FAIL);
  (void)sizeof(P);
}

// ---------------------------------------------------------------------------
// Draws
// ---------------------------------------------------------------------------
struct Vertex {
  float x, y, z, u, v;
  UINT index;
};
static_assert(sizeof(Vertex) == 24);

struct DrawFixture : DeviceFixture {
  // Binds the vertex stage with a quad whose coordinates cover [u0,u1]x[v0,v1].
  void Quad(float u0 = 0, float v0 = 0, float u1 = 1, float v1 = 1, float angle = 0) {
    CComPtr<ID3DBlob> code;
    ASSERT_EQ(Compile(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_VERTEX), "VS", "vs_5_0", &code), S_OK);
    CComPtr<ID3D11VertexShader> vs;
    ASSERT_EQ(device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &vs), S_OK);
    const D3D11_INPUT_ELEMENT_DESC layout[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXINDEX", 0, DXGI_FORMAT_R32_UINT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    CComPtr<ID3D11InputLayout> il;
    ASSERT_EQ(device->CreateInputLayout(layout, 3, code->GetBufferPointer(), code->GetBufferSize(), &il), S_OK);
    const Vertex quad[6] = {{-1, -1, 0, u0, v1, 0}, {-1, 1, 0, u0, v0, 0}, {1, -1, 0, u1, v1, 0},
                            {1, -1, 0, u1, v1, 0},  {-1, 1, 0, u0, v0, 0}, {1, 1, 0, u1, v0, 0}};
    D3D11_BUFFER_DESC bd{sizeof quad, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA data{quad, 0, 0};
    CComPtr<ID3D11Buffer> vb;
    ASSERT_EQ(device->CreateBuffer(&bd, &data, &vb), S_OK);
    const float vsc[8] = {0, 0, angle, 1, 1, 1, 0, 0};
    D3D11_BUFFER_DESC cd{32, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA cdata{vsc, 0, 0};
    CComPtr<ID3D11Buffer> cb;
    ASSERT_EQ(device->CreateBuffer(&cd, &cdata, &cb), S_OK);
    const UINT stride = 24, offset = 0;
    context->IASetInputLayout(il);
    context->IASetVertexBuffers(0, 1, &vb.p, &stride, &offset);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vs, nullptr, 0);
    context->VSSetConstantBuffers(0, 1, &cb.p);
  }

  void Shader(const std::string& text, const void* constants, UINT size, D3D11_FILTER filter) {
    CComPtr<ID3DBlob> code;
    ASSERT_EQ(Compile(text, "PS", "ps_5_0", &code), S_OK);
    CComPtr<ID3D11PixelShader> ps;
    ASSERT_EQ(device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &ps), S_OK);
    context->PSSetShader(ps, nullptr, 0);
    if (constants) {
      D3D11_BUFFER_DESC cd{(size + 15) / 16 * 16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
      std::vector<uint8_t> padded(cd.ByteWidth);
      std::memcpy(padded.data(), constants, size);
      D3D11_SUBRESOURCE_DATA data{padded.data(), 0, 0};
      CComPtr<ID3D11Buffer> cb;
      ASSERT_EQ(device->CreateBuffer(&cd, &data, &cb), S_OK);
      context->PSSetConstantBuffers(0, 1, &cb.p);
    }
    D3D11_SAMPLER_DESC sd{filter, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP,
                          D3D11_TEXTURE_ADDRESS_CLAMP, 0, 1, D3D11_COMPARISON_NEVER, {0, 0, 0, 1}, 0,
                          D3D11_FLOAT32_MAX};
    CComPtr<ID3D11SamplerState> s;
    ASSERT_EQ(device->CreateSamplerState(&sd, &s), S_OK);
    context->PSSetSamplers(0, 1, &s.p);
  }

  void Bind(ID3D11Texture2D* src, ID3D11Texture2D* dst, const D3D11_VIEWPORT* vp = nullptr) {
    CComPtr<ID3D11ShaderResourceView> srv;
    ASSERT_EQ(device->CreateShaderResourceView(src, nullptr, &srv), S_OK);
    CComPtr<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(device->CreateRenderTargetView(dst, nullptr, &rtv), S_OK);
    context->PSSetShaderResources(0, 1, &srv.p);
    context->OMSetRenderTargets(1, &rtv.p, nullptr);
    D3D11_TEXTURE2D_DESC d;
    dst->GetDesc(&d);
    const D3D11_VIEWPORT whole{0, 0, float(d.Width), float(d.Height), 0, 1};
    context->RSSetViewports(1, vp ? vp : &whole);
  }
};

std::string PlainCopy() {
  return Join({D3D11SW_PIECE_COPY_HEADER, D3D11SW_PIECE_COPY_ENTRY, D3D11SW_PIECE_COPY_SAMPLE,
               D3D11SW_PIECE_COPY_RETURN});
}

TEST_F(DrawFixture, ASameSizeCopyDrawsEveryPixelOnceAtOddSizes) {
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 5u}, {37u, 19u}, {722u, 578u}}) {
    CComPtr<ID3D11Texture2D> src = Texture(w, h, DXGI_FORMAT_B8G8R8A8_UNORM);
    CComPtr<ID3D11Texture2D> dst = Texture(w, h, DXGI_FORMAT_B8G8R8A8_UNORM);
    Pattern(src, 9);
    Quad();
    Shader(PlainCopy(), nullptr, 0, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    Bind(src, dst);
    context->Draw(6, 0);
    for (UINT y = 0; y < h; ++y)
      for (UINT x = 0; x < w; ++x) ASSERT_EQ(Pixel(dst, x, y), Pixel(src, x, y)) << w << "x" << h << " " << x << "," << y;
  }
}

// The CPU reference of the copy kernel: bilinear samples of the source at
// the destination pixel centres, flipped, swapped and premultiplied.
TEST_F(DrawFixture, ScaledCopiesMatchABilinearReference) {
  const UINT sw = 31, sh = 17, dw = 45, dh = 23;
  CComPtr<ID3D11Texture2D> src = Texture(sw, sh, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(src, 1);
  struct Case {
    const char* what;
    bool flipH, flipV, swap, premultiply;
  };
  const Case cases[] = {{"plain", false, false, false, false},
                        {"mirror", true, false, false, false},
                        {"flip", false, true, true, false},
                        {"premultiplied", true, true, false, true}};
  for (const Case& c : cases) {
    CComPtr<ID3D11Texture2D> dst = Texture(dw, dh, DXGI_FORMAT_B8G8R8A8_UNORM);
    std::string text = D3D11SwShaderPiece(D3D11SW_PIECE_COPY_HEADER);
    text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_CONSTANTS);
    text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_ENTRY);
    text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_FLIP);
    text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_SAMPLE);
    if (c.swap) text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_SWAP_RB);
    if (c.premultiply) text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_PREMULTIPLY);
    text += D3D11SwShaderPiece(D3D11SW_PIECE_COPY_RETURN);
    float constants[16] = {c.flipH ? 1.0f : 0.0f, c.flipV ? 1.0f : 0.0f, float(sh), 0.75f};
    Quad();
    Shader(text, constants, sizeof constants, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    Bind(src, dst);
    context->Draw(6, 0);
    for (UINT y = 0; y < dh; ++y) {
      for (UINT x = 0; x < dw; ++x) {
        float u = (x + 0.5f) / dw, v = (y + 0.5f) / dh;
        if (c.flipH) u = 1 - u;
        if (c.flipV) v = 1 - v;
        const float fx = u * sw - 0.5f, fy = v * sh - 0.5f;
        const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
        const float ax = fx - x0, ay = fy - y0;
        auto at = [&](int xx, int yy, int ch) {
          xx = std::clamp(xx, 0, int(sw) - 1), yy = std::clamp(yy, 0, int(sh) - 1);
          return float((Pixel(src, xx, yy) >> (8 * ch)) & 255) / 255.0f;
        };
        float ch[4];  // b g r a
        for (int k = 0; k < 4; ++k) {
          const float top = at(x0, y0, k) + (at(x0 + 1, y0, k) - at(x0, y0, k)) * ax;
          const float bottom = at(x0, y0 + 1, k) + (at(x0 + 1, y0 + 1, k) - at(x0, y0 + 1, k)) * ax;
          ch[k] = top + (bottom - top) * ay;
        }
        if (c.swap) std::swap(ch[0], ch[2]);
        if (c.premultiply)
          for (int k = 0; k < 3; ++k) ch[k] *= ch[3];
        const uint32_t got = Pixel(dst, x, y);
        for (int k = 0; k < 4; ++k) {
          const int want = int(ch[k] * 255.0f + 0.5f);
          ASSERT_NEAR(int((got >> (8 * k)) & 255), want, 1) << c.what << " at " << x << "," << y << " channel " << k;
        }
      }
    }
  }
}

TEST_F(DrawFixture, ThePremultipliedBlendComposesOverTheTarget) {
  CComPtr<ID3D11Texture2D> src = Texture(3, 3, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> dst = Texture(3, 3, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11RenderTargetView> s, d;
  device->CreateRenderTargetView(src, nullptr, &s);
  device->CreateRenderTargetView(dst, nullptr, &d);
  const FLOAT source[4] = {0.5f, 0, 0, 0.5f}, dest[4] = {0, 0, 1, 1};
  context->ClearRenderTargetView(s, source);
  context->ClearRenderTargetView(d, dest);
  D3D11_BLEND_DESC bd{};
  bd.RenderTarget[0] = {TRUE,
                        D3D11_BLEND_ONE,
                        D3D11_BLEND_INV_SRC_ALPHA,
                        D3D11_BLEND_OP_ADD,
                        D3D11_BLEND_ONE,
                        D3D11_BLEND_INV_SRC_ALPHA,
                        D3D11_BLEND_OP_ADD,
                        D3D11_COLOR_WRITE_ENABLE_ALL};
  CComPtr<ID3D11BlendState> blend;
  ASSERT_EQ(device->CreateBlendState(&bd, &blend), S_OK);
  Quad();
  Shader(PlainCopy(), nullptr, 0, D3D11_FILTER_MIN_MAG_MIP_POINT);
  Bind(src, dst);
  context->OMSetBlendState(blend, nullptr, 0xffffffff);
  context->Draw(6, 0);
  // (0.5, 0, 0, 0.5) over (0, 0, 1, 1) = (0.5, 0, 0.5, 1); the source holds
  // 0.5 as 128/255, so blue keeps 1 - 128/255 of 255 = 127.
  EXPECT_EQ(Pixel(dst, 1, 1), 0xFF80007Fu);
  context->OMSetBlendState(nullptr, nullptr, 0xffffffff);
}

TEST_F(DrawFixture, TheViewportLimitsTheDrawAndTheRotationTurnsAQuarter) {
  const UINT w = 6, h = 4;
  CComPtr<ID3D11Texture2D> src = Texture(w, h, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(src, 5);
  CComPtr<ID3D11Texture2D> dst = Texture(h, w, DXGI_FORMAT_B8G8R8A8_UNORM);
  const float constants[5] = {90, float(w), float(h), float(h), float(w)};
  Quad();
  Shader(D3D11SwShaderPiece(D3D11SW_PIECE_ROTATE_PIXEL), constants, sizeof constants, D3D11_FILTER_MIN_MAG_MIP_POINT);
  Bind(src, dst);
  context->Draw(6, 0);
  // Destination (x, y) shows the source turned a quarter: +90 degrees maps
  // destination pixel centres onto source pixel centres.
  for (UINT y = 0; y < w; ++y) {
    for (UINT x = 0; x < h; ++x) {
      const float ox = ((x + 0.5f) / h - 0.5f) * w, oy = ((y + 0.5f) / w - 0.5f) * h;
      const float px = -oy / h + 0.5f, py = ox / w + 0.5f;
      const UINT sx = UINT(px * w), sy = UINT(py * h);
      EXPECT_EQ(Pixel(dst, x, y), Pixel(src, sx, sy)) << x << "," << y;
    }
  }
  // A viewport of part of the target leaves the rest.
  CComPtr<ID3D11Texture2D> part = Texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  Quad();
  Shader(PlainCopy(), nullptr, 0, D3D11_FILTER_MIN_MAG_MIP_POINT);
  const D3D11_VIEWPORT vp{2, 3, 4, 2, 0, 1};
  Bind(src, part, &vp);
  context->Draw(6, 0);
  for (UINT y = 0; y < 8; ++y)
    for (UINT x = 0; x < 8; ++x) EXPECT_EQ(Pixel(part, x, y) != 0, x >= 2 && x < 6 && y >= 3 && y < 5) << x << "," << y;
}

// ---------------------------------------------------------------------------
// Shared handles, queries, threads
// ---------------------------------------------------------------------------
TEST_F(DeviceFixture, SharedHandlesOpenTheSameMemoryOnAnotherDevice) {
  CComPtr<ID3D11Texture2D> t = Texture(16, 8, DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0x28, D3D11_RESOURCE_MISC_SHARED);
  CComQIPtr<IDXGIResource> r(t);
  ASSERT_TRUE(r);
  HANDLE handle = nullptr;
  ASSERT_EQ(r->GetSharedHandle(&handle), S_OK);
  ASSERT_NE(handle, nullptr);
  CComPtr<ID3D11Device> other;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &other,
                              nullptr, nullptr),
            S_OK);
  CComPtr<ID3D11Texture2D> opened;
  ASSERT_EQ(other->OpenSharedResource(handle, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&opened)), S_OK);
  EXPECT_NE(opened.p, t.p);
  EXPECT_EQ(Memory(opened).pData, Memory(t).pData);
  CComPtr<ID3D11Device> owner;
  opened->GetDevice(&owner);
  EXPECT_EQ(owner.p, other.p);

  // The memory lives while either texture does; the handle goes with the last.
  const UINT count = D3D11SwSharedHandleCount();
  t.Release();
  r.Release();
  Pattern(opened);
  EXPECT_EQ(D3D11SwSharedHandleCount(), count);
  opened.Release();
  EXPECT_EQ(D3D11SwSharedHandleCount(), count - 1);
  CComPtr<ID3D11Texture2D> gone;
  EXPECT_EQ(other->OpenSharedResource(handle, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&gone)),
            E_INVALIDARG);
  EXPECT_EQ(other->OpenSharedResource(reinterpret_cast<HANDLE>(uintptr_t(0x1234)), __uuidof(ID3D11Texture2D),
                                      reinterpret_cast<void**>(&gone)),
            E_INVALIDARG);
  // A texture made without the flag has no handle.
  CComPtr<ID3D11Texture2D> plain = Texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  HANDLE none = reinterpret_cast<HANDLE>(uintptr_t(1));
  CComQIPtr<IDXGIResource>(plain)->GetSharedHandle(&none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(DeviceFixture, EventQueriesAreDoneAtEndUnlessHeld) {
  D3D11_QUERY_DESC qd{D3D11_QUERY_EVENT, 0};
  CComPtr<ID3D11Query> q;
  ASSERT_EQ(device->CreateQuery(&qd, &q), S_OK);
  context->End(q);
  BOOL done = FALSE;
  EXPECT_EQ(context->GetData(q, &done, sizeof done, 0), S_OK);
  EXPECT_TRUE(done);
  ASSERT_EQ(D3D11SwHoldQueries(device, TRUE), S_OK);
  context->End(q);
  done = FALSE;
  EXPECT_EQ(context->GetData(q, &done, sizeof done, 0), S_FALSE);
  ASSERT_EQ(D3D11SwHoldQueries(device, FALSE), S_OK);
  EXPECT_EQ(context->GetData(q, &done, sizeof done, 0), S_OK);
  EXPECT_TRUE(done);
  D3D11_QUERY_DESC timestamp{D3D11_QUERY_TIMESTAMP, 0};
  CComPtr<ID3D11Query> none;
  EXPECT_EQ(device->CreateQuery(&timestamp, &none), E_INVALIDARG);
}

// Threads draw into their own targets and open each other's shared
// textures while others are released: the pool's bands, the handle table
// and the device's lock under the thread sanitizer.
TEST_F(DrawFixture, ThreadsDrawAndShareTexturesAtOnce) {
  Quad();
  Shader(PlainCopy(), nullptr, 0, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      CComPtr<ID3D11Device> own;
      CComPtr<ID3D11DeviceContext> ctx;
      if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &own,
                                   nullptr, &ctx))) {
        ++failures;
        return;
      }
      for (int round = 0; round < 20; ++round) {
        D3D11_TEXTURE2D_DESC d{64, 48, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0x28, 0,
                               D3D11_RESOURCE_MISC_SHARED};
        CComPtr<ID3D11Texture2D> mine;
        own->CreateTexture2D(&d, nullptr, &mine);
        HANDLE h = nullptr;
        CComQIPtr<IDXGIResource>(mine)->GetSharedHandle(&h);
        // The main device's context draws: its lock orders the threads.
        CComPtr<ID3D11Texture2D> there;
        if (FAILED(device->OpenSharedResource(h, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&there)))) {
          ++failures;
          continue;
        }
        CComPtr<ID3D11Texture2D> src = Texture(64, 48, DXGI_FORMAT_B8G8R8A8_UNORM);
        Pattern(src, UINT(i + round));
        CComQIPtr<ID3D10Multithread> mt(context);
        mt->Enter();
        Bind(src, there);
        context->Draw(6, 0);
        mt->Leave();
        if (Pixel(mine, 10, 10) != Pixel(src, 10, 10)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
