// Pictures and audio between frames and DELTACAST card slots.
#include "cardio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <ipp/cpu.h>
#include <runtime/mediaformat.h>
#include <video/colormatrix.h>
#include <video/rows.h>

#include "dcformats.h"

namespace dc {

namespace {

// One line of a picture (glibc's copy chooses its own vector path and
// alignment; a streaming copy per line measured slower here).
void LineCopy(uint8_t* dst, const uint8_t* src, int64_t length) { std::memcpy(dst, src, static_cast<size_t>(length)); }

}  // namespace

void LinesCopy(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int64_t length, int64_t lines) {
  if (!src || !dst || length <= 0 || std::llabs(srcStride) < length || std::llabs(dstStride) < length) return;
  for (int64_t i = 0; i < lines; ++i, src += srcStride, dst += dstStride) LineCopy(dst, src, length);
}

namespace {

// Copies the lines of one link picture stored as `fields` (first field's
// lines, then the second's) or plainly into every `step`-th destination
// line starting at `dst`, within the bytes each side has.
void WeaveLink(const uint8_t* src, uint64_t srcBytes, int64_t linkRow, uint8_t* dst, uint64_t dstBytes, int64_t dstStride,
               int64_t height, bool fields, bool field2First) {
  if (!src || linkRow <= 0) return;
  const int64_t srcRows = static_cast<int64_t>(srcBytes / static_cast<uint64_t>(linkRow));
  auto fits = [&](int64_t row) {
    return static_cast<uint64_t>(row * dstStride + linkRow) <= dstBytes;
  };
  if (!fields) {
    for (int64_t r = 0; r < height && r < srcRows && fits(r); ++r) LineCopy(dst + r * dstStride, src + r * linkRow, linkRow);
    return;
  }
  const int64_t half = height / 2;
  const int64_t firstParity = field2First ? 1 : 0;
  for (int64_t i = 0; i < half; ++i) {
    const int64_t a = 2 * i + firstParity, b = 2 * i + (1 - firstParity);
    if (i < srcRows && a < height && fits(a)) LineCopy(dst + a * dstStride, src + i * linkRow, linkRow);
    if (half + i < srcRows && b < height && fits(b)) LineCopy(dst + b * dstStride, src + (half + i) * linkRow, linkRow);
  }
}

}  // namespace

void FieldWeaveCopy(const K_VID_PROPS& format, const uint8_t* first, uint64_t firstBytes, const uint8_t* second,
                    uint64_t secondBytes, uint8_t* destination, uint64_t destinationBytes, ULONG standard) {
  if (!destination || format.nWidth <= 0) return;
  const int64_t height = std::abs(format.nHeight);
  const int64_t row = static_cast<int64_t>(format.nWidth) * 2;
  const bool fields = StandardIsFields(standard);
  const bool field2First = format.eInterlace == eKI_Field2First;
  if (second && (format.eVideoFormat & 0x1000)) {
    const int64_t half = row / 2;
    WeaveLink(first, firstBytes, half, destination, destinationBytes, row, height, fields, field2First);
    WeaveLink(second, secondBytes, half, destination + half, destinationBytes > static_cast<uint64_t>(half) ? destinationBytes - half : 0,
              row, height, fields, field2First);
    return;
  }
  WeaveLink(first, firstBytes, row, destination, destinationBytes, row, height, fields, field2First);
}

HRESULT FrameToCardCopy(const K_VID_PROPS& format, const uint8_t* source, uint64_t sourceBytes, uint8_t* destination,
                        uint64_t destinationBytes, bool keyed, int eye) {
  if (!source || !destination || format.nWidth <= 0 || format.nHeight == 0) return E_INVALIDARG;
  const UINT32 fcc = format.fccType;
  const bool rgb = fcc == eKXCC_ARGB32 || fcc == eKXCC_RGB32;
  if (!(fcc == eKXCC_YUY2 || fcc == eKXCC_HDYC || fcc == eKXCC_UYVY || rgb)) return E_INVALIDARG;
  int64_t stride = format.nRowBytes > 0 ? format.nRowBytes : VideoRowBytes(fcc, format.nWidth);
  if (format.eVideoFormat & 0x1000) {
    K_VID_PROPS eyeFormat = format;
    eyeFormat.eVideoFormat = static_cast<eKVideoFormat>(format.eVideoFormat & ~0x1000);
    eyeFormat.nRowBytes = static_cast<INT32>(stride);
    uint64_t skip = 0;
    if (format.eVideoFormat & 0x400) {
      eyeFormat.nHeight = format.nHeight / 2;
      if (eye > 0) skip = static_cast<uint64_t>(std::abs(format.nHeight) / 2) * static_cast<uint64_t>(stride);
    } else {
      eyeFormat.nWidth = format.nWidth / 2;
      if (eye > 0) skip = static_cast<uint64_t>(stride / 2);
    }
    if (skip >= sourceBytes) return E_INVALIDARG;
    return FrameToCardCopy(eyeFormat, source + skip, sourceBytes - skip, destination, destinationBytes, keyed, -1);
  }
  const int width = format.nWidth;
  const int64_t height = std::abs(format.nHeight);
  const int64_t srcRowBytes = rgb ? int64_t{width} * 4 : int64_t{width} * 2;
  if (stride < srcRowBytes) return E_INVALIDARG;
  // Bottom-up RGB: the first line is the last one in memory.
  const bool bottomUp = rgb && format.nHeight > 0;
  const int64_t fill = int64_t{width} * 2;
  const int64_t line = keyed ? fill * 2 : fill;
  const ipp::Simd level = ipp::SimdLevel();
  const video::Row422ToBgraFn unused = nullptr;
  (void)unused;
  video::RowCopyFn swizzle = fcc == eKXCC_YUY2 ? video::Row422SwizzleGet(video::kOrderYUY2, video::kOrderUYVY, level) : nullptr;
  video::RowBgraTo422Fn fromRgb = rgb ? video::RowBgraTo422Get(video::kOrderUYVY, level) : nullptr;
  const video::RgbToYuvQ15& matrix = video::RgbToYuvOf(video::ColourMatrixForSize(false, width, static_cast<int32_t>(height)));
  auto sourceRow = [&](int64_t r) -> const uint8_t* {
    const int64_t at = (bottomUp ? height - 1 - r : r) * stride;
    return static_cast<uint64_t>(at + srcRowBytes) <= sourceBytes ? source + at : nullptr;
  };
  auto writeLine = [&](uint8_t* dst, const uint8_t* src) {
    if (swizzle) swizzle(dst, src, width);
    else if (fromRgb) fromRgb(dst, src, width, matrix);
    else LineCopy(dst, src, fill);
    if (!keyed) return;
    uint8_t* key = dst + fill;
    for (int x = 0; x < width; ++x) {
      key[2 * x] = 0x80;
      key[2 * x + 1] = rgb ? src[4 * x + 3] : 128;
    }
  };
  const bool progressive = format.eInterlace == eKI_Progressive;
  const int64_t rowsFit = static_cast<int64_t>(destinationBytes / static_cast<uint64_t>(line));
  if (progressive) {
    for (int64_t r = 0; r < height && r < rowsFit; ++r)
      if (const uint8_t* s = sourceRow(r)) writeLine(destination + r * line, s);
    return S_OK;
  }
  // Fields apart: source lines 0, 2, 4 ... fill the first half, 1, 3, 5 ...
  // the second (swapped when field 2 comes first).
  const int64_t half = height / 2;
  const bool swap = format.eInterlace == eKI_Field2First;
  for (int64_t r = 0; r < height; ++r) {
    const bool odd = (r & 1) != 0;
    const int64_t d = ((odd != swap) ? half : 0) + r / 2;
    if (d >= rowsFit || (odd && r / 2 >= half)) continue;
    if (const uint8_t* s = sourceRow(r)) writeLine(destination + d * line, s);
  }
  return S_OK;
}

bool AudioFormatValid(const K_AUD_PROPS& a) {
  const int b = a.nBitsPerSample;
  return a.nChannels >= 1 && a.nChannels <= 32 && a.nSamplesPerSec > 800 &&
         (b == 16 || b == 20 || b == 24 || b == 32 || b == -32);
}

HRESULT AudioExtractSetup(AudioExtractState& s, int samples, ULONG bufferFormat, ULONG channelMode) {
  s.info = VHD_AUDIOINFO{};
  s.channelMode = channelMode;
  s.bufferFormat = bufferFormat;
  s.blockSize = VHD_GetBlockSize(bufferFormat, channelMode);
  if (samples <= 0 || s.blockSize == 0) return E_INVALIDARG;
  const uint64_t full = static_cast<uint64_t>(samples) * s.blockSize * 2;
  if (full > 0x10000000) return E_INVALIDARG;
  s.fullSize = static_cast<uint32_t>(full);
  const uint64_t stride = (full + 127) / 128 * 128;
  const int buffers = channelMode == 1 ? 16 : 8;
  try {
    s.channels.assign(static_cast<size_t>(stride * buffers), 0);
    s.interleave.assign(s.channels.size(), 0);
  } catch (const std::bad_alloc&) {
    s.channels.clear();
    s.interleave.clear();
    s.fullSize = 0;
    return E_OUTOFMEMORY;
  }
  for (int k = 0; k < 16; ++k) {
    VHD_AUDIOCHANNEL& c = s.info.groups[k / 4].channels[k % 4];
    c.mode = channelMode;
    c.bufferFormat = bufferFormat;
    uint64_t offset = k * stride;
    bool present = true;
    if (channelMode == 2) {
      offset = (k / 2) * stride;
      present = (k % 2) == 0;
    }
    c.data = present && offset + stride <= s.channels.size() ? s.channels.data() + offset : nullptr;
  }
  return S_OK;
}

void AudioExtractReset(AudioExtractState& s) {
  std::vector<uint8_t>().swap(s.channels);
  std::vector<uint8_t>().swap(s.interleave);
  s.info = VHD_AUDIOINFO{};
  s.fullSize = 0;
  if (s.buffer) AudioBufferReset(s.buffer, false);
}

void AudioExtractInterleave(AudioExtractState& s, int* bytes, const uint8_t** data, K_AUD_PROPS* format, const int* pairs,
                            int pairCount) {
  *bytes = 0;
  *data = nullptr;
  if (s.blockSize == 0 || s.channels.empty()) return;
  const VHD_AUDIOCHANNEL& first = s.info.groups[0].channels[0];
  const int samples = static_cast<int>(first.dataSize / s.blockSize);
  std::vector<int> selected;
  if (pairs && pairCount > 0) {
    for (int i = 0; i < pairCount; ++i)
      if (pairs[i] > 0) {
        const int e = std::min(pairs[i], 8) - 1;
        selected.push_back(2 * e);
        selected.push_back(2 * e + 1);
      }
  } else {
    selected = {0, 1};
  }
  const int channels = static_cast<int>(selected.size());
  format->nChannels = channels;
  format->nSamplesPerSec = 48000;
  format->nBitsPerSample = s.bufferFormat == 1 ? 16 : s.bufferFormat == 2 ? 20 : 24;
  format->nTrackSplitBits = 0;
  const uint64_t total = static_cast<uint64_t>(channels) * static_cast<uint64_t>(samples) * s.blockSize;
  if (channels == 1 || (channels == 2 && s.channelMode == 2)) {
    *data = first.data;
    *bytes = static_cast<int>(std::min<uint64_t>(total, first.dataSize));
    return;
  }
  const size_t block = s.channelMode == 2 ? s.blockSize / 2 : s.blockSize;
  if (total > s.interleave.size() || block == 0) return;
  uint8_t* out = s.interleave.data();
  for (int i = 0; i < samples; ++i)
    for (int c : selected) {
      const VHD_AUDIOCHANNEL& ch = s.info.groups[c / 4].channels[c % 4];
      if (ch.data && (static_cast<uint64_t>(i) + 1) * block <= ch.dataSize) std::memcpy(out, ch.data + static_cast<size_t>(i) * block, block);
      else std::memset(out, 0, block);
      out += block;
    }
  *data = s.interleave.data();
  *bytes = static_cast<int>(out - s.interleave.data());
}

int AudioEmbedPrepare(AudioExtractState& s, const K_AUD_PROPS& props, const void* data, int64_t bytes, int wanted) {
  const ULONG block = VHD_GetBlockSize(1, 1);
  if (!s.buffer) {
    KAudioBuffer2* b = nullptr;
    if (FAILED(AudioBufferCreate(&b))) return 0;
    s.buffer.Attach(b);
  }
  K_AUD_PROPS out{};
  out.nChannels = std::clamp((std::max(props.nChannels, 1) + 1) / 2 * 2, 2, 16);
  out.nSamplesPerSec = 48000;
  out.nBitsPerSample = 16;
  AudioBufferFormatSet(s.buffer, &out);
  const bool valid = AudioFormatValid(props);
  if (valid && bytes > 0) AudioBufferPut(s.buffer, &props, data, bytes);
  int64_t held = AudioBufferSamplesGet(s.buffer);
  if (held < wanted && valid) {
    AudioBufferPut(s.buffer, &out, nullptr, (wanted - held) * out.nChannels * 2);
    held = AudioBufferSamplesGet(s.buffer);
  }
  for (int k = 0; k < 16; ++k) s.info.groups[k / 4].channels[k % 4].mode = 0;
  const int described = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wanted, held)));
  for (int i = 0; i < out.nChannels; ++i) {
    VHD_AUDIOCHANNEL& c = s.info.groups[i / 4].channels[i % 4];
    c.mode = 1;
    c.bufferFormat = 1;
    c.dataSize = static_cast<uint32_t>(described) * block;
    c.data = AudioBufferChannelData(s.buffer, i, 0);
  }
  return described;
}

}  // namespace dc
