// What a source name stands for.
#include "video/stillimage.h"

#include <string_view>

#include <runtime/colors.h>
#include <runtime/paths.h>

namespace video {

namespace {

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    OLECHAR x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<OLECHAR>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<OLECHAR>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
  return false;
}

}  // namespace

FileKind FileKindFromName(const OLECHAR* name) {
  if (!name || !*name) return kFileKindOther;
  const std::u16string_view text(name);
  const std::u16string_view extension(PathExtensionFind(name));
  if (!extension.empty()) {
    if (text.find(u'*') != std::u16string_view::npos) return kFileKindOther;
    for (const char16_t* image : {u".png", u".jpg", u".jpeg", u".bmp", u".tif", u".tiff", u".tga"})
      if (EqualsNoCase(extension, image)) return kFileKindImage;
    return kFileKindOther;
  }
  if (ContainsNoCase(text, u"colorbars")) return kFileKindGenerated;
  return ColorFromString(name, 0) == ColorFromString(name, 0xFFFFFFFFu) ? kFileKindGenerated : kFileKindOther;
}

}  // namespace video
