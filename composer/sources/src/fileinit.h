// Small helpers of the file source's opening: the side nodes of its source
// description, the audio format of a format slot.
#pragma once

#include <cstdint>

#include <proptree/xmlnode.h>
#include <typelib/types.h>

// The side node `name` of a node: kept in the node's object map (not among
// its XML children; it keeps no link to the node, which may go first). Empty when absent and not
// `create`; with `create` a missing one is made (`created`, when given,
// says so).
XMLParse::XMLNodePtr NodeChildGetOrCreate(XMLParse::CoXMLNode* node, const OLECHAR* name, bool create, bool* created);

// The audio format of a format slot of an object's format part: the
// conversion format, the output format (computed now) or, for every other
// slot, the input format (audio has no override of its own).
template <class Part>
K_AUD_PROPS AudioFormatByType(Part& part, eKFormatType type) {
  return part.FormatRecordGet(type == eKFT_Convert || type == eKFT_Output ? type : eKFT_Input).audProps;
}
