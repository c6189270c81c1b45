// Stopping the scene's timed changes where they are.
#include "mix/stopchanges.h"

#include <cwchar>
#include <string>
#include <vector>

#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <scenes/animation.h>

namespace mix {

namespace {

constexpr OLECHAR kFrom[] = u"node_from";

bool IsNumber(const std::u16string& text) {
  if (text.empty()) return false;
  const std::string narrow(text.begin(), text.end());
  char* end = nullptr;
  std::strtod(narrow.c_str(), &end);
  return end && *end == 0 && end != narrow.c_str();
}

bool IsColour(const std::u16string& text) {
  // Two different defaults tell a text that reads as a colour from one
  // that falls back.
  return !text.empty() && XMLParse::ColorParse(text.c_str(), 0x01020304u) == XMLParse::ColorParse(text.c_str(), 0x05060708u);
}

int Stop(XMLParse::CoXMLNode* node, double t) {
  int stopped = 0;
  auto* element = static_cast<KScenes::CoElement*>(node);
  if (XMLParse::XMLNodePtr from = node->ObjectsMapNodeGet(kFrom)) {
    std::vector<std::u16string> names;
    from->NodeAttributeNamesGet(&names);
    for (const std::u16string& name : names) {
      // Empty names, "show" and the change's own bookkeeping ("_start_" ...)
      // stay out.
      if (name.empty() || name == u"show" || name[0] == u'_') continue;
      const std::u16string target = XMLParse::NodeAttributeStringGet(node, name.c_str(), u"");
      const std::u16string start = XMLParse::NodeAttributeStringGet(from.Get(), name.c_str(), u"");
      if (IsNumber(target) && (start.empty() || IsNumber(start))) {
        const double now = KScenes::ElementDoubleAt(element, name.c_str(), 0, t, -1, 0);
        XMLParse::NodeAttributeDoubleSet(node, name.c_str(), now);
      } else if (IsColour(target) && (start.empty() || IsColour(start))) {
        const uint32_t now = KScenes::ElementColorAt(element, name.c_str(), 0xFF000000u, t);
        XMLParse::NodeAttributeStringSet(node, name.c_str(), XMLParse::ColorToString(now).c_str());
      }
      // Texts keep their target: the element holds it already.
    }
    node->ObjectsMapRemove(kFrom);
    ++stopped;
  }
  for (const XMLParse::XMLNodePtr& child : node->NodeChildrenGet())
    if (child) stopped += Stop(child.Get(), t);
  return stopped;
}

}  // namespace

int TimedChangesStop(KScenes::CoElement* scene, double t) { return scene ? Stop(scene, t) : 0; }

}  // namespace mix
