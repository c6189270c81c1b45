// Textures and framebuffers of the renderer.
//
// GLTexArray is an array of 2D textures of one size with a current one that
// can be bound or drawn as a quad; GLTexture and GLImage are its forms for
// pictures, GLFBuffer a texture with a framebuffer object (and a depth or
// depth-stencil renderbuffer) to draw into, GLFBufferFSAA one that draws
// multisampled and is resolved into its texture when unbound.
//
// Textures have exactly the size asked for and level 0 only; mipmaps come
// from glGenerateMipmapEXT while a mipmap filter is in force. Every call
// runs on the thread that has the context current; the objects are counted
// (AutoObjBase) so that other threads may hold them, but the last release
// must happen where the GL objects can be deleted.
//
// Options are the property node of the caller's object (null allowed):
// "AF" (anisotropy of mipmapped textures, default 8, limited to the
// driver's maximum), "stencil" (framebuffers get a packed depth-stencil
// renderbuffer, default true), "opengl.FSAA" (samples of multisampled
// framebuffers, default 8, limited to GL_MAX_SAMPLES). Values out of range
// are clamped.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>
#include <memory>

#include "proptree/xmlnode.h"
#include "runtime/autoobj.h"
#include "runtime/mediaformat.h"

class GLPBOUpload;

class GLTextureBase {
 public:
  virtual ~GLTextureBase() = default;
  virtual GLuint GetTexture() = 0;
  virtual bool Bind(bool enable, GLenum unit) = 0;
  virtual bool IsValid() = 0;
  virtual int32_t GetHeight() = 0;
  virtual int32_t GetWidth() = 0;
  virtual GLenum GetFormat() = 0;
  virtual HRESULT SetFilter(GLenum filter) = 0;
  virtual GLenum GetFilter() = 0;
  virtual double GetAspect() = 0;
  virtual HRESULT SetWrap(GLenum mode, const float* border) = 0;
  virtual GLenum GetWrap() = 0;
  virtual void Draw(bool flip, const double* texRect, double alpha, const double* colour, const double* destRect) = 0;
};

class GLTexArray : public GLTextureBase, public AutoObjBase<GLTexArray, IUnknown> {
 public:
  GLTexArray() = default;
  ~GLTexArray() override;
  GLTexArray(const GLTexArray&) = delete;
  GLTexArray& operator=(const GLTexArray&) = delete;

  // The GL name of the current texture; 0 without textures.
  GLuint GetTexture() override;
  bool Bind(bool enable, GLenum unit) override;
  bool IsValid() override;
  int32_t GetHeight() override;
  int32_t GetWidth() override;
  GLenum GetFormat() override;
  // S_FALSE for the filter in force, E_UNEXPECTED without textures; a
  // mipmap filter replacing a plain one generates the mipmaps.
  HRESULT SetFilter(GLenum filter) override;
  GLenum GetFilter() override;
  double GetAspect() override;
  // S_FALSE for the mode in force, E_UNEXPECTED without textures; the
  // border modes take `border` or transparent black.
  HRESULT SetWrap(GLenum mode, const float* border) override;
  GLenum GetWrap() override;
  void Draw(bool flip, const double* texRect, double alpha, const double* colour, const double* destRect) override;
  // Draws texture `index` as a quad: texRect {u_left, v_bottom, u_right,
  // v_top} (default (0, 0, 1, 1), (0, 1, 1, 0) flipped), destRect {x_left,
  // y_top, x_right, y_bottom} (default (-1, 1, 1, -1)); alpha >= 0 blends
  // with GlBlendAlphaSet at that opacity (switched off again after a draw
  // with alpha above 0), alpha < 0 draws opaque; colour defaults to white.
  // The quad is a display list kept while both rectangles stay the same.
  virtual void DrawIndex(int32_t index, bool flip, const double* texRect, double alpha, const double* colour,
                         const double* destRect);
  // Deletes the textures and the display list; the format, wrap mode, aspect
  // and cached rectangles stay. (The texture family's release: named apart
  // from IUnknown::Release, which counts references.)
  virtual void ReleaseGL();

  // False (nothing bound) without textures or for an index out of range.
  // Unit 0 means GL_TEXTURE0.
  bool BindIndex(int32_t index, bool enable, GLenum unit);
  // Makes texture `index` the current one when it exists.
  HRESULT Select(int32_t index);

  int32_t GetCount() const { return count_; }
  int32_t GetCurrent() const { return current_; }
  GLuint GetTextureAt(int32_t index) const { return textures_ && index >= 0 && index < count_ ? textures_[index] : 0; }
  bool IsMipmapped() const { return mipmapped_; }
  void SetAspect(double aspect) { aspect_ = aspect; }
  // The names the upload, the scene renderer and the transitions use:
  // IndexSelect as Select (an index out of range changes nothing; always
  // 0), AspectSet as SetAspect (stored unchecked).
  int32_t IndexSelect(int32_t index) {
    Select(index);
    return 0;
  }
  void AspectSet(double aspect) { SetAspect(aspect); }
  // The display list of the last drawn quad (0 none).
  GLuint GetDrawList() const { return drawList_; }

 protected:
  // The texture creation of GLTexture::Init, shared with the framebuffers.
  HRESULT InitTextures(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
                       XMLParse::CoXMLNode* options);

  std::unique_ptr<GLuint[]> textures_;
  int32_t count_ = 0;
  int32_t current_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool mipmapped_ = false;
  GLenum filter_ = GL_LINEAR;
  GLenum internalFormat_ = 0;
  GLenum wrap_ = 0;
  GLuint drawList_ = 0;
  double cachedTexRect_[4] = {};
  double cachedDestRect_[4] = {};
  double aspect_ = 0;
};

class GLTexture : public GLTexArray {
 public:
  // `count` textures of width x height with the filter (minifying; the
  // magnifying filter is the same up to GL_LINEAR, else GL_LINEAR), clamped
  // to the edge, storage of internalFormat without data. E_INVALIDARG for
  // count <= 0 or a size outside 1 .. GL_MAX_TEXTURE_SIZE; E_UNEXPECTED when
  // textures exist (callers release first).
  HRESULT Init(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
               XMLParse::CoXMLNode* options) {
    return InitTextures(count, width, height, filter, internalFormat, options);
  }
  HRESULT Init(int32_t width, int32_t height, GLenum filter, GLenum internalFormat, XMLParse::CoXMLNode* options) {
    return InitTextures(1, width, height, filter, internalFormat, options);
  }
};

class GLImage : public GLTexture {
 public:
  // A picture in memory (RGB24, RGB32 or ARGB32; a negative height for
  // top-down rows) into one GL_RGBA8 texture, kept while the width and the
  // absolute height stay the same; uploaded through `uploader` or a
  // temporary one.
  HRESULT Init(const PixelLayout* picture, const void* pixels, GLenum filter, GLPBOUpload* uploader);
};

// The bind operation of render targets.
class GLBufferBase {
 public:
  virtual ~GLBufferBase() = default;
  // bind: viewport to the buffer and bind it, clearing colour (0, 0, 0, 0)
  // and depth (1.0) when `flag`. Unbind: bind framebuffer 0 and, when
  // `flag`, finish the picture (resolve, mipmaps). E_UNEXPECTED before Init.
  virtual HRESULT BindBuffer(bool bind, bool flag) = 0;
};

class GLFBuffer : public GLTexArray, public GLBufferBase {
 public:
  explicit GLFBuffer(bool noDepth = false) : noDepth_(noDepth) {}
  ~GLFBuffer() override;

  // Textures as GLTexture::Init, texture 0 attached to a framebuffer with a
  // depth-stencil renderbuffer ("stencil" option, default) or a depth one,
  // none when made without depth. The same size and format keep everything
  // (a new filter is applied) and answer S_FALSE. A framebuffer the driver
  // does not accept is traced and kept.
  HRESULT Init(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
               XMLParse::CoXMLNode* options);
  HRESULT InitLike(GLTexArray& source);
  HRESULT BindBuffer(bool bind, bool flag) override;
  void ReleaseGL() override;
  // Whether the bound framebuffer is complete with attachments of the
  // buffer's size; an incomplete one is traced with the reason.
  bool CheckStatus();

  GLuint GetFramebuffer() const { return framebuffer_; }

 protected:
  // Mipmaps of the attached texture when a mipmap filter is in force.
  void MipmapsMake();

  GLuint framebuffer_ = 0;
  GLuint depthBuffer_ = 0;
  GLuint attachedIndex_ = 0;
  bool noDepth_ = false;
};

class GLFBufferFSAA : public GLFBuffer {
 public:
  GLFBufferFSAA() : GLFBuffer(true) {}
  ~GLFBufferFSAA() override;

  // A texture framebuffer (without depth) and a multisampled one with
  // "opengl.FSAA" samples (default 8, limited to GL_MAX_SAMPLES) of
  // GL_RGBA8 colour and depth. S_FALSE when it exists with the same size.
  HRESULT Init(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
               XMLParse::CoXMLNode* options);
  // Binds the multisampled framebuffer; unbinding with `flag` resolves it
  // into the texture (and makes mipmaps when mipmapped); without `flag`
  // the texture is left as it was.
  HRESULT BindBuffer(bool bind, bool flag) override;
  void ReleaseGL() override;

  // The samples asked of the driver and the ones it granted.
  int32_t GetSamples() const { return samples_; }
  int32_t GetGrantedSamples() const { return grantedSamples_; }
  GLuint GetMultisampleFramebuffer() const { return msFramebuffer_; }

 private:
  GLuint msColorBuffer_ = 0;
  GLuint msFramebuffer_ = 0;
  int32_t samples_ = 0;
  int32_t grantedSamples_ = 0;
};
