// The filter buffers of the scene drawing: three work framebuffers, the
// slot of the blur program (the blur and pixelate passes use it) and the
// mask program with its pass, which scales a picture's alpha by the luma of
// a mask picture (BT.601 weights, from the engine's colour-matrix table).
// Every call runs on the GL draw thread with the context current.
#pragma once

#include <string>

#include "render/glprogram.h"
#include "render/gltexture.h"
#include "runtime/mediahelpers.h"

class GLFilterBuffers {
 public:
  GLFilterBuffers() = default;
  ~GLFilterBuffers() { Release(); }
  GLFilterBuffers(const GLFilterBuffers&) = delete;
  GLFilterBuffers& operator=(const GLFilterBuffers&) = delete;

  // `source` masked into work buffer 0 (made like the source): `rect`
  // picks the part of the source (texture coordinates: left, top, right,
  // bottom) that is laid over the whole mask. With brightness and contrast
  // 1 the alpha is multiplied by the mask's luma; otherwise the mask's
  // colour is first raised by brightness - 1 (clamped to 0..1) and spread
  // by the contrast around 0.5. Returns the source itself when there is no
  // mask texture, null when the work buffer cannot be made.
  GLTexArray* ApplyMask(GLTexArray& source, GLTexArray* mask, const FloatRect& rect, double brightness,
                        double contrast);
  // The mask pass into the bound framebuffer (ApplyMask's drawing).
  void DrawMask(GLTexArray& source, GLTexArray& mask, const FloatRect& rect, double brightness, double contrast);
  // Blurs `source` `passes` times: with scale > 0 by drawing it down into
  // work buffer 0 (size / scale, linear) and back up; with scale <= 0 by
  // the 3x3 Gaussian program ("gauss", or "gauss8" for a single-channel
  // source) at full size. The result is in `source` when inPlace, else in
  // work buffer 1 (made like the source, linear); null when that cannot be
  // made. A work buffer 0 that cannot be made leaves the output unfiltered.
  GLFBuffer* Blur(GLFBuffer& source, bool inPlace, int32_t passes, double scale);
  // Pixelates `source`: drawn down into work buffer 0 (size / factor,
  // nearest) and back up, each block of about factor x factor pixels one
  // colour. Output as Blur's.
  GLFBuffer* Pixelate(GLFBuffer& source, bool inPlace, double factor);
  // Releases the blur program, the mask program, then each work buffer.
  void Release();

  GLFBuffer& WorkBuffer(int i) { return workBuffers_[i]; }
  // The blur program and the name of the one it holds ("gauss" or
  // "gauss8"; empty when none).
  GLProgram& BlurProgram() { return blurProgram_; }
  const std::string& BlurProgramName() const { return blurProgramName_; }
  void BlurProgramNameSet(const std::string& name) { blurProgramName_ = name; }
  GLProgram& MaskProgram() { return maskProgram_; }

 private:
  // The output of Blur and Pixelate (null when work buffer 1 cannot be made).
  GLFBuffer* OutputFor(GLFBuffer& source, bool inPlace);
  // The Gaussian program for the source's channel count (built when the
  // slot holds the other one); false when it cannot be built.
  bool GaussProgramFor(GLFBuffer& source);
  GLFBuffer workBuffers_[3];
  GLProgram blurProgram_;
  std::string blurProgramName_;
  GLProgram maskProgram_;
};
