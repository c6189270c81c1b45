// Closed captions of the simulated cards: a caption script turned into
// CEA-608 byte pairs (CC1, pop-on), line-21 waveforms rendered with libzvbi,
// and a reader over libzvbi's caption decoder that says what text a viewer
// would see after each frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simcard {

// One cue: from frame `at` the text is loaded; it shows once the whole
// sequence has been sent. `clear` erases the displayed caption instead.
struct CaptionCue {
  int64_t at = 0;
  std::string text;  // A-Z a-z 0-9 space and . , ! ? ' - : ; ( ) /
  bool clear = false;
};

// The byte pairs of field 1, one per frame, from `at` of each cue (idle
// frames 0x80 0x80). Fails (false, message) when a text holds a character
// outside the set, or when cues overlap.
class CaptionEncoder {
 public:
  bool Load(const std::vector<CaptionCue>& cues, std::string* error);
  // Pair of frame n with odd parity (0x80 0x80 when idle).
  void Pair(int64_t frame, uint8_t* b1, uint8_t* b2) const;

 private:
  std::map<int64_t, std::pair<uint8_t, uint8_t>> pairs_;  // without parity
};

// Feeds field-1 byte pairs (with parity) to libzvbi and keeps the text of
// CC1's displayed page after each frame.
class CaptionReader {
 public:
  CaptionReader();
  ~CaptionReader();
  CaptionReader(const CaptionReader&) = delete;
  CaptionReader& operator=(const CaptionReader&) = delete;

  void Feed(int64_t frame, uint8_t b1, uint8_t b2);
  // Text shown after the last fed frame (rows joined by '\n', trimmed).
  const std::string& Text() const { return text_; }
  // Every change: frame -> text.
  const std::map<int64_t, std::string>& Changes() const { return changes_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string text_;
  std::map<int64_t, std::string> changes_;
  int64_t frame_ = 0;
};

// Renders the two line-21 lines (field 1 line 21 and field 2 line 284) of a
// 525-line picture into 8-bit luma, 720 samples each at 13.5 MHz with the
// ITU-R BT.601 timing, field 1 carrying the pair. Returns false when libzvbi
// refuses.
bool Line21Render(uint8_t b1, uint8_t b2, uint8_t line21[720], uint8_t line284[720]);
// Reads a pair back from line 21 luma with libzvbi's raw decoder.
bool Line21Read(const uint8_t line21[720], uint8_t* b1, uint8_t* b2);

// Odd parity in bit 7.
uint8_t Cea608Parity(uint8_t v);

}  // namespace simcard
