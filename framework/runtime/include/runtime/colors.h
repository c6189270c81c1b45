// Colour names and parsing. Colour values are 0xAABBGGRR: red in the lowest
// byte, then green, blue, and alpha in the top byte.
#pragma once

#include <cstdint>

#include <windows.h>

// The colour of a text: a name ("Red", any case), "Default" or "Transparent",
// "#RGB", "#RRGGBB", "RRGGBB" (upper-case digits), "0x..." or a decimal
// number, each optionally followed by an alpha in parentheses ("Red(128)").
// Texts it cannot read give `defaultColor`.
uint32_t ColorFromString(const OLECHAR* text, uint32_t defaultColor);

// The name of a colour (the low 24 bits, 0xBBGGRR; alpha ignored), or null.
const OLECHAR* ColorName(uint32_t color);
inline const OLECHAR* ColorNameOf(uint32_t color) { return ColorName(color); }

// 0xRRGGBB from 0xRGB: each 4-bit digit doubled.
constexpr uint32_t ColorExpand12Bit(uint32_t v) {
  return (v & 0xF) * 0x11 + ((v >> 4) & 0xF) * 0x1100 + ((v >> 8) & 0xF) * 0x110000;
}

// Exchanges the lowest and the third byte (red and blue).
constexpr uint32_t ColorRgbSwap(uint32_t v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16); }
