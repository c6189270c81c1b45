// Outline fonts beside their anchor, measured in one run (the renderer and
// LP_NUM_THREADS are printed in the context):
// - the display lists of DejaVu Sans' 95 printable ASCII glyphs made anew
//   each iteration, through a new GLFont (glyph by glyph, as the text
//   drawing makes them on first use) and through one wglUseFontOutlinesW
//   call / FreeType loading and rendering the same 95 glyphs as 64-pixel
//   bitmaps (target: within 4x);
// - shaping a 2,000-character paragraph (gdi/shaping.h) / HarfBuzz shaping
//   the same text in one buffer, the floor under the layout's figure.
#include <benchmark/benchmark.h>

#include <hb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fontfiles.h"
#include "gdi/shaping.h"
#include "gl/glplatform.h"
#include "glbench.h"
#include "render/glcontext.h"
#include "render/glfont.h"

namespace {

GLContextBase* gContext = nullptr;

std::u16string Printable() {
  std::u16string text;
  for (char16_t c = 0x20; c < 0x7F; ++c) text += c;
  return text;
}

void BM_GlyphLists95_GLFont(benchmark::State& state) {
  const std::u16string text = Printable();
  for (auto _ : state) {
    GLFont font;
    font.Create(gContext, u"DejaVu Sans", 0);
    GLGlyphRun run;
    font.Shape(text, &run);
    for (const auto& g : run.shaped.glyphs) benchmark::DoNotOptimize(font.GlyphGet(g.face, g.glyph));
    glFinish();
    if (font.GlyphCount() < 95) state.SkipWithError("glyphs missing");
  }
  state.SetItemsProcessed(state.iterations() * 95);
}
BENCHMARK(BM_GlyphLists95_GLFont)->Unit(benchmark::kMillisecond);

void BM_GlyphLists95_wglUseFontOutlinesW(benchmark::State& state) {
  HDC dc = gContext->GetDeviceContext();
  HFONT font = CreateFontW(1000, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS,
                           ANTIALIASED_QUALITY, 0, u"DejaVu Sans");
  HGDIOBJ previous = SelectObject(dc, font);
  std::vector<GLYPHMETRICSFLOAT> metrics(95);
  for (auto _ : state) {
    const GLuint base = glGenLists(95);
    if (!wglUseFontOutlinesW(dc, 0x20, 95, base, 0.0f, 0.0f, WGL_FONT_POLYGONS, metrics.data()))
      state.SkipWithError("wglUseFontOutlinesW failed");
    glFinish();
    glDeleteLists(base, 95);
  }
  SelectObject(dc, previous);
  DeleteObject(font);
  state.SetItemsProcessed(state.iterations() * 95);
}
BENCHMARK(BM_GlyphLists95_wglUseFontOutlinesW)->Unit(benchmark::kMillisecond);

void BM_Anchor_FreeTypeBitmaps95At64(benchmark::State& state) {
  caldre::test::FreeTypeFace face(caldre::test::FontFileOf("DejaVu Sans"));
  FT_Set_Pixel_Sizes(face.Get(), 0, 64);
  for (auto _ : state) {
    for (char32_t c = 0x20; c < 0x7F; ++c) {
      FT_Load_Char(face.Get(), c, FT_LOAD_RENDER);
      benchmark::DoNotOptimize(face.Get()->glyph->bitmap.buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * 95);
}
BENCHMARK(BM_Anchor_FreeTypeBitmaps95At64)->Unit(benchmark::kMillisecond);

// About 2,000 characters of words in three scripts.
std::u16string Paragraph() {
  const char16_t* words[] = {u"Broadcast ", u"graphics ",  u"Grüße ", u"AVATAR ", u"offline ",
                             u"Ελλάδα ",    u"Кириллица ", u"fjord ", u"waffle ", u"Tävling "};
  std::u16string text;
  for (int i = 0; text.size() < 2000; ++i) text += words[(i * 7) % 10];
  return text.substr(0, 2000);
}

void BM_Shape2000(benchmark::State& state) {
  HFONT font = CreateFontW(-2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
  const std::u16string text = Paragraph();
  caldre::gdi::ShapedText shaped;
  for (auto _ : state) {
    caldre::gdi::TextShape(font, text, &shaped);
    benchmark::DoNotOptimize(shaped.glyphs.data());
  }
  DeleteObject(font);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Shape2000)->Unit(benchmark::kMicrosecond);

void BM_Anchor_HarfBuzzShape2000(benchmark::State& state) {
  hb_blob_t* blob = hb_blob_create_from_file(caldre::test::FontFileOf("DejaVu Sans").c_str());
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  const std::u16string text = Paragraph();
  hb_buffer_t* buffer = hb_buffer_create();
  for (auto _ : state) {
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data()), static_cast<int>(text.size()), 0,
                        static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    benchmark::DoNotOptimize(hb_buffer_get_glyph_positions(buffer, nullptr));
  }
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Anchor_HarfBuzzShape2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return caldre::bench::GLBenchMain(argc, argv, "fonts_bench", &gContext);
}
