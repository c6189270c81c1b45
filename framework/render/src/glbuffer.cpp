// Buffer objects, the blend function, clears and texture-matrix helpers.
#include "render/glbuffer.h"

bool GLBufferObject::BindPack(bool enable) const {
  if (id == 0) return false;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, enable ? id : 0);
  return true;
}

bool GLBufferObject::BindUnpack(bool enable) const {
  if (id == 0) return false;
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, enable ? id : 0);
  return true;
}

bool GLBufferObject::BindArray(bool enable) const {
  if (id == 0) return false;
  glBindBuffer(GL_ARRAY_BUFFER, enable ? id : 0);
  return true;
}

HRESULT GLBufferObject::Create(GLenum target, uint32_t newSize, const void* data, GLenum usage) {
  DeleteCore();
  glGenBuffers(1, &id);
  glBindBuffer(target, id);
  glBufferData(target, newSize, data, usage);
  glBindBuffer(target, 0);
  size = newSize;
  return S_OK;
}

HRESULT GLBufferObject::CreateStatic(uint32_t newSize, const void* data) {
  return Create(GL_ARRAY_BUFFER, newSize, data, GL_STATIC_DRAW);
}

void GLBufferObject::DeleteCore() {
  if (id != 0) glDeleteBuffers(1, &id);
  id = 0;
  size = 0;
}

void GlBufferDelete(GLBufferObject& record) { record.DeleteCore(); }

bool GlBlendAlphaSet() {
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  return true;
}

void GLClearBuffers(float r, float g, float b, float a, double depth, GLbitfield mask) {
  glDepthMask(GL_TRUE);
  glClearColor(r, g, b, a);
  glClearDepth(depth);
  glClear(mask);
}

void SetTextureTransform(double tx, double ty, double sx, double sy, GLenum restoreMode) {
  glMatrixMode(GL_TEXTURE);
  glTranslatef(static_cast<GLfloat>(tx), static_cast<GLfloat>(ty), 0.0f);
  glScalef(static_cast<GLfloat>(sx), static_cast<GLfloat>(sy), 1.0f);
  glMatrixMode(restoreMode);
}

void PushTextureTransform(double tx, double ty, double sx, double sy, GLenum restoreMode) {
  glMatrixMode(GL_TEXTURE);
  glPushMatrix();
  SetTextureTransform(tx, ty, sx, sy, restoreMode);
}
