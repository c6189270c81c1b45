// The Magewell capture library over the simulated card core.
//
// A channel is one or more input connectors of a "magewell" card: each
// video input (sdi-in, hdmi-in) is a channel of its own unless the card's
// bag groups connectors with "channel.<connector>" = n; analog audio inputs
// belong to the channel their "channel.<connector>" names (0 by default).
// An open channel runs one library thread while a capture is on: it keeps
// the selected input's connector started (restarted when the signal's
// standard changes), holds the newest filled buffer for captures, sets the
// notify bits, carries out the captures into caller memory, and cuts the
// audio of the selected audio input into 192-sample blocks.
#include "magewell/mwcapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simcard/packing.h"
#include "simcard/process.h"
#include "simcard/raster.h"
#include "simcard/rig.h"

namespace {

using simcard::Card;
using simcard::Connector;
using simcard::ConnectorKind;

constexpr int kRingFrames = 8;         // the frame indexes the card numbers its buffers by
constexpr size_t kMaxAudioBlocks = 64;  // blocks waiting for the client; older ones are dropped
constexpr DWORD kPollMs = 20;          // signal changes are looked at this often while capturing
constexpr DWORD kConsumeWaitMs = 10000;  // free clock: the longest wait for the client's next step

std::atomic<int> g_instances{0};

// One channel as the last scan found it.
struct ChannelDesc {
  std::shared_ptr<simcard::Rig> rig;
  Card* card = nullptr;
  int number = 0;
  MWCAP_CHANNEL_INFO info{};
  std::vector<DWORD> videoCodes;
  std::vector<Connector*> videoInputs;  // per code (null: no connector)
  std::vector<DWORD> audioCodes;
  std::vector<Connector*> audioInputs;  // per code (null: none)
};

std::mutex g_scanLock;
std::vector<std::shared_ptr<const ChannelDesc>> g_channels;
bool g_scanned = false;

bool IsVideoInput(const Connector* c) { return c->kind() == ConnectorKind::SdiIn || c->kind() == ConnectorKind::HdmiIn; }

int64_t BagInt(Card* card, const std::string& key, int64_t fallback) {
  int64_t v = 0;
  return card->PropertyGet(key, &v) ? v : fallback;
}

// A code list from the bag ("0x100, 0x400" or decimal); false when the key is absent.
bool BagCodes(Card* card, const std::string& key, std::vector<DWORD>* out) {
  std::string text;
  if (!card->PropertyGetText(key, &text)) {
    int64_t v = 0;
    if (!card->PropertyGet(key, &v)) return false;
    out->assign(1, static_cast<DWORD>(v));
    return true;
  }
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str() + i, &end, 0);
    if (end == text.c_str() + i) break;
    out->push_back(static_cast<DWORD>(v));
    i = static_cast<size_t>(end - text.c_str());
  }
  return true;
}

void TextCopy(char* dst, size_t room, const std::string& text) {
  const size_t n = std::min(room - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

// The channels of the process rig's magewell cards, in rig order and, per
// card, by channel number.
void Scan() {
  std::vector<std::shared_ptr<const ChannelDesc>> out;
  std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig();
  int position = 0;
  if (rig)
    for (Card* card : rig->Cards()) {
      if (card->vendor() != "magewell") continue;
      const int board = static_cast<int>(BagInt(card, "board", position));
      ++position;
      std::map<int, std::vector<Connector*>> video, analog;
      int nth = 0;
      for (Connector* c : card->Connectors()) {
        if (IsVideoInput(c)) {
          video[static_cast<int>(BagInt(card, "channel." + c->name(), nth))].push_back(c);
          ++nth;
        } else if (c->kind() == ConnectorKind::AnalogAudioIn) {
          analog[static_cast<int>(BagInt(card, "channel." + c->name(), 0))].push_back(c);
        }
      }
      const bool embedded = BagInt(card, "embedded_audio", 1) != 0;
      for (auto& [number, inputs] : video) {
        auto d = std::make_shared<ChannelDesc>();
        d->rig = rig;
        d->card = card;
        d->number = number;
        MWCAP_CHANNEL_INFO& info = d->info;
        info.wFamilyID = 1;
        info.wProductID = static_cast<WORD>(BagInt(card, "product_id", 1));
        TextCopy(info.szHardwareVersion, sizeof info.szHardwareVersion, "A");
        TextCopy(info.szFamilyName, sizeof info.szFamilyName, "Pro Capture");
        TextCopy(info.szProductName, sizeof info.szProductName, card->model());
        TextCopy(info.szFirmwareName, sizeof info.szFirmwareName, "simulated");
        TextCopy(info.szBoardSerialNo, sizeof info.szBoardSerialNo, card->serial());
        info.byBoardIndex = static_cast<BYTE>(board);
        info.byChannelIndex = static_cast<BYTE>(number);
        int hdmi = 0, sdi = 0;
        std::vector<DWORD> audio;
        std::vector<Connector*> audioIn;
        for (Connector* c : inputs) {
          const bool isHdmi = c->kind() == ConnectorKind::HdmiIn;
          const DWORD index = static_cast<DWORD>(isHdmi ? hdmi++ : sdi++);
          d->videoCodes.push_back(MwInputCode(isHdmi ? kMwInputKindHdmi : kMwInputKindSdi, index));
          d->videoInputs.push_back(c);
          if (embedded) {
            audio.push_back(MwInputCode(isHdmi ? kMwInputKindHdmi : kMwAudioKindSdi, index));
            audioIn.push_back(c);
          }
        }
        int line = 0;
        for (Connector* c : analog[number]) {
          audio.push_back(MwInputCode(kMwAudioKindLineIn, static_cast<DWORD>(line++)));
          audioIn.push_back(c);
        }
        // With any audio input the card also offers "none" (code 0).
        if (!audio.empty()) {
          d->audioCodes.push_back(0);
          d->audioInputs.push_back(nullptr);
        }
        d->audioCodes.insert(d->audioCodes.end(), audio.begin(), audio.end());
        d->audioInputs.insert(d->audioInputs.end(), audioIn.begin(), audioIn.end());
        // The bag may list other codes (inputs the simulated card has no
        // connector for, or none at all).
        const std::string n = std::to_string(number);
        std::vector<DWORD> codes;
        if (BagCodes(card, "video_inputs." + n, &codes)) {
          std::vector<Connector*> conns;
          for (DWORD code : codes) {
            Connector* match = nullptr;
            for (size_t k = 0; k < d->videoCodes.size(); ++k)
              if (d->videoCodes[k] == code) match = d->videoInputs[k];
            conns.push_back(match);
          }
          d->videoCodes = codes;
          d->videoInputs = conns;
        }
        if (BagCodes(card, "audio_inputs." + n, &codes)) {
          std::vector<Connector*> conns;
          for (DWORD code : codes) {
            Connector* match = nullptr;
            for (size_t k = 0; k < d->audioCodes.size(); ++k)
              if (d->audioCodes[k] == code) match = d->audioInputs[k];
            conns.push_back(match);
          }
          d->audioCodes = codes;
          d->audioInputs = conns;
        }
        out.push_back(std::move(d));
      }
    }
  g_channels = std::move(out);
  g_scanned = true;
}

int64_t Round100(int64_t ns) { return (ns + 50) / 100; }

// What the card reports of a standard.
void StatusOf(const simcard::Raster* r, Card* card, MWCAP_VIDEO_SIGNAL_STATUS* s) {
  std::memset(s, 0, sizeof *s);
  if (!r) return;
  s->state = MWCAP_VIDEO_SIGNAL_LOCKED;
  s->cx = r->width;
  s->cy = r->height;
  s->cxTotal = r->width;
  s->cyTotal = r->height;
  s->bInterlaced = r->Interlaced();
  s->dwFrameDuration = static_cast<DWORD>(Round100(r->FrameNs(1)));
  s->nAspectX = r->sd ? 4 : 16;
  s->nAspectY = r->sd ? 3 : 9;
  s->colorFormat = static_cast<INT32>(BagInt(card, "color_format", r->sd ? MWCAP_VIDEO_COLOR_FORMAT_YUV601
                                                                         : MWCAP_VIDEO_COLOR_FORMAT_YUV709));
  s->quantRange = 1;
  s->satRange = 1;
}

int32_t Sample24(const uint8_t* p) {
  int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return (v << 8) >> 8;
}

// --- an open channel ------------------------------------------------------------------

struct Job {
  LPBYTE destination = nullptr;
  DWORD size = 0, pitch = 0;
  bool bottomUp = false;
  DWORD fourcc = 0;
  int cx = 0, cy = 0;
};

class ChannelRun {
 public:
  explicit ChannelRun(std::shared_ptr<const ChannelDesc> desc) : desc_(std::move(desc)) {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~ChannelRun() {
    Shutdown();
    CloseHandle(wake_);
  }

  const ChannelDesc& Desc() const { return *desc_; }
  Card* card() const { return desc_->card; }
  std::string Key(const char* what) const { return std::string(what) + "." + std::to_string(desc_->number); }

  DWORD VideoInputGet() const {
    return static_cast<DWORD>(BagInt(card(), Key("video_input"), desc_->videoCodes.empty() ? 0 : desc_->videoCodes[0]));
  }
  DWORD AudioInputGet() const {
    DWORD first = 0;
    for (DWORD c : desc_->audioCodes)
      if (c >= 0x100) {
        first = c;
        break;
      }
    return static_cast<DWORD>(BagInt(card(), Key("audio_input"), first));
  }
  void InputSet(bool video, DWORD code) {
    card()->PropertySet(Key(video ? "video_input" : "audio_input"), code);
    SetEvent(wake_);
  }
  Connector* VideoConnector() const { return ConnectorOf(desc_->videoCodes, desc_->videoInputs, VideoInputGet()); }
  Connector* AudioConnector() const { return ConnectorOf(desc_->audioCodes, desc_->audioInputs, AudioInputGet()); }

  // --- notifications
  // A notification hears at once of what already waits for the client: a
  // frame told of and not yet captured, and audio blocks not yet put away.
  // A client that registers after starting the capture (as the plug-in
  // does) thus learns of the frame and blocks buffered meanwhile, as it
  // would learn of the next ones a period later on a real-time card; a
  // free clock, which waits for its client to take them, never waits in
  // vain.
  HNOTIFY NotifyAdd(HANDLE event, DWORD bits) {
    std::lock_guard g(mu_);
    Notify n{nextNotify_, event, bits, 0};
    if (held_ && !heldConsumed_ && !notifyDeferred_) n.status |= bits & kMwNotifyVideoFrameBuffered;
    if (!blocks_.empty()) n.status |= bits & kMwNotifyAudioFrameBuffered;
    notifies_.push_back(n);
    if (n.status) SetEvent(event);
    return nextNotify_++;
  }
  bool NotifyRemove(HNOTIFY id) {
    std::lock_guard g(mu_);
    for (auto it = notifies_.begin(); it != notifies_.end(); ++it)
      if (it->id == id) {
        notifies_.erase(it);
        return true;
      }
    return false;
  }
  bool NotifyStatus(HNOTIFY id, ULONGLONG* status) {
    std::lock_guard g(mu_);
    for (Notify& n : notifies_)
      if (n.id == id) {
        *status = n.status;
        n.status = 0;
        return true;
      }
    return false;
  }

  // --- captures
  void VideoStart(HANDLE done) {
    std::lock_guard g(mu_);
    videoOn_ = true;
    captureDone_ = done;
    heldConsumed_ = true;
    EnsureThread();
    SetEvent(wake_);
  }
  void VideoStop() {
    std::unique_lock l(mu_);
    idle_.wait(l, [&] { return !jobPending_; });
    videoOn_ = false;
    captureDone_ = nullptr;
    SetEvent(wake_);
  }
  void AudioStart() {
    std::lock_guard g(mu_);
    audioOn_ = true;
    fifo_.clear();
    blocks_.clear();
    audioDrain_ = false;
    EnsureThread();
    SetEvent(wake_);
  }
  void AudioStop() {
    std::lock_guard g(mu_);
    audioOn_ = false;
    fifo_.clear();
    blocks_.clear();
    audioDrain_ = false;
    SetEvent(wake_);
  }

  void SignalStatus(MWCAP_VIDEO_SIGNAL_STATUS* s) {
    std::lock_guard g(mu_);
    // After its capture the client asks for the signal again at the start
    // of its next pass: a free clock moves on from then.
    if (held_ && heldConsumed_ && !askedAfter_) {
      askedAfter_ = true;
      SetEvent(wake_);
    }
    // The signal is the one the running input takes until a boundary passes
    // without it (or in another standard); a frame the client has not taken
    // yet is still the signal it shows.
    const simcard::Raster* r = held_ && !heldConsumed_ ? heldRaster_ : SignalOf(VideoConnector());
    StatusOf(r, card(), s);
  }
  void BufferInfo(MWCAP_VIDEO_BUFFER_INFO* b) {
    std::lock_guard g(mu_);
    std::memset(b, 0, sizeof *b);
    b->cMaxFrames = kRingFrames;
    b->iNewestBuffering = static_cast<BYTE>((heldIndex_ + 1) % kRingFrames);
    b->iNewestBuffered = heldIndex_;
    b->iNewestBufferedFullFrame = heldIndex_;
    b->cBufferedFullFrames = held_ ? 1 : 0;
  }
  MW_RESULT FrameInfo(BYTE frame, MWCAP_VIDEO_FRAME_INFO* f) {
    std::lock_guard g(mu_);
    std::memset(f, 0, sizeof *f);
    if (frame >= kRingFrames) return MW_INVALID_PARAMS;
    if (!held_ || frame != heldIndex_ || !heldRaster_) return MW_SUCCEEDED;
    const simcard::Raster& r = *heldRaster_;
    f->state = 2;
    f->bInterlaced = r.Interlaced();
    f->bTopFieldFirst = r.fieldOrder == 1;
    f->cx = r.width;
    f->cy = r.height;
    f->nAspectX = r.sd ? 4 : 16;
    f->nAspectY = r.sd ? 3 : 9;
    f->allFieldStartTimes[0] = Round100(heldTimeNs_);
    f->allFieldStartTimes[1] = Round100(heldTimeNs_ + (r.Interlaced() ? r.FrameNs(1) / 2 : 0));
    f->allFieldBufferedTimes[0] = f->allFieldStartTimes[0];
    f->allFieldBufferedTimes[1] = f->allFieldStartTimes[1];
    return MW_SUCCEEDED;
  }
  MW_RESULT CaptureQueue(int frame, const Job& job) {
    std::lock_guard g(mu_);
    if (!videoOn_ || !held_ || frame != heldIndex_ || jobPending_) return MW_FAILED;
    job_ = job;
    jobPending_ = true;
    jobDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(BagInt(card(), "capture_delay_ms", 0));
    SetEvent(wake_);
    return MW_SUCCEEDED;
  }

  // --- audio
  void AudioStatus(MWCAP_AUDIO_SIGNAL_STATUS* s) {
    std::lock_guard g(mu_);
    std::memset(s, 0, sizeof *s);
    const int64_t bits = BagInt(card(), "audio_bits", 32);
    s->cBitsPerSample = static_cast<BYTE>(bits == 16 ? 16 : 32);
    s->dwSampleRate = 48000;
    s->bLPCM = TRUE;
    s->bChannelStatusValid = TRUE;
    // Blocks not yet put away are still the signal the status shows (the
    // audio of the last frames before a loss is read, not left behind).
    if (!blocks_.empty() || SignalOf(AudioConnector())) s->wChannelValid = 0x0F;
  }
  bool AudioBlockTake(MWCAP_AUDIO_CAPTURE_FRAME* out) {
    std::lock_guard g(mu_);
    if (blocks_.empty()) {
      // The client has put every block away: a free clock tells of the
      // frame they belong to now.
      if (audioDrain_) {
        audioDrain_ = false;
        SetEvent(wake_);
      }
      return false;
    }
    *out = blocks_.front();
    blocks_.pop_front();
    return true;
  }

  // Ends the thread and every run (the channel closes).
  void Shutdown() {
    std::thread t;
    {
      std::unique_lock l(mu_);
      idle_.wait(l, [&] { return !jobPending_; });
      stop_ = true;
      SetEvent(wake_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  // Counters of an input at its last frame: boundaries without signal and
  // frames refused for another standard.
  struct Marks {
    int64_t noSignal = 0, mismatch = 0;
    int64_t startMismatch = 0;  // refused frames when the input started
  };
  struct Notify {
    HNOTIFY id;
    HANDLE event;
    DWORD bits;
    ULONGLONG status;
  };

  static Connector* ConnectorOf(const std::vector<DWORD>& codes, const std::vector<Connector*>& conns, DWORD code) {
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == code) return conns[i];
    return nullptr;
  }

  void EnsureThread() {
    if (thread_.joinable() || stop_) return;
    thread_ = std::thread([this] { Run(); });
  }

  void NotifyLocked(ULONGLONG bit) {
    for (Notify& n : notifies_)
      if (n.bits & bit) {
        n.status |= bit;
        SetEvent(n.event);
      }
  }

  simcard::ChannelConfig ConfigFor(Connector* c, bool video) {
    simcard::ChannelConfig cfg;
    const simcard::Raster* r = c->DetectedRaster();
    const bool rgb = BagInt(card(), "color_format", 0) == MWCAP_VIDEO_COLOR_FORMAT_RGB;
    cfg.packing = video && rgb ? simcard::Packing::BGRA : simcard::Packing::UYVY;
    cfg.slots = 6;
    cfg.audioChannels = kMwAudioChannels;
    cfg.audioBits = 24;
    cfg.raster = r;
    cfg.strictPoison = BagInt(card(), "strict_poison", 0) != 0;
    return cfg;
  }

  // Starts, restarts (another standard at the input) or stops a connector
  // so that it runs when wanted; under mu_.
  // Starts, restarts or stops a connector so that it runs when wanted; under
  // mu_. A running input is restarted for another standard once it has
  // refused a frame of it (the frames before the change still come).
  void Follow(Connector*& running, Connector* wanted, bool video, Marks& marks) {
    if (running && running != wanted) {
      Release(running);
      running->Stop();
      running = nullptr;
    }
    if (!wanted || !card()->Present()) return;
    const simcard::Raster* detected = wanted->DetectedRaster();
    if (running && detected && running->Config().raster != detected &&
        running->counters().formatMismatch > marks.startMismatch) {
      Release(running);
      running->Stop();
      running = nullptr;
    }
    if (!running && detected && wanted->Start(ConfigFor(wanted, video)) == simcard::Result::Ok) {
      running = wanted;
      marks = MarksOf(wanted);
      marks.startMismatch = marks.mismatch;
    }
  }

  // The signal at an input: for a running one the standard it takes until
  // a boundary passes without it (or in another standard), so that the
  // frames it filled before a change still count as signal; else what the
  // input detects now. Null without one. Under mu_.
  const simcard::Raster* SignalOf(Connector* c) {
    if (!c || !card()->Present()) return nullptr;
    const Marks* marks = c == video_ ? &videoMarks_ : c == audio_ ? &audioMarks_ : nullptr;
    if (marks) {
      const Marks now = MarksOf(c);
      if (now.noSignal == marks->noSignal && now.mismatch == marks->mismatch) return c->Config().raster;
    }
    return c->DetectedRaster();
  }

  static Marks MarksOf(Connector* c) {
    const simcard::Counters k = c->counters();
    return Marks{k.noSignal, k.formatMismatch};
  }

  // Gives back the held frame when it belongs to `c`.
  void Release(Connector* c) {
    if (held_ && held_->owner == c) {
      c->Unlock(held_);
      held_ = nullptr;
      heldConsumed_ = true;
      notifyDeferred_ = false;
    }
  }

  void AudioAppend(const simcard::Slot* s) {
    if (!audioOn_ || !s->audio) return;
    const int channels = kMwAudioChannels;
    for (int i = 0; i < s->audioSamples; ++i)
      for (int ch = 0; ch < channels; ++ch) fifo_.push_back(Sample24(s->audio + (static_cast<size_t>(i) * channels + ch) * 3));
    const bool bits16 = BagInt(card(), "audio_bits", 32) == 16;
    const size_t block = static_cast<size_t>(kMwAudioSamplesPerFrame) * channels;
    while (fifo_.size() >= block) {
      MWCAP_AUDIO_CAPTURE_FRAME f{};
      f.cFrameCount = kMwAudioSamplesPerFrame;
      f.iFrame = audioBlocks_++;
      f.dwSyncCode = 0xFECA0357;
      f.llTimestamp = Round100(s->hwTimeNs);
      for (int k = 0; k < kMwAudioSamplesPerFrame; ++k)
        for (int p = 0; p < channels; ++p) {
          // Left samples of the four pairs first, then the right ones.
          const int ch = p < 4 ? 2 * p : 2 * (p - 4) + 1;
          const int32_t v = fifo_[static_cast<size_t>(k) * channels + static_cast<size_t>(ch)];
          f.adwSamples[k * channels + p] =
              bits16 ? static_cast<DWORD>(static_cast<uint32_t>(v >> 8) << 16) : static_cast<DWORD>(static_cast<uint32_t>(v) << 8);
        }
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(block));
      if (blocks_.size() >= kMaxAudioBlocks) {
        blocks_.pop_front();
        card()->PropertySet(Key("audio_blocks_dropped"), BagInt(card(), Key("audio_blocks_dropped"), 0) + 1);
      }
      blocks_.push_back(f);
      audioDrain_ = true;
      NotifyLocked(kMwNotifyAudioFrameBuffered);
    }
  }

  // The capture the client asked for, into its memory (under mu_).
  void JobRun() {
    const Job j = job_;
    const simcard::Layout& src = held_->layout;
    simcard::Layout dst;
    dst.packing = j.fourcc == kMwFourccBGRA ? simcard::Packing::BGRA : simcard::Packing::UYVY;
    dst.width = j.cx;
    dst.height = j.cy;
    dst.rowBytes = static_cast<int>(j.pitch);
    dst.bt601 = src.bt601;
    const int rows = std::min(j.cy, src.height);
    const bool same = dst.packing == src.packing;
    const bool convertible = j.cx == src.width;
    std::vector<uint16_t> y, cb, cr;
    if (!same && convertible) {
      const size_t w = static_cast<size_t>(src.width) + simcard::kPixelGroup;
      y.resize(w), cb.resize(w), cr.resize(w);
    }
    for (int r = 0; r < rows && (same || convertible); ++r) {
      simcard::RowRef in = simcard::RowAt(src, held_->video[0], r);
      uint8_t* out = j.destination + static_cast<size_t>(j.bottomUp ? j.cy - 1 - r : r) * j.pitch;
      if (same) {
        std::memcpy(out, in.seg[0], std::min<size_t>(static_cast<size_t>(in.bytes[0]), j.pitch));
      } else {
        simcard::UnpackRow(src, in, src.width, y.data(), cb.data(), cr.data());
        simcard::RowRef o = simcard::RowAt(dst, j.destination, j.bottomUp ? j.cy - 1 - r : r);
        simcard::PackRow(dst, simcard::CanonRow{y.data(), cb.data(), cr.data()}, src.width, o);
      }
    }
    jobPending_ = false;
    heldConsumed_ = true;
    if (captureDone_) SetEvent(captureDone_);
    idle_.notify_all();
  }

  // The library's thread. On a free clock it keeps the card in step with
  // its client as real time would: each frame's audio blocks are put away
  // before the frame is told of, and the next frame is taken only once the
  // client has captured this one and begun its next pass (each wait capped,
  // so a client that stops answering never stops the card).
  void Run() {
    const bool free = desc_->rig->clock().mode() == simcard::ClockMode::Free;
    DWORD gateWaited = 0;
    bool woke = false;  // a wake that asked for a capture: drain without waiting again
    std::unique_lock l(mu_);
    while (!stop_) {
      if (jobPending_) {
        // The card's transfer takes its time ("capture_delay_ms").
        const auto now = std::chrono::steady_clock::now();
        if (held_ && now < jobDue_) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(jobDue_ - now).count() + 1;
          l.unlock();
          WaitForSingleObject(wake_, static_cast<DWORD>(ms));
          l.lock();
          continue;
        }
        if (held_) JobRun();
        else jobPending_ = false, idle_.notify_all();
      }
      Connector* wantVideo = videoOn_ ? VideoConnector() : nullptr;
      Connector* wantAudio = audioOn_ ? AudioConnector() : nullptr;
      // On a free clock embedded audio waits for its video.
      if (free && !videoOn_ && wantAudio && wantAudio == VideoConnector()) wantAudio = nullptr;
      // An audio-only connector that becomes the video input hands over.
      if (audio_ && audio_ != video_ && audio_ == wantVideo) audio_->Stop(), audio_ = nullptr;
      if (audio_ == video_) audio_ = nullptr;
      Follow(video_, wantVideo, true, videoMarks_);
      if (wantAudio && wantAudio == video_) audio_ = video_;
      else Follow(audio_, wantAudio, false, audioMarks_);
      // The held frame still waits for its client: told of once its audio
      // is put away, then captured, then the client's next pass begun. Each
      // of these waits has its own cap: a frame told of after its audio
      // wait ran out still has its full wait for the capture.
      auto holding = [&] {
        return free && gateWaited < kConsumeWaitMs && held_ && (notifyDeferred_ || !heldConsumed_ || !askedAfter_);
      };
      if (notifyDeferred_ && (!audioDrain_ || gateWaited >= kConsumeWaitMs || !audioOn_)) {
        notifyDeferred_ = false;
        audioDrain_ = false;
        gateWaited = 0;
        NotifyLocked(kMwNotifyVideoFrameBuffered);
      }
      const bool gate = holding() && videoOn_ && captureDone_;
      // Audio of its own connector: on a free clock paced by the video
      // frames, or without video by the client putting the blocks away (a
      // wake when the last is taken); else the card's thread would take
      // the free clock's slots as fast as it fills them, holding the lock
      // the client needs to take a block.
      const bool audioOwn =
          audio_ && audio_ != video_ && (!free || (video_ ? audioFrames_ <= videoFrames_ : blocks_.empty()));
      if (!woke) {
        std::vector<HANDLE> handles{wake_};
        if (video_ && !gate)
          for (int i = 0; i < video_->SlotCount(); ++i) handles.push_back(video_->SlotEvent(i));
        if (audioOwn)
          for (int i = 0; i < audio_->SlotCount(); ++i) handles.push_back(audio_->SlotEvent(i));
        const DWORD timeout = videoOn_ || audioOn_ ? kPollMs : INFINITE;
        l.unlock();
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
        l.lock();
        if (stop_) break;
        if (gate && r == WAIT_TIMEOUT) gateWaited += kPollMs;
        if (jobPending_) {
          woke = true;
          continue;
        }
      }
      woke = false;
      if (video_ && !holding()) {
        simcard::Slot* s = nullptr;
        while (video_->Lock(0, &s) == simcard::Result::Ok) {
          WaitForSingleObject(video_->SlotEvent(s->index), 0);
          if (held_) video_->Unlock(held_);
          held_ = s;
          heldIndex_ = static_cast<BYTE>((heldIndex_ + 1) % kRingFrames);
          heldRaster_ = video_->Config().raster;
          heldTimeNs_ = s->hwTimeNs;
          heldConsumed_ = false;
          askedAfter_ = false;
          videoMarks_ = Marks{MarksOf(video_).noSignal, MarksOf(video_).mismatch, videoMarks_.startMismatch};
          gateWaited = 0;
          ++videoFrames_;
          if (audio_ == video_) AudioAppend(s);
          if (free && audioDrain_) notifyDeferred_ = true;
          else NotifyLocked(kMwNotifyVideoFrameBuffered);
          if (free) break;
        }
      }
      if (audioOwn && audio_) {
        simcard::Slot* s = nullptr;
        while (audio_->Lock(0, &s) == simcard::Result::Ok) {
          WaitForSingleObject(audio_->SlotEvent(s->index), 0);
          AudioAppend(s);
          ++audioFrames_;
          audioMarks_ = Marks{MarksOf(audio_).noSignal, MarksOf(audio_).mismatch, audioMarks_.startMismatch};
          audio_->Unlock(s);
          if (free) break;
        }
      }
      if (!videoOn_ && held_) Release(held_->owner);
    }
    if (held_) Release(held_->owner);
    if (audio_ && audio_ != video_) audio_->Stop();
    if (video_) video_->Stop();
    audio_ = video_ = nullptr;
    jobPending_ = false;
    idle_.notify_all();
  }

  std::shared_ptr<const ChannelDesc> desc_;
  HANDLE wake_ = nullptr;
  std::mutex mu_;
  std::condition_variable idle_;  // a capture finished
  std::vector<Notify> notifies_;
  HNOTIFY nextNotify_ = 1;
  bool videoOn_ = false, audioOn_ = false, stop_ = false;
  HANDLE captureDone_ = nullptr;
  std::thread thread_;
  // The library thread's state (under mu_).
  Connector* video_ = nullptr;
  Connector* audio_ = nullptr;
  Marks videoMarks_, audioMarks_;
  simcard::Slot* held_ = nullptr;
  BYTE heldIndex_ = 0;
  bool heldConsumed_ = true;
  bool askedAfter_ = true;       // the client asked for the signal since its capture
  bool notifyDeferred_ = false;  // free clock: the frame is told of once its audio is put away
  bool audioDrain_ = false;      // blocks the client has not yet put away
  const simcard::Raster* heldRaster_ = nullptr;
  int64_t heldTimeNs_ = 0;
  int64_t videoFrames_ = 0, audioFrames_ = 0;
  Job job_{};
  bool jobPending_ = false;
  std::chrono::steady_clock::time_point jobDue_{};
  std::deque<int32_t> fifo_;
  std::deque<MWCAP_AUDIO_CAPTURE_FRAME> blocks_;
  DWORD audioBlocks_ = 0;
};

// --- handles ------------------------------------------------------------------------------

std::mutex g_handleLock;
std::map<uintptr_t, std::shared_ptr<ChannelRun>> g_handles;
uintptr_t g_nextHandle = 0x20000;

std::shared_ptr<ChannelRun> Find(HCHANNEL h) {
  std::lock_guard g(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  return it == g_handles.end() ? nullptr : it->second;
}

MW_RESULT Codes(const std::vector<DWORD>& codes, DWORD* array, DWORD* count) {
  if (!count) return MW_INVALID_PARAMS;
  const DWORD room = *count;
  *count = static_cast<DWORD>(codes.size());
  if (array)
    for (DWORD i = 0; i < room && i < codes.size(); ++i) array[i] = codes[i];
  return MW_SUCCEEDED;
}

}  // namespace

namespace {

// The library's users, shown on every Magewell card of the rig as
// "instances" (the cards' view of the library that drives them).
void InstancesShow(int n) {
  if (std::shared_ptr<simcard::Rig> rig = simcard::ProcessRig())
    for (Card* card : rig->Cards())
      if (card->vendor() == "magewell") card->PropertySet("instances", n);
}

}  // namespace

BOOL MWCaptureInitInstance() {
  std::lock_guard g(g_scanLock);
  // The first instance finds the cards afresh, as a library that loads.
  if (g_instances.fetch_add(1) == 0) g_scanned = false;
  InstancesShow(g_instances.load());
  return TRUE;
}

void MWCaptureExitInstance() {
  std::lock_guard g(g_scanLock);
  if (g_instances.load() > 0) g_instances.fetch_sub(1);
  InstancesShow(g_instances.load());
}

int MWCaptureInstanceCount() { return g_instances.load(); }

MW_RESULT MWRefreshDevice() {
  if (g_instances.load() <= 0) return MW_FAILED;
  std::lock_guard g(g_scanLock);
  Scan();
  return MW_SUCCEEDED;
}

int MWGetChannelCount() {
  if (g_instances.load() <= 0) return 0;
  std::lock_guard g(g_scanLock);
  if (!g_scanned) Scan();
  return static_cast<int>(g_channels.size());
}

MW_RESULT MWGetChannelInfoByIndex(int index, MWCAP_CHANNEL_INFO* info) {
  if (!info) return MW_INVALID_PARAMS;
  if (g_instances.load() <= 0) return MW_FAILED;
  std::lock_guard g(g_scanLock);
  if (!g_scanned) Scan();
  if (index < 0 || index >= static_cast<int>(g_channels.size())) return MW_INVALID_PARAMS;
  *info = g_channels[static_cast<size_t>(index)]->info;
  return MW_SUCCEEDED;
}

HCHANNEL MWOpenChannel(int boardIndex, int channelIndex) {
  if (g_instances.load() <= 0) return nullptr;
  std::shared_ptr<const ChannelDesc> desc;
  {
    std::lock_guard g(g_scanLock);
    if (!g_scanned) Scan();
    for (auto& d : g_channels)
      if (d->info.byBoardIndex == boardIndex && d->info.byChannelIndex == channelIndex) {
        desc = d;
        break;
      }
  }
  if (!desc || !desc->card->Present()) return nullptr;
  auto run = std::make_shared<ChannelRun>(desc);
  std::lock_guard g(g_handleLock);
  g_nextHandle += 16;
  g_handles[g_nextHandle] = run;
  return reinterpret_cast<HCHANNEL>(g_nextHandle);
}

void MWCloseChannel(HCHANNEL channel) {
  std::shared_ptr<ChannelRun> run;
  {
    std::lock_guard g(g_handleLock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(channel));
    if (it == g_handles.end()) return;
    run = std::move(it->second);
    g_handles.erase(it);
  }
  run->Shutdown();
}

MW_RESULT MWGetVideoInputSourceArray(HCHANNEL channel, DWORD* array, DWORD* count) {
  auto run = Find(channel);
  return run ? Codes(run->Desc().videoCodes, array, count) : MW_FAILED;
}

MW_RESULT MWGetVideoInputSource(HCHANNEL channel, DWORD* source) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!source) return MW_INVALID_PARAMS;
  *source = run->VideoInputGet();
  return MW_SUCCEEDED;
}

MW_RESULT MWSetVideoInputSource(HCHANNEL channel, DWORD source) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  run->InputSet(true, source);
  return MW_SUCCEEDED;
}

MW_RESULT MWGetAudioInputSourceArray(HCHANNEL channel, DWORD* array, DWORD* count) {
  auto run = Find(channel);
  return run ? Codes(run->Desc().audioCodes, array, count) : MW_FAILED;
}

MW_RESULT MWGetAudioInputSource(HCHANNEL channel, DWORD* source) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!source) return MW_INVALID_PARAMS;
  *source = run->AudioInputGet();
  return MW_SUCCEEDED;
}

MW_RESULT MWSetAudioInputSource(HCHANNEL channel, DWORD source) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  run->InputSet(false, source);
  return MW_SUCCEEDED;
}

HNOTIFY MWRegisterNotify(HCHANNEL channel, HANDLE event, DWORD bits) {
  auto run = Find(channel);
  if (!run || !event) return 0;
  return run->NotifyAdd(event, bits);
}

MW_RESULT MWUnregisterNotify(HCHANNEL channel, HNOTIFY notify) {
  auto run = Find(channel);
  return run && run->NotifyRemove(notify) ? MW_SUCCEEDED : MW_FAILED;
}

MW_RESULT MWGetNotifyStatus(HCHANNEL channel, HNOTIFY notify, ULONGLONG* status) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!status) return MW_INVALID_PARAMS;
  return run->NotifyStatus(notify, status) ? MW_SUCCEEDED : MW_FAILED;
}

MW_RESULT MWStartVideoCapture(HCHANNEL channel, HANDLE captureDone) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  run->VideoStart(captureDone);
  return MW_SUCCEEDED;
}

MW_RESULT MWStopVideoCapture(HCHANNEL channel) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  run->VideoStop();
  return MW_SUCCEEDED;
}

MW_RESULT MWGetVideoSignalStatus(HCHANNEL channel, MWCAP_VIDEO_SIGNAL_STATUS* status) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!status) return MW_INVALID_PARAMS;
  run->SignalStatus(status);
  return MW_SUCCEEDED;
}

MW_RESULT MWGetVideoBufferInfo(HCHANNEL channel, MWCAP_VIDEO_BUFFER_INFO* info) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!info) return MW_INVALID_PARAMS;
  run->BufferInfo(info);
  return MW_SUCCEEDED;
}

MW_RESULT MWGetVideoFrameInfo(HCHANNEL channel, BYTE frame, MWCAP_VIDEO_FRAME_INFO* info) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!info) return MW_INVALID_PARAMS;
  return run->FrameInfo(frame, info);
}

MW_RESULT MWGetInputSpecificStatus(HCHANNEL channel, MWCAP_INPUT_SPECIFIC_STATUS* status) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!status) return MW_INVALID_PARAMS;
  const DWORD code = run->VideoInputGet();
  Connector* c = run->VideoConnector();
  status->bValid = c != nullptr;
  status->dwVideoInputType = code >> 8;
  status->bSignalPresent = c && run->card()->Present() && c->DetectedRaster() != nullptr;
  return MW_SUCCEEDED;
}

MW_RESULT MWCaptureVideoFrameToVirtualAddress(HCHANNEL channel, int frame, LPBYTE destination, DWORD size, DWORD pitch,
                                              BOOLEAN bottomUp, ULONGLONG, DWORD fourcc, int cx, int cy) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  const bool bgra = fourcc == kMwFourccBGRA;
  if (!destination || (!bgra && fourcc != kMwFourccUYVY) || cx <= 0 || cy <= 0 || cx > 16384 || cy > 16384) return MW_INVALID_PARAMS;
  const uint64_t minPitch = bgra ? static_cast<uint64_t>(cx) * 4 : static_cast<uint64_t>((cx + 1) / 2) * 4;
  if (pitch < minPitch || static_cast<uint64_t>(size) < static_cast<uint64_t>(pitch) * static_cast<uint64_t>(cy))
    return MW_INVALID_PARAMS;
  Job job;
  job.destination = destination;
  job.size = size;
  job.pitch = pitch;
  job.bottomUp = bottomUp != 0;
  job.fourcc = fourcc;
  job.cx = cx;
  job.cy = cy;
  return run->CaptureQueue(frame, job);
}

MW_RESULT MWStartAudioCapture(HCHANNEL channel) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  run->AudioStart();
  return MW_SUCCEEDED;
}

MW_RESULT MWStopAudioCapture(HCHANNEL channel) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  run->AudioStop();
  return MW_SUCCEEDED;
}

MW_RESULT MWGetAudioSignalStatus(HCHANNEL channel, MWCAP_AUDIO_SIGNAL_STATUS* status) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!status) return MW_INVALID_PARAMS;
  run->AudioStatus(status);
  return MW_SUCCEEDED;
}

MW_RESULT MWCaptureAudioFrame(HCHANNEL channel, MWCAP_AUDIO_CAPTURE_FRAME* frame) {
  auto run = Find(channel);
  if (!run) return MW_FAILED;
  if (!frame) return MW_INVALID_PARAMS;
  return run->AudioBlockTake(frame) ? MW_SUCCEEDED : MW_FAILED;
}
