// Sample-rate conversion of frames' audio.
#include "audiorate.h"

#include <algorithm>

#include <ipp/signal_resample.h>

#include "audio.h"

namespace kxrt {

namespace {

constexpr int kHistory = AudioChannelResampler<float>::kMinHistory;

}  // namespace

HRESULT AudioRateStream::Start(int channels, int fromRate, int toRate) {
  channels_ = 0;
  if (resamplers_.size() < static_cast<size_t>(channels)) resamplers_.resize(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    auto& r = resamplers_[static_cast<size_t>(c)];
    if (!r) r = std::make_unique<ChannelResampler32f>();
    ResamplerRelease(r.get());
    if (FAILED(ResamplerSetup(r.get(), fromRate, toRate, kHistory))) return E_OUTOFMEMORY;
  }
  channels_ = channels, fromRate_ = fromRate, toRate_ = toRate;
  return S_OK;
}

HRESULT AudioRateStream::Process(const uint8_t* src, const K_AUD_PROPS& from, int64_t samples, int toRate, bool alone,
                                 std::vector<uint8_t>* out, int64_t* made) {
  if (!out || !made) return E_POINTER;
  *made = 0;
  if (!AudioFormatUsable(from) || toRate <= 800 || samples < 0 || (samples > 0 && !src)) return E_INVALIDARG;
  const int channels = from.nChannels, fromRate = from.nSamplesPerSec;
  const int bytes = AudioBytesPerSample(from.nBitsPerSample);
  // Outputs of a block: at most ceil(samples x toRate / fromRate) + 1.
  const int64_t room = (samples * toRate + fromRate - 1) / fromRate + 2;
  if (room * channels * bytes > INT32_MAX) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(lock_);
  const bool fresh = alone || channels != channels_ || fromRate != fromRate_ || toRate != toRate_;
  if (fresh) {
    HRESULT hr = Start(channels, fromRate, toRate);
    if (FAILED(hr)) return hr;
  }
  try {
    plane_.resize(static_cast<size_t>(std::max<int64_t>(samples, ipps::PolyphaseFilter::kAfter)));
    resampled_.resize(static_cast<size_t>(room));
    out->assign(static_cast<size_t>(room * channels * bytes), 0);
  } catch (const std::bad_alloc&) {
    channels_ = 0;
    return E_OUTOFMEMORY;
  }
  int64_t frames = -1;
  for (int c = 0; c < channels; ++c) {
    ChannelResampler32f* r = resamplers_[static_cast<size_t>(c)].get();
    int64_t count = 0;
    HRESULT hr = S_OK;
    if (fresh && !alone) {
      // The look-ahead of silence in front of a stream (no output yet).
      std::fill(plane_.begin(), plane_.begin() + ipps::PolyphaseFilter::kAfter, 0.0f);
      hr = ResamplerProcess(r, fromRate, plane_.data(), ipps::PolyphaseFilter::kAfter, toRate,
                            static_cast<float*>(nullptr), &count, kHistory);
    }
    for (int64_t i = 0; i < samples; ++i)
      plane_[static_cast<size_t>(i)] =
          static_cast<float>(AudioSampleRead(src + (i * channels + c) * bytes, from.nBitsPerSample));
    count = room;
    if (SUCCEEDED(hr))
      hr = ResamplerProcess(r, fromRate, plane_.data(), samples, toRate, resampled_.data(), &count, kHistory);
    if (SUCCEEDED(hr) && alone) {
      // Drained: the last samples' outputs against silence after them.
      int64_t tail = room - count;
      hr = ResamplerProcess(r, fromRate, static_cast<const float*>(nullptr), 0, toRate, resampled_.data() + count,
                            &tail, kHistory);
      count += tail;
    }
    if (FAILED(hr)) {
      channels_ = 0;  // the next block starts the stream afresh
      return hr;
    }
    // Every channel has the same position, so the same count.
    if (frames < 0) frames = count;
    const int64_t n = std::min(count, frames);
    for (int64_t i = 0; i < n; ++i)
      AudioSampleWrite(out->data() + (i * channels + c) * bytes, from.nBitsPerSample,
                       resampled_[static_cast<size_t>(i)]);
  }
  frames = std::max<int64_t>(frames, 0);
  out->resize(static_cast<size_t>(frames * channels * bytes));
  *made = frames;
  return S_OK;
}

std::shared_ptr<AudioRateStream> AudioRateStreams::Get(std::u16string_view id) {
  std::lock_guard<std::mutex> guard(lock_);
  ++clock_;
  for (Entry& e : entries_) {
    if (e.id == id) {
      e.used = clock_;
      return e.stream;
    }
  }
  if (entries_.size() >= kMaxStreams) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    entries_.erase(oldest);
  }
  entries_.push_back({std::u16string(id), std::make_shared<AudioRateStream>(), clock_});
  return entries_.back().stream;
}

}  // namespace kxrt
