// The scaling quality from an object's property tree.
#include "video/quality.h"

#include "video/convert.h"

namespace video {

int32_t ScalingQualityGet(XMLParse::XMLNodePtr node, const K_VID_PROPS* src, const K_VID_PROPS* dst, int32_t entryKind) {
  const int32_t value = node ? XMLParse::NodeAttributeIntGet(node.Get(), u"scaling_quality", 0) : 0;
  return ScalingQualityChoose(value, src, dst, entryKind);
}

}  // namespace video
