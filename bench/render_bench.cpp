// The GL renderer beside its anchors, measured in one run (the renderer and
// LP_NUM_THREADS are printed in the context: llvmpipe shades on the CPU
// with that many threads):
// - a 1080p BGRA frame up through the pixel buffer into a texture, drawn
//   into the output framebuffer, read back through the pack buffer and
//   copied out / memcpy of its 8,294,400 bytes (target: within 5x);
// - a textured full-screen quad drawn into a 1080p framebuffer / the same
//   memcpy (target: within 3x);
// - a 1080i UYVY frame uploaded with motion-adaptive deinterlacing (two
//   field pictures) / libyuv UYVYToARGB of the frame, and a 1080 UYVY
//   download (conversion and read-back) / libyuv ARGBToUYVY (target: within
//   4x each).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <libyuv.h>

#include "gl/glplatform.h"
#include "glbench.h"
#include "render/glcontext.h"
#include "render/gldownload.h"
#include "render/glupload.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr size_t kBgraBytes = size_t{kW} * kH * 4;
constexpr size_t kUyvyBytes = size_t{kW} * kH * 2;

K_VID_PROPS Format(eKXCC fcc, int height, eKInterlace scan) {
  K_VID_PROPS p{};
  p.fccType = fcc;
  p.nWidth = kW;
  p.nHeight = height;
  p.nRowBytes = VideoRowBytes(fcc, kW);
  p.eInterlace = scan;
  p.dblRate = 25;
  return p;
}

std::vector<uint8_t> Pattern(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 4096) & 0xFF);
  return v;
}

void BM_UploadDrawReadBack1080pBGRA(benchmark::State& state) {
  const K_VID_PROPS props = Format(eKXCC_RGB32, -kH, eKI_Progressive);
  const auto frame = Pattern(kBgraBytes);
  std::vector<uint8_t> out(kBgraBytes);
  GLImageUpload upload;
  GLImageDownload download;
  for (auto _ : state) {
    upload.PutImage(props, frame.data(), static_cast<int64_t>(frame.size()), GL_LINEAR, 1.0);
    download.CopyFromGLMemory(upload.GetOutput(0, 1), nullptr, &props, -1, 0, nullptr);
    download.Read(out.data(), static_cast<int64_t>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBgraBytes));
}
BENCHMARK(BM_UploadDrawReadBack1080pBGRA)->Unit(benchmark::kMillisecond);

void BM_TexturedQuad1080p(benchmark::State& state) {
  GLFBuffer source, target;
  source.Init(1, kW, kH, GL_NEAREST, GL_RGBA8, nullptr);
  target.Init(1, kW, kH, GL_LINEAR, GL_RGBA8, nullptr);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  for (auto _ : state) {
    target.BindBuffer(true, false);
    source.Draw(false, nullptr, -1, nullptr, nullptr);
    target.BindBuffer(false, false);
    glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBgraBytes));
}
BENCHMARK(BM_TexturedQuad1080p)->Unit(benchmark::kMillisecond);

void BM_Anchor_Memcpy1080pBGRA(benchmark::State& state) {
  const auto source = Pattern(kBgraBytes);
  std::vector<uint8_t> target(kBgraBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBgraBytes);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBgraBytes));
}
BENCHMARK(BM_Anchor_Memcpy1080pBGRA)->Unit(benchmark::kMillisecond);

void BM_Upload1080iUyvyMotionAdaptive(benchmark::State& state) {
  const K_VID_PROPS props = Format(eKXCC_UYVY, kH, eKI_Field1First);
  const auto a = Pattern(kUyvyBytes);
  auto b = a;
  for (size_t i = 0; i < b.size(); i += 3) b[i] = static_cast<uint8_t>(b[i] + 9);
  GLImageUpload upload;
  bool odd = false;
  for (auto _ : state) {
    const auto& frame = odd ? b : a;
    odd = !odd;
    if (FAILED(upload.PutImage(props, frame.data(), static_cast<int64_t>(frame.size()), GL_LINEAR, 1.0))) {
      state.SkipWithError("the 4:2:2 upload failed");
      break;
    }
    glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kUyvyBytes));
}
BENCHMARK(BM_Upload1080iUyvyMotionAdaptive)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvUYVYToARGB1080(benchmark::State& state) {
  const auto uyvy = Pattern(kUyvyBytes);
  std::vector<uint8_t> argb(kBgraBytes);
  for (auto _ : state) {
    libyuv::UYVYToARGB(uyvy.data(), kW * 2, argb.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(argb.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kUyvyBytes));
}
BENCHMARK(BM_Anchor_LibyuvUYVYToARGB1080)->Unit(benchmark::kMillisecond);

void BM_Download1080Uyvy(benchmark::State& state) {
  const K_VID_PROPS out = Format(eKXCC_UYVY, kH, eKI_Progressive);
  GLFBuffer scene;
  scene.Init(1, kW, kH, GL_NEAREST, GL_RGBA8, nullptr);
  std::vector<uint8_t> frame(kUyvyBytes);
  GLImageDownload download;
  for (auto _ : state) {
    if (FAILED(download.CopyFromGLMemory(&scene, nullptr, &out, -1, 0, nullptr))) {
      state.SkipWithError("the 4:2:2 download failed");
      break;
    }
    download.Read(frame.data(), static_cast<int64_t>(frame.size()));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kUyvyBytes));
}
BENCHMARK(BM_Download1080Uyvy)->Unit(benchmark::kMillisecond);

void BM_Anchor_LibyuvARGBToUYVY1080(benchmark::State& state) {
  const auto argb = Pattern(kBgraBytes);
  std::vector<uint8_t> uyvy(kUyvyBytes);
  for (auto _ : state) {
    libyuv::ARGBToUYVY(argb.data(), kW * 4, uyvy.data(), kW * 2, kW, kH);
    benchmark::DoNotOptimize(uyvy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kUyvyBytes));
}
BENCHMARK(BM_Anchor_LibyuvARGBToUYVY1080)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return caldre::bench::GLBenchMain(argc, argv, "render_bench");
}
