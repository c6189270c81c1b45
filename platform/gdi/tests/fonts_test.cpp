// Fonts of the GDI layer against the font files read directly: Windows'
// text metrics from the OS/2 numbers, styles, substitution of unknown faces,
// glyph outlines and coverage, shaping with fallback and kerning, handles
// and selection, and many threads at once.
#include <wingdi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fontfiles.h"
#include "gdi/fonts.h"
#include "gdi/shaping.h"

namespace {

using caldre::test::FontFileOf;
using caldre::test::FreeTypeFace;

const MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};

// A memory context with a font selected; both freed at the end.
struct FontDC {
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = nullptr;
  FontDC(int height, const char16_t* face, int weight = FW_NORMAL, bool italic = false) {
    font = CreateFontW(height, 0, 0, 0, weight, italic, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                       CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
    if (font) SelectObject(dc, font);
  }
  ~FontDC() {
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(font);
    DeleteDC(dc);
  }
  TEXTMETRICW Metrics() const {
    TEXTMETRICW tm{};
    EXPECT_TRUE(GetTextMetricsW(dc, &tm));
    return tm;
  }
  std::u16string Face() const {
    char16_t name[64] = {};
    EXPECT_GT(GetTextFaceW(dc, 64, name), 0);
    return name;
  }
};

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Windows' derivation from the face's own numbers.
TEST(Fonts, TextMetricsFromTheOs2Numbers) {
  struct Case {
    const char16_t* face;
    const char* family;
    int height;
  } cases[] = {
      {u"DejaVu Sans", "DejaVu Sans", 1000},           {u"DejaVu Serif", "DejaVu Serif", 1000},
      {u"DejaVu Sans Mono", "DejaVu Sans Mono", 1000}, {u"DejaVu Sans Condensed", "DejaVu Sans Condensed", 1000},
      {u"DejaVu Sans", "DejaVu Sans", -2048},          {u"DejaVu Serif", "DejaVu Serif", 37},
      {u"DejaVu Sans Mono", "DejaVu Sans Mono", -13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " at " + std::to_string(c.height));
    const std::string file = FontFileOf(c.family);
    ASSERT_FALSE(file.empty());
    FreeTypeFace ft(file);
    ASSERT_TRUE(ft.Get() && ft.Os2());
    const double winAscent = ft.Os2()->usWinAscent, winDescent = ft.Os2()->usWinDescent;
    const double em = ft.Get()->units_per_EM;
    const double scale = c.height > 0 ? c.height / (winAscent + winDescent) : -c.height / em;

    FontDC f(c.height, c.face);
    ASSERT_NE(f.font, nullptr);
    EXPECT_EQ(Narrow(f.Face()), c.family);
    const TEXTMETRICW tm = f.Metrics();
    EXPECT_EQ(tm.tmAscent, std::lround(winAscent * scale));
    if (c.height > 0) {
      EXPECT_EQ(tm.tmHeight, c.height);
      EXPECT_EQ(tm.tmDescent, c.height - tm.tmAscent);
    } else {
      EXPECT_EQ(tm.tmDescent, std::lround(winDescent * scale));
      EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    }
    EXPECT_EQ(tm.tmInternalLeading, tm.tmHeight - std::lround(em * scale));
    EXPECT_EQ(tm.tmAveCharWidth, std::lround(ft.Os2()->xAvgCharWidth * scale));
    EXPECT_EQ(tm.tmWeight, ft.Os2()->usWeightClass);
    EXPECT_EQ(tm.tmFirstChar, ft.Os2()->usFirstCharIndex);
    EXPECT_TRUE(tm.tmPitchAndFamily & TMPF_TRUETYPE);
    const bool mono = std::string(c.family) == "DejaVu Sans Mono";
    EXPECT_EQ((tm.tmPitchAndFamily & TMPF_FIXED_PITCH) != 0, !mono);  // set for variable pitch
    EXPECT_EQ(caldre::gdi::FontEmSquare(f.dc), static_cast<UINT>(em));
  }
}

// Bold and italic come from the faces fontconfig picks for the weight and
// slant: DejaVu's bold and oblique files.
TEST(Fonts, BoldAndObliqueFaces) {
  FontDC regular(-1000, u"DejaVu Sans");
  FontDC bold(-1000, u"DejaVu Sans", FW_BOLD);
  FontDC oblique(-1000, u"DejaVu Sans", FW_NORMAL, true);
  ASSERT_TRUE(regular.font && bold.font && oblique.font);
  EXPECT_EQ(regular.Metrics().tmWeight, 400);
  EXPECT_EQ(bold.Metrics().tmWeight, 700);
  EXPECT_EQ(regular.Metrics().tmItalic, 0);
  EXPECT_NE(oblique.Metrics().tmItalic, 0);
  EXPECT_EQ(Narrow(bold.Face()), "DejaVu Sans");

  // The bold 'l' is the bold file's glyph: wider stem and advance.
  const std::string boldFile = FontFileOf("DejaVu Sans", FC_WEIGHT_BOLD);
  FreeTypeFace ftBold(boldFile);
  ASSERT_TRUE(ftBold.Get());
  GLYPHMETRICS gr{}, gb{}, go{};
  ASSERT_NE(GetGlyphOutlineW(regular.dc, u'l', GGO_METRICS, &gr, 0, nullptr, &kIdentity), GDI_ERROR);
  ASSERT_NE(GetGlyphOutlineW(bold.dc, u'l', GGO_METRICS, &gb, 0, nullptr, &kIdentity), GDI_ERROR);
  ASSERT_NE(GetGlyphOutlineW(oblique.dc, u'l', GGO_METRICS, &go, 0, nullptr, &kIdentity), GDI_ERROR);
  FT_Load_Char(ftBold.Get(), 'l', FT_LOAD_NO_SCALE);
  EXPECT_EQ(gb.gmCellIncX, std::lround(ftBold.Get()->glyph->advance.x * 1000.0 / ftBold.Get()->units_per_EM));
  EXPECT_GT(gb.gmBlackBoxX, gr.gmBlackBoxX);
  // The oblique 'l' leans: its black box is wider than the upright stem.
  EXPECT_GT(go.gmBlackBoxX, gr.gmBlackBoxX + 100);
}

// An unknown face gets fontconfig's best match; a face name is a family
// name only, never fontconfig's pattern text.
TEST(Fonts, UnknownFacesAreSubstituted) {
  const std::string best = caldre::test::FamilyOfFile(FontFileOf("No Such Face Anywhere"));
  ASSERT_FALSE(best.empty());
  for (const char16_t* name : {u"No Such Face Anywhere", u"", u"DejaVu Sans:weight=200", u"DejaVu Serif,bold"}) {
    FontDC f(1000, name);
    ASSERT_NE(f.font, nullptr);
    EXPECT_EQ(Narrow(f.Face()), best) << Narrow(name);
    EXPECT_EQ(f.Metrics().tmWeight, 400) << Narrow(name);
  }
  // A null face name is the default face too; a face longer than 31
  // characters is cut there, as LOGFONTW holds it.
  FontDC none(1000, nullptr);
  EXPECT_EQ(Narrow(none.Face()), best);
  const std::u16string longName = u"DejaVu Sans Mono" + std::u16string(40, u'x');
  HFONT cut = CreateFontW(10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, longName.c_str());
  LOGFONTW lf{};
  ASSERT_EQ(GetObjectW(cut, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(std::u16string(lf.lfFaceName), longName.substr(0, LF_FACESIZE - 1));
  DeleteObject(cut);
}

TEST(Fonts, HandlesAndSelection) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  HGDIOBJ stock = GetStockObject(SYSTEM_FONT);
  ASSERT_NE(stock, nullptr);
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), stock);
  TEXTMETRICW tm{};
  EXPECT_TRUE(GetTextMetricsW(dc, &tm));  // the stock font: a cell of 16
  EXPECT_EQ(tm.tmHeight, 16);

  HFONT a = CreateFontW(1000, 0, 0, 0, FW_BOLD, 0, 1, 0, 0, 0, 0, 0, 0, u"DejaVu Serif");
  HFONT b = CreateFontW(-50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans Mono");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(SelectObject(dc, a), stock);
  EXPECT_EQ(SelectObject(dc, b), a);
  EXPECT_EQ(SelectObject(dc, a), b);
  LOGFONTW lf{};
  EXPECT_EQ(GetObjectW(a, 0, nullptr), static_cast<int>(sizeof(LOGFONTW)));
  ASSERT_EQ(GetObjectW(a, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(lf.lfHeight, 1000);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  EXPECT_EQ(lf.lfUnderline, 1);
  GetTextMetricsW(dc, &tm);
  EXPECT_EQ(tm.tmUnderlined, 1);

  // Deleting the selected font: the handle is gone, the context keeps
  // drawing with it until another is selected.
  EXPECT_TRUE(DeleteObject(a));
  SetLastError(0);
  EXPECT_FALSE(DeleteObject(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SelectObject(nullptr, b), nullptr);
  EXPECT_TRUE(GetTextMetricsW(dc, &tm));
  EXPECT_EQ(tm.tmHeight, 1000);
  EXPECT_EQ(SelectObject(dc, a), nullptr);  // no longer a font
  EXPECT_TRUE(DeleteObject(stock));         // stock objects stay
  EXPECT_EQ(SelectObject(dc, stock), a);
  EXPECT_TRUE(GetTextMetricsW(dc, &tm));
  EXPECT_EQ(tm.tmHeight, 16);

  // Sizes out of range and contexts that are none.
  SetLastError(0);
  EXPECT_EQ(CreateFontW(2000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateFontIndirectW(nullptr), nullptr);
  EXPECT_FALSE(GetTextMetricsW(reinterpret_cast<HDC>(0x1234), &tm));
  EXPECT_EQ(GetTextFaceW(reinterpret_cast<HDC>(0x1234), 0, nullptr), 0);
  char16_t shortName[5];
  SelectObject(dc, b);
  EXPECT_EQ(GetTextFaceW(dc, 0, nullptr), static_cast<int>(std::u16string(u"DejaVu Sans Mono").size() + 1));
  EXPECT_EQ(GetTextFaceW(dc, 5, shortName), 5);
  EXPECT_EQ(std::u16string(shortName), u"Deja");
  EXPECT_TRUE(DeleteObject(b));
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(GetDC(nullptr)));  // the screen's context is not a memory context
}

struct Contour {
  std::vector<std::pair<double, double>> onCurve;
  int lines = 0, qsplines = 0, csplines = 0;
};

double FixedOf(const FIXED& f) {
  int32_t raw;
  std::memcpy(&raw, &f, 4);
  return raw / 65536.0;
}

std::vector<Contour> ParseNative(const std::vector<uint8_t>& bytes) {
  std::vector<Contour> contours;
  size_t at = 0;
  while (at < bytes.size()) {
    TTPOLYGONHEADER header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    EXPECT_EQ(header.dwType, static_cast<DWORD>(TT_POLYGON_TYPE));
    EXPECT_GE(header.cb, sizeof header);
    if (header.cb < sizeof header || at + header.cb > bytes.size()) break;
    Contour c;
    c.onCurve.emplace_back(FixedOf(header.pfxStart.x), FixedOf(header.pfxStart.y));
    size_t p = at + sizeof header;
    while (p < at + header.cb) {
      WORD type, count;
      std::memcpy(&type, bytes.data() + p, 2);
      std::memcpy(&count, bytes.data() + p + 2, 2);
      EXPECT_GT(count, 0);
      (type == TT_PRIM_LINE ? c.lines : type == TT_PRIM_QSPLINE ? c.qsplines : c.csplines)++;
      POINTFX last;
      std::memcpy(&last, bytes.data() + p + 4 + (count - 1) * sizeof(POINTFX), sizeof last);
      c.onCurve.emplace_back(FixedOf(last.x), FixedOf(last.y));
      p += 4 + count * sizeof(POINTFX);
    }
    EXPECT_EQ(p, at + header.cb);
    contours.push_back(c);
    at += header.cb;
  }
  return contours;
}

TEST(Fonts, NativeOutlines) {
  FontDC f(1000, u"DejaVu Sans");
  struct Case {
    char16_t ch;
    size_t contours;
    bool curves;
  } cases[] = {{u'O', 2, true}, {u'B', 3, true}, {u'H', 1, false}, {u'i', 2, false}, {u'8', 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.ch));
    GLYPHMETRICS gm{};
    const DWORD size = GetGlyphOutlineW(f.dc, c.ch, GGO_NATIVE, &gm, 0, nullptr, &kIdentity);
    ASSERT_NE(size, GDI_ERROR);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(GetGlyphOutlineW(f.dc, c.ch, GGO_NATIVE, &gm, size, bytes.data(), &kIdentity), size);
    const std::vector<Contour> contours = ParseNative(bytes);
    EXPECT_EQ(contours.size(), c.contours);
    int curves = 0;
    for (const Contour& k : contours) {
      curves += k.qsplines;
      EXPECT_EQ(k.csplines, 0);        // DejaVu's outlines are quadratic
      for (auto [x, y] : k.onCurve) {  // the points on the curve lie in the black box
        EXPECT_GE(x, gm.gmptGlyphOrigin.x - 1e-3);
        EXPECT_LE(x, gm.gmptGlyphOrigin.x + static_cast<LONG>(gm.gmBlackBoxX) + 1e-3);
        EXPECT_LE(y, gm.gmptGlyphOrigin.y + 1e-3);
        EXPECT_GE(y, gm.gmptGlyphOrigin.y - static_cast<LONG>(gm.gmBlackBoxY) - 1e-3);
      }
    }
    EXPECT_EQ(curves > 0, c.curves);
    // A buffer one byte short is refused.
    EXPECT_EQ(GetGlyphOutlineW(f.dc, c.ch, GGO_NATIVE, &gm, size - 1, bytes.data(), &kIdentity), GDI_ERROR);
  }
  // A space has no outline: 0 bytes, a 1 x 1 black box, its advance.
  GLYPHMETRICS gm{};
  EXPECT_EQ(GetGlyphOutlineW(f.dc, u' ', GGO_NATIVE, &gm, 0, nullptr, &kIdentity), 0u);
  EXPECT_EQ(gm.gmBlackBoxX, 1u);
  EXPECT_GT(gm.gmCellIncX, 200);
  // By glyph index; refusals.
  const UINT glyphO = caldre::gdi::FontHasChar(f.font, u'O') ? 0 : 1;
  EXPECT_EQ(glyphO, 0u);
  EXPECT_EQ(GetGlyphOutlineW(f.dc, 0x7FFFFFF, GGO_NATIVE | GGO_GLYPH_INDEX, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
  EXPECT_EQ(GetGlyphOutlineW(f.dc, u'O', GGO_NATIVE, &gm, 0, nullptr, nullptr), GDI_ERROR);
  EXPECT_EQ(GetGlyphOutlineW(f.dc, u'O', GGO_BITMAP, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
  // The matrix scales the outline and the advance.
  const MAT2 half = {{0x8000, 0}, {0, 0}, {0, 0}, {0x8000, 0}};
  GLYPHMETRICS full{}, halved{};
  GetGlyphOutlineW(f.dc, u'W', GGO_METRICS, &full, 0, nullptr, &kIdentity);
  GetGlyphOutlineW(f.dc, u'W', GGO_METRICS, &halved, 0, nullptr, &half);
  EXPECT_NEAR(halved.gmCellIncX, full.gmCellIncX / 2.0, 1.0);
  EXPECT_NEAR(halved.gmBlackBoxX, full.gmBlackBoxX / 2.0, 1.0);
}

// Coverage bitmaps against FreeType's rasterisation of the same glyph.
TEST(Fonts, GrayBitmapsMatchFreeType) {
  const std::string file = FontFileOf("DejaVu Sans");
  FreeTypeFace ft(file);
  FontDC f(-64, u"DejaVu Sans");
  for (char16_t ch : {u'g', u'Q', u'&'}) {
    SCOPED_TRACE(static_cast<char>(ch));
    GLYPHMETRICS gm{};
    const DWORD size = GetGlyphOutlineW(f.dc, ch, GGO_GRAY8_BITMAP, &gm, 0, nullptr, &kIdentity);
    ASSERT_NE(size, GDI_ERROR);
    std::vector<uint8_t> gray(size);
    ASSERT_EQ(GetGlyphOutlineW(f.dc, ch, GGO_GRAY8_BITMAP, &gm, size, gray.data(), &kIdentity), size);
    const auto ref = ft.Render(FT_Get_Char_Index(ft.Get(), ch), 64);
    const int pitch = (gm.gmBlackBoxX + 3) & ~3;
    double inkOurs = 0, inkRef = 0, diff = 0;
    for (int y = gm.gmptGlyphOrigin.y - static_cast<int>(gm.gmBlackBoxY) - 2; y < gm.gmptGlyphOrigin.y + 2; ++y) {
      for (int x = gm.gmptGlyphOrigin.x - 2; x < gm.gmptGlyphOrigin.x + static_cast<int>(gm.gmBlackBoxX) + 2; ++x) {
        // Pixel (x, y): column x from the origin, row whose top edge is y + 1.
        auto sample = [](int col, int row, int w, int h, auto get) {
          return col < 0 || row < 0 || col >= w || row >= h ? 0.0 : get(col, row);
        };
        const double ours =
            sample(x - gm.gmptGlyphOrigin.x, gm.gmptGlyphOrigin.y - 1 - y, static_cast<int>(gm.gmBlackBoxX),
                   static_cast<int>(gm.gmBlackBoxY), [&](int c, int r) { return gray[r * pitch + c] / 64.0; });
        const double theirs = sample(x - ref.left, ref.top - 1 - y, ref.width, ref.rows,
                                     [&](int c, int r) { return ref.values[r * ref.width + c] / 255.0; });
        inkOurs += ours;
        inkRef += theirs;
        diff += std::abs(ours - theirs);
      }
    }
    EXPECT_GT(inkRef, 100);
    EXPECT_NEAR(inkOurs, inkRef, inkRef * 0.01);
    EXPECT_LT(diff, inkRef * 0.03);
  }
}

uint32_t Tag(const char* s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

TEST(Shaping, ScriptsWithoutNotdef) {
  HFONT font = CreateFontW(1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  ASSERT_NE(font, nullptr);
  const std::u16string text = u"Grüße, Ελλάδα, Кириллица";
  caldre::gdi::ShapedText shaped;
  ASSERT_EQ(caldre::gdi::TextShape(font, text, &shaped), S_OK);
  ASSERT_EQ(shaped.glyphs.size(), text.size());  // no ligature in these words
  for (const auto& g : shaped.glyphs) {
    EXPECT_NE(g.glyph, 0u) << "cluster " << g.cluster;
    EXPECT_EQ(g.face, 0u);
  }
  // Items by script: Latin (with its comma and space), Greek, Cyrillic.
  ASSERT_EQ(shaped.items.size(), 3u);
  EXPECT_EQ(shaped.items[0].script, Tag("Latn"));
  EXPECT_EQ(shaped.items[1].script, Tag("Grek"));
  EXPECT_EQ(shaped.items[2].script, Tag("Cyrl"));
  EXPECT_EQ(shaped.items[1].start, 7u);
  EXPECT_EQ(shaped.items[2].start + shaped.items[2].length, text.size());
  for (size_t i = 1; i < shaped.glyphs.size(); ++i) EXPECT_GT(shaped.glyphs[i].cluster, shaped.glyphs[i - 1].cluster);

  // A pair of surrogates is one character; an unpaired one is U+FFFD.
  ASSERT_EQ(caldre::gdi::TextShape(font, u"a\U0001D400b\xD800", &shaped), S_OK);
  ASSERT_EQ(shaped.glyphs.size(), 4u);
  EXPECT_EQ(shaped.glyphs[2].cluster, 3u);
  EXPECT_EQ(caldre::gdi::TextShape(font, u"", &shaped), S_OK);
  EXPECT_TRUE(shaped.glyphs.empty());
  EXPECT_EQ(caldre::gdi::TextShape(nullptr, u"x", &shaped), E_HANDLE);
  EXPECT_EQ(caldre::gdi::TextShape(font, u"x", nullptr), E_INVALIDARG);
  DeleteObject(font);
}

// Common characters (ASCII digits, punctuation, spaces) take the script
// before them, at the start the first real script after them; ASCII
// letters are Latin.
TEST(Shaping, CommonCharactersJoinTheirNeighbours) {
  HFONT font = CreateFontW(1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  ASSERT_NE(font, nullptr);
  struct Case {
    const char16_t* text;
    std::vector<std::pair<const char*, uint32_t>> items;  // script, start
  };
  const Case cases[] = {
      {u"12 (Zz) ~", {{"Latn", 0}}},
      {u"(1) \u0391\u0392 @z", {{"Grek", 0}, {"Latn", 8}}},
      {u"az, \u0416! 9", {{"Latn", 0}, {"Cyrl", 4}}},
      {u"0123", {{"Zyyy", 0}}},  // nothing but common characters
  };
  caldre::gdi::ShapedText shaped;
  for (const Case& c : cases) {
    const std::u16string text(c.text);
    const std::string name(text.begin(), text.end());
    ASSERT_EQ(caldre::gdi::TextShape(font, text, &shaped), S_OK) << name;
    ASSERT_EQ(shaped.items.size(), c.items.size()) << name;
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(shaped.items[i].script, Tag(c.items[i].first)) << name << " item " << i;
      EXPECT_EQ(shaped.items[i].start, c.items[i].second) << name << " item " << i;
    }
  }
  DeleteObject(font);
}

// A font found once shapes as its handle does and keeps its font while it
// lives, even after the handle is deleted; an empty one is no font.
TEST(Shaping, ShapingFontHoldsItsFont) {
  HFONT font = CreateFontW(-2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  ASSERT_NE(font, nullptr);
  const caldre::gdi::ShapingFont shaping(font);
  ASSERT_TRUE(shaping.IsValid());
  caldre::gdi::ShapedText byHandle, byFont;
  ASSERT_EQ(caldre::gdi::TextShape(font, u"AVA fi", &byHandle), S_OK);
  DeleteObject(font);
  ASSERT_EQ(caldre::gdi::TextShape(shaping, u"AVA fi", &byFont), S_OK);
  ASSERT_EQ(byFont.glyphs.size(), byHandle.glyphs.size());
  for (size_t i = 0; i < byFont.glyphs.size(); ++i) {
    EXPECT_EQ(byFont.glyphs[i].glyph, byHandle.glyphs[i].glyph);
    EXPECT_EQ(byFont.glyphs[i].advanceX, byHandle.glyphs[i].advanceX);
  }
  EXPECT_FALSE(caldre::gdi::ShapingFont(font).IsValid());  // the handle is gone
  EXPECT_EQ(caldre::gdi::TextShape(caldre::gdi::ShapingFont(), u"x", &byFont), E_HANDLE);
}

TEST(Shaping, KerningAndLigatures) {
  HFONT font = CreateFontW(-2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  caldre::gdi::ShapedText av, a;
  ASSERT_EQ(caldre::gdi::TextShape(font, u"AV", &av), S_OK);
  ASSERT_EQ(caldre::gdi::TextShape(font, u"A", &a), S_OK);
  ASSERT_EQ(av.glyphs.size(), 2u);
  EXPECT_LT(av.glyphs[0].advanceX, a.glyphs[0].advanceX - 50);  // the pair kerned closer
  // Right-to-left items come out right to left: Hebrew glyphs in visual order.
  caldre::gdi::ShapedText hebrew;
  ASSERT_EQ(caldre::gdi::TextShape(font, u"\u05D0\u05D1", &hebrew), S_OK);
  ASSERT_EQ(hebrew.items.size(), 1u);
  EXPECT_TRUE(hebrew.items[0].rightToLeft);
  ASSERT_EQ(hebrew.glyphs.size(), 2u);
  EXPECT_EQ(hebrew.glyphs[0].cluster, 1u);
  DeleteObject(font);
}

// A code point the asked face lacks comes from fontconfig's first fallback
// that has it; the fallback's font draws it.
TEST(Shaping, FallbackFaces) {
  HFONT mono = CreateFontW(1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans Mono");
  HFONT sans = CreateFontW(1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  ASSERT_TRUE(mono && sans);
  char32_t missing = 0;
  for (char32_t cp = 0x100; cp < 0x30000 && !missing; ++cp) {
    if (!caldre::gdi::FontHasChar(mono, cp) && caldre::gdi::FontHasChar(sans, cp)) missing = cp;
  }
  ASSERT_NE(missing, 0u) << "DejaVu Sans has nothing DejaVu Sans Mono lacks";
  std::u16string text = u"x";
  if (missing >= 0x10000) {
    text += static_cast<char16_t>(0xD800 + ((missing - 0x10000) >> 10));
    text += static_cast<char16_t>(0xDC00 + ((missing - 0x10000) & 0x3FF));
  } else {
    text += static_cast<char16_t>(missing);
  }
  text += u"y";
  caldre::gdi::ShapedText shaped;
  ASSERT_EQ(caldre::gdi::TextShape(mono, text, &shaped), S_OK);
  ASSERT_EQ(shaped.glyphs.size(), 3u);
  EXPECT_EQ(shaped.glyphs[0].face, 0u);
  EXPECT_EQ(shaped.glyphs[2].face, 0u);
  const auto& g = shaped.glyphs[1];
  EXPECT_NE(g.face, 0u);
  EXPECT_NE(g.glyph, 0u);
  ASSERT_EQ(shaped.items.size(), 3u);

  HFONT fallback = caldre::gdi::FontFaceCreate(mono, g.face);
  ASSERT_NE(fallback, nullptr);
  EXPECT_TRUE(caldre::gdi::FontHasChar(fallback, missing));
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, fallback);
  char16_t name[64];
  GetTextFaceW(dc, 64, name);
  EXPECT_NE(std::u16string(name), u"DejaVu Sans Mono");
  GLYPHMETRICS gm{};
  EXPECT_NE(GetGlyphOutlineW(dc, g.glyph, GGO_METRICS | GGO_GLYPH_INDEX, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
  EXPECT_NEAR(gm.gmCellIncX, g.advanceX, 1.0);
  SetLastError(0);
  EXPECT_EQ(caldre::gdi::FontFaceCreate(mono, 100000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  DeleteDC(dc);
  DeleteObject(fallback);
  DeleteObject(mono);
  DeleteObject(sans);
}

// Run with fontconfig seeing no font file (gdi_fonts_none_test): nothing
// can be realised.
TEST(Fonts, NoFontsAtAll) {
  if (!std::getenv("CALDRE_TEST_NO_FONTS")) GTEST_SKIP() << "only with fontconfig seeing no fonts";
  SetLastError(0);
  EXPECT_EQ(CreateFontW(1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetStockObject(SYSTEM_FONT), nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  TEXTMETRICW tm;
  EXPECT_FALSE(GetTextMetricsW(dc, &tm));
  GLYPHMETRICS gm;
  EXPECT_EQ(GetGlyphOutlineW(dc, u'A', GGO_METRICS, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
  DeleteDC(dc);
}

// Fonts are process-wide: threads create, select, shape and read outlines
// of the same faces at once.
TEST(FontsThreads, ManyThreadsAtOnce) {
  HFONT shared = CreateFontW(1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  ASSERT_NE(shared, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, shared, &failures] {
      const char16_t* faces[] = {u"DejaVu Sans", u"DejaVu Serif", u"DejaVu Sans Mono", u"Nothing Like It"};
      HDC dc = CreateCompatibleDC(nullptr);
      caldre::gdi::ShapedText shaped;
      for (int i = 0; i < 40; ++i) {
        HFONT font = CreateFontW(-(10 + i), 0, 0, 0, (i & 1) ? FW_BOLD : FW_NORMAL, i & 2, 0, 0, 0, 0, 0, 0, 0,
                                 faces[(t + i) % 4]);
        if (!font) {
          ++failures[t];
          continue;
        }
        SelectObject(dc, font);
        GLYPHMETRICS gm;
        std::vector<uint8_t> buffer(4096);
        if (GetGlyphOutlineW(dc, u'a' + i % 26, GGO_NATIVE, &gm, 4096, buffer.data(), &kIdentity) == GDI_ERROR)
          ++failures[t];
        if (caldre::gdi::TextShape((i & 1) ? font : shared, u"Grüße AV \u4E00", &shaped) != S_OK) ++failures[t];
        SelectObject(dc, GetStockObject(SYSTEM_FONT));
        DeleteObject(font);
      }
      DeleteDC(dc);
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  DeleteObject(shared);
}

}  // namespace
