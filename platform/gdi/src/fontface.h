// Font files and realised fonts: the one place the system opens font files.
//
// A Face is one face of an installed font file, opened once per process
// with FreeType (outlines, under the face's lock) and HarfBuzz (shaping and
// character look-ups, lock-free: the HarfBuzz font is immutable). A
// Realisation is what fontconfig answered for a request (family, weight,
// italic): the face, how to synthesise the style the face lacks, the name
// to report, and the fallback faces in fontconfig's order, found once when
// first needed. A Font is a logical font (what an HFONT names): a
// realisation at a height, with its text metrics.
#pragma once

#include <array>

#include <windows.h>
#include <wingdi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _FcPattern FcPattern;
typedef struct _FcCharSet FcCharSet;
typedef struct FT_FaceRec_* FT_Face;
typedef struct hb_font_t hb_font_t;

namespace caldre::gdi {

struct Face {
  std::string path;
  int index = 0;
  std::mutex lock;  // guards `ft`
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;  // immutable, scale = units per em
  int unitsPerEm = 2048;
  bool cubic = false;  // CFF outlines
  bool fixedPitch = false;
  int numGlyphs = 0;
  // The metrics Windows derives its text metrics from.
  int winAscent = 0, winDescent = 0;
  int hheaAscender = 0, hheaDescender = 0, hheaLineGap = 0;
  int xAvgCharWidth = 0, weightClass = 400;
  int bboxXMin = 0, bboxXMax = 0;
  int familyClass = 0;  // high byte of OS/2 sFamilyClass
  bool italic = false;  // fsSelection italic or oblique
  uint16_t firstChar = 0x20, lastChar = 0xFFFF, defaultChar = 0x1F, breakChar = 0x20;

  // The glyph of a code point; 0 when the face lacks it.
  uint32_t GlyphOf(char32_t cp) const;
};

// A face as used for one request: with the style fontconfig says to
// synthesise.
struct FaceUse {
  Face* face = nullptr;
  bool embolden = false;
  bool oblique = false;                // a shear (fontconfig's matrix)
  double shear = 0;                    // x += shear * y
  const FcCharSet* charset = nullptr;  // owned by the realisation's patterns
  // The coverage of U+0000..U+07FF (Latin, Greek, Cyrillic...) as bits,
  // read once from the charset: shaping asks for every character.
  std::array<uint64_t, 32> low{};
  bool lowKnown = false;

  bool Has(char32_t cp) const;
  // Fills `low` from the charset (or the face's cmap).
  void LowCoverageRead();
  // The extra advance a synthesised bold adds, in design units.
  int EmboldenStrength() const;
};

struct Realisation {
  FaceUse primary;
  std::u16string faceName;       // the family reported by GetTextFaceW
  FcPattern* request = nullptr;  // substituted, for the fallback sort
  FcPattern* match = nullptr;
  std::once_flag fallbackOnce;
  std::vector<FaceUse> fallbacks;  // fontconfig's order, the primary's file left out
  std::vector<FcPattern*> fallbackPatterns;

  ~Realisation();
  const std::vector<FaceUse>& Fallbacks();
};

struct Font {
  LOGFONTW logical{};
  std::shared_ptr<Realisation> realisation;
  FaceUse use;                    // the face this font draws with (a fallback's font has its fallback here)
  double scaleX = 1, scaleY = 1;  // logical units per design unit
  TEXTMETRICW metrics{};
  std::u16string faceName;
};

// A realised font for a logical font; null when there is no font at all
// (ERROR_FILE_NOT_FOUND) or the sizes are out of range
// (ERROR_INVALID_PARAMETER).
std::shared_ptr<Font> FontRealise(const LOGFONTW& logical);
// The same logical font drawn with face number `face` of its realisation
// (0 its own face, n its n-th fallback); null when there is no such face.
std::shared_ptr<Font> FontOnFace(const Font& font, uint32_t face);
// Sets the scale and the text metrics for the font's logical font on its
// face; false for sizes out of range.
bool FontRescale(Font* font);
// The stock font (the default face, a cell of 16); null without fonts.
std::shared_ptr<Font> FontStock();

// Logical units per design unit of a logical font on a face (Windows'
// rules: a positive height is the cell, a negative one the em); false for
// sizes beyond 1,000,000.
bool FontScaleOf(const LOGFONTW& logical, const Face& face, double* scaleX, double* scaleY);

// A glyph's outline in design units, synthesised style applied.
struct Outline {
  std::vector<double> x, y;  // design units, y up
  std::vector<char> tags;    // FreeType's point tags (bit 0: on the curve, bit 1: cubic control)
  std::vector<short> contourEnds;
  double advance = 0;  // design units, synthesis applied
};
// False for a glyph index beyond the face.
bool FaceOutlineGet(const FaceUse& use, uint32_t glyph, Outline* out);

// Serialises FreeType's rasteriser (it shares the library).
std::mutex& RasterLock();
void* FreeTypeLibrary();

}  // namespace caldre::gdi

namespace caldre::gdi {
// The font of a handle (the stock font's too); null for a value that is no
// font.
std::shared_ptr<const Font> FontOf(HGDIOBJ font);
}  // namespace caldre::gdi
