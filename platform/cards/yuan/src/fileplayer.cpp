// The Yuan library's file player: a rig "file" source's essence, or a real
// media file decoded with the FFmpeg layer, played on its own thread at the
// file's rate and handed to the decoder callbacks as YV12 pictures of the
// file's size and 16-bit interleaved sound, each picture with the sound of
// its span. The clock is the process rig's when there is one (a stepped
// rig plays a frame per step; a free one as fast as the callbacks take),
// else real time.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/media.h"
#include "ffmpeg/scale.h"
#include "simcard/audio.h"
#include "simcard/picture.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"
#include "yuan/qcap.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int kWaitSliceMs = 20;
constexpr int64_t kAudioOnlyBlock = 400000;  // 40 ms of sound a callback when a file has no pictures

// What is played: a picture (YV12) and the sound of its span.
struct Unit {
  std::vector<uint8_t> picture;
  std::vector<uint8_t> sound;
  int64_t timeNs = 0;  // due, from the start of the file
  bool hasPicture = false;
};

class Source {
 public:
  virtual ~Source() = default;
  // The next unit; false at the end.
  virtual bool Next(Unit* u) = 0;
  virtual void Rewind() = 0;
};

// A rig "file" source: the core's pictures and ramps of frames 0 to frames - 1.
class RigSource : public Source {
 public:
  RigSource(const simcard::Source& s) : source_(s), raster_(*s.raster) {
    layout_.packing = simcard::Packing::YV12;
    layout_.width = raster_.width;
    layout_.height = raster_.height;
    layout_.bt601 = raster_.sd;
    generator_ = std::make_unique<simcard::PictureGenerator>(layout_, s.id, 0);
  }
  bool Next(Unit* u) override {
    if (n_ >= source_.fileFrames) return false;
    u->picture.resize(layout_.Bytes());
    generator_->Write(u->picture.data(), n_, simcard::Depth::Full);
    u->hasPicture = true;
    const int samples = simcard::AudioSamplesInFrame(n_, raster_.rateNum, raster_.rateDen);
    u->sound.resize(static_cast<size_t>(samples) * 4);
    simcard::RampWrite(u->sound.data(), 2, 16, simcard::AudioSamplesBefore(n_, raster_.rateNum, raster_.rateDen), samples);
    u->timeNs = raster_.FrameNs(n_);
    ++n_;
    return true;
  }
  void Rewind() override { n_ = 0; }

 private:
  const simcard::Source& source_;
  const simcard::Raster& raster_;
  simcard::Layout layout_;
  std::unique_ptr<simcard::PictureGenerator> generator_;
  int64_t n_ = 0;
};

// A real file through the FFmpeg layer.
class FileSource : public Source {
 public:
  explicit FileSource(std::unique_ptr<caldre::ffmpeg::Reader> reader) : reader_(std::move(reader)) {
    frame_ = av_frame_alloc();
    converted_ = av_frame_alloc();
    if (const AVStream* v = reader_->Video()) {
      width_ = v->codecpar->width;
      height_ = v->codecpar->height;
    }
  }
  ~FileSource() override {
    av_frame_free(&frame_);
    av_frame_free(&converted_);
  }
  int Width() const { return width_; }
  int Height() const { return height_; }

  bool Next(Unit* u) override {
    const int64_t period = reader_->FramePeriod();
    int64_t start = 0, end = 0;
    u->hasPicture = false;
    if (reader_->VideoStream() >= 0) {
      for (;;) {
        if (reader_->VideoNext(frame_, &start) != S_OK) return false;
        if (Picture(u)) break;
        ++skipped_;  // a picture of another size or format: not played
      }
      end = start + period;
    } else {
      if (reader_->AudioStream() < 0 || reader_->AudioExhausted()) return false;
      start = audioTime_;
      end = start + kAudioOnlyBlock;
      audioTime_ = end;
    }
    u->timeNs = start * 100;
    u->sound.clear();
    if (reader_->AudioStream() >= 0) {
      const int rate = reader_->AudioRate();
      const int64_t to = static_cast<int64_t>(std::floor(static_cast<double>(end) * rate / 1e7));
      const int64_t count = std::max<int64_t>(0, to - audioPos_);
      u->sound.resize(static_cast<size_t>(count) * static_cast<size_t>(reader_->AudioSampleBytes()));
      if (count > 0) reader_->AudioRead(audioPos_, count, u->sound.data(), nullptr);
      audioPos_ = std::max(audioPos_, to);
    }
    return true;
  }
  void Rewind() override {
    reader_->Seek(0);
    audioPos_ = 0;
    audioTime_ = 0;
  }

 private:
  // The decoded picture as YV12 of the file's size; false when it cannot be.
  bool Picture(Unit* u) {
    const AVFrame* f = frame_;
    if (f->width != width_ || f->height != height_ || width_ <= 0 || height_ <= 0) return false;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
      av_frame_unref(converted_);
      if (FAILED(scaler_.Convert(f, AV_PIX_FMT_YUV420P, converted_))) return false;
      f = converted_;
    }
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    u->picture.resize(w * h + 2 * cw * ch);
    uint8_t* y = u->picture.data();
    uint8_t* v = y + w * h;
    uint8_t* uu = v + cw * ch;
    for (size_t r = 0; r < h; ++r) std::memcpy(y + r * w, f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], w);
    for (size_t r = 0; r < ch; ++r) {
      std::memcpy(uu + r * cw, f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1], cw);
      std::memcpy(v + r * cw, f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2], cw);
    }
    u->hasPicture = true;
    return true;
  }

  std::unique_ptr<caldre::ffmpeg::Reader> reader_;
  AVFrame* frame_ = nullptr;
  AVFrame* converted_ = nullptr;
  caldre::ffmpeg::Scaler scaler_;
  int width_ = 0, height_ = 0;
  int64_t audioPos_ = 0;   // next sample to hand out
  int64_t audioTime_ = 0;  // files without pictures: the next block's start
  int64_t skipped_ = 0;
};

class Player {
 public:
  Player(std::unique_ptr<Source> source, std::shared_ptr<simcard::Rig> rig, int width, int height, int channels)
      : source_(std::move(source)), rig_(std::move(rig)), width_(width), height_(height), channels_(channels) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Player() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void VideoSet(PF_VIDEO_DECODER_FILE_CALLBACK cb, PVOID user) {
    std::lock_guard g(mu_);
    video_ = cb, videoUser_ = user;
  }
  void AudioSet(PF_AUDIO_DECODER_FILE_CALLBACK cb, PVOID user) {
    std::lock_guard g(mu_);
    audio_ = cb, audioUser_ = user;
  }
  void Play() {
    std::lock_guard g(mu_);
    if (state_ == State::Playing) return;
    // The clock starts (again) where the file stands.
    base_ = Now() - position_;
    state_ = State::Playing;
    cv_.notify_all();
  }
  void Pause() {
    std::lock_guard g(mu_);
    if (state_ != State::Playing) return;
    position_ = std::max<int64_t>(0, Now() - base_);
    state_ = State::Paused;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard g(mu_);
    state_ = State::Stopped;
    rewind_ = true;
    position_ = 0;
    cv_.notify_all();
  }
  void VolumeSet(ULONG v) { volume_.store(static_cast<int>(v)); }
  void MirrorSet(bool h, bool v) {
    mirrorH_.store(h);
    mirrorV_.store(v);
  }

 private:
  enum class State { Paused, Playing, Stopped };

  int64_t Now() const {
    if (rig_) return rig_->clock().NowNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // Waits (mu_ held) until the unit's time has come while playing; false
  // when the player stops or pauses first.
  bool WaitDue(std::unique_lock<std::mutex>& l, int64_t timeNs) {
    for (;;) {
      if (stop_ || state_ != State::Playing || rewind_) return false;
      const int64_t due = base_ + timeNs;
      if (rig_) {
        if (rig_->clock().mode() == simcard::ClockMode::Free) return true;
        l.unlock();
        const bool reached = rig_->clock().WaitUntil(due, kWaitSliceMs) == simcard::Result::Ok;
        l.lock();
        if (reached && !stop_ && state_ == State::Playing && !rewind_ && base_ + timeNs == due) return true;
        continue;
      }
      const int64_t now = Now();
      if (now >= due) return true;
      cv_.wait_for(l, std::chrono::nanoseconds(std::min<int64_t>(due - now, int64_t{kWaitSliceMs} * 1000000)));
    }
  }

  void Mirror(std::vector<uint8_t>& p) {
    const bool h = mirrorH_.load(), v = mirrorV_.load();
    if (!h && !v) return;
    const size_t w = static_cast<size_t>(width_), hh = static_cast<size_t>(height_);
    const size_t cw = (w + 1) / 2, ch = (hh + 1) / 2;
    auto plane = [&](uint8_t* base, size_t pw, size_t ph) {
      if (h)
        for (size_t r = 0; r < ph; ++r) std::reverse(base + r * pw, base + r * pw + pw);
      if (v)
        for (size_t r = 0; r < ph / 2; ++r) std::swap_ranges(base + r * pw, base + r * pw + pw, base + (ph - 1 - r) * pw);
    };
    plane(p.data(), w, hh);
    plane(p.data() + w * hh, cw, ch);
    plane(p.data() + w * hh + cw * ch, cw, ch);
  }

  void Volume(std::vector<uint8_t>& s) {
    const int vol = std::clamp(volume_.load(), 0, 100);
    if (vol == 100) return;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      int16_t v;
      std::memcpy(&v, &s[i], 2);
      v = static_cast<int16_t>(v * vol / 100);
      std::memcpy(&s[i], &v, 2);
    }
  }

  void Loop() {
    std::unique_lock l(mu_);
    Unit unit;
    bool have = false, ended = false;
    while (!stop_) {
      if (rewind_) {
        source_->Rewind();
        rewind_ = false;
        have = ended = false;
      }
      if (state_ != State::Playing || ended) {
        cv_.wait(l);
        continue;
      }
      if (!have) {
        // Decoding runs without the lock: the controls stay answered.
        l.unlock();
        have = source_->Next(&unit);
        l.lock();
        if (!have) {
          ended = true;
          continue;
        }
        if (rewind_) continue;
      }
      if (!WaitDue(l, unit.timeNs)) continue;
      const auto video = video_;
      const auto audio = audio_;
      const PVOID videoUser = videoUser_, audioUser = audioUser_;
      l.unlock();
      const double seconds = static_cast<double>(unit.timeNs) / 1e9;
      // The sound of a picture's span comes before the picture; each buffer
      // is valid during its call only.
      if (!unit.sound.empty() && audio) {
        Volume(unit.sound);
        audio(this, seconds, unit.sound.data(), static_cast<ULONG>(unit.sound.size()), audioUser);
        simcard::FillPoison(unit.sound.data(), unit.sound.size());
      }
      if (unit.hasPicture && video) {
        Mirror(unit.picture);
        video(this, seconds, unit.picture.data(), static_cast<ULONG>(unit.picture.size()), videoUser);
        simcard::FillPoison(unit.picture.data(), unit.picture.size());
      }
      l.lock();
      have = false;
    }
  }

  std::unique_ptr<Source> source_;
  std::shared_ptr<simcard::Rig> rig_;
  const int width_, height_, channels_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Paused;
  bool stop_ = false;
  bool rewind_ = false;
  int64_t base_ = 0;      // clock time of the file's start
  int64_t position_ = 0;  // where a paused file stands
  PF_VIDEO_DECODER_FILE_CALLBACK video_ = nullptr;
  PVOID videoUser_ = nullptr;
  PF_AUDIO_DECODER_FILE_CALLBACK audio_ = nullptr;
  PVOID audioUser_ = nullptr;
  std::atomic<int> volume_{100};
  std::atomic<bool> mirrorH_{false}, mirrorV_{false};
  std::thread thread_;
};

std::mutex g_lock;
std::map<uintptr_t, std::shared_ptr<Player>> g_files;
uintptr_t g_next = 0x70000;

std::shared_ptr<Player> Find(PVOID h) {
  std::lock_guard g(g_lock);
  auto it = g_files.find(reinterpret_cast<uintptr_t>(h));
  return it == g_files.end() ? nullptr : it->second;
}

template <class F>
QRESULT With(PVOID h, F&& f) {
  std::shared_ptr<Player> p = Find(h);
  if (!p) return QCAP_RS_ERROR_INVALID_DEVICE;
  f(*p);
  return QCAP_RS_SUCCESSFUL;
}

QRESULT FromHresult(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
    return QCAP_RS_ERROR_FILE_NOT_FOUND;
  if (hr == E_ACCESSDENIED) return QCAP_RS_ERROR_ACCESS_DENIED;
  if (hr == caldre::ffmpeg::kUnknownFileType || hr == caldre::ffmpeg::kUnsupportedStream) return QCAP_RS_ERROR_UNKNOWN_FORMAT;
  if (hr == E_OUTOFMEMORY) return QCAP_RS_ERROR_OUT_OF_MEMORY;
  return QCAP_RS_ERROR_GENERAL;
}

}  // namespace

QRESULT QCAP_OPEN_FILE(const CHAR* pszFilePathName, PVOID* ppFile, ULONG, ULONG* pnVideoEncoderFormat, ULONG* pnVideoWidth,
                       ULONG* pnVideoHeight, double* pdVideoFrameRate, ULONG* pnAudioEncoderFormat, ULONG* pnAudioChannels,
                       ULONG* pnAudioBitsPerSample, ULONG* pnAudioSampleFrequency, double* pdTotalDurationTimes,
                       ULONG* pnTotalVideoFrames, ULONG* pnTotalAudioFrames, ULONG* pnTotalMetadataFrames, HWND, BOOL, BOOL,
                       BOOL) {
  if (!ppFile) return QCAP_RS_ERROR_INVALID_PARAMETER;
  *ppFile = nullptr;
  if (!pszFilePathName || !*pszFilePathName) return QCAP_RS_ERROR_INVALID_PARAMETER;
  const std::string name(pszFilePathName);
  std::unique_ptr<Source> source;
  int width = 0, height = 0, channels = 0, rate = 0;
  double fps = 0, duration = 0;
  int64_t frames = 0, audioFrames = 0;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  const simcard::Source* rigSource = rig ? rig->FindFileSource(name) : nullptr;
  if (rigSource && rigSource->raster) {
    const simcard::Raster& r = *rigSource->raster;
    width = r.width, height = r.height, channels = 2, rate = 48000;
    fps = r.Rate();
    frames = rigSource->fileFrames;
    duration = static_cast<double>(frames) / fps;
    audioFrames = simcard::AudioSamplesBefore(frames, r.rateNum, r.rateDen);
    source = std::make_unique<RigSource>(*rigSource);
  } else {
    // The name is the client's: a regular file, opened with the "file"
    // protocol only; demuxers that open further resources are refused.
    if (caldre::ffmpeg::SourceClassify(name).kind != caldre::ffmpeg::SourceKind::Path) return QCAP_RS_ERROR_ACCESS_DENIED;
    struct stat st{};
    if (stat(name.c_str(), &st) != 0) return QCAP_RS_ERROR_FILE_NOT_FOUND;
    if (!S_ISREG(st.st_mode)) return QCAP_RS_ERROR_ACCESS_DENIED;
    caldre::ffmpeg::ReaderOptions options;
    options.audioFormat = AV_SAMPLE_FMT_S16;
    options.bufferSeconds = 4.0;
    std::unique_ptr<caldre::ffmpeg::Reader> reader;
    const HRESULT hr = caldre::ffmpeg::Reader::Open(name, options, &reader);
    if (FAILED(hr)) return FromHresult(hr);
    const AVRational vr = reader->VideoRate();
    fps = reader->VideoStream() >= 0 && vr.den > 0 ? static_cast<double>(vr.num) / vr.den : 0.0;
    duration = static_cast<double>(reader->Duration()) / 1e7;
    frames = std::llround(duration * fps);
    if (reader->AudioStream() >= 0) {
      channels = reader->AudioChannels();
      rate = reader->AudioRate();
      audioFrames = std::llround(duration * rate);
    }
    auto file = std::make_unique<FileSource>(std::move(reader));
    width = file->Width(), height = file->Height();
    source = std::move(file);
  }
  auto player = std::make_shared<Player>(std::move(source), rig, width, height, channels);
  if (pnVideoEncoderFormat) *pnVideoEncoderFormat = 0;
  if (pnVideoWidth) *pnVideoWidth = static_cast<ULONG>(width);
  if (pnVideoHeight) *pnVideoHeight = static_cast<ULONG>(height);
  if (pdVideoFrameRate) *pdVideoFrameRate = fps;
  if (pnAudioEncoderFormat) *pnAudioEncoderFormat = 0;
  if (pnAudioChannels) *pnAudioChannels = static_cast<ULONG>(channels);
  if (pnAudioBitsPerSample) *pnAudioBitsPerSample = channels ? 16 : 0;
  if (pnAudioSampleFrequency) *pnAudioSampleFrequency = static_cast<ULONG>(rate);
  if (pdTotalDurationTimes) *pdTotalDurationTimes = duration;
  if (pnTotalVideoFrames) *pnTotalVideoFrames = static_cast<ULONG>(frames);
  if (pnTotalAudioFrames) *pnTotalAudioFrames = static_cast<ULONG>(audioFrames);
  if (pnTotalMetadataFrames) *pnTotalMetadataFrames = 0;
  std::lock_guard g(g_lock);
  g_next += 16;
  g_files[g_next] = std::move(player);
  *ppFile = reinterpret_cast<PVOID>(g_next);
  return QCAP_RS_SUCCESSFUL;
}

QRESULT QCAP_REGISTER_VIDEO_DECODER_FILE_CALLBACK(PVOID pFile, PF_VIDEO_DECODER_FILE_CALLBACK pCB, PVOID pUserData) {
  return With(pFile, [&](Player& p) { p.VideoSet(pCB, pUserData); });
}
QRESULT QCAP_REGISTER_AUDIO_DECODER_FILE_CALLBACK(PVOID pFile, PF_AUDIO_DECODER_FILE_CALLBACK pCB, PVOID pUserData) {
  return With(pFile, [&](Player& p) { p.AudioSet(pCB, pUserData); });
}
QRESULT QCAP_PLAY_FILE(PVOID pFile) {
  return With(pFile, [](Player& p) { p.Play(); });
}
QRESULT QCAP_PAUSE_FILE(PVOID pFile) {
  return With(pFile, [](Player& p) { p.Pause(); });
}
QRESULT QCAP_STOP_FILE(PVOID pFile) {
  return With(pFile, [](Player& p) { p.Stop(); });
}

QRESULT QCAP_DESTROY_FILE(PVOID pFile) {
  std::shared_ptr<Player> p;
  {
    std::lock_guard g(g_lock);
    auto it = g_files.find(reinterpret_cast<uintptr_t>(pFile));
    if (it == g_files.end()) return QCAP_RS_ERROR_INVALID_DEVICE;
    p = std::move(it->second);
    g_files.erase(it);
  }
  p.reset();  // ends the player's thread after the callback in progress
  return QCAP_RS_SUCCESSFUL;
}

QRESULT QCAP_SET_AUDIO_FILE_VOLUME(PVOID pFile, ULONG nVolume) {
  if (nVolume > 100) return Find(pFile) ? QCAP_RS_ERROR_INVALID_PARAMETER : QCAP_RS_ERROR_INVALID_DEVICE;
  return With(pFile, [&](Player& p) { p.VolumeSet(nVolume); });
}

// The picture adjustments of the file player are kept as the player's
// settings only (the simulated decoder has no colour processing).
QRESULT QCAP_SET_VIDEO_FILE_BRIGHTNESS(PVOID pFile, ULONG n) {
  if (n > 255) return Find(pFile) ? QCAP_RS_ERROR_INVALID_PARAMETER : QCAP_RS_ERROR_INVALID_DEVICE;
  return With(pFile, [](Player&) {});
}
QRESULT QCAP_SET_VIDEO_FILE_CONTRAST(PVOID pFile, ULONG n) { return QCAP_SET_VIDEO_FILE_BRIGHTNESS(pFile, n); }
QRESULT QCAP_SET_VIDEO_FILE_HUE(PVOID pFile, ULONG n) { return QCAP_SET_VIDEO_FILE_BRIGHTNESS(pFile, n); }
QRESULT QCAP_SET_VIDEO_FILE_SATURATION(PVOID pFile, ULONG n) { return QCAP_SET_VIDEO_FILE_BRIGHTNESS(pFile, n); }
QRESULT QCAP_SET_VIDEO_FILE_ASPECT_RATIO(PVOID pFile, BOOL) {
  return With(pFile, [](Player&) {});
}
QRESULT QCAP_SET_VIDEO_FILE_MIRROR(PVOID pFile, BOOL bHorizontalMirror, BOOL bVerticalMirror) {
  return With(pFile, [&](Player& p) { p.MirrorSet(bHorizontalMirror != 0, bVerticalMirror != 0); });
}
