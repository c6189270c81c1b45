// Overlay audio mixed into frames through named buffers.
#include "audiomix.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio.h"

namespace kxrt {

namespace {

struct MixBuffer {
  int channels = 0;
  int rate = 0;
  std::vector<double> samples;  // interleaved, dst channels
  std::chrono::steady_clock::time_point lastUse;
};

std::mutex g_mixLock;
std::map<std::u16string, MixBuffer>& Buffers() {
  static auto* buffers = new std::map<std::u16string, MixBuffer>;
  return *buffers;
}

}  // namespace

void OverlayAudioMix(Frame* dst, Frame* src, std::u16string_view id) {
  // The overlay's samples, copied under its lock.
  K_AUD_PROPS sp{};
  std::vector<uint8_t> sa;
  int64_t sn = 0;
  if (src != dst) src->AudioCopy(&sp, &sa, &sn);
  dst->AudioModify([&](uint8_t* da, const K_AUD_PROPS& dp, int64_t dn) {
    // The overlay's own samples count when they are usable at this rate;
    // the buffer drains either way.
    const bool srcAudio = AudioFormatUsable(sp) && sn > 0 && sp.nSamplesPerSec == dp.nSamplesPerSec;
    const int ch = dp.nChannels;
    const int db = AudioBytesPerSample(dp.nBitsPerSample), sb = AudioBytesPerSample(sp.nBitsPerSample);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(g_mixLock);
    auto& buffers = Buffers();
    for (auto it = buffers.begin(); it != buffers.end();) {
      if (now - it->second.lastUse > std::chrono::seconds(10))
        it = buffers.erase(it);
      else
        ++it;
    }
    MixBuffer& b = buffers[std::u16string(id)];
    if (b.channels != ch || b.rate != dp.nSamplesPerSec) {
      b.samples.clear();
      b.channels = ch;
      b.rate = dp.nSamplesPerSec;
    }
    b.lastUse = now;
    if (srcAudio) {
      const size_t at = b.samples.size();
      b.samples.resize(at + static_cast<size_t>(sn) * ch, 0.0);
      for (int64_t i = 0; i < sn; ++i)
        for (int c = 0; c < ch && c < sp.nChannels; ++c)
          b.samples[at + static_cast<size_t>(i) * ch + c] =
              AudioSampleRead(sa.data() + (i * sp.nChannels + c) * sb, sp.nBitsPerSample);
      const size_t limit = static_cast<size_t>(b.rate) * ch;
      if (b.samples.size() > limit) b.samples.erase(b.samples.begin(), b.samples.end() - limit);
    }
    const size_t n = std::min(b.samples.size() / ch, static_cast<size_t>(dn));
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < ch; ++c) {
        uint8_t* p = da + (static_cast<int64_t>(i) * ch + c) * db;
        AudioSampleWrite(p, dp.nBitsPerSample, AudioSampleRead(p, dp.nBitsPerSample) + b.samples[i * ch + c]);
      }
    b.samples.erase(b.samples.begin(), b.samples.begin() + static_cast<std::ptrdiff_t>(n * ch));
  });
}

}  // namespace kxrt
