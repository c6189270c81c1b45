// Window titles come from any client of the display: whatever their bytes,
// the cleaned title is valid UTF-16 of at most 127 units without control
// characters. Display texts (from the environment) parse or are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <win32/text.h>

#include "capture/windowlist.h"
#include "capture/x11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool latin1 = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string title = caldre::capture::CleanTitle(bytes, latin1);
  if (title.size() > caldre::capture::kMaxNameUnits) std::abort();
  for (char16_t ch : title)
    if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0)) std::abort();
  std::string utf8;
  if (!caldre::Utf16ToUtf8Strict(title, utf8)) std::abort();  // no broken surrogate pair

  caldre::capture::DisplayAddress where;
  if (caldre::capture::ParseDisplay(std::string(bytes), &where)) {
    if (where.socketPath.empty() == where.host.empty()) std::abort();
    if (!where.host.empty() && (where.port < 6000 || where.port > 65535)) std::abort();
  }
  return 0;
}
