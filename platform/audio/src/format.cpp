// Wave format descriptors: reading a caller's, writing ours.
#include "format.h"

#include <algorithm>
#include <cstring>

#include <objbase.h>

namespace caldre::audio::detail {

WORD FormatSpec::ContainerBits() const {
  switch (type) {
    case SampleType::S16:
      return 16;
    case SampleType::S24:
      return 24;
    case SampleType::S32:
    case SampleType::Float:
      return 32;
  }
  return 32;
}

DWORD MaskLeadingBits(DWORD mask, WORD count) {
  mask &= ~(SPEAKER_RESERVED | SPEAKER_ALL);
  DWORD out = 0;
  for (WORD n = 0; n < count && mask; ++n) {
    DWORD low = mask & (~mask + 1);
    out |= low;
    mask &= ~low;
  }
  return out;
}

WAVEFORMATEXTENSIBLE FormatCopy(const WAVEFORMATEX* format) {
  WAVEFORMATEXTENSIBLE out{};
  if (!format) return out;
  size_t n = sizeof(WAVEFORMATEX);
  if (format->wFormatTag != WAVE_FORMAT_PCM && format->wFormatTag != WAVE_FORMAT_IEEE_FLOAT)
    n = std::min<size_t>(sizeof(WAVEFORMATEX) + format->cbSize, sizeof(WAVEFORMATEXTENSIBLE));
  std::memcpy(&out, format, n);
  return out;
}

HRESULT FormatRead(const WAVEFORMATEX* format, FormatSpec* spec, FormatSpec* closest) {
  if (!format) return E_POINTER;
  const WAVEFORMATEX& f = *format;
  FormatSpec s;
  s.rate = f.nSamplesPerSec;
  s.channels = f.nChannels;
  WORD container = f.wBitsPerSample;
  WORD valid = container;
  bool isFloat = false;
  switch (f.wFormatTag) {
    case WAVE_FORMAT_PCM:
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      isFloat = true;
      break;
    case WAVE_FORMAT_EXTENSIBLE: {
      if (f.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      WAVEFORMATEXTENSIBLE x;
      std::memcpy(&x, format, sizeof x);  // never more than the 40 bytes
      if (IsEqualGUID(x.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        isFloat = true;
      } else if (!IsEqualGUID(x.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
      }
      if (x.Samples.wValidBitsPerSample) valid = x.Samples.wValidBitsPerSample;
      s.mask = MaskLeadingBits(x.dwChannelMask, s.channels);
      break;
    }
    default:
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (s.channels == 0 || s.rate == 0 || container == 0 || container % 8 || valid > container)
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (f.nBlockAlign != static_cast<uint32_t>(container / 8) * s.channels) return AUDCLNT_E_UNSUPPORTED_FORMAT;

  bool exact = true;
  if (isFloat) {
    s.type = SampleType::Float;
    if (container == 64) {
      exact = false;  // recorded as 32-bit float
    } else if (container != 32) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    valid = 32;
  } else {
    switch (container) {
      case 8:
        s.type = SampleType::S16;  // 8-bit samples: the closest is 16-bit
        valid = 16;
        exact = false;
        break;
      case 16:
        s.type = SampleType::S16;
        break;
      case 24:
        s.type = SampleType::S24;
        break;
      case 32:
        s.type = SampleType::S32;
        break;
      default:
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
  }
  s.validBits = valid;
  if (s.channels > kMaxChannels) {
    s.channels = kMaxChannels;
    s.mask = MaskLeadingBits(s.mask, s.channels);
    exact = false;
  }
  if (s.rate > kMaxRate) {
    s.rate = kMaxRate;
    exact = false;
  }
  if (exact) {
    if (spec) *spec = s;
    return S_OK;
  }
  if (closest) *closest = s;
  return S_FALSE;
}

WAVEFORMATEXTENSIBLE FormatDescriptor(const FormatSpec& spec) {
  WAVEFORMATEXTENSIBLE x{};
  WORD bits = spec.ContainerBits();
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.nChannels = spec.channels;
  x.Format.nSamplesPerSec = spec.rate;
  x.Format.nBlockAlign = spec.FrameBytes();
  x.Format.nAvgBytesPerSec = spec.rate * x.Format.nBlockAlign;
  x.Format.wBitsPerSample = bits;
  x.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  x.Samples.wValidBitsPerSample = spec.validBits ? std::min(spec.validBits, bits) : bits;
  x.dwChannelMask = spec.mask;
  x.SubFormat = spec.type == SampleType::Float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

WAVEFORMATEX* FormatAlloc(const FormatSpec& spec) {
  auto* out = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  if (!out) return nullptr;
  *out = FormatDescriptor(spec);
  return &out->Format;
}

}  // namespace caldre::audio::detail
