// Property-tree figures, each beside its anchor in the same run:
// - XML read and write of a 10,000-item playlist-like document (MB/s of the
//   UTF-16 text) beside libxml2 parsing the same document as UTF-8 into its
//   DOM and writing it again; the writes also for 100 and 1,000 items (a
//   tree that fits the caches, and one that does not);
// - attribute lookup by name on nodes of 10 and 1,000 attributes beside
//   std::unordered_map<std::u16string, ...>;
// - emptying a node of 10,000 children one by one (front and back);
// - typed path reads ("items::item[n]::duration" as a double) per second.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "proptree/nodepath.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

XMLNodePtr Playlist(int items) {
  XMLNodePtr root(u"playlist", nullptr, nullptr);
  root->AttributeSet(u"name", -1, u"Evening block", true);
  XMLNodePtr list = NodeChildCreate(root.Get(), u"items");
  for (int i = 0; i < items; ++i) {
    XMLNodePtr item = list->NodeChildCreateNamed(u"item", -1, nullptr, -1);
    const std::u16string n = W(std::to_string(i));
    item->AttributeSet(u"id", -1, (u"clip" + n).c_str(), true);
    item->AttributeSet(u"file", -1, (u"/media/clips/clip_" + n + u".mxf").c_str(), true);
    item->AttributeSet(u"in", -1, u"00:00:10:00", true);
    item->AttributeSet(u"out", -1, u"00:01:10:00", true);
    item->AttributeSet(u"duration", -1, 60.0 + i % 7, true);
    item->AttributeSet(u"audio.gain", -1, u"-3.5", true);
    NodeChildCreate(item.Get(), u"title", (u"Clip & title #" + n).c_str());
  }
  return root;
}

const std::u16string& PlaylistText() {
  static const std::u16string text = [] {
    std::u16string t;
    NodeSaveText(Playlist(10000).Get(), &t);
    return t;
  }();
  return text;
}

const std::string& PlaylistUtf8() {
  static const std::string text = [] {
    const std::u16string& w = PlaylistText();
    return std::string(w.begin(), w.end());  // the document is ASCII
  }();
  return text;
}

void BM_XmlRead(benchmark::State& state) {
  const std::u16string& text = PlaylistText();
  for (auto _ : state) {
    XMLNodePtr n(u"x", nullptr, nullptr);
    benchmark::DoNotOptimize(NodeParseText(n.Get(), text.c_str()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_XmlRead)->Unit(benchmark::kMillisecond);

void BM_XmlRead_Anchor_Libxml2Dom(benchmark::State& state) {
  const std::u16string& wide = PlaylistText();
  const std::string& text = PlaylistUtf8();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "playlist.xml", nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  // Same document, counted in the bytes of its UTF-16 form as above.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wide.size() * 2));
}
BENCHMARK(BM_XmlRead_Anchor_Libxml2Dom)->Unit(benchmark::kMillisecond);

void BM_XmlWrite(benchmark::State& state) {
  XMLNodePtr doc = Playlist(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::u16string t;
    NodeSaveText(doc.Get(), &t);
    bytes = t.size() * 2;
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_XmlWrite)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_XmlWrite_Anchor_Libxml2Dom(benchmark::State& state) {
  std::u16string w;
  NodeSaveText(Playlist(static_cast<int>(state.range(0))).Get(), &w);
  const std::string text(w.begin(), w.end());
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "playlist.xml", nullptr, XML_PARSE_NONET);
  const int64_t wideBytes = static_cast<int64_t>(w.size() * 2);
  for (auto _ : state) {
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    benchmark::DoNotOptimize(out);
    xmlFree(out);
  }
  xmlFreeDoc(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wideBytes);
}
BENCHMARK(BM_XmlWrite_Anchor_Libxml2Dom)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

std::vector<std::u16string> Names(int n) {
  std::vector<std::u16string> names;
  for (int i = 0; i < n; ++i) names.push_back(u"attribute.name_" + W(std::to_string(i)));
  return names;
}

void BM_AttributeLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::u16string> names = Names(n);
  XMLNodePtr node(u"n", nullptr, nullptr);
  for (const auto& name : names) node->AttributeSet(name.c_str(), -1, u"v", true);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(node->AttributeFindOrCreate(names[i].c_str(), -1, false));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_AttributeLookup)->Arg(10)->Arg(1000);

void BM_AttributeLookup_Anchor_UnorderedMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::u16string> names = Names(n);
  std::unordered_map<std::u16string, std::shared_ptr<XMLAttribute>> map;
  for (const auto& name : names) map.emplace(name, std::make_shared<XMLAttribute>());
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(std::u16string(names[i].c_str()));  // a key built from the caller's text, as above
    benchmark::DoNotOptimize(it->second);
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_AttributeLookup_Anchor_UnorderedMap)->Arg(10)->Arg(1000);

// Emptying a node child by child; the figure is per child removed.
void BM_EmptyChildByChild(benchmark::State& state) {
  const bool fromFront = state.range(0) == 0;
  for (auto _ : state) {
    state.PauseTiming();
    XMLNodePtr node(u"n", nullptr, nullptr);
    for (int i = 0; i < 10000; ++i) node->NodeChildCreateNamed(u"item", -1, nullptr, -1);
    state.ResumeTiming();
    for (int i = 10000; i > 0; --i) node->NodeChildRemoveAt(fromFront ? 0 : i - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  state.SetLabel(fromFront ? "from the front" : "from the back");
}
BENCHMARK(BM_EmptyChildByChild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EmptyChildByChild_Anchor_Vector(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<XMLNodePtr> v;
    for (int i = 0; i < 10000; ++i) v.emplace_back(u"item", nullptr, nullptr);
    state.ResumeTiming();
    while (!v.empty()) v.pop_back();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_EmptyChildByChild_Anchor_Vector)->Unit(benchmark::kMillisecond);

void BM_TypedPathRead(benchmark::State& state) {
  XMLNodePtr doc = Playlist(1000);
  std::vector<std::u16string> paths;
  for (int i = 0; i < 1000; i += 37) paths.push_back(u"items::item[" + W(std::to_string(i)) + u"]::duration");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(NodeAttributeDoubleGet(doc.Get(), paths[i].c_str(), 0));
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TypedPathRead);

// Anchor: the same reads through a flat map of path text to value.
void BM_TypedPathRead_Anchor_UnorderedMap(benchmark::State& state) {
  std::unordered_map<std::u16string, double> flat;
  std::vector<std::u16string> paths;
  for (int i = 0; i < 1000; ++i) {
    const std::u16string p = u"items::item[" + W(std::to_string(i)) + u"]::duration";
    flat.emplace(p, 60.0 + i % 7);
    if (i % 37 == 0) paths.push_back(p);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(flat.find(std::u16string(paths[i].c_str()))->second);
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TypedPathRead_Anchor_UnorderedMap);

}  // namespace

BENCHMARK_MAIN();
