#include "viewrects.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include <devices/capture.h>
#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>

namespace caldre::capwin {

namespace {

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

bool SameText(const std::u16string& a, const OLECHAR* b) { return _wcsicmp(a.c_str(), b) == 0; }

// "<w>x<h>" as ASCII; false for anything else.
bool SizeParse(const std::u16string& text, int* w, int* h) {
  std::string narrow;
  for (char16_t c : text) {
    if (c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  return std::sscanf(narrow.c_str(), "%dx%d", w, h) == 2;
}

}  // namespace

K_VID_PROPS OutputFormatFromProps(XMLParse::CoXMLNode* node, const RECT& area, const RECT& screen) {
  K_VID_PROPS v{};
  const std::u16string size = XMLParse::NodeAttributeStringGet(node, u"capture.frame_size", u"1920x1080");
  int w = 1920, h = 1080;
  if (SameText(size, u"screen")) {
    w = Width(screen);
    h = Height(screen);
  } else if (SameText(size, u"area")) {
    w = Width(area);
    h = Height(area);
  } else if (!SizeParse(size, &w, &h) || w < 200 || w > 7680 || h < 150 || h > 4800) {
    w = 1920;
    h = 1080;
  }
  const std::u16string memory = XMLParse::NodeAttributeStringGet(node, u"capture.memory_format", u"HDYC");
  v.fccType = SameText(memory, u"HDYC") ? eKXCC_HDYC : eKXCC_RGB32;
  v.nWidth = w;
  v.nHeight = -std::abs(h);
  v.nRowBytes = 0;
  const double fps = XMLParse::NodeAttributeDoubleGet(node, u"capture.fps_limit", 0.0);
  v.dblRate = fps >= 2.0 && fps <= 60.0 ? fps : 30.0;
  VidPropsComplete(&v, true);
  v.eVideoFormat = eKVF_Custom;
  v.eInterlace = eKI_Progressive;
  if (v.nAspectX == 0 || v.nAspectY == 0) {
    const int aw = std::abs(v.nWidth), ah = std::abs(v.nHeight);
    int g = std::gcd(aw, ah);
    if (g == 0) g = 1;
    v.nAspectX = static_cast<SHORT>(aw / g);
    v.nAspectY = static_cast<SHORT>(ah / g);
  }
  return v;
}

bool RequestedFormatUsable(const K_VID_PROPS& v) {
  return v.eVideoFormat != eKVF_Disabled &&
         (v.eVideoFormat > 0 || (v.nWidth > 0 && v.nHeight != 0 && v.fccType != 0));
}

void FocusStep(float speed, RECT* current, const RECT& target) {
  if (!(speed >= 0.1f)) speed = 0.1f;  // NaN too
  if (speed > 1.0f) speed = 1.0f;
  LONG* cur[4] = {&current->left, &current->top, &current->right, &current->bottom};
  const LONG tgt[4] = {target.left, target.top, target.right, target.bottom};
  for (int i = 0; i < 4; ++i) {
    const LONG delta = tgt[i] - *cur[i];
    LONG step = static_cast<LONG>(static_cast<float>(delta) * speed);
    if (step == 0 && delta != 0) step = delta > 0 ? 1 : -1;
    *cur[i] += step;
  }
}

void ViewRectsUpdate(XMLParse::CoXMLNode* node, const K_VID_PROPS& requested, CaptureViewRects* view,
                     K_VID_PROPS* format) {
  view->target = view->source;
  view->area = view->source;
  const K_VID_PROPS computed = OutputFormatFromProps(node, view->target, view->source);
  K_VID_PROPS out = computed;
  if (RequestedFormatUsable(requested)) {
    out = requested;
    out.fccType = computed.fccType;
    out.nRowBytes = VideoRowBytes(out.fccType, out.nWidth);
    if (VideoFourccBottomUp(out.fccType)) out.nHeight = -std::abs(out.nHeight);
  }
  *format = out;

  const std::u16string aspect = XMLParse::NodeAttributeStringGet(node, u"capture.aspect_ratio", u"frame");
  const bool keep = SameText(aspect, u"keep");
  const bool frame = SameText(aspect, u"frame");
  const int srcW = Width(view->source), srcH = Height(view->source);
  if ((keep || frame) && srcW != 0) {
    RECT& t = view->target;
    const int64_t tW = Width(t), tH = Height(t);
    const int64_t outW = out.nWidth, outH = std::abs(out.nHeight);
    const float num = static_cast<float>(keep ? tW * srcH : tW * outH);
    const float den = static_cast<float>(keep ? tH * srcW : tH * outW);
    const float x = den != 0 ? num / den : 1.0f;
    if (x > 1.01f) {
      const LONG d = static_cast<LONG>((x - 1.0f) * static_cast<float>(tH) * 0.5f);
      t.top -= d;
      t.bottom += d;
    } else if (x < 0.99f && x > 0.0f) {
      const LONG d = static_cast<LONG>((1.0f - x) * static_cast<float>(tW) / (2.0f * x));
      t.left -= d;
      t.right += d;
    }
  }

  RECT& c = view->current;
  if (c.left < c.right && c.top < c.bottom) {
    const float speed =
        static_cast<float>(XMLParse::NodeAttributeDoubleGet(node, u"capture.focus_change_speed", 0.2));
    FocusStep(speed, &c, view->target);
  } else {
    c = view->target;
  }
  view->outputRate = out.dblRate;
}

uint32_t DeadlineFromText(std::u16string_view text, uint32_t now) {
  std::u16string s(text);
  if (_wcsicmp(s.c_str(), u"show") == 0) return 0xFFFFFFFFu;
  if (_wcsicmp(s.c_str(), u"hide") == 0) return 0;
  static constexpr std::u16string_view kPrefix = u"hide_inactive(";
  if (s.size() > kPrefix.size()) {
    bool prefix = true;
    for (size_t i = 0; i < kPrefix.size() && prefix; ++i) {
      char16_t c = s[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      prefix = c == kPrefix[i];
    }
    if (prefix) {
      // "%lu": optional blanks, then digits.
      size_t i = kPrefix.size();
      while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
      uint64_t n = 0;
      size_t digits = 0;
      for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i, ++digits) n = n * 10 + (s[i] - u'0');
      if (digits > 0) return now + static_cast<uint32_t>(n);
    }
  }
  return 0xFFFFFFFFu;
}

int64_t WindowHandleParse(std::u16string_view text) {
  std::string narrow;
  for (char16_t c : text) {
    if (c == 0 || c > 0x7F) break;
    narrow.push_back(static_cast<char>(c));
  }
  return std::strtoll(narrow.c_str(), nullptr, 0);
}

}  // namespace caldre::capwin
