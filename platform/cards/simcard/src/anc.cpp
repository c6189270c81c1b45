// ST 291 packets, captions and ancillary timecode.
#include "simcard/anc.h"

#include <algorithm>

#include "simcard/timecode.h"

namespace simcard {

uint16_t AncWord(uint8_t v) {
  int ones = __builtin_popcount(v);
  uint16_t p = (ones & 1) ? 0x100 : 0;
  return static_cast<uint16_t>(v | p | (p ? 0 : 0x200));
}

std::vector<uint16_t> AncWords(const AncPacket& p) {
  std::vector<uint16_t> w;
  const size_t dc = std::min<size_t>(p.data.size(), 255);
  w.reserve(dc + 7);
  w.push_back(0x000);
  w.push_back(0x3FF);
  w.push_back(0x3FF);
  w.push_back(AncWord(p.did));
  w.push_back(AncWord(p.sdid));
  w.push_back(AncWord(static_cast<uint8_t>(dc)));
  for (size_t i = 0; i < dc; ++i) w.push_back(AncWord(p.data[i]));
  unsigned sum = 0;
  for (size_t i = 3; i < w.size(); ++i) sum += w[i] & 0x1FF;
  sum &= 0x1FF;
  w.push_back(static_cast<uint16_t>(sum | ((sum & 0x100) ? 0 : 0x200)));
  return w;
}

bool AncParse(const uint16_t* words, size_t count, AncPacket* out, size_t* used) {
  if (count < 7 || words[0] != 0x000 || words[1] != 0x3FF || words[2] != 0x3FF) return false;
  size_t dc = words[5] & 0xFF;
  if (count < dc + 7) return false;
  out->did = static_cast<uint8_t>(words[3]);
  out->sdid = static_cast<uint8_t>(words[4]);
  out->data.resize(dc);
  unsigned sum = 0;
  bool parity = true;
  for (size_t i = 3; i < 6 + dc; ++i) {
    sum += words[i] & 0x1FF;
    if (words[i] != AncWord(static_cast<uint8_t>(words[i]))) parity = false;
  }
  for (size_t i = 0; i < dc; ++i) out->data[i] = static_cast<uint8_t>(words[6 + i]);
  sum &= 0x1FF;
  uint16_t cs = static_cast<uint16_t>(sum | ((sum & 0x100) ? 0 : 0x200));
  out->checksumOk = parity && words[6 + dc] == cs;
  if (used) *used = dc + 7;
  return true;
}

AncPacket Cea608Packet(int line, int field, uint8_t b1, uint8_t b2) {
  AncPacket p;
  p.line = line;
  p.did = 0x61;
  p.sdid = 0x02;
  p.data = {static_cast<uint8_t>(field == 1 ? 0x80 : 0x00), b1, b2};
  return p;
}

void CdpRate(int videoFormat, int* rateCode, int* ccCount) {
  // By the engine's format numbers (raster.h), as the playout's table has them.
  switch (videoFormat & 0xFF) {
    case 2: case 9: case 40: *rateCode = 1, *ccCount = 25; return;   // NTSC_2398, HD1080_2398p, 2K_2398p
    case 10: case 41: *rateCode = 2, *ccCount = 25; return;          // HD1080_24p, 2K_24p
    case 1: case 3: case 12: case 15: *rateCode = 4, *ccCount = 20; return;  // NTSC, NTSC_16x9, HD1080_2997p, HD1080_5994i
    case 13: case 16: *rateCode = 5, *ccCount = 20; return;          // HD1080_30p, HD1080_60i
    case 6: case 17: *rateCode = 6, *ccCount = 12; return;           // HD720_50p, HD1080_50p
    case 7: case 18: *rateCode = 7, *ccCount = 10; return;           // HD720_5994p, HD1080_5994p
    case 8: case 19: *rateCode = 8, *ccCount = 10; return;           // HD720_60p, HD1080_60p
    default: break;
  }
  // Custom (0), the high 1080 rates and 2K DCI (20-39), 4K (43 on).
  int f = videoFormat & 0xFF;
  if (f == 0 || (f >= 20 && f <= 39) || f >= 43) {
    *rateCode = 15, *ccCount = 2;
    return;
  }
  *rateCode = 3, *ccCount = 24;
}

std::vector<uint8_t> CdpBuild(uint8_t f1b1, uint8_t f1b2, uint8_t f2b1, uint8_t f2b2, int videoFormat,
                              uint16_t sequence, const Timecode* tc) {
  int rate = 0, cc = 0;
  CdpRate(videoFormat, &rate, &cc);
  const int length = 13 + 3 * cc + (tc ? 5 : 0);
  std::vector<uint8_t> p;
  p.reserve(static_cast<size_t>(length));
  p.push_back(0x96);
  p.push_back(0x69);
  p.push_back(static_cast<uint8_t>(length));
  p.push_back(static_cast<uint8_t>(rate << 4 | 0x0F));
  p.push_back(tc ? 0xC1 : 0x41);
  p.push_back(static_cast<uint8_t>(sequence >> 8));
  p.push_back(static_cast<uint8_t>(sequence));
  if (tc) {
    auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
    p.push_back(0x71);
    p.push_back(static_cast<uint8_t>(0xC0 | bcd(tc->hours)));
    p.push_back(static_cast<uint8_t>(0x80 | bcd(tc->minutes)));
    p.push_back(static_cast<uint8_t>(((tc->flags & kTimecodeSecondOfPair) ? 0x80 : 0) | bcd(tc->seconds)));
    p.push_back(static_cast<uint8_t>(((tc->flags & kTimecodeDropFrame) ? 0x80 : 0) | bcd(tc->frames)));
  }
  p.push_back(0x72);
  p.push_back(static_cast<uint8_t>(0xE0 | cc));
  for (int i = 0; i < cc; ++i) {
    if (i == 0) {
      p.insert(p.end(), {0xFC, f1b1, f1b2});
    } else if (i == 1 && rate <= 5) {
      p.insert(p.end(), {0xFD, f2b1, f2b2});
    } else {
      p.insert(p.end(), {0xFA, 0x00, 0x00});
    }
  }
  p.push_back(0x74);
  p.push_back(static_cast<uint8_t>(sequence >> 8));
  p.push_back(static_cast<uint8_t>(sequence));
  unsigned sum = 0;
  for (uint8_t b : p) sum += b;
  p.push_back(static_cast<uint8_t>(-static_cast<int>(sum & 0xFF)));
  return p;
}

bool CdpPairs(const uint8_t* cdp, size_t bytes, uint8_t pairs[4]) {
  pairs[0] = pairs[1] = pairs[2] = pairs[3] = 0x80;
  if (bytes < 11 || cdp[0] != 0x96 || cdp[1] != 0x69) return false;
  const size_t length = cdp[2];
  if (length > bytes || length < 11) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += cdp[i];
  if ((sum & 0xFF) != 0) return false;
  size_t at = 7;
  const uint8_t flags = cdp[4];
  if ((flags & 0x80) && at < length && cdp[at] == 0x71) at += 5;
  if (!(flags & 0x40) || at + 2 > length || cdp[at] != 0x72) return false;
  const size_t count = cdp[at + 1] & 0x1F;
  at += 2;
  if (at + 3 * count > length) return false;
  bool f1 = false, f2 = false;
  for (size_t i = 0; i < count; ++i, at += 3) {
    const uint8_t marker = cdp[at];
    if (!(marker & 0x04)) continue;
    if ((marker & 3) == 0 && !f1) {
      pairs[0] = cdp[at + 1], pairs[1] = cdp[at + 2], f1 = true;
    } else if ((marker & 3) == 1 && !f2) {
      pairs[2] = cdp[at + 1], pairs[3] = cdp[at + 2], f2 = true;
    }
  }
  return true;
}

AncPacket AtcPacket(int line, const Timecode& tc, int kind) {
  AncPacket p;
  p.line = line;
  p.did = 0x60;
  p.sdid = 0x60;
  const uint64_t w = TimecodeToSt12Word(tc);
  const unsigned dbb = static_cast<unsigned>(kind) & 0xFF;
  for (int k = 0; k < 16; ++k) {
    uint8_t nib = static_cast<uint8_t>((w >> (4 * k)) & 0xF);
    uint8_t bit = k < 8 ? ((dbb >> k) & 1) : 0;
    p.data.push_back(static_cast<uint8_t>(nib << 4 | bit << 3));
  }
  return p;
}

bool AtcRead(const AncPacket& p, Timecode* tc, int* kind) {
  if (p.did != 0x60 || p.sdid != 0x60 || p.data.size() != 16) return false;
  uint64_t w = 0;
  int dbb = 0;
  for (int k = 0; k < 16; ++k) {
    w |= static_cast<uint64_t>(p.data[static_cast<size_t>(k)] >> 4) << (4 * k);
    if (k < 8) dbb |= ((p.data[static_cast<size_t>(k)] >> 3) & 1) << k;
  }
  *tc = TimecodeFromSt12Word(w);
  if (kind) *kind = dbb;
  return true;
}

}  // namespace simcard
