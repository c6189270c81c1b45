// The three passes of one mix cycle around the scene's layer draws: a flat
// background layer, a perspective 3D layer seen through the scene's camera
// and a flat foreground layer. The draw loop hands in everything it owns
// (`ViewPassState`): the context, the output framebuffer, the settings read
// this cycle, the active scene and the layer draw.
#pragma once

#include <functional>

#include <render/glcontext.h>
#include <render/gltexture.h>
#include <scenes/element.h>

namespace draw {

// The composer settings the passes read at every cycle (defaults of the
// composer's settings table).
struct ViewSettings {
  bool drawBackground = true, draw3D = true, drawForeground = true;
  double viewAngle = 45, viewNear = 0.1, viewFar = 100;
  float lightDiffuse = 0.9f, lightSpecular = 0.1f, lightAmbient = 0.1f;
  bool previewShown = false;
};

// Draws one layer of the scene at the scene time: (layer, time, eye, view
// distance of the 3D pass or 0 for the flat passes). A negative result
// ends the passes.
using LayerDraw = std::function<HRESULT(KScenes::CoElement* layer, double time, int eye, double viewDistance)>;

struct ViewPassState {
  GLContextBase* context = nullptr;
  GLBufferBase* output = nullptr;  // the composer's output framebuffer
  ViewSettings settings;
  KScenes::CoElement* scene = nullptr;  // the active scene
  double time = 0;
  LayerDraw layerDraw;
  std::function<void()> overlay;  // the frame-rate overlay after the foreground, when enabled
};

// The passes of one cycle (eye: always 0 here). E_POINTER without context,
// output or scene; else the first negative layer result, or S_OK.
HRESULT ViewPassesDraw(ViewPassState& state, int64_t frame, int eye);

}  // namespace draw
