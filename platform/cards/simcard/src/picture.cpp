// Barcode band and deterministic picture.
#include "simcard/picture.h"

#include <algorithm>
#include <array>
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

// Luma of band pixel x whose cell carries `bit`: black past the cells and
// the width.
uint16_t BandLuma(int x, int width, int cw, bool bit) {
  return x >= width || x >= kCells * cw ? 64 : bit ? kBit1 : kBit0;
}

}  // namespace

bool RowMarked(int row) { return BandRow(row) || (row >= 20 && (row - 20) % 32 == 0); }

namespace {

// The pattern from an address that is a multiple of 4, one block long and
// three bytes more, so that a block at any alignment is a window of it:
// filling is one memcpy per block and checking one memcmp (byte loops were
// most of a long run's time, more so in sanitizer builds).
constexpr size_t kPoisonBlock = 4096;  // a multiple of 4: each block starts at the same phase

const uint8_t* PoisonWindow(const uint8_t* at) {
  static const auto pattern = [] {
    std::array<uint8_t, kPoisonBlock + 4> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(kPoisonWord >> (8 * (i & 3)));
    return b;
  }();
  return pattern.data() + (reinterpret_cast<uintptr_t>(at) & 3);
}

}  // namespace

void FillPoison(uint8_t* p, size_t bytes) {
  const uint8_t* src = PoisonWindow(p);
  for (size_t done = 0; done < bytes; done += kPoisonBlock) std::memcpy(p + done, src, std::min(kPoisonBlock, bytes - done));
}

bool PoisonIntact(const uint8_t* p, size_t bytes) {
  const uint8_t* expected = PoisonWindow(p);
  for (size_t done = 0; done < bytes; done += kPoisonBlock)
    if (std::memcmp(p + done, expected, std::min(kPoisonBlock, bytes - done)) != 0) return false;
  return true;
}

bool LooksPoisoned(const uint8_t* p, size_t bytes) { return bytes >= 8 && PoisonIntact(p, std::min<size_t>(bytes, 16)); }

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
  textureSamples_[0].resize(static_cast<size_t>(length));
  textureSamples_[1].resize(static_cast<size_t>(length / 2));
  textureSamples_[2].resize(static_cast<size_t>(length / 2));
  UnpackRow(textureLayout_, textureRow_, length, textureSamples_[0].data(), textureSamples_[1].data(), textureSamples_[2].data());
  const int cw = CellWidth(layout.width);
  std::fill(cb.begin(), cb.end(), uint16_t{512});
  std::fill(cr.begin(), cr.end(), uint16_t{512});
  for (int bit = 0; bit < 2; ++bit) {
    for (int x = 0; x < length; ++x) y[static_cast<size_t>(x)] = BandLuma(x, layout.width, cw, bit);
    band_[bit].assign(texture_.size(), 0);
    bandRow_[bit] = RowAt(textureLayout_, band_[bit].data(), 0);
    PackRow(textureLayout_, CanonRow{y.data(), cb.data(), cr.data()}, length, bandRow_[bit]);
  }
}

int PictureGenerator::Shift(int64_t number, int row) const {
  int64_t s = (number * 5 + row * 3 + source_ * 11 + link_ * 17) % kShifts;
  return static_cast<int>(s < 0 ? s + kShifts : s);
}

void PictureGenerator::Shifts(int64_t number, int row, int* luma, int* chroma) const {
  *luma = Shift(number, row);
  *chroma = layout_.packing == Packing::I420 || layout_.packing == Packing::YV12 ? Shift(number, row & ~1) : *luma;
}

void PictureGenerator::ExpectedRow(int64_t number, int row, const uint8_t* seg[3]) const {
  int shift[2];
  Shifts(number, row, &shift[0], &shift[1]);
  for (int s = 0; s < textureRow_.count; ++s) seg[s] = textureRow_.seg[s] + shift[s > 0] * GroupBytes(layout_.packing, s);
}

void PictureGenerator::ExpectedSamples(int64_t number, int row, const uint16_t* samples[3]) const {
  int shift[2];
  Shifts(number, row, &shift[0], &shift[1]);
  samples[0] = textureSamples_[0].data() + shift[0] * kPixelGroup;
  samples[1] = textureSamples_[1].data() + shift[1] * (kPixelGroup / 2);
  samples[2] = textureSamples_[2].data() + shift[1] * (kPixelGroup / 2);
}

void PictureGenerator::WriteBandRow(uint8_t* buffer, int64_t number, int row) const {
  const int w = layout_.width;
  const uint64_t payload = BandPayload(static_cast<uint32_t>(number), source_, row & 1, link_);
  const int cw = CellWidth(w);
  auto luma = [&](int x) { return BandLuma(x, w, cw, x < kCells * cw && (payload >> (x / cw)) & 1); };
  // v210 rows end in a whole group (padded as the template is); the others
  // end at the width, so a last partial group is packed.
  const int whole = layout_.packing == Packing::V210 ? (w + kPixelGroup - 1) / kPixelGroup : w / kPixelGroup;
  const RowRef dst = RowAt(layout_, buffer, row);
  const int segments = dst.chromaShared ? 1 : dst.count;
  auto copyRun = [&](int bit, int from, int to) {
    for (int s = 0; s < segments; ++s) {
      const size_t gb = static_cast<size_t>(GroupBytes(layout_.packing, s));
      std::memcpy(dst.seg[s] + static_cast<size_t>(from) * gb, bandRow_[bit].seg[s] + static_cast<size_t>(from) * gb,
                  static_cast<size_t>(to - from) * gb);
    }
  };
  auto packGroup = [&](int g, int pixels) {
    uint16_t y[kPixelGroup], c[kPixelGroup / 2] = {512, 512, 512};
    for (int i = 0; i < kPixelGroup; ++i) y[i] = luma(g * kPixelGroup + i);
    RowRef at = dst;
    for (int s = 0; s < at.count; ++s) at.seg[s] += static_cast<size_t>(g) * static_cast<size_t>(GroupBytes(layout_.packing, s));
    PackRow(layout_, CanonRow{y, c, c}, pixels, at);
  };
  // Whether group g has the luma of template `bit` (a group past the cells
  // has both templates' luma).
  auto matches = [&](int g, int bit) {
    for (int i = 0; i < kPixelGroup; ++i) {
      const int x = g * kPixelGroup + i;
      if (luma(x) != BandLuma(x, w, cw, bit)) return false;
    }
    return true;
  };
  int runStart = 0, runBit = -1;
  for (int g = 0; g < whole; ++g) {
    const int bit = runBit >= 0 && matches(g, runBit) ? runBit : matches(g, 0) ? 0 : matches(g, 1) ? 1 : -1;
    if (bit >= 0 && bit == runBit) continue;
    if (runBit >= 0) copyRun(runBit, runStart, g);
    runBit = bit;
    runStart = g;
    if (bit < 0) packGroup(g, kPixelGroup);
  }
  if (runBit >= 0) copyRun(runBit, runStart, whole);
  if (whole * kPixelGroup < w) packGroup(whole, w - whole * kPixelGroup);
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

// `scratch` holds one unpacked row between calls.
bool RowsMatch(const PictureGenerator& gen, const RowRef& actual, int64_t number, int row, int tolerance,
               std::vector<uint16_t>& scratch) {
  const Layout& l = gen.layout();
  const uint8_t* expected[3];
  gen.ExpectedRow(number, row, expected);
  bool same = std::memcmp(actual.seg[0], expected[0], static_cast<size_t>(actual.bytes[0])) == 0;
  if (same && actual.count == 3 && !actual.chromaShared)
    same = std::memcmp(actual.seg[1], expected[1], static_cast<size_t>(actual.bytes[1])) == 0 &&
           std::memcmp(actual.seg[2], expected[2], static_cast<size_t>(actual.bytes[2])) == 0;
  if (same || tolerance <= 0) return same;
  // Compare sample by sample within the tolerance (in 8-bit steps).
  const int w = l.width;
  const size_t padded = static_cast<size_t>((w + kPixelGroup - 1) / kPixelGroup * kPixelGroup);
  scratch.resize(padded * 2);
  uint16_t* a[3] = {scratch.data(), scratch.data() + padded, scratch.data() + padded + padded / 2};
  UnpackRow(l, actual, w, a[0], a[1], a[2]);
  const uint16_t* e[3];
  gen.ExpectedSamples(number, row, e);
  const int tol10 = tolerance * 4;
  for (int x = 0; x < w; ++x)
    if (std::abs(a[0][x] - e[0][x]) > tol10) return false;
  if (actual.chromaShared) return true;
  for (int i = 0; i < w / 2; ++i)
    if (std::abs(a[1][i] - e[1][i]) > tol10 || std::abs(a[2][i] - e[2][i]) > tol10) return false;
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
  std::vector<uint16_t> scratch;
  for (int r = 0; r < l.height; ++r) {
    if (r < options.skipRowsTop || (r >= kBandTop && r < kBandTop + kBandRows)) continue;
    if (options.depth == Depth::Marks && !RowMarked(r)) continue;
    RowRef actual = RowAt(l, const_cast<uint8_t*>(buffer), r);
    // A row is checked against the frame of its own field's band.
    int64_t n = frames[r & 1] >= 0 ? frames[r & 1] : result.frame;
    if (!RowsMatch(gen, actual, n, r, options.tolerance, scratch)) {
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
