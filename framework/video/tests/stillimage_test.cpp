// What a source name stands for.
#include <gtest/gtest.h>

#include "video/stillimage.h"

namespace {

TEST(StillImage, FileKindFromName) {
  struct Case {
    const char16_t* name;
    video::FileKind kind;
  } cases[] = {
      {u"/media/logo.png", video::kFileKindImage},
      {u"C:\\media\\LOGO.JPEG", video::kFileKindImage},
      {u"still.TgA", video::kFileKindImage},
      {u"frames/still.tiff", video::kFileKindImage},
      {u"/media/img_*.png", video::kFileKindOther},  // a wildcard is never one image
      {u"clip.mov", video::kFileKindOther},
      {u"archive.png.mov", video::kFileKindOther},
      {u"/media.png/clip", video::kFileKindOther},  // the dot is in a folder name: no extension, no colour
      {u"colorbars-pal", video::kFileKindGenerated},
      {u"ColorBars", video::kFileKindGenerated},
      {u"red", video::kFileKindGenerated},
      {u"Blue(128)", video::kFileKindGenerated},
      {u"#FF8000", video::kFileKindGenerated},
      {u"not-a-colour", video::kFileKindOther},
      {u"", video::kFileKindOther},
      {nullptr, video::kFileKindOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "null");
    EXPECT_EQ(video::FileKindFromName(c.name), c.kind);
  }
}

}  // namespace
