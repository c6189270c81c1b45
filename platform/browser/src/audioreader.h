// The page engine's end of the page-audio ring (browser/audioring.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "browser/audioring.h"
#include "browser/browser.h"

namespace caldre::browser {

class AudioReader {
 public:
  AudioReader() = default;
  ~AudioReader() { Detach(); }
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // Maps a ring handed over by a web process. Refused (false, the file
  // descriptor left to the caller) unless it is a memfd of the ring's size,
  // sealed against shrinking and growing, with the ring's header.
  bool Attach(int memfd);
  void Detach();
  bool Attached() const { return base_ != nullptr; }

  // Hands every whole record the writer has placed since the last call to
  // `sink`, in order. Records that fail a check end the pass: the reader
  // skips to the writer's position and counts them as lost.
  void Drain(const std::function<void(const AudioBlock&)>& sink);

  uint64_t lost() const { return lost_; }

 private:
  uint8_t* base_ = nullptr;
  uint64_t readPos_ = 0;
  uint64_t lost_ = 0;
  std::vector<uint8_t> copy_;
};

}  // namespace caldre::browser
