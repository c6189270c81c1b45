// The composer's text drawing beside its anchors, measured in one run (the
// renderer and LP_NUM_THREADS are printed in the context):
// - Build + FitScale of a 2,000-character justified paragraph (each word a
//   run: shaped and measured) / HarfBuzz shaping the same words one call
//   each, one buffer reused (target: within 1.5x);
// - a 1080p frame of a 1,000-glyph roll with 20 block backgrounds drawn by
//   RollDraw / the same triangles (captured from that frame through GL
//   feedback, colours included) drawn from one vertex buffer in one call
//   (target: within 1.5x).
#include <benchmark/benchmark.h>

#include <hb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "draw/textdraw.h"
#include "drawfixture.h"
#include "fontfiles.h"
#include "gl/glplatform.h"
#include "glbench.h"
#include "proptree/nodepath.h"
#include "proptree/xmltext.h"
#include "render/glcontext.h"
#include "render/gltexture.h"
#include "scenes/element.h"

namespace {

GLContextBase* gContext = nullptr;

// About 2,000 characters of words in three scripts.
std::u16string Paragraph() {
  const char16_t* words[] = {u"Broadcast ", u"graphics ",  u"Grüße ", u"AVATAR ", u"offline ",
                             u"Ελλάδα ",    u"Кириллица ", u"fjord ", u"waffle ", u"Tävling "};
  std::u16string text;
  for (int i = 0; text.size() < 2000; ++i) text += words[(i * 7) % 10];
  return text.substr(0, 2000);
}

KScenes::ElementPtr SceneOf(const std::u16string& xml) {
  KScenes::ElementPtr root;
  KScenes::ElementCreate(&root, u"m_scene", nullptr, u"id");
  XMLParse::NodeParseText(root.Get(), xml.c_str());
  return root;
}

KScenes::CoElement* At(KScenes::ElementPtr& root, const char16_t* path) {
  return KScenes::ElementPtr(XMLParse::NodeByPathGet(root.Get(), path, nullptr, false)).Get();
}

void BM_BuildFitScale2000(benchmark::State& state) {
  GLFontCache fonts(gContext);
  KScenes::ElementPtr root = SceneOf(u"<m_scene><text id='t' face='DejaVu Sans' align='justify' word_wrap='true'>" +
                                     Paragraph() + u"</text></m_scene>");
  KScenes::CoElement* element = At(root, u"t");
  draw::GLTextLayout layout(&fonts, nullptr);
  layout.Build(element, true);  // glyph lists made once, as on the first frame
  const float box[2] = {3.2f, 1.8f};
  for (auto _ : state) {
    layout.Build(element, true);
    double scale[2] = {1, 1};
    layout.FitScale(box, scale, text::kScaleFitAr);
    benchmark::DoNotOptimize(scale[0]);
  }
  state.counters["items"] = static_cast<double>(layout.Block().items.size());
  fonts.Release();
}
BENCHMARK(BM_BuildFitScale2000)->Unit(benchmark::kMicrosecond);

void BM_Anchor_HarfBuzzWords2000(benchmark::State& state) {
  hb_blob_t* blob = hb_blob_create_from_file(caldre::test::FontFileOf("DejaVu Sans").c_str());
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  const std::u16string text = Paragraph();
  // The words as the layout cuts them: each with its trailing space.
  std::vector<std::pair<size_t, size_t>> words;
  for (size_t at = 0; at < text.size();) {
    size_t space = text.find(u' ', at + 1);
    const size_t end = space == std::u16string::npos ? text.size() : space + 1;
    words.emplace_back(at, end - at);
    at = end;
  }
  hb_buffer_t* buffer = hb_buffer_create();
  for (auto _ : state) {
    for (const auto& [at, n] : words) {
      hb_buffer_clear_contents(buffer);
      hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data() + at), static_cast<int>(n), 0,
                          static_cast<int>(n));
      hb_buffer_guess_segment_properties(buffer);
      hb_shape(font, buffer, nullptr, 0);
      benchmark::DoNotOptimize(hb_buffer_get_glyph_positions(buffer, nullptr));
    }
  }
  state.counters["words"] = static_cast<double>(words.size());
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}
BENCHMARK(BM_Anchor_HarfBuzzWords2000)->Unit(benchmark::kMicrosecond);

// --- the roll frame ----------------------------------------------------------------

struct RollScene {
  RollScene() {
    std::u16string lines;
    const char16_t* colours[] = {u"#40FF0000", u"#4000FF00", u"#400000FF", u"#40FFFF00"};
    // 40 lines of 25 glyphs; every other line holds a block-coloured span.
    for (int i = 0; i < 40; ++i) {
      std::u16string line = u"Roll line of the credits ";
      line = line.substr(0, 25);
      if (i % 2 == 0) {
        lines += u"<font block-color='" + std::u16string(colours[i / 2 % 4]) + u"'>" + line.substr(0, 5) + u"</font>" +
                 line.substr(5);
      } else {
        lines += line;
      }
      lines += u"<br/>";
    }
    root = SceneOf(u"<m_scene><roll id='r' face='DejaVu Sans' scale='no-scale' size='0.3' speed='0' start-pos='1'>" +
                   lines + u"</roll></m_scene>");
    element = At(root, u"r");
  }
  KScenes::ElementPtr root;
  KScenes::CoElement* element = nullptr;
};

void FrameBegin(GLFBuffer& target) { caldre::draw::test::SceneUnitsBegin(target, 1920, 1080); }

void FrameEnd(GLFBuffer& target) {
  target.BindBuffer(false, false);
  glFinish();
}

const float kRollBox[3] = {3.5f, 2.0f, 0};

void BM_RollFrame1080(benchmark::State& state) {
  GLFontCache fonts(gContext);
  RollScene scene;
  draw::GLTextLayout layout(&fonts, nullptr);
  GLFBuffer target;
  target.Init(1, 1920, 1080, GL_NEAREST, GL_RGBA8, nullptr);
  draw::TextDrawArgs args;
  args.frameStep = 0.04;
  for (auto _ : state) {
    FrameBegin(target);
    draw::RollDraw(layout, scene.element, args, kRollBox);
    FrameEnd(target);
  }
  int glyphs = 0;
  for (const auto& item : layout.Block().items) {
    if (const GLGlyphRun* run = layout.RunOf(item.get())) glyphs += static_cast<int>(run->shaped.glyphs.size());
  }
  state.counters["glyphs"] = glyphs;
  fonts.Release();
}
BENCHMARK(BM_RollFrame1080)->Unit(benchmark::kMillisecond);

void BM_Anchor_OneBufferFrame1080(benchmark::State& state) {
  GLFontCache fonts(gContext);
  RollScene scene;
  draw::GLTextLayout layout(&fonts, nullptr);
  GLFBuffer target;
  target.Init(1, 1920, 1080, GL_NEAREST, GL_RGBA8, nullptr);
  draw::TextDrawArgs args;
  // The frame's triangles in window coordinates with their colours.
  std::vector<GLfloat> feedback(size_t{1} << 24);
  FrameBegin(target);
  glFeedbackBuffer(static_cast<GLsizei>(feedback.size()), GL_3D_COLOR, feedback.data());
  glRenderMode(GL_FEEDBACK);
  draw::RollDraw(layout, scene.element, args, kRollBox);
  const GLint n = glRenderMode(GL_RENDER);
  FrameEnd(target);
  std::vector<GLfloat> vertices;  // x, y, z, r, g, b, a
  for (GLint i = 0; i < n;) {
    const GLint token = static_cast<GLint>(feedback[i++]);
    if (token == GL_POLYGON_TOKEN) {
      const int count = static_cast<int>(feedback[i++]);
      const GLfloat* v = &feedback[i];
      for (int k = 1; k + 1 < count; ++k) {
        for (int corner : {0, k, k + 1}) vertices.insert(vertices.end(), v + corner * 7, v + corner * 7 + 7);
      }
      i += count * 7;
    } else if (token == GL_PASS_THROUGH_TOKEN) {
      i += 1;
    } else if (token == GL_POINT_TOKEN || token == GL_BITMAP_TOKEN || token == GL_DRAW_PIXEL_TOKEN ||
               token == GL_COPY_PIXEL_TOKEN) {
      i += 7;
    } else if (token == GL_LINE_TOKEN || token == GL_LINE_RESET_TOKEN) {
      i += 14;
    } else {
      break;
    }
  }
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(GLfloat)), vertices.data(),
               GL_STATIC_DRAW);
  const GLsizei triangles = static_cast<GLsizei>(vertices.size() / 7);
  for (auto _ : state) {
    FrameBegin(target);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 1920, 0, 1080, 0, -1);  // window depth 0..1
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, 7 * sizeof(GLfloat), nullptr);
    glColorPointer(4, GL_FLOAT, 7 * sizeof(GLfloat), reinterpret_cast<const void*>(3 * sizeof(GLfloat)));
    glDrawArrays(GL_TRIANGLES, 0, triangles);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_BLEND);
    FrameEnd(target);
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDeleteBuffers(1, &buffer);
  state.counters["triangles"] = triangles / 3;
  fonts.Release();
}
BENCHMARK(BM_Anchor_OneBufferFrame1080)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return caldre::bench::GLBenchMain(argc, argv, "composer_draw_bench", &gContext);
}
