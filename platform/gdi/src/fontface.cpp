// Font files through fontconfig, FreeType and HarfBuzz; realised fonts and
// their text metrics as Windows derives them for TrueType faces.
#include "fontface.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_FONT_FORMATS_H
#include <fontconfig/fontconfig.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace caldre::gdi {
namespace {

constexpr LONG kMaxHeight = 1000000;
constexpr LONG kStockHeight = 16;         // a cell of 16, as the system font
constexpr size_t kMaxRealisations = 512;  // requests remembered (face names come from callers)

std::string Utf8(std::u16string_view text) { return Utf16ToUtf8(text); }

bool SameFamily(const std::u16string& a, std::u16string_view b) {
  return _wcsicmp(a.c_str(), std::u16string(b).c_str()) == 0;
}

class Registry {
 public:
  static Registry& Get() {
    static Registry* registry = new Registry;  // lives to the end of the process
    return *registry;
  }

  // The face of a file, opened on first use; null when it cannot be read.
  Face* FaceOpen(const std::string& path, int index) {
    std::lock_guard<std::mutex> guard(lock_);
    auto key = std::make_pair(path, index);
    auto found = faces_.find(key);
    if (found != faces_.end()) return found->second.get();
    std::unique_ptr<Face> face = Open(path, index);
    Face* result = face.get();
    faces_.emplace(std::move(key), std::move(face));  // a file that fails is remembered as null
    return result;
  }

  std::shared_ptr<Realisation> Realise(std::u16string_view family, LONG weight, bool italic) {
    const auto key = std::make_tuple(std::u16string(family), weight, italic);
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = realisations_.find(key);
      if (found != realisations_.end()) return found->second;
    }
    std::shared_ptr<Realisation> made = Match(family, weight, italic);
    std::lock_guard<std::mutex> guard(lock_);
    auto found = realisations_.find(key);
    if (found != realisations_.end()) return found->second;
    if (made && realisations_.size() < kMaxRealisations) realisations_.emplace(key, made);
    return made;
  }

  FT_Library Library() const { return library_; }
  std::mutex& Raster() { return raster_; }

 private:
  Registry() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    FcInit();
  }

  std::unique_ptr<Face> Open(const std::string& path, int index) {
    if (!library_) return nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(library_, path.c_str(), index, &ft) != 0) return nullptr;
    if (!FT_IS_SCALABLE(ft) || ft->units_per_EM == 0) {
      FT_Done_Face(ft);
      return nullptr;
    }
    auto face = std::make_unique<Face>();
    face->path = path;
    face->index = index;
    face->ft = ft;
    face->unitsPerEm = ft->units_per_EM;
    face->numGlyphs = static_cast<int>(ft->num_glyphs);
    face->fixedPitch = FT_IS_FIXED_WIDTH(ft);
    face->cubic = std::string_view(FT_Get_Font_Format(ft)) == "CFF";
    face->hheaAscender = ft->ascender;
    face->hheaDescender = ft->descender;
    face->hheaLineGap = std::max(0, ft->height - (ft->ascender - ft->descender));
    face->bboxXMin = static_cast<int>(ft->bbox.xMin);
    face->bboxXMax = static_cast<int>(ft->bbox.xMax);
    face->italic = (ft->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    if (const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA))) {
      face->hheaAscender = hhea->Ascender;
      face->hheaDescender = hhea->Descender;
      face->hheaLineGap = hhea->Line_Gap;
    }
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
    if (os2 && os2->version != 0xFFFF && (os2->usWinAscent != 0 || os2->usWinDescent != 0)) {
      face->winAscent = os2->usWinAscent;
      face->winDescent = os2->usWinDescent;
    } else {
      face->winAscent = face->hheaAscender;
      face->winDescent = -face->hheaDescender;
    }
    if (os2 && os2->version != 0xFFFF) {
      face->xAvgCharWidth = os2->xAvgCharWidth;
      face->weightClass = os2->usWeightClass;
      face->familyClass = (os2->sFamilyClass >> 8) & 0xFF;
      face->italic = face->italic || (os2->fsSelection & 0x201) != 0;  // italic or oblique
      face->firstChar = os2->usFirstCharIndex;
      face->lastChar = os2->usLastCharIndex;
      if (os2->version >= 2) {
        face->defaultChar = os2->usDefaultChar;
        face->breakChar = os2->usBreakChar;
      }
    } else {
      face->xAvgCharWidth = static_cast<int>(ft->max_advance_width / 2);
      face->weightClass = (ft->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    }
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (!blob) {
      FT_Done_Face(ft);
      return nullptr;
    }
    hb_face_t* hbFace = hb_face_create(blob, static_cast<unsigned>(index));
    hb_blob_destroy(blob);
    face->hb = hb_font_create(hbFace);
    hb_face_destroy(hbFace);
    hb_font_set_scale(face->hb, face->unitsPerEm, face->unitsPerEm);
    hb_font_make_immutable(face->hb);
    return face;
  }

  // fontconfig's answer for the request: a family name only (never pattern
  // text), the weight and the slant.
  std::shared_ptr<Realisation> Match(std::u16string_view family, LONG weight, bool italic) {
    FcPattern* request = FcPatternCreate();
    if (!request) return nullptr;
    const std::string name = Utf8(family);
    if (!name.empty()) FcPatternAddString(request, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcPatternAddInteger(request, FC_WEIGHT,
                        FcWeightFromOpenType(weight <= 0 ? FW_NORMAL : std::min<LONG>(weight, 1000)));
    FcPatternAddInteger(request, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(request, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, request, FcMatchPattern);
    FcDefaultSubstitute(request);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, request, &result);
    auto realisation = std::make_shared<Realisation>();
    realisation->request = request;
    realisation->match = match;
    if (!match || !UseOf(match, &realisation->primary)) return nullptr;
    realisation->primary.LowCoverageRead();  // the fallbacks are asked only for what it lacks
    // The reported name: the family asked for when the face carries it,
    // else the face's first family.
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
      const std::u16string f = Utf8ToUtf16(reinterpret_cast<const char*>(value));
      if (i == 0) realisation->faceName = f;
      if (SameFamily(f, family)) {
        realisation->faceName = f;
        break;
      }
    }
    return realisation;
  }

 public:
  bool UseOf(FcPattern* pattern, FaceUse* use) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || !file) return false;
    int index = 0;
    FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
    use->face = FaceOpen(reinterpret_cast<const char*>(file), index);
    if (!use->face) return false;
    FcBool embolden = FcFalse;
    if (FcPatternGetBool(pattern, FC_EMBOLDEN, 0, &embolden) == FcResultMatch) use->embolden = embolden != FcFalse;
    FcMatrix* matrix = nullptr;
    if (FcPatternGetMatrix(pattern, FC_MATRIX, 0, &matrix) == FcResultMatch && matrix && matrix->xy != 0) {
      use->oblique = true;
      use->shear = matrix->xy;
    }
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(pattern, FC_CHARSET, 0, &charset) == FcResultMatch) use->charset = charset;
    return true;
  }

 private:
  std::mutex lock_;
  std::mutex raster_;
  FT_Library library_ = nullptr;
  std::map<std::pair<std::string, int>, std::unique_ptr<Face>> faces_;
  std::map<std::tuple<std::u16string, LONG, bool>, std::shared_ptr<Realisation>> realisations_;
};

LONG Round(double v) { return static_cast<LONG>(std::lround(v)); }

// Windows' text metrics of a TrueType face at the font's scale.
void MetricsFill(Font* font) {
  const Face& face = *font->use.face;
  const LOGFONTW& lf = font->logical;
  TEXTMETRICW& tm = font->metrics;
  tm = TEXTMETRICW{};
  const int cell = face.winAscent + face.winDescent;
  tm.tmAscent = Round(face.winAscent * font->scaleY);
  if (lf.lfHeight > 0) {
    tm.tmHeight = lf.lfHeight;  // the cell asked for, exactly
    tm.tmDescent = tm.tmHeight - tm.tmAscent;
  } else {
    tm.tmDescent = Round(face.winDescent * font->scaleY);
    tm.tmHeight = tm.tmAscent + tm.tmDescent;
  }
  tm.tmInternalLeading = tm.tmHeight - Round(face.unitsPerEm * font->scaleY);
  const int hheaHeight = face.hheaAscender - face.hheaDescender;
  tm.tmExternalLeading = std::max<LONG>(0, Round((face.hheaLineGap - (cell - hheaHeight)) * font->scaleY));
  tm.tmAveCharWidth = Round(face.xAvgCharWidth * font->scaleX);
  tm.tmMaxCharWidth = Round((face.bboxXMax - face.bboxXMin) * font->scaleX);
  tm.tmWeight = font->use.embolden ? std::max(face.weightClass, 700) : face.weightClass;
  tm.tmOverhang = 0;
  tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = 96;
  tm.tmFirstChar = face.firstChar;
  tm.tmLastChar = face.lastChar;
  tm.tmDefaultChar = face.defaultChar;
  tm.tmBreakChar = face.breakChar;
  tm.tmItalic = (face.italic || font->use.oblique) ? 1 : 0;
  tm.tmUnderlined = lf.lfUnderline ? 1 : 0;
  tm.tmStruckOut = lf.lfStrikeOut ? 1 : 0;
  BYTE family = FF_SWISS;
  if (face.fixedPitch) {
    family = FF_MODERN;
  } else if (face.familyClass >= 1 && face.familyClass <= 7) {
    family = FF_ROMAN;
  } else if (face.familyClass == 10) {
    family = FF_SCRIPT;
  } else if (face.familyClass == 12) {
    family = FF_DECORATIVE;
  }
  tm.tmPitchAndFamily =
      static_cast<BYTE>(family | TMPF_VECTOR | TMPF_TRUETYPE | (face.fixedPitch ? 0 : TMPF_FIXED_PITCH));
  tm.tmCharSet = lf.lfCharSet == SYMBOL_CHARSET ? SYMBOL_CHARSET : ANSI_CHARSET;
}

// The scale of the logical font on the face; false for sizes out of range.
bool ScaleSet(Font* font) { return FontScaleOf(font->logical, *font->use.face, &font->scaleX, &font->scaleY); }

std::u16string FaceNameOf(const LOGFONTW& lf) {
  size_t n = 0;
  while (n < LF_FACESIZE - 1 && lf.lfFaceName[n]) ++n;
  return std::u16string(lf.lfFaceName, n);
}

}  // namespace

bool FontScaleOf(const LOGFONTW& lf, const Face& face, double* scaleX, double* scaleY) {
  if (lf.lfHeight > kMaxHeight || lf.lfHeight < -kMaxHeight || lf.lfWidth > kMaxHeight || lf.lfWidth < -kMaxHeight)
    return false;
  const int cell = std::max(1, face.winAscent + face.winDescent);
  if (lf.lfHeight > 0) {
    *scaleY = static_cast<double>(lf.lfHeight) / cell;
  } else if (lf.lfHeight < 0) {
    *scaleY = static_cast<double>(-lf.lfHeight) / face.unitsPerEm;
  } else {
    *scaleY = static_cast<double>(kStockHeight) / cell;
  }
  const LONG width = lf.lfWidth < 0 ? -lf.lfWidth : lf.lfWidth;
  *scaleX = width > 0 && face.xAvgCharWidth > 0 ? static_cast<double>(width) / face.xAvgCharWidth : *scaleY;
  return true;
}

uint32_t Face::GlyphOf(char32_t cp) const {
  hb_codepoint_t glyph = 0;
  return hb_font_get_nominal_glyph(hb, cp, &glyph) ? glyph : 0;
}

void FaceUse::LowCoverageRead() {
  low.fill(0);
  lowKnown = false;
  if (!face && !charset) return;
  for (char32_t cp = 0; cp < 64 * low.size(); ++cp) {
    const bool has = charset ? FcCharSetHasChar(charset, cp) != FcFalse : face->GlyphOf(cp) != 0;
    if (has) low[cp >> 6] |= uint64_t{1} << (cp & 63);
  }
  lowKnown = true;
}

bool FaceUse::Has(char32_t cp) const {
  if (lowKnown && cp < 64 * low.size()) return (low[cp >> 6] >> (cp & 63)) & 1;
  if (charset) return FcCharSetHasChar(charset, cp) != FcFalse;
  return face->GlyphOf(cp) != 0;
}

int FaceUse::EmboldenStrength() const { return embolden ? std::max(1, face->unitsPerEm / 24) : 0; }

Realisation::~Realisation() {
  for (FcPattern* p : fallbackPatterns) FcPatternDestroy(p);
  if (match) FcPatternDestroy(match);
  if (request) FcPatternDestroy(request);
}

const std::vector<FaceUse>& Realisation::Fallbacks() {
  std::call_once(fallbackOnce, [this] {
    FcResult result = FcResultNoMatch;
    FcFontSet* sorted = FcFontSort(nullptr, request, FcTrue, nullptr, &result);
    if (!sorted) return;
    for (int i = 0; i < sorted->nfont; ++i) {
      FcPattern* prepared = FcFontRenderPrepare(nullptr, request, sorted->fonts[i]);
      if (!prepared) continue;
      FaceUse use;
      if (!Registry::Get().UseOf(prepared, &use) || use.face == primary.face) {
        FcPatternDestroy(prepared);
        continue;
      }
      fallbackPatterns.push_back(prepared);
      fallbacks.push_back(use);
    }
    FcFontSetDestroy(sorted);
  });
  return fallbacks;
}

std::shared_ptr<Font> FontRealise(const LOGFONTW& logical) {
  auto font = std::make_shared<Font>();
  font->logical = logical;
  font->logical.lfFaceName[LF_FACESIZE - 1] = 0;
  const std::u16string family = FaceNameOf(font->logical);
  font->realisation = Registry::Get().Realise(family, logical.lfWeight, logical.lfItalic != 0);
  if (!font->realisation) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  font->use = font->realisation->primary;
  font->faceName = font->realisation->faceName;
  if (!ScaleSet(font.get())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  MetricsFill(font.get());
  return font;
}

std::shared_ptr<Font> FontOnFace(const Font& font, uint32_t face) {
  if (face == 0) return std::make_shared<Font>(font);
  const std::vector<FaceUse>& fallbacks = font.realisation->Fallbacks();
  if (face > fallbacks.size()) return nullptr;
  auto out = std::make_shared<Font>(font);
  out->use = fallbacks[face - 1];
  FcChar8* value = nullptr;
  if (FcPatternGetString(font.realisation->fallbackPatterns[face - 1], FC_FAMILY, 0, &value) == FcResultMatch)
    out->faceName = Utf8ToUtf16(reinterpret_cast<const char*>(value));
  ScaleSet(out.get());
  MetricsFill(out.get());
  return out;
}

bool FontRescale(Font* font) {
  if (!ScaleSet(font)) return false;
  MetricsFill(font);
  return true;
}

std::shared_ptr<Font> FontStock() {
  static const std::shared_ptr<Font> stock = [] {
    LOGFONTW lf{};
    lf.lfHeight = kStockHeight;
    lf.lfWeight = FW_NORMAL;
    return FontRealise(lf);
  }();
  return stock;
}

bool FaceOutlineGet(const FaceUse& use, uint32_t glyph, Outline* out) {
  Face& face = *use.face;
  if (glyph >= static_cast<uint32_t>(face.numGlyphs)) return false;
  out->x.clear();
  out->y.clear();
  out->tags.clear();
  out->contourEnds.clear();
  {
    std::lock_guard<std::mutex> guard(face.lock);
    if (FT_Load_Glyph(face.ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    FT_GlyphSlot slot = face.ft->glyph;
    out->advance = static_cast<double>(slot->advance.x);
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
      FT_Outline& outline = slot->outline;
      if (use.embolden) {
        const int strength = use.EmboldenStrength();
        FT_Outline_EmboldenXY(&outline, strength, strength);
        // Emboldening grows the outline both ways: keep the left edge.
        FT_Outline_Translate(&outline, strength / 2, 0);
      }
      out->x.resize(outline.n_points);
      out->y.resize(outline.n_points);
      out->tags.assign(outline.tags, outline.tags + outline.n_points);
      out->contourEnds.assign(outline.contours, outline.contours + outline.n_contours);
      for (int i = 0; i < outline.n_points; ++i) {
        out->x[i] = static_cast<double>(outline.points[i].x);
        out->y[i] = static_cast<double>(outline.points[i].y);
      }
    }
  }
  if (use.embolden && out->advance != 0) out->advance += use.EmboldenStrength();
  if (use.oblique) {
    for (size_t i = 0; i < out->x.size(); ++i) out->x[i] += use.shear * out->y[i];
  }
  return true;
}

std::mutex& RasterLock() { return Registry::Get().Raster(); }
void* FreeTypeLibrary() { return Registry::Get().Library(); }

}  // namespace caldre::gdi
