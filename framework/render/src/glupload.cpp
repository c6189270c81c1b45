// Frame upload.
#include "render/glupload.h"

#include <cstdlib>

#include "glcolor.h"
#include "runtime/mediaformat.h"
#include "runtime/synchro.h"


namespace {

constexpr int32_t kMaxSide = 16384;

enum class Kind { None, Yuv, Rgb, Argb };

Kind KindOf(uint32_t fcc) {
  switch (fcc) {
    case eKXCC_YUY2:
    case eKXCC_UYVY:
    case eKXCC_HDYC:
      return Kind::Yuv;
    case eKXCC_RGB24:
    case eKXCC_RGB32:
      return Kind::Rgb;
    case eKXCC_ARGB32:
      return Kind::Argb;
    default:
      return Kind::None;
  }
}

// 4:2:2 texels (BGRA as uploaded) to (Y, Cb, Cr) of the pixel at the
// texel's first or second position.
constexpr char kUnpackYUY2[] =
    "vec4 Unpack422(vec4 texel, bool bSubPixel) {\n"  // Y0 Cb Y1 Cr
    "  return vec4(bSubPixel ? texel.r : texel.b, texel.g, texel.a, 1.0);\n"
    "}\n";
constexpr char kUnpackUYVY[] =
    "vec4 Unpack422(vec4 texel, bool bSubPixel) {\n"  // Cb Y0 Cr Y1
    "  return vec4(bSubPixel ? texel.a : texel.g, texel.b, texel.r, 1.0);\n"
    "}\n";

// The main programs: the field step (none, plain interpolation or
// motion-adaptive), then the colour step. Formatted with the frame's width
// and absolute height. nField names the texture rows kept: 0 the even ones,
// 1 the odd ones.
constexpr char kMainHead[] =
    "uniform sampler2D tex;\n"
    "uniform sampler2D tex_prev;\n"
    "uniform int nField;\n"
    "uniform float flFrameDif;\n"
    "uniform float flFieldDif;\n"
    "vec4 ConvertYUVtoRGB(vec4 yuv);\n"
    "vec4 Unpack422(vec4 texel, bool bSubPixel);\n"
    "void main() {\n"
    "  const float fWidth = %.1f;\n"
    "  const float fHeight = %.1f;\n"
    "  vec2 uv = gl_TexCoord[0].xy;\n"
    "  vec4 texel = texture2D(tex, uv);\n";
constexpr char kFieldTest[] =
    "  float fPos = fract(uv.y * fHeight / 2.0);\n"
    "  vec2 dy = vec2(0.0, 1.0 / fHeight);\n"
    "  if ((nField == 0 && fPos >= 0.5) || (nField == 1 && fPos < 0.5)) {\n"
    "    vec4 up = texture2D(tex, uv - dy);\n"
    "    vec4 down = texture2D(tex, uv + dy);\n";
constexpr char kPlainField[] =
    "    texel = (up + down) * 0.5;\n"
    "  }\n";
constexpr char kMotionField[] =
    "    vec4 prev = texture2D(tex_prev, uv);\n"
    "    vec4 d = texel - prev;\n"
    "    bool still = flFrameDif > 0.0 && flFieldDif > 0.0 && dot(d, d) <= flFrameDif &&\n"
    "                 dot(up - texel, down - texel) <= flFieldDif;\n"
    "    if (!still) texel = (up + down) * 0.5;\n"
    "  }\n";
constexpr char kYuvTail[] =
    "  gl_FragColor = ConvertYUVtoRGB(Unpack422(texel, fract(uv.x * fWidth / 2.0) >= 0.5));\n"
    "}\n";
constexpr char kUnpremultiplyTail[] =
    "  if (texel.a > 0.0) texel.rgb /= texel.a;\n"
    "  gl_FragColor = texel;\n"
    "}\n";
constexpr char kPlainTail[] =
    "  gl_FragColor = texel;\n"
    "}\n";

double PictureAspect(const K_VID_PROPS& props) {
  if (props.nAspectY != 0) {
    const double a = static_cast<double>(props.nAspectX) / props.nAspectY;
    if (a != 0) return a;
  }
  return static_cast<double>(props.nWidth) / std::abs(props.nHeight);
}

}  // namespace

GLImageUpload::GLImageUpload() { InitializeCriticalSectionAndSpinCount(&lock_, 1024); }

GLImageUpload::~GLImageUpload() {
  Close();
  DeleteCriticalSection(&lock_);
}

HRESULT GLImageUpload::BuildProgram(const K_VID_PROPS& props, bool interlaced) {
  const auto fcc = static_cast<uint32_t>(props.fccType);
  const Kind kind = KindOf(fcc);
  const bool motion = interlaced && sensitivity_ > 0 && kind != Kind::Argb;
  std::string main = kMainHead;
  if (interlaced) main += std::string(kFieldTest) + (motion ? kMotionField : kPlainField);
  const double size[2] = {static_cast<double>(props.nWidth), static_cast<double>(std::abs(props.nHeight))};
  HRESULT hr = S_OK;
  if (kind == Kind::Yuv) {
    double numbers[caldre::render::kColourNumberCount];
    caldre::render::ColourNumbers(fcc, props.nWidth, props.nHeight, numbers);
    main += kYuvTail;
    hr = program_.AddShader(caldre::render::kColourFunctions, GL_FRAGMENT_SHADER, false, numbers,
                            caldre::render::kColourNumberCount);
    if (SUCCEEDED(hr)) hr = program_.AddShader(fcc == eKXCC_YUY2 ? kUnpackYUY2 : kUnpackUYVY, GL_FRAGMENT_SHADER, false);
  } else if (kind == Kind::Argb && premultiplied_) {
    main += kUnpremultiplyTail;
  } else if (interlaced) {
    main += kPlainTail;
  } else {
    return S_OK;  // progressive RGB: plain texturing
  }
  if (SUCCEEDED(hr)) hr = program_.AddShader(main.c_str(), GL_FRAGMENT_SHADER, true, size, 2);
  return FAILED(hr) ? E_UNEXPECTED : S_OK;
}

HRESULT GLImageUpload::InitUpload(const K_VID_PROPS& props, GLenum filter, double sensitivity,
                                  XMLParse::CoXMLNode* options, bool premultiplied) {
  const auto fcc = static_cast<uint32_t>(props.fccType);
  const Kind kind = KindOf(fcc);
  if (kind == Kind::None) return E_NOTIMPL;
  const int32_t w = props.nWidth;
  const int32_t h = std::abs(props.nHeight);
  if (w <= 0 || w > kMaxSide || h == 0 || h > kMaxSide || (kind == Kind::Yuv && (w & 1))) return E_INVALIDARG;
  const int32_t sourceWidth = kind == Kind::Yuv ? w / 2 : w;
  premultiplied = premultiplied && kind == Kind::Argb;
  if (outputs_[0].GetWidth() != w || outputs_[0].GetHeight() != h || props_.eInterlace != props.eInterlace ||
      props_.fccType != props.fccType || premultiplied_ != premultiplied) {
    Close();
  }
  const bool interlaced = VidPropsFieldOrderGet(&props) != 0;
  sensitivity_ = static_cast<float>(sensitivity);
  if (outputs_[0].IsValid()) {
    props_ = props;
    return S_FALSE;
  }
  premultiplied_ = premultiplied;
  const int32_t count = interlaced ? 3 : 2;
  HRESULT hr = S_OK;
  for (int32_t i = 0; i < count && SUCCEEDED(hr); ++i) hr = outputs_[i].Init(1, w, h, filter, GL_RGBA8, options);
  if (SUCCEEDED(hr)) hr = sources_.Init(2, sourceWidth, h, GL_NEAREST, GL_RGBA8, nullptr);
  if (SUCCEEDED(hr)) hr = BuildProgram(props, interlaced);
  if (FAILED(hr)) {
    // Nothing of a set-up that failed part-way stays (outputs, the source
    // textures, a program that did not build): the next frame sets up anew.
    Close();
    return hr;
  }
  {
    CritSecGuard guard(lock_);
    count_ = count;
  }
  props_ = props;
  return S_OK;
}

void GLImageUpload::DrawQuad(bool flip) {
  if (quadList_ && quadFlip_ != flip) {
    // The orientation belongs to the set-up: a frame whose height only
    // changed its sign gets its own quad.
    glDeleteLists(quadList_, 1);
    quadList_ = 0;
  }
  if (!quadList_) {
    const float top = flip ? 1.0f : 0.0f;
    const float bottom = flip ? 0.0f : 1.0f;
    quadList_ = glGenLists(1);
    glNewList(quadList_, GL_COMPILE);
    glBegin(GL_QUADS);
    glTexCoord2f(0, top);
    glVertex2f(-1, 1);
    glTexCoord2f(0, bottom);
    glVertex2f(-1, -1);
    glTexCoord2f(1, bottom);
    glVertex2f(1, -1);
    glTexCoord2f(1, top);
    glVertex2f(1, 1);
    glEnd();
    glEndList();
    quadFlip_ = flip;
  }
  glCallList(quadList_);
}

HRESULT GLImageUpload::PutImage(const K_VID_PROPS& props, const void* data, int64_t dataBytes, GLenum filter,
                                double sensitivity, bool premultiplied) {
  const auto fcc = static_cast<uint32_t>(props.fccType);
  const Kind kind = KindOf(fcc);
  if (kind == Kind::None) return E_NOTIMPL;
  const int32_t h = std::abs(props.nHeight);
  if (props.nWidth <= 0 || props.nWidth > kMaxSide || h == 0 || h > kMaxSide) return E_INVALIDARG;
  const bool flip = FccIsRGB(fcc, false) && props.nHeight > 0;
  const bool interlaced = VidPropsFieldOrderGet(&props) != 0;

  int32_t current;  // the source texture to draw
  bool withPrevious = false;
  if (data) {
    const int32_t minimum = VideoRowBytes(fcc, props.nWidth);
    const int32_t rowBytes = props.nRowBytes != 0 ? props.nRowBytes : minimum;
    if (rowBytes < minimum || rowBytes % 4 != 0 || dataBytes < static_cast<int64_t>(rowBytes) * h) return E_INVALIDARG;
    HRESULT hr = InitUpload(props, filter, sensitivity, nullptr, premultiplied);
    if (FAILED(hr)) return hr;
    // 4:2:2 travels as 4-byte texels, one per pixel pair.
    const int32_t rowPixels = RowPixelsFromRowBytes(fcc, rowBytes);
    const PixelLayout description = kind == Kind::Yuv
                                        ? PixelLayout{static_cast<INT32>(eKXCC_RGB32), props.nWidth / 2, props.nHeight, rowPixels / 2}
                                        : PixelLayout{static_cast<INT32>(fcc), props.nWidth, props.nHeight, rowPixels};
    current = uploads_ % 2;
    sources_.Select(current);
    hr = pbo_.UploadTex(&description, data, &sources_);
    if (FAILED(hr)) return hr;
    withPrevious = interlaced && sensitivity_ > 0 && uploads_ > 0;
  } else {
    // The last uploaded frame again (no previous frame to compare with).
    if (count_ <= 0 || uploads_ <= 0) return E_UNEXPECTED;
    current = (uploads_ - 1) % 2;
  }
  if (count_ <= 0) return E_UNEXPECTED;

  glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_VIEWPORT_BIT | GL_TEXTURE_BIT);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  glDisable(GL_ALPHA_TEST);
  const int32_t passes = interlaced ? 2 : 1;
  const bool field2First = VidPropsFieldOrderGet(&props) < 0;
  for (int32_t pass = 0; pass < passes; ++pass) {
    if (interlaced) {
      // The field shown in this pass (0 the top field, the picture's even
      // lines), as the parity of the texture rows it keeps: texture rows
      // are memory rows, and bottom-up rows count from the last line.
      const int32_t field = field2First ? 1 - pass : pass;
      const int32_t nField = flip ? (h - 1 + field) & 1 : field;
      program_.UniformSetInt("nField", &nField);
      const float frameDif = withPrevious ? sensitivity_ * frameDif_ : 0.0f;
      const float fieldDif = withPrevious ? sensitivity_ * fieldDif_ : 0.0f;
      program_.UniformSetFloat("flFrameDif", &frameDif);
      program_.UniformSetFloat("flFieldDif", &fieldDif);
      if (withPrevious) {
        const int32_t unit = 1;
        sources_.BindIndex((current + 1) % 2, true, GL_TEXTURE1);
        program_.UniformSetInt("tex_prev", &unit);
      }
    }
    sources_.BindIndex(current, true, GL_TEXTURE0);
    program_.Use(true);
    GLFBuffer& output = outputs_[nextOutput_ % count_];
    output.SetAspect(PictureAspect(props));
    output.BindBuffer(true, false);
    glColor4f(1, 1, 1, 1);
    DrawQuad(flip);
    output.BindBuffer(false, true);
    if (withPrevious) sources_.BindIndex((current + 1) % 2, false, GL_TEXTURE1);
    sources_.BindIndex(current, false, GL_TEXTURE0);
    program_.Use(false);
    CritSecGuard guard(lock_);
    ++nextOutput_;
  }
  glPopAttrib();
  if (data) ++uploads_;
  return S_OK;
}

GLFBuffer* GLImageUpload::GetOutput(int32_t channel, int32_t which) {
  (void)channel;
  CritSecGuard guard(lock_);
  const int32_t n = nextOutput_;
  const int32_t c = count_;
  if (c <= 0) return nullptr;
  if (which == -1 && n >= c) return &outputs_[n % c];
  if (which == 0 && n > 0) return &outputs_[(n + 1) % c];
  if (which > 0 && n > 0) return &outputs_[c == 3 ? (n + 2) % 3 : (n + 1) % c];
  return nullptr;
}

void GLImageUpload::Close() {
  for (GLFBuffer& output : outputs_) output.ReleaseGL();
  program_.Release();
  GlBufferDelete(pbo_);
  sources_.ReleaseGL();
  if (quadList_) glDeleteLists(quadList_, 1);
  quadList_ = 0;
  props_ = K_VID_PROPS{};
  premultiplied_ = false;
  uploads_ = 0;
  CritSecGuard guard(lock_);
  count_ = -1;
}
