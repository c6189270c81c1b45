// The texture pass of the GPU drawing helpers.
#include "render/glpass.h"

HRESULT TexturePassDraw(GLFBuffer& pass, GLTexArray& source, GLProgram* program, bool flip, double alpha) {
  HRESULT hr = pass.BindBuffer(true, alpha == 1.0);
  if (FAILED(hr)) return hr;
  if (program) program->Use(true);
  source.Draw(flip, nullptr, alpha, nullptr, nullptr);
  if (program) program->Use(false);
  return pass.BindBuffer(false, true);
}
