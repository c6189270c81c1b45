// Fuzz target of the value-text parsers: colours, typed attribute kinds,
// lists, dates, timecodes and paths. Written values must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proptree/nodepath.h"
#include "proptree/timecode.h"
#include "proptree/valueparse.h"

using namespace XMLParse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  uint32_t color;
  std::memcpy(&color, data, 4);
  OLECHAR buf[kColorTextSize];
  if (ColorFromString(ColorToText(color, buf), ~color) != color) std::abort();

  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  const size_t z = text.find(u'\0');
  if (z != std::u16string::npos) text.resize(z);
  const OLECHAR* t = text.c_str();

  (void)ColorFromString(t, 0);
  std::vector<uint32_t> colors;
  ColorListParse(t, colors);
  (void)BoolFromString(t, 3);
  (void)ScaledNumberFromString(t);
  (void)IntPairParse(t);
  (void)FourccFromName(t);
  (void)DateTimeFromString(t);
  std::vector<int> ints;
  std::vector<std::u16string> labels;
  IntListParse(t, ints, &labels, (size & 1) != 0);
  std::vector<double> doubles;
  DoubleListParse(t, doubles);
  (void)GroupSizesToSplitMask(t);
  for (int32_t kind = 0; kind <= 12; ++kind) {
    XMLValue v{};
    XMLValueParse(t, kind, v);
    const std::u16string back = XMLValueText(kind, v);
    XMLValue again{};
    XMLValueParse(back.c_str(), kind, again);
    // The text a value writes reads back to the same value (kinds whose
    // text is exact).
    if ((kind == eXVK_Int32 || kind == eXVK_UInt32) && again.u32 != v.u32) std::abort();
    if ((kind == eXVK_Int64 || kind == eXVK_UInt64) && again.u64 != v.u64) std::abort();
    if (kind == eXVK_Guid && std::memcmp(&again.guid, &v.guid, sizeof(GUID)) != 0) std::abort();
    if (kind == eXVK_Color && again.color != v.color) std::abort();
  }
  const K_TIMECODE tc = TimecodeFromString(t, 29.97, -1);
  (void)TimecodeToFrames(&tc, 29.97, -1);
  (void)TimecodeDescribe(&tc);
  std::vector<PathSegment> segments;
  PathSplit(t, segments);
  XMLNodePtr root(u"r", nullptr, nullptr);
  NodeAttributeStringSet(root.Get(), t, u"v");
  (void)NodeAttributeStringGet(root.Get(), t);
  return 0;
}
