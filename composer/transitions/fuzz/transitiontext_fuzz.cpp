// The stream transition's texts: an add call's parameter text becomes a
// description, its type a transform name and parameters, and the transform
// is made (or refused) and drawn on small pictures at a progress.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <objbase.h>

#include <proptree/nodepath.h>
#include <runtime/mediaformat.h>

#include "transitions/dxtransitions.h"
#include "transitions/transition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  (void)com;
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  const double time = size ? (data[0] % 5) - 1.0 : 1.0;
  XMLParse::XMLNodePtr d = TransitionPropsBuild(text.c_str(), time);
  std::u16string type = d ? XMLParse::NodeAttributeStringGet(d.Get(), u"type", u"") : text;
  TransitionParams parsed = TransitionParamParse(type.c_str());
  (void)parsed;
  K_VID_PROPS f{};
  f.fccType = eKXCC_UYVY, f.nWidth = 18, f.nHeight = 10, f.nRowBytes = VideoRowBytes(eKXCC_UYVY, 18);
  f.dblRate = 25, f.eInterlace = eKI_Progressive;
  std::vector<uint8_t> a(size_t(f.nRowBytes) * 10, 30), b(a.size(), 220);
  CDXTransitions2 dx;
  const double progress = size > 1 ? data[1] / 200.0 - 0.1 : 0.5;
  dx.MakeTransition(a.data(), &f, b.data(), &f, b.data(), &f, progress, type.c_str());
  return 0;
}
