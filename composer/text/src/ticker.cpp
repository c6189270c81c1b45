// Ticker content counters.
#include "text/ticker.h"

#include <proptree/nodepath.h>
#include <proptree/xmlnode.h>

namespace text {

int32_t ContentIntAdd(XMLParse::CoXMLNode* node, const OLECHAR* name, int32_t delta, bool create, int32_t modulo) {
  if (!node || !name) return -1;
  bool found = false;
  const int32_t value = XMLParse::NodeAttributeIntGet(node, name, 0, &found);
  if (!found && !create) return -1;
  int64_t sum = static_cast<int64_t>(value) + delta;
  if (modulo > 0) {
    sum %= modulo;
    if (sum < 0) sum += modulo;
  } else {
    sum = sum < INT32_MIN ? INT32_MIN : sum > INT32_MAX ? INT32_MAX : sum;
  }
  const int32_t result = static_cast<int32_t>(sum);
  XMLParse::NodeAttributeSet(node, name, result);
  return result;
}

}  // namespace text
