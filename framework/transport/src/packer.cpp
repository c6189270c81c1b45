// The non-template part of the packer.
#include "transport/packer.h"

#include <string>

#include <win32/text.h>

void PackerLateDeliveryReport(const void* packer, LONG inFlight) {
  const std::u16string text = caldre::FormatW(
      u"KPacker(%p)::PackerStop: %d deliveries still running after 500 ms; the object stays alive until they return\n",
      packer, static_cast<int>(inFlight));
  OutputDebugStringW(text.c_str());
}
