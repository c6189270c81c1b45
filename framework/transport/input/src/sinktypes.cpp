// The sink input's media types, the audio clock tracker and the sample
// snapshot.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <atlbase.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <runtime/frametime.h>
#include <runtime/mediaformat.h>
#include <runtime/pixelformats.h>
#include <audio/audioformat.h>

#include "transport/sinkin.h"

#ifndef VFW_E_INVALIDSUBTYPE
#define VFW_E_INVALIDSUBTYPE _HRESULT_TYPEDEF_(0x80040201L)
#endif

namespace {

constexpr size_t kVihBytes = sizeof(VIDEOINFOHEADER);    // 88
constexpr size_t kVih2Bytes = sizeof(VIDEOINFOHEADER2);  // 112

// The BITMAPINFOHEADER of a video-info block that holds its record, or null.
const BITMAPINFOHEADER* VideoHeader(const AM_MEDIA_TYPE* type, RECT* target) {
  if (!type || !type->pbFormat) return nullptr;
  if (type->formattype == FORMAT_VideoInfo && type->cbFormat >= kVihBytes) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    if (target) *target = v->rcTarget;
    return &v->bmiHeader;
  }
  if (type->formattype == FORMAT_VideoInfo2 && type->cbFormat >= kVih2Bytes) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
    if (target) *target = v->rcTarget;
    return &v->bmiHeader;
  }
  return nullptr;
}

int Gcd(int a, int b) {
  a = std::abs(a);
  b = std::abs(b);
  const int g = std::gcd(a, b);
  return g ? g : 1;
}

void AspectSet(K_VID_PROPS* props, int64_t x, int64_t y) {
  const int g = Gcd(static_cast<int>(std::clamp<int64_t>(x, INT32_MIN + 1, INT32_MAX)),
                    static_cast<int>(std::clamp<int64_t>(y, INT32_MIN + 1, INT32_MAX)));
  props->nAspectX = static_cast<SHORT>(std::clamp<int64_t>(x / g, -32768, 32767));
  props->nAspectY = static_cast<SHORT>(std::clamp<int64_t>(y / g, -32768, 32767));
}

}  // namespace

INT32 VideoTypeDescribe(const AM_MEDIA_TYPE* type, SinkVideoDescription* out) {
  if (out) *out = {};
  if (!type || type->majortype != MEDIATYPE_Video) return -1;
  RECT target{};
  const BITMAPINFOHEADER* bih = VideoHeader(type, &target);
  if (!bih) return -1;
  const int64_t targetWidth = static_cast<int64_t>(target.right) - target.left;
  const int32_t biWidth = bih->biWidth;
  int32_t height = bih->biHeight;
  if (biWidth <= 0 || height == 0 || height == INT32_MIN) return -1;
  const int64_t visible = targetWidth ? targetWidth : biWidth;
  if (visible <= 0 || visible > biWidth) return -1;
  const UINT32 fcc = type->subtype.Data1;
  // The subtype must be the format's own GUID (a FOURCC subtype or the RGB one).
  const INT32 row = FourccTableIndex(fcc);
  if (row < 0) return -1;
  const PixelFormatFacts& f = PixelFormatTable[row];
  const bool rgb = f.rgb != 0;
  if (rgb ? type->subtype.Data2 != 0x524F && type->subtype.Data2 != 0x3274
          : std::memcmp(&type->subtype.Data2, &MEDIASUBTYPE_MJPG.Data2, sizeof(GUID) - 4) != 0)
    return -1;
  if (!rgb && height < 0) height = -height;
  const int wStep = std::max<int>(1, f.chromaDivX), hStep = std::max<int>(1, f.chromaDivY);
  if (visible % wStep || biWidth % wStep || height % hStep) return -1;
  if (out) *out = {fcc, static_cast<INT32>(visible), height, biWidth};
  return row;
}

REFERENCE_TIME VideoAvgTimePerFrame(const AM_MEDIA_TYPE* type) {
  if (!type || type->majortype != MEDIATYPE_Video || !type->pbFormat) return 0;
  if ((type->formattype == FORMAT_VideoInfo || type->formattype == FORMAT_VideoInfo2) && type->cbFormat >= kVihBytes)
    return reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat)->AvgTimePerFrame;
  return 0;
}

HRESULT VideoTypeValidate(const AM_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  if (type->majortype != MEDIATYPE_Video) return VFW_E_INVALIDMEDIATYPE;
  if (type->subtype == GUID_NULL) return VFW_E_INVALIDSUBTYPE;
  if (!VideoHeader(type, nullptr)) return VFW_E_INVALIDMEDIATYPE;
  return S_OK;
}

bool SinkWaveFormatRead(const AM_MEDIA_TYPE* type, WAVEFORMATEX* out) {
  *out = {};
  if (!type || type->formattype != FORMAT_WaveFormatEx || !type->pbFormat || type->cbFormat < sizeof(WAVEFORMATEX))
    return false;
  std::memcpy(out, type->pbFormat, sizeof(WAVEFORMATEX));
  out->cbSize = 0;
  return true;
}

HRESULT AudioTypeCheck(const AM_MEDIA_TYPE* type, WORD tag) {
  if (!type) return E_POINTER;
  if (type->majortype != MEDIATYPE_Audio) return VFW_E_INVALIDMEDIATYPE;
  if (type->subtype == GUID_NULL) return VFW_E_INVALIDSUBTYPE;
  WAVEFORMATEX wf;
  if (!SinkWaveFormatRead(type, &wf)) return VFW_E_INVALIDMEDIATYPE;
  const WORD subTag = static_cast<WORD>(type->subtype.Data1);
  if (subTag == 0x0092 || subTag == 0x0240 || subTag == 0x0241 || subTag == WAVE_FORMAT_IEEE_FLOAT)
    return VFW_E_INVALIDSUBTYPE;
  if (type->subtype == MEDIASUBTYPE_PCM) {
    if ((wf.wFormatTag != WAVE_FORMAT_PCM && wf.wFormatTag != WAVE_FORMAT_EXTENSIBLE) || !wf.nChannels ||
        !wf.nSamplesPerSec || !wf.nAvgBytesPerSec || !wf.nBlockAlign || !wf.wBitsPerSample ||
        wf.nBlockAlign < wf.nChannels * wf.wBitsPerSample / 8 ||
        static_cast<uint64_t>(wf.nSamplesPerSec) * wf.nBlockAlign != wf.nAvgBytesPerSec)
      return VFW_E_INVALIDMEDIATYPE;
  }
  if (wf.wFormatTag != tag) return VFW_E_INVALIDSUBTYPE;
  // An extensible record must be there in full, as its cbSize says.
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    const WORD cb = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat)->cbSize;
    if (cb < 22 || type->cbFormat < sizeof(WAVEFORMATEXTENSIBLE)) return VFW_E_INVALIDMEDIATYPE;
  }
  if (wf.nChannels > 32) return VFW_E_INVALIDMEDIATYPE;
  return S_OK;
}

HRESULT VidPropsFromMediaType(const AM_MEDIA_TYPE* type, K_VID_PROPS* props, REFERENCE_TIME shortest,
                              bool* changed) {
  if (!type || !props) return E_INVALIDARG;
  SinkVideoDescription d;
  if (VideoTypeDescribe(type, &d) < 0) {
    RECT target{};
    const BITMAPINFOHEADER* bih = VideoHeader(type, &target);
    if (type->majortype != MEDIATYPE_Video || type->subtype == GUID_NULL || !bih) return E_INVALIDARG;
    const int64_t tw = static_cast<int64_t>(target.right) - target.left;
    d = {type->subtype.Data1, static_cast<INT32>(tw ? tw : bih->biWidth), bih->biHeight, bih->biWidth};
  }
  props->fccType = static_cast<eKXCC>(d.fcc);
  props->nWidth = d.width;
  props->nHeight = d.height;
  props->nRowBytes = VideoRowBytes(d.fcc, d.stride ? d.stride : d.width);
  if (!props->nRowBytes) props->nRowBytes = d.width * 4;
  REFERENCE_TIME avg = VideoAvgTimePerFrame(type);
  if (avg > 0 && shortest > 0 && shortest < avg) {
    avg = shortest;
    if (changed) *changed = true;
  }
  props->dblRate = 0;
  if (avg > 0) {
    int64_t snapped = avg;
    const double exact = FrameTimeSnap(snapped);
    props->dblRate = exact > 0 ? 1e7 / exact : 0;
  }
  const int absHeight = std::abs(props->nHeight);
  if (type->formattype == FORMAT_VideoInfo2) {
    if (type->cbFormat < kVih2Bytes) return E_UNEXPECTED;
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
    if (v->dwInterlaceFlags & AMINTERLACE_IsInterlaced)
      props->eInterlace = (v->dwInterlaceFlags & AMINTERLACE_Field1First) ? eKI_Field1First : eKI_Field2First;
    else
      props->eInterlace = eKI_Progressive;
    AspectSet(props, v->dwPictAspectRatioX, v->dwPictAspectRatioY);
    const bool fourThree = props->nAspectX == 4 && props->nAspectY == 3;
    const int g = Gcd(props->nWidth, absHeight);
    const bool square = props->nAspectX == props->nWidth / g && props->nAspectY == absHeight / g;
    if (((props->nWidth > 720 || absHeight > 576) && fourThree) || square) AspectSet(props, props->nWidth, absHeight);
  } else {
    props->eInterlace = eKI_Progressive;
    AspectSet(props, props->nWidth, absHeight);
    if (props->nWidth == 720 && (absHeight == 576 || absHeight == 486 || absHeight == 480)) {
      if (avg > 333000 && avg < 334000) props->eInterlace = eKI_Field2First;
      else if (avg == 400000) props->eInterlace = eKI_Field1First;
      AspectSet(props, 4, 3);
    }
  }
  if ((props->nWidth == 960 && absHeight == 720) || (props->nWidth == 1440 && absHeight == 1080)) AspectSet(props, 16, 9);
  VidPropsComplete(props, false);
  return S_OK;
}

HRESULT AudPropsFromMediaType(const AM_MEDIA_TYPE* type, K_AUD_PROPS* props) {
  if (!props) return E_INVALIDARG;
  WAVEFORMATEX wf;
  if (!SinkWaveFormatRead(type, &wf)) return E_INVALIDARG;
  // The float test reads the extensible part only when the block holds it.
  *props = WaveFormatToAudioProps(reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat), type->cbFormat);
  props->nTrackSplitBits = 0;
  return S_OK;
}

// ---- the audio clock tracker ---------------------------------------------------

int AudioClockTracker::AddPoint(int64_t clock, int64_t audio) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_points.empty() && (m_points.back().first > clock || m_points.back().second > audio)) return -1;
  m_points.emplace_back(clock, audio);
  if (m_points.size() > m_window) m_points.pop_front();
  if (m_points.size() > 2) {
    const int64_t span = m_points.back().first - m_points.front().first;
    // No clock span (no reference clock): no ratio, never a division by 0.
    if (span > 0) {
      const double ratio = static_cast<double>(m_points.back().second - m_points.front().second) / span;
      m_ratios.push_back(ratio);
      m_sum += ratio;
      if (m_ratios.size() > m_window) {
        m_sum -= m_ratios.front();
        m_ratios.pop_front();
      }
    }
  }
  return static_cast<int>(m_points.size());
}

int64_t AudioClockTracker::ClockToAudio(int64_t clock) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_points.empty()) return clock;
  const auto& oldest = m_points.front();
  if (m_ratios.size() < 8) return clock - oldest.first + oldest.second;
  return static_cast<int64_t>(std::llround(static_cast<double>(clock - oldest.first) * m_sum / m_ratios.size())) +
         oldest.second;
}

void AudioClockTracker::Reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_points.clear();
  m_ratios.clear();
  m_sum = 0;
}

size_t AudioClockTracker::RatioCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_ratios.size();
}

// ---- the sample snapshot ---------------------------------------------------------

void SampleInfo::Clear() {
  if (mediaType) {
    if (mediaType->pbFormat) CoTaskMemFree(mediaType->pbFormat);
    if (mediaType->pUnk) mediaType->pUnk->Release();
    CoTaskMemFree(mediaType);
  }
  mediaType = nullptr;
  valid = 0;
  start = stop = mediaStart = mediaStop = 0;
  syncPoint = preroll = discontinuity = FALSE;
  typeFlags = 0;
  actual = 0;
  buffer = nullptr;
  size = 0;
  streamId = 0;
}

HRESULT SampleInfoRead(SampleInfo* info, IMediaSample* sample, UINT16 mask) {
  if (!info || !sample || !mask) return E_INVALIDARG;
  info->Clear();
  int asked = 0, read = 0;
  auto flag = [&](UINT16 bit, HRESULT (IMediaSample::*call)(), BOOL* out) -> HRESULT {
    if (!(mask & bit)) return S_OK;
    ++asked;
    const HRESULT hr = (sample->*call)();
    if (FAILED(hr)) return hr;
    if (hr != S_OK && hr != S_FALSE) return E_FAIL;
    *out = hr == S_OK;
    info->valid |= bit;
    ++read;
    return S_OK;
  };
  if (mask & (kSampleStart | kSampleStop)) {
    ++asked;
    REFERENCE_TIME s = 0, e = 0;
    const HRESULT hr = sample->GetTime(&s, &e);
    if (hr == S_OK) {
      info->start = s;
      info->stop = e <= s ? s + 1 : e;
      info->valid |= mask & (kSampleStart | kSampleStop);
      ++read;
    } else if (hr == VFW_S_NO_STOP_TIME && (mask & kSampleStart)) {
      info->start = s;
      info->valid |= kSampleStart;
      ++read;
    }
  }
  if (mask & kSampleMediaTimes) {
    ++asked;
    if (SUCCEEDED(sample->GetMediaTime(&info->mediaStart, &info->mediaStop))) {
      info->valid |= kSampleMediaTimes;
      ++read;
    }
  }
  HRESULT hr = flag(kSampleSyncPoint, &IMediaSample::IsSyncPoint, &info->syncPoint);
  if (SUCCEEDED(hr)) hr = flag(kSamplePreroll, &IMediaSample::IsPreroll, &info->preroll);
  if (SUCCEEDED(hr)) hr = flag(kSampleDiscontinuity, &IMediaSample::IsDiscontinuity, &info->discontinuity);
  if (FAILED(hr)) return hr;
  if (mask & (kSampleTypeFlags | kSampleStreamId)) {
    CComQIPtr<IMediaSample2> two(sample);
    if (two) {
      ++asked;
      // The record is asked for up to the last field wanted; the answer must
      // say it filled that much.
      const DWORD want = (mask & kSampleStreamId) ? 36 : 8;
      AM_SAMPLE2_PROPERTIES props{};
      props.cbData = want;
      hr = two->GetProperties(want, reinterpret_cast<BYTE*>(&props));
      if (hr != S_OK || props.cbData < want) return FAILED(hr) ? hr : E_FAIL;
      if (mask & kSampleTypeFlags) info->typeFlags = props.dwTypeSpecificFlags, info->valid |= kSampleTypeFlags;
      if (mask & kSampleStreamId) info->streamId = props.dwStreamId, info->valid |= kSampleStreamId;
      ++read;
    }
  }
  if (mask & kSampleMediaType) {
    ++asked;
    AM_MEDIA_TYPE* mt = nullptr;
    hr = sample->GetMediaType(&mt);
    if (hr == S_OK && !mt) return E_FAIL;
    if (hr == S_OK) {
      info->mediaType = mt;
      info->valid |= kSampleMediaType;
      ++read;
    }
  }
  if (mask & kSampleActual) {
    ++asked;
    info->actual = sample->GetActualDataLength();
    info->valid |= kSampleActual;
    ++read;
  }
  if (mask & kSampleBuffer) {
    ++asked;
    BYTE* p = nullptr;
    const LONG size = sample->GetSize();
    if (SUCCEEDED(sample->GetPointer(&p)) && p && size > 0) {
      info->buffer = p;
      info->size = size;
      info->valid |= kSampleBuffer;
      ++read;
    }
  }
  // An actual length beyond the buffer (or below 0) is never believed.
  if ((info->valid & kSampleActual) && (info->actual < 0 || ((info->valid & kSampleBuffer) && info->actual > info->size)))
    return E_FAIL;
  if (!read) return E_FAIL;
  return read == asked ? S_OK : S_FALSE;
}
