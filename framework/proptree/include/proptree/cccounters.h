// The caption counters an object's statistics keep beside a node: one
// reference-counted record of five counts per name, held in the node's
// object map (so it lives as long as that entry) and shared by every
// thread that asks for the same name.
#pragma once

#include <atomic>
#include <cstdint>

#include <windows.h>

#include <runtime/autoobj.h>
#include <runtime/holders.h>

#include "proptree/xmlnode.h"

// Frames seen carrying each kind of ancillary item: "C608", "C708", "GA94"
// (ATSC), "SCTE-104", "SCTE-35".
class CC_COUNTERS : public AutoObjBase<CC_COUNTERS, IUnknown> {
 public:
  std::atomic<int32_t> c608{0};
  std::atomic<int32_t> c708{0};
  std::atomic<int32_t> ga94{0};
  std::atomic<int32_t> scte104{0};
  std::atomic<int32_t> scte35{0};
};

namespace XMLParse {

// The node's counters of that name, made (all counts 0) when the name holds
// nothing yet; `created` tells whether this call made them. The lookup and
// the creation happen under one hold of the map's lock, so two threads get
// the same record and one of them sees `created`. Empty when the name holds
// an object of another kind, or for a null node or name.
CAutoObj<CC_COUNTERS> CcCountersGet(CoXMLNode* node, const OLECHAR* name, bool* created);

}  // namespace XMLParse
