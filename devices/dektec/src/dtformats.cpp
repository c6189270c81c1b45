// Standards, pictures and audio between frames and DekTec matrix frames.
#include "dtformats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <runtime/mediaformat.h>
#include <video/framecopy.h>

namespace dt {

using namespace Dtapi;

namespace {

// clang-format off
struct StandardFormat {
  int vidStd;
  int format;
};
// Capture: every code of a picture the engine has (levels A and B,
// segmented frames as their progressive pictures).
constexpr StandardFormat kCaptureStandards[] = {
    {0x32, eKVF_HD1080_50p},   {0x33, eKVF_HD1080_50p},   {0x34, eKVF_HD1080_5994p}, {0x35, eKVF_HD1080_5994p},
    {0x36, eKVF_HD1080_60p},   {0x37, eKVF_HD1080_60p},   {0x3D, eKVF_HD1080_50i},   {0x3E, eKVF_HD1080_5994i},
    {0x3F, eKVF_HD1080_60i},   {0x40, eKVF_HD1080_2398p}, {0x41, eKVF_HD1080_24p},   {0x42, eKVF_HD1080_25p},
    {0x47, eKVF_HD1080_25p},   {0x43, eKVF_HD1080_2997p}, {0x48, eKVF_HD1080_2997p}, {0x44, eKVF_HD1080_30p},
    {0x49, eKVF_HD1080_30p},   {0x4F, eKVF_HD720_50p},    {0x50, eKVF_HD720_5994p},  {0x51, eKVF_HD720_60p},
    {0x52, eKVF_NTSC},         {0x53, eKVF_PAL},
};
// Playout: one code a format (level A, progressive frames).
constexpr StandardFormat kPlayoutStandards[] = {
    {0x52, eKVF_NTSC},         {0x53, eKVF_PAL},          {0x4F, eKVF_HD720_50p},    {0x50, eKVF_HD720_5994p},
    {0x51, eKVF_HD720_60p},    {0x40, eKVF_HD1080_2398p}, {0x41, eKVF_HD1080_24p},   {0x42, eKVF_HD1080_25p},
    {0x43, eKVF_HD1080_2997p}, {0x44, eKVF_HD1080_30p},   {0x3D, eKVF_HD1080_50i},   {0x3E, eKVF_HD1080_5994i},
    {0x3F, eKVF_HD1080_60i},   {0x32, eKVF_HD1080_50p},   {0x34, eKVF_HD1080_5994p}, {0x36, eKVF_HD1080_60p},
};
// clang-format on

bool TableInterlaced(int format) {
  const eKInterlace i = VideoFormatInterlaceGet(format);
  return i == eKI_Field1First || i == eKI_Field2First;
}

int RowBytesOf(const K_VID_PROPS& v) {
  return v.nRowBytes > 0 ? v.nRowBytes : VideoRowBytes(v.fccType ? v.fccType : eKXCC_UYVY, v.nWidth);
}

// One picture row into an 8-bit U Y V Y line of `width` pixels.
void RowPut(const uint8_t* src, uint32_t fcc, int width, uint8_t* dst) {
  if (fcc == eKXCC_v210)
    video::V210ToUyvy(src, 0, dst, 0, video::ImageSize{width, 1});
  else
    std::memcpy(dst, src, static_cast<size_t>(width) * 2);
}

}  // namespace

int FormatFromDTVideoStandard(int vidStd) {
  for (const StandardFormat& s : kCaptureStandards)
    if (s.vidStd == vidStd) return s.format;
  return 0;
}

int DTVideoStandardFromFormat(int format) {
  for (const StandardFormat& s : kPlayoutStandards)
    if (s.format == format) return s.vidStd;
  return -1;
}

bool VideoInterlaced(const K_VID_PROPS& v) {
  if (v.eInterlace == eKI_Field1First || v.eInterlace == eKI_Field2First) return true;
  return v.eInterlace == eKI_Default && TableInterlaced(v.eVideoFormat);
}

// --- pictures ---------------------------------------------------------------------------------

bool DTVideoFieldsHold(const DtMxVideoBuf area[2], const K_VID_PROPS& v) {
  const int64_t h = std::abs(v.nHeight), w = v.nWidth, rb = v.nRowBytes;
  if (w <= 0 || h <= 0 || rb < w * 2 || area[0].m_Width != w) return false;
  auto holds = [&](const DtMxPlaneBuf& p, int64_t lines) {
    return p.m_pBuf && p.m_Stride == rb && p.m_NumLines >= lines && p.m_BufSize >= lines * rb;
  };
  if (VideoInterlaced(v)) return holds(area[0].m_Planes[0], h / 2) && holds(area[1].m_Planes[0], h / 2);
  if (area[0].m_NumPlanes < 1 || area[0].m_NumPlanes > 3 || !holds(area[0].m_Planes[0], h)) return false;
  int64_t total = 0;
  for (int i = 0; i < area[0].m_NumPlanes; ++i) total += std::max(0, area[0].m_Planes[i].m_BufSize);
  return total >= h * rb;
}

void DTVideoFieldsCopy(const DtMxVideoBuf area[2], const K_VID_PROPS& v, uint8_t* picture, int64_t bytes) {
  const int64_t h = std::abs(v.nHeight), rb = v.nRowBytes;
  const size_t line = static_cast<size_t>(v.nWidth) * 2;  // width / 2 words of 32 bits
  if (VideoInterlaced(v)) {
    const uint8_t* f1 = area[0].m_Planes[0].m_pBuf;
    const uint8_t* f2 = area[1].m_Planes[0].m_pBuf;
    for (int64_t j = 0; j < h / 2 && (2 * j + 2) * rb <= bytes; ++j) {
      std::memcpy(picture + 2 * j * rb, f1 + j * rb, line);
      std::memcpy(picture + (2 * j + 1) * rb, f2 + j * rb, line);
    }
    return;
  }
  int64_t at = 0;
  for (int i = 0; i < area[0].m_NumPlanes && at < bytes; ++i) {
    const DtMxPlaneBuf& p = area[0].m_Planes[i];
    const int64_t n = std::min<int64_t>(p.m_BufSize, bytes - at);
    if (n <= 0 || !p.m_pBuf) continue;
    std::memcpy(picture + at, p.m_pBuf, static_cast<size_t>(n));
    at += n;
  }
}

void DTVideoFieldsFill(DtMxVideoBuf area[2], const uint8_t* picture, int64_t bytes, const K_AV_PROPS& props) {
  const K_VID_PROPS& v = props.vidProps;
  if (!picture) return;
  const uint32_t fcc = v.fccType;
  if (fcc != eKXCC_UYVY && fcc != eKXCC_HDYC && fcc != eKXCC_v210) return;
  const int w = v.nWidth;
  const int64_t h = std::abs(v.nHeight), rb = RowBytesOf(v);
  const bool interlaced = VideoInterlaced(v) || v.eVideoFormat == eKVF_NTSC || v.eVideoFormat == eKVF_PAL;
  const int64_t div = interlaced ? 2 : 1;
  DtMxPlaneBuf& a = area[0].m_Planes[0];
  DtMxPlaneBuf& b = area[1].m_Planes[0];
  // What the fields receive: the picture's bytes, or for v210 its rows
  // unpacked to 8 bits.
  const int64_t out = int64_t{w} * 2;
  const int64_t carried = fcc == eKXCC_v210 ? h * out : bytes;
  if (w <= 0 || h / div > area[0].m_Height || w > area[0].m_Width || carried / div > a.m_BufSize || h * rb > bytes) return;
  // The buffers written must hold what is written (the matrix frame may be
  // of another scan than the picture).
  auto holds = [&](const DtMxPlaneBuf& p, int64_t lines) {
    return p.m_pBuf && p.m_Stride >= out && p.m_NumLines >= lines && p.m_BufSize >= lines * p.m_Stride;
  };
  if (!interlaced) {
    if (!holds(a, h)) return;
    if (fcc != eKXCC_v210 && rb == out && a.m_Stride == out) {
      std::memcpy(a.m_pBuf, picture, static_cast<size_t>(h * out));  // rows back to back on both sides
      return;
    }
    for (int64_t r = 0; r < h; ++r) RowPut(picture + r * rb, fcc, w, a.m_pBuf + r * a.m_Stride);
    return;
  }
  if (!holds(a, h / 2) || !holds(b, h / 2)) return;
  for (int64_t j = 0; j < h / 2; ++j) {
    RowPut(picture + 2 * j * rb, fcc, w, a.m_pBuf + j * a.m_Stride);
    RowPut(picture + (2 * j + 1) * rb, fcc, w, b.m_pBuf + j * b.m_Stride);
  }
  // 525 lines: the first field's extra lines are the last lines of the second.
  if (v.eVideoFormat == eKVF_NTSC && a.m_NumLines > h / 2) {
    const int64_t extra = std::min<int64_t>(a.m_NumLines - h / 2, h / 2);
    for (int64_t k = 0; k < extra; ++k)
      std::memcpy(a.m_pBuf + (h / 2 + k) * a.m_Stride, b.m_pBuf + (h / 2 - extra + k) * b.m_Stride, static_cast<size_t>(out));
  }
}

// --- audio ---------------------------------------------------------------------------------------

int DTAudioExtract(const DtMxAudioData& audio, uint8_t* block, size_t blockBytes, uint8_t* scratch, K_AUD_PROPS* props,
                   int limit, int* bytes) {
  if (bytes) *bytes = 0;
  if (!props || !block || !scratch) return 0;
  const int width = std::abs(props->nBitsPerSample);
  if (width != 16 && width != 24 && width != 32) return 0;
  const int sampleBytes = width / 8;
  std::memset(scratch, 0, kAudioScratchBytes);
  // The valid services that fit, counted before any is read.
  struct Pick {
    int service, channels;
  } picks[16];
  int count = 0, found = 0;
  for (int i = 0; i < audio.m_NumServices && count < 16; ++i) {
    const DtMxAudioService& s = audio.m_Services[i];
    if (!s.m_Valid || s.m_NumChanIdx < 1) continue;
    if (found + s.m_NumChanIdx > limit) break;
    picks[count++] = Pick{i, s.m_NumChanIdx};
    found += s.m_NumChanIdx;
  }
  if (found == 0) return 0;
  int frames = 0, position = 0;
  for (int p = 0; p < count; ++p) {
    int got = static_cast<int>(kAudioScratchBytes);
    if (audio.GetPcm(picks[p].service, scratch, got, width) != DTAPI_OK) got = 0;
    const int channels = picks[p].channels;
    const int serviceFrames = got / channels;
    const size_t frameBytes = static_cast<size_t>(channels) * static_cast<size_t>(sampleBytes);
    for (int j = 0; j < serviceFrames; ++j) {
      const size_t at = (static_cast<size_t>(found) * static_cast<size_t>(j) + static_cast<size_t>(position)) *
                        static_cast<size_t>(sampleBytes);
      if (at + frameBytes > blockBytes) break;
      std::memcpy(block + at, scratch + static_cast<size_t>(j) * frameBytes, frameBytes);
    }
    frames = std::max(frames, serviceFrames);
    position += channels;
  }
  const int64_t written = std::min<int64_t>(int64_t{frames} * found * sampleBytes, static_cast<int64_t>(blockBytes));
  frames = static_cast<int>(written / (int64_t{found} * sampleBytes));
  if (frames == 0) return 0;
  props->nChannels = found;
  if (bytes) *bytes = static_cast<int>(int64_t{frames} * found * sampleBytes);
  return frames;
}

DTAPI_RESULT DTAudioEmbed(DtMxAudioData& audio, const uint8_t* data, int /*samples*/, int bytes,
                          const K_AUD_PROPS& frameProps, KAudioBuffer2* buffer) {
  if (!buffer) return DTAPI_E_INVALID_ARG;
  const K_AUD_PROPS wanted{std::max(4, frameProps.nChannels), 48000, 32, 0};
  AudioBufferLockGuard g(buffer);
  AudioBufferFormatSet(buffer, &wanted);
  if (data && bytes > 0 && frameProps.nChannels > 0) AudioBufferPut(buffer, &frameProps, data, bytes);
  K_AUD_PROPS held{};
  AudioBufferFormatGet(buffer, &held);
  int needed = 0;
  const int pairs = std::min((frameProps.nChannels + 1) / 2, audio.m_NumServices);
  for (int k = 0; k < pairs; ++k) {
    DtMxAudioService& s = audio.m_Services[k];
    s.m_Valid = true;
    s.m_Type = DTAPI_SVCTYPE_PCM;
    s.m_BitsPerSample = 32;
    s.m_NonPcm = false;
    s.m_SampleRate = 48000;
    s.m_NumChanIdx = 0;
    s.ChannelAdd(2 * k);
    s.ChannelAdd(2 * k + 1);
    s.ApplyChanges();
    for (int i = 0; i < s.m_NumChanIdx; ++i) {
      const int c = s.m_ChanIdx[i];
      if (c < 0 || c >= audio.m_NumChannels) continue;
      DtMxAudioChannel& ch = audio.m_Channels[c];
      ch.m_ServiceIdx = k;
      if (needed == 0) needed = ch.m_NumSamples;
      // Too few samples for the frame: silence in front of what is held.
      const int64_t have = AudioBufferSamplesGet(buffer);
      if (have < ch.m_NumSamples && held.nChannels >= 0 && have > 0) {
        const int64_t missing = ch.m_NumSamples - have;
        buffer->channels.Move(-AudioBufferChannelBytes(buffer, missing));
        CritSecGuard m(buffer->marksLock.Section());
        for (AudioBufferMark& mark : buffer->marks) mark.position += missing;
      }
      if (!ch.m_pBuf) continue;
      const int room = std::max(0, std::min(ch.m_NumSamples, ch.m_BufSize));
      std::fill_n(ch.m_pBuf, room, 0);
      if (c < frameProps.nChannels) {
        const int n = static_cast<int>(std::min<int64_t>({needed, AudioBufferSamplesGet(buffer), ch.m_BufSize}));
        const auto* f = reinterpret_cast<const float*>(AudioBufferChannelData(buffer, c, 0));
        // x 2^31, to the nearest (halves away from zero), saturated.
        for (int j = 0; f && j < n; ++j) {
          const double x = static_cast<double>(f[j]) * 2147483648.0;
          const double r = std::clamp(x + (x >= 0 ? 0.5 : -0.5), -2147483648.0, 2147483647.0);
          ch.m_pBuf[j] = static_cast<int32_t>(r);
        }
      }
      ch.m_NumValid = std::min(needed, ch.m_BufSize);
    }
  }
  AudioBufferDiscard(buffer, needed);
  return audio.CommitChanges();
}

}  // namespace dt
