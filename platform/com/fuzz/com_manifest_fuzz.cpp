// libFuzzer target: the manifest reader (XML subset and manifest checks).
// Every input must end in a manifest or an error with a line, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manifest.h"
#include "xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  caldre::com::xml::Element root;
  caldre::com::xml::ParseError error;
  if (!caldre::com::xml::Parse(bytes, &root, &error) && error.line < 1) __builtin_trap();
  std::shared_ptr<const caldre::com::detail::Manifest> manifest;
  std::string diagnostic;
  DWORD result = caldre::com::detail::ParseManifest(bytes, u"/fuzz/app.manifest", u"", &manifest, &diagnostic);
  if (result == 0 && !manifest) __builtin_trap();
  if (result != 0 && diagnostic.rfind("/fuzz/app.manifest:", 0) != 0) __builtin_trap();
  return 0;
}
