// Pixel-buffer transfers between memory and textures or framebuffers.
//
// Pictures are described by a PixelLayout {fcc, width, signed height,
// rowPixels (0: the width)}; their rows and sizes are those of
// VideoRowBytes / VideoImageSize (RGB rows rounded up to 4 bytes). Only 8-bit
// RGB travels here: RGB24 (GL_BGR, 3 components), RGB32 and ARGB32 (GL_BGRA,
// 4 components); packed 4:2:2 pictures are described as RGB32 of half the
// width. Every call runs on the thread that has the context current.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>

#include "render/glbuffer.h"
#include "runtime/mediaformat.h"

class GLTexArray;
class GLFBuffer;

// Checks a description for the transfers: an 8-bit RGB format (else
// E_NOTIMPL), width 1 .. 16384, height of magnitude 1 .. 16384 and rowPixels
// 0 or at least the width (else E_INVALIDARG). S_OK with the picture's byte
// size in `bytes` (below 4 GiB).
HRESULT GLPictureCheck(const PixelLayout* description, uint32_t* bytes);

// Stages pictures for texture uploads (a pixel-unpack buffer).
class GLPBOUpload : public GLBufferObject {
 public:
  // S_FALSE when a buffer of that size exists; else a new one (the old one
  // deleted) with no data.
  HRESULT Init(uint32_t newSize);
  // Copies the picture into the buffer: tight pictures in one call, rows of
  // a longer row length one by one into tight rows.
  HRESULT Upload(const void* data, const PixelLayout* description);
  // Uploads `data` (when given) and specifies the current texture of
  // `textures` (when given) from the buffer anew, generating mipmaps when a
  // mipmap filter is in force.
  HRESULT UploadTex(const PixelLayout* description, const void* data, GLTexArray* textures);
};

// Receives pictures read back from framebuffers (a pixel-pack buffer).
class GLPBODownload : public GLBufferObject {
 public:
  HRESULT Init(uint32_t newSize);
  // Copies the whole buffer out: E_UNEXPECTED without a buffer,
  // E_INVALIDARG for another size or no destination.
  HRESULT Download(uint32_t bytes, void* destination);
  // Reads `framebuffer` into the buffer (when given), then copies the
  // buffer to `destination` (when given).
  HRESULT DownloadTex(const PixelLayout* description, GLFBuffer* framebuffer, void* destination);
};

// Reads a framebuffer into a download buffer sized for the description:
// E_INVALIDARG without framebuffer or description.
HRESULT CopyToPBO(GLPBODownload& pbo, GLFBuffer* framebuffer, const PixelLayout* description);
