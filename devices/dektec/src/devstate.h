// What the DekTec devices share beside their restarts: the format their
// matrix callback works with as the format getters read it, their
// statistics counters, and the row configuration both directions start from.
#pragma once

#include <mutex>

#include <dektec/dtapi.h>
#include <proptree/services.h>
#include <proptree/xmlnode.h>
#include <typelib/types.h>

namespace dt {

// A copy of the callback's format under a lock of its own (the callback
// takes no other lock).
class PublishedFormat {
 public:
  void Set(const K_AV_PROPS& props) {
    std::lock_guard<std::mutex> g(lock_);
    props_ = props;
  }
  K_AV_PROPS* CopyTo(K_AV_PROPS* out) {
    if (!out) return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    *out = props_;
    return out;
  }

 private:
  std::mutex lock_;
  K_AV_PROPS props_{};
};

// Adds one to a counter of a statistics node (none: nothing).
inline void StatCount(const XMLParse::XMLNodePtr& stat, const OLECHAR* name) {
  if (stat) XMLParse::PropsCounterAdd(stat.Get(), name, int64_t{1});
}

// Row 0 enabled for one frame a callback: video of all lines of both
// fields, 8-bit 4:2:2, no scaling or line alignment; audio on.
inline Dtapi::DtMxRowConfig DTRowConfigBase() {
  Dtapi::DtMxRowConfig c;
  c.m_Enable = true;
  c.m_RowSize = 1;
  c.m_VideoEnable = true;
  c.m_VidStartLine1 = 1;
  c.m_VidNumLines1 = -1;
  c.m_VidStartLine2 = 1;
  c.m_VidNumLines2 = -1;
  c.m_VidScaling = Dtapi::DTAPI_SCALING_OFF;
  c.m_VidPixelFormat = Dtapi::DTAPI_PXFMT_UYVY422_8B;
  c.m_VidLineAlignment = Dtapi::DTAPI_LINEALIGN_NONE;
  c.m_AudioEnable = true;
  return c;
}

}  // namespace dt
