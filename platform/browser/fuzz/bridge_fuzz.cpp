// The page bridge's readers of page input: pseudo-host addresses, parameter
// lists, configuration strings, and the string literal every text becomes in
// a script. A literal must stay one literal: quoted at both ends, no raw line
// break, quote, U+2028/9 or "</" inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/bridge.h"

using namespace caldre::browser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parts = BridgeAddressSplit(text);
  if (parts)
    for (auto& [name, value] : parts->items)
      if (name.empty()) abort();
  ParameterListParse(text);
  ConfigStringParse(text);
  PercentDecode(text);
  JsCall(text, {std::string(text)});

  const std::string literal = JsStringLiteral(text);
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') abort();
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '\\') {
      ++i;  // an escape and the character it escapes
      continue;
    }
    if (c == '"' || c == '\'' || c == '\n' || c == '\r') abort();
    if (c == '<' && literal[i + 1] == '/') abort();
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0 || literal.compare(i, 3, "\xE2\x80\xA9") == 0) abort();
  }
  return 0;
}
