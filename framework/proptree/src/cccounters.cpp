// The caption counters kept beside a node.
#include "proptree/cccounters.h"

#include <new>

namespace XMLParse {

CAutoObj<CC_COUNTERS> CcCountersGet(CoXMLNode* node, const OLECHAR* name, bool* created) {
  if (created) *created = false;
  if (!node || !name) return CAutoObj<CC_COUNTERS>();
  uint8_t made = 0;
  CAutoObj<CC_COUNTERS> counters = node->ObjectsMapValueGetOrCreate<CAutoObj<CC_COUNTERS>>(
      name, &made, [] { return CAutoObj<CC_COUNTERS>(new (std::nothrow) CC_COUNTERS()); });
  if (created) *created = made != 0;
  return counters;
}

}  // namespace XMLParse
