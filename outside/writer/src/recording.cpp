// One recording's thread: queue, time line, conversion and encoding
// (recording.h).
#include "recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <runtime/mediaformat.h>
#include <runtime/pixelformats.h>
#include <runtime/thread.h>
#include <typelib/frames.h>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace writer {
namespace {

namespace ff = caldre::ffmpeg;

constexpr int64_t kUnit = 10000000;       // 100-ns units a second
constexpr int64_t kJumpMax = 10 * kUnit;  // longer gaps continue like breaks
constexpr HRESULT kEnded = HRESULT_FROM_WIN32(ERROR_END_OF_MEDIA);

bool PlainBreak(INT32 flags) { return (flags & 0x31) == eKFF_Break; }

}  // namespace

Recording::Recording(std::unique_ptr<ff::Output> output, RecordingPlan plan, PluginRun plugins, Report report)
    : output_(std::move(output)), plan_(std::move(plan)), plugins_(std::move(plugins)), report_(std::move(report)) {}

Recording::~Recording() {
  Close();
  if (thread_.joinable()) thread_.detach();  // only when destroyed on its own thread
}

HRESULT Recording::Start() {
  if (thread_.joinable() || !output_) return E_UNEXPECTED;
  try {
    thread_ = std::thread([self = shared_from_this()] { self->Main(); });
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT Recording::Put(IKFrame_I* frame) {
  if (!frame) return E_POINTER;
  K_TIME t{};
  frame->FrameTimeGet(&t);
  const bool mustNotWait = (t.eFFlags & (eKFF_Live | eKFF_Net)) != 0;
  std::unique_lock<std::mutex> l(lock_);
  auto over = [&] { return closing_ || ended_ || failed_.load(std::memory_order_acquire); };
  if (over()) return kEnded;
  if (mustNotWait) {
    if (queue_.size() >= kQueueFrames) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      return S_OK;
    }
  } else {
    changed_.wait(l, [&] { return queue_.size() < kQueueFrames || over(); });
    if (over()) return kEnded;
  }
  queue_.emplace_back(frame);
  changed_.notify_all();
  return S_OK;
}

void Recording::End() {
  std::lock_guard<std::mutex> l(lock_);
  ended_ = true;
  changed_.notify_all();
}

void Recording::Close() {
  {
    std::lock_guard<std::mutex> l(lock_);
    closing_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

RecordingFigures Recording::Figures() const {
  RecordingFigures f;
  f.frames = frames_.load(std::memory_order_relaxed);
  f.samples = samples_.load(std::memory_order_relaxed);
  f.bytes = bytes_.load(std::memory_order_relaxed);
  f.drops = drops_.load(std::memory_order_relaxed);
  const double videoRate = videoRate_.load(std::memory_order_relaxed);
  const int audioRate = audioRate_.load(std::memory_order_relaxed);
  if (videoRate > 0) f.seconds = static_cast<double>(f.frames) / videoRate;
  else if (audioRate > 0) f.seconds = static_cast<double>(f.samples) / audioRate;
  return f;
}

void Recording::Main() {
  const HRESULT apartment = caldre::runtime::detail::ThreadApartmentEnter();
  for (;;) {
    CComPtr<IKFrame_I> frame;
    {
      std::unique_lock<std::mutex> l(lock_);
      changed_.wait(l, [&] { return !queue_.empty() || closing_ || ended_; });
      if (queue_.empty()) break;
      frame = queue_.front();
      queue_.pop_front();
      changed_.notify_all();
    }
    CComPtr<IKFrame_I> run;
    if (plugins_ && SUCCEEDED(plugins_(frame, &run)) && run) frame = run;
    std::string error;
    if (FAILED(Take(frame, &error))) {
      {
        std::lock_guard<std::mutex> l(lock_);
        failed_.store(true, std::memory_order_release);
        queue_.clear();
        changed_.notify_all();
      }
      report_("error", error);
      break;  // the file is closed now, not at the writer's close
    }
  }
  std::string error;
  if (begun_) {
    const bool failedBefore = failed_.load(std::memory_order_acquire);
    // After an error the file still gets its trailer where it can.
    const HRESULT hr = failedBefore ? output_->Finish(&error) : Complete(&error);
    if (FAILED(hr) && !failedBefore) {
      failed_.store(true, std::memory_order_release);
      report_("error", error);
    }
  }
  if (output_) bytes_.store(output_->Bytes(), std::memory_order_relaxed);
  output_.reset();  // the descriptor closes
  last_.Release();
  done_.store(true, std::memory_order_release);
  report_("stop", std::string());
  // What the functions hold (the writer) goes with the thread: the writer
  // may end here, its close then not waiting for this thread.
  plugins_ = nullptr;
  report_ = nullptr;
  caldre::runtime::detail::ThreadApartmentLeave(apartment);
}

HRESULT Recording::Setup(const K_AV_PROPS& props, bool picture, bool sound, std::string* error) {
  const K_VID_PROPS& src = props.vidProps;
  K_VID_PROPS want = plan_.video;
  const bool videoOff = want.eVideoFormat == eKVF_Disabled;
  if (want.eVideoFormat > 0 && !videoOff) {
    K_VID_PROPS full = want;
    VidPropsComplete(&full, true);
    if (want.nWidth <= 0 || want.nHeight == 0) {
      want.nWidth = full.nWidth;
      want.nHeight = full.nHeight;
    }
    if (want.dblRate <= 0) want.dblRate = full.dblRate;
    if (want.eInterlace == eKI_Default) want.eInterlace = full.eInterlace;
    if (want.nAspectX <= 0 || want.nAspectY <= 0) {
      want.nAspectX = full.nAspectX;
      want.nAspectY = full.nAspectY;
    }
  }
  if (!plan_.videoCodec.empty() && picture && !videoOff) {
    ff::VideoSettings v;
    v.codec = plan_.videoCodec;
    v.options = plan_.videoOptions;
    v.width = std::abs(src.nWidth);
    v.height = std::abs(src.nHeight);
    if (plan_.width > 0 && plan_.height > 0) {
      v.width = plan_.width;
      v.height = plan_.height;
    } else if (want.nWidth > 0 && want.nHeight != 0) {
      v.width = want.nWidth;
      v.height = std::abs(want.nHeight);
    }
    double rate = want.dblRate > 0 ? want.dblRate : src.dblRate;
    if (!std::isfinite(rate) || rate <= 0 || rate > 1000) rate = 25;
    v.rate = ff::OutputRate(rate);
    int order = 0;
    switch (want.eInterlace) {
      case eKI_Field1First: order = 1; break;
      case eKI_Field2First: order = 2; break;
      case eKI_Default: {
        const INT32 f = VidPropsFieldOrderGet(&src);
        order = f > 0 ? 1 : f < 0 ? 2 : 0;
        break;
      }
      default: order = 0;  // progressive, one field, the deinterlacing modes
    }
    v.fieldOrder = order;
    int ax = want.nAspectX, ay = want.nAspectY;
    if (ax <= 0 || ay <= 0) {
      ax = src.nAspectX;
      ay = src.nAspectY;
    }
    if (ax > 0 && ay > 0) v.aspect = AVRational{ax, ay};
    v.deep = src.fccType == eKXCC_v210 || src.fccType == eKXCC_r210;
    HRESULT hr = output_->VideoAdd(v, error);
    if (FAILED(hr)) return hr;
    target_ = K_VID_PROPS{};
    const ff::PictureKind kind = output_->VideoInput();
    target_.fccType = kind == ff::PictureKind::NV12 ? eKXCC_NV12 : kind == ff::PictureKind::V210 ? eKXCC_v210 : eKXCC_UYVY;
    target_.nWidth = output_->VideoWidth();
    target_.nHeight = output_->VideoHeight();
    target_.eInterlace = order == 1 ? eKI_Field1First : order == 2 ? eKI_Field2First : eKI_Progressive;
    target_.nAspectX = static_cast<SHORT>(v.aspect.num > 0 ? std::min(v.aspect.num, 32767) : 0);
    target_.nAspectY = static_cast<SHORT>(v.aspect.num > 0 ? std::min(v.aspect.den, 32767) : 0);
    rate_ = output_->VideoRate();
    target_.dblRate = av_q2d(rate_);
    target_.eScaleType = want.eScaleType;
    target_.nRowBytes = VidPropsRowBytesGet(&target_);
    videoRate_.store(av_q2d(rate_), std::memory_order_relaxed);
  }
  const K_AUD_PROPS& wantAudio = plan_.audio;
  const bool audioOff = wantAudio.nChannels < 0;
  if (!plan_.audioCodec.empty() && !audioOff && (sound || AudPropsCheck(&wantAudio, true))) {
    ff::AudioSettings a;
    a.codec = plan_.audioCodec;
    a.options = plan_.audioOptions;
    a.channels = wantAudio.nChannels > 0 ? wantAudio.nChannels : sound ? props.audProps.nChannels : 2;
    a.rate = wantAudio.nSamplesPerSec > 0 ? wantAudio.nSamplesPerSec : sound ? props.audProps.nSamplesPerSec : 48000;
    const HRESULT hr = output_->AudioAdd(a, error);
    if (FAILED(hr)) return hr;
    audioRate_.store(output_->AudioRate(), std::memory_order_relaxed);
  }
  if (!output_->HasVideo() && !output_->HasAudio()) {
    if (error) *error = "the source gives nothing the " + plan_.container + " container and its encoders take";
    return E_INVALIDARG;
  }
  const HRESULT hr = output_->Begin(error);
  if (FAILED(hr)) return hr;
  begun_ = true;
  return S_OK;
}

int64_t Recording::SlotMiddle(int64_t n) const {
  return av_rescale(2 * n + 1, kUnit * rate_.den, 2 * static_cast<int64_t>(rate_.num));
}

HRESULT Recording::PictureConvert(IKFrame_I* frame, IKFrame_I** out, std::string* error) {
  uint32_t refused = 0;
  const HRESULT hr = converter_.Convert(frame, nullptr, &target_, video::eREK_Frame, out, nullptr, &refused);
  if (FAILED(hr) || !*out) {
    if (error) *error = "a picture cannot be converted for the encoder";
    return FAILED(hr) ? hr : E_FAIL;
  }
  return S_OK;
}

HRESULT Recording::PictureWrite(IKFrame_I* picture, int64_t slot, std::string* error) {
  K_AV_PROPS p{};
  INT cb = 0;
  BYTE* data = nullptr;
  if (FAILED(picture->FrameAllGet(nullptr, &p, nullptr, nullptr, &cb, &data)) || !data) return E_UNEXPECTED;
  const K_VID_PROPS& v = p.vidProps;
  PixelPlane planes[3];
  const int64_t size = PixelPlanesGet(v.fccType, v.nWidth, std::abs(v.nHeight), std::abs(v.nRowBytes), planes);
  if (size <= 0 || size > cb) {
    if (error) *error = "a converted picture is shorter than its format";
    return E_UNEXPECTED;
  }
  const uint8_t* rows[2] = {data + planes[0].offset, data + planes[1].offset};
  const int strides[2] = {static_cast<int>(planes[0].rowBytes), static_cast<int>(planes[1].rowBytes)};
  const HRESULT hr = output_->VideoWrite(rows, strides, slot, error);
  if (FAILED(hr)) return hr;
  frames_.fetch_add(1, std::memory_order_relaxed);
  bytes_.store(output_->Bytes(), std::memory_order_relaxed);
  return S_OK;
}

HRESULT Recording::SoundWrite(const K_AUD_PROPS& a, const uint8_t* data, int bytes, int64_t at, std::string* error) {
  const int channels = a.nChannels, inRate = a.nSamplesPerSec;
  const int size = (std::abs(a.nBitsPerSample) + 7) / 8;
  if (channels < 1 || inRate < 1 || size < 2 || size > 4) return S_OK;
  int samples = bytes / (channels * size);
  if (samples <= 0) return S_OK;
  const int outRate = output_->AudioRate();
  const double expected = static_cast<double>(at) * outRate / kUnit;
  const double diff = expected - soundAt_;
  const double tolerance = outRate / 10.0;
  if (diff > tolerance) {
    const int64_t gap = std::llround(diff);
    const HRESULT hr = output_->AudioSilence(gap, error);
    if (FAILED(hr)) return hr;
    soundAt_ += static_cast<double>(gap);
  } else if (diff < -tolerance) {
    const int64_t cut = std::min<int64_t>(samples, std::llround(-diff * inRate / outRate));
    data += cut * channels * size;
    samples -= static_cast<int>(cut);
    if (samples <= 0) return S_OK;
  }
  AVSampleFormat format = AV_SAMPLE_FMT_S16;
  if (a.nBitsPerSample == -32) format = AV_SAMPLE_FMT_FLT;
  else if (size == 4) format = AV_SAMPLE_FMT_S32;
  else if (size == 3) {  // 24-bit (and 20-bit in 24) samples widened to 32
    format = AV_SAMPLE_FMT_S32;
    const size_t n = static_cast<size_t>(samples) * channels;
    widened_.resize(n * 4);
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* s = data + 3 * k;
      const uint32_t v = (uint32_t{s[0]} << 8) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 24);
      std::memcpy(&widened_[4 * k], &v, 4);
    }
    data = widened_.data();
  }
  const HRESULT hr = output_->AudioWrite(data, samples, format, channels, inRate, error);
  if (FAILED(hr)) return hr;
  soundAt_ += static_cast<double>(samples) * outRate / inRate;
  samples_.store(std::llround(soundAt_), std::memory_order_relaxed);
  bytes_.store(output_->Bytes(), std::memory_order_relaxed);
  return S_OK;
}

HRESULT Recording::Take(IKFrame_I* frame, std::string* error) {
  K_TIME t{};
  K_AV_PROPS props{};
  INT audioBytes = 0, videoBytes = 0;
  BYTE *audio = nullptr, *video = nullptr;
  if (FAILED(frame->FrameAllGet(&t, &props, &audioBytes, &audio, &videoBytes, &video))) return S_OK;
  const bool picture = video && videoBytes > 4 && props.vidProps.eGPUFlags == 0 && VidPropsCheck(&props.vidProps, true);
  const bool sound = audio && audioBytes > 0 && AudPropsCheck(&props.audProps, true) && props.audProps.nChannels > 0;
  if (!begun_) {
    if (!picture && !sound) return S_OK;
    const HRESULT hr = Setup(props, picture, sound, error);
    if (FAILED(hr)) return hr;
  }
  // The frame's place on the output time line.
  int64_t start = t.rtStartTime, end = t.rtEndTime;
  if (end <= start) {
    const double r = props.vidProps.dblRate;
    int64_t span = std::isfinite(r) && r > 0 && r <= 1000 ? std::llround(kUnit / r) : 0;
    if (!span && sound) span = static_cast<int64_t>(audioBytes) / (props.audProps.nChannels *
                                                                    ((std::abs(props.audProps.nBitsPerSample) + 7) / 8)) *
                               kUnit / props.audProps.nSamplesPerSec;
    end = start + std::max<int64_t>(span, 1);
  }
  if (!timed_ || PlainBreak(t.eFFlags) || start + shift_ < lineEnd_ - kUnit / 10 || start + shift_ > lineEnd_ + kJumpMax) {
    shift_ = lineEnd_ - start;
    timed_ = true;
  }
  const int64_t a = start + shift_, b = end + shift_;
  if (output_->HasVideo() && picture) {
    CComPtr<IKFrame_I> current;
    while (SlotMiddle(slot_) < b) {
      IKFrame_I* use = nullptr;
      if (SlotMiddle(slot_) < a && last_) {
        use = last_;  // a gap: the last picture again
      } else {
        if (!current) {
          const HRESULT hr = PictureConvert(frame, &current, error);
          if (FAILED(hr)) return hr;
        }
        use = current;
      }
      const HRESULT hr = PictureWrite(use, slot_, error);
      if (FAILED(hr)) return hr;
      ++slot_;
    }
    if (current) last_ = current;
  }
  if (output_->HasAudio() && sound) {
    const HRESULT hr = SoundWrite(props.audProps, audio, audioBytes, a, error);
    if (FAILED(hr)) return hr;
  }
  lineEnd_ = std::max(lineEnd_, b);
  return S_OK;
}

HRESULT Recording::Complete(std::string* error) {
  if (output_->HasVideo() && last_) {
    while (SlotMiddle(slot_) < lineEnd_) {
      const HRESULT hr = PictureWrite(last_, slot_, error);
      if (FAILED(hr)) return hr;
      ++slot_;
    }
  }
  if (output_->HasAudio()) {
    const double target = static_cast<double>(lineEnd_) * output_->AudioRate() / kUnit;
    const int64_t missing = std::llround(target - soundAt_);
    if (missing > 0) {
      const HRESULT hr = output_->AudioSilence(missing, error);
      if (FAILED(hr)) return hr;
      soundAt_ += static_cast<double>(missing);
      samples_.store(std::llround(soundAt_), std::memory_order_relaxed);
    }
  }
  const HRESULT hr = output_->Finish(error);
  bytes_.store(output_->Bytes(), std::memory_order_relaxed);
  return hr;
}

}  // namespace writer
