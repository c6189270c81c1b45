// The test picture of the background pass ("debug.def_items" bit 1): a
// full-frame quad with red (bottom left), green (top left), yellow (top
// right) and blue (bottom right) corners, and a triangle (top red, right
// green, left blue) turned about the vertical axis by an angle that starts
// at 0 and grows by 3 degrees at every draw, one angle for the process.
#pragma once

namespace mix {

// Identity projection and model-view with depth test, lighting, culling
// and texturing off while it lives; everything restored after.
class FlatDrawScope {
 public:
  FlatDrawScope();
  ~FlatDrawScope();
  FlatDrawScope(const FlatDrawScope&) = delete;
  FlatDrawScope& operator=(const FlatDrawScope&) = delete;
};

// Draws it into the bound framebuffer (identity projection and model-view,
// restored afterwards); GL context current.
void TestPictureDraw();

}  // namespace mix
