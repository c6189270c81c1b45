// The audio mix's stream gains.
#include "mix/audiogain.h"

#include <cmath>

#include <proptree/nodepath.h>
#include <scenes/animation.h>

namespace mix {

namespace {

void Collect(XMLParse::CoXMLNode* node, std::vector<KScenes::ElementPtr>& out) {
  for (const XMLParse::XMLNodePtr& child : node->NodeChildrenGet()) {
    if (!child) continue;
    const std::u16string type = child->NodeNameCopy(true);
    if (_wcsicmp(type.c_str(), u"view") == 0) continue;
    if (_wcsicmp(type.c_str(), u"video") == 0)
      out.push_back(KScenes::ElementPtr(static_cast<KScenes::CoElement*>(child.Get())));
    Collect(child.Get(), out);
  }
}

}  // namespace

std::vector<KScenes::ElementPtr> VideoElementsCollect(KScenes::CoElement* scene) {
  std::vector<KScenes::ElementPtr> out;
  if (scene) Collect(scene, out);
  return out;
}

bool StreamElementMatches(KScenes::CoElement* element, int index, const std::u16string& id) {
  const std::u16string streamId = XMLParse::NodeAttributeStringGet(element, u"stream_id", u"");
  if (!streamId.empty() && !id.empty()) return _wcsicmp(streamId.c_str(), id.c_str()) == 0;
  return XMLParse::NodeAttributeIntGet(element, u"stream_idx", 0) == index;
}

double StreamGainGet(const std::vector<KScenes::ElementPtr>& videos, int index, const std::u16string& id, double t) {
  double sum = 0;
  for (const KScenes::ElementPtr& e : videos) {
    if (!StreamElementMatches(e.Get(), index, id)) continue;
    const bool hasGain = !XMLParse::NodeAttributeStringGet(e.Get(), u"audio_gain", u"").empty();
    if (!hasGain && !KScenes::ElementShowAt(e.Get())) continue;
    double gain = std::pow(10.0, KScenes::ElementDoubleAt(e.Get(), u"audio_gain", 0, t, -1, 0) / 20.0);
    if (!hasGain) gain *= KScenes::ElementDoubleAt(e.Get(), u"alpha", 1, t, -1, 0);
    if (std::isfinite(gain)) sum += gain;
  }
  return sum;
}

}  // namespace mix
