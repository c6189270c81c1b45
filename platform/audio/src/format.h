// Wave formats as the endpoint layer sees them: what a caller's
// WAVEFORMATEX(TENSIBLE) asks for, whether shared mode takes it, the closest
// format it would take instead, and the descriptors we hand out.
#pragma once

#include <cstdint>
#include <vector>

#include <audioclient.h>
#include <ksmedia.h>

namespace caldre::audio::detail {

enum class SampleType : uint8_t {
  S16,    // 16-bit integers
  S24,    // 24-bit integers in 3 bytes
  S32,    // 32-bit integers (also 24 valid bits in 32, the high ones)
  Float,  // 32-bit IEEE float
};

struct FormatSpec {
  SampleType type = SampleType::Float;
  WORD validBits = 32;  // wValidBitsPerSample as given (the container's bits when not given)
  DWORD rate = 0;
  WORD channels = 0;
  DWORD mask = 0;       // speaker bits of the leading channels (0: none named)

  WORD ContainerBits() const;
  WORD FrameBytes() const { return static_cast<WORD>(ContainerBits() / 8 * channels); }
  bool SameShape(const FormatSpec& o) const { return type == o.type && rate == o.rate && channels == o.channels; }
};

// Limits of what a shared-mode stream records.
constexpr WORD kMaxChannels = 32;
constexpr DWORD kMaxRate = 384000;

// Reads a caller's descriptor, at most its 40 bytes. S_OK: *spec is the
// format, recorded as it is. S_FALSE: the format cannot be recorded as it is
// (8-bit or 64-bit samples, more than 32 channels, rates above 384 kHz) and
// *closest is the nearest one that can. AUDCLNT_E_UNSUPPORTED_FORMAT for
// descriptors that are no PCM or float format, or that contradict
// themselves (block alignment, valid bits above the container, a short
// extension). E_POINTER for null.
HRESULT FormatRead(const WAVEFORMATEX* format, FormatSpec* spec, FormatSpec* closest);

// The first `count` set speaker bits of mask (the reserved bits and
// SPEAKER_ALL do not name speakers).
DWORD MaskLeadingBits(DWORD mask, WORD count);

// A WAVEFORMATEXTENSIBLE of the spec, in task memory (null without memory).
WAVEFORMATEX* FormatAlloc(const FormatSpec& spec);
WAVEFORMATEXTENSIBLE FormatDescriptor(const FormatSpec& spec);

// Copies at most 40 bytes of a caller's descriptor (for logs and scripts).
WAVEFORMATEXTENSIBLE FormatCopy(const WAVEFORMATEX* format);

// 100-ns units <-> frames at a rate (rounded to nearest).
inline uint64_t FramesOf(int64_t hns, DWORD rate) {
  return hns <= 0 ? 0 : (static_cast<unsigned __int128>(hns) * rate + 5000000) / 10000000;
}
inline int64_t DurationOf(uint64_t frames, DWORD rate) {
  return rate == 0 ? 0 : static_cast<int64_t>((static_cast<unsigned __int128>(frames) * 10000000 + rate / 2) / rate);
}

}  // namespace caldre::audio::detail
