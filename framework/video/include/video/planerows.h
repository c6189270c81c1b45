// Rows from the planes decoders give (separate Y, Cb, Cr planes of 8 bits,
// or of 9 to 16 bits in 16-bit words) into the packed and semi-planar
// formats the engine carries: NV12's chroma row, UYVY and v210. Counts are
// in pixels; an odd width pairs the last pixel with itself. Deep samples
// are `bits` wide (9..16) in the low bits of their words.
#pragma once

#include <cstdint>

namespace video {

// NV12 chroma: Cb Cr pairs from two chroma rows of `pairs` samples.
void RowInterleaveUV(uint8_t* dst, const uint8_t* u, const uint8_t* v, int pairs);
// 8-bit planar 4:2:2 (chroma rows of (width + 1) / 2 samples) -> UYVY.
void RowPlanarToUyvy(uint8_t* dst, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width);
// Deep planar 4:2:2 -> UYVY (each sample's top 8 bits, rounded).
void RowPlanar16ToUyvy(uint8_t* dst, const uint16_t* y, const uint16_t* u, const uint16_t* v, int width, int bits);
// Deep planar 4:2:2 -> v210 (each sample's top 10 bits, rounded; 8 bits
// would be shifted up). A last partial group repeats the last pair.
void RowPlanar16ToV210(uint8_t* dst, const uint16_t* y, const uint16_t* u, const uint16_t* v, int width, int bits);
// Table look-ups of a row (range changes): 8-bit and 16-bit samples.
void RowLut8(uint8_t* dst, const uint8_t* src, int count, const uint8_t* lut);
void RowLut16(uint16_t* dst, const uint16_t* src, int count, const uint16_t* lut, int bits);
// Full-range (0..max) samples to studio range (16..235 luma, 16..240
// chroma at 8 bits; the same ranges shifted up at `bits`) as tables of
// 1 << bits entries.
void StudioRangeTables(int bits, uint16_t* luma, uint16_t* chroma);

}  // namespace video
