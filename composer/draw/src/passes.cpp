// The view passes of a mix cycle.
#include "draw/passes.h"

#include <cmath>

#include <proptree/nodepath.h>
#include <scenes/animation.h>

namespace draw {

namespace {

// The scene's child layer of the name, created empty when missing.
KScenes::ElementPtr LayerGet(KScenes::CoElement* scene, const OLECHAR* name) {
  KScenes::ElementPtr layer(XMLParse::NodeByPathGet(scene, name, nullptr, true));
  return layer && layer.Get() != scene ? layer : KScenes::ElementPtr();
}

}  // namespace

HRESULT ViewPassesDraw(ViewPassState& s, int64_t /*frame*/, int eye) {
  if (!s.context || !s.output || !s.scene) return E_POINTER;
  const ViewSettings& v = s.settings;
  if (FAILED(s.output->BindBuffer(true, false))) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  auto layer = [&](const OLECHAR* name, double viewDistance) {
    KScenes::ElementPtr l = LayerGet(s.scene, name);
    if (!l || !s.layerDraw) return S_OK;
    return s.layerDraw(l.Get(), s.time, eye, viewDistance);
  };
  if (v.drawBackground) {
    s.context->Setup2D(true);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    hr = layer(u"background", 0);
  }
  if (SUCCEEDED(hr) && v.draw3D) {
    s.context->Setup3D(v.viewAngle, v.viewNear, v.viewFar);
    s.context->SetLights(v.lightDiffuse, v.lightSpecular, v.lightAmbient);
    glDepthMask(GL_TRUE);
    glClearDepth(1);
    glClear(GL_DEPTH_BUFFER_BIT);
    KScenes::ElementPtr layer3D = LayerGet(s.scene, u"scene_3d");
    if (layer3D) {
      if (!XMLParse::NodeAttributeStringGet(layer3D.Get(), u"view_angle", u"").size())
        layer3D->AttributeSet(u"view_angle", -1, 45.0, true);
      // The layer's own perspective: its current angle, its stored planes.
      double angle = KScenes::ElementDoubleAt(layer3D.Get(), u"view_angle", 0, s.time);
      if (!std::isfinite(angle)) angle = v.viewAngle;
      const double zNear = XMLParse::NodeAttributeDoubleGet(layer3D.Get(), u"view_near", 0.1);
      const double zFar = XMLParse::NodeAttributeDoubleGet(layer3D.Get(), u"view_far", 100);
      s.context->Setup3D(angle, zNear, zFar);
      s.context->SetLights(v.lightDiffuse, v.lightSpecular, v.lightAmbient);
      if (s.layerDraw) hr = s.layerDraw(layer3D.Get(), s.time, eye, s.context->GetFocal());
    }
  }
  if (SUCCEEDED(hr) && v.drawForeground) {
    s.context->Setup2D(true);
    hr = layer(u"foreground", 0);
    if (SUCCEEDED(hr) && s.overlay) s.overlay();
  }
  s.context->Setup2D(false);
  s.output->BindBuffer(false, true);
  s.context->SetSwapInterval(v.previewShown);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace draw
