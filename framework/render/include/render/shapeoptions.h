// Small helpers of the scene's shape drawing: the option text of a shape
// ("rrect", "ogen", "hgen", "trect", "box" followed by dash switches) and
// the averaging of packed colours of the four-corner gradients.
#pragma once

#include <windows.h>

#include <cstdint>

#include "runtime/mediahelpers.h"

// Reads dash switches: "-i" / "-o" set the inner/outer flag (0 / 1); "-r"
// or "-h" followed by a number character set the radius, "-v" the v value,
// "-b" the border value (the decimal integer there, saturated to 32 bits);
// any other switch names sides until the next dash: '0' or 'l' left (1),
// '1' or 't' top (2), '2' or 'r' right (4), '3' or 'b' bottom (8). Letters
// in any case. Each out value given starts at -1. Returns the side mask.
// So "-r" alone is the right side and "-r12" a radius of 12.
uint32_t ShapeOptionsParse(const OLECHAR* text, int32_t* border, int32_t* radius, int32_t* v, int32_t* outer);

// The colour whose four bytes are the means of the two colours' bytes,
// halves rounded up.
uint32_t ColorAverage(uint32_t a, uint32_t b);

// x, y and z all take the value.
inline void Float3Set(Vec3& vector, float value) { vector.x = vector.y = vector.z = value; }
