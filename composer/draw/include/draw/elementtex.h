// The textures of image and video elements at the current time, from the
// image store, and the transitions that blend an old texture into a new one
// while "src", "mask", "stream_idx" or "stream_id" change. Draw thread, the
// renderer's context current.
#pragma once

#include <functional>

#include <render/glstore.h>
#include <render/gltexture.h>
#include <scenes/element.h>

namespace draw {

// The texture the mix cycle published for a stream this cycle: by its
// identifier when given, else by its index; null when none.
using StreamTextureLookup = std::function<GLTexArray*(const OLECHAR* id, int32_t index)>;

// The renderer's two transition targets (one for masks, one for pictures
// and streams) and its animation flag, set when a blend was drawn.
struct ElementTextureTargets {
  GLFBuffer* mask = nullptr;
  GLFBuffer* picture = nullptr;
  bool animating = false;
  // Streams are looked up here first, then in the store's registry.
  StreamTextureLookup streams;
};

// The texture to draw for the element at scene time t (null when none and
// no stub is registered); with `mask`, the mask texture too.
GLTexArray* ElementTextureGet(ElementTextureTargets& targets, GLImageStore& store, double t,
                              KScenes::CoElement* element, int32_t context, GLTexArray** mask);

// The texture of a change at progress p: `from` (p <= 0), `to` (p >= 1), or
// the target after the blend named by the node's "transition" was drawn
// into it; null when both are absent or the target cannot be prepared.
GLTexArray* GLTransitionDraw(GLFBuffer* target, GLTexArray* from, GLTexArray* to, XMLParse::CoXMLNode* node, double p);

// The numbers of the styles: how often "slide-rep<n>" passes the pictures
// (2 max(n, 1) + 1), the block size of "pixelate" and the strength of
// "blur" at progress p.
int SlideRepeatCount(const OLECHAR* word);
int PixelateBlockSize(double p);
double BlurStrength(double p);

}  // namespace draw
