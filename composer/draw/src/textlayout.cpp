// The text layout: markup to layout items, runs shaped and measured in
// their outline fonts.
#include "draw/textlayout.h"

#include <algorithm>
#include <cmath>

#include <object/services.h>
#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>
#include <render/glstore.h>
#include <render/gltexture.h>
#include <runtime/paths.h>
#include <scenes/element.h>
#include <win32/text.h>

namespace draw {

using text::TextItem;
using XMLParse::CoXMLNode;
using XMLParse::XMLAttribute;
using XMLParse::XMLNodePtr;

// --- attribute readers ---------------------------------------------------------

namespace {

template <class Fn>
bool InheritedWith(CoXMLNode* node, const OLECHAR* name, CoXMLNode* stop, Fn&& fn) {
  XMLNodePtr holder(node);
  while (holder) {
    if (holder->AttributeWith(name, -1, fn)) return true;
    if (holder.Get() == stop) break;
    holder = holder->NodeParentGet();
  }
  return false;
}

bool HasText(XMLAttribute& a) {
  const OLECHAR* t = a.AttributeTextGet();
  return t && *t;
}

}  // namespace

double InheritedDouble(CoXMLNode* node, const OLECHAR* name, double defaultValue, CoXMLNode* stop) {
  double v = defaultValue;
  InheritedWith(node, name, stop, [&](XMLAttribute& a) {
    if (HasText(a)) v = a.AttributeDoubleValue();
  });
  return std::isfinite(v) ? v : defaultValue;
}

bool InheritedBool(CoXMLNode* node, const OLECHAR* name, bool defaultValue, CoXMLNode* stop) {
  bool v = defaultValue;
  InheritedWith(node, name, stop, [&](XMLAttribute& a) {
    if (HasText(a)) v = a.AttributeBoolValue();
  });
  return v;
}

std::u16string InheritedString(CoXMLNode* node, const OLECHAR* name, CoXMLNode* stop) {
  std::u16string v;
  InheritedWith(node, name, stop, [&](XMLAttribute& a) { v = a.AttributeTextCopy(); });
  return v;
}

bool InheritedColor(CoXMLNode* node, const OLECHAR* name, uint32_t* color, CoXMLNode* stop) {
  bool found = false;
  InheritedWith(node, name, stop, [&](XMLAttribute& a) {
    if (!HasText(a)) return;
    *color = a.AttributeColorValue();
    found = true;
  });
  return found;
}

const OLECHAR* const kAnchorNames[] = {u"center",
                                       u"left",
                                       u"right",
                                       u"justify",
                                       u"top",
                                       u"top-left",
                                       u"top-right",
                                       u"top-justify",
                                       u"bottom",
                                       u"bottom-left",
                                       u"bottom-right",
                                       u"bottom-justify",
                                       u"!!! unused",
                                       u"!!! unused",
                                       u"!!! unused",
                                       u"!!! unused",
                                       u"front-center",
                                       u"front-left",
                                       u"front-right",
                                       u"front-justify",
                                       u"front-top",
                                       u"front-top-left",
                                       u"front-top-right",
                                       u"front-top-justify",
                                       u"front-bottom",
                                       u"front-bottom-left",
                                       u"front-bottom-right",
                                       u"front-bottom-justify",
                                       u"front-!!! unused",
                                       u"front-!!! unused",
                                       u"front-!!! unused",
                                       u"front-!!! unused",
                                       u"back-center",
                                       u"back-left",
                                       u"back-right",
                                       u"back-justify",
                                       u"back-top",
                                       u"back-top-left",
                                       u"back-top-right",
                                       u"back-top-justify",
                                       u"back-bottom",
                                       u"back-bottom-left",
                                       u"back-bottom-right",
                                       u"back-bottom-justify",
                                       u"back-!!! unused",
                                       u"back-!!! unused",
                                       u"back-!!! unused",
                                       u"back-!!! unused",
                                       u"auto",
                                       nullptr};

int AnchorCodeParse(const OLECHAR* text, int defaultValue) {
  if (!text || !*text) return defaultValue;
  for (int i = 0; kAnchorNames[i]; ++i) {
    if (_wcsicmp(text, kAnchorNames[i]) == 0) return i;
  }
  // The depth words alone name the depth's centre as well.
  if (_wcsicmp(text, u"front") == 0) return 16;
  if (_wcsicmp(text, u"back") == 0) return 32;
  return defaultValue;
}

int AnchorAttributeGet(CoXMLNode* node, const OLECHAR* name, int defaultValue, bool inherited, CoXMLNode* stop) {
  if (!node) return defaultValue;
  const std::u16string t =
      inherited ? InheritedString(node, name, stop) : XMLParse::NodeAttributeStringGet(node, name, u"");
  return AnchorCodeParse(t.c_str(), defaultValue);
}

// --- the layout ----------------------------------------------------------------

namespace {

constexpr int32_t kRun = text::kTextGlued | text::kTextWord;
constexpr int32_t kBreak = text::kTextLineEnd | text::kTextWrapBreak;

GLYPHMETRICSFLOAT Scaled(const text::GlyphBox& b, const float s[3]) {
  GLYPHMETRICSFLOAT g{};
  g.gmfBlackBoxX = b.width * s[0];
  g.gmfBlackBoxY = b.height * s[1];
  g.gmfptGlyphOrigin.x = b.left * s[0];
  g.gmfptGlyphOrigin.y = b.ascent * s[1];
  g.gmfCellIncX = b.dx * s[0];
  g.gmfCellIncY = b.dy * s[1];
  return g;
}

void Merge(GLYPHMETRICSFLOAT* into, const GLYPHMETRICSFLOAT& b) {
  if (into) GlyphBoxMerge(*into, b, true, true);
}

void MergeEmpty(GLYPHMETRICSFLOAT* into) {
  if (into) GlyphBoxMerge(*into, GLYPHMETRICSFLOAT{}, false, false);
}

// A colour value (red in the low byte) as the item's four floats.
void ColorSet(TextItem* item, uint32_t c) {
  if (!item) return;
  for (int i = 0; i < 4; ++i) item->color[i] = static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
}

// Levels up to the nearest ancestor-or-self with the name (any case; text
// nodes skipped); -1 when none.
int DistanceTo(CoXMLNode* node, const OLECHAR* name) {
  XMLNodePtr holder(node);
  for (int level = 0; holder; holder = holder->NodeParentGet()) {
    if (holder->IsText()) continue;
    if (_wcsicmp(holder->NodeNameCopy().c_str(), name) == 0) return level;
    ++level;
  }
  return -1;
}

// The node's attribute as a path: a relative value made absolute against
// the nearest ancestor's absolute "src" (the search goes on above the
// element).
std::u16string PathAttributeGet(CoXMLNode* node, const OLECHAR* name) {
  std::u16string value = XMLParse::NodeAttributeStringGet(node, name, u"");
  if (!value.empty()) NodePathResolve(value, node, u"src", nullptr);
  return value;
}

std::u16string NodeType(CoXMLNode* node) { return node->NodeNameCopy(true); }

}  // namespace

void GLTextLayout::Clear() {
  // Items and shaped runs keep their buffers for the next build: a layout
  // built again frame after frame allocates nothing once it has its size.
  // In reverse: the next build takes them from the back in their old order.
  for (auto it = block_.items.rbegin(); it != block_.items.rend(); ++it) {
    if (*it) spareItems_.push_back(std::move(*it));
  }
  block_.items.clear();
  block_.width = block_.height = 0;
  for (size_t i = 0; i < runsUsed_; ++i) {
    GLGlyphRun& spare = runs_[i];
    spare.text.clear();
    spare.shaped.Clear();
    spare.characters = 0;
  }
  runsUsed_ = 0;
  extent_ = {};
  size_[0] = size_[1] = size_[2] = 1;
  depthMode_ = false;
  gaps_ = 0;
  line_ = {};
  penY_ = 0;
  lineHeight_ = 0;
  std::fill(lastFit, lastFit + 3, 0.0f);
  scale[0] = scale[1] = scale[2] = 1;
  scroll = pauseRemaining = 0;
  fitted = false;
  font_ = nullptr;
  watched_.clear();
  openSources_.clear();
}

std::unique_ptr<TextItem> GLTextLayout::Make(int32_t kind) {
  if (spareItems_.empty()) return text::TextRunMake(kind, size_);
  std::unique_ptr<TextItem> item = std::move(spareItems_.back());
  spareItems_.pop_back();
  text::TextRunInit(item.get(), kind, size_);
  return item;
}

std::u16string GLTextLayout::BackgroundGet(Node* node, const OLECHAR* name) {
  std::u16string v;
  XMLNodePtr holder(node);
  while (holder && holder.Get() != root_) {
    if (holder->AttributeWith(name, -1, [&](XMLAttribute& a) { v = a.AttributeTextCopy(); })) break;
    holder = holder->NodeParentGet();
  }
  return v;
}

double GLTextLayout::AscentRatio() const { return font_ ? FontAscentRatio(*font_) : 0.81; }

int GLTextLayout::AlignOf(Node* node) { return AnchorAttributeGet(node, u"align", 5, true, root_); }

HRESULT GLTextLayout::Build(Node* element, bool createFonts) {
  std::lock_guard<std::timed_mutex> hold(lock_);
  return BuildLocked(element, createFonts);
}

HRESULT GLTextLayout::BuildLocked(Node* element, bool createFonts) {
  Clear();
  if (!element) return 1;
  root_ = element;
  auto gap = Make(text::kTextGap);
  Push(std::move(gap));
  gaps_ = 1;
  HRESULT hr = LayoutSpan(element, createFonts, &extent_, 0);
  if (SUCCEEDED(hr)) {
    TextItem* last = Last();
    if (last && !text::ItemIs(*last, kBreak | text::kTextGap)) {
      auto end = Make(text::kTextLineEnd);
      const double h = line_.gmfBlackBoxY != 0 ? line_.gmfBlackBoxY / size_[1] : 1.0;
      end->box.width = static_cast<float>(line_.gmfCellIncX / size_[0]);
      end->box.height = static_cast<float>(h);
      end->box.left = line_.gmfptGlyphOrigin.x / size_[0];
      end->box.ascent = line_.gmfptGlyphOrigin.y / size_[1];
      end->align = AlignOf(element);
      end->gaps = gaps_;
      Push(std::move(end));
    }
  }
  root_ = nullptr;
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  block_.width = extent_.gmfBlackBoxX;
  block_.height = extent_.gmfBlackBoxY;
  return S_OK;
}

HRESULT GLTextLayout::LayoutSpan(Node* node, bool createFonts, GLYPHMETRICSFLOAT* box, int sourceDepth) {
  const float saved[3] = {size_[0], size_[1], size_[2]};
  const double size = XMLParse::NodeAttributeDoubleGet(node, u"size", -1);
  if (size > 0 && std::isfinite(size)) {
    size_[0] = size_[1] = static_cast<float>(size);
    const double par = InheritedDouble(node, u"pixel-ar", -1, root_);
    if (par > 0) size_[0] = static_cast<float>(size_[0] * par);
  } else {
    const double par = XMLParse::NodeAttributeDoubleGet(node, u"pixel-ar", -1);
    if (par > 0 && std::isfinite(par)) size_[0] = static_cast<float>(size_[0] * par);
  }
  const double depth = XMLParse::NodeAttributeDoubleGet(node, u"depth", -1);
  if (depth > 0 && std::isfinite(depth)) size_[2] = static_cast<float>(depth);
  const float spanSize[3] = {size_[0], size_[1], size_[2]};

  auto depthModeSet = [this](bool mode) {
    if (mode == depthMode_) return;
    depthMode_ = mode;
    if (TextItem* last = Last()) last->moveAfter[2] = mode ? 0.5f : -0.5f;
    if (!mode) Push(Make(text::kTextBlock));
  };
  const bool savedDepthMode = depthMode_;
  depthModeSet(depth > 0);

  auto rescale = [this](const float* from, const float* to) {
    TextItem* last = Last();
    if (!last) return;
    for (int i = 0; i < 3; ++i) {
      if (from[i] != to[i] && from[i] != 0) last->scaleAfter[i] *= to[i] / from[i];
    }
  };
  if (!std::equal(saved, saved + 3, size_)) rescale(saved, size_);

  const uint32_t own = XMLParse::NodeAttributeColorGet(node, u"color", 0);
  if (own != 0) ColorSet(Last(), own);

  // A "src" span lays out the file's text in place of its own children.
  Node* span = node;
  XMLNodePtr content;
  const std::u16string src = PathAttributeGet(node, u"src");
  if (!src.empty() && !node->IsText()) {
    auto* element = dynamic_cast<KScenes::CoElement*>(node);
    const bool open = std::find(openSources_.begin(), openSources_.end(), src) != openSources_.end();
    std::vector<uint8_t> bytes;
    if (element && !open && sourceDepth < kSourceNestingMax &&
        SUCCEEDED(text::RegularFileRead(src.c_str(), text::kSourceBytesMax, &bytes))) {
      bytes.push_back(0);
      bytes.push_back(0);
      const std::u16string decoded = TextBytesToString(bytes.data(), bytes.size());
      std::u16string markup = TextToLineMarkup(decoded.c_str());
      text::PictureLinksConvert(&markup, XMLParse::NodeAttributeBoolGet(node, u"sharp_as_links", true));
      KScenes::ElementPtr made = KScenes::ObjectElementGet(element, u"content", true);
      if (made) {
        made->NodeClear(false);
        made->NodeNameSet(node->NodeNameCopy().c_str());
        XMLParse::NodeParseText(made.Get(), markup.c_str(), nullptr, true);
        content = made;
        span = made.Get();
        text::ChangeDetector watch;
        watch.WatchedFileSet(src.c_str());
        watched_.push_back(std::move(watch));
      }
    }
  }
  GLYPHMETRICSFLOAT spanBox{};
  if (content) openSources_.push_back(src);
  HRESULT hr = LayoutChildren(span, createFonts, &spanBox, sourceDepth + (content ? 1 : 0));
  if (content) openSources_.pop_back();
  if (FAILED(hr)) return hr;
  Merge(box, spanBox);

  if (node != root_) {
    XMLNodePtr parent = node->NodeParentGet();
    if (parent) {
      uint32_t inherited = 0xFFFFFFFFu;
      InheritedColor(parent.Get(), u"color", &inherited, root_);
      if (inherited != own) ColorSet(Last(), inherited);
    }
  }
  depthModeSet(savedDepthMode);
  if (!std::equal(saved, saved + 3, spanSize)) rescale(spanSize, saved);
  std::copy(saved, saved + 3, size_);

  const std::u16string blockColor = XMLParse::NodeAttributeStringGet(node, u"block-color", u"");
  const std::u16string blockShape = XMLParse::NodeAttributeStringGet(node, u"block-shape", u"");
  if (!blockColor.empty() || !blockShape.empty()) {
    const double p = XMLParse::NodeAttributeDoubleGet(node, u"block-padding", 0.1);
    auto block = Make(text::kTextBlock);
    block->box.left = static_cast<float>((spanBox.gmfptGlyphOrigin.x - spanBox.gmfCellIncX - p / 2) / size_[0]);
    block->box.ascent = static_cast<float>((spanBox.gmfptGlyphOrigin.y - spanBox.gmfCellIncY + p / 2) / size_[1]);
    block->box.width = static_cast<float>((spanBox.gmfBlackBoxX + p) / size_[0]);
    block->box.height = static_cast<float>((spanBox.gmfBlackBoxY + p) / size_[1]);
    block->bgColor = blockColor;
    block->bgShape = blockShape;
    Push(std::move(block));
  }
  return S_OK;
}

HRESULT GLTextLayout::LayoutChildren(Node* node, bool createFonts, GLYPHMETRICSFLOAT* box, int sourceDepth) {
  const std::vector<XMLNodePtr> children = node->NodeChildrenGet();
  for (const XMLNodePtr& holder : children) {
    Node* child = holder.Get();
    if (!child) continue;
    if (!font_ && fonts_) font_ = fonts_->Get(child, createFonts);
    if (child->IsText()) {
      const std::u16string all = child->NodeText();
      const bool wordWrap = InheritedBool(node, u"word_wrap", false, root_);
      const int align = AlignOf(node);
      const bool split = wordWrap || (align & 3) == 3;
      const std::u16string bg = BackgroundGet(node, u"bg_color");
      const RunStyle style = RunStyleGet(node, createFonts);
      size_t at = 0;
      while (at < all.size()) {
        size_t end = all.size();
        if (split) {
          const size_t space = all.find(u' ', at + 1);
          if (space != std::u16string::npos) end = space + 1;
        }
        const std::u16string_view run(all.data() + at, end - at);
        at = end;
        auto item = Make(wordWrap ? text::kTextWord : text::kTextGlued);
        HRESULT hr = LayoutRun(node, run, createFonts, item.get(), &style);
        if (FAILED(hr)) return hr;
        const GLYPHMETRICSFLOAT scaled = Scaled(item->box, size_);
        Merge(&line_, scaled);
        Merge(box, scaled);
        lineHeight_ = std::max(lineHeight_, static_cast<double>(scaled.gmfBlackBoxY));
        TextItem* before = nullptr;
        for (auto it = block_.items.rbegin(); it != block_.items.rend(); ++it) {
          if (text::ItemIs(**it, kRun | text::kTextLineEnd | text::kTextGap)) {
            before = it->get();
            break;
          }
        }
        const bool allSpaces = run.find_first_not_of(u' ') == std::u16string_view::npos;
        if (before && before->kind != text::kTextGap &&
            ((run.front() == u' ' && !allSpaces) || before->text.empty() ||
             (!before->text.empty() && before->text.back() == u' '))) {
          auto gap = Make(text::kTextGap);
          gap->box = item->box;
          gap->box.width = gap->box.dx = gap->box.dy = 0;
          gap->font = item->font;
          gap->align = align;
          gap->bgColor = bg;
          Push(std::move(gap));
          ++gaps_;
        } else if (wordWrap && before && text::ItemIs(*before, kRun)) {
          before->kind = text::kTextGlued;
          item->kind = text::kTextGlued;
        }
        Push(std::move(item));
      }
      continue;
    }
    const std::u16string name = child->NodeNameCopy();
    const std::u16string type = NodeType(child);
    if (name == u"pause") {
      auto pause = Make(text::kTextPause);
      const double t = XMLParse::NodeAttributeDoubleGet(child, u"time", 1.0);
      pause->size[2] = static_cast<float>(std::isfinite(t) ? t : 1.0);
      Push(std::move(pause));
    } else if (name == u"br") {
      NewLine(child, box, false);
    } else if (name == u"tab") {
      GLFont* font = fonts_ ? fonts_->Get(child, createFonts) : nullptr;
      const double tabPos = InheritedDouble(child, u"tab-pos", 8, root_);
      double unit = 0.67;
      if (font) unit = font->GlyphBoxAccumulate(std::u16string_view(u"X")).gmfCellIncX;
      const double w = tabPos * unit * size_[1];
      const double pen = line_.gmfCellIncX;
      // A tab stop of no width advances nothing.
      const double advance = w > 0 && std::isfinite(w) ? w - (pen - std::trunc(pen / w) * w) : 0;
      if (box) box->gmfCellIncX += static_cast<float>(advance);
      MergeEmpty(box);
      auto tab = Make(text::kTextTab);
      tab->box.width = tab->box.dx = static_cast<float>(advance / size_[0]);
      tab->box.height = static_cast<float>(InheritedDouble(child, u"line_spacing", 1, root_));
      tab->box.ascent = static_cast<float>(AscentRatio());
      tab->bgColor = BackgroundGet(child, u"bg_color");
      Push(std::move(tab));
      line_.gmfCellIncX += static_cast<float>(advance);
    } else if (name == u"font" || name == u"up" || name == u"lo" || name == u"b" || name == u"p" || name == u"i" ||
               name == u"s" || name == u"u" || _wcsicmp(type.c_str(), u"text") == 0) {
      HRESULT hr = LayoutSpan(child, createFonts, box, sourceDepth);
      if (FAILED(hr)) return hr;
    } else if (_wcsicmp(type.c_str(), u"img") == 0 || _wcsicmp(type.c_str(), u"video") == 0) {
      double aspect = _wcsicmp(type.c_str(), u"img") == 0 ? 4.0 / 3.0 : 16.0 / 9.0;
      std::u16string id = PathAttributeGet(child, u"src");
      if (id.empty()) id = XMLParse::NodeAttributeStringGet(child, u"stream_id", u"");
      int32_t kind = text::kTextPicture;
      GLTextureBase* picture = nullptr;
      if (images_ && !id.empty()) picture = images_->GetImageTex(0, id.c_str(), child, true, nullptr, false);
      if (!picture) {
        const int32_t index = std::clamp(XMLParse::NodeAttributeIntGet(child, u"stream_idx", 0), 0, 1 << 20);
        if (images_) picture = images_->ImageTexFind(0, nullptr, index);
        kind += index;
      }
      if (picture && picture->GetAspect() > 0) aspect = picture->GetAspect();
      double h = XMLParse::NodeAttributeDoubleGet(child, u"size", 1);
      if (!std::isfinite(h)) h = 1;
      auto item = Make(kind);
      item->box.width = item->box.dx = static_cast<float>(h * aspect);
      item->box.height = static_cast<float>(h);
      item->box.ascent = static_cast<float>(AscentRatio());
      item->source = id;
      item->bgColor = BackgroundGet(child, u"bg_color");
      const GLYPHMETRICSFLOAT scaled = Scaled(item->box, size_);
      Merge(&line_, scaled);
      Merge(box, scaled);
      Push(std::move(item));
    }
  }
  if (_wcsicmp(NodeType(node).c_str(), u"roll") == 0) {
    TextItem* last = Last();
    if (last && !text::ItemIs(*last, kBreak)) NewLine(node, box, false);
  }
  LineEndFix();
  return S_OK;
}

GLTextLayout::RunStyle GLTextLayout::RunStyleGet(Node* node, bool createFonts) {
  RunStyle style;
  style.font = fonts_ ? fonts_->Get(node, createFonts) : nullptr;
  const int up = DistanceTo(node, u"up"), lo = DistanceTo(node, u"lo");
  if (up >= 0 && (lo < 0 || up < lo)) style.textCase = 1;
  else if (lo >= 0) style.textCase = -1;
  style.lineSpacing = InheritedDouble(node, u"line_spacing", 1, root_);
  style.bgColor = BackgroundGet(node, u"bg_color");
  style.bgShape = BackgroundGet(node, u"bg_shape");
  style.offsets[0] = static_cast<float>(InheritedDouble(node, u"horz_offset", 0, root_));
  style.offsets[1] = static_cast<float>(InheritedDouble(node, u"vert_offset", 0, root_));
  style.offsets[2] = static_cast<float>(InheritedDouble(node, u"z_offset", 0, root_));
  return style;
}

HRESULT GLTextLayout::LayoutRun(Node* node, std::u16string_view run, bool createFonts, TextItem* item,
                                const RunStyle* given) {
  RunStyle own;
  if (!given && node) own = RunStyleGet(node, createFonts);
  const RunStyle& style = given ? *given : own;
  GLFont* font = style.font;
  if (!font) {
    if (!noFontTraced_) {
      noFontTraced_ = true;
      OutputDebugStringW(u"GLTextLayout::LayoutRun: no font can be made; the text draws nothing\n");
    }
    return E_UNEXPECTED;
  }
  if (!item || !node || run.empty()) return E_POINTER;
  // Shaped in the item's own text buffer and the layout's spare run: no
  // allocation once the buffers have their size.
  std::u16string& t = item->text;
  t.assign(run);
  if (style.textCase > 0) CharUpperW(t.data());
  else if (style.textCase < 0) CharLowerW(t.data());
  if (runsUsed_ == runs_.size()) runs_.emplace_back();
  GLGlyphRun& shaped = runs_[runsUsed_];
  HRESULT hr = font->Shape(t, &shaped);
  if (FAILED(hr)) {
    t.clear();
    return hr;
  }
  item->shaped = static_cast<uint32_t>(++runsUsed_);
  const GLYPHMETRICSFLOAT m = font->GlyphBoxAccumulate(shaped);
  item->font = font;
  item->box.ascent = FontAscentRatio(*font);
  item->box.height = static_cast<float>(std::max(style.lineSpacing, static_cast<double>(m.gmfBlackBoxY)));
  // The pen moves by the shaped advance after a run.
  item->box.width = item->box.dx = m.gmfCellIncX;
  item->box.dy = 0;
  item->box.left = m.gmfptGlyphOrigin.x;
  item->bgColor = style.bgColor;
  item->bgShape = style.bgShape;
  std::copy(style.offsets, style.offsets + 3, item->offsets);
  font_ = font;
  return S_OK;
}

void GLTextLayout::NewLine(Node* node, GLYPHMETRICSFLOAT* box, bool measureOnly) {
  const double spacing = InheritedDouble(node, u"line_spacing", 1, root_);
  double c = 0;
  if (XMLParse::NodeAttributeBoolGet(node, u"fixed-spacing", false)) c = spacing * size_[1];
  else c = line_.gmfBlackBoxY != 0 ? line_.gmfBlackBoxY : size_[1];
  if (box && !measureOnly) {
    box->gmfCellIncX -= line_.gmfCellIncX;
    box->gmfCellIncY -= static_cast<float>(c);
    MergeEmpty(box);
  }
  GLYPHMETRICSFLOAT l = line_;
  if (l.gmfBlackBoxX == 0 && l.gmfBlackBoxY == 0) {
    l.gmfBlackBoxY = static_cast<float>(spacing * size_[1]);
    l.gmfptGlyphOrigin.y = static_cast<float>(AscentRatio());
  }
  auto end = Make(text::kTextLineEnd);
  end->box.width = l.gmfCellIncX / size_[0];
  end->box.height = l.gmfBlackBoxY / size_[1];
  end->box.left = l.gmfptGlyphOrigin.x / size_[0];
  end->box.ascent = l.gmfptGlyphOrigin.y / size_[1];
  end->box.dx = -l.gmfCellIncX / size_[0];
  const double adjustment = penY_ - c;
  end->box.dy = static_cast<float>(adjustment / size_[1]);
  end->align = AlignOf(node);
  end->gaps = gaps_;
  const float endAscent = l.gmfptGlyphOrigin.y;
  // The previous line end moves down to this line's baseline.
  for (auto it = block_.items.rbegin(); it != block_.items.rend(); ++it) {
    TextItem& prev = **it;
    if (!text::ItemIs(prev, text::kTextLineEnd)) continue;
    prev.box.dy = -(prev.box.height - prev.box.ascent + endAscent / prev.size[1]);
    break;
  }
  if (measureOnly) return;
  Push(std::move(end));
  line_ = {};
  penY_ = 0;
  lineHeight_ = 0;
  gaps_ = 0;
}

void GLTextLayout::LineEndFix() {
  // The last line end moves down to the baseline of the line after it (the
  // line being built), when that line has anything.
  if (line_.gmfBlackBoxY == 0 && line_.gmfptGlyphOrigin.y == 0) return;
  for (auto it = block_.items.rbegin(); it != block_.items.rend(); ++it) {
    TextItem& prev = **it;
    if (!text::ItemIs(prev, text::kTextLineEnd)) continue;
    prev.box.dy = -(prev.box.height - prev.box.ascent + line_.gmfptGlyphOrigin.y / prev.size[1]);
    break;
  }
}

HRESULT GLTextLayout::Wrap(float* box) {
  HRESULT hr = text::TextBlockFit(&block_, box, box != nullptr);
  extent_.gmfBlackBoxX = block_.width;
  extent_.gmfBlackBoxY = block_.height;
  return hr;
}

HRESULT GLTextLayout::Align() { return text::TextBlockAlign(&block_); }

HRESULT GLTextLayout::FitScale(const float box[2], double out[2], int mode) {
  HRESULT hr = text::FitScale(&block_, box, out, mode);
  extent_.gmfBlackBoxX = block_.width;
  extent_.gmfBlackBoxY = block_.height;
  return hr;
}

GLTextureBase* GLTextLayout::PictureGet(const TextItem& item) {
  if (!images_ || item.kind < text::kTextPicture) return nullptr;
  GLTextureBase* t = nullptr;
  if (!item.source.empty()) t = images_->GetImageTex(0, item.source.c_str(), nullptr, true, nullptr, false);
  if (!t) t = images_->ImageTexFind(0, nullptr, item.kind - text::kTextPicture);
  return t && t->IsValid() ? t : nullptr;
}

bool GLTextLayout::PicturesRefresh() {
  bool changed = false;
  for (auto& holder : block_.items) {
    TextItem& item = *holder;
    if (item.kind < text::kTextPicture) continue;
    GLTextureBase* t = PictureGet(item);
    if (!t || !(t->GetAspect() > 0)) continue;
    const float w = static_cast<float>(item.box.height * t->GetAspect());
    if (w != item.box.width) {
      item.box.width = item.box.dx = w;
      changed = true;
    }
  }
  return changed;
}

bool GLTextLayout::SourcesChanged() const {
  return std::any_of(watched_.begin(), watched_.end(), [](const text::ChangeDetector& d) { return d.Changed(); });
}

const GLGlyphRun* GLTextLayout::RunOf(const TextItem* item) const {
  if (!item || item->shaped == 0 || item->shaped > runsUsed_) return nullptr;
  return &runs_[item->shaped - 1];
}

}  // namespace draw
