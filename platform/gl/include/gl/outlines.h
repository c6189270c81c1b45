// Outline glyphs by glyph index: what the renderer's fonts build from the
// glyphs that shaping (gdi/shaping.h) chose, beside wglUseFontOutlinesW's
// character codes.
#pragma once

#include <windows.h>
#include <wingdi.h>

namespace caldre::gl {

// As wglUseFontOutlinesW, for the glyph indexes glyphs[0 .. count - 1] of
// the face of the font selected into hdc (list listBase + i holds glyph i).
// FALSE also for a glyph index beyond the face.
BOOL UseFontOutlineGlyphs(HDC hdc, const UINT* glyphs, DWORD count, DWORD listBase, FLOAT deviation, FLOAT extrusion,
                          int format, LPGLYPHMETRICSFLOAT lpgmf);

}  // namespace caldre::gl
