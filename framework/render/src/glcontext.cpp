// Rendering contexts and the hidden window they are made on.
#include "render/glcontext.h"

#include <GL/glu.h>
#include <objbase.h>

#include <cmath>
#include <cstring>
#include <string>

#include "gl/glplatform.h"
#include "gltrace.h"

using caldre::render::GLTrace;

namespace {

bool ContainsNoCase(const char* text, const char* word) {
  if (!text) return false;
  const size_t n = std::strlen(word);
  for (const char* p = text; *p; ++p) {
    if (strncasecmp(p, word, n) == 0) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// GLContextBase
// ---------------------------------------------------------------------------

GLContextBase::~GLContextBase() { GLContextBase::Release(); }

void GLContextBase::ResetFields() {
  hdc_ = nullptr;
  hglrc_ = nullptr;
  extensions_ = nullptr;
  vendorNvidia_ = -1;
  width_ = height_ = 0;
  aspect_ = focal_ = 0;
}

HRESULT GLContextBase::MakeCurrent() {
  if (!hdc_ || !hglrc_) return S_FALSE;
  if (!wglMakeCurrent(hdc_, hglrc_)) {
    GLTrace("GLContextBase::MakeCurrent: could not make the context current (error %u)",
            static_cast<unsigned>(GetLastError()));
    return E_UNEXPECTED;
  }
  if (swapIntervalProc_) swapIntervalProc_(swapInterval_);
  return S_OK;
}

bool GLContextBase::IsValid() { return hglrc_ != nullptr; }

void GLContextBase::Release() {
  if (hglrc_) {
    if (wglGetCurrentContext() == hglrc_) wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(hglrc_);
  }
  ResetFields();
}

void GLContextBase::Setup2D(bool keepAspect) {
  MakeCurrent();
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  if (keepAspect) {
    const double a = GetAspect();
    gluOrtho2D(-a, a, -1, 1);
  } else {
    gluOrtho2D(-1, 1, -1, 1);
  }
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_LIGHTING);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDepthMask(GL_FALSE);
  glShadeModel(GL_SMOOTH);
}

void GLContextBase::SetLights(float diffuse, float specular, float ambient) {
  const GLfloat a[4] = {ambient, ambient, ambient, 1.0f};
  const GLfloat d[4] = {diffuse, diffuse, diffuse, 1.0f};
  const GLfloat s[4] = {specular, specular, specular, 1.0f};
  const GLfloat position[4] = {0.0f, 1.0f, 1.0f, 1.0f};
  glEnable(GL_LIGHT0);
  glLightfv(GL_LIGHT0, GL_AMBIENT, a);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, d);
  glLightfv(GL_LIGHT0, GL_SPECULAR, s);
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  glEnable(GL_NORMALIZE);
}

void GLContextBase::Setup3D(double fovDegrees, double zNear, double zFar) {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(fovDegrees, GetAspect(), zNear, zFar);
  focal_ = 1.0 / std::tan(std::max(fovDegrees, 0.01) / 360.0 * M_PI);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glEnable(GL_CULL_FACE);
  glDepthMask(GL_TRUE);
  glEnable(GL_LIGHTING);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 0);
  glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glEnable(GL_LIGHT0);
  glEnable(GL_NORMALIZE);
  SetLights(0.7f, 0.1f, 1.0f);
  glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  glShadeModel(GL_SMOOTH);
}

HDC GLContextBase::GetDeviceContext() { return hdc_; }

HGLRC GLContextBase::GetRenderContext() { return hglrc_; }

double GLContextBase::GetAspect() {
  if (aspect_ > 0) return aspect_;
  return height_ != 0 ? static_cast<double>(width_) / height_ : 0.0;
}

void GLContextBase::GLContextClear(float r, float g, float b, float a, float depth, uint32_t mask) {
  MakeCurrent();
  glClearColor(r, g, b, a);
  glClearDepth(depth);
  glClear(mask);
}

HRESULT GLContextBase::CreateOnDC(HDC hdc, int32_t width, int32_t height) {
  if (!IsValid()) {
    Release();
    HGLRC context = wglCreateContext(hdc);
    if (!context) {
      const DWORD error = GetLastError();
      const std::string why = caldre::gl::DisplayFailureText();
      GLTrace("GLContextBase::CreateOnDC: no OpenGL context (error %u)%s%s", static_cast<unsigned>(error),
              why.empty() ? "" : ": ", why.c_str());
      return error ? HRESULT_FROM_WIN32(error) : E_UNEXPECTED;
    }
    hdc_ = hdc;
    hglrc_ = context;
    width_ = width;
    height_ = height;
    HRESULT hr = MakeCurrent();
    if (hr == S_OK) hr = LoadExtensions();
    if (FAILED(hr)) {
      Release();
      return hr;
    }
    Setup2D(false);
    ProbeVendor();
  } else {
    width_ = width;
    height_ = height;
  }
  glViewport(0, 0, width_, height_);
  return S_OK;
}

void GLContextBase::SetSwapInterval(bool on) {
  const uint8_t value = on ? 1 : 0;
  if (value != swapInterval_ && hglrc_ && swapIntervalProc_) swapIntervalProc_(value);
  swapInterval_ = value;
}

HRESULT GLContextBase::LoadExtensions() {
  const unsigned loaded = caldre::gl::EntryPointsLoad();
  if (loaded != 0) {
    GLTrace("GLContextBase::LoadExtensions: the OpenGL entry points could not be loaded (GLEW error %u)", loaded);
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  swapIntervalProc_ = reinterpret_cast<PFNWGLSWAPINTERVALEXTPROC>(wglGetProcAddress("wglSwapIntervalEXT"));
  std::string missing;
  if (!GLEW_VERSION_2_1) missing += " OpenGL 2.1 (GLSL, pixel buffers),";
  if (!GLEW_EXT_framebuffer_object) missing += " GL_EXT_framebuffer_object,";
  if (!GLEW_EXT_framebuffer_blit) missing += " GL_EXT_framebuffer_blit,";
  if (!GLEW_EXT_framebuffer_multisample) missing += " GL_EXT_framebuffer_multisample,";
  if (!GLEW_EXT_packed_depth_stencil) missing += " GL_EXT_packed_depth_stencil,";
  if (!missing.empty()) {
    missing.pop_back();
    const std::string renderer = caldre::gl::RendererText();
    GLTrace("GLContextBase::LoadExtensions: the renderer needs%s; the context (%s) lacks them", missing.c_str(),
            renderer.c_str());
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  return S_OK;
}

void GLContextBase::ProbeVendor() {
  if (vendorNvidia_ != -1) return;
  vendorNvidia_ = ContainsNoCase(reinterpret_cast<const char*>(glGetString(GL_VENDOR)), "nvidia") ? 1 : 0;
  extensions_ = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
}

// ---------------------------------------------------------------------------
// KWindowBase
// ---------------------------------------------------------------------------

template <class T>
KWindowBase<T>::KWindowBase() {
  created_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

template <class T>
KWindowBase<T>::~KWindowBase() {
  CloseWindow();
  if (created_) CloseHandle(created_);
}

template <class T>
const OLECHAR* KWindowBase<T>::WindowClass(HINSTANCE* instance) {
  static HINSTANCE module = nullptr;
  static OLECHAR name[64];
  static const bool registered = [] {
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&WindowProc), reinterpret_cast<HMODULE*>(&module));
    swprintf(name, 64, u"KGLWindow_%p", static_cast<void*>(&module));
    WNDCLASSW wc{};
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = module;
    wc.lpszClassName = name;
    return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  *instance = module;
  return registered ? name : nullptr;
}

template <class T>
LRESULT CALLBACK KWindowBase<T>::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  T* owner = reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Input goes on to the forward target and counts as handled.
  const bool mouse = message >= 0x0200 && message <= 0x020E, keyboard = message >= 0x0100 && message <= 0x0109;
  if (owner && (mouse || keyboard)) return owner->MessageForward(message, wParam, lParam);
  LRESULT result = 0;
  if (owner && owner->OnWindowMessage(hwnd, message, wParam, lParam, &result)) return result;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

template <class T>
LRESULT KWindowBase<T>::MessageForward(UINT message, WPARAM wParam, LPARAM lParam) {
  if (const HWND target = ForwardTargetGet()) PostMessageW(target, message, wParam, lParam);
  return 0;
}

template <class T>
unsigned __stdcall KWindowBase<T>::ThreadProc(void* self) {
  return static_cast<KWindowBase*>(self)->Run();
}

template <class T>
unsigned KWindowBase<T>::Run() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HINSTANCE instance = nullptr;
  const OLECHAR* windowClass = WindowClass(&instance);
  HWND hwnd = nullptr;
  if (windowClass) {
    hwnd = CreateWindowExW(0, windowClass, T::WindowTitle(), WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                           instance, static_cast<T*>(this));
  }
  hwnd_.store(hwnd, std::memory_order_release);
  SetEvent(created_);
  if (!hwnd) {
    if (SUCCEEDED(com)) CoUninitialize();
    return static_cast<unsigned>(E_UNEXPECTED);
  }
  const HANDLE wake = thread_.ThreadWakeEvent();
  bool closing = false;
  while (!closing && thread_.ThreadRunning()) {
    MSG msg;
    while (!closing && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      closing = msg.message == WM_CLOSE || msg.message == WM_DESTROY || msg.message == WM_QUIT;
    }
    if (!closing) MsgWaitForMultipleObjects(1, &wake, FALSE, INFINITE, QS_ALLINPUT);
  }
  hwnd_.store(nullptr, std::memory_order_release);
  DestroyWindow(hwnd);
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

template <class T>
bool KWindowBase<T>::EnsureWindow() {
  if (IsWindow(WindowGet())) return true;
  if (thread_.ThreadStateGet() != 0) thread_.ThreadStop(INFINITE);
  ResetEvent(created_);
  const HRESULT hr = thread_.ThreadStart(this, &ThreadProc);
  if (FAILED(hr)) {
    GLTrace("KWindowBase::EnsureWindow: the window thread did not start (0x%08X)", static_cast<unsigned>(hr));
    return false;
  }
  WaitForSingleObject(created_, INFINITE);
  if (!WindowGet()) {
    GLTrace("KWindowBase::EnsureWindow: the window could not be created (no pixel format for OpenGL?)");
    return false;
  }
  return true;
}

template <class T>
void KWindowBase<T>::CloseWindow() {
  if (const HWND hwnd = WindowGet()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  if (thread_.ThreadStateGet() != 0) thread_.ThreadStop(10000);
}

template class KWindowBase<GLPreviewContext>;

// ---------------------------------------------------------------------------
// GLPreviewContext
// ---------------------------------------------------------------------------

GLPreviewContext::~GLPreviewContext() {
  GLContextBase::Release();
  CloseWindow();
}

bool GLPreviewContext::OnWindowMessage(HWND hwnd, UINT message, WPARAM, LPARAM, LRESULT* result) {
  switch (message) {
    case WM_CREATE: {
      PIXELFORMATDESCRIPTOR pfd{};
      pfd.nSize = sizeof pfd;
      pfd.nVersion = 1;
      pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_GENERIC_ACCELERATED;
      pfd.iPixelType = PFD_TYPE_RGBA;
      pfd.cColorBits = 32;
      pfd.cDepthBits = 16;
      pfd.iLayerType = PFD_MAIN_PLANE;
      HDC dc = GetDC(hwnd);
      const int format = dc ? ChoosePixelFormat(dc, &pfd) : 0;
      if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
        const DWORD error = GetLastError();
        windowError_.store(error ? error : ERROR_INVALID_PIXEL_FORMAT);
        const std::string why = caldre::gl::DisplayFailureText();
        GLTrace("GLPreviewContext: no pixel format for the window (error %u)%s%s", static_cast<unsigned>(error),
                why.empty() ? "" : ": ", why.c_str());
        *result = -1;
        return true;
      }
      ReleaseDC(hwnd, dc);
      return false;  // default processing goes on
    }
    case WM_CLOSE:
      ShowWindow(hwnd, SW_HIDE);
      *result = 0;
      return true;
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    default:
      return false;
  }
}

HRESULT GLPreviewContext::InitOnWindow(int32_t width, int32_t height) {
  (void)width;
  (void)height;
  if (IsValid()) return S_FALSE;
  windowError_.store(0);
  if (FAILED(PreviewWindowEnsure())) {
    const DWORD error = windowError_.load();
    return error ? HRESULT_FROM_WIN32(error) : E_UNEXPECTED;
  }
  const HWND hwnd = WindowGet();
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  return CreateOnDC(GetDC(hwnd), rect.right - rect.left, rect.bottom - rect.top);
}

HRESULT GLPreviewContext::PreviewWindowEnsure() { return EnsureWindow() ? S_OK : E_UNEXPECTED; }

void GLPreviewContext::ClosePreview() {
  GLContextBase::Release();
  CloseWindow();
}
