// Fuzz target of the XML readers: the bytes are decoded as a file would be,
// read as an element, as a fragment and as an attribute list, and written
// again. Every attribute value read must survive a write and a read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proptree/nodepath.h"
#include "proptree/valueparse.h"
#include "proptree/xmltext.h"

using namespace XMLParse;

namespace {

void ValuesSurvive(CoXMLNode* node, int depth) {
  if (depth > 8) return;
  const int n = node->AttributeCount();
  for (int i = 0; i < n; ++i) {
    std::u16string value;
    node->AttributeValueByIndex(i, &value);
    XMLNodePtr probe(u"p", nullptr, nullptr);
    probe->AttributeSet(u"v", -1, value.c_str(), true);
    std::u16string text;
    NodeSaveText(probe.Get(), &text);
    XMLNodePtr back(u"x", nullptr, nullptr);
    if (FAILED(NodeParseText(back.Get(), text.c_str()))) std::abort();
    if (NodeAttributeStringGet(back.Get(), u"v") != value) std::abort();
  }
  for (const XMLNodePtr& c : node->NodeChildrenGet()) ValuesSurvive(c.Get(), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::u16string text = TextBytesToString(data, size);
  XMLNodePtr element(u"x", nullptr, nullptr);
  if (SUCCEEDED(NodeParseText(element.Get(), text.c_str()))) {
    std::u16string out;
    NodeSaveText(element.Get(), &out);
    XMLNodePtr again(u"x", nullptr, nullptr);
    if (FAILED(NodeParseText(again.Get(), out.c_str()))) std::abort();  // written text always reads
    ValuesSurvive(element.Get(), 0);
  }
  XMLNodePtr scene(u"scene", nullptr, u"id");
  NodeParseText(scene.Get(), text.c_str(), nullptr, true);
  std::u16string out;
  NodeWriteXml(scene.Get(), out, -1);
  XMLNodePtr list(u"node_param", nullptr, nullptr);
  NodeAttributesParse(list.Get(), text.c_str(), nullptr, true, eKUT_Update, true);
  NodeAttributesSave(list.Get(), &out);
  std::u16string decoded = text;
  XmlEntitiesDecode(decoded);
  return 0;
}
