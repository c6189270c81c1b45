// The audio format converter.
#include "audio/converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <ipp/signal.h>

#include "audio/audioformat.h"
#include "samples.h"

namespace {

constexpr int kHistory = 32;
constexpr int64_t kResamplerLength = 1048576;  // what callers expect a block to stay under

// Sample sizes the converter reads and writes: integers of 16, 20, 24 and
// 32 bits, floats of 32 bits only.
bool BitsOk(const WAVEFORMATEX* f) {
  const WORD bits = f->wBitsPerSample;
  if (WaveFormatIsFloat(f)) return bits == 32;
  return bits == 16 || bits == 20 || bits == 24 || bits == 32;
}

// The checks AudioConvert and the set-up share. The room a conversion
// asks for comes from the block align and the bytes it writes from the
// channels and sample size, so the two must agree.
HRESULT FormatsCheck(const WAVEFORMATEX* in, const WAVEFORMATEX* out) {
  for (const WAVEFORMATEX* f : {in, out}) {
    if (!BitsOk(f) || f->nSamplesPerSec == 0 || f->nChannels > AudioFormatConverter::kChannels ||
        !WaveFormatBlockAlignValid(f)) {
      return kAudioFormatNotSupported;
    }
  }
  return S_OK;
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }
int64_t UpTo4(int64_t v) { return (v + 3) & ~int64_t{3}; }
int BytesOf(WORD bits) { return (bits + 7) / 8; }

// Equal channels, rate and samples (size and kind: 32-bit floats are not
// 32-bit integers).
bool SameShape(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec && a.wBitsPerSample == b.wBitsPerSample &&
         WaveFormatIsFloat(&a) == WaveFormatIsFloat(&b);
}

// Both sides 16-bit integers: the chain stays in 16-bit integers.
bool IntegerChain(const WAVEFORMATEX* in, const WAVEFORMATEX* out) {
  return in->wBitsPerSample == 16 && out->wBitsPerSample == 16 && !WaveFormatIsFloat(in) && !WaveFormatIsFloat(out);
}

// The down-mix of I channels to O (< I) in place, unscaled.
template <class T>
void DownMix(BYTE* const* ch, int in, int out, size_t n) {
  DownMixTable(in, out, [&](int from, int to) {
    if constexpr (sizeof(T) == 2) {
      ipps::AddSat16s_I(reinterpret_cast<const int16_t*>(ch[from]), reinterpret_cast<int16_t*>(ch[to]), n);
    } else {
      ipps::Add32f_I(reinterpret_cast<const float*>(ch[from]), reinterpret_cast<float*>(ch[to]), n);
    }
  });
}

}  // namespace

HRESULT AudioConverterSetup(AudioFormatConverter* c, const WAVEFORMATEX* in, const WAVEFORMATEX* out, double factor) {
  if (!c || !in || !out || !(factor >= 0.1 && factor <= 10.0)) return E_INVALIDARG;
  const HRESULT check = FormatsCheck(in, out);
  if (FAILED(check)) return check;
  CritSecGuard guard(c->lock.Section());
  TscCounterReset(c->counter);
  const int common = std::min<int>(in->nChannels, out->nChannels);
  const bool integer = IntegerChain(in, out);
  const int outRate = static_cast<int>(std::floor(out->nSamplesPerSec * factor + 0.5));
  for (int i = 0; i < AudioFormatConverter::kChannels; ++i) {
    if (i >= common) {
      ChannelResamplerRelease(&c->resamplers16[i]);
      ChannelResamplerRelease(&c->resamplers32[i]);
      continue;
    }
    const int r = integer ? ChannelResamplerInit(&c->resamplers16[i], static_cast<int>(in->nSamplesPerSec), outRate,
                                                 kHistory, kResamplerLength)
                          : ChannelResamplerInit(&c->resamplers32[i], static_cast<int>(in->nSamplesPerSec), outRate,
                                                 kHistory, kResamplerLength);
    if (r < 0) return r;
    if (integer) ChannelResamplerRelease(&c->resamplers32[i]);
    else ChannelResamplerRelease(&c->resamplers16[i]);
  }
  std::memcpy(&c->inputFormat, in, sizeof(WAVEFORMATEX));
  std::memcpy(&c->outputFormat, out, sizeof(WAVEFORMATEX));
  c->factor = factor;
  return S_OK;
}

HRESULT AudioConvert(AudioFormatConverter* c, const WAVEFORMATEX* in, const WAVEFORMATEX* out, const void* data,
                     uint32_t inBytes, void* output, int32_t* outBytes, double factor) {
  if (!c || !in || !out || !outBytes) return E_INVALIDARG;
  HRESULT hr = FormatsCheck(in, out);
  if (FAILED(hr)) return hr;
  CritSecGuard guard(c->lock.Section());
  const int64_t e = UpTo4(RoundHalfAway(static_cast<double>(inBytes) / in->nBlockAlign + 1.0));
  const int64_t h = UpTo4(RoundHalfAway(static_cast<double>(e) * out->nSamplesPerSec * factor / in->nSamplesPerSec));
  const int64_t required = h * out->nBlockAlign;
  if (!output) {
    *outBytes = static_cast<int32_t>(std::min<int64_t>(required, INT32_MAX));
    return S_OK;
  }
  if (*outBytes < required) return E_OUTOFMEMORY;
  if (!data) return E_POINTER;
  if (!SameShape(*in, c->inputFormat) || !SameShape(*out, c->outputFormat) || factor != c->factor) {
    hr = AudioConverterSetup(c, in, out, factor);
    if (FAILED(hr)) return hr;
  }
  const int I = in->nChannels, O = out->nChannels;
  const int inBps = BytesOf(in->wBitsPerSample), outBps = BytesOf(out->wBitsPerSample);
  const int64_t n = inBytes / (int64_t{I} * inBps);
  const int64_t m = RoundHalfAway(static_cast<double>(n) * out->nSamplesPerSec * factor / in->nSamplesPerSec + 4.0);
  const int64_t outputRoom = *outBytes / out->nBlockAlign;
  TscCounterStart(c->counter);
  struct Stop {
    TscCounter& counter;
    ~Stop() { TscCounterUpdate(counter); }
  } stop{c->counter};

  const bool integer = IntegerChain(in, out);
  const int width = integer ? 2 : 4;
  if (!(I < 2 && O < 2 && integer)) {
    for (int k = 0; k < std::max(I, O); ++k) {
      hr = c->inputWork[k].Alloc(static_cast<uint64_t>(n * width), true, 0);
      if (SUCCEEDED(hr)) hr = c->outputWork[k].Alloc(static_cast<uint64_t>(m * width), true, 0);
      if (FAILED(hr)) return hr;
    }
  }
  BYTE* inPlanes[AudioFormatConverter::kChannels];
  BYTE* outPlanes[AudioFormatConverter::kChannels];
  for (int k = 0; k < AudioFormatConverter::kChannels; ++k) {
    inPlanes[k] = c->inputWork[k].Data();
    outPlanes[k] = c->outputWork[k].Data();
  }
  int64_t produced = 0;
  // Resamples channel k from `src` into `dst` with room; a failure ends the
  // conversion.
  auto resample16 = [&](int k, const void* src, void* dst, int64_t room) {
    return ChannelResamplerProcess(&c->resamplers16[k], static_cast<const int16_t*>(src), n, static_cast<int16_t*>(dst),
                                   room, &produced);
  };
  auto resample32 = [&](int k, const void* src, void* dst, int64_t room) {
    return ChannelResamplerProcess(&c->resamplers32[k], static_cast<const float*>(src), n, static_cast<float*>(dst),
                                   room, &produced);
  };
  const size_t frames = static_cast<size_t>(n);
  if (integer) {
    if (I == 1) {
      hr = resample16(0, data, O == 1 ? output : outPlanes[0], O == 1 ? outputRoom : m);
      if (FAILED(hr)) return hr;
      if (O > 1) std::memcpy(outPlanes[1], outPlanes[0], static_cast<size_t>(produced) * 2);
    } else {
      ipps::Deinterleave16(static_cast<const int16_t*>(data), I, frames, reinterpret_cast<int16_t* const*>(inPlanes));
      if (O < I) DownMix<int16_t>(inPlanes, I, O, frames);
      if (O == 1) {
        hr = resample16(0, inPlanes[0], output, outputRoom);
        if (FAILED(hr)) return hr;
      } else {
        for (int k = 0; k < std::min(I, O); ++k) {
          hr = resample16(k, inPlanes[k], outPlanes[k], m);
          if (FAILED(hr)) return hr;
        }
      }
    }
    if (O > 1) {
      ipps::Interleave16(reinterpret_cast<const int16_t* const*>(outPlanes), O, static_cast<size_t>(produced),
                         static_cast<int16_t*>(output));
    }
  } else {
    auto* const* fin = reinterpret_cast<float* const*>(inPlanes);
    const auto* bytes = static_cast<const BYTE*>(data);
    if (WaveFormatIsFloat(in)) {
      ipps::Deinterleave32(bytes, I, frames, reinterpret_cast<void* const*>(inPlanes));
    } else {
      switch (in->wBitsPerSample) {
        case 16: ipps::SplitScaled16sTo32f(reinterpret_cast<const int16_t*>(bytes), I, frames, fin); break;
        case 20:
        case 24: ipps::SplitScaled24sTo32f(bytes, I, frames, fin); break;
        default: ipps::SplitScaled32sTo32f(reinterpret_cast<const int32_t*>(bytes), I, frames, fin); break;
      }
    }
    if (O < I) DownMix<float>(inPlanes, I, O, frames);
    for (int k = 0; k < std::min(I, O); ++k) {
      hr = resample32(k, inPlanes[k], outPlanes[k], m);
      if (FAILED(hr)) return hr;
    }
    if (I == 1 && O > 1) std::memcpy(outPlanes[1], outPlanes[0], static_cast<size_t>(produced) * 4);
    const auto* const* fout = reinterpret_cast<const float* const*>(outPlanes);
    const size_t made = static_cast<size_t>(produced);
    if (WaveFormatIsFloat(out)) {
      // Floats keep their values, headroom above full scale included, as
      // on every other float path of the engine.
      ipps::Interleave32(reinterpret_cast<const void* const*>(outPlanes), O, made, output);
    } else {
      switch (out->wBitsPerSample) {
        case 16: ipps::JoinScaled32fTo16s(fout, O, made, static_cast<int16_t*>(output)); break;
        case 20:
        case 24: ipps::JoinScaled32fTo24s(fout, O, made, static_cast<uint8_t*>(output)); break;
        default: ipps::JoinScaled32fTo32s(fout, O, made, static_cast<int32_t*>(output)); break;
      }
    }
  }
  *outBytes = static_cast<int32_t>(produced * O * outBps);
  return S_OK;
}

void AudioConverterTargetSet(AudioFormatConverter* c, const WAVEFORMATEX* target) {
  if (!c || !target) return;
  CritSecGuard guard(c->bufferedLock.Section());
  std::memcpy(&c->target, target, sizeof(WAVEFORMATEX));
  c->target.cbSize = 0;
}

void* AudioConvertBuffered(AudioFormatConverter* c, const WAVEFORMATEX* in, const void* data, int32_t* bytes, bool copy,
                           double speed, bool resample) {
  if (!c || !in || !bytes || in->nAvgBytesPerSec == 0 || *bytes < 0) return nullptr;
  CritSecGuard guard(c->bufferedLock.Section());
  WAVEFORMATEX plain = *in;
  plain.cbSize = 0;
  if (std::memcmp(&plain, &c->target, sizeof(WAVEFORMATEX)) == 0 && in->cbSize == 0 && speed == 1.0) {
    if (!copy) return const_cast<void*>(data);
    if (FAILED(c->result.Alloc(static_cast<uint64_t>(*bytes)))) return nullptr;
    if (*bytes > 0 && data) std::memcpy(c->result.Data(), data, static_cast<size_t>(*bytes));
    return c->result.Data();
  }
  const WAVEFORMATEX& t = c->target;
  if (in->nBlockAlign == 0 || t.nBlockAlign == 0 || in->nSamplesPerSec == 0) return nullptr;
  const int64_t frames = *bytes / in->nBlockAlign;
  int64_t capacity = (frames * t.nSamplesPerSec / in->nSamplesPerSec + 512) * t.nBlockAlign;
  if (capacity <= 0) return nullptr;
  if (speed > 0 && speed < 1) capacity = (static_cast<int64_t>(capacity / speed + 1.0) + 511) & ~int64_t{511};
  if (capacity > INT32_MAX) return nullptr;
  if (FAILED(c->result.Alloc(static_cast<uint64_t>(capacity), true, 0))) return nullptr;
  const double factor = resample && speed > 0 ? 1.0 / speed : 1.0;
  int32_t made = static_cast<int32_t>(capacity);
  if (FAILED(AudioConvert(c, in, &t, data, static_cast<uint32_t>(*bytes), c->result.Data(), &made, factor))) {
    return nullptr;
  }
  if (!resample && speed > 0 && speed != 1.0) {
    const int64_t have = made / t.nBlockAlign;
    const int64_t want = RoundHalfAway(static_cast<double>(have) / speed);
    if (want * t.nBlockAlign > capacity) return nullptr;
    AudioFramesStretch(c->result.Data(), have, c->result.Data(), want, t.nBlockAlign);
    made = static_cast<int32_t>(want * t.nBlockAlign);
  }
  *bytes = made;
  return c->result.Data();
}
