// "dc.ip_config" texts: any text is JSON or not, never an exception; a
// valid set-up has terminated texts of at most 31 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* member : {"rx2110Setup", "tx2110Setup"}) {
    const dc::IpConfigResult r = dc::IpConfigParseText(text, member);
    if (r.valid != r.haveSetup) std::abort();
    if (!r.valid) continue;
    for (const char* t : {r.setup.ipAddress, r.setup.subnetMask, r.setup.gateWay, r.setup.ipAddressMulticast})
      if (strnlen(t, 32) > 31) std::abort();
  }
  std::u16string wide;
  for (uint8_t b : text) wide.push_back(static_cast<char16_t>(b));
  (void)dc::IpConfigIsFileName(wide);
  return 0;
}
