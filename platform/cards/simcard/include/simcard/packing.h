// Wire packings of the simulated cards: how one picture lies in a card
// buffer. The card core's own plain scalar code, independent of the engine's
// conversion kernels, which it is there to check.
//
// Pictures are described by canonical rows: 10-bit Y of every pixel and 10-bit
// Cb, Cr of every pixel pair (4:2:2, co-sited with the even pixel). A
// Layout says how the rows of one link's picture lie in its buffer:
//   UYVY  8-bit Cb Y0 Cr Y1 (also what "HDYC" cards store)
//   YUY2  8-bit Y0 Cb Y1 Cr
//   V210  10-bit, 6 pixels in 16 bytes, rows padded to 128 bytes
//   BGRA  8-bit B G R A, converted from Y'CbCr with BT.709 (BT.601 for SD),
//         studio range; A = 255
//   PLANAR10  three planes of 16-bit containers: Y (2 bytes a pixel), then
//         Cb, then Cr (each w/2 samples a row), every plane height rows
//   I420 / YV12  8-bit 4:2:0 planes (Y, then U and V, or V and U), chroma
//         taken from the even row of each pair
// Two-field storage: the rows of the first field (the even rows, or the odd
// rows when field 2 comes first) are stored first, the other field's after
// them. Extra lines: rows the buffer has beyond the picture (the 487-line
// SD buffer) are left as the writer leaves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace simcard {

enum class Packing { UYVY, YUY2, V210, BGRA, PLANAR10, I420, YV12 };

const char* PackingName(Packing p);
bool PackingFromName(std::string_view name, Packing* out);  // exact, lower or upper case

// Pixels whose bytes form one unit in every packing (v210's group).
inline constexpr int kPixelGroup = 6;

struct Layout {
  Packing packing = Packing::UYVY;
  int width = 0;
  int height = 0;
  int rowBytes = 0;     // of the first plane; 0: the minimum
  bool twoField = false;
  int fieldOrder = 1;   // with two-field storage: 1 field 1 first, 2 field 2 first
  int extraLines = 0;
  bool bt601 = false;   // BGRA conversion matrix

  int RowBytes() const;       // of the first plane
  size_t Bytes() const;       // whole buffer
  // Byte offset of the stored row that holds picture row `row`.
  int StoredRow(int row) const;
};

// Minimum bytes of one row of the first plane.
int MinRowBytes(Packing p, int width);

// One picture row inside a buffer: up to three segments (planes). Chroma of
// I420/YV12 odd rows points at the chroma row of the pair; `chromaShared`
// says so (writers leave it, readers compare it).
struct RowRef {
  uint8_t* seg[3] = {};
  int bytes[3] = {};  // bytes that carry pixels of the row
  int count = 0;
  bool chromaShared = false;
};
RowRef RowAt(const Layout& l, uint8_t* buffer, int row);

// A canonical row: y[width], cb[width/2], cr[width/2] (width rounded up to the
// pixel group; samples past the width are packed as given).
struct CanonRow {
  const uint16_t* y;
  const uint16_t* cb;
  const uint16_t* cr;
};

// Packs `pixels` pixels (a multiple of the pixel group, or the row's end)
// of a canonical row into packed memory at pixel position 0 of `dst`.
void PackRow(const Layout& l, const CanonRow& src, int pixels, const RowRef& dst);
// Unpacks a row into canonical samples (BGRA back through the inverse matrix).
void UnpackRow(const Layout& l, const RowRef& src, int pixels, uint16_t* y, uint16_t* cb, uint16_t* cr);

// 10-bit luma of pixel x of a packed row (BGRA: computed from R, G, B).
int LumaAt(const Layout& l, const RowRef& row, int x);

// Bytes of `groups` pixel groups in segment s of the packing (for shifting a
// packed template by whole groups).
int GroupBytes(Packing p, int segment);

}  // namespace simcard
