// The software Direct3D 11 device beside its anchors, in the same run: the
// video processor's 1080p YUY2 -> BGRA blit beside libswscale alone with
// the same flags, the quality-2 scaling copy 2160p -> 1080p beside libyuv's
// box ARGBScale, CopyResource of 1080p beside memcpy. Sources rotate over
// three pictures, so no iteration reads what the one before it read.
#include <d3d11.h>
#include <d3d11sw.h>

#include <cstring>
#include <vector>

#include <atlbase.h>
#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "render/dx11processor.h"
#include "render/dx11shaders.h"

namespace {

using namespace render::dx11;

struct Device {
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  Device() {
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device, nullptr,
                      &context);
  }
  CComPtr<ID3D11Texture2D> Texture(UINT w, UINT h, DXGI_FORMAT f) {
    D3D11_TEXTURE2D_DESC d{w, h, 1, 1, f, {1, 0}, D3D11_USAGE_DEFAULT, 0x28, 0, 0};
    CComPtr<ID3D11Texture2D> t;
    device->CreateTexture2D(&d, nullptr, &t);
    D3D11_MAPPED_SUBRESOURCE m{};
    D3D11SwTextureMemory(t, 0, &m);
    auto* p = static_cast<uint8_t*>(m.pData);
    for (size_t i = 0; i < m.DepthPitch; ++i) p[i] = uint8_t(i * 131 + (i >> 12));
    return t;
  }
};

Device& Dev() {
  static Device* d = new Device;
  return *d;
}

void BM_VideoProcessorBlt1080pYUY2ToBGRA(benchmark::State& state) {
  CComPtr<ID3D11Texture2D> src[3] = {Dev().Texture(1920, 1080, DXGI_FORMAT_YUY2),
                                     Dev().Texture(1920, 1080, DXGI_FORMAT_YUY2),
                                     Dev().Texture(1920, 1080, DXGI_FORMAT_YUY2)};
  CComPtr<ID3D11Texture2D> dst = Dev().Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  DXV11Processor* processor = new DXV11Processor;
  CAutoObj<DXV11Processor> held(processor);
  int i = 0;
  for (auto _ : state) {
    if (FAILED(DXV_Copy(processor, src[i++ % 3], dst, nullptr, nullptr, false))) state.SkipWithError("blit");
  }
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 2);
}
BENCHMARK(BM_VideoProcessorBlt1080pYUY2ToBGRA)->Unit(benchmark::kMillisecond);

void BM_Anchor_Swscale1080pYUY2ToBGRA(benchmark::State& state) {
  std::vector<uint8_t> src[3];
  for (auto& s : src) {
    s.resize(3840 * 1080);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 131 + (i >> 12));
  }
  std::vector<uint8_t> dst(1920 * 1080 * 4);
  // The flags and colour details the device's blit uses.
  SwsContext* c = sws_getContext(1920, 1080, AV_PIX_FMT_YUYV422, 1920, 1080, AV_PIX_FMT_BGRA,
                                 SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr,
                                 nullptr, nullptr);
  sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                           1 << 16, 1 << 16);
  int i = 0;
  for (auto _ : state) {
    const uint8_t* in[4] = {src[i++ % 3].data()};
    const int inStride[4] = {3840};
    uint8_t* out[4] = {dst.data()};
    const int outStride[4] = {1920 * 4};
    sws_scale(c, in, inStride, 0, 1080, out, outStride);
  }
  sws_freeContext(c);
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 2);
}
BENCHMARK(BM_Anchor_Swscale1080pYUY2ToBGRA)->Unit(benchmark::kMillisecond);

void BM_CopyScale2160pTo1080pQuality2(benchmark::State& state) {
  CComPtr<ID3D11Texture2D> src[3] = {Dev().Texture(3840, 2160, DXGI_FORMAT_B8G8R8A8_UNORM),
                                     Dev().Texture(3840, 2160, DXGI_FORMAT_B8G8R8A8_UNORM),
                                     Dev().Texture(3840, 2160, DXGI_FORMAT_B8G8R8A8_UNORM)};
  CComPtr<ID3D11Texture2D> dst = Dev().Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  int i = 0;
  for (auto _ : state) {
    if (FAILED(_CopyScalePS_RGB(src[i++ % 3], dst, nullptr, nullptr, nullptr, 0, nullptr, 2))) state.SkipWithError("copy");
  }
  state.SetBytesProcessed(state.iterations() * 3840 * 2160 * 4);
}
BENCHMARK(BM_CopyScale2160pTo1080pQuality2)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvARGBScaleBox2160pTo1080p(benchmark::State& state) {
  std::vector<uint8_t> src[3];
  for (auto& s : src) {
    s.resize(size_t(3840) * 2160 * 4);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 131 + (i >> 12));
  }
  std::vector<uint8_t> dst(1920 * 1080 * 4);
  int i = 0;
  for (auto _ : state) {
    libyuv::ARGBScale(src[i++ % 3].data(), 3840 * 4, 3840, 2160, dst.data(), 1920 * 4, 1920, 1080,
                      libyuv::kFilterBox);
  }
  state.SetBytesProcessed(state.iterations() * 3840 * 2160 * 4);
}
BENCHMARK(BM_Anchor_LibyuvARGBScaleBox2160pTo1080p)->Unit(benchmark::kMillisecond);

void BM_CopyResource1080pBGRA(benchmark::State& state) {
  CComPtr<ID3D11Texture2D> src[3] = {Dev().Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM),
                                     Dev().Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM),
                                     Dev().Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM)};
  CComPtr<ID3D11Texture2D> dst = Dev().Texture(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
  int i = 0;
  for (auto _ : state) Dev().context->CopyResource(dst, src[i++ % 3]);
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 4);
}
BENCHMARK(BM_CopyResource1080pBGRA)->Unit(benchmark::kMicrosecond);

void BM_Anchor_Memcpy1080pBGRA(benchmark::State& state) {
  std::vector<uint8_t> src[3];
  for (auto& s : src) s.assign(1920 * 1080 * 4, 7);
  std::vector<uint8_t> dst(1920 * 1080 * 4);
  int i = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), src[i++ % 3].data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 4);
}
BENCHMARK(BM_Anchor_Memcpy1080pBGRA)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
