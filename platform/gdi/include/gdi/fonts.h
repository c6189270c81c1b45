// What the layers beside GDI need of its fonts (platform/gl's outline
// fonts, the runtime module's text on pictures, the renderer's fonts).
// Not for other engine code, which uses <wingdi.h>.
#pragma once

#include <windows.h>

#include <cstdint>

namespace caldre::gdi {

// The design units per em of the face the context's font was realised
// with (a font of height -FontEmSquare has one logical unit per design
// unit); 0 for no device context.
UINT FontEmSquare(HDC hdc);

// A new font of the same logical font drawn with face number `face` of its
// realisation: 0 its own face, n its n-th fallback (as TextShape numbers
// them, gdi/shaping.h). Free it with DeleteObject. Null for a value that is
// no font (ERROR_INVALID_HANDLE) or no such face (ERROR_INVALID_PARAMETER).
HFONT FontFaceCreate(HFONT font, uint32_t face);

// A new font of the same face and style at another height (width 0), as
// CreateFontW would make it for that face: a fallback's font stays on its
// fallback face. Null for a value that is no font (ERROR_INVALID_HANDLE) or
// a height out of range (ERROR_INVALID_PARAMETER).
HFONT FontHeightCreate(HGDIOBJ font, LONG height);

// The stock font's handle (what a context starts with).
HGDIOBJ FontStockHandle();

}  // namespace caldre::gdi
