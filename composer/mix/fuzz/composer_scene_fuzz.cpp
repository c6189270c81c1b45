// Fuzz target of scene XML: the bytes (decoded as a file would be) are read
// as a scene set or a single scene, then every element goes through the
// element operations, the schema queries and the readings a drawn frame
// makes; the set is written again and must read back. Read and written
// directly (without the trees in between) it must give what the tree path
// gives, before and after the operations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <proptree/services.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>

#include "mix/scenepersist.h"
#include "scenes/animation.h"

using namespace KScenes;

namespace {

// The set as the tree path writes it (plain parse, copies into the roots and
// into the saved tree).
std::u16string TreeSaved(SceneList& scenes) {
  XMLParse::XMLNodePtr out;
  XMLParse::XMLNodeCreate(&out);
  if (FAILED(composer::ScenesSave(scenes, out.Get(), u"/fuzz/out.xml", nullptr))) return u"?";
  std::u16string written;
  XMLParse::NodeSaveText(out.Get(), &written);
  return written;
}

std::u16string DirectSaved(SceneList& scenes) {
  std::u16string written;
  if (FAILED(composer::ScenesSaveText(scenes, &written, u"/fuzz/out.xml", nullptr))) return u"?";
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::u16string text = TextBytesToString(data, size);
  XMLParse::XMLNodePtr doc;
  if (FAILED(XMLParse::XMLNodeCreate(&doc)) || FAILED(XMLParse::NodeParseText(doc.Get(), text.c_str()))) return 0;
  SceneList scenes;
  composer::ScenesLoad(scenes, doc.Get(), u"/fuzz/doc.xml", nullptr);
  // The direct path (read into the roots, written from them) gives the set
  // and the text of the tree path.
  {
    SceneList direct;
    if (FAILED(composer::ScenesLoadText(direct, text.c_str(), u"/fuzz/doc.xml", nullptr))) std::abort();
    const std::u16string saved = TreeSaved(scenes);
    if (DirectSaved(direct) != saved || DirectSaved(scenes) != saved || TreeSaved(direct) != saved) std::abort();
  }
  const OLECHAR* all[] = {u"group", u"block", u"img", u"video", u"text", u"roll", u"crawl", u"ticker", u"view",
                          u"camera", u"item", u"m_scene", nullptr};
  double t = 0;
  for (auto& [id, root] : scenes.ScenesSnapshot()) {
    ElementsFound elements;
    ElementsCollectByType(root.Get(), all, elements, 64);
    for (auto [path, e] : elements) {
      ElementDoubleAt(e, u"x", 0, t, -2);
      ElementDoubleAt(e, u"r", 0, t, 360);
      ElementColorAt(e, u"color", 0, t);
      ElementShowAt(e);
      ElementTickerNext(e, true);
      ElementChange(e, u"x", u"0.5", 0.5, 0);
      ElementChange(e, u"show", u"false", 0.25, 0.1);
      ElementChangeStep(e, t + 1);
      INT count = 0;
      e->ElementsGetCount(&count);
      CComBSTR info;
      e->ElementInfoGet(CComBSTR(u"type"), &info);
      e->AttributesInfoGetCount(&count);
      e->ElementReorder(1);
      t += 0.04;
    }
  }
  XMLParse::XMLNodePtr out;
  XMLParse::XMLNodeCreate(&out);
  if (FAILED(composer::ScenesSave(scenes, out.Get(), u"/fuzz/doc.xml", nullptr))) return 0;
  std::u16string written;
  XMLParse::NodeSaveText(out.Get(), &written);
  // After the element operations too.
  if (DirectSaved(scenes) != TreeSaved(scenes)) std::abort();
  XMLParse::XMLNodePtr again;
  XMLParse::XMLNodeCreate(&again);
  if (FAILED(XMLParse::NodeParseText(again.Get(), written.c_str()))) std::abort();
  return 0;
}
