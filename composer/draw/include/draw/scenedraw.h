// The scene drawer: one layer of the active scene drawn into the current
// GL context by walking its element tree depth first. Every element places
// itself in its parent's box (draw/placement.h), draws what its type draws
// (a block, a picture or stream texture with crop, mask and frame, text, a
// grid of cells, faces, a ticker) and then its children inside its box.
// Attributes are read at the scene time, so timed changes and show/hide
// move, fade and resize elements frame by frame. Draw thread only.
//
// The draw loop owns what the drawer draws with and hands it in as a
// SceneDrawContext; streams reach the drawer through its texture look-up
// (the textures the mix cycle published this cycle).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <render/gl3ds.h>
#include <render/glcontext.h>
#include <render/glfilter.h>
#include <render/glfont.h>
#include <render/glstore.h>
#include <scenes/element.h>

#include "draw/elementtex.h"
#include "draw/passes.h"
#include "draw/placement.h"
#include "draw/shapes.h"
#include "draw/ticker.h"

namespace draw {

// The answer of an element that finished its hide and asks to be removed.
constexpr HRESULT kElementRemove = static_cast<HRESULT>(0x8004027F);

// The element types, index = code (the type, or the type before a ".").
enum ElementKind {
  kKindGroup,
  kKindBlock,
  kKindImage,
  kKindVideo,
  kKindText,
  kKindCrawl,
  kKindRoll,
  kKindMatrix,
  kKindCloud,
  kKindCube,
  kKindPolygon,
  kKindStar,
  kKindTicker,
  kKindTickerItem,
  kKindLoadedItem,
  kKindObject
};
extern const OLECHAR* const kElementKindNames[];
// The kind of an element's type (-1 for none); `sub` gets the text after
// the ".".
int ElementKindOf(KScenes::CoElement* element, std::u16string* sub = nullptr);
// The default box (w, h, d) of a kind.
Vec3 ElementKindDefaultSize(int kind);

// What the draw loop hands the drawer.
struct SceneDrawContext {
  GLContextBase* context = nullptr;  // the output aspect
  ShapeCache* shapes = nullptr;
  GLFontCache* fonts = nullptr;        // text layouts are made over it
  GLImageStore* images = nullptr;      // pictures, masks, registered stream textures
  GLFilterBuffers* filters = nullptr;  // the mask pass (none: masks are not drawn)
  ElementTextureTargets textureTargets;
  int32_t imageContext = 0;
  double picturePeriod = 0.04;  // seconds: the step of rolls and crawls
  double innerZOffset = 0.001, nextZOffset = 0.001;
  // The composer's settings node: "opengl.3ds_max_init_time_msec",
  // "opengl.3ds_scale_factor", "opengl.3ds_native_pos" of the models.
  XMLParse::CoXMLNode* properties = nullptr;
  // The output target again after a pass drew into a framebuffer of its own.
  std::function<void()> outputRebind;
  // A composer event to the clients ("trans-done" with an element path).
  std::function<void(const OLECHAR* event, const OLECHAR* parameter)> eventFire;
};

// The colour of an attribute between two states of a change: each byte
// mixed by the progress and rounded (halves up); a state without the
// attribute counts as the default.
uint32_t ColorLerp(const OLECHAR* name, XMLParse::CoXMLNode* from, XMLParse::CoXMLNode* to, double progress,
                   uint32_t defaultColor);
// The element's "color" (default opaque white) times the alpha as the GL
// colour, blending as its alpha asks; returns "bg_color" (default
// 0x50000000) with its alpha times the alpha. `line` receives "color"
// unmultiplied. Colours keep red in the low byte.
uint32_t ElementColorsApply(KScenes::CoElement* element, double alpha, double t, uint32_t* line = nullptr);
// Under the element's child lock, the index of the named child (0 when not
// found), or the number of children without a name.
int ChildIndexGet(XMLParse::CoXMLNode* element, const OLECHAR* name);

// The draw thread's 3D models by their lower-case path, each with whether
// its load was started (a file that cannot be read is not tried again
// every frame: each try is a thread).
struct ModelEntry {
  CAutoObj<OGL3DSObject> model;
  bool loadStarted = false;
};
using ModelStore = std::map<std::u16string, ModelEntry>;
// Enters a model under its path; true when it was added.
bool ModelStoreAdd(ModelStore& store, const std::u16string& path, OGL3DSObject* model);

class SceneDrawer {
 public:
  // Hands the scenes' queued views the drawing's view application.
  explicit SceneDrawer(SceneDrawContext& context);
  SceneDrawer(const SceneDrawer&) = delete;
  SceneDrawer& operator=(const SceneDrawer&) = delete;

  // One layer of the scene at scene time t (seconds) with the view
  // distance of the 3D pass (0 in the flat passes).
  HRESULT SceneLayerDraw(double t, KScenes::CoElement* layer, double viewDistance);
  // One element and what hangs below it: 0 drawn, 1 hidden, kElementRemove
  // when it asks to be removed, E_INVALIDARG for a text node.
  HRESULT ElementDraw(double t, KScenes::CoElement* element, double alpha, const Vec3& parentBox, FlowState* flow,
                      const TickerContentPtr& content, bool is3D);
  // The element's children in order with a fresh flow; a child asking to
  // be removed is removed and the next one still drawn. 0.
  HRESULT ChildrenDraw(double t, KScenes::CoElement* element, double alpha, const Vec3& box,
                       const TickerContentPtr& content, bool is3D);
  // The visibility check of every drawn element: 0 draw, 1 hidden (only
  // its clone was drawn), kElementRemove.
  HRESULT ElementPreDraw(double t, KScenes::CoElement* element, bool is3D);

  // The layer draw bound for the view passes.
  LayerDraw Bind();

  bool TransitionDone() const { return transitionDone_; }
  // The model store (made at the first "object" element).
  const ModelStore* Models() const { return models_.get(); }
  KScenes::CoElement* Highlight() const { return highlight_.Get(); }

 private:
  void TransitionEnded(KScenes::CoElement* element);
  void PictureDraw(double t, KScenes::CoElement* e, double alpha, Vec3 box, GLTexArray* texture, GLTexArray* mask,
                   double border, bool is3D, const TickerContentPtr& content);
  void TextKindDraw(double t, KScenes::CoElement* e, int kind, double alpha, const Vec3& box, int anchor);
  void ModelDraw(KScenes::CoElement* e, double alpha, const Vec3& box);
  void ClonesDraw(double t, KScenes::CoElement* e, double alpha, const Vec3& parentBox, const FlowState* flow,
                  bool is3D);

  SceneDrawContext& c_;
  bool transitionDone_ = false;
  double innerZ_ = 0.001;
  KScenes::ElementPtr highlight_;
  KScenes::ElementPtr scene_;  // the scene element of the layer being drawn
  std::unique_ptr<ModelStore> models_;
};

}  // namespace draw
