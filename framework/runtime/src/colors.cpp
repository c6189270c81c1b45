// Colour names and parsing.
#include "runtime/colors.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "textutil.h"

using namespace caldre::runtime::detail;

namespace {

struct NamedColor {
  const char16_t* name;
  uint32_t value;  // 0xBBGGRR
};

// The named colours, in the order the value-to-name lookup searches them.
const NamedColor kColors[] = {
    {u"Black", 0x000000},  {u"Maroon", 0x000080}, {u"Red", 0x0000FF},     {u"OrangeRed", 0x0045FF},
    {u"Green", 0x008000},  {u"Olive", 0x008080},  {u"Orange", 0x00A5FF},  {u"Lime", 0x00FF00},
    {u"Yellow", 0x00FFFF}, {u"Brown", 0x13458B},  {u"Navy", 0x800000},    {u"Purple", 0x800080},
    {u"Teal", 0x808000},   {u"Grey", 0x808080},   {u"Pink", 0x8080FF},    {u"KV", 0x8A5406},
    {u"KVL", 0xB29000},    {u"Silver", 0xC0C0C0}, {u"Blue", 0xFF0000},    {u"Magenta", 0xFF00FF},
    {u"Aqua", 0xFFFF00},   {u"White", 0xFFFFFF},
};

// Further names the parser accepts.
const NamedColor kParserAliases[] = {
    {u"cyan", 0xFFFF00},
    {u"korvane", 0x8A5406},
    {u"korvane-light", 0xB29000},
    {u"kvlight", 0xB29000},
};

constexpr char16_t kLightMakerName[] = u"korvane-light";

bool IsCutChar(char16_t c) {
  for (const char* p = "~!@#$%^&*-+=|\\/.,;`"; *p; ++p) {
    if (c == static_cast<char16_t>(*p)) return true;
  }
  return false;
}

bool IsUpperHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

}  // namespace

uint32_t ColorFromString(const OLECHAR* text, uint32_t defaultColor) {
  if (!text) return defaultColor;
  std::u16string copy(text, WLenLimited(text, 63));
  // From the second character on the text ends at the first punctuation
  // mark ("Red-50" is red). A name that itself holds one is read whole.
  size_t from = 1;
  if (StartsWithNoCase(copy.c_str(), kLightMakerName)) from = sizeof kLightMakerName / sizeof(char16_t) - 1;
  for (size_t i = from; i < copy.size(); ++i) {
    if (IsCutChar(copy[i])) {
      copy.resize(i);
      break;
    }
  }
  // Alpha in parentheses.
  uint32_t alpha = 255;
  bool alphaGiven = false;
  const size_t paren = copy.find(u'(');
  if (paren != std::u16string::npos) {
    double b = wcstod(copy.c_str() + paren + 1, nullptr);
    if (b < 1) b *= 255;
    b = std::round(b);  // half away from zero
    alpha = b < 0 ? 0u : b > 255 ? 255u : static_cast<uint32_t>(b);
    alphaGiven = true;
    copy.resize(paren);
  }
  if (paren == 0 || EqualNoCase(copy.c_str(), u"Default")) {
    return (defaultColor & 0xFFFFFFu) | ((alphaGiven ? alpha : defaultColor >> 24) << 24);
  }
  if (EqualNoCase(copy.c_str(), u"Transparent")) return 0;
  for (const NamedColor& c : kColors) {
    if (EqualNoCase(copy.c_str(), c.name)) return (alpha << 24) | c.value;
  }
  for (const NamedColor& c : kParserAliases) {
    if (EqualNoCase(copy.c_str(), c.name)) return (alpha << 24) | c.value;
  }
  // A number, written 0xRRGGBB.
  std::u16string work;
  if (!copy.empty() && copy[0] == u'#') {
    work = u"0x" + copy.substr(1, 13);
  } else if (copy.size() >= 2 && IsUpperHexDigit(copy[0]) && IsUpperHexDigit(copy[1])) {
    work = u"0x" + copy.substr(0, 13);
  } else {
    work = copy.substr(0, 13);
  }
  char16_t* end = nullptr;
  uint32_t value = wcstoul(work.c_str(), &end, 0);
  const size_t used = static_cast<size_t>(end - work.c_str());
  if (used == 0) return defaultColor;
  if (used <= 5) value = ColorExpand12Bit(value);
  value = ColorRgbSwap(value);
  if (work.size() <= 8) value = (value & 0xFFFFFFu) | (alpha << 24);
  return value;
}

const OLECHAR* ColorName(uint32_t color) {
  const uint32_t rgb = color & 0xFFFFFFu;
  for (const NamedColor& c : kColors) {
    if (c.value == rgb) return c.name;
  }
  return nullptr;
}
