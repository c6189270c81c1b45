// Composer scene figures, each beside its anchor in the same run:
// - ElementDoubleAt of "x" during a running eased change, with "add" and
//   "vary" on the element (the scene time moves on every reading), beside
//   three std::unordered_map look-ups and one std::cos;
// - save and load of a scene set of 1,000 elements (writer, reader and the
//   scene list), beside libxml2 reading and writing the same text
//   (xmlReadMemory + xmlDocDumpMemory);
// - ElementsCollectByType of one type over those 1,000 elements, beside a
//   recursive walk of the libxml2 tree comparing names.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <proptree/services.h>
#include <proptree/xmltext.h>

#include "mix/scenepersist.h"
#include "scenes/animation.h"

using namespace KScenes;

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A scene of 1,000 elements: 100 groups of a block, an image, a text (with
// its text) and six more groups.
std::u16string SceneText() {
  std::u16string t = u"<m_scenes active_scene='main'><m_scene name='main'><background/><foreground>";
  for (int g = 0; g < 100; ++g) {
    const std::u16string n = W(std::to_string(g));
    t += u"<group id='g" + n + u"' x='0." + n + u"' y='-0.2' w='0.3' h='0.1'>";
    t += u"<block id='b" + n + u"' color='red(200)'/><img id='i" + n + u"' src='pictures/p" + n + u".png' alpha='0.9'/>";
    t += u"<text id='t" + n + u"' size='0.05'>Line " + n + u"</text>";
    for (int k = 0; k < 6; ++k) t += u"<group id='s" + W(std::to_string(k)) + u"' r='" + n + u"'/>";
    t += u"</group>";
  }
  t += u"</foreground></m_scene></m_scenes>";
  return t;
}

const std::u16string& Text() {
  static const std::u16string text = SceneText();
  return text;
}
const std::string& Utf8() {
  static const std::string text(Text().begin(), Text().end());  // ASCII
  return text;
}

void BM_ElementDoubleAt_EasedAddVary(benchmark::State& state) {
  ElementPtr root;
  ElementCreate(&root, u"m_scene", nullptr, u"id");
  XMLParse::NodeParseText(root.Get(), u"<m_scene><group id='g' x='0'><add x='0.001'/><vary x='0.05' time='3'/></group></m_scene>");
  ElementPtr g(XMLParse::NodeByPathFind(root.Get(), u"g"));
  ElementChange(g.Get(), nullptr, u"x=1 _change_accel_=1", 1e9, 0);
  double t = 1;
  ElementDoubleAt(g.Get(), u"x", 0, t, -2);
  for (auto _ : state) {
    t += 0.04;
    benchmark::DoNotOptimize(ElementDoubleAt(g.Get(), u"x", 0, t, -2));
  }
}
BENCHMARK(BM_ElementDoubleAt_EasedAddVary);

void BM_ElementDoubleAt_Anchor_ThreeLookupsAndCos(benchmark::State& state) {
  std::unordered_map<std::u16string, double> element{{u"x", 0.5}, {u"y", 0.1}, {u"w", 1}},
      from{{u"x", 0}, {u"_start_", 1}}, vary{{u"x", 0.05}, {u"time", 3}};
  double t = 1;
  for (auto _ : state) {
    t += 0.04;
    const double v = element.find(u"x")->second + from.find(u"x")->second + vary.find(u"x")->second * std::cos(t);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ElementDoubleAt_Anchor_ThreeLookupsAndCos);

// The text read into a new scene set and the set written as text again
// (the composer's IKPersist path), every iteration from the same text.
void BM_SceneSetSaveLoad_1000(benchmark::State& state) {
  for (auto _ : state) {
    SceneList scenes;
    composer::ScenesLoadText(scenes, Text().c_str(), nullptr, nullptr);
    std::u16string written;
    composer::ScenesSaveText(scenes, &written, nullptr, nullptr);
    benchmark::DoNotOptimize(written.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Text().size() * 2));
}
BENCHMARK(BM_SceneSetSaveLoad_1000)->Unit(benchmark::kMicrosecond);

void BM_SceneSetSaveLoad_Anchor_Libxml2(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(Utf8().data(), static_cast<int>(Utf8().size()), "set.xml", nullptr, XML_PARSE_NONET);
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    benchmark::DoNotOptimize(size);
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Text().size() * 2));
}
BENCHMARK(BM_SceneSetSaveLoad_Anchor_Libxml2)->Unit(benchmark::kMicrosecond);

void BM_ElementsCollectByType_1000(benchmark::State& state) {
  XMLParse::XMLNodePtr doc;
  XMLParse::XMLNodeCreate(&doc);
  XMLParse::NodeParseText(doc.Get(), Text().c_str());
  SceneList scenes;
  composer::ScenesLoad(scenes, doc.Get(), nullptr, nullptr);
  ElementPtr root = scenes.ActiveSceneGet();
  const OLECHAR* types[] = {u"img", nullptr};
  for (auto _ : state) {
    ElementsFound found;
    benchmark::DoNotOptimize(ElementsCollectByType(root.Get(), types, found));
  }
}
BENCHMARK(BM_ElementsCollectByType_1000)->Unit(benchmark::kMicrosecond);

int Walk(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& found) {
  int n = 0;
  for (xmlNodePtr c = node; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) {
      found.push_back(c);
      ++n;
    }
    n += Walk(c->children, name, found);
  }
  return n;
}

void BM_ElementsCollectByType_Anchor_Libxml2Walk(benchmark::State& state) {
  xmlDocPtr doc = xmlReadMemory(Utf8().data(), static_cast<int>(Utf8().size()), "set.xml", nullptr, XML_PARSE_NONET);
  for (auto _ : state) {
    std::vector<xmlNodePtr> found;
    benchmark::DoNotOptimize(Walk(xmlDocGetRootElement(doc), "img", found));
  }
  xmlFreeDoc(doc);
}
BENCHMARK(BM_ElementsCollectByType_Anchor_Libxml2Walk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
