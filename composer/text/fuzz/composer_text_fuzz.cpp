// Fuzz target of the composer's text path without GL. The first byte picks
// the reader: picture links (with and without hash links) and the file-name
// test of text sources; the four-side readers; or a text block described
// by the bytes (kind, width, height, size per item) fitted to a box,
// aligned and scaled by every mode. A fit must end, make the same items
// when repeated, and give finite sizes and scales.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <video/geometry.h>

#include "text/layout.h"
#include "text/sources.h"

namespace {

std::u16string Text(const uint8_t* data, size_t size) {
  std::u16string s;
  for (size_t i = 0; i + 1 < size; i += 2) s += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  return s;
}

void Links(const uint8_t* data, size_t size) {
  const std::u16string in = Text(data, size);
  for (bool hash : {false, true}) {
    std::u16string s = in;
    text::PictureLinksConvert(&s, hash);
  }
  text::FileNameValid(in.c_str());
}

void Sides(const uint8_t* data, size_t size) {
  const std::u16string in = Text(data, size);
  double m[4] = {1, 2, 3, 4};
  const double w = 1920, h = 1080;
  video::MarginsParse(in, m, &w, &h);
  RECT r{};
  video::SidesParseInt(in.c_str(), &r);
}

std::string Kinds(const text::TextBlock& b) {
  std::string s;
  for (const auto& i : b.items) s += static_cast<char>(i->kind & 0x7f);
  return s;
}

void Layout(const uint8_t* data, size_t size) {
  if (size < 4) return;
  static constexpr int32_t kKinds[] = {text::kTextGlued, text::kTextWord, text::kTextLineEnd, text::kTextWrapBreak,
                                       text::kTextGap,   text::kTextTab,  text::kTextBlock,   text::kTextPause,
                                       text::kTextPicture, text::kTextPicture + 4};
  const float box[2] = {static_cast<float>(data[0]) / 16, static_cast<float>(data[1]) / 16};
  const int mode = data[2] % 8;
  const bool grow = data[3] & 1;
  text::TextBlock block;
  for (size_t i = 4; i + 3 < size && block.items.size() < 4096; i += 4) {
    const float s = 0.25f + static_cast<float>(data[i + 3] % 16) / 4;
    const float sz[3] = {s, s, 1};
    auto item = text::TextRunMake(kKinds[data[i] % 10], sz);
    item->box.width = static_cast<float>(data[i + 1]);
    item->box.height = static_cast<float>(data[i + 2] % 64) / 8;
    item->box.ascent = 0.8f;
    item->align = data[i] / 10 % 4;
    block.items.push_back(std::move(item));
  }
  float t[2] = {box[0] * 12, box[1] * 12};
  text::TextBlockFit(&block, t, grow);
  const std::string first = Kinds(block);
  float again[2] = {box[0] * 12, box[1] * 12};
  text::TextBlockFit(&block, again, grow);
  if (Kinds(block) != first || !std::isfinite(t[0]) || !std::isfinite(t[1])) std::abort();
  text::TextBlockAlign(&block);
  double scale[2] = {0, 0};
  text::FitScale(&block, box, scale, mode);
  if (!std::isfinite(scale[0]) || !std::isfinite(scale[1])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: Links(data + 1, size - 1); break;
    case 1: Sides(data + 1, size - 1); break;
    default: Layout(data + 1, size - 1); break;
  }
  return 0;
}
