// Caption distribution packets from the card: whatever their bytes, the
// read of the caption pairs stays within them; a packet built from any
// A/53 caption block is the size its format gives and sums to 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <devices/anc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past it is seen.
  std::vector<uint8_t> bytes(data, data + size);
  uint8_t pairs[4];
  CdpCaptionPairs(bytes.data(), bytes.size(), pairs);
  if (bytes.empty()) return 0;  // a null source builds nothing
  const int format = data[0];
  int rate = 0, count = 0;
  CdpRateGet(format, &rate, &count);
  const std::vector<uint8_t> cdp = CdpBuild(bytes.data(), bytes.size(), static_cast<uint16_t>(size), format, nullptr);
  if (cdp.size() != static_cast<size_t>(13 + 3 * count)) std::abort();
  unsigned sum = 0;
  for (uint8_t b : cdp) sum += b;
  if (sum & 0xFF) std::abort();
  if (!CdpCaptionPairs(cdp.data(), cdp.size(), pairs)) std::abort();
  return 0;
}
