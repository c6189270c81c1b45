// Frame upload: the video frames of one composer stream become RGBA
// pictures in framebuffers that the scene drawing samples like any texture.
//
// Accepted formats: UYVY, YUY2 and HDYC (4:2:2, uploaded as half-width
// 4-byte texels and unpacked and converted to RGB by a fragment program;
// BT.709 for HDYC and for pictures wider than 1024 or taller than 576
// lines, else BT.601, from the engine's colour-matrix table), RGB24, RGB32
// and ARGB32 (either orientation). Each frame goes through a pixel buffer
// into one of two alternating source textures (the other keeps the previous
// frame for the motion test) and is drawn into the next output framebuffer
// of a ring: 2 outputs for progressive frames, 3 for interlaced ones, which
// yield one picture per field, each of full height, in temporal field
// order, the other field's lines interpolated (motion-adaptive: still areas
// keep their own lines). ARGB32 frames are straight alpha; frames marked
// premultiplied are turned into straight alpha.
//
// Every call runs on the composer's GL draw thread with the context
// current; GetOutput also takes the instance's lock.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>

#include "proptree/xmlnode.h"
#include "render/glpbo.h"
#include "render/glprogram.h"
#include "render/gltexture.h"

class GLImageUpload {
 public:
  GLImageUpload();
  ~GLImageUpload();
  GLImageUpload(const GLImageUpload&) = delete;
  GLImageUpload& operator=(const GLImageUpload&) = delete;

  // Sets the instance up for a frame format: S_OK after a new set-up,
  // S_FALSE when the set-up is kept (same width, absolute height, scan,
  // format and alpha kind), E_NOTIMPL for a format outside the table,
  // E_INVALIDARG for a size outside 1 .. 16384 or an odd 4:2:2 width, the
  // framebuffer or texture error, E_UNEXPECTED when a program fails to
  // compile or link; a set-up that fails leaves nothing behind (as Close).
  // `filter` is the minifying filter of the outputs, `options` goes to the
  // framebuffers.
  HRESULT InitUpload(const K_VID_PROPS& props, GLenum filter, double sensitivity, XMLParse::CoXMLNode* options,
                     bool premultiplied = false);
  // Uploads a frame of `dataBytes` bytes (when data is given) and draws it
  // into the next output (two for an interlaced frame). Without data the
  // last uploaded frame is drawn again. E_INVALIDARG for a frame whose size
  // is outside 1 .. 16384, whose row bytes are below the format's minimum
  // or not a multiple of 4, or whose buffer is smaller than rows x row
  // bytes (nothing is read then); the InitUpload or upload error;
  // E_UNEXPECTED when nothing is set up.
  HRESULT PutImage(const K_VID_PROPS& props, const void* data, int64_t dataBytes, GLenum filter, double sensitivity,
                   bool premultiplied = false);
  // The output holding the current picture (channel ignored; only 0 exists):
  // which -1: output n mod c once n >= c; 0: (n + 1) mod c (the latest of
  // two, the one before the latest of three); > 0: the latest; null
  // otherwise (n outputs drawn so far, c in use).
  GLFBuffer* GetOutput(int32_t channel, int32_t which);
  // Releases every GL object; the next frame sets up anew.
  void Close();

  int32_t NextOutput() const { return nextOutput_; }
  int32_t OutputCount() const { return count_; }
  int32_t Uploads() const { return uploads_; }
  GLTexArray& Sources() { return sources_; }
  GLFBuffer& OutputAt(int32_t i) { return outputs_[i]; }
  const GLProgram& Program() const { return program_; }
  GLPBOUpload& PixelBuffer() { return pbo_; }

 private:
  HRESULT BuildProgram(const K_VID_PROPS& props, bool interlaced);
  void DrawQuad(bool flip);

  GLFBuffer outputs_[3];
  CRITICAL_SECTION lock_;
  int32_t nextOutput_ = 0;
  int32_t count_ = 0;
  K_VID_PROPS props_{};
  bool premultiplied_ = false;
  GLProgram program_;
  GLuint quadList_ = 0;
  bool quadFlip_ = false;  // the orientation quadList_ was recorded with
  int32_t uploads_ = 0;
  GLPBOUpload pbo_;
  GLTexture sources_;
  float frameDif_ = 0.002f;
  float fieldDif_ = 0.002f;
  float sensitivity_ = 1.0f;
};
