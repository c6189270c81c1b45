// The packets a frame's "ANC.Line.<n>" text describes, inserted into a VANC
// buffer the way the playout builds it: whatever the text, its "offset"
// attributes and the line, nothing is written outside the buffer and each
// insert moves the offset on by the words of its packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <bluefish/bfc.h>
#include <devices/anc.h>

#include "bfanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int line = data[0] % 24 - 2;
  const bool sd = data[1] & 1;
  std::u16string text;
  for (size_t i = 2; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  std::vector<AncPacketBytes> packets;
  if (!AncLinePacketsParse(text.c_str(), &packets)) return 0;
  const uint32_t width = sd ? 720 : 1920;
  const size_t bytes = static_cast<size_t>((width + 47) / 48 * 128) * 20;
  uint32_t* vanc = static_cast<uint32_t*>(bfAlloc(bytes));
  const bf::BFVancTarget target{vanc, bytes / 4, 0, sd ? 2 : 0, width};
  int offset = 0;
  for (const AncPacketBytes& p : packets) {
    const int from = p.offset >= 0 ? p.offset : offset;
    offset = bf::BFVancInsertPacket(target, line, p.did, p.second, p.data.data(), p.data.size(), from);
    if (offset <= from) std::abort();
  }
  bfFree(bytes, vanc);
  return 0;
}
