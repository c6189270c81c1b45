// Cell grids and face rings.
#include "draw/grids.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <proptree/nodepath.h>
#include <render/glfont.h>
#include <scenes/animation.h>
#include <win32/text.h>

#include "draw/placement.h"

namespace draw {

namespace {

int IntAttr(KScenes::CoElement* e, const OLECHAR* name, int defaultValue) {
  return XMLParse::NodeAttributeIntGet(e, name, defaultValue);
}

void Limit(GridSize& g, bool layersToo) {
  auto cells = [&] { return static_cast<int64_t>(g.rows) * g.cols * (layersToo ? g.layers : 1); };
  if (cells() <= kGridCellsMax) return;
  g.limited = true;
  OutputDebugStringW(u"GridDraw: more than 65536 cells; the grid is cut\n");
  // Layers first, then rows, then columns.
  if (layersToo) g.layers = static_cast<int>(std::max<int64_t>(1, kGridCellsMax / (int64_t{g.rows} * g.cols)));
  if (cells() > kGridCellsMax) g.rows = static_cast<int>(std::max<int64_t>(1, kGridCellsMax / g.cols));
  if (cells() > kGridCellsMax) g.cols = static_cast<int>(kGridCellsMax / g.rows);
}

std::u16string Format(const char16_t* format, int a, int b = 0, int c = 0) {
  OLECHAR buffer[64];
  const int n = swprintf(buffer, 64, format, a, b, c);
  return n > 0 ? std::u16string(buffer, static_cast<size_t>(n)) : std::u16string();
}

}  // namespace

GridSize MatrixSize(KScenes::CoElement* e, int contentItems) {
  GridSize g;
  int items = IntAttr(e, u"items", contentItems >= 0 ? contentItems : 9);
  if (items < 2) items = 1;
  g.rows = IntAttr(e, u"rows", static_cast<int>(std::sqrt(static_cast<double>(items)) + 0.99));
  if (g.rows < 1) g.rows = 1;
  g.cols = IntAttr(e, u"cols", static_cast<int>(static_cast<double>(items) / g.rows + 0.99));
  if (g.cols < 1) g.cols = 1;
  g.layers = IntAttr(e, u"layers", 1);
  if (g.layers < 2) g.layers = 1;
  Limit(g, true);
  return g;
}

GridSize CloudSize(KScenes::CoElement* e, int contentItems) {
  GridSize g;
  int items = IntAttr(e, u"items", contentItems >= 0 ? contentItems : 16);
  if (items < 2) items = 1;
  g.rows = IntAttr(e, u"rows", static_cast<int>(std::sqrt(static_cast<double>(items))));
  if (g.rows < 1) g.rows = 1;
  g.cols = IntAttr(e, u"cols", static_cast<int>(static_cast<double>(items) / g.rows + 1.0));
  if (g.cols < 1) g.cols = 1;
  g.layers = IntAttr(e, u"layers", items);
  if (g.layers < 1) g.layers = 1;
  Limit(g, false);
  return g;
}

RingShape RingShapeGet(KScenes::CoElement* e, const std::u16string& type, double width) {
  RingShape r;
  const bool cube = _wcsicmp(type.c_str(), u"cube") == 0;
  int n = cube ? 4 : IntAttr(e, u"faces", 0);
  r.reversed = n < 0;
  n = n < 0 ? (n == INT32_MIN ? INT32_MAX : -n) : n;
  r.faces = std::clamp(n, 3, kRingFacesMax);
  r.step = 360 / r.faces;
  const double half = r.step * M_PI / 360;
  r.distance = _wcsicmp(type.c_str(), u"star") == 0 ? width / 2 : (width / 2) / std::sin(half) * std::cos(half);
  return r;
}

KScenes::ElementPtr CellFind(KScenes::CoElement* parent, const std::u16string& name, const OLECHAR* templateName) {
  if (!parent) return {};
  std::u16string n = name;
  for (;;) {
    KScenes::ElementPtr found(XMLParse::NodeByPathGet(parent, n.c_str(), nullptr, false));
    if (found && found.Get() != parent) return found;
    const size_t dot = n.rfind(u'.');
    if (dot == std::u16string::npos) break;
    n.resize(dot);
  }
  if (!templateName) return {};
  KScenes::ElementPtr found(XMLParse::NodeByPathGet(parent, templateName, nullptr, true));
  return found && found.Get() != parent ? found : KScenes::ElementPtr();
}

bool ElementIsEmpty(KScenes::CoElement* e) {
  return e && !e->IsText() && e->AttributeCount() == 0 && e->NodeChildCountGet() == 0;
}

bool CellDraw(double t, KScenes::CoElement* parent, const Vec3& cellBox, const std::u16string& name,
              const OLECHAR* templateName, double alpha, const Vec3& translation, const Vec3& before, const Vec3& after,
              const CellChildrenDraw& children, KScenes::CoElement* highlight) {
  KScenes::ElementPtr cell = CellFind(parent, name, templateName);
  if (!cell) return false;
  if (highlight && (cell.Get() == highlight || parent == highlight)) alpha = 1.0;
  if (ElementIsEmpty(cell.Get())) return false;
  glPushMatrix();
  glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_TRANSFORM_BIT);
  RotateYXZ(before.x, before.y, before.z);
  glTranslated(translation.x, translation.y, translation.z);
  RotateYXZ(after.x, after.y, after.z);
  const double cellAlpha = KScenes::ElementDoubleAt(cell.Get(), u"alpha", 1, t, 1) * alpha;
  Vec3 box;
  const Vec3 unit{1, 1, 1};
  ElementLayout(t, cell.Get(), &box, &cellBox, &unit, nullptr);
  ElementLimitsApply(cell.Get(), box, 2);
  glColor4d(1, 1, 1, cellAlpha);
  if (children) children(cell.Get(), box);
  glPopAttrib();
  glPopMatrix();
  return true;
}

int GridDraw(double t, KScenes::CoElement* e, const Vec3& B, double alpha, int contentItems,
             const CellChildrenDraw& children, KScenes::CoElement* highlight) {
  if (!e) return -1;
  const std::u16string type = e->TypeGet();
  auto is = [&](const OLECHAR* kind) {
    const size_t n = std::char_traits<char16_t>::length(kind);
    return type.size() >= n && _wcsnicmp(type.c_str(), kind, n) == 0 && (type.size() == n || type[n] == u'.');
  };
  const Vec3 none{};
  int drawn = 0;
  if (is(u"matrix") || is(u"cloud")) {
    const bool cloud = is(u"cloud");
    const GridSize g = cloud ? CloudSize(e, contentItems) : MatrixSize(e, contentItems);
    const double gap = KScenes::ElementDoubleAt(e, u"cell_distance", 0, t, -1);
    const double dx = KScenes::ElementDoubleAt(e, u"cell_dx", gap, t, -1);
    const double dy = KScenes::ElementDoubleAt(e, u"cell_dy", gap, t, -1);
    const double dz = KScenes::ElementDoubleAt(e, u"cell_dz", gap, t, -1);
    const Vec3 cell{B.x / g.cols, B.y / g.rows, B.z / g.layers};
    glPushMatrix();
    glTranslated(-(B.x + dx * (g.cols - 1) - cell.x) / 2, (B.y + dy * (g.rows - 1) - cell.y) / 2,
                 -(B.z + dz * (g.layers - 1) - cell.z) / 2);
    auto offset = [&](int c, int r, int k) {
      return Vec3{static_cast<float>(c * (cell.x + dx)), static_cast<float>(-r * (cell.y + dy)),
                  static_cast<float>(k * (cell.z + dz))};
    };
    if (!cloud) {
      for (int k = 0; k < g.layers; ++k) {
        for (int r = 0; r < g.rows; ++r) {
          for (int c = 0; c < g.cols; ++c) {
            const std::u16string name = g.layers == 1 && g.rows == 1 ? Format(u"cell.%d", c)
                                        : g.layers == 1              ? Format(u"cell.%d.%d", c, r)
                                                                     : Format(u"cell.%d.%d.%d", c, r, k);
            drawn += CellDraw(t, e, cell, name, u"cell", alpha, offset(c, r, k), none, none, children, highlight);
          }
        }
      }
    } else {
      static thread_local std::minstd_rand random(12345);
      for (int r = 0; r < g.rows; ++r) {
        for (int c = 0; c < g.cols; ++c) {
          const std::u16string name = Format(u"cell.%d.%d", c, r);
          KScenes::ElementPtr found(XMLParse::NodeByPathGet(e, name.c_str(), nullptr, false));
          if (!found || found.Get() == e)
            found = KScenes::ElementPtr(XMLParse::NodeByPathGet(e, u"cell", nullptr, false));
          if (!found || found.Get() == e) continue;
          bool created = false;
          KScenes::ElementPtr kept = KScenes::ObjectElementGet(e, name.c_str(), true, &created);
          if (!kept) continue;
          if (created) found->NodeCopyTo(kept.Get(), false, eKUT_Update, nullptr);
          int layer = XMLParse::NodeAttributeIntGet(kept.Get(), u"layer", -1);
          if (layer < 0) {
            layer = static_cast<int>(random() % static_cast<unsigned>(g.layers));
            kept->AttributeSet(u"layer", -1, static_cast<int32_t>(layer), true);
          }
          drawn += CellDraw(t, e, cell, name, u"cell", alpha, offset(c, r, layer), none, none, children, highlight);
        }
      }
    }
    glPopMatrix();
    return drawn;
  }
  const bool cube = is(u"cube"), star = is(u"star");
  if (!cube && !is(u"polygon") && !star) return -1;
  const RingShape ring = RingShapeGet(e, cube ? std::u16string(u"cube") : star ? u"star" : u"polygon", B.x);
  int from = 0;
  double progress = -1;
  const int selected = KScenes::ElementIntAt(e, u"selected_face", t, &from, &progress, 0);
  const double face = progress >= 0 && progress < 1 ? from + (selected - from) * progress : selected;
  const double turn = -face * ring.step;
  const int count = cube ? 6 : ring.faces;
  const char16_t* cubeNames[] = {u"front", u"right", u"back", u"left", u"top", u"bottom"};
  for (int v = 0; v < count; ++v) {
    const int i = ring.reversed ? count - 1 - v : v;
    Vec3 before{0, static_cast<float>(i * ring.step + turn), 0};
    if (cube && i == 4) before = Vec3{-90, 0, 0};
    if (cube && i == 5) before = Vec3{90, 0, 0};
    if (star) before.y -= 90;
    const Vec3 after{0, star ? 90.0f : 0.0f, 0};
    const std::u16string name = cube ? std::u16string(cubeNames[i]) : Format(u"face.%d", i);
    drawn += CellDraw(t, e, B, name, u"face", alpha, Vec3{0, 0, static_cast<float>(ring.distance)}, before, after,
                      children, highlight);
  }
  return drawn;
}

}  // namespace draw
