// The layout object of a text, roll or crawl element: the element's markup
// (style tags, character data, tabs, line breaks, pauses, inline pictures)
// turned into the queue of layout items of composer/text, each run shaped
// in its outline font (UTF-16, itemised by script and font coverage with
// fallback faces, kerning and ligatures) and measured at its shaped
// positions. The element keeps it as its named object "text"; the drawing
// (draw/textdraw.h) fits, aligns and draws it. Draw thread only, except
// that Build holds the object's lock and the drawing only tries it.
#pragma once

#include <windows.h>
#include <wingdi.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <proptree/xmlnode.h>
#include <render/glfont.h>
#include <text/layout.h>
#include <text/sources.h>

class GLImageStore;
class GLTextureBase;

namespace draw {

// Own and inherited attribute readers of the layout: own reads the node's
// attribute ("::" paths), inherited the node's, else its parent's, up to
// and including `stop` (null: the root).
double InheritedDouble(XMLParse::CoXMLNode* node, const OLECHAR* name, double defaultValue, XMLParse::CoXMLNode* stop);
bool InheritedBool(XMLParse::CoXMLNode* node, const OLECHAR* name, bool defaultValue, XMLParse::CoXMLNode* stop);
std::u16string InheritedString(XMLParse::CoXMLNode* node, const OLECHAR* name, XMLParse::CoXMLNode* stop);
bool InheritedColor(XMLParse::CoXMLNode* node, const OLECHAR* name, uint32_t* color, XMLParse::CoXMLNode* stop);

// The 49 anchor and alignment names, index = code ("center" ... "auto").
extern const OLECHAR* const kAnchorNames[];
constexpr int kAnchorAuto = 48;
// The code of an anchor name (any case; the first in the table),
// "front" and "back" alone as "front-center" and "back-center";
// `defaultValue` for a name not in the table.
int AnchorCodeParse(const OLECHAR* text, int defaultValue);
// The node's own (or inherited) anchor-like attribute as a code.
int AnchorAttributeGet(XMLParse::CoXMLNode* node, const OLECHAR* name, int defaultValue, bool inherited,
                       XMLParse::CoXMLNode* stop = nullptr);

// Nesting limit of "src" spans that include further sources.
constexpr int kSourceNestingMax = 16;

class GLTextLayout {
 public:
  GLTextLayout(GLFontCache* fonts, GLImageStore* images) : fonts_(fonts), images_(images) {}
  GLTextLayout(const GLTextLayout&) = delete;
  GLTextLayout& operator=(const GLTextLayout&) = delete;

  // Builds the layout of the element (locked for the whole build): 0; 1
  // for a null element (the layout cleared); a run's failure (the layout
  // cleared): E_UNEXPECTED when no font can be made (traced once per
  // layout), E_POINTER for a run without text.
  HRESULT Build(XMLParse::CoXMLNode* element, bool createFonts);
  // The same for a caller that holds Lock() (the drawing).
  HRESULT BuildLocked(XMLParse::CoXMLNode* element, bool createFonts);
  // Frees the items and resets the layout (not the shared objects).
  void Clear();

  // Measures and wraps the items to a box (null: measure only), aligns the
  // lines, and the drawing scale for a box by a scale mode (composer/text).
  HRESULT Wrap(float* box);
  HRESULT Align();
  HRESULT FitScale(const float box[2], double scale[2], int mode);

  // True when an inline picture's aspect ratio changed (its width follows).
  bool PicturesRefresh();
  // True when a watched "src" file changed since it was read.
  bool SourcesChanged() const;

  // The picture of a picture item (by its source, else by stream index);
  // null when none is ready. Draw thread only.
  GLTextureBase* PictureGet(const text::TextItem& item);

  // The shaped glyphs of a run item (null for other items).
  const GLGlyphRun* RunOf(const text::TextItem* item) const;
  GLFont* FontOf(const text::TextItem& item) const { return static_cast<GLFont*>(const_cast<void*>(item.font)); }

  text::TextBlock& Block() { return block_; }
  const GLYPHMETRICSFLOAT& Extent() const { return extent_; }
  GLFontCache* Fonts() const { return fonts_; }
  GLImageStore* Images() const { return images_; }

  // The drawing's state kept across frames (reset by Clear).
  float lastFit[3] = {0, 0, 0};
  double scale[3] = {1, 1, 1};
  double scroll = 0;
  double pauseRemaining = 0;
  bool fitted = false;  // the layout was fitted since it was built

  // The lock: Build holds it, drawing tries it.
  std::timed_mutex& Lock() { return lock_; }

 private:
  using Node = XMLParse::CoXMLNode;
  HRESULT LayoutSpan(Node* node, bool createFonts, GLYPHMETRICSFLOAT* box, int sourceDepth);
  HRESULT LayoutChildren(Node* node, bool createFonts, GLYPHMETRICSFLOAT* box, int sourceDepth);
  // What the runs of one node share: read once per text child.
  struct RunStyle {
    GLFont* font = nullptr;
    int textCase = 0;  // 1 upper, -1 lower
    double lineSpacing = 1;
    std::u16string bgColor, bgShape;
    float offsets[3] = {0, 0, 0};
  };
  RunStyle RunStyleGet(Node* node, bool createFonts);
  HRESULT LayoutRun(Node* node, std::u16string_view run, bool createFonts, text::TextItem* item,
                    const RunStyle* style = nullptr);
  void NewLine(Node* node, GLYPHMETRICSFLOAT* box, bool measureOnly);
  void LineEndFix();
  text::TextItem* Last() { return block_.items.empty() ? nullptr : block_.items.back().get(); }
  void Push(std::unique_ptr<text::TextItem> item) { block_.items.push_back(std::move(item)); }
  int AlignOf(Node* node);
  // An inherited background ("bg_color", "bg_shape") of the markup below
  // the element: the element's own is its box's, never its items'.
  std::u16string BackgroundGet(Node* node, const OLECHAR* name);
  double AscentRatio() const;

  GLFontCache* fonts_;
  GLImageStore* images_;
  text::TextBlock block_;
  GLYPHMETRICSFLOAT extent_{};
  float size_[3] = {1, 1, 1};
  bool depthMode_ = false;
  int32_t gaps_ = 0;
  GLYPHMETRICSFLOAT line_{};  // the line being built; gmfCellIncX is the pen x
  double penY_ = 0;           // the pen's vertical adjustment
  double lineHeight_ = 0;     // the tallest item of the line (scene size)
  Node* root_ = nullptr;      // the element being built (inherited reads stop there)
  GLFont* font_ = nullptr;    // the font of the last measured run
  std::vector<text::ChangeDetector> watched_;
  std::vector<std::u16string> openSources_;  // the "src" files on the current path
  // The shaped runs of the items, by their `shaped` numbers; the first
  // `runsUsed_` belong to this build, the rest keep their buffers for the
  // next one.
  std::vector<GLGlyphRun> runs_;
  size_t runsUsed_ = 0;
  // Items of an earlier build whose buffers the next one reuses.
  std::vector<std::unique_ptr<text::TextItem>> spareItems_;
  std::unique_ptr<text::TextItem> Make(int32_t kind);
  bool noFontTraced_ = false;
  std::timed_mutex lock_;
};

}  // namespace draw
