#include "placement.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <proptree/nodepath.h>

namespace overlay {

RelativeNumber RelativeNumberParse(const OLECHAR* text) {
  RelativeNumber n;
  if (!text) return n;
  std::string narrow;
  for (const OLECHAR* p = text; *p; ++p) narrow += (*p < 0x80) ? static_cast<char>(*p) : '?';
  const char* start = narrow.c_str();
  while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') ++start;
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start || !std::isfinite(v)) return n;  // no number: 0
  n.value = v;
  if (end[0] == '%') n.unit = 1;
  else if (end[0] == 'p' && end[1] == 'x') n.unit = 2;
  else if (end[0] == 'p' && end[1] == 't') n.unit = 3;
  return n;
}

double RelativeNumberResolve(const RelativeNumber& n, double reference) {
  if (n.unit == 1 && reference != 0) return n.value * reference / 100.0;
  return n.value;
}

double NodeAttributeRelativeGet(CoXMLNode* node, const OLECHAR* path, double reference, double defaultValue,
                                bool* found) {
  bool present = false;
  const std::u16string text = node ? XMLParse::NodeAttributeStringGet(node, path, nullptr, &present) : std::u16string();
  if (found) *found = present;
  if (!present) return defaultValue;
  return RelativeNumberResolve(RelativeNumberParse(text.c_str()), reference);
}

namespace {
LONG RoundEdge(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 2147483647.0, kMin = -2147483648.0;
  v = v >= 0 ? v + 0.5 : v - 0.5;
  if (v >= kMax) return 0x7FFFFFFF;
  if (v <= kMin) return static_cast<LONG>(-0x7FFFFFFF - 1);
  return static_cast<LONG>(v);  // drops the fraction
}
}  // namespace

RECT RectFromDoubles(double left, double top, double right, double bottom) {
  return RECT{RoundEdge(left), RoundEdge(top), RoundEdge(right), RoundEdge(bottom)};
}

bool Placement::Update(const K_VID_PROPS& video, CoXMLNode* props, std::atomic<bool>& changedMark) {
  const LONG width = video.nWidth;
  const LONG height = video.nHeight < 0 ? -static_cast<LONG>(video.nHeight) : video.nHeight;
  if (!changedMark.load(std::memory_order_acquire)) {
    CritSecGuard g(lock_.Section());
    if (reference_.cx == width && reference_.cy == height) return false;
  }
  // A mark set again while this computes stays set for the next frame.
  changedMark.store(false, std::memory_order_release);
  const double W = width, H = height;
  const double x = NodeAttributeRelativeGet(props, u"dst.x", W, 0.0);
  const double y = NodeAttributeRelativeGet(props, u"dst.y", H, 0.0);
  const double w = NodeAttributeRelativeGet(props, u"dst.w", W, 0.0);
  const double h = NodeAttributeRelativeGet(props, u"dst.h", H, 0.0);
  const double right = w == 0 ? W : x + w;
  const double bottom = h == 0 ? H : y + h;
  const RECT rect = RectFromDoubles(x, y, right, bottom);
  CritSecGuard g(lock_.Section());
  rect_ = rect;
  reference_ = SIZE{width, height};
  return true;
}

RECT Placement::RectGet(SIZE* reference) {
  CritSecGuard g(lock_.Section());
  if (reference) *reference = reference_;
  return rect_;
}

bool Placement::PointMap(const KX_MOUSE_EVENT& in, KX_MOUSE_EVENT* out) {
  *out = in;
  SIZE ref{};
  const RECT r = RectGet(&ref);
  if (r.right <= r.left || r.bottom <= r.top || in.bAbsolutePos) return true;
  out->dblPosX = (in.dblPosX * ref.cx - r.left) / (static_cast<double>(r.right) - r.left);
  out->dblPosY = (in.dblPosY * ref.cy - r.top) / (static_cast<double>(r.bottom) - r.top);
  return out->dblPosX >= 0 && out->dblPosX <= 1 && out->dblPosY >= 0 && out->dblPosY <= 1;
}

}  // namespace overlay
