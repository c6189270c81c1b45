// The Direct3D 11 library on the software device, with the runtime module
// (its shared device and texture pool) loaded through the manifest beside
// the test: textures and their allocator, private data, execution marks,
// sharing, the blend switch, the shader passes, colour matrices, the frame
// processor and its copies, quads and viewports, GPU frames of the runtime.
#include <atlbase.h>
#include <d3d11.h>
#include <d3d11sw.h>
#include <vfwmsgs.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/dx11processor.h"
#include "render/dx11shaders.h"
#include "render/dx11texture.h"
#include "runtime/frameaccess.h"
#include "runtime/runtimeobj.h"
#include "video/framecopy.h"

using namespace render::dx11;

namespace {

struct Dx11 : ::testing::Test {
  void SetUp() override {
    ASSERT_NE(KXFactoryGet(), nullptr) << "the runtime module is listed in the manifest beside the test";
    device.p = D3D11SharedDeviceGet(&context);
    ASSERT_TRUE(device);
  }

  CComPtr<ID3D11Texture2D> Texture(UINT w, UINT h, DXGI_FORMAT f, UINT cpu = 0, UINT misc = D3D11_RESOURCE_MISC_SHARED,
                                   ID3D11Device* on = nullptr) {
    D3D11_TEXTURE2D_DESC d{w, h, 1, 1, f, {1, 0}, D3D11_USAGE_DEFAULT, 0x28, 0, misc};
    if (cpu) d.Usage = D3D11_USAGE_STAGING, d.BindFlags = 0, d.CPUAccessFlags = cpu, d.MiscFlags = 0;
    CComPtr<ID3D11Texture2D> t;
    EXPECT_EQ((on ? on : device.p)->CreateTexture2D(&d, nullptr, &t), S_OK);
    return t;
  }

  static uint8_t* Bytes(ID3D11Texture2D* t, UINT* pitch = nullptr) {
    D3D11_MAPPED_SUBRESOURCE m{};
    D3D11SwTextureMemory(t, 0, &m);
    if (pitch) *pitch = m.RowPitch;
    return static_cast<uint8_t*>(m.pData);
  }

  static uint32_t Pixel(ID3D11Texture2D* t, UINT x, UINT y) {
    UINT pitch = 0;
    uint32_t v;
    std::memcpy(&v, Bytes(t, &pitch) + size_t(y) * pitch + x * 4, 4);
    return v;
  }

  static void Pattern(ID3D11Texture2D* t) {
    D3D11_TEXTURE2D_DESC d;
    t->GetDesc(&d);
    UINT pitch = 0;
    uint8_t* p = Bytes(t, &pitch);
    for (UINT y = 0; y < d.Height; ++y)
      for (UINT x = 0; x < d.Width; ++x) {
        const uint32_t v = 0xFF000000u | (x * 3 & 255) << 16 | (y * 7 & 255) << 8 | ((x + y) & 255);
        std::memcpy(p + size_t(y) * pitch + x * 4, &v, 4);
      }
  }

  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
};

// ---------------------------------------------------------------------------
// Textures
// ---------------------------------------------------------------------------
TEST_F(Dx11, PrivateDataKeysAreTheBaseKeyUnderTheLowerCasedName) {
  const GUID k = PrivateDataGuidFromName("_fqurhaz_gDu8_");
  const auto* b = reinterpret_cast<const char*>(&k);
  EXPECT_EQ(std::string(b, 14), "_fqurhaz_gdu8_");
  EXPECT_EQ(b[14], 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&k)[15], reinterpret_cast<const uint8_t*>(&kDX11PrivateDataBaseKey)[15]);
  const GUID p = PrivateDataGuidFromName("PixelFormat");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p)), "pixelformat");
  // Names are keys whatever their case.
  EXPECT_TRUE(IsEqualGUID(PrivateDataGuidFromName("PIXELFORMAT"), p));
}

TEST_F(Dx11, OutputTexturesTakeTheirUsageFromTheCpuAccess) {
  CComPtr<ID3D11Texture2D> templ = Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  struct Case {
    UINT cpu;
    D3D11_USAGE usage;
    UINT bind, misc;
  };
  const Case cases[] = {{0, D3D11_USAGE_DEFAULT, 0x28, 0x2},
                        {0x10000, D3D11_USAGE_DYNAMIC, 0x8, 0},
                        {0x20000, D3D11_USAGE_STAGING, 0, 0}};
  for (const Case& c : cases) {
    CComPtr<IDX11Texture> out;
    ASSERT_EQ(DXV_CreateOutputTex(templ, &out, 720, -576, DXGI_FORMAT_UNKNOWN, c.cpu), S_OK);
    const D3D11_TEXTURE2D_DESC d = DX11TextureDescGet(out);
    EXPECT_EQ(d.Width, 720u);
    EXPECT_EQ(d.Height, 576u);
    EXPECT_EQ(d.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(d.Usage, c.usage);
    EXPECT_EQ(d.BindFlags, c.bind);
    EXPECT_EQ(d.MiscFlags, c.misc);
    // Every texture of the pool carries its allocator.
    CComPtr<IUnknown> allocator;
    EXPECT_EQ(out->DXAllocatorGet(&allocator), S_OK);
    EXPECT_TRUE(CComQIPtr<IDX11TextureAllocator>(allocator));
  }
  CComPtr<IDX11Texture> adopted;
  DX11TextureWrap(templ, &adopted);
  CComPtr<IUnknown> none;
  EXPECT_EQ(adopted->DXAllocatorGet(&none), HRESULT_FROM_WIN32(ERROR_EMPTY));
}

TEST_F(Dx11, PooledTexturesGoBackToThePool) {
  CComPtr<ID3D11Texture2D> templ = Texture(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
  ID3D11Texture2D* first = nullptr;
  {
    CComPtr<IDX11Texture> a;
    ASSERT_EQ(DXV_CreateOutputTex(templ, &a, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    CComPtr<ID3D11Texture2D> t;
    a->DXTextureGet(&t);
    first = t;
  }
  CComPtr<IDX11Texture> b;
  ASSERT_EQ(DXV_CreateOutputTex(templ, &b, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  CComPtr<ID3D11Texture2D> again;
  b->DXTextureGet(&again);
  EXPECT_EQ(again.p, first);
}

TEST_F(Dx11, TheFormatOfATextureAndOfACpuFormatPackedIntoIt) {
  CComPtr<ID3D11Texture2D> packed = Texture(480, 1620, DXGI_FORMAT_R8G8B8A8_UNORM);
  const INT nv12 = eKXCC_NV12;
  ASSERT_EQ(PrivateDataIntSet(packed, "PixelFormat", &nv12), S_OK);
  K_VID_PROPS v = DX11TextureVidProps(packed, false);
  EXPECT_EQ(v.fccType, eKXCC_NV12);
  EXPECT_EQ(v.nWidth, 1920);
  EXPECT_EQ(v.nHeight, 1080);
  v = DX11TextureVidProps(packed, true);
  EXPECT_EQ(v.nWidth, 480);
  EXPECT_EQ(v.nHeight, 1620);
  EXPECT_EQ(v.fccType, static_cast<eKXCC>(ePX_BGRA32_FULL));
  CComPtr<ID3D11Texture2D> bgra = Texture(16, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  v = DX11TextureVidProps(bgra, false);
  EXPECT_EQ(v.fccType, eKXCC_ARGB32);
  EXPECT_EQ(v.nHeight, -8);
  EXPECT_EQ(int(v.eGPUFlags), 87);

  // The texture object's format: the texture's, completed by the kept one;
  // kept nothing, the texture's alone.
  CComPtr<IDX11Texture> t;
  DX11TextureWrap(bgra, &t);
  K_VID_PROPS kept{};
  kept.dblRate = 50, kept.nAspectX = 16, kept.nAspectY = 9, kept.nWidth = 99;
  t->DXVidPropsSet(&kept);
  K_VID_PROPS got{};
  t->DXVidPropsGet(&got, FALSE);
  EXPECT_EQ(got.nWidth, 16);
  EXPECT_EQ(got.dblRate, 50);
  t->DXVidPropsSet(nullptr);
  t->DXVidPropsGet(&got, FALSE);
  EXPECT_EQ(got.dblRate, 0);
  EXPECT_EQ(t->DXVidPropsGet(nullptr, FALSE), E_POINTER);
}

TEST_F(Dx11, ExecutionMarksAreWaitedForOnce) {
  CComPtr<ID3D11Texture2D> t = Texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(DX_WaitExecution(t, -1), S_FALSE);  // never marked
  ASSERT_EQ(DX11TextureMarkExecution(t, -1), S_OK);
  EXPECT_EQ(DX_WaitExecution(t, -1), S_OK);
  EXPECT_EQ(DX_WaitExecution(t, -1), S_FALSE);  // the mark went with the wait
  ASSERT_EQ(D3D11SwHoldQueries(device, TRUE), S_OK);
  ASSERT_EQ(DX11TextureMarkExecution(t, -1), S_OK);
  EXPECT_EQ(DX_WaitExecution(t, 100'000), HRESULT_FROM_WIN32(ERROR_TIMEOUT));  // 10 ms
  ASSERT_EQ(D3D11SwHoldQueries(device, FALSE), S_OK);
  EXPECT_EQ(DX_WaitExecution(t, -1), S_OK);
  EXPECT_EQ(DX11TextureMarkExecution(nullptr, -1), E_INVALIDARG);
}

TEST_F(Dx11, TexturesOnAnotherDeviceOpenByTheirSharedHandle) {
  CComPtr<ID3D11Texture2D> t = Texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> same;
  EXPECT_EQ(DX11TextureOnDevice(t, t, &same, false), S_FALSE);
  EXPECT_EQ(same.p, t.p);
  CComPtr<ID3D11Device> other;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &other,
                              nullptr, nullptr),
            S_OK);
  const INT label = eKXCC_UYVY;
  PrivateDataIntSet(t, "PixelFormat", &label);
  CComPtr<ID3D11Texture2D> opened;
  ASSERT_EQ(DX11TextureOnDevice(other, t, &opened, true), S_OK);
  EXPECT_EQ(D3D11DeviceFind(opened), other.p);
  EXPECT_EQ(PrivateDataIntGet(opened, "PixelFormat", 0), INT(eKXCC_UYVY));
  CComPtr<ID3D11Texture2D> unshared = Texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, 0, 0);
  CComPtr<ID3D11Texture2D> none;
  EXPECT_EQ(DX11TextureOnDevice(other, unshared, &none, false), E_FAIL);
  EXPECT_TRUE(D3D11AdapterSame(t, opened));
}

// ---------------------------------------------------------------------------
// Blending and the shader passes
// ---------------------------------------------------------------------------
TEST_F(Dx11, TheBlendSwitchComposesPremultipliedColour) {
  EXPECT_EQ(DX11BlendSet(nullptr, true), E_INVALIDARG);
  CComPtr<ID3D11Texture2D> src = Texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> dst = Texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  const FLOAT s[4] = {0.5f, 0, 0, 0.5f}, d[4] = {0, 0, 1, 1};
  DX11TextureClear(src, s);
  DX11TextureClear(dst, d);
  ASSERT_EQ(DX11BlendSet(dst, true), S_OK);
  ASSERT_EQ(DX11VertexStageSet(src, dst, nullptr, nullptr), S_OK);
  IUnknown* sources[1] = {src.p};
  ASSERT_EQ(PixelShaderPass(1, sources, dst, CopyScaleSource(false, 0, false), nullptr, 0,
                            D3D11_FILTER_MIN_MAG_MIP_POINT, 0, nullptr, nullptr),
            S_OK);
  DX11BlendSet(dst, false);
  // (0.5, 0, 0, 0.5) over (0, 0, 1, 1) = (0.5, 0, 0.5, 1), the source's 0.5 held as 128/255.
  EXPECT_EQ(Pixel(dst, 2, 2), 0xFF80007Fu);
}

TEST_F(Dx11, TheScalingCopysTextAndMips) {
  EXPECT_EQ(CopyScaleSource(false, 0, false).find("cbuffer"), std::string::npos);
  EXPECT_NE(CopyScaleSource(true, 0, false).find("cbuffer PS_FLIP_CONVERT"), std::string::npos);
  EXPECT_EQ(CopyScaleMipLevels(3840, 2160, 960, 540, 2), 3);
  EXPECT_EQ(CopyScaleMipLevels(3840, 2160, 960, 540, 3), 4);
  EXPECT_EQ(CopyScaleMipLevels(3840, 2160, 960, 540, 1), 1);
  EXPECT_EQ(CopyScaleMipLevels(1920, 1080, 1880, 1060, 2), 1);  // 1.02: no mips

  // A downscale at quality 2 samples the box-filtered level: 2:1 is the
  // 2 x 2 average of the source, rounded.
  CComPtr<ID3D11Texture2D> src = Texture(38, 22, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> dst = Texture(19, 11, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(src);
  ASSERT_EQ(_CopyScalePS_RGB(src, dst, nullptr, nullptr, nullptr, 0, nullptr, 2), S_OK);
  for (UINT y = 0; y < 11; ++y) {
    for (UINT x = 0; x < 19; ++x) {
      const uint32_t p[4] = {Pixel(src, 2 * x, 2 * y), Pixel(src, 2 * x + 1, 2 * y), Pixel(src, 2 * x, 2 * y + 1),
                             Pixel(src, 2 * x + 1, 2 * y + 1)};
      for (int c = 0; c < 4; ++c) {
        UINT sum = 0;
        for (uint32_t v : p) sum += v >> (8 * c) & 255;
        ASSERT_EQ(Pixel(dst, x, y) >> (8 * c) & 255, (sum + 2) / 4) << x << "," << y;
      }
    }
  }
}

TEST_F(Dx11, ShadersAreCachedPerDeviceUnderItsWholeAddress) {
  const std::string text = CopyScaleSource(false, kCopySwapRB, false);
  CComPtr<ID3D11PixelShader> a, b;
  ASSERT_EQ(PixelShaderGet(context, text, nullptr, &a), S_OK);
  ASSERT_EQ(PixelShaderGet(context, text, nullptr, &b), S_OK);
  EXPECT_EQ(a.p, b.p);
  // Two devices whose addresses share their low 32 bits have two keys.
  auto* low = reinterpret_cast<ID3D11Device*>(uintptr_t(0x12345678));
  auto* high = reinterpret_cast<ID3D11Device*>(uintptr_t(0x7F0012345678));
  EXPECT_NE(PixelShaderKey(low, text), PixelShaderKey(high, text));
  EXPECT_EQ(PixelShaderKey(high, "x").substr(0, 18), u"0x00007F0012345678");
}

TEST_F(Dx11, ColourMatricesByNameOrNumbers) {
  float m[12];
  ASSERT_TRUE(RGBTransformMatrixParse(u"1.1", m));
  EXPECT_FLOAT_EQ(m[0], 1.1f);
  EXPECT_FLOAT_EQ(m[5], 1.1f);
  EXPECT_FLOAT_EQ(m[10], 1.1f);
  EXPECT_FLOAT_EQ(m[3], 0.0f);
  EXPECT_FLOAT_EQ(m[1], 0.0f);
  ASSERT_TRUE(RGBTransformMatrixParse(u"1.1, 0.05", m));
  EXPECT_FLOAT_EQ(m[7], 0.05f);
  ASSERT_TRUE(RGBTransformMatrixParse(u"yuv_rgb_709", m));
  EXPECT_FLOAT_EQ(m[2], 1.793f);
  EXPECT_FLOAT_EQ(m[11], -1.13025f);
  ASSERT_TRUE(RGBTransformMatrixParse(u"1 2 3 4 5 6 7 8 9 10 11 12 13 14", m));  // the first twelve
  EXPECT_FLOAT_EQ(m[11], 12.0f);
  EXPECT_FALSE(RGBTransformMatrixParse(u"none at all", m));
}

TEST_F(Dx11, TheRotationTurnsByPlus90WithTheClockwiseFlag) {
  CComPtr<ID3D11Texture2D> src = Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(src);
  CAutoObj<DXV11Processor> processor;
  ProcessorGet(processor);
  CComPtr<IDX11Texture> turned;
  ASSERT_EQ(DXV_Rotate90(processor.AutoObjPtr(), true, src, &turned), S_OK);
  CComPtr<ID3D11Texture2D> t;
  turned->DXTextureGet(&t);
  D3D11_TEXTURE2D_DESC d;
  t->GetDesc(&d);
  EXPECT_EQ(d.Width, 1080u);
  EXPECT_EQ(d.Height, 1920u);
  // +90 degrees maps the destination's coordinates onto the source's: the
  // source's top-right corner comes to the top-left (the picture turns to
  // the left as seen).
  EXPECT_EQ(Pixel(t, 0, 0), Pixel(src, 1919, 0));
  EXPECT_EQ(Pixel(t, 1079, 1919), Pixel(src, 0, 1079));
  CComPtr<IDX11Texture> other;
  ASSERT_EQ(DXV_Rotate90(processor.AutoObjPtr(), false, src, &other), S_OK);
  CComPtr<ID3D11Texture2D> o;
  other->DXTextureGet(&o);
  EXPECT_EQ(Pixel(o, 0, 0), Pixel(src, 0, 1079));
}

// ---------------------------------------------------------------------------
// The frame processor
// ---------------------------------------------------------------------------
TEST_F(Dx11, SameFormatCopiesUseNoProcessorAndMirrorsGoThroughTheShader) {
  CComPtr<ID3D11Texture2D> src = Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> dst = Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(src);
  CAutoObj<DXV11Processor> processor;
  ProcessorGet(processor, u"copies");
  processor->Reset(true);
  EXPECT_FALSE(processor->IsReady());
  ASSERT_EQ(DXV_CopyConvert(processor.AutoObjPtr(), src, dst, nullptr, nullptr, false, 0, nullptr, 2), S_OK);
  EXPECT_FALSE(processor->IsReady());
  EXPECT_EQ(Pixel(dst, 1919, 1079), Pixel(src, 1919, 1079));

  const RECT mirrored{1920, 0, 0, 1080};
  ASSERT_EQ(DXV_CopyConvert(processor.AutoObjPtr(), src, dst, &mirrored, nullptr, false, 0, nullptr, 2), S_OK);
  EXPECT_FALSE(processor->IsReady());
  EXPECT_EQ(Pixel(dst, 0, 5), Pixel(src, 1919, 5));
  EXPECT_EQ(Pixel(dst, 1919, 7), Pixel(src, 0, 7));

  // A mirrored part of the source shows that part (its own middle is the axis).
  const RECT part{100, 10, 60, 30};  // columns 60..99 mirrored
  CComPtr<ID3D11Texture2D> small = Texture(40, 20, DXGI_FORMAT_B8G8R8A8_UNORM);
  ASSERT_EQ(DXV_CopyConvert(processor.AutoObjPtr(), src, small, &part, nullptr, false, 0, nullptr, 2), S_OK);
  EXPECT_EQ(Pixel(small, 0, 0), Pixel(src, 99, 10));
  EXPECT_EQ(Pixel(small, 39, 19), Pixel(src, 60, 29));
}

TEST_F(Dx11, YuvSourcesGoThroughTheVideoProcessor) {
  CComPtr<ID3D11Texture2D> yuy2 = Texture(640, 360, DXGI_FORMAT_YUY2);
  UINT pitch = 0;
  uint8_t* p = Bytes(yuy2, &pitch);
  for (UINT y = 0; y < 360; ++y)
    for (UINT x = 0; x < 640; ++x) p[size_t(y) * pitch + x * 2] = 180, p[size_t(y) * pitch + x * 2 + 1] = 128;
  CComPtr<ID3D11Texture2D> dst = Texture(320, 180, DXGI_FORMAT_B8G8R8A8_UNORM);
  const FLOAT white[4] = {1, 1, 1, 1};
  DX11TextureClear(dst, white);
  CAutoObj<DXV11Processor> processor;
  ProcessorGet(processor, u"yuv");
  const RECT part{10, 10, 110, 60};
  ASSERT_EQ(DXV_CopyConvert(processor.AutoObjPtr(), yuy2, dst, nullptr, &part, true, 0, nullptr, 2), S_OK);
  EXPECT_TRUE(processor->IsReady());
  EXPECT_EQ(Pixel(dst, 5, 5), 0u);                 // outside: transparent black
  EXPECT_EQ(Pixel(dst, 50, 30) >> 24, 255u);       // inside: opaque grey
  EXPECT_NEAR(int(Pixel(dst, 50, 30) & 255), 191, 2);  // (180 - 16) x 255 / 219
  // The same device and frame format at another size: prepared already.
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC c = DXV11ContentDescGet(yuy2, dst, processor->Usage());
  EXPECT_EQ(processor->_Init(device, &c), S_FALSE);

  // With the channel swap: the processor converts, the shader swaps.
  CComPtr<ID3D11Texture2D> coloured = Texture(64, 32, DXGI_FORMAT_YUY2);
  p = Bytes(coloured, &pitch);
  for (UINT y = 0; y < 32; ++y)
    for (UINT x = 0; x < 32; ++x) p[size_t(y) * pitch + x * 4 + 0] = 82, p[size_t(y) * pitch + x * 4 + 1] = 90,
                                  p[size_t(y) * pitch + x * 4 + 2] = 82, p[size_t(y) * pitch + x * 4 + 3] = 240;
  CComPtr<ID3D11Texture2D> a = Texture(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
  CComPtr<ID3D11Texture2D> b = Texture(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
  ASSERT_EQ(DXV_CopyConvert(processor.AutoObjPtr(), coloured, a, nullptr, nullptr, false, 0, nullptr, 2), S_OK);
  ASSERT_EQ(DXV_CopyConvert(processor.AutoObjPtr(), coloured, b, nullptr, nullptr, false, kCopySwapRB, nullptr, 2),
            S_OK);
  const uint32_t pa = Pixel(a, 10, 10), pb = Pixel(b, 10, 10);
  EXPECT_GT(pa >> 16 & 255, 200u);  // red
  EXPECT_EQ(pb & 255, pa >> 16 & 255);
  EXPECT_EQ(pb >> 16 & 255, pa & 255);
}

// smptehdbars through the video processor against framework/video's
// conversion of the same picture (BT.709 studio range, as framework/video
// reads HD pictures): within 2 per channel, bar edges included.
TEST_F(Dx11, BarsThroughTheVideoProcessorMatchTheFrameworksConversion) {
  const char* media = std::getenv("CALDRE_MEDIA_DIR");
  ASSERT_NE(media, nullptr);
  struct Case {
    const char* file;
    DXGI_FORMAT format;
    eKXCC fcc;
    size_t bytes;
  };
  const Case cases[] = {{"bars_yuy2.yuv", DXGI_FORMAT_YUY2, eKXCC_YUY2, 1920 * 1080 * 2},
                        {"bars_nv12.yuv", DXGI_FORMAT_NV12, eKXCC_NV12, 1920 * 1080 * 3 / 2}};
  for (const Case& c : cases) {
    std::ifstream in(std::string(media) + "/" + c.file, std::ios::binary);
    std::vector<uint8_t> raw(c.bytes);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()))) << c.file;
    CComPtr<ID3D11Texture2D> src = Texture(1920, 1080, c.format);
    UINT pitch = 0;
    uint8_t* p = Bytes(src, &pitch);
    const size_t row = c.format == DXGI_FORMAT_YUY2 ? 3840 : 1920;
    const UINT rows = c.format == DXGI_FORMAT_YUY2 ? 1080 : 1620;
    for (UINT r = 0; r < rows; ++r) std::memcpy(p + size_t(r) * pitch, raw.data() + r * row, row);

    // The framework's conversion.
    K_VID_PROPS sp{}, dp{};
    sp.fccType = c.fcc, sp.nWidth = 1920, sp.nHeight = 1080, sp.nRowBytes = INT32(row);
    dp.fccType = eKXCC_ARGB32, dp.nWidth = 1920, dp.nHeight = -1080, dp.nRowBytes = 1920 * 4;
    std::vector<uint8_t> ref(1920 * 1080 * 4);
    ASSERT_EQ(video::CopyFrameCC(raw.data(), ref.data(), &sp, &dp, 1), S_OK);

    CAutoObj<DXV11Processor> processor;
    ProcessorGet(processor, u"bars");
    CComPtr<ID3D11Texture2D> dst = Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
    processor->ColorSpace(1).YCbCr_Matrix = 1;  // BT.709 in, as framework/video reads HD pictures
    processor->ColorSpace(1).Nominal_Range = 1;
    processor->ColorSpacesApply();
    ASSERT_EQ(DXV_Copy(processor.AutoObjPtr(), src, dst, nullptr, nullptr, false), S_OK);
    int worst = 0;
    UINT dpitch = 0;
    const uint8_t* out = Bytes(dst, &dpitch);
    for (UINT y = 0; y < 1080; ++y)
      for (UINT x = 0; x < 1920 * 4; ++x) {
        if (x % 4 == 3) continue;
        const int diff = std::abs(int(out[size_t(y) * dpitch + x]) - int(ref[size_t(y) * 1920 * 4 + x]));
        worst = std::max(worst, diff);
      }
    EXPECT_LE(worst, 2) << c.file;
  }
}

// Blits with the processor's regions: the input area is the input region
// in pixels (halves away from zero), an empty destination rectangle is the
// input area moved by its origin.
TEST_F(Dx11, BlitsWithRegionsMapTheirAreas) {
  CComPtr<ID3D11Texture2D> in = Texture(40, 20, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(in);
  CComPtr<ID3D11Texture2D> out = Texture(40, 20, DXGI_FORMAT_B8G8R8A8_UNORM);
  DXV11Processor* processor = new DXV11Processor;
  CAutoObj<DXV11Processor> held(processor);
  const double right[4] = {0.5, 0, 1, 1};
  processor->RegionsSet(right, nullptr);
  const RECT moved{2, 3, 2, 3};  // empty: the input area at (2, 3)
  ASSERT_EQ(processor->BlitWithRects(in, out, nullptr, &moved, false), S_OK);
  // The input area (20, 0)-(40, 20) lands at (22, 3)-(42, 23): clipped by the output.
  EXPECT_EQ(Pixel(out, 22, 3), Pixel(in, 20, 0));
  EXPECT_EQ(Pixel(out, 39, 19), Pixel(in, 37, 16));
  EXPECT_EQ(Pixel(out, 5, 5), 0u);  // untouched (a copy of the same pixels keeps to its rectangle)
  EXPECT_EQ(Pixel(out, 21, 5), 0u);
}

TEST_F(Dx11, ProcessorsAreReadyOnlyWhenPrepared) {
  DXV11Processor* fresh = new DXV11Processor;
  CAutoObj<DXV11Processor> held(fresh);
  EXPECT_FALSE(fresh->IsReady());
  CComPtr<ID3D11Texture2D> a = Texture(16, 16, DXGI_FORMAT_YUY2), b = Texture(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC c = DXV11ContentDescGet(a, b, D3D11_VIDEO_USAGE_OPTIMAL_QUALITY);
  ASSERT_EQ(fresh->_Init(device, &c), S_OK);
  EXPECT_TRUE(fresh->IsReady());
  EXPECT_EQ(fresh->YuvFormat(), DXGI_FORMAT_YUY2);
  fresh->Reset(true);
  EXPECT_FALSE(fresh->IsReady());
  EXPECT_EQ(fresh->_Init(nullptr, &c), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Quads, viewports, format records
// ---------------------------------------------------------------------------
TEST_F(Dx11, QuadsAndViewports) {
  ASSERT_EQ(QuadVerticesSet(context, nullptr, nullptr), S_OK);
  CComPtr<IUnknown> first;
  StoreObjectGet(nullptr, u"vert_buf_std", &first);
  ASSERT_EQ(QuadVerticesSet(context, nullptr, nullptr), S_OK);
  CComPtr<IUnknown> second;
  StoreObjectGet(nullptr, u"vert_buf_std", &second);
  EXPECT_TRUE(first && first.IsEqualObject(second));  // made once

  const RECT r{10, 20, 110, 70};
  ViewportSetFromRect(context, &r);
  UINT n = 1;
  D3D11_VIEWPORT vp{};
  context->RSGetViewports(&n, &vp);
  EXPECT_EQ(vp.TopLeftX, 10);
  EXPECT_EQ(vp.TopLeftY, 20);
  EXPECT_EQ(vp.Width, 100);
  EXPECT_EQ(vp.Height, 50);
  ViewportSetFromRect(nullptr, &r);
  ViewportSetFromRect(context, nullptr);

  // A crop quad of {0.25, 0, 0.75, 1} draws the middle half across.
  CComPtr<ID3D11Texture2D> src = Texture(8, 4, DXGI_FORMAT_B8G8R8A8_UNORM), dst = Texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(src);
  const QuadRequest crop{0, 0.25f, 0, 0.75f, 1};
  ASSERT_EQ(QuadVerticesSet(context, nullptr, &crop), S_OK);
  const RECT whole{0, 0, 4, 4};
  ViewportSetFromRect(context, &whole);
  const float neutral[8] = {0, 0, 0, 1, 1, 1, 0, 0};
  VSConstantsSet(context, neutral, sizeof neutral);
  IUnknown* sources[1] = {src.p};
  ASSERT_EQ(PixelShaderPass(1, sources, dst, CopyScaleSource(false, 0, false), nullptr, 0,
                            D3D11_FILTER_MIN_MAG_MIP_POINT, 0, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Pixel(dst, 0, 0), Pixel(src, 2, 0));
  EXPECT_EQ(Pixel(dst, 3, 3), Pixel(src, 5, 3));

  CAutoObj<IDX11Texture> holder;
  EXPECT_FALSE(TextureFormatSetLocked(holder, nullptr));
}

// ---------------------------------------------------------------------------
// GPU frames of the runtime module
// ---------------------------------------------------------------------------
TEST_F(Dx11, GpuFramesShowTheirTexturesMemoryAndKeepTheirType) {
  IKXFactory* factory = KXFactoryGet();
  CComQIPtr<IKProps> props(factory);
  CComBSTR value;
  ASSERT_EQ(props->PropsGet(CComBSTR(u"gpu_supported"), &value), S_OK);
  EXPECT_EQ(std::u16string(value.m_str), u"true");
  value.Empty();
  props->PropsGet(CComBSTR(u"gpu_pipeline"), &value);
  EXPECT_EQ(std::u16string(value.m_str), u"false");

  CComPtr<ID3D11Texture2D> t = Texture(48, 26, DXGI_FORMAT_B8G8R8A8_UNORM);
  Pattern(t);
  CComPtr<IKXFrame> frame;
  ASSERT_EQ(factory->KXFrameCreateFromTexture(nullptr, t, 0, nullptr, &frame, nullptr), S_OK);
  EXPECT_EQ(FrameGPUTypeGet(frame), 1);
  K_AV_PROPS av{};
  frame->KXAVPropsGet(&av, nullptr);
  EXPECT_EQ(av.vidProps.fccType, eKXCC_ARGB32);
  EXPECT_EQ(av.vidProps.nHeight, -26);
  INT cb = 0;
  BYTE* bytes = nullptr;
  ASSERT_EQ(frame->KXVideoGetBytes(&cb, &bytes), S_OK);
  EXPECT_EQ(bytes, Bytes(t));
  DX11TexturePtr ptr = DX11TexturePtr::FromFrame(0, frame, false, DXGI_FORMAT_UNKNOWN, nullptr);
  ASSERT_TRUE(ptr);
  CComPtr<ID3D11Texture2D> back;
  back.p = ptr.D3DTextureGet();
  EXPECT_EQ(back.p, t.p);
  EXPECT_EQ(CComQIPtr<IKXFrameGPU>(frame)->KXVideoWaitExecution(nullptr), S_FALSE);

  // A copy stays on the GPU in another texture; one for system memory does not.
  CComPtr<IKXFrame> copy, cpu;
  ASSERT_EQ(factory->KXFrameClone(frame, &copy, eKFC_Full, eKXCC_Default), S_OK);
  EXPECT_EQ(FrameGPUTypeGet(copy), 1);
  BYTE* copyBytes = nullptr;
  copy->KXVideoGetBytes(&cb, &copyBytes);
  EXPECT_NE(copyBytes, bytes);
  EXPECT_EQ(std::memcmp(copyBytes, bytes, 48 * 4), 0);
  ASSERT_EQ(factory->KXFrameClone(frame, &cpu, eKFC_Full_ForceCPU, eKXCC_Default), S_OK);
  EXPECT_EQ(FrameGPUTypeGet(cpu), 0);

  // A frame of system memory goes onto the GPU when asked.
  K_AV_PROPS nv{};
  nv.vidProps.fccType = eKXCC_NV12, nv.vidProps.nWidth = 34, nv.vidProps.nHeight = 18, nv.vidProps.dblRate = 25;
  CComPtr<IKXFrame> memory, up;
  ASSERT_EQ(factory->KXFrameCreateFromMem(&nv, nullptr, 0, nullptr, &memory, nullptr), S_OK);
  BYTE* mb = nullptr;
  memory->KXVideoGetBytes(&cb, &mb);
  for (INT i = 0; i < cb; ++i) mb[i] = uint8_t(i * 7);
  ASSERT_EQ(factory->KXFrameClone(memory, &up, eKFC_Reference_ForceGPU, eKXCC_Default), S_OK);
  EXPECT_EQ(FrameGPUTypeGet(up), 1);
  DX11TexturePtr nvTex = DX11TexturePtr::FromFrame(0, up, false, DXGI_FORMAT_UNKNOWN, nullptr);
  ASSERT_TRUE(nvTex);
  EXPECT_EQ(nvTex.DescGet().Format, DXGI_FORMAT_NV12);
  KX_VID_PTR vp{};
  ASSERT_EQ(up->KXVideoGetBytesEx(&vp), S_OK);
  INT rb = 0;
  const BYTE* luma = VideoPlanePointerGet(&vp, 0, &rb);
  EXPECT_EQ(luma[33], mb[33]);
  EXPECT_EQ(luma[size_t(rb) * 17 + 2], mb[34 * 17 + 2]);

  // Two fields woven into one frame.
  CComPtr<ID3D11Texture2D> f1 = Texture(8, 3, DXGI_FORMAT_B8G8R8A8_UNORM), f2 = Texture(8, 3, DXGI_FORMAT_B8G8R8A8_UNORM);
  const FLOAT red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  DX11TextureClear(f1, red);
  DX11TextureClear(f2, blue);
  K_AV_PROPS fp{};
  fp.vidProps.eInterlace = static_cast<eKInterlace>(1);
  fp.vidProps.dblRate = 25;
  fp.vidProps.nWidth = 8, fp.vidProps.nHeight = -6;  // fields of half the height: interleaved
  CComPtr<IKXFrame> woven;
  ASSERT_EQ(factory->KXFrameCreateFromFields(&fp, f1, f2, 0, nullptr, &woven, nullptr), S_OK);
  DX11TexturePtr w = DX11TexturePtr::FromFrame(0, woven, false, DXGI_FORMAT_UNKNOWN, nullptr);
  CComPtr<ID3D11Texture2D> wt;
  wt.p = w.D3DTextureGet();
  ASSERT_TRUE(wt);
  EXPECT_EQ(Pixel(wt, 3, 0), 0xFFFF0000u);
  EXPECT_EQ(Pixel(wt, 3, 1), 0xFF0000FFu);
  EXPECT_EQ(Pixel(wt, 3, 4), 0xFFFF0000u);
}

// The weave of painted texture frames (50 frames per second, first field
// first): paints 1 and 2 give one frame at 25 with eInterlace 1 from
// paint 1's start to paint 2's end; paint 3 is held; a break starts a new
// pair; a rate of 40 or less passes unchanged and empties the held frame; a
// new size is held anew; second field first gives eInterlace 2.
TEST_F(Dx11, PaintedTextureFramesWeaveInPairs) {
  IKXFactory* factory = KXFactoryGet();
  auto paint = [&](int n, double rate, UINT w = 16, UINT h = 8, int flags = 0) {
    CComPtr<ID3D11Texture2D> t = Texture(w, h, DXGI_FORMAT_B8G8R8A8_UNORM);
    const FLOAT c[4] = {n % 2 ? 1.0f : 0.0f, 0, n % 2 ? 0.0f : 1.0f, 1};
    DX11TextureClear(t, c);
    K_AV_PROPS p{};
    p.vidProps.dblRate = rate;
    CComPtr<IKXFrame> f;
    EXPECT_EQ(factory->KXFrameCreateFromTexture(&p, t, 0, nullptr, &f, nullptr), S_OK);
    K_TIME time{};
    time.rtStartTime = n * 200000LL, time.rtEndTime = (n + 1) * 200000LL;
    time.eFFlags = static_cast<eKFrameFlags>(flags);
    f->KXTimeSet(&time);
    return f;
  };
  DXV11Processor* weave = new DXV11Processor;
  CAutoObj<DXV11Processor> held(weave);
  CComPtr<IKXFrame> out;
  EXPECT_EQ(weave->FieldWeave(paint(1, 50), true, &out), S_FALSE);
  ASSERT_EQ(weave->FieldWeave(paint(2, 50), true, &out), S_OK);
  ASSERT_TRUE(out);
  K_AV_PROPS p = KXFrameAVPropsGet(out);
  EXPECT_EQ(p.vidProps.eInterlace, 1);
  EXPECT_EQ(p.vidProps.dblRate, 25.0);
  EXPECT_EQ(std::abs(p.vidProps.nHeight), 8);
  K_TIME t = KXFrameTimeGet(out);
  EXPECT_EQ(t.rtStartTime, 200000);
  EXPECT_EQ(t.rtEndTime, 600000);
  // Even lines from paint 1 (red), odd ones from paint 2 (blue).
  DX11TexturePtr woven = DX11TexturePtr::FromFrame(0, out, false, DXGI_FORMAT_UNKNOWN, nullptr);
  CComPtr<ID3D11Texture2D> wt;
  wt.p = woven.D3DTextureGet();
  EXPECT_EQ(Pixel(wt, 5, 2), 0xFFFF0000u);
  EXPECT_EQ(Pixel(wt, 5, 3), 0xFF0000FFu);
  out.Release();
  EXPECT_EQ(weave->FieldWeave(paint(3, 50), true, &out), S_FALSE);  // held
  // A break starts a new pair even with a frame held.
  EXPECT_EQ(weave->FieldWeave(paint(4, 50, 16, 8, 1), true, &out), S_FALSE);
  // A slow paint passes unchanged and empties the held frame.
  EXPECT_EQ(weave->FieldWeave(paint(5, 25), true, &out), VFW_E_INVALID_MEDIA_TYPE);
  EXPECT_EQ(weave->FieldWeave(paint(6, 50), true, &out), S_FALSE);
  // Another size is held anew.
  EXPECT_EQ(weave->FieldWeave(paint(7, 50, 32, 8), true, &out), S_FALSE);
  ASSERT_EQ(weave->FieldWeave(paint(8, 50, 32, 8), false, &out), S_OK);
  EXPECT_EQ(KXFrameAVPropsGet(out).vidProps.eInterlace, 2);
}

}  // namespace
