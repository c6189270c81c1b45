// One DV frame apart: its picture stays the whole frame (what DV decoders
// take), its audio comes out as interleaved 16-bit PCM through libavformat's
// DV demuxer, run over the frame's bytes alone.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

namespace caldre::ffmpeg {

struct DvFrame {
  int width = 0, height = 0;
  int rateNum = 0, rateDen = 0;  // frames per second
  int channels = 0, sampleRate = 0;
  std::vector<int16_t> audio;  // interleaved, channels per sample
};

// S_OK, or kUnknownFileType for bytes that are no DV frame.
HRESULT DvFrameSplit(const uint8_t* frame, size_t size, DvFrame* out);

}  // namespace caldre::ffmpeg
