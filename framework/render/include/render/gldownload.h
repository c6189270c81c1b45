// Frame download: the composer's mixed RGBA picture back into the bytes of
// an output frame.
//
// CopyFromGLMemory renders the picture into a download framebuffer laid out
// like the frame's memory (RGB formats a texel per pixel, packed 4:2:2 a
// texel per pixel pair converted to YUV with the engine's colour matrices:
// BT.709 for HDYC and for frames wider than 1024 or taller than 576 lines,
// else BT.601), the whole frame or one field's lines (with vertical
// smoothing 0.75). The read-back then moves the framebuffer through the
// instance's pixel buffer into the frame, with the latency the composer's
// "opengl.download_steps" asks for (ReadBackBeforeDraw / ReadBackAfterDraw):
//   0   read and copy after drawing: the frame gets the picture of its cycle;
//   1   read after drawing, copy at the start of the next cycle: one cycle
//       late, the read overlaps the next cycle's work;
//   2+  copy at the start of a cycle, then read again before drawing: two
//       cycles late.
// Every call runs on the composer's GL draw thread with the context current.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>

#include "render/glpbo.h"
#include "render/glprogram.h"
#include "render/gltexture.h"

class GLImageDownload {
 public:
  GLImageDownload();
  ~GLImageDownload();
  GLImageDownload(const GLImageDownload&) = delete;
  GLImageDownload& operator=(const GLImageDownload&) = delete;

  // Renders `source` into the download framebuffer for the output format:
  // field < 0 the whole frame, 0 the first field (the picture's even lines,
  // counted from the top), 1 the second (odd lines); `second` (the other
  // view of a stereo pair) and `reserved` are not used. `remember` is kept
  // with the picture (and handed out with it by the read-back). E_INVALIDARG
  // without source or output format, for a size outside 1 .. 16384, an odd
  // 4:2:2 width, or row bytes below the minimum or not a multiple of 4;
  // E_NOTIMPL for formats other than UYVY, HDYC, YUY2, YVYU, RGB24, RGB32,
  // ARGB32; the
  // framebuffer error; E_UNEXPECTED when a conversion program does not
  // compile or link (nothing is drawn: RGB is never delivered as YUV).
  HRESULT CopyFromGLMemory(GLTexArray* source, GLTexArray* second, const K_VID_PROPS* output, int32_t field,
                           double reserved, const K_VID_PROPS* remember);
  // Deletes the pixel buffer, the framebuffer and the program; forgets the
  // reads and the remembered formats.
  void Close();

  // Reads the framebuffer into the pixel buffer (a read-back: the
  // remembered format goes with it) and, with a destination of at least the
  // frame's bytes, copies it there. E_UNEXPECTED before CopyFromGLMemory,
  // E_INVALIDARG for a destination too small (nothing copied).
  HRESULT Read(void* destination, int64_t bytes);
  // Copies the picture of the last read to the destination, with its
  // format in `propsOut` when asked. S_FALSE when nothing was read yet,
  // E_INVALIDARG for no destination or one too small.
  HRESULT CopyBuffered(void* destination, int64_t bytes, K_VID_PROPS* propsOut);
  // The read-back steps of a mix cycle for "opengl.download_steps" (below 0
  // counts as 0). S_OK when the destination received a picture (its format
  // in propsOut), S_FALSE when this step delivers none, else the error.
  HRESULT ReadBackBeforeDraw(int32_t steps, void* destination, int64_t bytes, K_VID_PROPS* propsOut);
  HRESULT ReadBackAfterDraw(int32_t steps, void* destination, int64_t bytes, K_VID_PROPS* propsOut);

  GLFBuffer& Target() { return target_; }
  GLPBODownload& PixelBuffer() { return pbo_; }
  const GLProgram& Program() const { return program_; }
  int32_t Reads() const { return reads_; }
  const K_VID_PROPS& PboProps() const { return pboProps_; }
  const K_VID_PROPS& LastProps() const { return lastProps_; }
  // The layout of the framebuffer's picture in memory.
  const PixelLayout& Description() const { return description_; }

 private:
  void DrawFieldMask();
  HRESULT BuildProgram(uint32_t fcc, int32_t width, int32_t height, bool yuv);

  GLPBODownload pbo_;
  K_VID_PROPS pboProps_{};
  int32_t reads_ = 0;
  GLFBuffer target_;
  GLProgram program_;
  K_VID_PROPS lastProps_{};
  PixelLayout description_{};
  // What program_ was built for: format and size (the matrix follows them).
  uint32_t programFcc_ = 0;
  int32_t programWidth_ = 0;
  int32_t programHeight_ = 0;
  GLuint sampler_ = 0;  // nearest sampling of sources of the frame's size
};
