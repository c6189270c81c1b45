// libFuzzer target: content signatures of the decoder table ("<offset>:
// <value>") against a file's first bytes. The input's first line is the
// token (UTF-8), the rest the file's head (at most 512 bytes, as read).
// Properties: no crash; a match never reads past the head (offset + 4 fits).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <win32/text.h>

#include "directshow/decodeparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const size_t tokenSize = newline ? static_cast<size_t>(newline - data) : size;
  const std::u16string token = caldre::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), tokenSize));
  const uint8_t* head = newline ? newline + 1 : data + size;
  size_t headSize = static_cast<size_t>(data + size - head);
  if (headSize > 512) headSize = 512;
  // A private copy of exactly the bytes read, so any read past it is seen.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(headSize ? headSize : 1));
  if (headSize) std::memcpy(copy, head, headSize);
  const bool match = DecodeSignatureMatch(token, copy, headSize);
  if (match && headSize < 4) std::abort();
  std::free(copy);
  return 0;
}
