// The texture pass of the GPU drawing helpers: a texture drawn over a whole
// framebuffer object, through a shader program or the fixed pipeline.
#pragma once

#include "render/glprogram.h"
#include "render/gltexture.h"

// Binds `pass`'s framebuffer (its viewport; cleared to transparent black
// and depth 1 only when `alpha` is exactly 1, else its picture stays),
// draws `source` over all of it with `flip` and `alpha` (below 0: no
// blending) through `program` when given, and unbinds the framebuffer,
// which finishes its picture (mipmaps when it has them). The framebuffer's
// bind result (E_UNEXPECTED before Init).
HRESULT TexturePassDraw(GLFBuffer& pass, GLTexArray& source, GLProgram* program, bool flip, double alpha);
