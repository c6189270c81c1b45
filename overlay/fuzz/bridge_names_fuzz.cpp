// The property names pages hand the bridge: the input as a pseudo-host
// address (its decoded "name" items) and as a name on its own, read and
// written. A name the bridge lets through is the name the object reads: not
// empty, whole up to the BSTR's terminating zero (no NUL inside), without
// control characters, and let through again when read that way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <atlbase.h>

#include <browser/bridge.h>

#include "pagescript.h"

namespace {

constexpr std::u16string_view kHostWritable = u"host::current::alpha, host::stream.0 host::next::; title";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names{std::string(text)};
  if (auto parts = caldre::browser::BridgeAddressSplit(text))
    for (auto& [name, value] : parts->items)
      if (name == "name") names.push_back(value);
  for (const std::string& name : names) {
    for (const bool write : {false, true}) {
      CComBSTR used;
      if (overlay::BridgeRequestNameTake(name, write, kHostWritable, used) != 0) continue;
      const std::u16string_view whole(used.m_str ? used.m_str : u"", used.Length());
      const std::u16string_view read(used.m_str ? used.m_str : u"");  // as the object reads it
      if (whole.empty() || read.size() != whole.size()) abort();
      for (const char16_t c : whole)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) abort();
      if (overlay::BridgeNameStatus(read, write, kHostWritable) != 0) abort();
    }
  }
  return 0;
}
