// Ancillary data of the card plug-ins.
#include "devices/anc.h"

#include <algorithm>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>

uint16_t AncUserWord(uint8_t byte) {
  const uint16_t odd = static_cast<uint16_t>(__builtin_popcount(byte) & 1);
  return static_cast<uint16_t>(byte | odd << 8 | (odd ^ 1) << 9);
}

uint16_t AncChecksumWord(const uint16_t* words, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += words[i] & 0x1FF;
  sum &= 0x1FF;
  return static_cast<uint16_t>(sum | ((~sum >> 8) & 1) << 9);
}

void CdpRateGet(int videoFormat, int* rateCode, int* ccCount) {
  const int f = videoFormat & 0xFF;
  int code = 3, count = 24;
  switch (f) {
    case eKVF_NTSC_2398:
    case eKVF_HD1080_2398p:
    case eKVF_2K_2398p: code = 1, count = 25; break;
    case eKVF_HD1080_24p:
    case eKVF_2K_24p: code = 2, count = 25; break;
    case eKVF_NTSC:
    case eKVF_NTSC_16x9:
    case eKVF_HD1080_2997p:
    case eKVF_HD1080_5994i: code = 4, count = 20; break;
    case eKVF_HD1080_30p:
    case eKVF_HD1080_60i: code = 5, count = 20; break;
    case eKVF_HD720_50p:
    case eKVF_HD1080_50p: code = 6, count = 12; break;
    case eKVF_HD720_5994p:
    case eKVF_HD1080_5994p: code = 7, count = 10; break;
    case eKVF_HD720_60p:
    case eKVF_HD1080_60p: code = 8, count = 10; break;
    default:
      if (f == 0 || (f >= 20 && f <= 39) || f >= 43) code = 15, count = 2;
      break;
  }
  if (rateCode) *rateCode = code;
  if (ccCount) *ccCount = count;
}

namespace {

uint8_t Bcd(int value, uint8_t mark, int tensBits) {
  const int tens = (value / 10) & ((1 << tensBits) - 1);
  return static_cast<uint8_t>(mark | tens << 4 | (value % 10));
}

}  // namespace

std::vector<uint8_t> CdpBuild(const uint8_t* ccData, size_t bytes, uint16_t counter, int videoFormat,
                              const K_TIMECODE* timecode) {
  if (!ccData) return {};
  int rate = 0, count = 0;
  CdpRateGet(videoFormat, &rate, &count);
  const size_t length = static_cast<size_t>((timecode ? 18 : 13) + 3 * count);
  std::vector<uint8_t> cdp(length, 0);
  size_t at = 0;
  cdp[at++] = 0x96;
  cdp[at++] = 0x69;
  cdp[at++] = static_cast<uint8_t>(length);
  cdp[at++] = static_cast<uint8_t>(rate << 4 | 0xF);
  cdp[at++] = timecode ? 0xC1 : 0x41;
  cdp[at++] = static_cast<uint8_t>(counter >> 8);
  cdp[at++] = static_cast<uint8_t>(counter);
  if (timecode) {
    const uint32_t flags = static_cast<uint32_t>(timecode->eTCFlags);
    cdp[at++] = 0x71;
    cdp[at++] = Bcd(timecode->nHours % 24, 0xC0, 2);
    cdp[at++] = Bcd(timecode->nMinutes % 60, 0x80, 3);
    cdp[at++] = Bcd(timecode->nSeconds % 60, (flags & 0x200) ? 0x80 : 0x00, 3);
    cdp[at++] = Bcd(timecode->nFrames % 40, (flags & 0x1) ? 0x80 : 0x00, 2);
  }
  cdp[at++] = 0x72;
  cdp[at++] = static_cast<uint8_t>(0xE0 | count);
  int copied = 0;
  if (bytes >= 2) {
    const size_t announced = ccData[0] & 0x1F;
    const size_t available = std::min(announced, (bytes - 2) / 3);
    for (size_t i = 0; i < available && copied < count; ++i) {
      const uint8_t* t = ccData + 2 + 3 * i;
      if (!(t[0] & 0x04) || t[0] < 0xF8) continue;
      cdp[at++] = t[0], cdp[at++] = t[1], cdp[at++] = t[2];
      ++copied;
    }
  }
  for (; copied < count; ++copied) cdp[at++] = 0xFA, cdp[at++] = 0x00, cdp[at++] = 0x00;
  cdp[at++] = 0x74;
  cdp[at++] = static_cast<uint8_t>(counter >> 8);
  cdp[at++] = static_cast<uint8_t>(counter);
  unsigned sum = 0;
  for (size_t i = 0; i < at; ++i) sum += cdp[i];
  cdp[at++] = static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF);
  return cdp;
}

bool CdpCaptionPairs(const uint8_t* cdp, size_t bytes, uint8_t pairs[4]) {
  pairs[0] = pairs[1] = pairs[2] = pairs[3] = 0;
  if (!cdp || bytes < 9) return false;
  const size_t length = std::min<size_t>(cdp[2], bytes);
  const uint8_t flags = cdp[4];
  size_t at = 7;
  if ((flags & 0x80) && length >= 12 && cdp[at] == 0x71) at += 5;
  if (!(flags & 0x40) || at + 2 > length || cdp[at] != 0x72) return false;
  const size_t count = cdp[at + 1] & 0x1F;
  at += 2;
  if (at + 3 * count > length) return false;
  bool field1 = false, field2 = false;
  for (size_t i = 0; i < count && !(field1 && field2); ++i, at += 3) {
    const uint8_t marker = cdp[at];
    if (!(marker & 0x04)) continue;
    const int type = marker & 0x03;
    if (type == 0 && !field1) pairs[0] = cdp[at + 1], pairs[1] = cdp[at + 2], field1 = true;
    if (type == 1 && !field2) pairs[2] = cdp[at + 1], pairs[3] = cdp[at + 2], field2 = true;
  }
  return true;
}

XMLParse::XMLNodePtr AncPacketNodeMake(XMLParse::CoXMLNode* parent, uint8_t did, uint8_t sdidOrDbn, const uint8_t* data,
                                       size_t count) {
  XMLParse::XMLNodePtr node(u"packet", parent, nullptr);
  if (!node) return node;
  XMLParse::NodeAttributeIntSet(node.Get(), u"DID", did);
  XMLParse::NodeAttributeIntSet(node.Get(), did >= 0x80 ? u"DBN" : u"SDID", sdidOrDbn);
  static const char kHex[] = "0123456789ABCDEF";
  std::u16string hex;
  hex.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    hex.push_back(static_cast<char16_t>(kHex[data[i] >> 4]));
    hex.push_back(static_cast<char16_t>(kHex[data[i] & 0xF]));
  }
  node->NodeValueSet(CComBSTR(static_cast<int>(hex.size()), hex.c_str()));
  return node;
}

std::u16string AncPacketXml(uint8_t did, uint8_t sdidOrDbn, const uint8_t* data, size_t count) {
  XMLParse::XMLNodePtr node = AncPacketNodeMake(nullptr, did, sdidOrDbn, data, count);
  if (!node) return {};
  std::u16string text;
  if (FAILED(XMLParse::NodeSaveText(node.Get(), &text, -1))) return {};
  return text;
}

namespace {

constexpr size_t kAncNodeBytesLimit = 1048576;

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool NameIsPacket(XMLParse::CoXMLNode* node) {
  CComBSTR name;
  node->NodeNameGet(&name);
  return name && _wcsicmp(name, u"packet") == 0;
}

}  // namespace

bool AncPacketFromNode(XMLParse::CoXMLNode* node, AncPacketBytes* out) {
  if (!node || !out) return false;
  *out = AncPacketBytes{};
  const int did = XMLParse::NodeAttributeIntGet(node, u"DID", 0);
  const int sdid = XMLParse::NodeAttributeIntGet(node, u"SDID", 0);
  const int dbn = XMLParse::NodeAttributeIntGet(node, u"DBN", 0);
  CComBSTR text;
  node->NodeValueGet(&text);
  if ((did & 0xFF) == 0 || !text || text.Length() == 0) return false;
  int high = -1;
  for (unsigned i = 0; i < text.Length() && out->data.size() < kAncNodeBytesLimit; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out->data.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (out->data.empty()) return false;
  out->did = static_cast<uint8_t>(did);
  out->second = (did & 0x80) ? -std::abs(dbn) : sdid;
  bool placed = false;
  const int offset = XMLParse::NodeAttributeIntGet(node, u"offset", -1, &placed);
  if (placed) out->offset = offset;
  return true;
}

bool AncLinePacketsParse(const OLECHAR* text, std::vector<AncPacketBytes>* out) {
  if (!text || !out) return false;
  out->clear();
  XMLParse::XMLNodePtr scratch(u"fake", nullptr, nullptr);
  if (!scratch || FAILED(XMLParse::NodeParseText(scratch.Get(), text, nullptr, true))) return false;
  std::vector<XMLParse::XMLNodePtr> candidates;
  auto children = [&](XMLParse::CoXMLNode* parent, std::vector<XMLParse::XMLNodePtr>* into) {
    for (int i = 0;; ++i) {
      XMLParse::XMLNodePtr child = parent->NodeChildAt(i);
      if (!child) break;
      if (!child->IsText()) into->push_back(child);
    }
  };
  std::vector<XMLParse::XMLNodePtr> top;
  children(scratch.Get(), &top);
  for (const XMLParse::XMLNodePtr& node : top) {
    if (NameIsPacket(node.Get())) {
      candidates.push_back(node);
    } else {
      children(node.Get(), &candidates);
    }
  }
  for (const XMLParse::XMLNodePtr& node : candidates) {
    AncPacketBytes packet;
    if (AncPacketFromNode(node.Get(), &packet)) out->push_back(std::move(packet));
  }
  return true;
}

std::vector<AncChunk> AncPacketChunks(uint8_t did, int second, const uint8_t* data, size_t length) {
  std::vector<AncChunk> chunks;
  if (!data || length == 0) return chunks;
  if ((did & 0x80) && second < 1) {
    const int first = second == 0 ? 1 : -second;
    for (size_t at = 0, k = 0; at < length; at += 255, ++k)
      chunks.push_back({did, static_cast<uint8_t>(first + static_cast<int>(k)), data + at,
                        static_cast<int>(std::min<size_t>(255, length - at))});
    return chunks;
  }
  chunks.push_back({did, static_cast<uint8_t>(second), data, static_cast<int>(std::min<size_t>(255, length))});
  return chunks;
}

bool FrameDataBytesGet(IUnknown* frame, const OLECHAR* name, const uint8_t** bytes, size_t* count) {
  if (!frame || !bytes || !count) return false;
  INT size = 0;
  const LONGLONG address = StoreValueGet(frame, name, &size, 0);
  if (size <= 0 || address == 0) return false;
  *bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  *count = static_cast<size_t>(size);
  return true;
}
