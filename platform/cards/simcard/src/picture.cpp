// Barcode band and deterministic picture.
#include "simcard/picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simcard {

namespace {

constexpr int kShifts = 64;
constexpr int kCells = 64;
constexpr uint16_t kBit0 = 160, kBit1 = 816, kThreshold = 488;

uint16_t Crc16(const uint8_t* data, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

uint64_t BandPayload(uint32_t frame, int source, int parity, int link) {
  uint64_t v = frame | static_cast<uint64_t>(source & 0xFF) << 32 | static_cast<uint64_t>(parity & 1) << 40 |
               static_cast<uint64_t>(link & 1) << 41;
  uint8_t bytes[6];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return v | static_cast<uint64_t>(Crc16(bytes, 6)) << 48;
}

int CellWidth(int width) { return std::max(2, (width / kCells) & ~1); }

// Inside the RGB gamut of both matrices, so that a trip through BGRA comes
// back within a code value or two.
uint16_t TextureY(int x) { return static_cast<uint16_t>(240 + (x * 37 + (x / 64) * 101) % 521); }
uint16_t TextureCb(int i) { return static_cast<uint16_t>(416 + (i * 53) % 193); }
uint16_t TextureCr(int i) { return static_cast<uint16_t>(416 + (i * 29 + 300) % 193); }

bool BandRow(int row) { return row >= kBandTop && row < kBandTop + kBandRows; }

}  // namespace

bool RowMarked(int row) { return BandRow(row) || (row >= 20 && (row - 20) % 32 == 0); }

namespace {
const uint8_t kPoisonBytes[4] = {0xEF, 0xBE, 0xAD, 0xDE};  // kPoisonWord, little-endian
}

bool LooksPoisoned(const uint8_t* p, size_t bytes) {
  if (bytes < 8) return false;
  for (size_t i = 0; i < 16 && i < bytes; ++i)
    if (p[i] != kPoisonBytes[reinterpret_cast<uintptr_t>(p + i) & 3]) return false;
  return true;
}

void FillPoison(uint8_t* p, size_t bytes) {
  // The pattern follows the address, so any aligned window reads the word.
  for (size_t i = 0; i < bytes; ++i) p[i] = kPoisonBytes[reinterpret_cast<uintptr_t>(p + i) & 3];
}

PictureGenerator::PictureGenerator(const Layout& layout, int source, int link)
    : layout_(layout), source_(source), link_(link) {
  const int length = (layout.width + kPixelGroup - 1) / kPixelGroup * kPixelGroup + kShifts * kPixelGroup;
  textureLayout_ = Layout{};
  textureLayout_.packing = layout.packing;
  textureLayout_.width = length;
  textureLayout_.height = 1;
  textureLayout_.bt601 = layout.bt601;
  texture_.assign(textureLayout_.Bytes() + 64, 0);
  textureRow_ = RowAt(textureLayout_, texture_.data(), 0);
  std::vector<uint16_t> y(static_cast<size_t>(length)), cb(static_cast<size_t>(length / 2)), cr(static_cast<size_t>(length / 2));
  for (int x = 0; x < length; ++x) y[static_cast<size_t>(x)] = TextureY(x);
  for (int i = 0; i < length / 2; ++i) {
    cb[static_cast<size_t>(i)] = TextureCb(i);
    cr[static_cast<size_t>(i)] = TextureCr(i);
  }
  PackRow(textureLayout_, CanonRow{y.data(), cb.data(), cr.data()}, length, textureRow_);
}

int PictureGenerator::Shift(int64_t number, int row) const {
  int64_t s = (number * 5 + row * 3 + source_ * 11 + link_ * 17) % kShifts;
  return static_cast<int>(s < 0 ? s + kShifts : s);
}

void PictureGenerator::ExpectedRow(int64_t number, int row, const uint8_t* seg[3]) const {
  int shift = Shift(number, row);
  if (layout_.packing == Packing::I420 || layout_.packing == Packing::YV12) {
    int chromaShift = Shift(number, row & ~1);
    seg[0] = textureRow_.seg[0] + shift * GroupBytes(layout_.packing, 0);
    seg[1] = textureRow_.seg[1] + chromaShift * GroupBytes(layout_.packing, 1);
    seg[2] = textureRow_.seg[2] + chromaShift * GroupBytes(layout_.packing, 2);
    return;
  }
  for (int s = 0; s < textureRow_.count; ++s) seg[s] = textureRow_.seg[s] + shift * GroupBytes(layout_.packing, s);
}

void PictureGenerator::WriteBandRow(uint8_t* buffer, int64_t number, int row) const {
  const int w = layout_.width;
  const int padded = (w + kPixelGroup - 1) / kPixelGroup * kPixelGroup;
  std::vector<uint16_t> y(static_cast<size_t>(padded), 64), cb(static_cast<size_t>(padded / 2), 512),
      cr(static_cast<size_t>(padded / 2), 512);
  uint64_t payload = BandPayload(static_cast<uint32_t>(number), source_, row & 1, link_);
  const int cw = CellWidth(w);
  for (int c = 0; c < kCells; ++c) {
    uint16_t v = (payload >> c) & 1 ? kBit1 : kBit0;
    for (int x = c * cw; x < (c + 1) * cw && x < w; ++x) y[static_cast<size_t>(x)] = v;
  }
  RowRef dst = RowAt(layout_, buffer, row);
  PackRow(layout_, CanonRow{y.data(), cb.data(), cr.data()}, layout_.packing == Packing::V210 ? padded : w, dst);
}

void PictureGenerator::WriteRow(uint8_t* buffer, int64_t number, int row) const {
  if (BandRow(row)) {
    WriteBandRow(buffer, number, row);
    return;
  }
  RowRef dst = RowAt(layout_, buffer, row);
  const uint8_t* src[3];
  ExpectedRow(number, row, src);
  std::memcpy(dst.seg[0], src[0], static_cast<size_t>(dst.bytes[0]));
  if (dst.count == 3 && !dst.chromaShared) {
    std::memcpy(dst.seg[1], src[1], static_cast<size_t>(dst.bytes[1]));
    std::memcpy(dst.seg[2], src[2], static_cast<size_t>(dst.bytes[2]));
  }
}

void PictureGenerator::Write(uint8_t* buffer, int64_t number, Depth depth) const {
  for (int r = 0; r < layout_.height; ++r)
    if (depth == Depth::Full || RowMarked(r)) WriteRow(buffer, number, r);
}

BandCode BandRead(const Layout& l, const uint8_t* buffer, int row) {
  BandCode code;
  RowRef ref = RowAt(l, const_cast<uint8_t*>(buffer), row);
  const int cw = CellWidth(l.width);
  if (cw * kCells > l.width + cw) return code;
  uint64_t v = 0;
  for (int c = 0; c < kCells; ++c) {
    int x = std::min(c * cw + cw / 2, l.width - 1);
    if (LumaAt(l, ref, x) >= kThreshold) v |= 1ull << c;
  }
  uint8_t bytes[6];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  if (Crc16(bytes, 6) != static_cast<uint16_t>(v >> 48)) return code;
  code.valid = true;
  code.frame = static_cast<uint32_t>(v);
  code.source = static_cast<int>((v >> 32) & 0xFF);
  code.parity = static_cast<int>((v >> 40) & 1);
  code.link = static_cast<int>((v >> 41) & 1);
  return code;
}

namespace {

bool RowsMatch(const Layout& l, const RowRef& actual, const uint8_t* const expected[3], int tolerance) {
  bool same = std::memcmp(actual.seg[0], expected[0], static_cast<size_t>(actual.bytes[0])) == 0;
  if (same && actual.count == 3 && !actual.chromaShared)
    same = std::memcmp(actual.seg[1], expected[1], static_cast<size_t>(actual.bytes[1])) == 0 &&
           std::memcmp(actual.seg[2], expected[2], static_cast<size_t>(actual.bytes[2])) == 0;
  if (same || tolerance <= 0) return same;
  // Compare sample by sample within the tolerance (in 8-bit steps).
  const int w = l.width;
  const int padded = (w + kPixelGroup - 1) / kPixelGroup * kPixelGroup;
  std::vector<uint16_t> a(static_cast<size_t>(padded) * 2), e(static_cast<size_t>(padded) * 2);
  RowRef exp = actual;
  for (int s = 0; s < exp.count; ++s) exp.seg[s] = const_cast<uint8_t*>(expected[s]);
  UnpackRow(l, actual, w, a.data(), a.data() + padded, a.data() + padded + padded / 2);
  UnpackRow(l, exp, w, e.data(), e.data() + padded, e.data() + padded + padded / 2);
  const int tol10 = tolerance * 4;
  for (int x = 0; x < w; ++x)
    if (std::abs(a[static_cast<size_t>(x)] - e[static_cast<size_t>(x)]) > tol10) return false;
  if (actual.chromaShared) return true;
  for (int i = 0; i < w / 2; ++i) {
    size_t k = static_cast<size_t>(padded + i), k2 = static_cast<size_t>(padded + padded / 2 + i);
    if (std::abs(a[k] - e[k]) > tol10 || std::abs(a[k2] - e[k2]) > tol10) return false;
  }
  return true;
}

}  // namespace

PictureCheck CheckPicture(const PictureGenerator& gen, const uint8_t* buffer, const CheckOptions& options) {
  PictureCheck result;
  const Layout& l = gen.layout();
  BandCode first;
  int64_t frames[2] = {-1, -1};
  for (int r = kBandTop; r < kBandTop + kBandRows; ++r) {
    BandCode c = BandRead(l, buffer, r);
    if (!c.valid) continue;
    if (c.parity != (r & 1)) result.fieldSwap = true;
    if (frames[r & 1] < 0) frames[r & 1] = c.frame;
    if (!first.valid) first = c;
  }
  if (!first.valid) {
    RowRef band = RowAt(l, const_cast<uint8_t*>(buffer), kBandTop);
    result.status = LooksPoisoned(band.seg[0], static_cast<size_t>(band.bytes[0])) ? PictureCheck::Poisoned
                                                                                   : PictureCheck::NoBand;
    return result;
  }
  result.frame = first.frame;
  result.source = first.source;
  if (frames[0] >= 0 && frames[1] >= 0 && frames[0] != frames[1]) result.mixedFields = true;
  bool poisoned = false;
  for (int r = 0; r < l.height; ++r) {
    if (r < options.skipRowsTop || (r >= kBandTop && r < kBandTop + kBandRows)) continue;
    if (options.depth == Depth::Marks && !RowMarked(r)) continue;
    RowRef actual = RowAt(l, const_cast<uint8_t*>(buffer), r);
    // A row is checked against the frame of its own field's band.
    int64_t n = frames[r & 1] >= 0 ? frames[r & 1] : result.frame;
    const uint8_t* expected[3];
    gen.ExpectedRow(n, r, expected);
    if (!RowsMatch(l, actual, expected, options.tolerance)) {
      if (LooksPoisoned(actual.seg[0], static_cast<size_t>(actual.bytes[0]))) poisoned = true;
      if (result.firstBadRow < 0) result.firstBadRow = r;
      ++result.badRows;
    }
  }
  if (poisoned)
    result.status = PictureCheck::Poisoned;
  else if (result.badRows > 0 || result.fieldSwap || result.mixedFields || first.source != (gen.source() & 0xFF))
    result.status = PictureCheck::Corrupted;
  else
    result.status = PictureCheck::Ok;
  return result;
}

}  // namespace simcard
