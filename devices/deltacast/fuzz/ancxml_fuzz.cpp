// The packets a frame's "ANC.Line.<n>" text describes: any text parses or
// is refused; every packet has a non-zero DID and 1 to 1,048,576 bytes, and
// cuts into card packets of at most 255 bytes that add up to what is sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <devices/anc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  std::vector<AncPacketBytes> packets;
  if (!AncLinePacketsParse(text.c_str(), &packets)) return 0;
  for (const AncPacketBytes& p : packets) {
    if (p.did == 0 || p.data.empty() || p.data.size() > 1048576) std::abort();
    size_t sent = 0;
    for (const AncChunk& c : AncPacketChunks(p.did, p.second, p.data.data(), p.data.size())) {
      if (c.count < 1 || c.count > 255) std::abort();
      sent += static_cast<size_t>(c.count);
    }
    if (sent != ((p.did & 0x80) && p.second < 1 ? p.data.size() : std::min<size_t>(p.data.size(), 255))) std::abort();
  }
  return 0;
}
