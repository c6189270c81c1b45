// The wipes of the transform library as plain kernels: premultiplied BGRA
// pictures A (outgoing) and B (incoming) drawn into an output at a
// progress p from 0 (exactly A) to 1 (exactly B), monotone in p; x and y
// run from 0 to 1 from the top left (pixel centres). The transforms of
// <dxtrans.h> and the runtime's GPU transition draw with them.
#pragma once

#include <cstdint>
#include <string_view>

#define DXTRANS_API __attribute__((visibility("default")))

namespace dxtrans {

enum class Wipe {
  Fade,
  Barn,
  Blinds,
  Inset,
  GradientWipe,
  RadialWipe,
  Slide,
  Stretch,
  Spiral,
  ZigZag,
  Pixelate,
  RandomBars,
  Strips,
};
inline constexpr int kWipeCount = 13;

// The parameters of every wipe (each uses its own), at their defaults.
struct WipeParams {
  double overlap = 1.0;        // fade: 0 ... 1
  bool motionIn = false;       // barn: "out" | "in"
  bool horizontal = false;     // barn, randombars: "vertical" | "horizontal" (randombars' default "horizontal")
  int bands = 10;              // blinds 1 ... 100 (10), slide 1 ... 100 (1)
  int direction = 0;           // blinds: 0 down, 1 up, 2 left, 3 right
  double gradientSize = 0.25;  // gradientwipe: 0 ... 1
  bool down = false;           // gradientwipe wipeStyle: 0 across, 1 down
  bool reverse = false;        // gradientwipe motion: "forward" | "reverse"
  int radialStyle = 0;         // radialwipe wipeStyle: 0 clock, 1 wedge, 2 radial
  int slideStyle = 0;          // slide: 0 hide, 1 push, 2 swap
  int stretchStyle = 0;        // stretch: 0 spin, 1 hide, 2 push
  int gridX = 16, gridY = 16;  // spiral, zigzag: 1 ... 100
  int maxSquare = 50;          // pixelate: 2 ... 50
  int strips = 0;              // strips motion: 0 rightdown, 1 rightup, 2 leftdown, 3 leftup
};

// The wipe of a name ("barn", any case); false for any other.
DXTRANS_API bool WipeFromName(std::u16string_view name, Wipe* out);
DXTRANS_API const char16_t* WipeName(Wipe wipe);
// The defaults of a wipe (bands and orientation differ between wipes).
DXTRANS_API WipeParams WipeDefaults(Wipe wipe);

// Sets a parameter from its text or number: values clamped to their range,
// unknown words giving the default; false for a name the wipe has not.
DXTRANS_API bool WipeParamSet(Wipe wipe, WipeParams* params, std::u16string_view name, std::u16string_view text);
DXTRANS_API bool WipeParamSetNumber(Wipe wipe, WipeParams* params, std::u16string_view name, double value);
// Sets every "name=value" pair of a list (blanks or commas between pairs,
// values optionally quoted); unknown names are skipped.
DXTRANS_API void WipeParamsParse(Wipe wipe, WipeParams* params, std::u16string_view list);

// Draws the wipe: pictures of width x height BGRA pixels, rows `stride`
// bytes apart (the output may be A's or B's memory only for the fade and
// the wipes that take each output pixel from the same place in A or B:
// not for slide, stretch and pixelate).
DXTRANS_API void WipeDraw(Wipe wipe, const WipeParams& params, const uint8_t* a, int aStride, const uint8_t* b, int bStride,
              uint8_t* out, int outStride, int width, int height, double progress);

}  // namespace dxtrans
