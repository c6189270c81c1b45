// The picture steps of the capture pump on the CPU, with the arithmetic of
// the drawing steps they stand in for: crop the captured picture to the
// view, draw overlays into it with premultiplied blending, and compose the
// output picture at the output size over the background colour. Rectangles
// are in the captured window's pixels; (0, 0) is its top left corner.
//
// Colours are 32-bit values whose bytes 0, 1, 2, 3 are red, green, blue and
// the fourth component (alpha for overlays; for the background the weight of
// the picture: the background shows as rgb x (1 - a)).
//
// The output is B, G, R, A; packing it as 4:2:2 (HDYC, BT.709) is the video
// conversion's (framework/video), one floor up.
#pragma once

#include <windows.h>

#include <string_view>

#include "capture/image.h"
#include "ipp/image.h"

namespace caldre::capture {

// Samplers: "point" -> nearest, "linear" -> bilinear, "anisotropic" -> box
// (area average; bilinear where the picture is enlarged), anything else
// nearest. Names compared without regard to case.
enum class Sampler { Point, Linear, Box };
Sampler SamplerFromName(std::string_view name);

// The area picture gets the current rectangle's size; the overlap of the
// current and the source rectangles is copied from the source picture into
// it. False when they do not overlap (current.right <= source.left,
// current.left >= source.right, current.bottom < source.top or current.top >=
// source.bottom): the area then keeps its earlier content.
bool CropToView(const Image& source, const RECT& sourceRect, const RECT& current, Image* area);

// Draws `overlay` stretched onto `dest` (window pixels) of the target, whose
// pixels are the current rectangle's: premultiplied blending (result = src +
// dst x (1 - src.a), colour and alpha). Colour 0 draws the overlay's own
// pixels; another colour tints it: m = the overlay's red, rgb = m x colour,
// alpha = m x (1 - colour.a). S_FALSE (nothing drawn) when dest lies wholly
// outside the current rectangle (touching counts as inside), E_INVALIDARG for
// empty pictures.
HRESULT DrawOverlay(Image* target, const RECT& current, const Image& overlay, const RECT& dest, uint32_t colour,
                    Sampler sampler);

// Composes the output picture (width x height) from the area picture (the
// current rectangle's pixels): output pixel centres that fall inside the
// source rectangle (`screen`, relative to the current rectangle) take the
// area's sample there with its alpha; the others take the background,
// rgb x (1 - a), with alpha 0. The resize tables are kept for the next call
// of the same geometry.
// True when composing would only copy: the view is the whole source and the
// output has its size (no band, no scaling). The pump then packs the area
// picture as it stands and saves a pass over the frame.
bool ComposeIsCopy(const RECT& current, const RECT& screen, int width, int height);

class Composer {
 public:
  HRESULT Compose(const Image& area, const RECT& current, const RECT& screen, uint32_t background, Sampler sampler,
                  int width, int height, Image* out);

 private:
  ipp::ResizeSpec spec_;
  bool haveSpec_ = false;
};

}  // namespace caldre::capture
