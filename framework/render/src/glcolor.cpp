// The colour functions of the GL programs over the engine's colour-matrix
// table.
#include "glcolor.h"

#include <typelib/types.h>

#include "video/colormatrix.h"

namespace caldre::render {

// The offsets and clamps are the studio-range codes over 255, as in the
// table's own kernels: neutral chroma (128) is grey, Y 16 black and Y 235
// white exactly.
const char kColourFunctions[] =
    "vec4 ConvertYUVtoRGB(vec4 yuv) {\n"
    "  yuv = clamp(yuv, vec4(16.0 / 255.0, 16.0 / 255.0, 16.0 / 255.0, 0.0),\n"
    "              vec4(235.0 / 255.0, 240.0 / 255.0, 240.0 / 255.0, 1.0));\n"
    "  vec3 c = yuv.rgb - vec3(16.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0);\n"
    "  vec3 rgb = vec3(dot(c, vec3(%.9f, %.9f, %.9f)), dot(c, vec3(%.9f, %.9f, %.9f)),\n"
    "                  dot(c, vec3(%.9f, %.9f, %.9f)));\n"
    "  return vec4(clamp(rgb, 0.0, 1.0), 1.0);\n"
    "}\n"
    "vec4 ConvertRGBtoYUV(vec4 rgb) {\n"
    "  vec3 yuv = vec3(dot(rgb.rgb, vec3(%.9f, %.9f, %.9f)), dot(rgb.rgb, vec3(%.9f, %.9f, %.9f)),\n"
    "                  dot(rgb.rgb, vec3(%.9f, %.9f, %.9f))) + vec3(16.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0);\n"
    "  yuv = clamp(yuv, vec3(16.0 / 255.0), vec3(235.0 / 255.0, 240.0 / 255.0, 240.0 / 255.0));\n"
    "  return vec4(yuv, rgb.a);\n"
    "}\n";

void ColourNumbers(uint32_t fcc, int32_t width, int32_t height, double numbers[kColourNumberCount]) {
  const video::MatrixCoefs& m = video::CoefsOf(video::ColourMatrixForSize(fcc == eKXCC_HDYC, width, height));
  const double values[kColourNumberCount] = {
      // R, G, B rows over (Y - 16, Cb - 128, Cr - 128)
      m.ky(), 0.0, m.rv(), m.ky(), m.gu(), m.gv(), m.ky(), m.bu(), 0.0,
      // Y, Cb, Cr rows over (R, G, B)
      m.yr(), m.yg(), m.yb(), m.ur(), m.ug(), m.ub(), m.vr(), m.vg(), m.vb()};
  for (int i = 0; i < kColourNumberCount; ++i) numbers[i] = values[i];
}

void LumaWeights(double weights[3]) {
  weights[0] = video::kBT601.kr;
  weights[1] = video::kBT601.kg();
  weights[2] = video::kBT601.kb;
}

}  // namespace caldre::render
