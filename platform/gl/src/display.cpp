// The process's EGL display: Mesa's surfaceless platform when the EGL
// library offers it (no window system is needed, contexts are current
// without a surface), else the default display. Made once and kept to the
// end of the process, so that every context can share with every other.
#include "display.h"

#include <EGL/eglext.h>

#include <cstring>
#include <mutex>

namespace caldre::gl {
namespace {

bool HasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[n] == '\0' || p[n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

std::string ErrorText(const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (EGL error 0x%04X)", what, static_cast<unsigned>(eglGetError()));
  return text;
}

Display* Make() {
  auto* d = new Display;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (HasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) {
      d->egl = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      d->platform = "surfaceless";
    }
  }
  if (d->egl == EGL_NO_DISPLAY) {
    d->egl = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    d->platform = "default";
  }
  if (d->egl == EGL_NO_DISPLAY) {
    d->failure = ErrorText("no EGL display: the EGL library offers neither Mesa's surfaceless platform nor a default display");
    return d;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(d->egl, &major, &minor)) {
    d->failure = ErrorText(("the EGL display (" + d->platform + ") could not be initialised").c_str());
    d->egl = EGL_NO_DISPLAY;
    return d;
  }
  const char* vendor = eglQueryString(d->egl, EGL_VENDOR);
  const char* version = eglQueryString(d->egl, EGL_VERSION);
  d->vendor = std::string(vendor ? vendor : "?") + " EGL " + (version ? version : "?");
  if (!HasExtension(eglQueryString(d->egl, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    d->failure = "the EGL display (" + d->platform + ", " + d->vendor +
                 ") cannot make contexts current without a surface (no EGL_KHR_surfaceless_context)";
    d->egl = EGL_NO_DISPLAY;
    return d;
  }
  if (!BindDesktopGL()) {
    d->failure = ErrorText(("the EGL display (" + d->platform + ", " + d->vendor + ") offers no desktop OpenGL").c_str());
    d->egl = EGL_NO_DISPLAY;
    return d;
  }
  const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER,
                           EGL_SURFACE_TYPE, 0, EGL_NONE};
  EGLint count = 0;
  if (eglChooseConfig(d->egl, wanted, nullptr, 0, &count) && count > 0) {
    d->configs.resize(static_cast<size_t>(count));
    if (!eglChooseConfig(d->egl, wanted, d->configs.data(), count, &count)) count = 0;
    d->configs.resize(static_cast<size_t>(count > 0 ? count : 0));
  }
  if (d->configs.empty()) {
    d->failure = "the EGL display (" + d->platform + ", " + d->vendor + ") has no RGBA configuration for desktop OpenGL";
    d->egl = EGL_NO_DISPLAY;
  }
  return d;
}

}  // namespace

const Display& DisplayGet() {
  static Display* display = Make();  // never destroyed: contexts may live to the end of the process
  return *display;
}

bool BindDesktopGL() { return eglBindAPI(EGL_OPENGL_API) == EGL_TRUE; }

}  // namespace caldre::gl
