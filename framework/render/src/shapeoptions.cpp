// Shape option text and colour averaging.
#include "render/shapeoptions.h"

#include <cstdint>
#include <limits>

#include "runtime/valuetext.h"

namespace {

OLECHAR Lower(OLECHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<OLECHAR>(c - u'A' + u'a') : c; }

// The decimal integer at p (an optional sign, then digits), saturated.
int32_t IntegerAt(const OLECHAR* p) {
  bool negative = false;
  if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
  int64_t value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    value = value * 10 + (*p - u'0');
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) {
      value = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

}  // namespace

uint32_t ShapeOptionsParse(const OLECHAR* text, int32_t* border, int32_t* radius, int32_t* v, int32_t* outer) {
  for (int32_t* out : {border, radius, v, outer}) {
    if (out) *out = -1;
  }
  uint32_t sides = 0;
  if (!text) return sides;
  const OLECHAR* p = text;
  while (*p) {
    if (*p != u'-') {
      ++p;
      continue;
    }
    const OLECHAR c = Lower(p[1]);
    if (c == 0) break;
    const bool number = IsNumberChar(p[2]);
    if (c == u'i' || c == u'o') {
      if (outer) *outer = c == u'o' ? 1 : 0;
      p += 2;
    } else if ((c == u'r' || c == u'h') && number) {
      if (radius) *radius = IntegerAt(p + 2);
      p += 2;
    } else if (c == u'v' && number) {
      if (v) *v = IntegerAt(p + 2);
      p += 2;
    } else if (c == u'b' && number) {
      if (border) *border = IntegerAt(p + 2);
      p += 2;
    } else {
      for (++p; *p && *p != u'-'; ++p) {
        switch (Lower(*p)) {
          case u'0': case u'l': sides |= 1; break;
          case u'1': case u't': sides |= 2; break;
          case u'2': case u'r': sides |= 4; break;
          case u'3': case u'b': sides |= 8; break;
          default: break;
        }
      }
    }
  }
  return sides;
}

uint32_t ColorAverage(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    out |= ((x + y + 1) / 2) << shift;
  }
  return out;
}
