// Internal: the process's one EGL display and its pixel formats.
#pragma once

#include <EGL/egl.h>

#include <string>
#include <vector>

namespace caldre::gl {

struct Display {
  EGLDisplay egl = EGL_NO_DISPLAY;
  std::vector<EGLConfig> configs;  // pixel format n is configs[n - 1]
  std::string platform;            // "surfaceless" or "default"
  std::string vendor;              // EGL_VENDOR and EGL_VERSION
  std::string failure;             // why there is none
};

// The display, made on the first call (thread-safe); its `egl` is
// EGL_NO_DISPLAY when the platform offers none, with the reason in
// `failure`.
const Display& DisplayGet();

// Binds desktop OpenGL as the calling thread's EGL API (EGL keeps the API
// per thread).
bool BindDesktopGL();

}  // namespace caldre::gl
