// The scaling quality of a conversion from an object's property tree.
#pragma once

#include <proptree/nodepath.h>
#include <typelib/types.h>

namespace video {

// "scaling_quality" of the node (0 without a node or the property), then
// ScalingQualityChoose (convert.h). The holder is taken by value and
// released on return.
int32_t ScalingQualityGet(XMLParse::XMLNodePtr node, const K_VID_PROPS* src, const K_VID_PROPS* dst, int32_t entryKind);

}  // namespace video
