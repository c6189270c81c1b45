// Pixel-buffer transfers.
#include "render/glpbo.h"

#include <cstring>

#include "render/gltexture.h"

namespace {

bool IsTransferFormat(int32_t fcc) {
  const auto f = static_cast<uint32_t>(fcc);
  return f == eKXCC_RGB24 || f == eKXCC_RGB32 || f == eKXCC_ARGB32;
}

int32_t BytesPerPixel(int32_t fcc) { return static_cast<uint32_t>(fcc) == eKXCC_RGB24 ? 3 : 4; }
GLenum TransferFormat(int32_t fcc) { return static_cast<uint32_t>(fcc) == eKXCC_RGB24 ? GL_BGR : GL_BGRA; }
GLint TransferComponents(int32_t fcc) { return static_cast<uint32_t>(fcc) == eKXCC_RGB24 ? 3 : 4; }

constexpr int32_t kMaxSide = 16384;

}  // namespace

HRESULT GLPictureCheck(const PixelLayout* description, uint32_t* bytes) {
  if (!description) return E_INVALIDARG;
  if (!IsTransferFormat(description->fcc)) return E_NOTIMPL;
  const int64_t h = description->height < 0 ? -static_cast<int64_t>(description->height) : description->height;
  if (description->width <= 0 || description->width > kMaxSide || h == 0 || h > kMaxSide) return E_INVALIDARG;
  if (description->rowPixels != 0 && (description->rowPixels < description->width || description->rowPixels > kMaxSide)) {
    return E_INVALIDARG;
  }
  const int64_t size = VideoImageSize(description);
  if (size <= 0 || size > 0xFFFFFFFFLL) return E_INVALIDARG;
  if (bytes) *bytes = static_cast<uint32_t>(size);
  return S_OK;
}

// ---------------------------------------------------------------------------
// GLPBOUpload
// ---------------------------------------------------------------------------

HRESULT GLPBOUpload::Init(uint32_t newSize) {
  if (id != 0 && size == newSize) return S_FALSE;
  return Create(GL_PIXEL_UNPACK_BUFFER, newSize, nullptr, GL_STREAM_DRAW);
}

HRESULT GLPBOUpload::Upload(const void* data, const PixelLayout* description) {
  uint32_t sourceBytes = 0;
  HRESULT hr = GLPictureCheck(description, &sourceBytes);
  if (FAILED(hr)) return hr;
  if (!data) return E_INVALIDARG;
  PixelLayout tight = *description;
  tight.rowPixels = tight.width;
  const auto bytes = static_cast<uint32_t>(VideoImageSize(&tight));
  hr = Init(bytes);
  if (FAILED(hr)) return hr;
  BindUnpack(true);
  if (description->rowPixels == 0 || description->rowPixels == description->width) {
    glBufferData(GL_PIXEL_UNPACK_BUFFER, bytes, data, GL_STREAM_DRAW);
  } else {
    // Orphan the storage the driver may still read, then copy the rows.
    glBufferData(GL_PIXEL_UNPACK_BUFFER, bytes, nullptr, GL_STREAM_DRAW);
    if (auto* mapped = static_cast<uint8_t*>(glMapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY))) {
      const auto fcc = static_cast<uint32_t>(description->fcc);
      const int64_t sourceStride = VideoRowBytes(fcc, description->rowPixels);
      const int64_t targetStride = VideoRowBytes(fcc, description->width);
      const size_t rowBytes = static_cast<size_t>(description->width) * BytesPerPixel(description->fcc);
      const int32_t rows = description->height < 0 ? -description->height : description->height;
      const auto* source = static_cast<const uint8_t*>(data);
      for (int32_t y = 0; y < rows; ++y) {
        std::memcpy(mapped + y * targetStride, source + y * sourceStride, rowBytes);
      }
      glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    }
  }
  BindUnpack(false);
  return S_OK;
}

HRESULT GLPBOUpload::UploadTex(const PixelLayout* description, const void* data, GLTexArray* textures) {
  HRESULT hr = GLPictureCheck(description, nullptr);
  if (FAILED(hr)) return hr;
  if (data) {
    hr = Upload(data, description);
    if (FAILED(hr)) return hr;
  }
  if (!textures) return S_OK;
  if (id == 0) return E_UNEXPECTED;
  BindUnpack(true);
  textures->Bind(true, GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, description->width);
  const int32_t rows = description->height < 0 ? -description->height : description->height;
  glTexImage2D(GL_TEXTURE_2D, 0, TransferComponents(description->fcc), description->width, rows, 0,
               TransferFormat(description->fcc), GL_UNSIGNED_BYTE, nullptr);
  if (textures->GetFilter() > GL_LINEAR) glGenerateMipmapEXT(GL_TEXTURE_2D);
  // Later uploads by other code must not inherit this picture's row length.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  textures->Bind(false, GL_TEXTURE0);
  BindUnpack(false);
  return S_OK;
}

// ---------------------------------------------------------------------------
// GLPBODownload
// ---------------------------------------------------------------------------

HRESULT GLPBODownload::Init(uint32_t newSize) {
  if (id != 0 && size == newSize) return S_FALSE;
  return Create(GL_PIXEL_PACK_BUFFER, newSize, nullptr, GL_STREAM_READ);
}

HRESULT GLPBODownload::Download(uint32_t bytes, void* destination) {
  if (id == 0) return E_UNEXPECTED;
  if (bytes != size || !destination) return E_INVALIDARG;
  BindPack(true);
  glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, bytes, destination);
  BindPack(false);
  return S_OK;
}

HRESULT GLPBODownload::DownloadTex(const PixelLayout* description, GLFBuffer* framebuffer, void* destination) {
  uint32_t bytes = 0;
  HRESULT hr = GLPictureCheck(description, &bytes);
  if (FAILED(hr)) return hr;
  if (framebuffer) {
    hr = CopyToPBO(*this, framebuffer, description);
    if (FAILED(hr)) return hr;
  }
  if (destination) return Download(bytes, destination);
  return S_OK;
}

HRESULT CopyToPBO(GLPBODownload& pbo, GLFBuffer* framebuffer, const PixelLayout* description) {
  if (!framebuffer || !description) return E_INVALIDARG;
  uint32_t bytes = 0;
  HRESULT hr = GLPictureCheck(description, &bytes);
  if (FAILED(hr)) return hr;
  if (!framebuffer->GetFramebuffer()) return E_INVALIDARG;
  hr = pbo.Init(bytes);
  if (FAILED(hr)) return hr;
  pbo.BindPack(true);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer->GetFramebuffer());
  glPixelStorei(GL_PACK_ROW_LENGTH, description->rowPixels);
  const int32_t rows = description->height < 0 ? -description->height : description->height;
  glReadPixels(0, 0, description->width, rows, TransferFormat(description->fcc), GL_UNSIGNED_BYTE, nullptr);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  pbo.BindPack(false);
  return S_OK;
}
