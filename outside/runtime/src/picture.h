// Pictures in system memory: plane layout of every pixel format the frames
// carry, clearing to black, copying, and reading and writing pixels through
// one common 16-bit form for conversion and blending.
#pragma once

#include <cstdint>

#include <windows.h>

#include <typelib/types.h>

namespace kxrt {

// Sizes beyond this are refused (either side).
inline constexpr int32_t kMaxDimension = 16384;

struct PlaneInfo {
  int64_t offset = 0;    // from the start of the buffer
  int32_t rowBytes = 0;  // bytes from one row to the next in memory
  int32_t width = 0;     // samples per row
  int32_t rows = 0;
};

struct PictureLayout {
  uint32_t fcc = 0;
  int32_t width = 0;
  int32_t height = 0;     // rows (always positive)
  bool bottomUp = false;  // RGB stored with the last row first
  int planes = 0;
  PlaneInfo plane[3];
  int64_t total = 0;      // bytes of the whole picture
};

// Pixel formats with a known layout.
bool PixelFormatKnown(uint32_t fcc);
// Pixel formats that can be read and written pixel by pixel (all known ones
// but the palette format RGB8).
bool PixelFormatConvertible(uint32_t fcc);
// Horizontal pixels of one access group (2 for 4:2:2 and 4:2:0, 6 for
// v210, 1 otherwise) and vertical rows (2 for 4:2:0).
int PixelGroupWidth(uint32_t fcc);
int PixelGroupHeight(uint32_t fcc);
bool PixelFormatIsRGB(uint32_t fcc);

// The layout of a video format: E_INVALIDARG for sizes outside
// 1..kMaxDimension, E_INVALIDARG for unknown pixel formats and for row bytes
// too small for the width. The row bytes are the record's (their magnitude)
// or, when 0, the minimum of the pixel format.
HRESULT LayoutMake(const K_VID_PROPS& vp, PictureLayout* out);

struct PictureView {
  PictureLayout lay;
  uint8_t* base = nullptr;
  // Row y counted from the top of the picture.
  uint8_t* Row(int plane, int y) const {
    const PlaneInfo& p = lay.plane[plane];
    const int64_t r = lay.bottomUp ? (p.rows - 1 - y) : y;
    return base + p.offset + r * static_cast<int64_t>(p.rowBytes);
  }
};

// Clears a picture to black (transparent black for formats with alpha).
void PictureFillBlack(const PictureView& v);
// Copies the pixels of a picture into another one of the same pixel format
// and size, row by row (row bytes may differ).
void PictureCopy(const PictureView& dst, const PictureView& src);

// One pixel in 8.8 fixed point (8-bit value x 256): Y, Cb, Cr or R, G, B,
// and alpha (0xFF00 opaque).
struct Px16 {
  uint16_t c0, c1, c2, a;
};

enum class Matrix { BT601, BT709, BT2020 };
// The matrix of a picture's YUV samples: HDYC and pictures larger than SD
// use BT.709, others BT.601.
Matrix MatrixOf(uint32_t fcc, int32_t width, int32_t height);

// Reads pixels [x0, x0 + n) of row y. x0 and n must be multiples of the
// format's group width unless the span ends at the picture's right edge;
// chroma shared by several pixels is repeated for each.
void DecodeRow(const PictureView& v, int y, int x0, int n, Px16* out);
// Writes pixels [x0, x0 + n) of rows y and y + 1 (row1 null: row y only).
// Formats with vertical chroma groups need y even; their chroma is the
// average of both rows (of row0 alone at the bottom edge). Shared
// horizontal chroma is the average of its pixels.
void EncodeRows(const PictureView& v, int y, int x0, int n, const Px16* row0, const Px16* row1);

// Converts pixels between the RGB and YUV forms.
void PxToRGB(Px16* px, int n, Matrix m);
void PxToYUV(Px16* px, int n, Matrix m);

// Copies a picture into another of any convertible format and the same
// size; false when either format cannot be converted.
bool PictureConvert(const PictureView& dst, const PictureView& src);

// The processor form of a picture locked as 10-bit planar 4:2:2
// (ePX_YUV10_422_PLANE, optionally with a colour flag of ePX_BT601,
// ePX_BT709 or ePX_BT2020): three planes of 16-bit little-endian samples
// holding 10-bit values 0..1023, Y of w samples a row, then Cb and Cr of
// (w + 1) / 2 samples a row, all of h rows. Only locks use it; no frame is
// made in it.
inline constexpr uint32_t kPlanar422x10 = 0xF1005000u;
// The base form of a lock format and its colour matrix (the flag's, else
// `fallback`); false when the format is not the planar form.
bool Planar10Format(uint32_t fcc, Matrix fallback, Matrix* m);
HRESULT LayoutPlanar10(int32_t width, int32_t height, PictureLayout* out);
// PictureConvert with the YUV matrix given (the planar form allowed on
// either side).
bool PictureConvertMatrix(const PictureView& dst, const PictureView& src, Matrix m);

}  // namespace kxrt
