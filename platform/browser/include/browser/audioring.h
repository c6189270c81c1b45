// Page audio between the web process and the page engine: a ring of records
// in a sealed memfd that the web process's audio element writes and the page
// engine reads, with an eventfd that the writer signals after each record.
// Both file descriptors travel in one user message ("__AUDIO_CHANNEL__"), so
// there is no name another program could take.
//
// The ring is single-writer, single-reader. Positions count bytes from the
// start and only grow; a record never straddles the end (the writer skips to
// the start with a pad record when the rest is too short). The writer drops a
// record that does not fit and counts it; it never waits.
//
// Each record: RecordHeader, then `bytes` bytes of interleaved samples, padded
// to 8 bytes. The header carries the format of its own samples ("format first").
// The reader trusts nothing it reads from the shared page: it keeps its own
// read position and checks every header and position against the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace caldre::browser::audioring {

inline constexpr uint32_t kMagic = 0x4B415552;  // "KAUR"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kCapacity = 4u << 20;  // ring bytes (~10 s of 48 kHz stereo float)
inline constexpr uint32_t kRecordBytesMax = 256u << 10;
inline constexpr uint16_t kChannelsMax = 32;
inline constexpr uint32_t kRateMin = 1000, kRateMax = 384000;

inline constexpr uint16_t kFormatPad = 0;  // a pad record: skip to the ring's start
inline constexpr uint16_t kFormatS16 = 1;
inline constexpr uint16_t kFormatF32 = 2;

struct alignas(64) Header {
  uint32_t magic;
  uint32_t version;
  uint64_t capacity;
  alignas(64) std::atomic<uint64_t> writePos;  // written by the writer only
  alignas(64) std::atomic<uint64_t> readPos;   // written by the reader only
  alignas(64) std::atomic<uint64_t> dropped;   // records the writer could not place
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct RecordHeader {
  uint32_t bytes;      // sample bytes that follow
  uint32_t rate;
  uint16_t channels;
  uint16_t format;     // kFormat*
  uint32_t frames;     // sample frames; bytes = frames x channels x sample size
};
static_assert(sizeof(RecordHeader) == 16);

inline constexpr size_t kDataOffset = sizeof(Header);
inline constexpr size_t kFileSize = kDataOffset + kCapacity;

inline uint32_t SampleBytes(uint16_t format) {
  return format == kFormatS16 ? 2 : format == kFormatF32 ? 4 : 0;
}
inline uint64_t Padded(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Writer side: places one record of whole frames; false (counted as dropped)
// when it does not fit now.
inline bool Write(Header* h, uint8_t* data, uint32_t rate, uint16_t channels, uint16_t format, uint32_t frames,
                  const void* samples) {
  const uint64_t bytes = uint64_t(frames) * channels * SampleBytes(format);
  const uint64_t need = sizeof(RecordHeader) + Padded(bytes);
  if (bytes == 0 || need > kRecordBytesMax + sizeof(RecordHeader)) return false;
  uint64_t w = h->writePos.load(std::memory_order_relaxed);
  const uint64_t r = h->readPos.load(std::memory_order_acquire);
  uint64_t offset = w % kCapacity;
  uint64_t pad = 0;
  if (kCapacity - offset < need) pad = kCapacity - offset;  // skip the rest of the ring
  if (w + pad + need - r > kCapacity) {
    h->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (pad) {
    if (pad >= sizeof(RecordHeader)) {
      RecordHeader p{static_cast<uint32_t>(pad - sizeof(RecordHeader)), 0, 0, kFormatPad, 0};
      std::memcpy(data + offset, &p, sizeof p);
    }
    w += pad;
    offset = 0;
  }
  RecordHeader rec{static_cast<uint32_t>(bytes), rate, channels, format, frames};
  std::memcpy(data + offset, &rec, sizeof rec);
  std::memcpy(data + offset + sizeof rec, samples, bytes);
  h->writePos.store(w + need, std::memory_order_release);
  return true;
}

}  // namespace caldre::browser::audioring
