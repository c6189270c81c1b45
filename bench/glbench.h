// The main of a benchmark program that draws with GL on llvmpipe: a GL
// context made current on the calling thread (the benchmarks run on it),
// the renderer and LP_NUM_THREADS (llvmpipe shades on the CPU with that
// many threads) in the printed context, then the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "gl/glplatform.h"
#include "render/glcontext.h"

namespace caldre::bench {

// 1 when no context can be made (the failure printed under `name`), else
// 0 after the run. `context` is set for the run when given.
inline int GLBenchMain(int argc, char** argv, const char* name, GLContextBase** context = nullptr) {
  GLPreviewContext gl;
  const HRESULT hr = gl.InitOnWindow(64, 64);
  if (FAILED(hr) || gl.MakeCurrent() != S_OK) {
    std::fprintf(stderr, "%s: no GL context (0x%08X): %s\n", name, static_cast<unsigned>(hr),
                 caldre::gl::DisplayFailureText().c_str());
    return 1;
  }
  if (context) *context = &gl;
  const char* threads = std::getenv("LP_NUM_THREADS");
  benchmark::AddCustomContext("renderer", caldre::gl::RendererText());
  benchmark::AddCustomContext("LP_NUM_THREADS", threads ? threads : "(unset: one per core)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (context) *context = nullptr;
  gl.ClosePreview();
  return 0;
}

}  // namespace caldre::bench
