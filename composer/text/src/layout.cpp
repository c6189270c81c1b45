// Measuring, word-wrap fitting, line alignment and the fit scale of a text
// block.
#include "text/layout.h"

#include <algorithm>
#include <cmath>

namespace text {

void TextRunInit(TextItem* item, int32_t kind, const float size[3]) {
  // Field by field: the texts keep their buffers, so that a layout built
  // again reuses its items without allocating.
  item->kind = kind;
  item->text.clear();
  item->box = GlyphBox{};
  item->align = 5;
  item->gaps = 0;
  std::fill(item->scaleAfter, item->scaleAfter + 3, 1.0f);
  std::fill(item->size, item->size + 3, 0.0f);
  if (size) std::copy(size, size + 3, item->size);
  std::fill(item->moveAfter, item->moveAfter + 3, 0.0f);
  std::fill(item->offsets, item->offsets + 3, 0.0f);
  std::fill(item->color, item->color + 4, 0.0f);
  item->bgColor.clear();
  item->bgShape.clear();
  item->source.clear();
  item->font = nullptr;
  item->shaped = 0;
}

std::unique_ptr<TextItem> TextRunMake(int32_t kind, const float size[3]) {
  auto item = std::make_unique<TextItem>();
  TextRunInit(item.get(), kind, size);
  return item;
}

namespace {

constexpr int32_t kRun = kTextGlued | kTextWord;
constexpr int32_t kBreak = kTextLineEnd | kTextWrapBreak;

bool IsGap(const TextItem& i) { return i.kind == kTextGap; }

// Writes a line end's line data: its width and move back.
void LineEndSet(TextItem& item, double lineWidth, int gaps) {
  item.box.width = static_cast<float>(lineWidth / item.size[0]);
  item.box.dx = static_cast<float>(-lineWidth / item.size[0]);
  item.gaps = gaps;
}

// The wrap scale k of the fit (see TextBlockFit); 0 when there is none that
// is finite and positive, and then the text is not re-wrapped.
double WrapScale(double target, double widestWord, double widestLine, double endedWidths, double endedHeight,
                 int lines, int words, double boxHeight, bool grow) {
  double k = 1;
  if (widestLine > widestWord && boxHeight > 0) {
    if (words <= 0 || widestWord <= 0) return 0;
    const double a = endedWidths / words;
    const double r = endedWidths - lines * widestWord;
    if (r <= 0) {
      k = target / widestWord;
      if (endedHeight > 0) k = std::min(k, boxHeight / endedHeight);
    } else {
      const double t = r - lines * a;
      const double b = lines * target + a * boxHeight;
      const double c = boxHeight * target;
      // t k² + b k - c = 0; with t = 0 the equation is linear.
      k = t == 0 ? (b != 0 ? c / b : 0) : (-b + std::sqrt(4 * t * c + b * b)) / 2 / t;
    }
  }
  if (!grow) k = std::min(k, 1.0);
  return std::isfinite(k) && k > 0 ? k : 0;
}

}  // namespace

HRESULT TextBlockFit(TextBlock* block, float box[2], bool grow) {
  auto& items = block->items;
  // Measuring pass.
  double line = 0, word = 0, widestWord = 0, widestLine = 0, endedWidths = 0, endedHeight = 0, lineHeight = 0;
  int words = 0, lines = 0, gaps = 0;
  for (size_t i = 0; i < items.size();) {
    TextItem& it = *items[i];
    if (ItemIs(it, kTextWrapBreak)) {
      items.erase(items.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    if (ItemIs(it, kTextLineEnd)) {
      LineEndSet(it, line, gaps);
      endedWidths += line;
      words += 1;
      widestLine = std::max(widestLine, line);
      endedHeight += lineHeight != 0 ? lineHeight : it.box.height * it.size[1];
      word = line = lineHeight = 0;
      gaps = 0;
      lines += 1;
    } else {
      if (ItemIs(it, kTextWord)) {
        words += 1;
        word = 0;
      }
      if (ItemIs(it, kRun | kTextTab | kTextPicture)) {
        lineHeight = std::max(lineHeight, static_cast<double>(it.box.height) * it.size[1]);
        const double w = static_cast<double>(it.box.width) * it.size[0];
        word += w;
        line += w;
        widestWord = std::max(widestWord, word);
        widestLine = std::max(widestLine, line);
      } else if (IsGap(it)) {
        it.box.width = it.box.dx = it.box.dy = 0;
        gaps += 1;
      }
    }
    ++i;
  }
  block->width = static_cast<float>(widestLine);
  block->height = static_cast<float>(endedHeight + lineHeight);
  if (!box) return S_OK;
  const double W = box[0], H = box[1];
  box[0] = block->width;
  box[1] = block->height;
  if (widestWord == widestLine) return S_OK;
  if (!grow && W > block->width && (H == 0 || H > block->height)) return S_OK;

  const double target = std::max(widestWord, W);
  const double k = WrapScale(target, widestWord, widestLine, endedWidths, endedHeight, lines, words, H, grow);
  if (k == 0) return S_OK;
  const double wrap = target / k;

  // Wrapping pass.
  line = widestLine = endedHeight = lineHeight = 0;
  gaps = 0;
  TextItem* last = nullptr;
  size_t lastIndex = 0;
  double lastWidth = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    TextItem& it = *items[i];
    if (ItemIs(it, kTextLineEnd)) {
      endedHeight += lineHeight != 0 ? lineHeight : it.box.height * it.size[1];
      LineEndSet(it, line, gaps);
      widestLine = std::max(widestLine, line);
      line = lineHeight = 0;
      gaps = 0;
      last = nullptr;
    } else if (IsGap(it)) {
      last = &it;
      lastIndex = i;
      lastWidth = line;
      gaps += 1;
    } else if (last && lastWidth > 0 && ItemIs(it, kRun) && line + it.box.width * it.size[0] > wrap) {
      // Break before the last gap; the gap starts the next line. A gap with
      // nothing before it on its line is no break (it would only make an
      // empty line and meet the same word again).
      const TextItem& p = *last;
      widestLine = std::max(widestLine, lastWidth);
      auto b = TextRunMake(kTextWrapBreak, p.size);
      b->box = p.box;
      b->box.width = static_cast<float>(lastWidth / p.size[0]);
      b->box.dx = static_cast<float>(-lastWidth / p.size[0]);
      b->box.dy = -p.box.height;
      b->box.ascent = static_cast<float>(lineHeight * p.box.ascent / p.size[1]);
      b->gaps = gaps - 1;
      b->align = p.align;
      endedHeight += lineHeight != 0 ? lineHeight : p.box.height * p.size[1];
      items.insert(items.begin() + static_cast<ptrdiff_t>(lastIndex), std::move(b));
      i = lastIndex;  // the loop goes on with the gap
      line = lineHeight = 0;
      gaps = 0;
      last = nullptr;
    } else if (ItemIs(it, kRun | kTextTab)) {
      line += static_cast<double>(it.box.width) * it.size[0];
      lineHeight = std::max(lineHeight, static_cast<double>(it.box.height) * it.size[1]);
    }
  }
  block->width = static_cast<float>(std::max(widestLine, line));
  block->height = static_cast<float>(endedHeight + lineHeight);
  box[0] = block->width;
  box[1] = block->height;
  return S_OK;
}

HRESULT TextBlockAlign(TextBlock* block) {
  auto& items = block->items;
  if (items.empty()) return E_FAIL;
  const double A = block->width;
  double g = 0;
  for (size_t n = items.size(); n-- > 0;) {
    TextItem& it = *items[n];
    if (ItemIs(it, kBreak) && it.gaps > 0) {
      const double sx = it.size[0];
      const int align = it.align & 3;
      bool left = align == 1;
      if (!left) {
        double f = A - it.box.width * sx;
        if (std::fabs(f) < 0.00001) f = 0;
        it.box.dx = static_cast<float>(-A / sx);
        if (f <= 0) {
          // A line as wide as the block (or wider): no extra space to share.
          g = 0;
        } else if (align == 0) {
          g = f / 2;
          it.box.dx += static_cast<float>(g / sx);
        } else if (align == 2) {
          g = f;
        } else {
          const double gap = it.gaps > 1 ? f / (it.gaps - 1) : 0;
          if (it.gaps > 1 && gap <= 5.0 * it.box.height * it.size[1] && !ItemIs(it, kTextLineEnd)) g = -gap;
          else left = true;
        }
      }
      if (left) {
        it.box.dx = -it.box.width;
        g = 0;
      }
    } else if (IsGap(it)) {
      const bool lineStart = n == 0 || ItemIs(*items[n - 1], kBreak);
      const double sx = it.size[0];
      if (lineStart) {
        if (g > 0) it.box.width = it.box.dx = static_cast<float>(g / sx);
      } else if (g < 0) {
        it.box.width = it.box.dx = static_cast<float>(-g / sx);
      } else {
        it.box.dx = 0;
      }
    }
  }
  return S_OK;
}

HRESULT FitScale(TextBlock* block, const float box[2], double scale[2], int mode) {
  float b[2] = {box[0], box[1]};
  if (b[0] == 0 && b[1] == 0) b[1] = 1;
  const double half = kLinesPerFrame / 2;
  float t[2] = {static_cast<float>(b[0] * half), static_cast<float>(b[1] * half)};
  const bool grow = mode == kScaleFitAr || mode == kScaleExactFit || mode == kScaleCoverAr;
  TextBlockFit(block, t, grow);
  TextBlockAlign(block);
  const double n = kNaturalScale;
  // A zero natural size has no ratio to the box: the natural scale stands.
  auto ratio = [n](double boxSide, double natural) { return natural > 0 ? boxSide / natural : n; };
  const double sx = b[0] != 0 ? ratio(b[0], t[0]) : ratio(b[1], t[1]);
  const double sy = b[1] != 0 ? ratio(b[1], t[1]) : sx;
  switch (mode) {
    case kScaleFitAr: scale[0] = scale[1] = std::min(sx, sy); break;
    case kScaleExactFit: scale[0] = sx, scale[1] = sy; break;
    case kScaleNoScale: scale[0] = scale[1] = n; break;
    case kScaleShrinkToFit: scale[0] = std::min(sx, n), scale[1] = std::min(sy, n); break;
    case kScaleShrinkToFitAr: scale[0] = scale[1] = std::min(n, std::min(sx, sy)); break;
    case kScaleCoverAr: scale[0] = scale[1] = std::max(sx, sy); break;
    case kScaleTextScale: scale[0] = std::min(sx, n), scale[1] = n; break;
    default: break;
  }
  return S_OK;
}

}  // namespace text
