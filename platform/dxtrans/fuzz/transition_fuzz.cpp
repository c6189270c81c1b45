// Transition type and parameter texts: any name and any parameter list
// picks a wipe or none, clamps what it sets, and draws within the pictures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dxtrans/wipes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  const size_t split = text.find(u'|');
  const std::u16string name = text.substr(0, split);
  const std::u16string params = split == std::u16string::npos ? u"" : text.substr(split + 1);
  dxtrans::Wipe wipe = dxtrans::Wipe::Fade;
  dxtrans::WipeFromName(name, &wipe);
  if (size) wipe = static_cast<dxtrans::Wipe>(data[0] % dxtrans::kWipeCount);
  dxtrans::WipeParams p = dxtrans::WipeDefaults(wipe);
  dxtrans::WipeParamsParse(wipe, &p, params);
  const int w = 17, h = 9;
  std::vector<uint8_t> a(w * h * 4, 10), b(w * h * 4, 200), out(w * h * 4);
  const double progress = size > 1 ? data[1] / 200.0 - 0.1 : 0.5;
  dxtrans::WipeDraw(wipe, p, a.data(), w * 4, b.data(), w * 4, out.data(), w * 4, w, h, progress);
  return 0;
}
