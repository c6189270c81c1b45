// The mask pass of the filter buffers.
#include "render/glfilter.h"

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

}  // namespace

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
