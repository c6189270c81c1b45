// The font tests' own view of the installed fonts, read directly with
// fontconfig and FreeType (not through the GDI layer they check): the file
// of a family, a face's numbers, and FreeType's rasterisation of a glyph.
// Header-only; a program that includes it links fontconfig and FreeType.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <string>
#include <vector>

namespace caldre::test {

// The file fontconfig matches for the family, weight (fontconfig's scale)
// and slant; "" when none.
inline std::string FontFileOf(const std::string& family, int weight = FC_WEIGHT_REGULAR, int slant = FC_SLANT_ROMAN) {
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  if (!family.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcPatternAddInteger(pattern, FC_SLANT, slant);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string file;
  FcChar8* value = nullptr;
  if (match && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) file = reinterpret_cast<char*>(value);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return file;
}

// The first family name fontconfig gives for a file.
inline std::string FamilyOfFile(const std::string& file) {
  FcInit();
  std::string family;
  FcPattern* pattern = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, nullptr);
  FcChar8* value = nullptr;
  if (pattern && FcPatternGetString(pattern, FC_FAMILY, 0, &value) == FcResultMatch)
    family = reinterpret_cast<char*>(value);
  if (pattern) FcPatternDestroy(pattern);
  return family;
}

// Every installed font file.
inline std::vector<std::string> FontFilesAll() {
  FcInit();
  std::vector<std::string> files;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &value) == FcResultMatch)
      files.emplace_back(reinterpret_cast<char*>(value));
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return files;
}

// One face of a file, read with FreeType.
class FreeTypeFace {
 public:
  explicit FreeTypeFace(const std::string& file) {
    if (FT_Init_FreeType(&library_) != 0) return;
    if (FT_New_Face(library_, file.c_str(), 0, &face_) != 0) face_ = nullptr;
  }
  ~FreeTypeFace() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  FreeTypeFace(const FreeTypeFace&) = delete;
  FreeTypeFace& operator=(const FreeTypeFace&) = delete;

  FT_Face Get() const { return face_; }
  const TT_OS2* Os2() const { return static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face_, FT_SFNT_OS2)); }
  bool Has(char32_t cp) const { return FT_Get_Char_Index(face_, cp) != 0; }

  // FreeType's unhinted rasterisation of a glyph at an em of `pixels`:
  // coverage 0..255, top row first, with the bitmap's placement (left edge
  // and top edge in pixels from the origin, y up).
  struct Coverage {
    int width = 0, rows = 0, left = 0, top = 0;
    std::vector<uint8_t> values;
  };
  Coverage Render(uint32_t glyph, int pixels) const {
    Coverage c;
    FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixels));
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) return c;
    const FT_Bitmap& b = face_->glyph->bitmap;
    c.width = static_cast<int>(b.width);
    c.rows = static_cast<int>(b.rows);
    c.left = face_->glyph->bitmap_left;
    c.top = face_->glyph->bitmap_top;
    c.values.resize(static_cast<size_t>(c.width) * c.rows);
    for (int r = 0; r < c.rows; ++r)
      for (int x = 0; x < c.width; ++x) c.values[static_cast<size_t>(r) * c.width + x] = b.buffer[r * b.pitch + x];
    return c;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace caldre::test
