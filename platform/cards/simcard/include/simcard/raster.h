// The video standards a simulated card can carry: picture size, frame rate,
// field order. Each row carries the engine's format number (the value of the
// type library's eKVideoFormat enumerator of its name), so that rigs and
// facades speak the engine's formats; the card core keeps its own copy of
// the few numbers it needs (it sits below the type library and the
// framework, and must not borrow the engine's table, which it is meant to
// check). A test holds every row against the type library.
#pragma once

#include <cstdint>
#include <string_view>

namespace simcard {

struct Raster {
  int format;        // the engine's format number
  const char* name;  // the enumerator's name without "eKVF_", e.g. "HD1080_50i"
  int width;
  int height;
  int rateNum;  // frames per second = rateNum / rateDen
  int rateDen;
  int fieldOrder;  // 0 progressive, 1 field 1 first, 2 field 2 first
  bool sd;         // standard definition (525 or 625 lines)

  double Rate() const { return static_cast<double>(rateNum) / rateDen; }
  bool Interlaced() const { return fieldOrder != 0; }
  // One frame in nanoseconds, exactly: 1e9 * rateDen / rateNum.
  int64_t FrameNs(int64_t frames) const;
};

// The row of a format (its low 8 bits and the 3D flags ignored); null for
// formats the cards do not carry.
const Raster* RasterFind(int format);
// By name: "HD1080_50i" or "eKVF_HD1080_50i" (exact case).
const Raster* RasterFind(std::string_view name);

// Every row, in format order.
int RasterCount();
const Raster& RasterAt(int index);

}  // namespace simcard
