// Linear timecode on the simulated cards' LTC connectors, rendered and read
// with libltc.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "simcard/timecode.h"

namespace simcard {

// Renders one frame of LTC per call as signed 16-bit samples at 48 kHz.
class LtcWriter {
 public:
  LtcWriter(int rateNum, int rateDen);
  ~LtcWriter();
  LtcWriter(const LtcWriter&) = delete;
  LtcWriter& operator=(const LtcWriter&) = delete;
  // Appends the samples of the frame with time address `tc` to `out`.
  void Frame(const Timecode& tc, std::vector<int16_t>* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes LTC samples; each decoded frame comes with the sample position
// where it began.
class LtcReader {
 public:
  LtcReader(int rateNum, int rateDen);
  ~LtcReader();
  LtcReader(const LtcReader&) = delete;
  LtcReader& operator=(const LtcReader&) = delete;
  void Write(const int16_t* samples, size_t count);
  struct Decoded {
    Timecode tc;
    int64_t startSample;
  };
  std::vector<Decoded> Take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simcard
