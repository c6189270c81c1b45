// The playout classes of the renderer's lines.
#include "lines.h"

#include <typelib/classes.h>

namespace renderer {

const std::vector<CLSID>& PlayoutClasses() {
  static const std::vector<CLSID> classes = {CLSID_KXRendererDC, CLSID_KXRenderBF, CLSID_KXRenderQZ2,
                                             CLSID_KXRenderDT,   CLSID_KXRenderYN, CLSID_KXRenderTest};
  return classes;
}

}  // namespace renderer
