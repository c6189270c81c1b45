// GL buffer objects (pixel and vertex buffers) and the blend and texture-
// matrix helpers every drawing uses. All calls run on the thread that has
// the context current.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>

// A GL buffer: its byte size and name, both 0 when empty.
struct GLBufferObject {
  uint32_t size = 0;
  uint32_t id = 0;

  // False without a buffer; else binds it (or 0 when not enable) as the
  // pixel-pack, pixel-unpack or vertex-array buffer.
  bool BindPack(bool enable) const;
  bool BindUnpack(bool enable) const;
  bool BindArray(bool enable) const;
  // A new static vertex buffer of `size` bytes from `data` (the old one is
  // deleted first).
  HRESULT CreateStatic(uint32_t newSize, const void* data);
  // A new buffer (the old one deleted first) of `size` bytes, from `data`
  // when given, with the usage hint, left unbound from `target`.
  HRESULT Create(GLenum target, uint32_t newSize, const void* data, GLenum usage);
  bool IsValid() const { return id != 0 && size > 0; }
  // Deletes the buffer (when there is one) and empties the record.
  void DeleteCore();
};

// Deletes the buffer of a record and empties it.
void GlBufferDelete(GLBufferObject& record);
inline void GLPixelBufferRelease(GLBufferObject& record) { GlBufferDelete(record); }
inline void GlBufferDeleteARB(GLBufferObject& record) { GlBufferDelete(record); }

// The blend function of all translucent drawing: colour by source alpha and
// one minus source alpha, alpha by one and one minus source alpha (a
// straight colour over a premultiplied target). Returns true.
bool GlBlendAlphaSet();
inline bool GlBlendPremultipliedSet() { return GlBlendAlphaSet(); }

// Depth writes on, clear colour and depth, glClear(mask).
void GLClearBuffers(float r, float g, float b, float a, double depth, GLbitfield mask);

// Multiplies the texture matrix by a translation (tx, ty) and a scale (sx,
// sy), then returns to matrix mode restoreMode. The push form first pushes
// the texture matrix (the caller pops it).
void SetTextureTransform(double tx, double ty, double sx, double sy, GLenum restoreMode);
void PushTextureTransform(double tx, double ty, double sx, double sy, GLenum restoreMode);
