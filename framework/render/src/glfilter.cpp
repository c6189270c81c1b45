// The mask, blur and pixelate passes of the filter buffers.
#include "render/glfilter.h"

#include <algorithm>
#include <cmath>

#include "glcolor.h"


namespace {

constexpr char kMaskProgram[] =
    "uniform sampler2D tex;\n"
    "uniform sampler2D mask;\n"
    "uniform float sx;\n"
    "uniform float sy;\n"
    "uniform float sh;\n"
    "uniform float sw;\n"
    "uniform float flMaskBrightness;\n"
    "uniform float flMaskContrast;\n"
    "void main() {\n"
    "  const vec4 weights = vec4(%.9f, %.9f, %.9f, 0.0);\n"
    "  vec2 uv = gl_TexCoord[0].xy;\n"
    "  vec4 src = texture2D(tex, vec2(sx + uv.x * sw, sy + uv.y * sh));\n"
    "  vec4 m = texture2D(mask, uv);\n"
    "  if (flMaskContrast != 1.0 || flMaskBrightness != 1.0) {\n"
    "    m.rgb = clamp(m.rgb + (flMaskBrightness - 1.0), 0.0, 1.0);\n"
    "    m.rgb = 0.5 + (m.rgb - 0.5) * flMaskContrast;\n"
    "  }\n"
    "  src.a *= dot(m, weights);\n"
    "  gl_FragColor = src;\n"
    "}\n";

// The Gaussian blur: 3 x 3 texels one texel apart, weights 4 (centre),
// 2 (edges), 1 (corners), over 16.
constexpr char kGaussFilter[] =
    "uniform sampler2D tex;\n"
    "uniform float fWidth;\n"
    "uniform float fHeight;\n"
    "vec4 Filter(vec2 uv) {\n"
    "  vec2 dx = vec2(1.0 / fWidth, 0.0);\n"
    "  vec2 dy = vec2(0.0, 1.0 / fHeight);\n"
    "  vec4 sum = 4.0 * texture2D(tex, uv);\n"
    "  sum += 2.0 * (texture2D(tex, uv - dx) + texture2D(tex, uv + dx) + texture2D(tex, uv - dy) +\n"
    "                texture2D(tex, uv + dy));\n"
    "  sum += texture2D(tex, uv - dx - dy) + texture2D(tex, uv + dx - dy) + texture2D(tex, uv - dx + dy) +\n"
    "         texture2D(tex, uv + dx + dy);\n"
    "  return sum / 16.0;\n"
    "}\n";
constexpr char kGaussMain[] =
    "vec4 Filter(vec2 uv);\n"
    "void main() { gl_FragColor = Filter(gl_TexCoord[0].xy); }\n";
constexpr char kGauss8Main[] =
    "vec4 Filter(vec2 uv);\n"
    "void main() {\n"
    "  float v = Filter(gl_TexCoord[0].xy).r;\n"
    "  gl_FragColor = vec4(v, v, v, 1.0);\n"
    "}\n";

bool SingleChannel(GLenum format) { return format == GL_LUMINANCE || format == GL_LUMINANCE8; }

// The whole of `source` drawn over `target` with the program (may be
// null), opaque, into a cleared target; the target finished when unbound.
void DrawFrom(GLFBuffer& target, GLTexArray& source, GLProgram* program) {
  if (FAILED(target.BindBuffer(true, true))) return;
  if (program) program->Use(true);
  source.Draw(false, nullptr, -1, nullptr, nullptr);
  if (program) program->Use(false);
  target.BindBuffer(false, true);
}

// Identity matrices and no lighting, depth, culling or clipping around a
// pass; the caller's state comes back after it.
class PassState {
 public:
  PassState() {
    for (GLenum mode : {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE}) {
      glMatrixMode(mode);
      glPushMatrix();
      glLoadIdentity();
    }
    glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    for (int plane = 0; plane < 6; ++plane) glDisable(GL_CLIP_PLANE0 + plane);
  }
  ~PassState() {
    glPopAttrib();
    for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
      glMatrixMode(mode);
      glPopMatrix();
    }
  }
  PassState(const PassState&) = delete;
  PassState& operator=(const PassState&) = delete;
};

// A work size: the source's divided by the divisor, truncated (at least 1).
int32_t Reduced(int32_t size, double divisor) {
  const double v = static_cast<double>(size) / divisor;
  return v < 1.0 ? 1 : v > 16384.0 ? 16384 : static_cast<int32_t>(v);
}

}  // namespace

GLFBuffer* GLFilterBuffers::OutputFor(GLFBuffer& source, bool inPlace) {
  if (inPlace) return &source;
  GLFBuffer& out = workBuffers_[1];
  if (FAILED(out.Init(1, source.GetWidth(), source.GetHeight(), GL_LINEAR, source.GetFormat(), nullptr)))
    return nullptr;
  return &out;
}

bool GLFilterBuffers::GaussProgramFor(GLFBuffer& source) {
  const std::string name = SingleChannel(source.GetFormat()) ? "gauss8" : "gauss";
  if (blurProgramName_ != name || !blurProgram_.IsBuilt()) {
    blurProgram_.Release();
    blurProgramName_.clear();
    if (FAILED(blurProgram_.AddShader(kGaussFilter, GL_FRAGMENT_SHADER, false)) ||
        FAILED(blurProgram_.AddShader(name == "gauss8" ? kGauss8Main : kGaussMain, GL_FRAGMENT_SHADER, true))) {
      blurProgram_.Release();
      return false;
    }
    blurProgramName_ = name;
  }
  const float width = static_cast<float>(source.GetWidth()), height = static_cast<float>(source.GetHeight());
  const int32_t unit = 0;
  blurProgram_.UniformSetInt("tex", &unit);
  blurProgram_.UniformSetFloat("fWidth", &width);
  blurProgram_.UniformSetFloat("fHeight", &height);
  return true;
}

GLFBuffer* GLFilterBuffers::Blur(GLFBuffer& source, bool inPlace, int32_t passes, double scale) {
  GLFBuffer* output = OutputFor(source, inPlace);
  if (!output) return nullptr;
  PassState state;
  GLProgram* program = nullptr;
  if (!(scale > 0)) {  // NaN too: the Gaussian
    if (GaussProgramFor(source)) program = &blurProgram_;
    scale = 1;
  }
  const double s = std::max(scale, 0.0001);
  GLFBuffer& work = workBuffers_[0];
  if (FAILED(work.Init(1, Reduced(source.GetWidth(), s), Reduced(source.GetHeight(), s), GL_LINEAR, GL_RGBA8, nullptr)))
    return output;
  GLFBuffer* from = &source;
  for (int32_t pass = 0; pass < passes; ++pass) {
    DrawFrom(work, *from, program);
    DrawFrom(*output, work, program);
    from = output;
  }
  return output;
}

GLFBuffer* GLFilterBuffers::Pixelate(GLFBuffer& source, bool inPlace, double factor) {
  GLFBuffer* output = OutputFor(source, inPlace);
  if (!output) return nullptr;
  PassState state;
  const double f = std::max(std::isfinite(factor) ? factor : 1.0, 0.0001);
  GLFBuffer& work = workBuffers_[0];
  if (FAILED(
          work.Init(1, Reduced(source.GetWidth(), f), Reduced(source.GetHeight(), f), GL_NEAREST, GL_RGBA8, nullptr)))
    return output;
  DrawFrom(work, source, nullptr);
  DrawFrom(*output, work, nullptr);
  return output;
}

GLTexArray* GLFilterBuffers::ApplyMask(GLTexArray& source, GLTexArray* mask, const FloatRect& rect, double brightness,
                                       double contrast) {
  if (!mask || mask->GetTexture() == 0) return &source;
  GLFBuffer& work = workBuffers_[0];
  if (FAILED(work.InitLike(source))) return nullptr;
  for (GLenum mode : {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE}) {
    glMatrixMode(mode);
    glPushMatrix();
    glLoadIdentity();
  }
  glPushAttrib(GL_ENABLE_BIT);
  glDisable(GL_LIGHTING);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  for (int plane = 0; plane < 6; ++plane) glDisable(GL_CLIP_PLANE0 + plane);
  work.BindBuffer(true, false);
  DrawMask(source, *mask, rect, brightness, contrast);
  work.BindBuffer(false, true);
  glPopAttrib();
  for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glPopMatrix();
  }
  return &work;
}

void GLFilterBuffers::DrawMask(GLTexArray& source, GLTexArray& mask, const FloatRect& rect, double brightness,
                               double contrast) {
  if (!maskProgram_.IsBuilt()) {
    double weights[3];
    caldre::render::LumaWeights(weights);
    maskProgram_.AddShader(kMaskProgram, GL_FRAGMENT_SHADER, true, weights, 3);
  }
  mask.Bind(true, GL_TEXTURE1);
  const int32_t maskUnit = 1;
  const float values[6] = {static_cast<float>(brightness), static_cast<float>(contrast), rect.left, rect.top,
                           rect.right - rect.left, rect.bottom - rect.top};
  maskProgram_.UniformSetInt("mask", &maskUnit);
  maskProgram_.UniformSetFloat("flMaskBrightness", &values[0]);
  maskProgram_.UniformSetFloat("flMaskContrast", &values[1]);
  maskProgram_.UniformSetFloat("sx", &values[2]);
  maskProgram_.UniformSetFloat("sy", &values[3]);
  maskProgram_.UniformSetFloat("sw", &values[4]);
  maskProgram_.UniformSetFloat("sh", &values[5]);
  maskProgram_.Use(true);
  glActiveTexture(GL_TEXTURE0);
  source.Draw(false, nullptr, -1, nullptr, nullptr);
  maskProgram_.Use(false);
  mask.Bind(false, GL_TEXTURE1);
  glActiveTexture(GL_TEXTURE0);
}

void GLFilterBuffers::Release() {
  blurProgram_.Release();
  blurProgramName_.clear();
  maskProgram_.Release();
  for (GLFBuffer& buffer : workBuffers_) buffer.ReleaseGL();
}
