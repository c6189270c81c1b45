// Frame download.
#include "render/gldownload.h"

#include <cstdlib>
#include <string>

#include "glcolor.h"
#include "runtime/mediaformat.h"


namespace {

constexpr int32_t kMaxSide = 16384;

bool IsYuvOutput(uint32_t fcc) {
  return fcc == eKXCC_UYVY || fcc == eKXCC_HDYC || fcc == eKXCC_YUY2 || fcc == eKXCC_YVYU;
}
bool IsRgbOutput(uint32_t fcc) { return fcc == eKXCC_RGB24 || fcc == eKXCC_RGB32 || fcc == eKXCC_ARGB32; }

// The picture's texel for the fragment's own line: the fragment's
// framebuffer row is the frame's memory row; top-down frames (nFlip 0) hold
// the picture's top line first, and the source texture holds it last.
constexpr char kHead[] =
    "uniform sampler2D rgbsrc;\n"
    "uniform float fSmooth;\n"
    "uniform float fHeight;\n"
    "uniform float fWidth;\n"
    "uniform int nFlip;\n"
    "vec4 ConvertRGBtoYUV(vec4 rgb);\n"
    "vec4 Fetch(vec2 uv) {\n"
    "  vec4 c = texture2D(rgbsrc, uv);\n"
    "  if (fSmooth > 0.0) {\n"
    "    vec2 dy = vec2(0.0, 1.0 / fHeight);\n"
    "    c = c * (1.0 - fSmooth * 0.5) + (texture2D(rgbsrc, uv - dy) + texture2D(rgbsrc, uv + dy)) * (0.25 * fSmooth);\n"
    "  }\n"
    "  return c;\n"
    "}\n"
    "void main() {\n"
    "  float row = floor(gl_FragCoord.y) + 0.5;\n"
    "  float v = nFlip != 0 ? row / fHeight : 1.0 - row / fHeight;\n";
// A texel of a pixel pair: Y1 of the first pixel, Y2 of the second, Cb and
// Cr of their mean, packed in the format's byte order (the texel's B, G, R,
// A are bytes 0 to 3 in memory).
constexpr char kYuvBody[] =
    "  float x1 = (floor(gl_FragCoord.x) * 2.0 + 0.5) / fWidth;\n"
    "  vec4 rgb1 = Fetch(vec2(x1, v));\n"
    "  vec4 rgb2 = Fetch(vec2(x1 + 1.0 / fWidth, v));\n"
    "  float y1 = ConvertRGBtoYUV(rgb1).r;\n"
    "  float y2 = ConvertRGBtoYUV(rgb2).r;\n"
    "  vec4 c = ConvertRGBtoYUV((rgb1 + rgb2) * 0.5);\n";
constexpr char kPackUYVY[] = "  gl_FragColor = vec4(c.b, y1, c.g, y2);\n}\n";  // Cb Y0 Cr Y1
constexpr char kPackYUY2[] = "  gl_FragColor = vec4(y2, c.g, y1, c.b);\n}\n";  // Y0 Cb Y1 Cr
constexpr char kPackYVYU[] = "  gl_FragColor = vec4(y2, c.b, y1, c.g);\n}\n";  // Y0 Cr Y1 Cb
constexpr char kRgbBody[] =
    "  gl_FragColor = Fetch(vec2((floor(gl_FragCoord.x) + 0.5) / fWidth, v));\n"
    "}\n";

}  // namespace

GLImageDownload::GLImageDownload() { Close(); }

GLImageDownload::~GLImageDownload() { Close(); }

void GLImageDownload::Close() {
  if (sampler_) glDeleteSamplers(1, &sampler_);
  sampler_ = 0;
  GlBufferDelete(pbo_);
  target_.ReleaseGL();
  program_.Release();
  programFcc_ = 0;
  programWidth_ = programHeight_ = 0;
  reads_ = 0;
  pboProps_ = K_VID_PROPS{};
  lastProps_ = K_VID_PROPS{};
  description_ = PixelLayout{};
}

void GLImageDownload::DrawFieldMask() {
  // Stencil 1 on exactly the even framebuffer rows (memory rows 0, 2, 4 ...),
  // one scissored clear per row: no rasterisation rule can miss a row.
  target_.BindBuffer(true, true);
  glPushAttrib(GL_ENABLE_BIT | GL_SCISSOR_BIT | GL_STENCIL_BUFFER_BIT);
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glClearStencil(1);
  glEnable(GL_SCISSOR_TEST);
  for (int32_t row = 0; row < target_.GetHeight(); row += 2) {
    glScissor(0, row, target_.GetWidth(), 1);
    glClear(GL_STENCIL_BUFFER_BIT);
  }
  glClearStencil(0);
  glPopAttrib();
  glFlush();
  target_.BindBuffer(false, false);
}

HRESULT GLImageDownload::BuildProgram(uint32_t fcc, int32_t width, int32_t height, bool yuv) {
  program_.Release();
  programFcc_ = 0;
  // The RGB program converts nothing: its declaration of the conversion is
  // never called and needs no definition.
  std::string main = std::string(kHead) + (yuv ? kYuvBody : kRgbBody);
  HRESULT hr = S_OK;
  if (yuv) {
    main += fcc == eKXCC_YUY2 ? kPackYUY2 : fcc == eKXCC_YVYU ? kPackYVYU : kPackUYVY;
    double numbers[caldre::render::kColourNumberCount];
    caldre::render::ColourNumbers(fcc, width, height, numbers);
    hr = program_.AddShader(caldre::render::kColourFunctions, GL_FRAGMENT_SHADER, false, numbers,
                            caldre::render::kColourNumberCount);
  }
  if (SUCCEEDED(hr)) hr = program_.AddShader(main.c_str(), GL_FRAGMENT_SHADER, true);
  if (FAILED(hr)) {
    program_.Release();
    return E_UNEXPECTED;
  }
  programFcc_ = fcc;
  programWidth_ = width;
  programHeight_ = height;
  return S_OK;
}

HRESULT GLImageDownload::CopyFromGLMemory(GLTexArray* source, GLTexArray* second, const K_VID_PROPS* output,
                                          int32_t field, double reserved, const K_VID_PROPS* remember) {
  (void)second;
  (void)reserved;
  if (!source || !output) return E_INVALIDARG;
  const auto fcc = static_cast<uint32_t>(output->fccType);
  const bool yuv = IsYuvOutput(fcc);
  if (!yuv && !IsRgbOutput(fcc)) return E_NOTIMPL;
  const int32_t w = output->nWidth;
  const int32_t h = std::abs(output->nHeight);
  if (w <= 0 || w > kMaxSide || h == 0 || h > kMaxSide || (yuv && (w & 1))) return E_INVALIDARG;
  const int32_t minimum = VideoRowBytes(fcc, w);
  const int32_t rowBytes = output->nRowBytes != 0 ? output->nRowBytes : minimum;
  if (rowBytes < minimum || rowBytes % 4 != 0) return E_INVALIDARG;
  const int32_t rowPixels = RowPixelsFromRowBytes(fcc, rowBytes);
  const PixelLayout description = yuv ? PixelLayout{static_cast<INT32>(eKXCC_RGB32), w / 2, output->nHeight, rowPixels / 2}
                                      : PixelLayout{static_cast<INT32>(fcc), w, output->nHeight, rowPixels};

  if (target_.GetWidth() != description.width || target_.GetHeight() != h) {
    Close();
    const HRESULT hr = target_.Init(1, description.width, h, GL_NEAREST, GL_RGBA8, nullptr);
    if (FAILED(hr)) return hr;
    DrawFieldMask();
  }
  description_ = description;

  const float smooth = field >= 0 ? 0.75f : 0.0f;
  const bool needProgram = yuv || field >= 0;
  if (needProgram && (!program_.IsBuilt() || programFcc_ != fcc || programWidth_ != w || programHeight_ != h)) {
    const HRESULT hr = BuildProgram(fcc, w, h, yuv);
    if (FAILED(hr)) return hr;
  } else if (!needProgram) {
    program_.Release();
    programFcc_ = 0;
  }
  const bool flip = FccIsRGB(fcc, false) && output->nHeight > 0;  // bottom-up memory
  if (needProgram) {
    const float width = static_cast<float>(w);
    const float height = static_cast<float>(h);
    const int32_t flipValue = flip ? 1 : 0;
    program_.UniformSetFloat("fSmooth", &smooth);
    program_.UniformSetFloat("fWidth", &width);
    program_.UniformSetFloat("fHeight", &height);
    program_.UniformSetInt("nFlip", &flipValue);
    if (!program_.Use(true)) return E_UNEXPECTED;
  }

  target_.BindBuffer(true, false);
  glPushAttrib(GL_ENABLE_BIT | GL_STENCIL_BUFFER_BIT | GL_CURRENT_BIT);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  if (field < 0) {
    glDisable(GL_STENCIL_TEST);
  } else {
    // The framebuffer rows of the field's lines: rows are memory rows, and
    // bottom-up memory counts lines from the last one.
    const int32_t rowParity = flip ? (h - 1 + (field & 1)) & 1 : field & 1;
    glEnable(GL_STENCIL_TEST);
    glStencilMask(0);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilFunc(rowParity == 0 ? GL_EQUAL : GL_NOTEQUAL, 1, 1);
  }
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // A source of the frame's size is read at its texel centres: nearest
  // sampling gives the same colours as its own (often linear) filter at a
  // fraction of the cost, and clamping to the edge keeps the smoothing of
  // the first and last lines within the picture.
  const bool sameSize = source->GetWidth() == w && source->GetHeight() == h;
  if (sameSize && GLEW_ARB_sampler_objects) {
    if (!sampler_) {
      glGenSamplers(1, &sampler_);
      glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindSampler(0, sampler_);
  }
  // The program addresses the source itself; without one the quad's
  // texture coordinates do (flipped for top-down memory, whose first row is
  // read back first).
  source->Draw(!flip, nullptr, -1, nullptr, nullptr);
  if (sameSize && sampler_) glBindSampler(0, 0);
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopAttrib();
  target_.BindBuffer(false, false);
  if (needProgram) program_.Use(false);
  lastProps_ = remember ? *remember : K_VID_PROPS{};
  return S_OK;
}

HRESULT GLImageDownload::Read(void* destination, int64_t bytes) {
  if (!target_.GetFramebuffer() || description_.width == 0) return E_UNEXPECTED;
  const int64_t size = VideoImageSize(&description_);
  if (destination && bytes < size) return E_INVALIDARG;
  HRESULT hr = pbo_.DownloadTex(&description_, &target_, nullptr);
  if (FAILED(hr)) return hr;
  ++reads_;
  pboProps_ = lastProps_;
  if (destination) hr = pbo_.Download(static_cast<uint32_t>(size), destination);
  return hr;
}

HRESULT GLImageDownload::CopyBuffered(void* destination, int64_t bytes, K_VID_PROPS* propsOut) {
  if (!destination) return E_INVALIDARG;
  if (reads_ <= 0 || pbo_.id == 0) return S_FALSE;
  if (bytes < pbo_.size) return E_INVALIDARG;
  const HRESULT hr = pbo_.Download(pbo_.size, destination);
  if (SUCCEEDED(hr) && propsOut) *propsOut = pboProps_;
  return hr;
}

HRESULT GLImageDownload::ReadBackBeforeDraw(int32_t steps, void* destination, int64_t bytes, K_VID_PROPS* propsOut) {
  if (steps <= 0) return S_FALSE;
  HRESULT delivered = S_FALSE;
  if (destination) {
    delivered = CopyBuffered(destination, bytes, propsOut);
    if (FAILED(delivered)) return delivered;
  }
  if (steps >= 2 && target_.GetFramebuffer()) {
    const HRESULT hr = Read(nullptr, 0);
    if (FAILED(hr)) return hr;
  }
  return delivered;
}

HRESULT GLImageDownload::ReadBackAfterDraw(int32_t steps, void* destination, int64_t bytes, K_VID_PROPS* propsOut) {
  if (steps >= 2) return S_FALSE;
  if (steps == 1) {
    const HRESULT hr = Read(nullptr, 0);
    return FAILED(hr) ? hr : S_FALSE;
  }
  if (!destination) return E_INVALIDARG;
  const HRESULT hr = Read(destination, bytes);
  if (SUCCEEDED(hr) && propsOut) *propsOut = pboProps_;
  return hr;
}
