// The integer counters a ticker keeps as attributes of its content node
// (the item counter, the show index of the one-at-a-time modes).
#pragma once

#include <cstdint>

#include <typelib/types.h>

namespace XMLParse {
class CoXMLNode;
}

namespace text {

// Adds `delta` to the integer attribute `name` of `node` and writes the
// result back. An absent attribute counts as 0 when `create` is set; else
// nothing is written and the answer is -1. With `modulo` above 0 the sum
// is taken modulo it with a non-negative remainder, so that counting down
// from item 0 goes on with the last item (modulo - 1). Returns the value
// written.
int32_t ContentIntAdd(XMLParse::CoXMLNode* node, const OLECHAR* name, int32_t delta, bool create, int32_t modulo);

}  // namespace text
