// libFuzzer target of the command parser: request lines from the network go
// through tokenising, the parameter getters, URL decoding and the reply form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "line_server.h"
#include "logger.h"
#include "request.h"

using namespace caldre::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  EngineRequest req(line, ConnectionInfo{});
  const char* names[] = {"ID", "Key", "Value", "Host", "F", ""};
  for (const char* name : names) {
    try {
      (void)req.GetParamString(name);
      (void)req.GetParamInteger(name);
      (void)req.GetParamDecimal(name);
      (void)FormatFloat(req.GetParamFloat(name));
      (void)req.GetParamBoolean(name);
    } catch (const EngineError&) {
    }
    try {
      // A parameter that is read never holds a NUL: it is refused instead.
      if (req.GetParamString(name).find('\0') != std::string::npos) std::abort();
    } catch (const EngineError&) {
    }
  }
  for (const std::string& piece : req.Params()) {
    std::vector<std::string> parts = SplitText(piece, "=");
    if (parts.empty()) std::abort();
    try {
      (void)req.GetParamString(parts[0]);
    } catch (const EngineError&) {
    }
  }
  (void)req.QuotedTokens();
  req.reply.Set(600, line);
  (void)FormatReply(req.reply);

  // Encoding then decoding gives plain ASCII text back unchanged.
  bool ascii = true;
  for (unsigned char c : line) ascii &= c < 0x80;
  if (ascii && UrlDecode(UrlEncode(line)) != line) std::abort();
  return 0;
}
