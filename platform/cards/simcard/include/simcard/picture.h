// Self-checking pictures: a barcode band that names the frame, and a
// deterministic picture everywhere else.
//
// Band: rows 8 to 11 of every link's picture (clear of the line-21 caption
// rows and of the first rows that some capture paths rebuild). Each band row
// holds 64 cells of grey (Y 160 for 0, 816 for 1, chroma neutral), cell width
// (width / 64) rounded down to an even count, carrying
//   bits 0-31 frame number, 32-39 source id, 40 the row's parity (its field),
//   41 the link, 48-63 CRC-16/CCITT of bits 0-47.
// The bits are luma only and coarse, so they survive every packing, 4:2:0
// chroma, conversion to BGRA and back, two-field storage and dual-link
// halves; a row of the wrong field, a torn or a poisoned band shows.
//
// Picture: row r of frame n is a window of a fixed texture, shifted by
// ((5n + 3r + 11 seed + 17 link) mod 64) pixel groups. Every packing keeps a
// packed copy of the texture, so writing a row is one block copy and
// checking it one compare: generation runs near memset speed and checking
// near memcmp speed.
//
// Depth: Full writes and checks every row; Marks only the band and every
// 32nd row from row 20 (for long runs).
#pragma once

#include <cstdint>
#include <vector>

#include "simcard/packing.h"

namespace simcard {

enum class Depth { Full, Marks };

inline constexpr int kBandTop = 8;
inline constexpr int kBandRows = 4;
inline constexpr uint32_t kPoisonWord = 0xDEADBEEF;

// Rows that Marks depth covers.
bool RowMarked(int row);

struct BandCode {
  bool valid = false;  // CRC matched
  uint32_t frame = 0;
  int source = 0;
  int parity = 0;
  int link = 0;
};

// The band of picture row `row` (a band row) of a buffer laid out as `l`.
BandCode BandRead(const Layout& l, const uint8_t* buffer, int row);

class PictureGenerator {
 public:
  PictureGenerator(const Layout& layout, int source, int link);

  const Layout& layout() const { return layout_; }
  int source() const { return source_; }
  int link() const { return link_; }

  // Writes the picture of frame `number` into `buffer` (layout().Bytes()).
  void Write(uint8_t* buffer, int64_t number, Depth depth) const;
  // Writes one row (band rows carry the band).
  void WriteRow(uint8_t* buffer, int64_t number, int row) const;
  // The expected packed bytes of a texture row (not a band row).
  void ExpectedRow(int64_t number, int row, const uint8_t* seg[3]) const;
  // The same row as canonical samples (y, cb, cr) read back from those bytes
  // (BGRA through the inverse matrix), for comparisons within a tolerance.
  void ExpectedSamples(int64_t number, int row, const uint16_t* samples[3]) const;

 private:
  int Shift(int64_t number, int row) const;
  // Texture shifts of a row's luma and chroma (4:2:0 chroma follows the even
  // row of its pair), in pixel groups.
  void Shifts(int64_t number, int row, int* luma, int* chroma) const;
  void WriteBandRow(uint8_t* buffer, int64_t number, int row) const;

  Layout layout_;
  int source_;
  int link_;
  Layout textureLayout_;
  std::vector<uint8_t> texture_;  // one packed row of the long texture
  RowRef textureRow_;
  std::vector<uint16_t> textureSamples_[3];  // textureRow_ unpacked
  // The band row with every cell 0 and with every cell 1, packed once (in
  // textureLayout_'s packing); a band row is copied from them by runs of
  // pixel groups, and only groups where cells of different bits meet are
  // packed for each frame.
  std::vector<uint8_t> band_[2];
  RowRef bandRow_[2];
};

struct PictureCheck {
  enum Status { Ok, Corrupted, Poisoned, NoBand };
  Status status = NoBand;
  int64_t frame = -1;   // from the band
  int source = -1;
  int badRows = 0;
  int firstBadRow = -1;
  bool fieldSwap = false;  // band rows of the wrong parity
  bool mixedFields = false;  // fields of different frames
};

struct CheckOptions {
  Depth depth = Depth::Full;
  int tolerance = 0;     // per 8-bit code value, for pictures that went through a colour conversion
  int skipRowsTop = 0;   // rows not compared (line-21 captions)
};

// Reads the band and compares the rest with what `gen` writes for that frame.
PictureCheck CheckPicture(const PictureGenerator& gen, const uint8_t* buffer, const CheckOptions& options);

// The poison pattern (kPoisonWord at every aligned word, whatever the
// start): FillPoison writes it, PoisonIntact says whether every byte still
// holds it, LooksPoisoned whether a row starts with it.
void FillPoison(uint8_t* p, size_t bytes);
bool PoisonIntact(const uint8_t* p, size_t bytes);
bool LooksPoisoned(const uint8_t* p, size_t bytes);

}  // namespace simcard
