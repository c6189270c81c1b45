// Ancillary data of the Bluefish444 plug-in.
#include "bfanc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include <bluefish/bfc.h>
#include <devices/anc.h>
#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <runtime/mediaformat.h>
#include <win32/text.h>

namespace bf {

// --- words ------------------------------------------------------------------------

void AncParityChecksum(uint16_t* words, int dataCount) {
  if (!words || dataCount < 0) return;
  for (int i = 3; i < 6 + dataCount; ++i) words[i] = AncUserWord(static_cast<uint8_t>(words[i]));
  words[6 + dataCount] = AncChecksumWord(words + 3, static_cast<size_t>(3 + dataCount));
}

uint64_t LtcWordMake(const K_TIMECODE& tc, int rate, bool dropFrame, bool parity, bool flagBit) {
  auto units = [](int v) { return static_cast<uint64_t>(std::abs(v) % 10); };
  auto tens = [](int v, uint64_t mask) { return static_cast<uint64_t>(std::abs(v) / 10) & mask; };
  uint64_t w = units(tc.nFrames) | tens(tc.nFrames, 0x3) << 8;
  if (dropFrame) w |= 1ull << 10;
  w |= units(tc.nSeconds) << 16 | tens(tc.nSeconds, 0x7) << 24;
  w |= units(tc.nMinutes) << 32 | tens(tc.nMinutes, 0x7) << 40;
  w |= units(tc.nHours) << 48 | tens(tc.nHours, 0x3) << 56;
  const uint64_t polarity = 1ull << ((rate == 25 || rate == 50) ? 59 : 27);
  if (parity) {
    if ((__builtin_popcountll(w) & 1) == 0) w |= polarity;
  } else if (flagBit) {
    w |= polarity;
  }
  return w;
}

std::vector<uint8_t> BFCdpBuild(const uint8_t pairs[4], uint16_t counter, int videoFormat, const K_TIMECODE* tc) {
  int rate = 0, count = 0;
  CdpRateGet(videoFormat, &rate, &count);
  // The pairs as the caption data of a CDP: field 1, then field 2 at rates
  // that carry it (the fillers follow from the builder).
  uint8_t ccData[8] = {0xC2, 0xFF, 0xFC, pairs[0], pairs[1], 0xFD, pairs[2], pairs[3]};
  const size_t bytes = rate <= 5 ? 8 : 5;
  if (rate > 5) ccData[0] = 0xC1;
  return CdpBuild(ccData, bytes, counter, videoFormat, tc);
}

uint32_t CdpCaptionPairs(const uint8_t* section, size_t bytes) {
  if (!section || bytes < 2) return 0;
  const size_t count = section[1] & 0x1F;
  uint32_t low = 0, high = 0;
  bool haveLow = false, haveHigh = false;
  for (size_t i = 0; i < count && 2 + 3 * i + 3 <= bytes && !(haveLow && haveHigh); ++i) {
    const uint8_t* t = section + 2 + 3 * i;
    if (!(t[0] & 0x04)) continue;
    const uint32_t pair = static_cast<uint32_t>(t[1]) | static_cast<uint32_t>(t[2]) << 8;
    if ((t[0] & 3) == 0 && !haveLow) low = pair, haveLow = true;
    else if ((t[0] & 3) != 0 && !haveHigh) high = pair, haveHigh = true;
  }
  return low | high << 16;
}

// --- line 21 ------------------------------------------------------------------------

bool Line21Decoder(BFLine21State*, const uint8_t* line, int bytes, uint8_t* first, uint8_t* second) {
  *first = *second = 255;
  if (!line || bytes < 2) return false;
  const int pixels = bytes / 2;
  auto y = [&](int k) { return k >= 0 && k < pixels ? line[2 * k + 1] : 0; };
  auto high = [&](int k) { return y(k) >= 71; };
  int k = -1;
  for (int i = 10; i <= 29 && k < 0; ++i)
    if (!high(i) && high(i + 1)) k = i;
  if (k < 0) return false;
  for (int i = 0; i < 7; ++i)
    if (!high(k + 7 + 27 * i) || high(k + 20 + 27 * i)) return false;
  int s = k + 169;
  for (int j = 155; j <= 168; ++j)
    if (!high(k + j) && high(k + j + 1)) {
      s = k + j;
      break;
    }
  if (high(s + 28) || high(s + 55) || !high(s + 82)) return false;
  uint8_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) {
    if (y(s + 109 + 27 * i) > 71) a |= static_cast<uint8_t>(1 << i);
    if (y(s + 325 + 27 * i) > 71) b |= static_cast<uint8_t>(1 << i);
  }
  *first = a, *second = b;
  return true;
}

// --- capture ------------------------------------------------------------------------

bool BFFormatSd(const K_VID_PROPS& f) {
  const int h = std::abs(f.nHeight);
  if (f.nWidth == 720 && (h == 480 || h == 486 || h == 576)) return true;
  return (f.eVideoFormat & 0xFF) <= 95 && VideoFormatSizeClassGet(f.eVideoFormat) == 0;
}

bool BFFormatInterlaced(const K_VID_PROPS& f) {
  if (f.eInterlace == eKI_Field1First || f.eInterlace == eKI_Field2First) return true;
  if (f.eInterlace != eKI_Default) return false;
  const eKInterlace table = VideoFormatInterlaceGet(f.eVideoFormat);
  return table == eKI_Field1First || table == eKI_Field2First;
}

size_t BFVancUnpack(const uint32_t* vanc, size_t vancBytes, bool sd, uint8_t* out, size_t outBytes) {
  if (!vanc || !out) return 0;
  const size_t words = vancBytes / 4;
  size_t n = 0;
  if (sd) {
    for (size_t i = 0; i < words && n + 3 <= outBytes; ++i) {
      const uint32_t w = vanc[i];
      out[n++] = static_cast<uint8_t>(w), out[n++] = static_cast<uint8_t>(w >> 10),
      out[n++] = static_cast<uint8_t>(w >> 20);
    }
  } else {
    for (size_t i = 0; i + 1 < words && n + 3 <= outBytes; i += 2) {
      out[n++] = static_cast<uint8_t>(vanc[i] >> 10);
      out[n++] = static_cast<uint8_t>(vanc[i + 1]), out[n++] = static_cast<uint8_t>(vanc[i + 1] >> 20);
    }
  }
  return n;
}

int BFVancLineOf(int index, bool sd, bool interlaced) {
  if (sd) return (index - 1) / 2 + 3;
  if (interlaced) return index / 2 + 7;
  return index + 8;
}

std::vector<BFAncFound> BFAncPacketsFind(const uint8_t* bytes, size_t count, int lineWidth, bool sd, bool interlaced) {
  std::vector<BFAncFound> found;
  if (!bytes || lineWidth <= 0) return found;
  const size_t width = static_cast<size_t>(lineWidth);
  for (size_t o = 0; o + 6 <= count;) {
    if (bytes[o] != 0x00 || bytes[o + 1] != 0xFF || bytes[o + 2] != 0xFF) {
      ++o;
      continue;
    }
    const size_t dc = bytes[o + 5];
    const size_t g = o / width;
    const size_t lineEnd = std::min(count, (g + 1) * width);
    if (dc != 0 && o + 6 + dc <= lineEnd)
      found.push_back({BFVancLineOf(static_cast<int>(g), sd, interlaced), bytes[o + 3], bytes[o + 4], o + 6,
                       static_cast<uint8_t>(dc)});
    o = o + dc + 7 <= lineEnd ? o + dc + 7 : o + 3;
  }
  return found;
}

namespace {

constexpr uint32_t kNoCaption = 0x80808080;

void PairStore(uint8_t pairs[4], bool field1, uint8_t b1, uint8_t b2) {
  pairs[field1 ? 0 : 2] = b1;
  pairs[field1 ? 1 : 3] = b2;
}

uint32_t PairValue(const uint8_t pairs[4]) {
  uint32_t v;
  std::memcpy(&v, pairs, 4);
  return v;
}

// The CEA-608 packet 00 FF FF 61 02 03 from `from`; the offset or `count`.
size_t Cea608Find(const uint8_t* bytes, size_t count, size_t from) {
  static const uint8_t kHead[6] = {0x00, 0xFF, 0xFF, 0x61, 0x02, 0x03};
  for (size_t o = from; o + 6 <= count; ++o)
    if (std::memcmp(bytes + o, kHead, 6) == 0) return o;
  return count;
}

}  // namespace

uint32_t BFCaptionsFromBytes(const uint8_t* bytes, size_t count, size_t* cdpAt, size_t* cdpLength) {
  *cdpAt = *cdpLength = 0;
  if (!bytes || count == 0) return 0;
  uint8_t pairs[4] = {0x80, 0x80, 0x80, 0x80};
  bool packets = false;
  size_t o = Cea608Find(bytes, count, 0);
  if (o + 10 <= count) {
    PairStore(pairs, bytes[o + 6] & 0x80, bytes[o + 7], bytes[o + 8]);
    packets = true;
    const size_t second = Cea608Find(bytes, count, o + 10);
    if (second + 10 <= count) PairStore(pairs, bytes[second + 6] & 0x80, bytes[second + 7], bytes[second + 8]);
  }
  if (count >= 7) {
    for (size_t d = 0; d + 13 <= count; ++d) {
      if (bytes[d] != 0x96 || bytes[d + 1] != 0x69) continue;
      const size_t length = bytes[d + 2];
      if (d + length > count || (bytes[d + 3] & 0x0F) != 0x0F || !(bytes[d + 4] & 0x01)) continue;
      *cdpAt = d, *cdpLength = length;
      const uint8_t flags = bytes[d + 4];
      size_t section = d + 7;
      const size_t end = d + length;
      if ((flags & 0x80) && length > 11 && section < end && bytes[section] == 0x71) section += 5;
      uint32_t cdpPair = 0;
      if ((flags & 0x40) && section + 2 <= end && bytes[section] == 0x72 &&
          section + 2 + 3 * static_cast<size_t>(bytes[section + 1] & 0x1F) <= end)
        cdpPair = CdpCaptionPairs(bytes + section, end - section);
      // The CDP's pairs serve when no CEA-608 packet came.
      if (cdpPair != 0 && cdpPair != kNoCaption && !packets) std::memcpy(pairs, &cdpPair, 4);
      break;
    }
  }
  return PairValue(pairs);
}

int BFVancOutputLine(int l, const K_VID_PROPS& format, int vancLines) {
  const int h = std::abs(format.nHeight);
  const int w = h / 2 + vancLines;
  int v;
  if (BFFormatSd(format)) v = l < w ? 2 * l - 5 : l - 8;
  else if (BFFormatInterlaced(format)) v = l < w ? 2 * l - 14 : 2 * (l - w) - 3;
  else v = l - 8;
  return v >= 0 ? v : -1;
}

HRESULT BFCaptureAncillary(int lineWidth, const uint32_t* vanc, size_t vancBytes, uint8_t* scratch, size_t scratchBytes,
                           const K_VID_PROPS& format, IKXFrame* frame) {
  if (!frame) return 0;
  const bool sd = BFFormatSd(format);
  const size_t n = BFVancUnpack(vanc, vancBytes, sd, scratch, scratchBytes);
  const std::vector<BFAncFound> packets = BFAncPacketsFind(scratch, n, lineWidth, sd, BFFormatInterlaced(format));
  if (!packets.empty()) {
    XMLParse::XMLNodePtr anc(u"anc", nullptr, nullptr);
    std::vector<std::pair<int, XMLParse::XMLNodePtr>> lines;  // in node order
    std::map<int, std::vector<XMLParse::XMLNodePtr>> nodes;
    for (const BFAncFound& p : packets) {
      auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& e) { return e.first == p.line; });
      if (it == lines.end()) {
        lines.emplace_back(p.line,
                           XMLParse::XMLNodePtr(caldre::FormatW(u"ANC.Line.%d", p.line).c_str(), anc.Get(), nullptr));
        it = lines.end() - 1;
      }
      nodes[p.line].push_back(AncPacketNodeMake(it->second.Get(), p.did, p.second, scratch + p.data, p.count));
    }
    for (const auto& [line, node] : lines) {
      const std::vector<XMLParse::XMLNodePtr>& held = nodes[line];
      std::u16string text;
      if (FAILED(XMLParse::NodeSaveText(held.size() == 1 ? held[0].Get() : node.Get(), &text, -1))) continue;
      frame->KXStrSet(CComBSTR(caldre::FormatW(u"ANC.Line.%d", line).c_str()),
                      CComBSTR(static_cast<int>(text.size()), text.c_str()));
    }
  }
  BFCaptionsFromVanc(frame, n, scratch);
  BFLine21Captions(format, frame);
  return 0;
}

HRESULT BFCaptionsFromVanc(IKXFrame* frame, size_t count, const uint8_t* bytes) {
  if (!frame) return 0;
  size_t cdpAt = 0, cdpLength = 0;
  const uint32_t pair = BFCaptionsFromBytes(bytes, count, &cdpAt, &cdpLength);
  if (cdpLength > 0) {
    std::vector<uint8_t> c708 = {'c', 'c', 'd', 'p'};
    c708.insert(c708.end(), bytes + cdpAt, bytes + cdpAt + cdpLength);
    frame->KXDataSet(CComBSTR(u"C708"), static_cast<INT>(c708.size()), reinterpret_cast<LONGLONG>(c708.data()));
  }
  if (pair != 0 && pair != kNoCaption) frame->KXDataSet(CComBSTR(u"C608"), 4, reinterpret_cast<LONGLONG>(&pair));
  return 0;
}

HRESULT BFLine21Captions(const K_VID_PROPS& format, IKXFrame* frame) {
  const int h = std::abs(format.nHeight);
  if (!frame || format.nWidth != 720 || h < 480 || h > 525) return 0;
  const UINT32 fcc = format.fccType;
  if (fcc != eKXCC_UYVY && fcc != eKXCC_HDYC && fcc != eKXCC_YUY2) return 0;  // rows of 1440 bytes only
  INT cb = 0;
  BYTE* bytes = nullptr;
  if (FAILED(frame->KXVideoGetBytes(&cb, &bytes)) || !bytes || cb <= 0) return 0;
  const bool swap =
      format.eInterlace == eKI_Field2First ||
      (format.eInterlace == eKI_Default && VideoFormatInterlaceGet(format.eVideoFormat) == eKI_Field2First);
  uint8_t converted[2][1440];
  for (int k = 0; k < (h - 478) / 2; ++k) {
    const size_t at = static_cast<size_t>(2880) * static_cast<size_t>(k);
    if (at + 2880 > static_cast<size_t>(cb)) break;
    const uint8_t* rows[2] = {bytes + at, bytes + at + 1440};
    if (swap) std::swap(rows[0], rows[1]);
    if (fcc == eKXCC_YUY2)
      for (int r = 0; r < 2; ++r) {
        for (int i = 0; i + 1 < 1440; i += 2) converted[r][i] = rows[r][i + 1], converted[r][i + 1] = rows[r][i];
        rows[r] = converted[r];
      }
    uint8_t pair[4] = {0, 0, 0, 0};
    BFLine21State state;
    const bool a = Line21Decoder(&state, rows[0], 1440, &pair[0], &pair[1]);
    const bool b = Line21Decoder(&state, rows[1], 1440, &pair[2], &pair[3]);
    if (a || b) {
      frame->KXDataSet(CComBSTR(u"C608"), 4, reinterpret_cast<LONGLONG>(pair));
      break;
    }
  }
  return 0;
}

// --- playout ------------------------------------------------------------------------

HRESULT BFOutputCaptionData(IKXFrame* frame, uint32_t* pairs, std::vector<uint8_t>* cdp, std::vector<uint8_t>* ga94,
                            uint16_t* counter, int mode) {
  if (!frame) return E_FAIL;
  K_AV_PROPS props{};
  frame->KXAVPropsGet(&props, nullptr);
  const uint8_t* c608 = nullptr;
  const uint8_t* c708 = nullptr;
  const uint8_t* g94 = nullptr;
  size_t n608 = 0, n708 = 0, n94 = 0;
  bool has608 = FrameDataBytesGet(frame, u"C608", &c608, &n608);
  bool has708 = FrameDataBytesGet(frame, u"C708", &c708, &n708);
  bool has94 = FrameDataBytesGet(frame, u"GA94", &g94, &n94);
  if (!has608 && !has708 && !has94) return 1;
  switch (mode) {
    case 94:
      if (has94) has708 = has608 = false;
      else if (has708) has608 = false;
      break;
    case 708:
      if (has708) has94 = has608 = false;
      else if (has94) has608 = false;
      break;
    case 608:
      if (has608) has708 = has94 = false;
      break;
    default: break;
  }
  uint16_t local = 0;
  if (!counter) counter = &local;
  if (pairs) {
    if (has608 && n608 >= 4) {
      std::memcpy(pairs, c608, 4);
    } else if (has708 && n708 > 11 && std::memcmp(c708, "ccdp", 4) == 0) {
      const uint8_t* d = c708 + 4;
      const size_t length = n708 - 4;
      size_t section = 7;
      if ((d[4] & 0x80) && length > 11 && d[section] == 0x71) section += 5;
      if (section + 2 <= length && d[section] == 0x72 &&
          section + 2 + 3 * static_cast<size_t>(d[section + 1] & 0x1F) <= length)
        if (const uint32_t v = CdpCaptionPairs(d + section, length - section)) *pairs = v;
    } else if (has94 && n94 > 10 && std::memcmp(g94, "GA94", 4) == 0) {
      const size_t count = g94[5] & 0x1F;
      uint8_t found[4] = {0x80, 0x80, 0x80, 0x80};
      bool low = false, high = false;
      for (size_t i = 0; i < count && 7 + 3 * i + 3 <= n94 && !(low && high); ++i) {
        const uint8_t* t = g94 + 7 + 3 * i;
        if (!(t[0] & 0x04)) continue;
        if ((t[0] & 3) == 0 && !low) found[0] = t[1], found[1] = t[2], low = true;
        else if ((t[0] & 3) == 1 && !high) found[2] = t[1], found[3] = t[2], high = true;
      }
      const uint32_t v = PairValue(found);
      if (v) *pairs = v;
    }
  }
  if (cdp) {
    cdp->clear();
    if (has708 && n708 > 10) {
      cdp->assign(c708, c708 + n708);
      unsigned sum = 0;
      for (size_t i = 4; i < cdp->size(); ++i) sum += (*cdp)[i];
      if (sum & 0xFF) {
        sum -= cdp->back();
        cdp->back() = static_cast<uint8_t>(0x100 - (sum & 0xFF));
      }
    } else if (has94 && n94 > 5) {
      std::vector<uint8_t> built = CdpBuild(g94 + 5, n94 - 5, *counter, props.vidProps.eVideoFormat, nullptr);
      ++*counter;
      *cdp = {'c', 'c', 'd', 'p'};
      cdp->insert(cdp->end(), built.begin(), built.end());
    } else if (has608 && n608 >= 4) {
      std::vector<uint8_t> built = BFCdpBuild(c608, *counter, props.vidProps.eVideoFormat, nullptr);
      ++*counter;
      *cdp = {'c', 'c', 'd', 'p'};
      cdp->insert(cdp->end(), built.begin(), built.end());
    }
  }
  if (ga94) {
    ga94->clear();
    if (has94) ga94->assign(g94, g94 + n94);
  }
  return 0;
}

namespace {

// The inserter's place for a packet `offset` words into the buffer; null
// outside it.
uint32_t* VancAt(const BFVancTarget& vanc, int offset) {
  if (!vanc.words || offset < 0 || static_cast<size_t>(offset) >= vanc.wordCount) return nullptr;
  return vanc.words + offset;
}

}  // namespace

int BFVancInsertC608(const BFVancTarget& vanc, int line, uint8_t b1, uint8_t b2, int offset) {
  uint16_t words[10] = {0x000, 0x3FF, 0x3FF, 0x61, 0x02, 3, 0x80, b1, b2, 0};
  AncParityChecksum(words, 3);
  if (uint32_t* at = VancAt(vanc, offset); at && line >= 0)
    bfcUtilsVancPktInsert(vanc.cardType, vanc.kind, static_cast<uint32_t>(line), words, 10, at, vanc.width);
  return offset + 10;
}

int BFVancInsertCdp(const BFVancTarget& vanc, int line, const uint8_t* cdp, size_t bytes, int offset) {
  if (!cdp || bytes < 3) return offset;
  const size_t dc = std::min<size_t>(cdp[2], std::min<size_t>(bytes, 255));
  std::vector<uint16_t> words(dc + 7);
  words[0] = 0x000, words[1] = 0x3FF, words[2] = 0x3FF, words[3] = 0x61, words[4] = 0x01;
  words[5] = static_cast<uint16_t>(dc);
  for (size_t i = 0; i < dc; ++i) words[6 + i] = cdp[i];
  AncParityChecksum(words.data(), static_cast<int>(dc));
  if (uint32_t* at = VancAt(vanc, offset); at && line >= 0)
    bfcUtilsVancPktInsert(vanc.cardType, vanc.kind, static_cast<uint32_t>(line), words.data(),
                          static_cast<uint32_t>(words.size()), at, vanc.width);
  return offset + static_cast<int>(dc) + 7;
}

int BFVancInsertPacket(const BFVancTarget& vanc, int line, uint8_t did, int second, const uint8_t* data, size_t bytes,
                       int offset) {
  for (const AncChunk& c : AncPacketChunks(did, second, data, bytes)) {
    std::vector<uint16_t> words(static_cast<size_t>(c.count) + 7);
    words[0] = 0x000, words[1] = 0x3FF, words[2] = 0x3FF, words[3] = c.did, words[4] = c.second;
    words[5] = static_cast<uint16_t>(c.count);
    for (int i = 0; i < c.count; ++i) words[6 + static_cast<size_t>(i)] = c.data[i];
    AncParityChecksum(words.data(), c.count);
    if (uint32_t* at = VancAt(vanc, offset); at && line >= 0)
      bfcUtilsVancPktInsert(vanc.cardType, vanc.kind, static_cast<uint32_t>(line), words.data(),
                            static_cast<uint32_t>(words.size()), at, vanc.width);
    offset += c.count + 7;
  }
  return offset;
}

}  // namespace bf
