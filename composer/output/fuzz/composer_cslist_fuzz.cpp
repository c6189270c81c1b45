// libFuzzer target of the checksum list reader: any bytes as a list file.
// Only whole records are taken; what is read writes back as records in
// ascending start time, and those bytes read again give the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <atlbase.h>

#include "output/checksums.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CComPtr<KCSDeque> list;
  if (FAILED(KCSDequeCreate(&list))) return 0;
  const int count = list->LoadBytes(data, size);
  if (count < 0 || static_cast<size_t>(count) > size / kCSRecordSize) std::abort();
  const std::string bytes = list->SaveBytes();
  if (bytes.size() != static_cast<size_t>(count) * kCSRecordSize) std::abort();
  // Ascending start times, each once.
  for (size_t at = kCSRecordSize; at < bytes.size(); at += kCSRecordSize) {
    int64_t before = 0, now = 0;
    for (int i = 7; i >= 0; --i) {
      before = static_cast<int64_t>((static_cast<uint64_t>(before) << 8) |
                                    static_cast<uint8_t>(bytes[at - kCSRecordSize + i]));
      now = static_cast<int64_t>((static_cast<uint64_t>(now) << 8) | static_cast<uint8_t>(bytes[at + i]));
    }
    if (!(before < now)) std::abort();
  }
  CComPtr<KCSDeque> again;
  if (FAILED(KCSDequeCreate(&again))) return 0;
  if (again->LoadBytes(bytes.data(), bytes.size()) != count || again->SaveBytes() != bytes) std::abort();
  return 0;
}
