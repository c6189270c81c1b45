#include "audioreader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace caldre::browser {

using namespace audioring;

bool AudioReader::Attach(int fd) {
  Detach();
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != kFileSize) return false;
  void* p = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  auto* h = static_cast<Header*>(p);
  if (h->magic != kMagic || h->version != kVersion || h->capacity != kCapacity) {
    munmap(p, kFileSize);
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  readPos_ = h->writePos.load(std::memory_order_acquire);  // start at what comes next
  h->readPos.store(readPos_, std::memory_order_release);
  return true;
}

void AudioReader::Detach() {
  if (base_) munmap(base_, kFileSize);
  base_ = nullptr;
}

void AudioReader::Drain(const std::function<void(const AudioBlock&)>& sink) {
  if (!base_) return;
  auto* h = reinterpret_cast<Header*>(base_);
  const uint8_t* data = base_ + kDataOffset;
  const uint64_t w = h->writePos.load(std::memory_order_acquire);
  auto resync = [&] {
    ++lost_;
    readPos_ = w;
  };
  if (w < readPos_ || w - readPos_ > kCapacity) {
    resync();
  } else {
    while (readPos_ < w) {
      const uint64_t offset = readPos_ % kCapacity, rest = kCapacity - offset;
      if (rest < sizeof(RecordHeader)) {
        readPos_ += rest;
        continue;
      }
      if (w - readPos_ < sizeof(RecordHeader)) {
        resync();
        break;
      }
      RecordHeader rec;
      std::memcpy(&rec, data + offset, sizeof rec);
      const uint64_t size = sizeof(RecordHeader) + Padded(rec.bytes);
      if (size > rest || size > w - readPos_) {
        resync();
        break;
      }
      if (rec.format == kFormatPad) {
        if (size != rest) {
          resync();
          break;
        }
        readPos_ += size;
        continue;
      }
      const uint32_t sb = SampleBytes(rec.format);
      if (sb == 0 || rec.channels == 0 || rec.channels > kChannelsMax || rec.rate < kRateMin ||
          rec.rate > kRateMax || rec.frames == 0 || uint64_t(rec.frames) * rec.channels * sb != rec.bytes) {
        resync();
        break;
      }
      // Copied out first: the writer shares the page and is not trusted.
      copy_.assign(data + offset + sizeof rec, data + offset + sizeof rec + rec.bytes);
      readPos_ += size;
      AudioBlock block;
      block.rate = rec.rate;
      block.channels = rec.channels;
      block.format = static_cast<SampleFormat>(rec.format);
      block.frames = rec.frames;
      block.data = copy_.data();
      sink(block);
    }
  }
  h->readPos.store(readPos_, std::memory_order_release);
}

}  // namespace caldre::browser
