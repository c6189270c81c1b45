// The 3D layer's camera.
#include "draw/camera.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>
#include <scenes/animation.h>
#include <win32/text.h>

namespace draw {

namespace {

constexpr double kDegrees = M_PI / 180;

void Multiply(const double a[16], const double b[16], double out[16]) {
  double r[16];
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  }
  std::copy(r, r + 16, out);
}

void Identity(double m[16]) {
  std::fill(m, m + 16, 0.0);
  m[0] = m[5] = m[10] = m[15] = 1;
}

// The look-at transformation from eye e towards centre c with up u (the
// transformation gluLookAt multiplies in).
void LookAt(const double e[3], const double c[3], const double u[3], double m[16]) {
  double f[3] = {c[0] - e[0], c[1] - e[1], c[2] - e[2]};
  auto normalise = [](double v[3]) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (n > 0) v[0] /= n, v[1] /= n, v[2] /= n;
  };
  normalise(f);
  double s[3] = {f[1] * u[2] - f[2] * u[1], f[2] * u[0] - f[0] * u[2], f[0] * u[1] - f[1] * u[0]};
  normalise(s);
  const double v[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
  Identity(m);
  for (int i = 0; i < 3; ++i) {
    m[i * 4 + 0] = s[i];
    m[i * 4 + 1] = v[i];
    m[i * 4 + 2] = -f[i];
  }
  double t[16];
  Identity(t);
  t[12] = -e[0], t[13] = -e[1], t[14] = -e[2];
  Multiply(m, t, m);
}

}  // namespace

CameraValues CameraValuesAt(KScenes::CoElement* camera, double t) {
  CameraValues c;
  if (!camera) return c;
  auto at = [&](const OLECHAR* name, double defaultValue, double wrap) {
    const double v = KScenes::ElementDoubleAt(camera, name, defaultValue, t, wrap);
    return std::isfinite(v) ? v : defaultValue;
  };
  c.cx = at(u"cx", 0, -2);
  c.cy = at(u"cy", 0, -2);
  c.cz = at(u"cz", 0, -2);
  c.distance = at(u"distance", 0, 0);
  c.vert = at(u"vert", 0, 360);
  c.horz = at(u"horz", 0, 360);
  c.rotate = at(u"rotate", 0, 360);
  c.zoom = at(u"zoom", 1, 0);
  c.focus = at(u"focus_distance", 10, -2);
  return c;
}

double ViewDistance(double fovDegrees) {
  const double a = std::max(fovDegrees, 0.01);
  return 1 / std::tan(a * kDegrees / 2);
}

void CameraMatrix(const CameraValues& c, double V, double aspect, double out[16]) {
  const double T[3] = {c.cx * 2 * aspect, c.cy * 2, -c.cz - V};
  const double eyeDistance = c.distance + std::fabs(T[2]);
  const double v = c.vert * kDegrees, h = c.horz * kDegrees;
  const double u[3] = {std::cos(v) * std::sin(h), std::sin(v), std::cos(v) * std::cos(h)};
  const double E[3] = {T[0] + eyeDistance * u[0], T[1] + eyeDistance * u[1], T[2] + eyeDistance * u[2]};
  const double C[3] = {T[0] - c.focus * u[0], T[1] - c.focus * u[1], T[2] - c.focus * u[2]};
  const double up[3] = {-std::sin(v) * std::sin(h), std::cos(v), -std::sin(v) * std::cos(h)};
  double m[16];
  Identity(m);
  const double r = c.rotate * kDegrees;
  m[0] = std::cos(r), m[1] = std::sin(r), m[4] = -std::sin(r), m[5] = std::cos(r);
  if (c.zoom > 0) {
    double z[16];
    Identity(z);
    z[0] = z[5] = c.zoom;
    Multiply(m, z, m);
  }
  double look[16];
  LookAt(E, C, up, look);
  Multiply(m, look, out);
}

void CameraApply(double t, KScenes::CoElement* camera, double viewDistance, double aspect) {
  if (!camera) return;
  double m[16];
  CameraMatrix(CameraValuesAt(camera, t), viewDistance, aspect, m);
  glMultMatrixd(m);
}

namespace {

// The type is `kind` or begins with "<kind>." (any case).
bool TypeOf(KScenes::CoElement* element, const OLECHAR* kind) {
  if (!element || element->IsText()) return false;
  const std::u16string type = element->TypeGet();
  const size_t n = std::char_traits<char16_t>::length(kind);
  if (type.size() < n || _wcsnicmp(type.c_str(), kind, n) != 0) return false;
  return type.size() == n || type[n] == u'.';
}

KScenes::ElementPtr ElementAt(KScenes::CoElement* scene, const std::u16string& path) {
  if (path.empty()) return {};
  KScenes::ElementPtr found(XMLParse::NodeByPathGet(scene, path.c_str(), nullptr, false));
  return found && found.Get() != scene ? found : KScenes::ElementPtr();
}

}  // namespace

bool ElementIsView(KScenes::CoElement* element) { return TypeOf(element, u"view"); }

HRESULT ViewApply(KScenes::CoElement* view, KScenes::CoElement* scene, const OLECHAR* parameters, double time) {
  if (!ElementIsView(view)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  if (!scene) return E_POINTER;
  for (int i = 0; i < view->NodeChildCountGet(); ++i) {
    KScenes::ElementPtr child(view->NodeChildAt(i));
    if (!child || child->IsText()) continue;
    const std::u16string path = TypeOf(child.Get(), u"camera")
                                    ? std::u16string(u"scene_3d::camera")
                                    : XMLParse::NodeAttributeStringGet(child.Get(), u"target_id", u"");
    KScenes::ElementPtr target = ElementAt(scene, path);
    if (!target) continue;
    const bool hadTarget = child->AttributeRemove(u"target_id");
    KScenes::ElementChangeApply(target.Get(), child.Get(), time, 0);
    if (hadTarget) child->AttributeSet(u"target_id", -1, path.c_str(), true);
  }
  if (!parameters || !*parameters) return S_OK;
  XMLParse::XMLNodePtr temp(u"temp", nullptr, nullptr);
  XMLParse::NodeAttributesParse(temp.Get(), parameters, nullptr, false, eKUT_Update, false);
  std::vector<XMLParse::CoXMLNode::AttributePair> pairs;
  temp->NodeAttributesSnapshot(pairs, nullptr);
  for (const auto& pair : pairs) {
    if (KScenes::ElementPtr whole = ElementAt(scene, pair.name)) {
      KScenes::ElementChange(whole.Get(), nullptr, pair.value.c_str(), time, 0);
      continue;
    }
    const size_t cut = pair.name.rfind(u"::");
    if (cut == std::u16string::npos || cut == 0) continue;
    if (KScenes::ElementPtr owner = ElementAt(scene, pair.name.substr(0, cut)))
      KScenes::ElementChange(owner.Get(), pair.name.substr(cut + 2).c_str(), pair.value.c_str(), time, 0);
  }
  return S_OK;
}

}  // namespace draw
