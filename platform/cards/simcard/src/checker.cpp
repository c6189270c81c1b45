// Stream verdicts from the essence.
#include "simcard/checker.h"

#include <sstream>

#include "simcard/audio.h"
#include "simcard/rig.h"
#include "simcard/timecode.h"

namespace simcard {

std::string Verdict::Text() const {
  std::ostringstream o;
  o << "received " << received << "\nlost " << lost;
  for (auto& [a, b] : lostRanges) o << " [" << a << "-" << b << "]";
  o << "\nrepeated " << repeated << "\nreordered " << reordered << "\ncorrupted " << corrupted << "\npoisoned " << poisoned
    << "\nno band " << noBand << "\nlate " << late << "\ntimecode breaks " << timecodeBreaks << "\ntimecode wrong "
    << timecodeWrong << "\nanc checksum errors " << ancChecksumErrors << "\naudio breaks " << audioBreaks
    << "\naudio wrong channel " << audioWrongChannel << "\naudio count wrong " << audioCountWrong << "\nltc frames "
    << ltcFrames << "\nltc mismatches " << ltcMismatches << "\n";
  for (auto& [f, t] : captions) o << "caption " << f << " \"" << t << "\"\n";
  return o.str();
}

FrameView ViewOf(const Slot& s, int links) {
  FrameView v;
  v.video[0] = s.video[0];
  v.video[1] = s.video[1];
  v.layout = s.layout;
  v.links = links;
  v.audio = s.audio;
  v.audioSamples = s.audioSamples;
  v.anc = &s.anc;
  v.tc = &s.tc;
  v.cc = s.cc;
  v.ltc = &s.ltc;
  v.arrival = s.boundary;
  if (s.owner) {
    ChannelConfig c = s.owner->Config();
    v.audioChannels = c.audioChannels;
    v.audioBits = c.audioBits;
  }
  return v;
}

FrameView ViewOf(const WireFrame& w) {
  FrameView v;
  v.video[0] = w.video[0].empty() ? nullptr : w.video[0].data();
  v.video[1] = w.video[1].empty() ? nullptr : w.video[1].data();
  v.layout = w.layout;
  v.links = w.links;
  v.audio = w.audio.data();
  v.audioChannels = w.audioChannels;
  v.audioBits = w.audioBits;
  v.audioSamples = w.audioSamples;
  v.anc = &w.anc;
  v.tc = &w.tc;
  v.cc = w.cc;
  v.arrival = w.boundary;
  return v;
}

StreamChecker::StreamChecker(const Source& source, const CheckerOptions& options)
    : sourceId_(source.id),
      raster_(source.raster),
      tcStart_(source.timecodeStart),
      drop_(source.dropFrame),
      captions_(!source.captions.empty()),
      options_(options) {
  if (captions_) captionReader_ = std::make_unique<CaptionReader>();
}

StreamChecker::~StreamChecker() = default;

const PictureGenerator& StreamChecker::Generator(const Layout& layout, int link) {
  for (auto& g : generators_) {
    const Layout& l = g->layout();
    if (g->link() == link && l.packing == layout.packing && l.width == layout.width && l.height == layout.height &&
        l.RowBytes() == layout.RowBytes() && l.twoField == layout.twoField && l.fieldOrder == layout.fieldOrder &&
        l.bt601 == layout.bt601 && l.extraLines == layout.extraLines)
      return *g;
  }
  generators_.push_back(std::make_unique<PictureGenerator>(layout, sourceId_, link));
  return *generators_.back();
}

void StreamChecker::Frame(const FrameView& f) {
  int64_t n = -1;
  bool corrupted = false, poisoned = false, noBand = false;
  CheckOptions co;
  co.depth = options_.depth;
  co.tolerance = options_.tolerance;
  co.skipRowsTop = options_.line21 ? 2 : 0;
  for (int l = 0; l < f.links; ++l) {
    if (!f.video[l]) {
      noBand = true;
      continue;
    }
    PictureCheck pc = CheckPicture(Generator(f.layout, l), f.video[l], co);
    if (pc.status == PictureCheck::Poisoned) poisoned = true;
    if (pc.status == PictureCheck::NoBand) noBand = true;
    if (pc.status == PictureCheck::Corrupted) corrupted = true;
    if (l == 0 || n < 0) n = pc.frame;
  }
  if (poisoned) ++verdict_.poisoned;
  else if (corrupted) ++verdict_.corrupted;
  else if (noBand && n < 0) ++verdict_.noBand;
  if (n < 0) return;
  ++verdict_.received;
  if (last_ >= 0) {
    if (n == last_) ++verdict_.repeated;
    else if (n < last_) {
      ++verdict_.reordered;
      // A frame counted lost that turns up late is not lost after all.
      auto& ranges = verdict_.lostRanges;
      for (size_t i = 0; i < ranges.size(); ++i) {
        auto [a, b] = ranges[i];
        if (n < a || n > b) continue;
        --verdict_.lost;
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
        if (n < b) ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), {n + 1, b});
        if (a < n) ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), {a, n - 1});
        break;
      }
    }
    else if (n > last_ + 1) {
      verdict_.lost += n - last_ - 1;
      verdict_.lostRanges.push_back({last_ + 1, n - 1});
    }
  }
  const bool newer = n > last_;
  if (newer) last_ = n;
  if (f.arrival >= 0) {
    int64_t latency = f.arrival - n;
    if (baseLatency_ == INT64_MIN) baseLatency_ = latency;
    else if (latency > baseLatency_) ++verdict_.late;
  }
  if (raster_ && f.tc && !(f.tc->flags & kTimecodeInvalid)) {
    Timecode want = TimecodeFromFrames(tcStart_ + n, raster_->Rate(), drop_);
    if (!TimecodeSameAddress(want, *f.tc)) ++verdict_.timecodeWrong;
    int64_t t = TimecodeToFrames(*f.tc, raster_->Rate());
    if (lastTc_ != -2 && newer && t != lastTc_ + 1) ++verdict_.timecodeBreaks;
    if (newer || lastTc_ == -2) lastTc_ = t;
  }
  if (options_.checkAudio && raster_ && f.audio && f.audioChannels > 0 && newer) {
    RampReport rr = RampRead(f.audio, f.audioChannels, f.audioBits, f.audioSamples,
                             AudioSamplesBefore(n, raster_->rateNum, raster_->rateDen));
    verdict_.audioBreaks += rr.breaks;
    verdict_.audioWrongChannel += rr.wrongChannel;
    if (f.audioSamples != AudioSamplesInFrame(n, raster_->rateNum, raster_->rateDen)) ++verdict_.audioCountWrong;
  }
  Timecode atc{};
  bool haveAtc = false;
  bool havePair = false;
  uint8_t pair[2] = {0x80, 0x80};
  bool haveCdpPair = false;
  uint8_t cdpPair[2] = {0x80, 0x80};
  if (f.anc) {
    for (const AncPacket& p : *f.anc) {
      if (!p.checksumOk) {
        ++verdict_.ancChecksumErrors;
        continue;
      }
      if (p.did == 0x61 && p.sdid == 0x02 && p.data.size() == 3 && (p.data[0] & 0x80)) {
        pair[0] = p.data[1], pair[1] = p.data[2], havePair = true;
      } else if (p.did == 0x61 && p.sdid == 0x01) {
        // Every CDP is read, also beside a 608 packet: one whose own
        // checksum, length or sections do not hold together is an error.
        uint8_t pairs[4];
        if (!CdpPairs(p.data.data(), p.data.size(), pairs)) ++verdict_.ancChecksumErrors;
        else if (!haveCdpPair) cdpPair[0] = pairs[0], cdpPair[1] = pairs[1], haveCdpPair = true;
      } else if (p.did == 0x60 && p.sdid == 0x60) {
        haveAtc = AtcRead(p, &atc, nullptr);
      }
    }
  }
  if (!havePair && haveCdpPair) pair[0] = cdpPair[0], pair[1] = cdpPair[1], havePair = true;
  if (!havePair && options_.line21 && f.video[0] && f.layout.width == 720) {
    RowRef row = RowAt(f.layout, const_cast<uint8_t*>(f.video[0]), raster_ && raster_->fieldOrder == 2 ? 1 : 0);
    uint8_t luma[720];
    for (int x = 0; x < 720; ++x) luma[x] = static_cast<uint8_t>(LumaAt(f.layout, row, x) >> 2);
    havePair = Line21Read(luma, &pair[0], &pair[1]);
  }
  if (!havePair && f.cc) pair[0] = f.cc[0], pair[1] = f.cc[1], havePair = true;
  if (captionReader_ && newer) {
    captionReader_->Feed(n, pair[0], pair[1]);
    verdict_.captions = captionReader_->Changes();
  }
  if (f.ltc && !f.ltc->empty() && raster_) {
    if (!ltcReader_) ltcReader_ = std::make_unique<LtcReader>(raster_->rateNum, raster_->rateDen);
    if (haveAtc) ltcStarts_.push_back({ltcPosition_, atc});
    ltcReader_->Write(f.ltc->data(), f.ltc->size());
    ltcPosition_ += static_cast<int64_t>(f.ltc->size());
    for (const LtcReader::Decoded& d : ltcReader_->Take()) {
      ++verdict_.ltcFrames;
      // The frame whose samples hold the start of the decoded word.
      const Timecode* want = nullptr;
      for (auto& [pos, tc] : ltcStarts_)
        if (pos <= d.startSample + 8) want = &tc;
      if (!want || !TimecodeSameAddress(*want, d.tc)) ++verdict_.ltcMismatches;
    }
    if (ltcStarts_.size() > 16) ltcStarts_.erase(ltcStarts_.begin(), ltcStarts_.end() - 8);
  }
}

}  // namespace simcard
