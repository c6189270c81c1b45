// Sample-rate conversion of frames' interleaved audio with the audio core's
// streaming resamplers (audio/resampler.h: 64-tap polyphase filter, the
// read position kept as an exact input index and phase).
//
// A stream (AudioRateStream) carries the resamplers' state from one frame
// to the next, so the frames of one stream come out as one continuous
// signal and their sample counts follow the rate ratio without drift. A
// stream starts with the filter's look-ahead (32 input samples) of
// silence: its audio is that much late (0.73 ms at 44.1 kHz), and in
// exchange every frame gets the samples of its own span, ceil(N x out / in)
// in all after N input samples (40 ms frames: 1,764 <-> 1,920 each). A
// change of either rate or of the channel count starts the stream afresh.
// A frame converted alone (no stream) is resampled on its own, its end
// drained against silence, so it keeps its span exactly.
//
// The converter identifiers of KXConvert and of the converter objects name
// streams (AudioRateStreams): each keeps the streams of its callers, at most
// kMaxStreams, dropping the one unused longest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include <audio/resampler.h>
#include <typelib/types.h>

namespace kxrt {

class AudioRateStream {
 public:
  // Resamples `samples` sample frames of interleaved audio in `from`'s
  // format to `toRate` (channels and sample format kept) into `out`
  // (replaced); `made` receives the sample frames written. `alone`: the
  // block is a stream of its own (no state kept, the tail drained).
  // E_INVALIDARG for an unusable format or rate, or a result beyond 32-bit
  // byte counts; E_OUTOFMEMORY.
  HRESULT Process(const uint8_t* src, const K_AUD_PROPS& from, int64_t samples, int toRate, bool alone,
                  std::vector<uint8_t>* out, int64_t* made);

 private:
  HRESULT Start(int channels, int fromRate, int toRate);

  std::mutex lock_;
  std::vector<std::unique_ptr<ChannelResampler32f>> resamplers_;
  int channels_ = 0, fromRate_ = 0, toRate_ = 0;
  std::vector<float> plane_, resampled_;
};

class AudioRateStreams {
 public:
  static constexpr size_t kMaxStreams = 64;
  // The stream of an identifier, made when it has none.
  std::shared_ptr<AudioRateStream> Get(std::u16string_view id);

 private:
  struct Entry {
    std::u16string id;
    std::shared_ptr<AudioRateStream> stream;
    uint64_t used = 0;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace kxrt
