// Small members of the media classes that are plain functions of their
// data: rectangle and vector tests, audio sample sizes and interleaving,
// frame-time shifts and grid snapping of the rate converter, the v210
// packing step and the alpha scan. Allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "typelib/types.h"

// A rectangle whose corners may be given in either order.
struct FloatRect {
  float left = 0, top = 0, right = 0, bottom = 0;

  double Height() const { return static_cast<double>(bottom) - top; }
  // Moves the rectangle vertically so that its bottom is `y`, keeping its
  // height.
  FloatRect& SetBottom(double y) {
    const double h = Height();
    bottom = static_cast<float>(y);
    top = static_cast<float>(bottom - h);
    return *this;
  }
  // All four values are 0 (a NaN makes it false).
  bool IsZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  // Whether (x, y) lies inside (bounds included); the position relative to
  // the rectangle (0..1) when asked.
  bool PointIn(double x, double y, double* relativeX = nullptr, double* relativeY = nullptr) const;
};

// Moves the rectangle horizontally so that its right edge is x, keeping its
// width (in double); returns it.
inline FloatRect& RectRightMoveTo(FloatRect& rect, double x) {
  const double w = static_cast<double>(rect.right) - rect.left;
  rect.right = static_cast<float>(x);
  rect.left = static_cast<float>(rect.right - w);
  return rect;
}

// An entry of the sorted key-to-name tables that name media types and
// classes: a pointer to a 16-byte key (a GUID) and its name.
struct KeyNameEntry {
  const GUID* key;
  const OLECHAR* name;
};
// The tables' order: the 16 key bytes compared as unsigned bytes, the first
// difference deciding (negative, 0 or positive).
int KeyTableCompare(const KeyNameEntry* a, const KeyNameEntry* b);
// Makes an object name usable as a registry key name in place: each of
// \ / ? * | < > " ' : becomes '_'. Null stays null; returns the text.
OLECHAR* KeyNameSanitize(OLECHAR* text);

struct Vec3 {
  float x = 0, y = 0, z = 0;
};
inline bool Vec3IsOne(const Vec3& v) { return v.x == 1 && v.y == 1 && v.z == 1; }
inline bool Vec3IsZero(const Vec3& v) { return v.x == 0 && v.y == 0 && v.z == 0; }
inline Vec3 Vec3Diff(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
// Any component non-zero (a NaN counts as non-zero).
inline bool Vec3IsNonZero(const Vec3& v) { return !(v.x == 0) || !(v.y == 0) || !(v.z == 0); }
inline Vec3 Vec3Add(const Vec3& a, const Vec3& b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 Vec3Scale(const Vec3& v, float k) { return Vec3{v.x * k, v.y * k, v.z * k}; }
// Component by component, in place; returns the vector.
inline Vec3& Vec3Multiply(Vec3& v, const Vec3& by) {
  v.x *= by.x;
  v.y *= by.y;
  v.z *= by.z;
  return v;
}
// A position placed by an anchor code of two bits per axis (x bits 0-1, y
// 2-3, z 4-5) against an extent: x and z 1 give position - extent/2, 2
// extent/2 - position; y the other way round (1: extent/2 - position, 2:
// position - extent/2); other values keep the position. In double, stored
// as float.
inline Vec3 AnchorOffset(uint32_t anchor, const Vec3& position, const Vec3& extent) {
  auto axis = [](uint32_t code, float p, float e, bool flipped) {
    const double a = p, h = e / 2.0;
    if (code == 1) return static_cast<float>(flipped ? h - a : a - h);
    if (code == 2) return static_cast<float>(flipped ? a - h : h - a);
    return p;
  };
  return Vec3{axis(anchor & 3, position.x, extent.x, false), axis((anchor >> 2) & 3, position.y, extent.y, true),
              axis((anchor >> 4) & 3, position.z, extent.z, false)};
}

// Bytes of one sample: (|bits| + 7) / 8 (16: 2, 20 and 24: 3, 32 and -32:
// 4); with `padded`, 17- to 24-bit samples count 4 bytes (the container the
// channel buffers hold them in).
inline int AudioBytesPerSample(int bits, bool padded = false) {
  const int a = bits < 0 ? -bits : bits;
  return padded && a > 16 && a <= 24 ? 4 : (a + 7) / 8;
}
inline int SampleBytesGet(int bits, bool padded) { return AudioBytesPerSample(bits, padded); }
// The bytes that hold `bits` bits, whatever the sign (a negative count marks
// float samples): the unpadded sample size under the name the audio
// arithmetic uses.
inline uint32_t BitsToBytes(int32_t bits) { return static_cast<uint32_t>(AudioBytesPerSample(bits)); }

// Remaps whole frames (records) of `bytesPerFrame` bytes by nearest
// position: m < n keeps frame floor(i n / m) as frame i; m >= n places frame
// j at floor(m j / n) with zero frames up to the next one. Source and
// destination may be the same block (the audio converter stretches in
// place); counts and sizes below 1 do nothing.
void AudioFramesStretch(const void* source, int64_t n, void* destination, int64_t m, int bytesPerFrame);

// Interleaves planar channels (one buffer each) of `samples` samples of
// `bytesPerSample` bytes: sample i of channel j goes to position j + n * i.
// Widths 1, 2, 3 and 4 are copied byte for byte; other widths do nothing
// (false).
bool AudioInterleave(int bytesPerSample, int channels, const BYTE* const* planes, size_t samples, BYTE* out);
// Interleaves planar channels by the stream sample size of `bitsPerSample`
// ((|bits| + 7) / 8): 2 bytes: 16-bit samples copied; 4 bytes: 32-bit
// samples copied; 3 bytes: the planes hold 32-bit floats, written as packed
// 24-bit samples scaled by 2^23 (rounded to nearest, clipped to the 24-bit
// range; NaN gives 0). Sample i of channel j goes to position j + n * i.
// Any other size writes nothing (false).
bool AudioChannelsJoin(int bitsPerSample, int channels, const void* const* planes, size_t samples, BYTE* out);

// The address of channel i of a planar block: base + i * stride; null for a
// channel outside 0..count-1.
inline BYTE* AudioChannelPointer(BYTE* base, size_t stride, int channel, int count) {
  return channel >= 0 && channel < count ? base + static_cast<size_t>(channel) * stride : nullptr;
}

// Moves a frame time by n times its own duration.
void TimeShiftByPeriods(K_TIME& time, LONGLONG n);
// Snaps a frame time onto the grid of `period` from `base`: index =
// integer part of (start - base) / period + 0.333; start = round(index *
// period) + base, end = round((index + 1) * period) + base (rounded half
// away from zero).
void TimeSnapToGrid(K_TIME& time, double period, LONGLONG base);

// Packs one group of 12 bytes into four 32-bit v210 words (each byte a
// 10-bit value, byte << 2, at bits 0, 10 and 20); advances both cursors.
void PackV210Step(const BYTE*& source, uint32_t*& target);
// The same step under the name of the UYVY to v210 packer (U0 Y0 V0, Y1 U1
// Y2, V1 Y3 U2, Y4 V2 Y5 into the four words).
inline void V210PackUyvyGroup(const BYTE*& source, uint32_t*& target) { PackV210Step(source, target); }

// Scans 32-bit pixels row by row, keeping the smallest and largest value
// seen so far (from 0xFFFFFFFF and 0): true as soon as the smallest has an
// alpha byte below `threshold` while the largest exceeds 0xFFFFFF (the
// picture mixes transparent and opaque pixels); otherwise false with the
// overall smallest and largest passed out.
bool AlphaScan(const BYTE* rows, ptrdiff_t stride, int width, int height, uint32_t threshold,
               uint32_t* minOut = nullptr, uint32_t* maxOut = nullptr);
