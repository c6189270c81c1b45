// VANC samples from the card: whatever their words, the unpack stays within
// the buffers, every packet found lies within the bytes and its line, and
// the caption search (CEA-608 packets, the CDP and its sections) reads
// within the bytes; a CDP it reports lies wholly within them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bfanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool sd = data[0] & 1, interlaced = data[0] & 2;
  const int lineWidth = 1 + data[1] * 8;
  // Exact-size copies, so a read past them is seen.
  std::vector<uint32_t> words((size - 2) / 4);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] =
        static_cast<uint32_t>(data[2 + 4 * i] | data[3 + 4 * i] << 8 | data[4 + 4 * i] << 16 | data[5 + 4 * i] << 24);
  std::vector<uint8_t> bytes(words.size() * 3 / (sd ? 1 : 2) + 1);
  const size_t n = bf::BFVancUnpack(words.data(), words.size() * 4, sd, bytes.data(), bytes.size());
  if (n > bytes.size()) std::abort();
  bytes.resize(n);
  for (const bf::BFAncFound& p : bf::BFAncPacketsFind(bytes.data(), bytes.size(), lineWidth, sd, interlaced)) {
    if (p.count == 0 || p.data + p.count > bytes.size()) std::abort();
    if ((p.data - 6) / static_cast<size_t>(lineWidth) != (p.data + p.count - 1) / static_cast<size_t>(lineWidth))
      std::abort();
  }
  size_t at = 0, length = 0;
  bf::BFCaptionsFromBytes(bytes.data(), bytes.size(), &at, &length);
  if (length && at + length > bytes.size()) std::abort();
  bf::CdpCaptionPairs(bytes.data(), bytes.size());
  return 0;
}
