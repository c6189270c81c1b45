// Textures and framebuffers.
#include "render/gltexture.h"

#include <algorithm>
#include <cstring>

#include "gltrace.h"
#include "proptree/nodepath.h"
#include "render/glbuffer.h"
#include "render/glpbo.h"

using caldre::render::GLTrace;

namespace {

bool IsMipmapFilter(GLenum filter) { return filter > GL_LINEAR; }
GLenum MagnifyingFilter(GLenum filter) { return filter <= GL_LINEAR ? filter : GL_LINEAR; }

int32_t OptionInt(XMLParse::CoXMLNode* options, const OLECHAR* name, int32_t fallback) {
  return options ? XMLParse::NodeAttributeIntGet(options, name, fallback) : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------
// GLTexArray
// ---------------------------------------------------------------------------

GLTexArray::~GLTexArray() { GLTexArray::ReleaseGL(); }

GLuint GLTexArray::GetTexture() { return textures_ && count_ > 0 ? textures_[current_] : 0; }

bool GLTexArray::Bind(bool enable, GLenum unit) { return BindIndex(current_, enable, unit); }

bool GLTexArray::IsValid() { return width_ > 0 && height_ > 0; }

int32_t GLTexArray::GetHeight() { return height_; }

int32_t GLTexArray::GetWidth() { return width_; }

GLenum GLTexArray::GetFormat() { return internalFormat_; }

GLenum GLTexArray::GetFilter() { return filter_; }

GLenum GLTexArray::GetWrap() { return wrap_; }

double GLTexArray::GetAspect() {
  if (aspect_ > 0) return aspect_;
  return height_ != 0 ? static_cast<double>(width_) / height_ : 0.0;
}

bool GLTexArray::BindIndex(int32_t index, bool enable, GLenum unit) {
  if (!textures_ || index < 0 || index >= count_) return false;
  if (unit == 0) unit = GL_TEXTURE0;
  if (enable) {
    glEnable(GL_TEXTURE_2D);
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, textures_[index]);
  } else {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
  }
  return true;
}

HRESULT GLTexArray::Select(int32_t index) {
  if (textures_ && index >= 0 && index < count_) current_ = index;
  return S_OK;
}

HRESULT GLTexArray::SetFilter(GLenum filter) {
  if (filter == filter_) return S_FALSE;
  if (!textures_) return E_UNEXPECTED;
  const bool makeMipmaps = IsMipmapFilter(filter) && !IsMipmapFilter(filter_);
  for (int32_t i = 0; i < count_; ++i) {
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(MagnifyingFilter(filter)));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    if (makeMipmaps) glGenerateMipmapEXT(GL_TEXTURE_2D);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  filter_ = filter;
  mipmapped_ = IsMipmapFilter(filter);
  return S_OK;
}

HRESULT GLTexArray::SetWrap(GLenum mode, const float* border) {
  if (mode == wrap_) return S_FALSE;
  if (!textures_) return E_UNEXPECTED;
  static const float kTransparentBlack[4] = {0, 0, 0, 0};
  for (int32_t i = 0; i < count_; ++i) {
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(mode));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(mode));
    if (mode == GL_CLAMP_TO_BORDER || mode == GL_CLAMP) {
      glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border ? border : kTransparentBlack);
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  wrap_ = mode;
  return S_OK;
}

void GLTexArray::Draw(bool flip, const double* texRect, double alpha, const double* colour, const double* destRect) {
  DrawIndex(current_, flip, texRect, alpha, colour, destRect);
}

void GLTexArray::DrawIndex(int32_t index, bool flip, const double* texRect, double alpha, const double* colour,
                           const double* destRect) {
  if (alpha >= 0) {
    glEnable(GL_BLEND);
    GlBlendAlphaSet();
  } else {
    glDisable(GL_BLEND);
  }
  const double white[3] = {1, 1, 1};
  const double* c = colour ? colour : white;
  glColor4d(c[0], c[1], c[2], alpha >= 0 ? alpha : 1.0);
  BindIndex(index, true, GL_TEXTURE0);

  static const double kTex[4] = {0, 0, 1, 1};
  static const double kTexFlipped[4] = {0, 1, 1, 0};
  static const double kDest[4] = {-1, 1, 1, -1};
  const double* t = texRect ? texRect : flip ? kTexFlipped : kTex;
  const double* d = destRect ? destRect : kDest;
  if (drawList_ == 0 || std::memcmp(cachedTexRect_, t, sizeof cachedTexRect_) != 0 ||
      std::memcmp(cachedDestRect_, d, sizeof cachedDestRect_) != 0) {
    if (drawList_) glDeleteLists(drawList_, 1);
    drawList_ = glGenLists(1);
    glNewList(drawList_, GL_COMPILE);
    glBegin(GL_QUADS);
    glTexCoord2d(t[0], t[1]);
    glVertex2d(d[0], d[3]);
    glTexCoord2d(t[0], t[3]);
    glVertex2d(d[0], d[1]);
    glTexCoord2d(t[2], t[3]);
    glVertex2d(d[2], d[1]);
    glTexCoord2d(t[2], t[1]);
    glVertex2d(d[2], d[3]);
    glEnd();
    glEndList();
    std::memcpy(cachedTexRect_, t, sizeof cachedTexRect_);
    std::memcpy(cachedDestRect_, d, sizeof cachedDestRect_);
  }
  glCallList(drawList_);
  BindIndex(index, false, GL_TEXTURE0);
  if (alpha > 0) glDisable(GL_BLEND);
}

void GLTexArray::ReleaseGL() {
  if (textures_ && count_ > 0) glDeleteTextures(count_, textures_.get());
  textures_.reset();
  if (drawList_) glDeleteLists(drawList_, 1);
  drawList_ = 0;
  count_ = current_ = width_ = height_ = 0;
  mipmapped_ = false;
  filter_ = 0;
}

HRESULT GLTexArray::InitTextures(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
                                 XMLParse::CoXMLNode* options) {
  if (count <= 0) return E_INVALIDARG;
  if (textures_) return E_UNEXPECTED;
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (width <= 0 || height <= 0 || width > maxSize || height > maxSize) {
    GLTrace("GLTexture::Init(%d x %d, Filter:%u): the size is outside 1 .. %d", width, height, filter, maxSize);
    return E_INVALIDARG;
  }
  textures_ = std::make_unique<GLuint[]>(static_cast<size_t>(count));
  glEnable(GL_TEXTURE_2D);
  glGenTextures(count, textures_.get());
  count_ = count;
  current_ = 0;
  mipmapped_ = IsMipmapFilter(filter);
  float anisotropy = 0;
  if (mipmapped_ && GLEW_EXT_texture_filter_anisotropic) {
    GLfloat maxAnisotropy = 1;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &maxAnisotropy);
    const int32_t asked = std::max(OptionInt(options, u"AF", 8), 1);
    anisotropy = std::min(static_cast<float>(asked), maxAnisotropy);
  }
  for (int32_t i = 0; i < count; ++i) {
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(MagnifyingFilter(filter)));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (anisotropy > 0) glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, anisotropy);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  width_ = width;
  height_ = height;
  filter_ = filter;
  internalFormat_ = internalFormat;
  wrap_ = GL_CLAMP_TO_EDGE;
  return S_OK;
}

// ---------------------------------------------------------------------------
// GLImage
// ---------------------------------------------------------------------------

HRESULT GLImage::Init(const PixelLayout* picture, const void* pixels, GLenum filter, GLPBOUpload* uploader) {
  uint32_t bytes = 0;
  const HRESULT check = GLPictureCheck(picture, &bytes);
  if (FAILED(check)) return check;
  const int32_t w = picture->width;
  const int32_t h = picture->height < 0 ? -picture->height : picture->height;
  if (width_ != w || height_ != h) {
    ReleaseGL();
    const HRESULT hr = GLTexture::Init(1, w, h, filter, GL_RGBA8, nullptr);
    if (FAILED(hr)) return hr;
  }
  if (uploader) return uploader->UploadTex(picture, pixels, this);
  GLPBOUpload temporary;
  const HRESULT hr = temporary.UploadTex(picture, pixels, this);
  GlBufferDelete(temporary);
  return hr;
}

// ---------------------------------------------------------------------------
// GLFBuffer
// ---------------------------------------------------------------------------

GLFBuffer::~GLFBuffer() { GLFBuffer::ReleaseGL(); }

HRESULT GLFBuffer::Init(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
                        XMLParse::CoXMLNode* options) {
  if (framebuffer_ && width_ == width && height_ == height && internalFormat_ == internalFormat) {
    if (filter != filter_) SetFilter(filter);
    return S_FALSE;
  }
  if (framebuffer_) ReleaseGL();
  const HRESULT hr = InitTextures(count, width, height, filter, internalFormat, options);
  if (FAILED(hr)) return hr;
  glGenFramebuffersEXT(1, &framebuffer_);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer_);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, textures_[0], 0);
  attachedIndex_ = 0;
  if (!noDepth_) {
    glGenRenderbuffersEXT(1, &depthBuffer_);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, depthBuffer_);
    const bool stencil = options ? XMLParse::NodeAttributeBoolGet(options, u"stencil", true) : true;
    if (stencil) {
      glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH24_STENCIL8_EXT, width, height);
      glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, depthBuffer_);
      glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, depthBuffer_);
    } else {
      glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, width, height);
      glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, depthBuffer_);
    }
    CheckStatus();
  }
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  return S_OK;
}

HRESULT GLFBuffer::InitLike(GLTexArray& source) {
  return Init(1, source.GetWidth(), source.GetHeight(), source.GetFilter(), source.GetFormat(), nullptr);
}

HRESULT GLFBuffer::BindBuffer(bool bind, bool flag) {
  if (!framebuffer_) return E_UNEXPECTED;
  if (bind) {
    glViewport(0, 0, width_, height_);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer_);
    if (flag) GLClearBuffers(0, 0, 0, 0, 1.0, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return S_OK;
  }
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  if (flag) MipmapsMake();
  return S_OK;
}

void GLFBuffer::MipmapsMake() {
  if (!mipmapped_) return;
  BindIndex(static_cast<int32_t>(attachedIndex_), true, GL_TEXTURE0);
  glGenerateMipmapEXT(GL_TEXTURE_2D);
  BindIndex(static_cast<int32_t>(attachedIndex_), false, GL_TEXTURE0);
}

void GLFBuffer::ReleaseGL() {
  if (framebuffer_) {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glDeleteFramebuffersEXT(1, &framebuffer_);
    framebuffer_ = 0;
  }
  if (depthBuffer_) glDeleteRenderbuffersEXT(1, &depthBuffer_);
  depthBuffer_ = 0;
  attachedIndex_ = 0;
  GLTexArray::ReleaseGL();
}

bool GLFBuffer::CheckStatus() {
  if (!framebuffer_) return false;
  const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
  if (status == GL_FRAMEBUFFER_COMPLETE_EXT) {
    GLint w = 0, h = 0;
    glGetRenderbufferParameterivEXT(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_WIDTH_EXT, &w);
    glGetRenderbufferParameterivEXT(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_HEIGHT_EXT, &h);
    return w == width_ && h == height_;
  }
  const char* text;
  switch (status) {
    case 0x8CD6: text = "Duplicate attachment."; break;
    case 0x8CD7: text = "Missing attachment."; break;
    case 0x8CD9: text = "Attached images must have the same dimensions."; break;
    case 0x8CDA: text = "Attached images must have the same format."; break;
    case 0x8CDB: text = "Missing draw buffer."; break;
    case 0x8CDC: text = "Missing read buffer."; break;
    case 0x8CDD: text = "Unsupported framebuffer format."; break;
    case 0x8D56: text = "Attached images must have the same number of samples."; break;
    default: text = "Fatal error."; break;
  }
  GLTrace("GL_EXT_framebuffer_object: Setup FBO failed. %s (%d x %d, status 0x%04X)", text, width_, height_, status);
  return false;
}

// ---------------------------------------------------------------------------
// GLFBufferFSAA
// ---------------------------------------------------------------------------

GLFBufferFSAA::~GLFBufferFSAA() { GLFBufferFSAA::ReleaseGL(); }

HRESULT GLFBufferFSAA::Init(int32_t count, int32_t width, int32_t height, GLenum filter, GLenum internalFormat,
                            XMLParse::CoXMLNode* options) {
  if (msFramebuffer_ && width_ == width && height_ == height) return S_FALSE;
  if (msFramebuffer_) ReleaseGL();
  const HRESULT hr = GLFBuffer::Init(count, width, height, filter, internalFormat, options);
  if (FAILED(hr)) return hr;
  glGenFramebuffersEXT(1, &msFramebuffer_);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, msFramebuffer_);
  GLint maxSamples = 0;
  glGetIntegerv(GL_MAX_SAMPLES_EXT, &maxSamples);
  samples_ = std::clamp(OptionInt(options, u"opengl.FSAA", 8), 0, std::max(maxSamples, 0));
  glGenRenderbuffersEXT(1, &msColorBuffer_);
  glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, msColorBuffer_);
  glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER_EXT, samples_, GL_RGBA8, width, height);
  glGetRenderbufferParameterivEXT(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_SAMPLES_EXT, &grantedSamples_);
  glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT, msColorBuffer_);
  glGenRenderbuffersEXT(1, &depthBuffer_);
  glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, depthBuffer_);
  glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER_EXT, samples_, GL_DEPTH_COMPONENT, width, height);
  glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, depthBuffer_);
  CheckStatus();
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  return S_OK;
}

HRESULT GLFBufferFSAA::BindBuffer(bool bind, bool flag) {
  if (!msFramebuffer_) return E_UNEXPECTED;
  if (bind) {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, msFramebuffer_);
    glViewport(0, 0, width_, height_);
    if (flag) GLClearBuffers(0, 0, 0, 0, 1.0, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return S_OK;
  }
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  if (flag) {
    glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, msFramebuffer_);
    glBindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, framebuffer_);
    glBlitFramebufferEXT(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, 0);
    glBindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, 0);
    MipmapsMake();
  }
  return S_OK;
}

void GLFBufferFSAA::ReleaseGL() {
  if (msFramebuffer_) {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glDeleteFramebuffersEXT(1, &msFramebuffer_);
    msFramebuffer_ = 0;
  }
  if (msColorBuffer_) glDeleteRenderbuffersEXT(1, &msColorBuffer_);
  msColorBuffer_ = 0;
  if (depthBuffer_) glDeleteRenderbuffersEXT(1, &depthBuffer_);
  depthBuffer_ = 0;
  samples_ = grantedSamples_ = 0;
  GLFBuffer::ReleaseGL();
}
