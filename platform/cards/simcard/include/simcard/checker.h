// Checkers: what arrived on a stream, frame by frame, from the essence
// alone (never from call traces). Feed every frame a client received (an
// input buffer it locked, a frame a plug-in delivered) or every frame an
// output sent; read the verdict.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simcard/anc.h"
#include "simcard/captions.h"
#include "simcard/ltc.h"
#include "simcard/picture.h"
#include "simcard/raster.h"

namespace simcard {

struct Source;
struct Slot;
struct WireFrame;

struct Verdict {
  int64_t received = 0;     // frames whose band named a frame of this source
  int64_t lost = 0;         // frame numbers that never came
  std::vector<std::pair<int64_t, int64_t>> lostRanges;  // first, last
  int64_t repeated = 0;     // the previous frame again
  int64_t reordered = 0;    // an older frame after a newer one
  int64_t corrupted = 0;    // picture rows not as generated (or fields mixed, band of the wrong field)
  int64_t poisoned = 0;     // picture rows holding the poison of returned buffers
  int64_t noBand = 0;       // no readable band (black, garbage)
  int64_t late = 0;         // arrived later (in boundaries) than the first frame did
  int64_t timecodeBreaks = 0;
  int64_t timecodeWrong = 0;   // timecode not the one of the frame number
  int64_t ancChecksumErrors = 0;  // packets whose checksum fails; CDPs that do not hold together
  int64_t audioBreaks = 0;
  int64_t audioWrongChannel = 0;
  int64_t audioCountWrong = 0;  // sample count not the cadence's
  int64_t ltcFrames = 0;
  int64_t ltcMismatches = 0;    // LTC read by libltc differs from the frame's ancillary timecode
  std::map<int64_t, std::string> captions;  // frame -> caption text shown from it

  // One line per finding, fixed order (two equal verdicts give equal text).
  std::string Text() const;
};

// One received frame as the checker sees it.
struct FrameView {
  const uint8_t* video[2] = {};
  Layout layout;
  int links = 1;
  const uint8_t* audio = nullptr;
  int audioChannels = 0;
  int audioBits = 24;
  int audioSamples = 0;
  const std::vector<AncPacket>* anc = nullptr;
  const Timecode* tc = nullptr;
  const uint8_t* cc = nullptr;          // 608 pairs when known without ANC
  const std::vector<int16_t>* ltc = nullptr;
  int64_t arrival = -1;                 // boundary at which it arrived
};
FrameView ViewOf(const Slot& slot, int links);
FrameView ViewOf(const WireFrame& frame);

struct CheckerOptions {
  Depth depth = Depth::Full;
  int tolerance = 0;
  bool checkAudio = true;
  bool line21 = false;  // captions read from the picture's first rows
};

class StreamChecker {
 public:
  StreamChecker(const Source& source, const CheckerOptions& options);
  ~StreamChecker();
  void Frame(const FrameView& frame);
  const Verdict& verdict() const { return verdict_; }

 private:
  const PictureGenerator& Generator(const Layout& layout, int link);

  int sourceId_;
  const Raster* raster_;
  int64_t tcStart_;
  bool drop_;
  bool captions_;
  CheckerOptions options_;
  Verdict verdict_;
  std::vector<std::unique_ptr<PictureGenerator>> generators_;
  int64_t last_ = -1;
  int64_t lastTc_ = -2;
  int64_t baseLatency_ = INT64_MIN;
  std::unique_ptr<CaptionReader> captionReader_;
  std::unique_ptr<LtcReader> ltcReader_;
  std::vector<std::pair<int64_t, Timecode>> ltcStarts_;  // sample position -> ancillary timecode
  int64_t ltcPosition_ = 0;
};

}  // namespace simcard
