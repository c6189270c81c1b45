// The read thread of KFileFFM_I: requests, frames, the end (reader.h).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <runtime/mediaformat.h>
#include <runtime/runtimeobj.h>
#include <video/framecopy.h>

#include "reader.h"

#ifndef VFW_E_NOT_RUNNING
#define VFW_E_NOT_RUNNING ((HRESULT)0x80040224L)
#endif

namespace fileffm {
namespace {

constexpr HRESULT kReceiverGone = static_cast<HRESULT>(0x80040226);
constexpr DWORD kSrmt = 0x544D5253;  // 'SRMT' as the frame's data key
constexpr int64_t kTolerance = 2;    // 100-ns units of rounding between pts and periods
using caldre::ffmpeg::Reader;

// The receiver's answers that hold the reader until the next seek or start.
bool Refused(HRESULT hr) { return hr == HRESULT_FROM_WIN32(25) || hr == kReceiverGone; }

int64_t SamplesAt(int64_t time, int rate) { return rate > 0 ? (time * rate + 5000000) / 10000000 : 0; }

}  // namespace

bool CCoKFileFFM_I::ReceiverPresent() {
  CComPtr<IUnknown> receiver;
  return IKPackerImpl<CCoKFileFFM_I>::PackerStateGet(nullptr, &receiver) == S_OK && receiver;
}

void CCoKFileFFM_I::ThreadMain() {
  std::unique_lock<std::mutex> lock(m_cs);
  while (!m_quit) Step(lock);
}

HRESULT CCoKFileFFM_I::FrameMake(const K_AV_PROPS& props, AVFrame* picture, int64_t audioFrom, int64_t samples,
                                 bool silent, const K_TIME& time, const K_TIME* source, IKXFrame** out) {
  *out = nullptr;
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_NOINTERFACE;
  K_AV_PROPS p = props;
  const int sampleBytes =
      p.audProps.nChannels > 0 ? p.audProps.nChannels * (std::abs(p.audProps.nBitsPerSample) / 8) : 0;
  if (sampleBytes <= 0) samples = 0;
  const BYTE* audio = nullptr;
  if (samples > 0) {
    m_audio.resize(static_cast<size_t>(samples) * sampleBytes);
    if (silent || m_source->AudioRead(audioFrom, samples, m_audio.data(), nullptr) < 0)
      std::memset(m_audio.data(), 0, m_audio.size());
    audio = m_audio.data();
  } else {
    p.audProps = K_AUD_PROPS{};
  }
  if (!picture) p.vidProps.eVideoFormat = eKVF_Disabled;
  CComPtr<IKXFrame> frame;
  HRESULT hr =
      runtime->KXFrameCreateFromMem(&p, nullptr, static_cast<INT>(samples), audio, &frame, CComBSTR(u"no_fill=true"));
  if (FAILED(hr) || !frame) return FAILED(hr) ? hr : E_FAIL;
  if (picture) {
    INT bytes = 0;
    BYTE* dst = nullptr;
    hr = frame->KXVideoGetBytes(&bytes, &dst);
    if (FAILED(hr) || !dst) return FAILED(hr) ? hr : E_FAIL;
    const bool studio = picture->color_range == AVCOL_RANGE_JPEG;
    const bool interlaced =
        m_natural.vidProps.eInterlace == eKI_Field1First || m_natural.vidProps.eInterlace == eKI_Field2First;
    const eKXCC natural = m_natural.vidProps.fccType;
    if (natural == p.vidProps.fccType) {
      hr = m_writer.Write(picture, natural, studio, interlaced, dst, p.vidProps.nRowBytes, bytes);
    } else {
      // A conversion format of InitFile: the natural picture, then the frame copy.
      K_VID_PROPS from = m_natural.vidProps;
      from.nWidth = picture->width;
      from.nHeight = picture->height;
      from.nRowBytes = VideoRowBytes(natural, picture->width);
      int64_t size = VidPropsImageSizeGet(&from, false);
      if (size <= 0) return E_INVALIDARG;
      m_convertBuffer.resize(static_cast<size_t>(size));
      hr = m_writer.Write(picture, natural, studio, interlaced, m_convertBuffer.data(), from.nRowBytes, size);
      if (SUCCEEDED(hr)) hr = video::CopyFrameCC(m_convertBuffer.data(), dst, &from, &p.vidProps, 1);
    }
    if (FAILED(hr)) return hr;
  }
  frame->KXTimeSet(&time);
  if (source) {
    CComQIPtr<IKFrame> f(frame);
    if (f) f->FrameDataSet(kSrmt, sizeof(K_TIME), reinterpret_cast<const BYTE*>(source));
  }
  *out = frame.Detach();
  return S_OK;
}

HRESULT CCoKFileFFM_I::Deliver(IKXFrame* frame) {
  CComQIPtr<IKFrame_I> f(frame);
  if (!f) return E_NOINTERFACE;
  return IKPackerImpl<CCoKFileFFM_I>::MediaReceive(nullptr, GetUnknown(), f);
}

void CCoKFileFFM_I::EndStep(std::unique_lock<std::mutex>& lock) {
  // Past the end (or the out point).
  const int mode = m_params.outPointMode;
  if (mode == 2) {  // loop: from the in point again
    m_seek = m_rate < 0 ? std::max<int64_t>(0, m_source->Duration() - Period())
                        : static_cast<int64_t>(std::llround(m_params.in * 1e7));
    if (m_rate < 0 && m_params.out > m_params.in) m_seek = static_cast<int64_t>(std::llround(m_params.out * 1e7));
    return;
  }
  if (mode == 1) {  // eof: the receiver hears the end, then the reader waits
    m_held = true;
    lock.unlock();
    IKPackerImpl<CCoKFileFFM_I>::MediaEnd(nullptr, GetUnknown(), 0);
    lock.lock();
    return;
  }
  // wait: the last frame again as pause + last, once a period.
  CComPtr<IKXFrame> last = m_last;
  const int64_t period = Period();
  if (last) {
    const uint64_t releases = m_releases;
    lock.unlock();
    CComPtr<IKXFrame> clone;
    if (SUCCEEDED(last->KXClone(&clone, eKFC_VideoRef, eKXCC_Default)) && clone) {
      K_TIME t{};
      clone->KXTimeGet(&t);
      t.eFFlags = static_cast<eKFrameFlags>(eKFF_Last_Pause | (t.eFFlags & (eKFF_Net | eKFF_Reverse)));
      clone->KXTimeSet(&t);
      // Audio of a repeat is silence of one period.
      K_AV_PROPS p{};
      INT n = 0;
      if (SUCCEEDED(clone->KXAVPropsGet(&p, &n)) && n > 0) {
        INT cb = 0;
        BYTE* a = nullptr;
        if (SUCCEEDED(clone->KXAudioGetBytes(&cb, &a)) && a && cb > 0) std::memset(a, 0, cb);
      }
      const HRESULT hr = Deliver(clone);
      lock.lock();
      if (Refused(hr) && releases == m_releases) m_held = true;
    } else {
      lock.lock();
    }
  }
  if (!m_quit && m_seek == INT64_MIN && !m_held)
    m_wake.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(period / 10, 1000)));
}

void CCoKFileFFM_I::Step(std::unique_lock<std::mutex>& lock) {
  if (m_paramsDirty) {
    ParamsRead();
    m_paramsDirty = false;
  }
  Reader& src = *m_source;
  const int64_t period = Period();
  const int audioRate = m_natural.audProps.nSamplesPerSec;
  // Requests first: a seek (once the picture of the last one went out, so
  // that a stream of seeks still shows pictures), then a rate change.
  const bool canDeliver = m_play == Play::Running && !m_held && !m_ended;
  if (m_seek != INT64_MIN && !(m_seekShown == false && canDeliver && ReceiverPresent())) {
    const int64_t t = m_seek;
    m_seek = INT64_MIN;
    m_cancel.store(false, std::memory_order_release);
    lock.unlock();
    // A live network stream has no positions: its seek only marks a break.
    const HRESULT hr = src.Source().Network() ? S_OK : src.Seek(t);
    lock.lock();
    m_stats = src.Stats();
    m_haveCurrent = m_haveAhead = false;
    m_ended = FAILED(hr);
    m_break = true;
    m_held = false;
    m_srcTime = static_cast<double>(t);
    m_audioNext = SamplesAt(t, audioRate);
    m_position = t / 1e7;
    m_seekShown = false;
    return;
  }
  if (m_rateChanged) {
    // The new rate goes on from the picture after the last one delivered
    // (from the target itself when nothing went out since a break).
    m_rateChanged = false;
    m_srcTime = m_position.load() * 1e7 + (m_break ? 0 : static_cast<double>(period));
    m_break = true;
  }
  if (m_play != Play::Running || m_held) {
    m_wake.wait(lock);
    return;
  }
  if (!ReceiverPresent()) {
    // PackerReceiverSet wakes the thread; the limit only bounds a missed wake.
    m_wake.wait_for(lock, std::chrono::seconds(1));
    return;
  }
  if (m_ended) {
    EndStep(lock);
    return;
  }
  const double rate = m_rate;
  const K_AV_PROPS props = OutputProps();
  const ReaderParams params = m_params;
  const bool network = src.Source().Network();
  const bool breakNow = m_break;
  const int64_t outLimit = params.out > params.in ? static_cast<int64_t>(std::llround(params.out * 1e7)) : INT64_MAX;
  const int64_t inLimit = static_cast<int64_t>(std::llround(params.in * 1e7));
  const uint64_t releases = m_releases;
  lock.unlock();

  CComPtr<IKXFrame> frame;
  HRESULT hr = S_OK;
  bool last = false, ended = false;
  int64_t sourceStart = 0;
  K_TIME time{};
  if (!src.Video()) {
    // Audio alone: frames of the default period.
    if (breakNow) {
      m_calc.carry = 0;
      m_outTime = (m_audioNext * 10000000 + audioRate / 2) / std::max(audioRate, 1);
    }
    int64_t samples = 0;
    AudioCalcRateSamples(&m_calc, &props.audProps, props.vidProps.dblRate > 0 ? props.vidProps.dblRate : 25.0, &samples,
                         breakNow);
    sourceStart = (m_audioNext * 10000000 + audioRate / 2) / std::max(audioRate, 1);
    if (sourceStart >= outLimit || (src.Duration() > 0 && sourceStart >= src.Duration())) {
      ended = true;
    } else {
      const int64_t end = sourceStart + (samples * 10000000 + audioRate / 2) / std::max(audioRate, 1);
      last = end >= outLimit - kTolerance || (src.Duration() > 0 && end >= src.Duration() - kTolerance);
      time.rtStartTime = sourceStart;
      time.rtEndTime = end;
      time.tcFrame = TimecodeAt(sourceStart);
      hr = FrameMake(props, nullptr, m_audioNext, samples, rate != 1.0, time, nullptr, &frame);
      m_audioNext += samples;
      // A source without a known duration ends with its last samples.
      if (src.AudioExhausted()) last = ended = true;
    }
  } else if (rate == 1.0) {
    if (!m_haveCurrent) {
      hr = src.VideoNext(m_picture, &m_pictureStart);
      m_haveCurrent = hr == S_OK;
      if (hr == S_FALSE) ended = true;
    }
    if (hr == caldre::ffmpeg::kCancelled) {
      hr = S_OK;  // a seek waits: nothing goes out
    } else if (m_haveCurrent) {
      if (m_pictureStart >= outLimit - kTolerance && !breakNow) {
        ended = true;
      } else {
        if (breakNow) m_audioNext = SamplesAt(m_pictureStart, audioRate);
        // The picture after a break goes out at once (a seek waits for no
        // second picture): its last mark comes from the out point or the
        // duration. Later pictures look one ahead.
        if (breakNow) {
          m_haveAhead = false;
          last = m_pictureStart + period >= outLimit - kTolerance ||
                 (src.Duration() > 0 && m_pictureStart + period >= src.Duration() - kTolerance);
        } else {
          const HRESULT ah = src.VideoNext(m_ahead, &m_aheadStart);
          if (ah == caldre::ffmpeg::kCancelled) {
            // A seek waits: this picture is not wanted either.
            lock.lock();
            m_haveCurrent = m_haveAhead = false;
            return;
          }
          m_haveAhead = ah == S_OK;
          last = !m_haveAhead || m_aheadStart >= outLimit - kTolerance;
        }
        sourceStart = m_pictureStart;
        time.rtStartTime = m_pictureStart;
        time.rtEndTime = m_pictureStart + period;
        time.tcFrame = TimecodeAt(m_pictureStart);
        int64_t samples = 0;
        AudioCalcRateSamples(&m_calc, &props.audProps, props.vidProps.dblRate, &samples, breakNow);
        hr = FrameMake(props, m_picture, m_audioNext, samples, false, time, nullptr, &frame);
        m_audioNext += samples;
        if (m_haveAhead) {  // the next picture becomes the current one
          std::swap(m_picture, m_ahead);
          m_pictureStart = m_aheadStart;
          av_frame_unref(m_ahead);
          m_haveAhead = false;
        } else {
          m_haveCurrent = false;
        }
        if (last) ended = true;
      }
    }
  } else {
    // Other rates: an output time line of periods, the source time moving by
    // rate x period; the picture whose span holds the source time.
    const int64_t target = static_cast<int64_t>(std::llround(m_srcTime));
    bool cancelled = false;
    auto Next = [&](AVFrame* f, int64_t* start) {
      const HRESULT h = src.VideoNext(f, start);
      if (h == caldre::ffmpeg::kCancelled) cancelled = true;
      return h;
    };
    if (breakNow) m_outTime = target;
    if (rate > 0) {
      if (!m_haveCurrent) {
        hr = Next(m_picture, &m_pictureStart);
        m_haveCurrent = hr == S_OK;
        m_haveAhead = false;
      }
      while (m_haveCurrent) {
        if (!m_haveAhead) {
          m_haveAhead = Next(m_ahead, &m_aheadStart) == S_OK;
        }
        if (!m_haveAhead || m_aheadStart > target + kTolerance) break;
        std::swap(m_picture, m_ahead);
        m_pictureStart = m_aheadStart;
        av_frame_unref(m_ahead);
        m_haveAhead = false;
      }
      if (!m_haveCurrent || target >= outLimit || (!m_haveAhead && target >= m_pictureStart + period)) ended = true;
      last = !ended && target + static_cast<int64_t>(period * rate) >=
                           std::min(outLimit, m_haveAhead ? INT64_MAX : m_pictureStart + period);
    } else {
      // Backwards: the picture is sought when the target left its span.
      if (target < inLimit || target < 0) {
        ended = true;
      } else if (!m_haveCurrent || target < m_pictureStart || target >= m_pictureStart + period) {
        hr = src.Seek(target);
        if (hr == caldre::ffmpeg::kCancelled) cancelled = true;
        if (hr == S_OK) hr = Next(m_picture, &m_pictureStart);
        m_haveCurrent = hr == S_OK;
        m_haveAhead = false;
        if (!m_haveCurrent) ended = true;
      }
      last = !ended && target - static_cast<int64_t>(period * -rate) < std::max<int64_t>(inLimit, 0);
    }
    if (cancelled) {
      // A seek waits: nothing goes out, the pictures are dropped.
      lock.lock();
      m_haveCurrent = m_haveAhead = false;
      return;
    }
    if (!ended && m_haveCurrent) {
      sourceStart = m_pictureStart;
      K_TIME srmt{};
      srmt.rtStartTime = m_pictureStart;
      srmt.rtEndTime = m_pictureStart + period;
      srmt.tcFrame = TimecodeAt(m_pictureStart);
      time.rtStartTime = m_outTime;
      time.rtEndTime = m_outTime + period;
      time.tcFrame = srmt.tcFrame;
      int64_t samples = 0;
      AudioCalcRateSamples(&m_calc, &props.audProps, props.vidProps.dblRate, &samples, breakNow);
      hr = FrameMake(props, m_picture, 0, samples, true, time, &srmt, &frame);
      m_outTime += period;
      m_srcTime += rate * period;
    }
  }

  // Flags and delivery.
  HRESULT delivered = S_OK;
  if (frame) {
    K_TIME t{};
    frame->KXTimeGet(&t);
    int flags = 0;
    if (breakNow) flags |= eKFF_Break;
    if (last) flags |= eKFF_Last;
    if (rate < 0) flags |= eKFF_Reverse;
    if (network) flags |= eKFF_Net;
    t.eFFlags = static_cast<eKFrameFlags>(flags);
    frame->KXTimeSet(&t);
    delivered = Deliver(frame);
  } else if (FAILED(hr)) {
    m_dropped += 1;
  }
  lock.lock();
  m_stats = src.Stats();
  if (frame) {
    m_seekShown = true;
    m_break = false;
    m_last = frame;
    m_position = sourceStart / 1e7;
    if (SUCCEEDED(delivered)) m_delivered += 1;
    if (Refused(delivered) && releases == m_releases) m_held = true;
  }
  if (ended) {
    m_ended = true;
    m_seekShown = true;
    m_haveCurrent = m_haveAhead = false;
  }
  if (FAILED(hr) && !frame && !ended) {
    // A source that fails mid-way ends here (its failure counted).
    m_ended = true;
  }
}

}  // namespace fileffm
