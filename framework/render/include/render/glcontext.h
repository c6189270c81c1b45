// OpenGL rendering contexts of the renderer.
//
// GLContextBase owns one rendering context on a device context and sets up
// the 2D and 3D render states the scene drawing uses. GLPreviewContext is
// the concrete context: it brings its own window, created hidden (64 x 64)
// on a thread of its own whose message loop keeps the window alive; the
// context is made on that window's device context. Nothing is ever
// presented through the window: all drawing goes into framebuffer objects
// (render/gltexture.h).
//
// Every GL call runs on the thread that made the context current (the
// composer's GL draw thread); each draw thread has its own context, and a
// process may run several. A failure to make the context current or to set
// up the window is traced (OutputDebugString) and returned, never shown in a
// message box: the draw thread must not wait for a click.
#pragma once

#include <windows.h>
#include <wingdi.h>

#include <GL/glew.h>

#include <atomic>
#include <cstdint>

#include "runtime/thread.h"

class GLContextBase {
 public:
  GLContextBase() = default;
  virtual ~GLContextBase();
  GLContextBase(const GLContextBase&) = delete;
  GLContextBase& operator=(const GLContextBase&) = delete;

  // S_FALSE without a device or rendering context; E_UNEXPECTED (traced)
  // when the context cannot be made current; else S_OK, with the swap
  // interval applied when the entry point exists.
  virtual HRESULT MakeCurrent();
  virtual bool IsValid();
  // Deletes the context (made not current first) and resets the fields;
  // the swap interval setting stays.
  virtual void Release();
  // Orthographic projection over x in [-a, a] (a = GetAspect) or [-1, 1],
  // y in [-1, 1]; identity model-view; lighting, depth test, culling and
  // depth writes off; smooth shading.
  virtual void Setup2D(bool keepAspect);
  virtual void SetLights(float diffuse, float specular, float ambient);
  // The light of the 3D scene pass (the composer passes its
  // "opengl.light_diffuse", "opengl.light_specular", "opengl.light_ambient").
  void LightSetup(float diffuse, float specular, float ambient) { SetLights(diffuse, specular, ambient); }
  // Perspective projection (degrees) with the context's aspect, focal value,
  // depth test, culling, lighting with light 0 and colour material.
  virtual void Setup3D(double fovDegrees, double zNear, double zFar);
  virtual HDC GetDeviceContext();
  virtual HGLRC GetRenderContext();
  // `aspect` when above 0, else width / height.
  virtual double GetAspect();
  // Makes the context current (the result is not looked at) and clears the
  // buffers of `mask` (OpenGL buffer bits) to the colour and depth.
  virtual void GLContextClear(float r, float g, float b, float a, float depth, uint32_t mask);

  // Makes the context on hdc (w x h for the viewport and the aspect), loads
  // the entry points and sets the 2D state; on a live context only changes
  // the size and the viewport. Failures (traced): the wglCreateContext error
  // as an HRESULT (no EGL display: ERROR_DEVICE_NOT_AVAILABLE; context refused:
  // ERROR_NOT_SUPPORTED), E_UNEXPECTED when the new context cannot be made
  // current, the LoadExtensions error; the context is then deleted again.
  HRESULT CreateOnDC(HDC hdc, int32_t width, int32_t height);
  void SetSwapInterval(bool on);
  // Loads the entry points (GLEW) and the swap-interval entry point, and
  // checks what the renderer needs: OpenGL 2.1 with GLSL, framebuffer
  // objects with blits, multisampled renderbuffers and packed depth-stencil.
  // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) (traced, naming what is
  // missing) otherwise.
  HRESULT LoadExtensions();
  void ProbeVendor();

  void SetAspect(double aspect) { aspect_ = aspect; }
  double GetFocal() const { return focal_; }
  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }
  bool GetSwapInterval() const { return swapInterval_ != 0; }
  // -1 unknown, 1 when the vendor string contains "nvidia", else 0.
  int32_t VendorNvidia() const { return vendorNvidia_; }
  const char* Extensions() const { return extensions_; }

 private:
  void ResetFields();

  HDC hdc_ = nullptr;
  HGLRC hglrc_ = nullptr;
  uint8_t swapInterval_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  double aspect_ = 0;
  double focal_ = 0;
  int32_t vendorNvidia_ = -1;
  const char* extensions_ = nullptr;
  PFNWGLSWAPINTERVALEXTPROC swapIntervalProc_ = nullptr;
};

// A window on a thread of its own, for a class T that handles its messages
// with `bool OnWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT*)` (true:
// handled, with the result) and names its window with `WindowTitle()`.
// The thread joins the multithreaded apartment, creates the window, signals
// "created" (also when the creation failed), runs the window's message loop
// until a WM_CLOSE or WM_DESTROY taken from its queue has been dispatched or
// its run flag is cleared, then destroys the window.
template <class T>
class KWindowBase {
 public:
  KWindowBase();
  ~KWindowBase();
  KWindowBase(const KWindowBase&) = delete;
  KWindowBase& operator=(const KWindowBase&) = delete;

  HWND WindowGet() const { return hwnd_.load(std::memory_order_acquire); }

  // Input of the window (mouse messages 0x0200 to 0x020E, keyboard messages
  // 0x0100 to 0x0109) is handled by posting it unchanged to the forward
  // target, without waiting; with no target it goes nowhere. Returns 0.
  LRESULT MessageForward(UINT message, WPARAM wParam, LPARAM lParam);
  // The window that receives the forwarded input (null: none, the default).
  void ForwardTargetSet(HWND target) { forward_.store(target, std::memory_order_release); }
  HWND ForwardTargetGet() const { return forward_.load(std::memory_order_acquire); }

 protected:
  // Keeps a live window; else stops the window thread when it still runs
  // (waiting without a limit, window messages dispatched meanwhile), starts
  // it again and waits for its window; false (traced) when there is none.
  bool EnsureWindow();
  // Posts WM_CLOSE to the window and waits for the window thread to end.
  void CloseWindow();

 private:
  static unsigned __stdcall ThreadProc(void* self);
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static const OLECHAR* WindowClass(HINSTANCE* instance);
  unsigned Run();

  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<HWND> forward_{nullptr};
  HICON icon_ = nullptr;
  CSimpleThreadBase<T> thread_;
  HANDLE created_ = nullptr;
};

class GLPreviewContext : public KWindowBase<GLPreviewContext>, public GLContextBase {
 public:
  GLPreviewContext() = default;
  ~GLPreviewContext() override;

  // The window (once) and the context on its device context, sized by the
  // window's rectangle (64 x 64; width and height do not size it). S_FALSE
  // when the context exists; without a window the error that refused its
  // pixel format (HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE) without an
  // EGL display), else E_UNEXPECTED; the CreateOnDC error.
  HRESULT InitOnWindow(int32_t width, int32_t height);
  // The window the context is made on: kept while it is a window; else the
  // window thread is stopped when it still runs (never killed) and started
  // again, and its attempt awaited. E_UNEXPECTED when there is no window.
  HRESULT PreviewWindowEnsure();
  // Releases the context and closes the window (its thread ends).
  void ClosePreview();

  // Window messages: WM_CREATE chooses and sets the pixel format (-1 fails
  // the creation), WM_CLOSE hides the window, WM_ERASEBKGND erases nothing.
  bool OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  static const OLECHAR* WindowTitle() { return u"Ondaxis Window"; }

 private:
  std::atomic<DWORD> windowError_{0};  // why the last window got no pixel format
};
