// libFuzzer target of the 3DS model reader: any bytes as a model file,
// loaded from memory without GL (lib3ds through our reader callbacks, the
// face checks, parts, nodes and bounds). Every part's geometry must be
// whole: 9 vertex and 9 normal floats per triangle, 6 texture floats or
// none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <atlbase.h>

#include "render/gl3ds.h"

// lib3ds 1.3 loses the nodes and tracks it was reading when a read fails
// half-way (they are in no list that lib3ds_file_free walks): its own leak,
// not this reader's.
extern "C" const char* __lsan_default_suppressions() { return "leak:lib3ds-1.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CComPtr<OGL3DSObject> model(new OGL3DSObject());
  if (FAILED(model->LoadMemory(data, size, u"/nonexistent-3ds-folder", false))) {
    if (!model->Meshes().empty() || !model->Nodes().empty()) std::abort();
    return 0;
  }
  for (const auto& [name, mesh] : model->Meshes()) {
    for (const auto& holder : mesh->parts) {
      const OGL3DSMeshPart* part = holder.AutoObjPtr();
      const size_t t = static_cast<size_t>(part->triangles);
      if (part->triangles < 1 || part->vertices.size() != t * 9 || part->normals.size() != t * 9 ||
          (!part->texCoords.empty() && part->texCoords.size() != t * 6))
        std::abort();
    }
  }
  return 0;
}
