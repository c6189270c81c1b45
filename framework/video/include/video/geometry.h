// The picture geometry of delivered frames: crop margins from their text,
// the mirror and turn words of an object's properties, the in-place mirror,
// quarter turns, the weave of two field pictures and field views. These
// work on pictures in memory; the frame-level steps that read an object's
// properties and make new frames (FrameGeometryApply, the rate converter's
// geometry stage) are in video/framegeometry.h.
#pragma once

#include <cstdint>
#include <string_view>

#include <windows.h>

#include <typelib/types.h>

namespace video {

// --- property texts ----------------------------------------------------------

// Margins left, top, right, bottom from a text of one to four (or more)
// tokens separated by runs of blanks, tabs, CR, LF, commas and semicolons;
// each a decimal number with an optional unit: "%" (of the reference width
// for left and right, of the reference height for top and bottom; a
// reference of 0 leaves the number; without references the percentage is
// taken of -100), "px", "pt" or none (pixels). One token sets all four,
// two left=right and top=bottom, three left=right, top, bottom, four or
// more left, top, right, bottom (the rest ignored). E_INVALIDARG for an
// empty text, no token or a malformed token (out then all 0).
HRESULT MarginsParse(std::u16string_view text, double out[4], const double* refWidth = nullptr,
                     const double* refHeight = nullptr);

// The cut rectangle of a picture `width` x |`height`| by a "crop" text: the
// margins with the picture as reference, each rounded half away from zero,
// {left, top, width - right, |height| - bottom}. False (no crop) when the
// text is absent, does not parse or all four margins are 0. Negative
// margins grow the rectangle beyond the picture.
bool CropRectFromText(std::u16string_view text, int32_t width, int32_t height, RECT* rect);

// The index of `text` in a list of words, compared whole and without regard
// to case; -1 when it is not listed.
int32_t WordIndex(std::u16string_view text, std::initializer_list<std::u16string_view> words);
// Mirror mode of a "mirror" or "flip" text: "" 0 (none), "horz" 1, "vert"
// 2, "both" 3; -1 when not listed.
inline int32_t MirrorModeFromText(std::u16string_view text) { return WordIndex(text, {u"", u"horz", u"vert", u"both"}); }
// Rotation of a "rotate" text: "right" 0, "left" 1; -1 (none) otherwise.
inline int32_t RotationFromText(std::u16string_view text) { return WordIndex(text, {u"right", u"left"}); }

// --- pictures in memory --------------------------------------------------------

// Mirrors a picture in place: mode 1 left to right, 2 upside down, any
// other both. Every pixel format of the frame copy mirrors exactly: packed
// 4:2:2 keeps each pair's chroma and swaps its lumas, v210 is mirrored as
// 10-bit samples, r210 and RGB as whole pixels, planar formats plane by
// plane (NV12's chroma as Cb Cr pairs). An upside-down mirror of an
// interlaced picture then moves it up one row (each plane of full height),
// so the fields keep their order; the last row stays. E_INVALIDARG for no
// pointer or an invalid format; E_NOTIMPL for a format it cannot mirror.
HRESULT FrameInPlaceMirror(BYTE* picture, const K_VID_PROPS* props, int32_t mode);

// Turns a picture a quarter to the right (clockwise) or to the left into a
// destination of the same pixel format, scaled into the destination by its
// scale type (letterbox when neither side has one) after the turn; the
// destination outside the placed picture is black. RGB24, RGB32, ARGB32,
// I420, NV12 and packed 4:2:2 (YUY2, YVYU, UYVY, HDYC). Interlaced pictures
// turn field by field. YUV results have their first two luma columns at 0
// and their first chroma column at 128 (turning left, the first two rows
// as well). E_INVALIDARG for a null pointer or invalid formats, E_NOTIMPL
// for other formats or a destination of another format.
HRESULT Rotate90(const BYTE* src, BYTE* dst, const K_VID_PROPS* srcProps, const K_VID_PROPS* dstProps, bool left,
                 bool interlaced);

// Weaves two pictures of format `field` into the destination: its rows 0,
// 2, 4 ... (in memory) are those rows of `a`, its rows 1, 3, 5 ... those
// rows of `b` (the two exchanged when the destination has field 2 first,
// and once more when it is bottom-up), converting the pixel format on the
// way; the common size of the formats. Planes are woven plane by plane,
// 4:2:0 chroma rows alternating between the fields as in FieldCopy.
// 0x80040201 when the frame copy has no routine for the pair.
HRESULT FieldsWeave(const BYTE* a, const BYTE* b, const K_VID_PROPS* field, BYTE* d, const K_VID_PROPS* dest);

// Copies field `srcField` of a picture (0: the field of its top line as
// displayed, 1: the other; -1: the whole picture) into field `dstField` of
// another (or the whole), converting the pixel format on the way; the
// common size. Each plane gives a field the rows of its own lines: 4:2:0
// chroma rows alternate between the fields, so at 4k + 2 lines (an odd
// number of chroma rows) the first field has one more than the second, and
// a row the source has none for repeats the one above. E_INVALIDARG for a
// null pointer or an invalid format, 0x80040201 when no routine converts
// the pair.
HRESULT FieldCopy(const BYTE* src, const K_VID_PROPS* srcProps, int srcField, BYTE* dst, const K_VID_PROPS* dstProps,
                  int dstField);

// The format of field 0 or 1 of a picture: height halved (sign kept), row
// bytes doubled, progressive, no standard format; the pointer (optional)
// moves one row on for the second field in memory (the field index is
// exchanged for field-2-first pictures, and again for bottom-up ones).
K_VID_PROPS VidPropsFieldView(const K_VID_PROPS& props, int field, BYTE** pointer);
// Whether that format describes the field's rows in every plane: true but
// for 4:2:0 planes of 4k + 2 lines, whose field chroma rows a picture
// format of half the height cannot place (take the field with FieldCopy).
bool VidPropsFieldViewExact(const K_VID_PROPS& props);

}  // namespace video
