// Internal: the colour conversions of the GL programs. The coefficients
// come from the engine's one colour-matrix table (framework/video); the
// program text holds placeholders that are filled with them when a program
// is built, so no coefficient is written twice.
#pragma once

#include <cstdint>

namespace caldre::render {

// ConvertYUVtoRGB(vec4 yuv) and ConvertRGBtoYUV(vec4 rgb) of studio-range
// YUV (8-bit codes over 255: Y 16..235, Cb and Cr 16..240 around 128) and
// full-range RGB, for GLProgram::AddShader with the numbers below.
extern const char kColourFunctions[];
constexpr int kColourNumberCount = 18;

// The numbers of kColourFunctions for the matrix of a YUV picture of that
// pixel format and size (the engine's rule: BT.709 for HDYC and for
// pictures wider than 1024 or taller than 576 lines, else BT.601).
void ColourNumbers(uint32_t fcc, int32_t width, int32_t height, double numbers[kColourNumberCount]);

// The luma weights (Kr, Kg, Kb) of BT.601 that the mask pass weighs mask
// colours with.
void LumaWeights(double weights[3]);

}  // namespace caldre::render
