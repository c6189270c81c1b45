// The running rig: clock, boundaries, rings, faults and misuse counters.
#include "simcard/rig.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>

#include "simcard/audio.h"
#include "simcard/ltc.h"
#include "simcard/timecode.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIMCARD_ASAN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SIMCARD_ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SIMCARD_ASAN_POISON(p, n) ((void)(p), (void)(n))
#define SIMCARD_ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace simcard {

namespace {

constexpr int64_t kSlack = 500;  // ns: boundaries computed from exact fractions meet within this
// Free mode: how many of its own frame periods an output may run ahead of
// the slowest running input its cables feed (what that input reads next).
constexpr int64_t kFreeLeadFrames = 8;
// Longest sleep of a wait before it looks again (a safety net: whatever
// moves a wait on also notifies).
constexpr int64_t kWaitSliceNs = 20000000;

size_t PageRound(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

const Raster* DefaultRaster() { return RasterFind("PAL"); }

// Poisons, or checks the poison of, what a depth covers of a slot's pictures.
template <typename Fn>
void ForCoveredBytes(const Slot& s, int links, Depth depth, Fn fn) {
  for (int l = 0; l < links; ++l) {
    if (depth == Depth::Full) {
      fn(s.video[l], s.videoBytes);
      continue;
    }
    for (int r = 0; r < s.layout.height; ++r) {
      if (!RowMarked(r)) continue;
      RowRef ref = RowAt(s.layout, s.video[l], r);
      for (int k = 0; k < ref.count; ++k)
        if (!(k > 0 && ref.chromaShared)) fn(ref.seg[k], static_cast<size_t>(ref.bytes[k]));
    }
  }
}

void CopyCovered(const Layout& l, const uint8_t* src, uint8_t* dst, Depth depth) {
  if (depth == Depth::Full) {
    std::memcpy(dst, src, l.Bytes());
    return;
  }
  for (int r = 0; r < l.height; ++r) {
    if (!RowMarked(r)) continue;
    RowRef a = RowAt(l, const_cast<uint8_t*>(src), r), b = RowAt(l, dst, r);
    for (int k = 0; k < a.count; ++k) std::memcpy(b.seg[k], a.seg[k], static_cast<size_t>(a.bytes[k]));
  }
}

void ConvertCovered(const Layout& from, const uint8_t* src, const Layout& to, uint8_t* dst, Depth depth) {
  if (from.packing == to.packing && from.width == to.width && from.height == to.height &&
      from.RowBytes() == to.RowBytes() && from.twoField == to.twoField && from.extraLines == to.extraLines &&
      from.bt601 == to.bt601) {
    CopyCovered(from, src, dst, depth);
    return;
  }
  const int w = std::min(from.width, to.width);
  const int padded = (std::max(from.width, to.width) + kPixelGroup - 1) / kPixelGroup * kPixelGroup;
  std::vector<uint16_t> y(static_cast<size_t>(padded)), cb(static_cast<size_t>(padded)), cr(static_cast<size_t>(padded));
  for (int r = 0; r < std::min(from.height, to.height); ++r) {
    if (depth == Depth::Marks && !RowMarked(r)) continue;
    RowRef a = RowAt(from, const_cast<uint8_t*>(src), r), b = RowAt(to, dst, r);
    UnpackRow(from, a, w, y.data(), cb.data(), cr.data());
    PackRow(to, CanonRow{y.data(), cb.data(), cr.data()}, w, b);
  }
}

// Audio sample as a 24-bit value from a container of `bits`.
int32_t Sample24(const uint8_t* p, int bits) {
  if (bits == 16) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<int32_t>(v) * 256;
  }
  if (bits == 24) return static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
  int32_t v;
  std::memcpy(&v, p, 4);
  return v >> 8;
}

void PutSample24(uint8_t* p, int bits, int32_t v) {
  if (bits == 16) {
    int16_t x = static_cast<int16_t>(v >> 8);
    std::memcpy(p, &x, 2);
  } else if (bits == 24) {
    p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8), p[2] = static_cast<uint8_t>(v >> 16);
  } else {
    int32_t x = static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
    std::memcpy(p, &x, 4);
  }
}

int BytesOf(int bits) { return bits == 16 ? 2 : bits == 24 ? 3 : 4; }

// Sample frames that fit a slot's audio buffer (no limit without channels:
// a channel without audio still counts its frame's samples).
int SamplesThatFit(const Slot& s, int channels, int bits) {
  if (channels <= 0) return INT_MAX;
  return static_cast<int>(s.audioCapacity / static_cast<size_t>(channels * BytesOf(bits)));
}

}  // namespace

const char* ResultName(Result r) {
  switch (r) {
    case Result::Ok: return "ok";
    case Result::Timeout: return "timeout";
    case Result::Gone: return "gone";
    case Result::NotRunning: return "not running";
    case Result::Busy: return "busy";
    case Result::Invalid: return "invalid";
  }
  return "?";
}

const char* ConnectorKindName(ConnectorKind k) {
  switch (k) {
    case ConnectorKind::SdiIn: return "sdi-in";
    case ConnectorKind::SdiOut: return "sdi-out";
    case ConnectorKind::HdmiIn: return "hdmi-in";
    case ConnectorKind::IpIn: return "ip-in";
    case ConnectorKind::IpOut: return "ip-out";
    case ConnectorKind::Reference: return "reference";
    case ConnectorKind::LtcIn: return "ltc-in";
    case ConnectorKind::LtcOut: return "ltc-out";
    case ConnectorKind::AnalogAudioIn: return "analog-audio-in";
    case ConnectorKind::AnalogAudioOut: return "analog-audio-out";
  }
  return "?";
}

bool ConnectorKindIsInput(ConnectorKind k) {
  return k == ConnectorKind::SdiIn || k == ConnectorKind::HdmiIn || k == ConnectorKind::IpIn ||
         k == ConnectorKind::Reference || k == ConnectorKind::LtcIn || k == ConnectorKind::AnalogAudioIn;
}

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

int64_t Rig::RealNowNs() const {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec - clock_.realStart_;
}

int64_t Clock::NowNs() {
  if (mode_ == ClockMode::RealTime) return rig_->RealNowNs();
  std::lock_guard lock(rig_->mu_);
  return now_;
}

void Clock::Step(int64_t ns) {
  if (mode_ != ClockMode::Stepped || ns < 0) return;
  std::lock_guard lock(rig_->mu_);
  MoveToLocked(now_ + ns);
}

void Clock::MoveToLocked(int64_t ns) {
  now_ = ns;
  rig_->AdvanceTo(now_);
  rig_->cv_.notify_all();
}

Result Clock::WaitUntil(int64_t ns, int realTimeoutMs) {
  if (mode_ == ClockMode::Free) return Result::Ok;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, realTimeoutMs));
  std::unique_lock lock(rig_->mu_);
  for (;;) {
    const int64_t now = mode_ == ClockMode::RealTime ? rig_->RealNowNs() : now_;
    if (now + kSlack >= ns) return Result::Ok;
    const auto real = std::chrono::steady_clock::now();
    if (real >= until) return Result::Timeout;
    auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(until - real);
    if (mode_ == ClockMode::RealTime) slice = std::min(slice, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns - now)));
    rig_->cv_.wait_for(lock, slice);
  }
}

void Clock::StepFrames(const Raster& raster, int64_t frames) {
  if (mode_ != ClockMode::Stepped) return;
  for (int64_t i = 0; i < frames; ++i) {
    std::lock_guard lock(rig_->mu_);
    // To the first period boundary of `raster` past now (beyond the slack).
    // FrameNs rounds down, so FrameNs(guess) <= now: starting one period
    // before it, a step or two finds the boundary, however long the clock
    // has run.
    const int64_t guess =
        static_cast<int64_t>(static_cast<__int128>(now_) * raster.rateNum / (1000000000LL * raster.rateDen));
    int64_t k = std::max<int64_t>(0, guess - 1);
    while (raster.FrameNs(k) <= now_ + kSlack) ++k;
    MoveToLocked(raster.FrameNs(k));
  }
}

// ---------------------------------------------------------------------------
// Boundaries
// ---------------------------------------------------------------------------

const Raster* Rig::BoundaryRaster(Connector& c) {
  const Raster* r = nullptr;
  if (c.IsInput()) {
    if (c.source_) r = c.source_->raster;
    for (const Fault& f : faults_)
      if (f.kind == Fault::FormatChange && f.connector == &c && c.next_ >= f.at) r = f.raster;
    if (!r && c.cableFrom_) r = c.cableFrom_->running_ ? c.cableFrom_->config_.raster : nullptr;
    if (!r && c.running_) r = c.config_.raster;
  } else {
    r = c.running_ ? c.config_.raster : nullptr;
  }
  if (!r) r = c.boundaryRaster_ ? c.boundaryRaster_ : DefaultRaster();
  return r;
}

int64_t Rig::BoundaryNs(Connector& c, int64_t index) {
  const Raster* r = c.boundaryRaster_ ? c.boundaryRaster_ : DefaultRaster();
  __int128 cardNs = r->FrameNs(index - c.anchorIndex_);
  __int128 rigNs = cardNs * 1000000000 / (1000000000 + c.anchorPpb_);
  return c.anchorNs_ + static_cast<int64_t>(rigNs);
}

void Rig::ApplyFaults(int64_t rigNs) {
  for (Fault& f : faults_) {
    if (f.atNs < 0 || !f.card) continue;
    bool active = rigNs + kSlack >= f.atNs && (f.durationNs <= 0 || rigNs < f.atNs + f.durationNs);
    if (f.kind == Fault::Removal && active && f.card->present_) {
      f.card->present_ = false;
      cv_.notify_all();
    } else if (f.kind == Fault::Busy) {
      f.card->busy_ = active;
    } else if ((f.kind == Fault::GenlockLoss || f.kind == Fault::Drift)) {
      int64_t want = f.card->genlock_ ? 0 : f.card->driftPpb_;
      for (const Fault& g : faults_)
        if (g.card == f.card && g.atNs >= 0 && rigNs + kSlack >= g.atNs &&
            (g.kind == Fault::Drift || (g.kind == Fault::GenlockLoss && (g.durationNs <= 0 || rigNs < g.atNs + g.durationNs))))
          want = g.ppb;
      for (auto& c : f.card->connectors_) {
        if (c->anchorPpb_ == want) continue;
        int64_t at = BoundaryNs(*c, c->next_);
        c->anchorIndex_ = c->next_;
        c->anchorNs_ = at;
        c->anchorPpb_ = want;
      }
    }
  }
}

int64_t Rig::LatencyNs(Connector& c) {
  const Raster* r = c.boundaryRaster_ ? c.boundaryRaster_ : DefaultRaster();
  return c.cableLatencyNs + static_cast<int64_t>(c.cableLatencyFrames_ * static_cast<double>(r->FrameNs(1)));
}

bool Rig::ConnectorFault(const Connector& c, Fault::Kind kind, int64_t k, const Fault** which) const {
  for (const Fault& f : faults_)
    if (f.kind == kind && f.connector == &c && k >= f.at && (f.frames <= 0 || k < f.at + f.frames)) {
      if (which) *which = &f;
      return true;
    }
  return false;
}

void Rig::AdvanceTo(int64_t rigNs) {
  for (;;) {
    Connector* best = nullptr;
    int64_t bestNs = 0;
    for (auto& card : cards_) {
      if (!card->present_) continue;
      for (auto& c : card->connectors_) {
        int64_t t = BoundaryNs(*c, c->next_);
        if (t <= rigNs + kSlack && (!best || t < bestNs)) best = c.get(), bestNs = t;
      }
    }
    if (!best) return;
    ApplyFaults(bestNs);
    if (!best->card_->present_) continue;
    ProcessBoundary(*best);
  }
}

int64_t Rig::CableNeedNs(Connector& in) { return BoundaryNs(in, in.next_) - LatencyNs(in); }

// Free mode: one more boundary of `c` when its input exists; false when the
// far end of its cable has not sent that far yet, or (outputs) when a
// running input the cable feeds has not read that far back yet: an output
// runs at most kFreeLeadFrames ahead of its slowest reader, so what it sent
// is still there when the reader comes (a reader slower than its player,
// as under the sanitizers, loses nothing and the verdict does not depend on
// thread speed).
bool Rig::AdvanceFree(std::unique_lock<std::mutex>&, Connector& c) {
  int64_t at = BoundaryNs(c, c.next_);
  if (c.IsInput() && c.cableFrom_ && c.cableFrom_->running_ && c.cableFrom_->card_->present_) {
    Connector& far = *c.cableFrom_;
    if (BoundaryNs(far, far.next_) <= at - LatencyNs(c) + kSlack) return false;
  }
  if (!c.IsInput()) {
    const Raster* r = c.boundaryRaster_ ? c.boundaryRaster_ : DefaultRaster();
    for (Connector* in : c.cableTo_)
      if (in->running_ && in->card_->present_ && at > CableNeedNs(*in) + r->FrameNs(kFreeLeadFrames) + kSlack) return false;
  }
  ApplyFaults(at);
  if (!c.card_->present_) return true;
  ProcessBoundary(c);
  cv_.notify_all();
  return true;
}

void Rig::ProcessBoundary(Connector& c) {
  const Raster* r = BoundaryRaster(c);
  if (r != c.boundaryRaster_) {
    int64_t at = BoundaryNs(c, c.next_);
    c.boundaryRaster_ = r;
    c.anchorIndex_ = c.next_;
    c.anchorNs_ = at;
  }
  const int64_t k = c.next_;
  const int64_t at = BoundaryNs(c, k);
  ++c.next_;
  ++c.counters_.boundaries;
  if (c.IsInput())
    FillInput(c, k, at);
  else
    SendOutput(c, k, at);
  if (clock_.mode_ == ClockMode::Free) clock_.now_ = std::max(clock_.now_, at);
}

Essence Rig::SourceEssence(const Source& s, int64_t n) const {
  Essence e;
  e.number = n;
  e.raster = s.raster;
  if (!s.raster) return e;
  e.tc = TimecodeFromFrames(s.timecodeStart + n, s.raster->Rate(), s.dropFrame);
  if (!s.captions.empty()) {
    s.captionEncoder.Pair(n, &e.cc[0], &e.cc[1]);
    e.anc.push_back(Cea608Packet(9, 1, e.cc[0], e.cc[1]));
    auto cdp = CdpBuild(e.cc[0], e.cc[1], e.cc[2], e.cc[3], s.raster->format, static_cast<uint16_t>(n), &e.tc);
    AncPacket p;
    p.line = 9;
    p.did = 0x61;
    p.sdid = 0x01;
    p.data = cdp;
    e.anc.push_back(p);
  }
  e.anc.push_back(AtcPacket(9, e.tc, 0));
  for (const Source::Anc& a : s.anc) {
    AncPacket p;
    p.line = a.line;
    p.did = a.did;
    p.sdid = a.sdid;
    for (int i = 0; i < a.bytes; ++i) p.data.push_back(static_cast<uint8_t>(n * 7 + i));
    e.anc.push_back(p);
  }
  return e;
}

void Rig::TakeSlot(Connector& c, Slot* s) {
  if (c.config_.strictPoison && s->poisoned) mprotect(s->video[0], s->mapBytes, PROT_READ | PROT_WRITE);
  if (s->poisoned) {
    SIMCARD_ASAN_UNPOISON(s->video[0], s->mapBytes);
    bool intact = true;
    ForCoveredBytes(*s, c.links_, c.config_.depth, [&](const uint8_t* p, size_t n) { intact = intact && PoisonIntact(p, n); });
    if (!intact) ++c.counters_.writesAfterReturn;
    s->poisoned = false;
  }
}

void Rig::ReturnSlot(Connector& c, Slot* s) {
  s->state = Slot::State::Card;
  s->anc.clear();
  s->ltc.clear();
  if (s->poisoned) return;
  ForCoveredBytes(*s, c.links_, c.config_.depth, [](uint8_t* p, size_t n) { FillPoison(p, n); });
  FillPoison(s->audio, s->audioCapacity);
  s->poisoned = true;
  if (c.config_.sanitizerPoison) SIMCARD_ASAN_POISON(s->video[0], s->mapBytes);
  if (c.config_.strictPoison) mprotect(s->video[0], s->mapBytes, PROT_NONE);
}

void Rig::FillInput(Connector& c, int64_t k, int64_t rigNs) {
  // Late buffers become visible now.
  for (auto it = c.late_.begin(); it != c.late_.end();) {
    if (it->releaseAt <= k && it->slot->state == Slot::State::Filled) {
      c.filled_.push_back(it->slot);
      SetEvent(c.events_[static_cast<size_t>(it->slot->index)]);
      it = c.late_.erase(it);
    } else {
      ++it;
    }
  }
  if (!c.running_) return;
  const Raster* raster = c.boundaryRaster_;
  bool signal = false;
  Essence essence;
  const WireFrame* wire = nullptr;
  std::shared_ptr<WireFrame> keep;
  if (c.source_ && c.source_->raster) {
    const Source& s = *c.source_;
    int64_t n = static_cast<int64_t>(static_cast<__int128>(rigNs + kSlack) * raster->rateNum / (static_cast<__int128>(1000000000) * raster->rateDen));
    if (raster != s.raster) n = k;  // after a format change the card counts its own frames
    signal = s.filePath.empty() || n < s.fileFrames;
    if (signal) essence = SourceEssence(s, n), essence.raster = raster;
  } else if (c.cableFrom_ && c.cableFrom_->running_ && c.cableFrom_->card_->present_) {
    const auto& h = c.cableFrom_->history_;
    for (auto it = h.rbegin(); it != h.rend(); ++it)
      if ((*it)->rigTimeNs <= rigNs - LatencyNs(c) + kSlack) {
        keep = *it;
        break;
      }
    if (keep && keep->signal) {
      wire = keep.get();
      signal = true;
      raster = keep->raster ? keep->raster : raster;
    }
  }
  if (ConnectorFault(c, Fault::SignalLoss, k)) signal = false;
  if (!signal) {
    ++c.counters_.noSignal;
    return;
  }
  if (ConnectorFault(c, Fault::Drop, k)) {
    ++c.counters_.faultDropped;
    return;
  }
  if (!c.slots_.empty() && (raster->width / c.links_ != c.slots_[0]->layout.width || raster->height != c.slots_[0]->layout.height ||
                            (c.config_.raster && c.config_.raster != raster && c.config_.raster->rateNum * raster->rateDen != raster->rateNum * c.config_.raster->rateDen))) {
    ++c.counters_.formatMismatch;
    return;
  }
  // A free slot, in ring order after the last one filled.
  Slot* slot = nullptr;
  for (auto& s : c.slots_)
    if (s->state == Slot::State::Card && (!slot || s->boundary < slot->boundary)) slot = s.get();
  if (!slot) {
    ++c.counters_.dropped;
    return;
  }
  TakeSlot(c, slot);
  const Depth depth = c.config_.depth;
  const int bits = c.config_.audioBits, channels = c.config_.audioChannels;
  if (wire) {
    for (int l = 0; l < c.links_ && l < wire->links; ++l)
      if (!wire->video[l].empty()) ConvertCovered(wire->layout, wire->video[l].data(), slot->layout, slot->video[l], depth);
    int samples = std::min(wire->audioSamples, SamplesThatFit(*slot, channels, bits));
    for (int s = 0; s < samples; ++s)
      for (int ch = 0; ch < channels; ++ch) {
        int32_t v = ch < wire->audioChannels
                        ? Sample24(wire->audio.data() + (static_cast<size_t>(s) * wire->audioChannels + ch) * BytesOf(wire->audioBits), wire->audioBits)
                        : 0;
        PutSample24(slot->audio + (static_cast<size_t>(s) * channels + ch) * BytesOf(bits), bits, v);
      }
    slot->audioSamples = samples;
    slot->anc = wire->anc;
    slot->tc = wire->tc;
    std::memcpy(slot->cc, wire->cc, 4);
    slot->frame = wire->frame;
  } else {
    for (int l = 0; l < c.links_; ++l) c.generators_[static_cast<size_t>(l)]->Write(slot->video[l], essence.number, depth);
    if (c.source_->line21 && raster->height >= 480 && raster->height <= 487) {
      uint8_t a[720], b[720];
      if (Line21Render(essence.cc[0], essence.cc[1], a, b)) {
        const int w = slot->layout.width;
        std::vector<uint16_t> y(static_cast<size_t>(w) + 6), ch(static_cast<size_t>(w) + 6, 512);
        const uint8_t* rows[2] = {raster->fieldOrder == 2 ? b : a, raster->fieldOrder == 2 ? a : b};
        for (int r = 0; r < 2; ++r) {
          for (int x = 0; x < w; ++x) y[static_cast<size_t>(x)] = static_cast<uint16_t>(rows[r][std::min(x, 719)] << 2);
          PackRow(slot->layout, CanonRow{y.data(), ch.data(), ch.data()}, w, RowAt(slot->layout, slot->video[0], r));
        }
      }
    }
    int samples = AudioSamplesInFrame(essence.number, raster->rateNum, raster->rateDen);
    samples = std::min(samples, SamplesThatFit(*slot, channels, bits));
    RampWrite(slot->audio, channels, bits, AudioSamplesBefore(essence.number, raster->rateNum, raster->rateDen), samples);
    slot->audioSamples = samples;
    slot->anc = essence.anc;
    slot->tc = essence.tc;
    std::memcpy(slot->cc, essence.cc, 4);
    slot->frame = essence.number;
  }
  if (ConnectorFault(c, Fault::AncDamage, k))
    for (AncPacket& p : slot->anc) p.checksumOk = false;
  if (c.kind_ == ConnectorKind::LtcIn) {
    if (!c.ltcWriter_) c.ltcWriter_ = std::make_unique<LtcWriter>(raster->rateNum, raster->rateDen);
    c.ltcWriter_->Frame(slot->tc, &slot->ltc);
  }
  slot->boundary = k;
  slot->hwTimeNs = raster->FrameNs(k);
  slot->rigTimeNs = rigNs;
  slot->signal = true;
  slot->state = Slot::State::Filled;
  ++c.counters_.filled;
  const Fault* late = nullptr;
  if (ConnectorFault(c, Fault::Late, k, &late)) {
    c.late_.push_back({k + late->by, slot});
  } else {
    c.filled_.push_back(slot);
    SetEvent(c.events_[static_cast<size_t>(slot->index)]);
  }
}

void Rig::SendOutput(Connector& c, int64_t k, int64_t rigNs) {
  if (!c.running_) return;
  if (!c.queued_.empty()) {
    Slot* freed = c.onAir_;
    c.onAir_ = c.queued_.front();
    c.queued_.pop_front();
    c.onAir_->state = Slot::State::OnAir;
    if (freed) {
      ReturnSlot(c, freed);
      SetEvent(c.events_[static_cast<size_t>(freed->index)]);
    }
  } else if (c.onAir_) {
    ++c.counters_.repeated;
  }
  // What was sent stays until no input on the cable can read it any more:
  // each reads the newest frame sent by its own boundary less the cable's
  // latency (an input that is not running as if it kept pace). A frame no
  // one needs is reused for this one.
  int64_t oldestNeed = rigNs;
  for (Connector* in : c.cableTo_)
    if (in->card_->present_) oldestNeed = std::min(oldestNeed, in->running_ ? CableNeedNs(*in) : rigNs - LatencyNs(*in));
  std::shared_ptr<WireFrame> w;
  while (c.history_.size() > 1 && c.history_[1]->rigTimeNs <= oldestNeed + kSlack) {
    if (!w && c.history_.front().use_count() == 1) w = c.history_.front();
    c.history_.pop_front();
  }
  if (!w) w = std::make_shared<WireFrame>();
  w->boundary = k;
  w->rigTimeNs = rigNs;
  w->signal = c.onAir_ != nullptr;
  w->raster = c.config_.raster;
  w->links = c.links_;
  w->anc.clear();
  w->audioSamples = 0;
  if (Slot* s = c.onAir_) {
    ++c.counters_.sent;
    w->layout = s->layout;
    for (int l = 0; l < c.links_; ++l) {
      w->video[l].resize(s->videoBytes);
      CopyCovered(s->layout, s->video[l], w->video[l].data(), c.config_.depth);
    }
    w->audioChannels = c.config_.audioChannels;
    w->audioBits = c.config_.audioBits;
    w->audioSamples = s->audioSamples;
    size_t ab = static_cast<size_t>(s->audioSamples) * static_cast<size_t>(w->audioChannels * BytesOf(w->audioBits));
    w->audio.assign(s->audio, s->audio + std::min(ab, s->audioCapacity));
    w->anc = s->anc;
    w->tc = s->tc;
    std::memcpy(w->cc, s->cc, 4);
    w->frame = s->frame;
  }
  c.history_.push_back(w);
  for (auto& m : c.monitors_) m(*w);
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

Result Rig::WaitCommon(std::unique_lock<std::mutex>& lock, Connector& c, int timeoutMs,
                       const std::function<bool()>& ready) {
  struct Waiter {
    int& count;
    explicit Waiter(int& n) : count(n) { ++count; }
    ~Waiter() { --count; }
  } waiter(c.waiting_);
  const ClockMode mode = clock_.mode_;
  const bool forever = timeoutMs < 0;
  const int64_t timeoutNs = forever ? 0 : static_cast<int64_t>(timeoutMs) * 1000000;
  int64_t start = 0;
  if (mode == ClockMode::Stepped) start = clock_.now_;
  if (mode == ClockMode::Free) start = c.next_ > 0 ? BoundaryNs(c, c.next_ - 1) : 0;
  if (mode == ClockMode::RealTime) start = RealNowNs();
  const int64_t deadline = forever ? INT64_MAX : start + timeoutNs;
  // Free mode: the time-out holds in real time as well. Connector time only
  // moves while something produces, so a player or reader that is gone
  // would otherwise stop it, and the wait, for ever.
  const int64_t realDeadline = mode == ClockMode::Free && !forever ? RealNowNs() + timeoutNs : INT64_MAX;
  for (;;) {
    if (!c.card_->present_) return Result::Gone;
    if (ready()) return Result::Ok;
    if (!c.running_ && !c.callbackThread_.joinable()) return Result::NotRunning;
    if (mode == ClockMode::Stepped) {
      if (clock_.now_ >= deadline) return Result::Timeout;
      cv_.wait(lock);
      continue;
    }
    if (mode == ClockMode::Free) {
      if (BoundaryNs(c, c.next_) > deadline) return Result::Timeout;
      if (AdvanceFree(lock, c)) continue;
    }
    const int64_t now = RealNowNs();
    const int64_t until = mode == ClockMode::Free ? realDeadline : deadline;
    if (now >= until) return Result::Timeout;
    cv_.wait_for(lock, std::chrono::nanoseconds(std::min(until - now, kWaitSliceNs)));
  }
}

// Realtime: boundaries on time. Free: an input whose Win32 events a
// consumer uses moves on when the previous event has been taken; events
// are looked at every 200 us while any are in use, else the thread sleeps
// until clockCv_ tells of a change (a consumer asking for events, a start,
// callbacks stopped, the rig closing), not at every boundary.
void Rig::ClockThread() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (clock_.mode_ == ClockMode::RealTime) {
      AdvanceTo(RealNowNs());
      cv_.notify_all();
      int64_t next = INT64_MAX;
      for (auto& card : cards_)
        for (auto& c : card->connectors_) next = std::min(next, BoundaryNs(*c, c->next_));
      int64_t wait = std::clamp<int64_t>(next - RealNowNs(), 0, kWaitSliceNs);
      clockCv_.wait_for(lock, std::chrono::nanoseconds(wait));
      continue;
    }
    bool moved = false, polling = false;
    for (auto& card : cards_)
      for (auto& c : card->connectors_) {
        if (!c->IsInput() || !c->running_ || c->events_.empty() || c->callbackThread_.joinable() || !card->present_) continue;
        if (c->lastEventConsumedBoundary_ < 0) continue;  // nobody asked for events
        polling = true;
        bool pending = false;
        for (HANDLE h : c->events_)
          if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
            SetEvent(h);
            pending = true;
          }
        if (!pending && AdvanceFree(lock, *c)) moved = true;
      }
    // Each pass ends in a short pause, also after a boundary that filled
    // nothing (no signal, another standard, no free slot): the lock goes to
    // the consumers in between, and an input that never fills again (a
    // standard its client has not restarted for yet) does not spin.
    if (moved || polling)
      clockCv_.wait_for(lock, std::chrono::microseconds(200));
    else
      clockCv_.wait(lock);
  }
}

// ---------------------------------------------------------------------------
// Connector
// ---------------------------------------------------------------------------

int Connector::SignalAudioChannels() {
  std::lock_guard lock(rig_->mu_);
  if (source_) return source_->audioChannels;
  if (cableFrom_ && cableFrom_->running_) return cableFrom_->config_.audioChannels;
  return 0;
}

const Raster* Connector::DetectedRaster() {
  std::lock_guard lock(rig_->mu_);
  if (!card_->present_) return nullptr;
  if (rig_->ConnectorFault(*this, Fault::SignalLoss, next_)) return nullptr;
  if (source_) {
    const Raster* r = source_->raster;
    for (const Fault& f : rig_->faults_)
      if (f.kind == Fault::FormatChange && f.connector == this && next_ >= f.at) r = f.raster;
    return r;
  }
  if (cableFrom_ && cableFrom_->running_ && cableFrom_->card_->present_) return cableFrom_->config_.raster;
  return nullptr;
}

Result Connector::Start(const ChannelConfig& config) {
  std::unique_lock lock(rig_->mu_);
  if (!card_->present_) return Result::Gone;
  if (card_->busy_) return Result::Busy;
  if (running_) return Result::Invalid;
  ChannelConfig cfg = config;
  if (!cfg.raster && IsInput()) {
    lock.unlock();
    cfg.raster = DetectedRaster();
    lock.lock();
  }
  if (!cfg.raster || cfg.links < 1 || cfg.links > 2 || cfg.slots < 1 || cfg.slots > 64 ||
      (cfg.audioBits != 16 && cfg.audioBits != 24 && cfg.audioBits != 32) || cfg.audioChannels < 0 || cfg.audioChannels > 64)
    return Result::Invalid;
  for (auto& s : slots_)
    if (s->video[0]) SIMCARD_ASAN_UNPOISON(s->video[0], s->mapBytes), munmap(s->video[0], s->mapBytes);
  slots_.clear();
  filled_.clear();
  queued_.clear();
  late_.clear();
  onAir_ = nullptr;
  config_ = cfg;
  links_ = cfg.links;
  closed_ = false;
  Layout layout;
  layout.packing = cfg.packing;
  layout.width = cfg.raster->width / cfg.links;
  layout.height = cfg.raster->height;
  layout.rowBytes = cfg.rowBytes;
  layout.twoField = cfg.twoField && cfg.raster->Interlaced();
  layout.fieldOrder = cfg.raster->fieldOrder == 2 ? 2 : 1;
  layout.extraLines = cfg.extraLines;
  layout.bt601 = cfg.raster->sd;
  const size_t videoBytes = layout.Bytes();
  const size_t audioCapacity = static_cast<size_t>(2100) * static_cast<size_t>(std::max(1, cfg.audioChannels)) * 4;
  for (int i = 0; i < cfg.slots; ++i) {
    auto s = std::make_unique<Slot>();
    s->index = i;
    s->layout = layout;
    s->videoBytes = videoBytes;
    const size_t linkBytes = PageRound(videoBytes);
    s->mapBytes = linkBytes * static_cast<size_t>(cfg.links) + PageRound(audioCapacity);
    void* p = mmap(nullptr, s->mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Result::Invalid;
    // A range an earlier run poisoned for ASan and unmapped may come back
    // (the shadow outlives the mapping): every unmap unpoisons, and so does
    // every map.
    SIMCARD_ASAN_UNPOISON(p, s->mapBytes);
    s->video[0] = static_cast<uint8_t*>(p);
    if (cfg.links == 2) s->video[1] = s->video[0] + linkBytes;
    s->audio = s->video[0] + linkBytes * static_cast<size_t>(cfg.links);
    s->audioCapacity = audioCapacity;
    s->owner = this;
    s->generation = generation_;
    slots_.push_back(std::move(s));
  }
  while (events_.size() < slots_.size()) events_.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  generators_.clear();
  if (source_)
    for (int l = 0; l < cfg.links; ++l) generators_.push_back(std::make_unique<PictureGenerator>(layout, source_->id, l));
  running_ = true;
  rig_->cv_.notify_all();
  rig_->clockCv_.notify_all();
  return Result::Ok;
}

ChannelConfig Connector::Config() {
  std::lock_guard lock(rig_->mu_);
  return config_;
}

bool Connector::Running() {
  std::lock_guard lock(rig_->mu_);
  return running_;
}

void Connector::EndRun(int64_t* leaked) {
  for (auto& s : slots_) {
    if (s->state == Slot::State::Client) ++*leaked;
    if (s->state != Slot::State::Card) rig_->ReturnSlot(*this, s.get());
  }
  filled_.clear();
  queued_.clear();
  late_.clear();
  onAir_ = nullptr;
  running_ = false;
  ++generation_;
  rig_->cv_.notify_all();
}

Result Connector::Stop() {
  StopCallbacks();
  std::lock_guard lock(rig_->mu_);
  if (!running_) return closed_ ? Result::Invalid : Result::NotRunning;
  EndRun(&counters_.leakedAtStop);
  return Result::Ok;
}

Result Connector::Close() {
  StopCallbacks();
  std::lock_guard lock(rig_->mu_);
  EndRun(&counters_.leakedAtClose);
  closed_ = true;
  return Result::Ok;
}

Result Connector::Lock(int timeoutMs, Slot** out, bool newest) {
  if (!out) return Result::Invalid;
  *out = nullptr;
  std::unique_lock lock(rig_->mu_);
  if (Result r = CheckTake(true); r != Result::Ok) return r;
  Result r = rig_->WaitCommon(lock, *this, timeoutMs, [&] { return !filled_.empty() || !running_; });
  if (r != Result::Ok) return r;
  if (!running_) return Result::NotRunning;
  if (newest) {
    while (filled_.size() > 1) {
      Slot* old = filled_.front();
      filled_.pop_front();
      ++counters_.skipped;
      rig_->ReturnSlot(*this, old);
    }
  }
  Slot* s = filled_.front();
  filled_.pop_front();
  s->state = Slot::State::Client;
  s->generation = generation_;
  ++counters_.delivered;
  *out = s;
  return Result::Ok;
}

Slot* Connector::SlotOf(const void* p) {
  std::lock_guard lock(rig_->mu_);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (auto& s : slots_)
    if (b >= s->video[0] && b < s->video[0] + s->mapBytes) return s.get();
  return nullptr;
}

Result Connector::CheckTake(bool input) {
  if (closed_) {
    ++counters_.useAfterClose;
    return Result::Invalid;
  }
  if (!card_->present_) return Result::Gone;
  if (!running_ || IsInput() != input) return Result::NotRunning;
  return Result::Ok;
}

Result Connector::CheckReturned(Slot* slot) {
  if (closed_) {
    ++counters_.useAfterClose;
    return Result::Invalid;
  }
  bool ours = false;
  for (auto& s : slots_) ours = ours || s.get() == slot;
  if (!ours) {
    ++counters_.unknownBuffer;
    return Result::Invalid;
  }
  if (slot->generation != generation_) {
    ++counters_.useAfterClose;
    return Result::Invalid;
  }
  if (slot->state != Slot::State::Client) {
    ++counters_.doubleReturn;
    return Result::Invalid;
  }
  return Result::Ok;
}

Result Connector::Unlock(Slot* slot) {
  std::lock_guard lock(rig_->mu_);
  if (Result r = CheckReturned(slot); r != Result::Ok) return r;
  rig_->ReturnSlot(*this, slot);
  rig_->cv_.notify_all();
  return Result::Ok;
}

Result Connector::Acquire(int timeoutMs, Slot** out) {
  if (!out) return Result::Invalid;
  *out = nullptr;
  std::unique_lock lock(rig_->mu_);
  if (Result r = CheckTake(false); r != Result::Ok) return r;
  auto freeSlot = [&]() -> Slot* {
    for (auto& s : slots_)
      if (s->state == Slot::State::Card) return s.get();
    return nullptr;
  };
  Result r = rig_->WaitCommon(lock, *this, timeoutMs, [&] { return freeSlot() != nullptr || !running_; });
  if (r != Result::Ok) return r;
  if (!running_) return Result::NotRunning;
  Slot* s = freeSlot();
  rig_->TakeSlot(*this, s);
  s->state = Slot::State::Client;
  s->generation = generation_;
  s->audioSamples = 0;
  s->anc.clear();
  s->tc = Timecode{};
  s->tc.flags = kTimecodeInvalid;
  s->frame = -1;
  ++counters_.delivered;
  *out = s;
  return Result::Ok;
}

Result Connector::Submit(Slot* slot) {
  std::lock_guard lock(rig_->mu_);
  if (Result r = CheckReturned(slot); r != Result::Ok) return r;
  slot->state = Slot::State::Queued;
  queued_.push_back(slot);
  ++counters_.submitted;
  rig_->cv_.notify_all();
  return Result::Ok;
}

Result Connector::Release(Slot* slot) { return Unlock(slot); }

Result Connector::WaitBoundary(int timeoutMs, int64_t* boundary) {
  std::unique_lock lock(rig_->mu_);
  if (closed_) {
    ++counters_.useAfterClose;
    return Result::Invalid;
  }
  const int64_t start = next_;
  Result r = rig_->WaitCommon(lock, *this, timeoutMs, [&] { return next_ > start; });
  if (boundary) *boundary = next_ - 1;
  return r;
}

Result Connector::WaitBoundaryPast(int64_t index, int timeoutMs, int64_t* boundary) {
  std::unique_lock lock(rig_->mu_);
  if (closed_) {
    ++counters_.useAfterClose;
    return Result::Invalid;
  }
  Result r = rig_->WaitCommon(lock, *this, timeoutMs, [&] { return next_ - 1 > index; });
  if (boundary) *boundary = next_ - 1;
  return r;
}

int Connector::Waiting() {
  std::lock_guard lock(rig_->mu_);
  return waiting_;
}

int Connector::SlotCount() {
  std::lock_guard lock(rig_->mu_);
  return static_cast<int>(slots_.size());
}

HANDLE Connector::SlotEvent(int index) {
  std::lock_guard lock(rig_->mu_);
  if (index < 0 || static_cast<size_t>(index) >= events_.size()) return nullptr;
  lastEventConsumedBoundary_ = 0;  // a consumer uses events: free mode paces on them
  rig_->clockCv_.notify_all();
  return events_[static_cast<size_t>(index)];
}

Result Connector::StartCallbacks(std::function<void(Slot*)> fn, bool everyBoundary) {
  std::unique_lock lock(rig_->mu_);
  if (!running_) return Result::NotRunning;
  if (callbackThread_.joinable()) return Result::Invalid;
  callbacksStop_ = false;
  callbackThread_ = std::thread([this, fn, everyBoundary] {
    std::unique_lock l(rig_->mu_);
    while (!callbacksStop_ && card_->present_ && running_) {
      Slot* s = nullptr;
      if (IsInput()) {
        const int64_t seen = next_;
        Result r = rig_->WaitCommon(l, *this, -1, [&] {
          return !filled_.empty() || callbacksStop_ || !running_ || (everyBoundary && next_ > seen);
        });
        if (r != Result::Ok || callbacksStop_ || !running_) break;
        if (filled_.empty()) {
          // A boundary that brought nothing.
          l.unlock();
          fn(nullptr);
          l.lock();
          continue;
        }
        s = filled_.front();
        filled_.pop_front();
      } else {
        Result r = rig_->WaitCommon(
            l, *this, -1,
            [&] {
              if (callbacksStop_ || !running_) return true;
              for (auto& x : slots_)
                if (x->state == Slot::State::Card) return true;
              return false;
            });
        if (r != Result::Ok || callbacksStop_ || !running_) break;
        for (auto& x : slots_)
          if (x->state == Slot::State::Card) {
            s = x.get();
            break;
          }
        rig_->TakeSlot(*this, s);
      }
      s->state = Slot::State::Client;
      s->generation = generation_;
      ++counters_.delivered;
      l.unlock();
      fn(s);
      l.lock();
      if (s->state != Slot::State::Client || s->generation != generation_) continue;
      if (IsInput()) {
        rig_->ReturnSlot(*this, s);
      } else {
        s->state = Slot::State::Queued;
        queued_.push_back(s);
        // One buffer per period: wait for the boundary that sends it.
        const int64_t start = next_;
        rig_->WaitCommon(l, *this, -1, [&] { return next_ > start || callbacksStop_ || !running_; });
      }
      rig_->cv_.notify_all();
    }
  });
  return Result::Ok;
}

void Connector::StopCallbacks() {
  std::thread t;
  {
    std::lock_guard lock(rig_->mu_);
    callbacksStop_ = true;
    rig_->cv_.notify_all();
    rig_->clockCv_.notify_all();
    t = std::move(callbackThread_);
  }
  if (t.joinable()) t.join();
}

void Connector::Monitor(std::function<void(const WireFrame&)> fn) {
  std::lock_guard lock(rig_->mu_);
  monitors_.push_back(std::move(fn));
}

Counters Connector::counters() {
  std::lock_guard lock(rig_->mu_);
  return counters_;
}

// ---------------------------------------------------------------------------
// Card
// ---------------------------------------------------------------------------

std::vector<Connector*> Card::Connectors() const {
  std::vector<Connector*> out;
  for (auto& c : connectors_) out.push_back(c.get());
  return out;
}

Connector* Card::FindConnector(const std::string& name) const {
  for (auto& c : connectors_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

bool Card::Present() {
  std::lock_guard lock(rig_->mu_);
  return present_;
}

bool Card::Busy() {
  std::lock_guard lock(rig_->mu_);
  return busy_;
}

int64_t Card::DriftPpb() {
  std::lock_guard lock(rig_->mu_);
  return connectors_.empty() ? (genlock_ ? 0 : driftPpb_) : connectors_[0]->anchorPpb_;
}

bool Card::PropertyGet(const std::string& key, int64_t* value) {
  std::lock_guard lock(rig_->mu_);
  auto it = properties_.find(key);
  if (it == properties_.end() || !std::holds_alternative<int64_t>(it->second)) return false;
  *value = std::get<int64_t>(it->second);
  return true;
}

bool Card::PropertyGetText(const std::string& key, std::string* value) {
  std::lock_guard lock(rig_->mu_);
  auto it = properties_.find(key);
  if (it == properties_.end()) return false;
  *value = std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second)
                                                           : std::to_string(std::get<int64_t>(it->second));
  return true;
}

void Card::PropertySet(const std::string& key, int64_t value) {
  std::lock_guard lock(rig_->mu_);
  properties_[key] = value;
}

void Card::PropertySetText(const std::string& key, const std::string& value) {
  std::lock_guard lock(rig_->mu_);
  properties_[key] = value;
}

namespace {

std::u16string ClaimName(const Card& card, int channel) {
  std::string n = "simcard-claim-" + card.vendor() + "-" + card.serial() + "-" + std::to_string(channel);
  return std::u16string(n.begin(), n.end());
}

}  // namespace

Result Card::Claim(int channel, HANDLE* holder) {
  if (!holder) return Result::Invalid;
  *holder = nullptr;
  {
    std::lock_guard lock(rig_->mu_);
    if (!present_) return Result::Gone;
    if (busy_) return Result::Busy;
  }
  std::u16string name = ClaimName(*this, channel);
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (!h) return Result::Invalid;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Result::Busy;
  }
  *holder = h;
  return Result::Ok;
}

bool Card::ClaimTest(int channel) {
  std::u16string name = ClaimName(*this, channel);
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!h) return false;
  CloseHandle(h);
  return true;
}

// ---------------------------------------------------------------------------
// Rig
// ---------------------------------------------------------------------------

Rig::~Rig() {
  for (auto& card : cards_)
    for (auto& c : card->connectors_) c->StopCallbacks();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    clockCv_.notify_all();
  }
  if (clockThread_.joinable()) clockThread_.join();
  for (auto& card : cards_)
    for (auto& c : card->connectors_) {
      for (auto& s : c->slots_)
        if (s->video[0]) SIMCARD_ASAN_UNPOISON(s->video[0], s->mapBytes), munmap(s->video[0], s->mapBytes);
      for (HANDLE h : c->events_) CloseHandle(h);
    }
}

std::vector<Card*> Rig::Cards() const {
  std::vector<Card*> out;
  for (auto& c : cards_) out.push_back(c.get());
  return out;
}

Card* Rig::FindCard(const std::string& key) const {
  for (auto& c : cards_)
    if (c->serial_ == key) return c.get();
  for (auto& c : cards_)
    if (c->model_ == key) return c.get();
  return nullptr;
}

Connector* Rig::FindConnector(const std::string& path) const {
  size_t slash = path.find('/');
  if (slash == std::string::npos) return nullptr;
  Card* card = FindCard(path.substr(0, slash));
  return card ? card->FindConnector(path.substr(slash + 1)) : nullptr;
}

Source* Rig::FindSource(const std::string& name) const {
  for (auto& s : sources_)
    if (s->name == name) return s.get();
  return nullptr;
}

Source* Rig::FindFileSource(const std::string& path) const {
  for (auto& s : sources_)
    if (!s->filePath.empty() && s->filePath == path) return s.get();
  return nullptr;
}

std::string Rig::InspectText() {
  std::lock_guard lock(mu_);
  std::ostringstream o;
  for (auto& card : cards_) {
    o << card->vendor_ << " " << card->model_ << " " << card->serial_ << (card->present_ ? "" : " removed")
      << (card->busy_ ? " busy" : "") << "\n";
    for (auto& c : card->connectors_) {
      const Counters& k = c->counters_;
      o << "  " << c->name_ << " " << ConnectorKindName(c->kind_) << (c->running_ ? " running" : " stopped")
        << " boundaries=" << k.boundaries << " filled=" << k.filled << " dropped=" << k.dropped
        << " noSignal=" << k.noSignal << " delivered=" << k.delivered << " sent=" << k.sent << " repeated=" << k.repeated
        << " doubleReturn=" << k.doubleReturn << " unknownBuffer=" << k.unknownBuffer
        << " useAfterClose=" << k.useAfterClose << " leakedAtStop=" << k.leakedAtStop
        << " leakedAtClose=" << k.leakedAtClose << " writesAfterReturn=" << k.writesAfterReturn << "\n";
    }
  }
  return o.str();
}

}  // namespace simcard
