// The solid border drawn around the page's rectangle: four bands outside
// the rectangle, aligned for packed 4:2:2 pairs and interlaced fields, each
// corner covered by exactly one band, blended at the colour's opacity.
#pragma once

#include <windows.h>

#include <typelib/types.h>

namespace overlay {

// One side's band from the rectangle's edges (in place): `near` becomes the
// band's outer edge, `far` its inner edge (the rectangle's edge), the cross
// start is lengthened over the corner shared with the next side when that
// side's width has the same sign.
void BorderBandGet(INT width, INT nextWidth, INT mainLimit, INT crossLimit, INT* nearEdge, INT* farEdge,
                   INT* crossStart, INT* crossEnd);
// Fills one band (clipped to the frame) with the colour at the opacity;
// nothing for a width of 0 or a band outside the frame. v210 bands are
// filled pixel by pixel inside their 6-pixel groups.
HRESULT BorderBandFill(INT width, BYTE* buffer, const RECT* band, const K_VID_PROPS* video, UINT32 colour,
                       double opacity);
// Aligns the rectangle and widths in place and draws the four bands (left,
// top, right, bottom). E_INVALIDARG for a missing argument, E_NOTIMPL for
// planar pixel formats (nothing drawn).
HRESULT BorderDrawSides(const K_VID_PROPS* video, BYTE* buffer, RECT* rect, double opacity, INT widths[4],
                        UINT32 colours[4]);
// All four sides with one width and colour, around a copy of the rectangle.
HRESULT BorderDraw(const K_VID_PROPS* video, BYTE* buffer, const RECT* rect, double opacity, INT width,
                   UINT32 colour);

}  // namespace overlay
