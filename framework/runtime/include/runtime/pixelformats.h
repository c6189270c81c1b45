// The one table of pixel-format facts. Every layer that needs to know how a
// pixel format lays out its bytes (the size functions of mediaformat.h, the
// runtime module's pictures, the conversion kernels of framework/video, the
// GL upload paths) reads this table; nothing else restates it.
//
// A row holds two kinds of facts:
//   - the 16-byte descriptor that other subsystems read from the known
//     pixel-format table (bits, chroma divisors, component offsets and
//     steps, planar and YUV flags). Rows 0 to 14 are that table, in its
//     order; FourccTableIndex searches those 15 rows only.
//   - the layout facts that pictures in memory follow: planes, pixels and
//     bytes of one access group, row alignment, RGB or YUV, alpha, sample
//     depth and the default colour matrix.
#pragma once

#include <cstdint>

#include <windows.h>

// Which YUV matrix a pixel format's samples use when nothing says
// otherwise. RGB formats have none. BySize is the rule of the engine: BT.709
// for pictures wider than 1024 or taller than 576 lines, else BT.601.
enum class PixelMatrix : uint8_t { None = 0, BySize = 1, BT601 = 2, BT709 = 3 };

struct PixelFormatFacts {
  UINT32 fcc;
  // The known-format descriptor.
  UINT16 bitsPerPixel;  // NV12 counts 12 here
  UINT8 chromaDivX;
  UINT8 chromaDivY;
  UINT8 offsets[3];     // Y, U, V (YUV) or R, G, B (RGB) byte offsets in a group
  UINT8 steps[3];       // bytes between successive samples of each component
  UINT8 planar;
  UINT8 yuv;
  // Layout of pictures in memory.
  UINT8 planes;         // 1 packed, 2 NV12, 3 three-plane
  UINT8 groupWidth;     // pixels of one access group in a row (4:2:2 2, v210 6)
  UINT8 groupHeight;    // rows of one access group (4:2:0 2)
  UINT8 groupBytes;     // bytes of one group in the first plane (v210 16)
  UINT8 rowAlign;       // row bytes are a multiple of this (v210 128)
  UINT8 rgb;            // the components are R, G, B
  UINT8 alpha;          // the fourth byte is an alpha channel
  UINT8 depth;          // bits per sample: 8 or 10
  PixelMatrix matrix;   // the default YUV matrix
};

// The rows: the 15 known formats in the table's order, then Y422, Y444 and
// RGB8, which the frames carry but the known-format table does not list.
inline constexpr int kKnownPixelFormatCount = 15;
inline constexpr int kPixelFormatFactsCount = 18;
extern const PixelFormatFacts PixelFormatTable[kPixelFormatFactsCount];

// The row of a pixel format (any of the 18), or null.
const PixelFormatFacts* PixelFormatFactsGet(UINT32 fcc);

// Index 0 to 14 of the first known-format row whose value is `fcc`; -1
// when none.
INT32 FourccTableIndex(UINT32 fcc);
inline INT32 FourccUncompressedIndex(UINT32 fcc) { return FourccTableIndex(fcc); }

// One plane of a picture in memory.
struct PixelPlane {
  int64_t offset = 0;    // from the first byte of the picture
  int64_t rowBytes = 0;  // bytes from one row to the next
  int32_t width = 0;     // samples per row (NV12 chroma: Cb and Cr each count)
  int32_t rows = 0;
};

// The planes of a picture of `fcc`, `width` x |`height`| pixels whose first
// plane has rows of `rowBytes` (0: the minimum). Chroma planes of 4:2:0 and
// 4:2:2 planar formats take half the luma row bytes (rounded up); NV12's
// interleaved chroma plane takes the luma row bytes rounded up to even (an
// odd width still has whole Cb Cr pairs); Y444's planes take the
// luma row bytes. Returns the bytes of the whole picture, 0 for an unknown
// format, a width below 1 or row bytes below the minimum. `planes` (three
// entries, optional) receives the layout in memory order (YV12: Y, V, U).
int64_t PixelPlanesGet(UINT32 fcc, int32_t width, int32_t height, int64_t rowBytes, PixelPlane* planes);

// Minimum bytes of one row of the first plane of a picture `width` pixels
// wide: whole groups, rounded up to the format's row alignment (planar
// formats: the width). 0 for an
// unknown format or a width below 1.
int64_t PixelRowBytesMin(UINT32 fcc, int64_t width);
