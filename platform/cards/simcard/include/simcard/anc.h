// Ancillary data of the simulated cards: SMPTE ST 291 packets with parity
// and checksum, caption packets (ST 334-1 CEA-608 pairs and ST 334-2
// caption distribution packets laid out as the engine's playout builds
// them) and ancillary timecode (ST 12-2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simcard/timecode.h"

namespace simcard {

struct AncPacket {
  int line = 0;         // picture line the packet travels on
  uint8_t did = 0;
  uint8_t sdid = 0;     // SDID, or DBN for DID >= 0x80
  std::vector<uint8_t> data;  // user data words, low 8 bits
  bool checksumOk = true;     // as parsed (a damaged packet keeps its words)
};

// 10-bit word of a byte: bit 8 the even parity of bits 0-7, bit 9 its inverse.
uint16_t AncWord(uint8_t v);

// The packet as words: 0x000 0x3FF 0x3FF, DID, SDID/DBN, DC, UDW..., checksum
// (sum of bits 0-8 from DID to the last UDW, modulo 512, bit 9 = !bit 8).
std::vector<uint16_t> AncWords(const AncPacket& p);
// Parses one packet at the start of `words`; false when there is no ADF or
// the words end early. `checksumOk` tells whether the checksum matched.
bool AncParse(const uint16_t* words, size_t count, AncPacket* out, size_t* used);

// The CEA-608 packet of one field (DID 0x61 SDID 0x02, words 0x80 | field...)
// as the engine's playout inserts it: first word 0x80 for field 1, 0x00 for
// field 2, then the pair.
AncPacket Cea608Packet(int line, int field, uint8_t b1, uint8_t b2);

// Frame-rate code and triplet count of a caption distribution packet for a
// video format (the playout's table).
void CdpRate(int videoFormat, int* rateCode, int* ccCount);
// A CDP carrying the two 608 pairs (0xFC field 1, 0xFD field 2 when the
// rate code is 5 or less, fillers 0xFA 00 00 after), sequence counter
// `sequence`, with a time code section when `tc` is given.
std::vector<uint8_t> CdpBuild(uint8_t f1b1, uint8_t f1b2, uint8_t f2b1, uint8_t f2b2, int videoFormat,
                              uint16_t sequence, const Timecode* tc);
// The 608 pairs of a CDP (field 1 in bits 0-15, field 2 in 16-31, 0x80 0x80
// where missing); false for a malformed packet (length, identifier,
// checksum, sections).
bool CdpPairs(const uint8_t* cdp, size_t bytes, uint8_t pairs[4]);

// Ancillary timecode (DID 0x60 SDID 0x60, 16 words): word k carries nibble k
// of the ST 12-1 word in bits 4-7 and bit k of the distinguishing bits
// (kind: 0 LTC, 1 VITC1, 2 VITC2) in bit 3.
AncPacket AtcPacket(int line, const Timecode& tc, int kind);
bool AtcRead(const AncPacket& p, Timecode* tc, int* kind);

}  // namespace simcard
