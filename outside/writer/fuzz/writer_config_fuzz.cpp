// libFuzzer target of the writer's configuration: lines of a script, each
// one a properties text applied whole ("p ..."), a full name set ("s
// name=value"), a choice ("c type name") or an entry's setting ("a type
// entry name=value"). Nothing may crash or leak; a refused change leaves
// the configuration as it was; the configuration's own line, read back,
// sets a fresh writer to the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "attributes.h"
#include "config.h"

namespace {

using writer::ConfigType;
using writer::Pairs;
using writer::WriterConfig;

Pairs Parse(const std::string& text) {
  const std::u16string wide = caldre::Utf8ToUtf16(text);
  CComBSTR b(static_cast<int>(wide.size()), wide.data());
  return writer::AttributeListParse(b);
}

void Step(WriterConfig& config, const std::string& line) {
  if (line.size() < 2) return;
  const std::string rest = line.substr(2);
  const Pairs before = config.All();
  HRESULT hr = S_OK;
  switch (line[0]) {
    case 'p': hr = config.Apply(Parse(rest)); break;
    case 's': {
      const size_t eq = rest.find('=');
      hr = config.Set(rest.substr(0, eq), eq == std::string::npos ? "" : rest.substr(eq + 1));
      break;
    }
    case 'c': {
      const size_t sp = rest.find(' ');
      ConfigType type;
      if (!writer::ConfigTypeParse(rest.substr(0, sp), &type)) return;
      hr = config.Choose(type, sp == std::string::npos ? "" : rest.substr(sp + 1));
      break;
    }
    case 'a': {
      const size_t sp = rest.find(' '), sp2 = rest.find(' ', sp == std::string::npos ? sp : sp + 1);
      ConfigType type;
      if (sp == std::string::npos || sp2 == std::string::npos || !writer::ConfigTypeParse(rest.substr(0, sp), &type))
        return;
      const std::string entry = rest.substr(sp + 1, sp2 - sp - 1), setting = rest.substr(sp2 + 1);
      const size_t eq = setting.find('=');
      hr = config.AttributeSet(type, entry, setting.substr(0, eq), eq == std::string::npos ? "" : setting.substr(eq + 1));
      break;
    }
    default: return;
  }
  if (FAILED(hr) && config.All() != before) std::abort();  // a refusal changed something
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Texts reach the writer as UTF-16 (BSTRs) and are kept as UTF-8: the
  // script goes the same way.
  const std::string script =
      caldre::Utf16ToUtf8(caldre::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size)));
  WriterConfig config;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    Step(config, script.substr(start, end - start));
    start = end + 1;
  }
  // The configuration's line sets a fresh writer to the same.
  const std::u16string line = writer::AttributeListText(config.All());
  CComBSTR b(static_cast<int>(line.size()), line.data());
  WriterConfig fresh;
  if (FAILED(fresh.Apply(writer::AttributeListParse(b))) || fresh.All() != config.All()) std::abort();
  return 0;
}
