// Media-format records: the table of standard video formats, pixel-format
// geometry (bits, row bytes, picture sizes, row order, field order), and the
// helpers every module uses on K_VID_PROPS and K_AUD_PROPS. All are pure
// functions over constant tables: no locks, no allocation.
#pragma once

#include <cstdint>

#include <mmreg.h>
#include <windows.h>

#include <typelib/types.h>

#include "runtime/pixelformats.h"

// ---------------------------------------------------------------------------
// The standard video-format table
// ---------------------------------------------------------------------------

// One row of the table. Rows are indexed by the low 8 bits of an
// eKVideoFormat value (0 to 94).
struct VideoFormatRow {
  INT32 nIndex;
  const OLECHAR* szName;      // display name, e.g. "HD1080-50i"
  const OLECHAR* szEnumName;  // enumerator name, e.g. "eKVF_HD1080_50i"
  INT32 nRateNum;
  INT32 nRateDen;
  eKInterlace eInterlace;  // 1 field 1 first, 2 field 2 first, 3 progressive, 0 none
  INT32 nWidth;
  INT32 nHeight;
  INT32 nAspectX;
  INT32 nAspectY;
  // 0 SD, 1 HD (720p, 1080), 2 2K, 4 4K up to 30 frames, 8 4K above, 16 8K
  // UHD, 32 8K DCI, -1 Custom and Disabled. Non-zero selects the HD default
  // pixel format.
  INT32 nSizeClass;
  // Extra lines a frame of this size may carry (total minus active lines).
  INT32 nBlankingLines;
};

inline constexpr int kVideoFormatCount = 95;
extern const VideoFormatRow VideoFormatTable[kVideoFormatCount];

// Flags of 3D formats above the row index.
inline constexpr INT32 kVideoFormat3DSideBySide = 0x200;
inline constexpr INT32 kVideoFormat3DTopBottom = 0x400;
inline constexpr INT32 kVideoFormat3DFull = 0x1000;

// The row for the low 8 bits of `format`, or null (indices above 94).
const VideoFormatRow* VideoFormatRowGet(INT32 format);
// Frames per second of the row; 0 without a row.
double VideoFormatRateGet(INT32 format);
// Width and height of the row: the width doubled for full side-by-side 3D,
// the height for full top-and-bottom 3D; 0x0 without a row.
SIZE VideoFormatSizeGet(INT32 format);
// Display aspect of the row (cx : cy); 0:0 without a row.
SIZE VideoFormatAspectGet(INT32 format);
INT32 VideoFormatBlankingGet(INT32 format);
eKInterlace VideoFormatInterlaceGet(INT32 format);
INT32 VideoFormatSizeClassGet(INT32 format);  // -1 without a row
// 1, 2 or 3 for the three NTSC formats (the value itself), 0 otherwise.
INT32 VideoFormatIsNtsc(INT32 format);
inline INT32 VideoFormatNtscClass(INT32 format) { return VideoFormatIsNtsc(format); }
// The display name of the row, else `defaultName`.
const OLECHAR* VideoFormatNameGet(INT32 format, const OLECHAR* defaultName);
// The format whose display name or enumerator name equals the text exactly,
// else `defaultFormat`.
INT32 VideoFormatFromName(const OLECHAR* text, INT32 defaultFormat);

// The record of a standard format: its size (the height negative for RGB
// pixel formats), rate, field order, aspect and the row bytes of `fcc`; a
// zero `fcc` picks "HDYC" for HD and larger, "UYVY" for SD. Format 0 gives an
// all-zero record.
K_VID_PROPS VideoFormatPropsGet(INT32 format, eKXCC fcc);
inline K_VID_PROPS StdFormatPropsMake(INT32 format) { return VideoFormatPropsGet(format, eKXCC_Default); }

// The first row of a -1-terminated list whose rate is within 0.01 of the
// record's and, when the record's field order is set, whose field order
// equals it; 0 when none.
INT32 VideoFormatMatchRate(const K_VID_PROPS* props, const INT32* candidates);

// The standard format of a record's size and rate (never a 3D format); 0
// when none. Unless `noBlanking`, SD and HD heights may exceed the active
// lines by the format's blanking lines.
INT32 VideoFormatDetect(const K_VID_PROPS* props, bool noBlanking);

// Completes a record in place and returns its eVideoFormat. With
// `formatWins` a standard format is expanded into its parameters; without
// it the fields already filled in win and the format is derived from them.
// eKVF_Disabled is returned untouched; an unknown format gives 0 and leaves
// the record as it was.
INT32 VidPropsComplete(K_VID_PROPS* props, bool formatWins);

// Strict: the record exists, is not disabled, and has a standard format or
// width, height and pixel format. Loose: any field is set.
bool VidPropsCheck(const K_VID_PROPS* props, bool strict);
inline bool VidPropsIsSet(const K_VID_PROPS* props) { return VidPropsCheck(props, false); }
bool VidPropsIsDisabled(const K_VID_PROPS* props);
// Display aspect: X / Y when both are set, else width / |height|, else 16/9;
// 1.0 for no record.
double VidPropsAspectGet(const K_VID_PROPS* props);

// ---------------------------------------------------------------------------
// Pixel-format geometry
// ---------------------------------------------------------------------------

// Bits per pixel of a pixel format; 0 for formats without a known depth.
UINT16 FourccBitsPerPixel(UINT32 fcc);
// I420, YV12, NV12, Y422, Y444.
bool FourccIsPlanar(UINT32 fcc);
// The formats the frame paths accept: r210, v210, NV12, YUY2, HDYC, YVYU,
// UYVY, ARGB32, RGB8, RGB24, RGB32.
bool FourccIsAccepted(UINT32 fcc);
// RGB formats, stored bottom-up when their height is positive: ARGB32,
// RGB32, RGB24, RGB8, and r210, RGB565, RGB555 unless `byteRgbOnly`.
bool FccIsRGB(UINT32 fcc, bool byteRgbOnly);

// Minimum bytes per row (of the first plane): v210 in 128-byte blocks of 48
// pixels; planar formats the width; formats the frame paths do not accept 0;
// others width x bits / 8 rounded up to 4 bytes (8 for RGB8). 0 for a
// negative width or a row too long for 32 bits.
INT32 VideoRowBytes(UINT32 fcc, INT32 width);
INT32 VidPropsRowBytesGet(const K_VID_PROPS* props);

// The size of one picture as the conversion paths describe it.
struct PixelLayout {
  INT32 fcc;
  INT32 width;
  INT32 height;     // signed as in K_VID_PROPS
  INT32 rowPixels;  // pixels per row; 0 means the width
};

// Bytes of a whole picture (64-bit); 0 for no layout.
int64_t VideoImageSize(const PixelLayout* layout);

// Sizes by a row of the pixel-format table (PixelFormatTable). Widths and
// heights beyond the frame limits (16384) give 0; within them every result
// fits 32 bits (the products are formed in 64 bits).
// Row bytes: the luma row for planar YUV rows (the width); v210 whole groups
// of 48 pixels in 128 bytes; r210 of 64 in 256; else width x bits / 8
// rounded up to 4.
uint32_t PixelFormatRowBytes(const PixelFormatFacts& row, uint32_t width);
// Row bytes x |height|, plus the two chroma planes of a planar YUV row
// (2 x (width / divX) x (|height| / divY)).
uint32_t PixelFormatImageSize(const PixelFormatFacts& row, uint32_t width, int32_t height);
// The index (0 to 14) of the known format when the size suits it: -1 for
// a zero width or height, a stride (when not 0) below the width, a format
// without a row, a width or stride that is not a multiple of the chroma
// divisor across, a height not a multiple of the one down, or a size beyond
// the frame limits.
INT32 PixelFormatIndexCheck(UINT32 fcc, int32_t width, int32_t height, int32_t stride);
// PixelFormatImageSize of a known format into *out (0 first). E_POINTER for a
// null out, E_INVALIDARG for a format without a row or a size beyond the
// frame limits.
HRESULT FourccImageSizeGet(UINT32 fcc, int32_t width, int32_t height, uint32_t* out);
// Bytes of a whole picture of a record: the record is completed first when
// its row bytes or height are 0; planar formats take rows x height x 3 / 2.
// With `computeRowBytes` the minimum row bytes are used, else the stored
// ones (their magnitude). 0 for no record.
int64_t VidPropsImageSizeGet(const K_VID_PROPS* props, bool computeRowBytes);

// Pixels per row of a picture whose rows take `rowBytes`: 0 for format 0;
// v210 rowBytes / 128 x 48; planar formats the row bytes (the luma plane);
// others rowBytes x 8 / bits per pixel, or the row bytes for formats of 0
// bits.
INT32 RowPixelsFromRowBytes(UINT32 fcc, INT32 rowBytes);

// Whether two video formats count as equal. Flag 1: an `a` that is not
// strictly valid matches anything; flag 2 the same for `b`. Both are
// compared as completed copies. Level 0: pixel format, width, signed height
// and scan equal, the aspects not in conflict (both fully given, neither
// stretch, different), and either the same standard format or rates within
// 0.01. Level 4: level 0 with `b` given `a`'s pixel format and row
// direction. Other levels compare the size: width and height magnitude
// (level 1 and below), plus the pixel format (2), plus the row bytes (3).
bool VideoPropsEqual(const K_VID_PROPS* a, const K_VID_PROPS* b, INT32 level, UINT32 flags);

// `requested` with its unset fields taken from `defaults` (pixel format,
// scale type, scan, size with row bytes, aspect, rate); a still missing
// pixel format with a size becomes UYVY below 720 lines, else HDYC; YUV
// widths even. No request: the defaults (zeros without). No defaults, or a
// disabled request: the request as it is. `out` may be `defaults`.
K_VID_PROPS* VideoPropsMerge(K_VID_PROPS* out, const K_VID_PROPS* requested, const K_VID_PROPS* defaults);

// +1 field 1 first, -1 field 2 first, 0 progressive or unknown; the field
// order eKI_Default falls back to the standard format's.
INT32 VidPropsFieldOrderGet(const K_VID_PROPS* props);
// RGB (not RGB8) with a positive height and non-negative row bytes.
bool VidPropsIsBottomUp(const K_VID_PROPS* props);

// Short name of a DXGI format number (its low 8 bits), e.g. "BGRA32UN";
// `fallback` for 0, "#ERR#" for numbers it does not know.
const OLECHAR* DxgiFormatName(UINT32 value, const OLECHAR* fallback);

// ---------------------------------------------------------------------------
// Audio formats
// ---------------------------------------------------------------------------

// Audio switched off: the record exists and its channel count is negative.
bool AudioPropsIsDisabled(const K_AUD_PROPS* props);
// Disabled counts as valid; else 1 to 32 channels, a rate above 800 and
// 16, 20, 24, 32 or -32 (float) bits.
bool AudPropsIsValid(const K_AUD_PROPS* props);
// Strict: valid and not disabled. Loose: any of channels, rate, bits set.
bool AudPropsCheck(const K_AUD_PROPS* props, bool strict);
inline bool AudPropsIsSet(const K_AUD_PROPS* props) { return AudPropsCheck(props, false); }
// The wanted format with its unset fields taken from the defaults (see the
// source for the rules); the defaults when nothing is wanted.
K_AUD_PROPS AudPropsMerge(const K_AUD_PROPS* wanted, const K_AUD_PROPS* defaults);
// samples / rate for a strictly valid format, else 0.
double AudioSamplesToSeconds(const K_AUD_PROPS* props, int64_t samples);
// The one conversion of a duration (100-ns units) to audio of a format:
// rate x duration / 10,000,000 in double precision, rounded half away from
// zero (so one 29.97 fps frame, 333,667 units, is 1,602 samples at 48 kHz);
// negative durations give negative counts. 0 unless the format is strictly
// valid. Bytes are the samples x (|bits| + 7) / 8 x channels.
int64_t AudioTimeToSamples(const K_AUD_PROPS* props, int64_t duration);
int64_t AudioTimeToBytes(const K_AUD_PROPS* props, int64_t duration);
// The sample count of a time (100-ns units) at a descriptor's rate in 64-bit
// integers, rounded down (or up): (t / 10^7) x rate + ((t mod 10^7) x rate
// [+ 9,999,999 with roundUp]) / 10^7; 0 for a null descriptor or a rate of
// 0. The audio rings position themselves with it.
int64_t TimeToSampleCount(int64_t time, const WAVEFORMATEX* format, bool roundUp);
