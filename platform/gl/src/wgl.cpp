// WGL over EGL: pixel formats are the display's configurations, contexts are
// EGL contexts made current without a surface.
#include <wingdi.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glew.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "display.h"
#include "gdi/dc.h"
#include "gl/glplatform.h"

namespace caldre::gl {
namespace {

struct Context {
  EGLContext egl = EGL_NO_CONTEXT;
  EGLConfig config = nullptr;
  int pixelFormat = 0;
  DWORD owner = 0;  // thread it is current on, 0 none (under the table lock)
  std::atomic<int> swapInterval{1};
};

// The context created for a configuration, asking for 4.5 in the
// compatibility profile first, then for whatever the driver gives.
EGLContext CreateEglContext(EGLDisplay display, EGLConfig config, EGLContext share) {
  if (!BindDesktopGL()) return EGL_NO_CONTEXT;
  const EGLint compatibility45[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                    EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                    EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, share, compatibility45);
  if (context == EGL_NO_CONTEXT) context = eglCreateContext(display, config, share, nullptr);
  return context;
}

class ContextTable {
 public:
  std::mutex lock;

  HGLRC Add(std::shared_ptr<Context> context) {
    next_ += 16;
    const HGLRC handle = reinterpret_cast<HGLRC>(static_cast<uintptr_t>(next_));
    contexts_.emplace(handle, std::move(context));
    return handle;
  }
  std::shared_ptr<Context> Find(HGLRC handle) const {
    auto found = contexts_.find(handle);
    return found == contexts_.end() ? nullptr : found->second;
  }
  void Remove(HGLRC handle) { contexts_.erase(handle); }

 private:
  uint64_t next_ = 0x61c0000;  // handle values are never reused
  std::unordered_map<HGLRC, std::shared_ptr<Context>> contexts_;
};

ContextTable& Table() {
  static ContextTable* table = new ContextTable;  // lives to the end of the process
  return *table;
}

// The calling thread's current context; released when the thread ends.
struct ThreadCurrent {
  HGLRC handle = nullptr;
  HDC dc = nullptr;
  std::shared_ptr<Context> context;

  // Makes nothing current on the thread. Under the table lock.
  void ReleaseLocked() {
    if (!context) return;
    eglMakeCurrent(DisplayGet().egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    context->owner = 0;
    context.reset();
    handle = nullptr;
    dc = nullptr;
  }
  ~ThreadCurrent() {
    if (!context) return;
    std::lock_guard<std::mutex> guard(Table().lock);
    ReleaseLocked();
    eglReleaseThread();
  }
};

ThreadCurrent& Current() {
  thread_local ThreadCurrent current;
  return current;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL WINAPI SwapIntervalSet(int interval) {
  ThreadCurrent& current = Current();
  if (!current.context) return Fail(ERROR_INVALID_HANDLE);
  if (interval < 0) return Fail(ERROR_INVALID_DATA);
  current.context->swapInterval.store(interval, std::memory_order_relaxed);
  return TRUE;
}

int WINAPI SwapIntervalGet() {
  ThreadCurrent& current = Current();
  return current.context ? current.context->swapInterval.load(std::memory_order_relaxed) : 0;
}

struct ConfigBits {
  EGLint red, green, blue, alpha, depth, stencil, samples;
};

ConfigBits BitsOf(EGLDisplay display, EGLConfig config) {
  ConfigBits b{};
  eglGetConfigAttrib(display, config, EGL_RED_SIZE, &b.red);
  eglGetConfigAttrib(display, config, EGL_GREEN_SIZE, &b.green);
  eglGetConfigAttrib(display, config, EGL_BLUE_SIZE, &b.blue);
  eglGetConfigAttrib(display, config, EGL_ALPHA_SIZE, &b.alpha);
  eglGetConfigAttrib(display, config, EGL_DEPTH_SIZE, &b.depth);
  eglGetConfigAttrib(display, config, EGL_STENCIL_SIZE, &b.stencil);
  eglGetConfigAttrib(display, config, EGL_SAMPLES, &b.samples);
  return b;
}

}  // namespace

unsigned EntryPointsLoad() {
  static std::mutex lock;
  static bool loaded = false;
  std::lock_guard<std::mutex> guard(lock);
  if (loaded) return GLEW_OK;
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return GLEW_ERROR_NO_GL_VERSION;
  const GLenum result = glewInit();
  if (result != GLEW_OK && result != GLEW_ERROR_NO_GLX_DISPLAY) return result;
  loaded = true;
  return GLEW_OK;
}

std::string DisplayFailureText() {
  return DisplayGet().failure;
}

std::string RendererText() {
  const Display& display = DisplayGet();
  if (display.egl == EGL_NO_DISPLAY) return "";
  std::string text = "EGL " + display.platform + " (" + display.vendor + ")";
  if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    text += std::string(", ") + (renderer ? renderer : "?") + ", OpenGL " + (version ? version : "?");
  }
  return text;
}

}  // namespace caldre::gl

using namespace caldre::gl;

int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd) {
  if (!caldre::gdi::DcIsValid(hdc)) return 0;
  if (!ppfd || ppfd->iPixelType != PFD_TYPE_RGBA || !(ppfd->dwFlags & PFD_SUPPORT_OPENGL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Display& display = DisplayGet();
  if (display.egl == EGL_NO_DISPLAY) {
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return 0;
  }
  const EGLint channel = ppfd->cColorBits > 16 ? 8 : ppfd->cColorBits > 0 ? 5 : 0;
  const EGLint alpha = ppfd->cAlphaBits > 0 ? ppfd->cAlphaBits : ppfd->cColorBits >= 32 ? 8 : 0;
  int best = 0;
  int64_t bestCost = INT64_MAX;
  for (size_t i = 0; i < display.configs.size(); ++i) {
    const ConfigBits b = BitsOf(display.egl, display.configs[i]);
    if (b.red < channel || b.green < channel || b.blue < channel || b.alpha < alpha || b.depth < ppfd->cDepthBits ||
        b.stencil < ppfd->cStencilBits) {
      continue;
    }
    // The closest match: fewest samples, then the fewest extra bits.
    const int64_t cost = static_cast<int64_t>(b.samples) * 1000000 + (b.red + b.green + b.blue - 3 * channel) * 1000 +
                         (b.alpha - alpha) * 100 + (b.depth - ppfd->cDepthBits) * 10 + (b.stencil - ppfd->cStencilBits);
    if (cost < bestCost) {
      bestCost = cost;
      best = static_cast<int>(i) + 1;
    }
  }
  if (best == 0) SetLastError(ERROR_INVALID_PIXEL_FORMAT);
  return best;
}

BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* ppfd) {
  (void)ppfd;
  if (!caldre::gdi::DcIsValid(hdc)) return FALSE;
  const Display& display = DisplayGet();
  if (format < 1 || static_cast<size_t>(format) > display.configs.size()) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  return caldre::gdi::DcPixelFormatSet(hdc, format) ? TRUE : FALSE;
}

HGLRC wglCreateContext(HDC hdc) {
  if (!caldre::gdi::DcIsValid(hdc)) return nullptr;
  const int format = caldre::gdi::DcPixelFormatGet(hdc);
  const Display& display = DisplayGet();
  if (display.egl == EGL_NO_DISPLAY) {
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return nullptr;
  }
  if (format < 1 || static_cast<size_t>(format) > display.configs.size()) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return nullptr;
  }
  auto context = std::make_shared<Context>();
  context->config = display.configs[static_cast<size_t>(format) - 1];
  context->pixelFormat = format;
  context->egl = CreateEglContext(display.egl, context->config, EGL_NO_CONTEXT);
  if (context->egl == EGL_NO_CONTEXT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(Table().lock);
  return Table().Add(std::move(context));
}

BOOL wglDeleteContext(HGLRC hglrc) {
  ContextTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  std::shared_ptr<Context> context = table.Find(hglrc);
  if (!context) return Fail(ERROR_INVALID_HANDLE);
  ThreadCurrent& current = Current();
  if (context->owner != 0 && current.context != context) return Fail(ERROR_BUSY);
  if (current.context == context) current.ReleaseLocked();
  eglDestroyContext(DisplayGet().egl, context->egl);
  context->egl = EGL_NO_CONTEXT;
  table.Remove(hglrc);
  return TRUE;
}

BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc) {
  ThreadCurrent& current = Current();
  if (current.handle == hglrc && hglrc && current.dc == hdc) return TRUE;  // already current here
  ContextTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (!hglrc) {
    current.ReleaseLocked();
    return TRUE;
  }
  // As on Windows, a failure leaves the thread without a current context.
  auto fail = [&current](DWORD error) {
    current.ReleaseLocked();
    return Fail(error);
  };
  std::shared_ptr<Context> context = table.Find(hglrc);
  if (!context || !caldre::gdi::DcIsValid(hdc)) return fail(ERROR_INVALID_HANDLE);
  if (caldre::gdi::DcPixelFormatGet(hdc) != context->pixelFormat) return fail(ERROR_INVALID_PIXEL_FORMAT);
  if (context->owner != 0 && current.context != context) return fail(ERROR_BUSY);
  if (!BindDesktopGL() || !eglMakeCurrent(DisplayGet().egl, EGL_NO_SURFACE, EGL_NO_SURFACE, context->egl)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (current.context && current.context != context) current.context->owner = 0;
  context->owner = GetCurrentThreadId();
  current.context = std::move(context);
  current.handle = hglrc;
  current.dc = hdc;
  return TRUE;
}

HGLRC wglGetCurrentContext() { return Current().handle; }

HDC wglGetCurrentDC() { return Current().dc; }

BOOL wglShareLists(HGLRC hglrc1, HGLRC hglrc2) {
  ContextTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  std::shared_ptr<Context> source = table.Find(hglrc1);
  std::shared_ptr<Context> target = table.Find(hglrc2);
  if (!source || !target || source == target) return Fail(ERROR_INVALID_HANDLE);
  ThreadCurrent& current = Current();
  const bool currentHere = current.context == target;
  if (target->owner != 0 && !currentHere) return Fail(ERROR_BUSY);
  // EGL shares objects only from a context's creation: the target is made
  // anew in the source's share group (it holds no objects of its own yet).
  const EGLDisplay display = DisplayGet().egl;
  const EGLContext shared = CreateEglContext(display, target->config, source->egl);
  if (shared == EGL_NO_CONTEXT) return Fail(ERROR_NOT_SUPPORTED);
  if (currentHere && !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, shared)) {
    eglDestroyContext(display, shared);
    return Fail(ERROR_NOT_SUPPORTED);
  }
  eglDestroyContext(display, target->egl);
  target->egl = shared;
  return TRUE;
}

PROC wglGetProcAddress(LPCSTR name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "wglSwapIntervalEXT") == 0) return reinterpret_cast<PROC>(&SwapIntervalSet);
  if (std::strcmp(name, "wglGetSwapIntervalEXT") == 0) return reinterpret_cast<PROC>(&SwapIntervalGet);
  if (std::strncmp(name, "wgl", 3) == 0) return nullptr;
  return reinterpret_cast<PROC>(eglGetProcAddress(name));
}
