// The GDI objects behind handles: one numbering for every kind (a value
// names one object of one kind, never reused), and the per-kind parts of
// the functions that take any object.
#pragma once

#include <windows.h>

#include <cstdint>

namespace caldre::gdi {

// The next handle value of any GDI object (bitmaps, fonts).
uintptr_t ObjectHandleNext();

// Bitmaps (bitmap.cpp): false when h is no bitmap.
bool BitmapDelete(HGDIOBJ h);
// The GetObjectW answer for a bitmap in *result; false when h is no bitmap.
bool BitmapObjectGet(HGDIOBJ h, int c, void* pv, int* result);

// Fonts (font.cpp): the same for fonts.
bool FontDelete(HGDIOBJ h);
bool FontObjectGet(HGDIOBJ h, int c, void* pv, int* result);
bool FontIsFont(HGDIOBJ h);

}  // namespace caldre::gdi
