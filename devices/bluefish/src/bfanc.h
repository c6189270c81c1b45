// Ancillary data of the Bluefish444 plug-in beside the shared
// devices/anc.h: the card hands its VANC over as raw 10-bit samples, so the
// plug-in unpacks them and finds the packets itself (capture), and builds
// the packets' words itself for the card's VANC inserter (playout). Also the
// timecode words of the HANC, the CDP built from CEA-608 pairs, and the
// line-21 caption decoder of 480-line pictures.
//
// Everything read here (VANC bytes, CDPs, picture rows, frame items) is
// outside input: every read is bounded by the bytes that exist.
#pragma once

#include <cstdint>
#include <vector>

#include <atlbase.h>
#include <windows.h>

#include <typelib/frames.h>
#include <typelib/types.h>

namespace bf {

// --- words ------------------------------------------------------------------------

// Makes a packet of 10-bit words valid (ADF 0x000 0x3FF 0x3FF, DID,
// SDID/DBN, DC, `dataCount` user words, checksum): bits 0-7 of every word
// from DID to the last user word kept, bit 8 their even parity, bit 9 its
// inverse; the checksum word after them.
void AncParityChecksum(uint16_t* words, int dataCount);
// The ST 12-1 time-code word of a timecode (user bits 0, the drop-frame
// flag in bit 10); with `parity` the polarity bit (bit 59 at 25 and 50
// frames per second, else bit 27) makes the count of ones odd; without it,
// `flagBit` sets that bit.
uint64_t LtcWordMake(const K_TIMECODE& tc, int rate, bool dropFrame, bool parity, bool flagBit);
// A CEA-708 caption distribution packet carrying CEA-608 pairs (pairs[0..1]
// field 1, pairs[2..3] field 2) for an output format, with the sequence
// counter and an optional time code section.
std::vector<uint8_t> BFCdpBuild(const uint8_t pairs[4], uint16_t counter, int videoFormat, const K_TIMECODE* tc);
// The pairs of a CDP's caption section (0x72, count, triplets), `bytes`
// long: the first valid triplet of type 0 in bits 0-15 (first data byte
// low), the first valid one of type 1, 2 or 3 in bits 16-31; 0 for none.
uint32_t CdpCaptionPairs(const uint8_t* section, size_t bytes);

// --- line 21 ------------------------------------------------------------------------

// The decoder's state (created per call; the decoder does not read it).
struct BFLine21State {
  int kind = 7;
  int reserved = 0;
};
// Finds a CEA-608 waveform in one picture line in UYVY byte order (luma at
// odd bytes), at most `bytes` long; false (both bytes 255) when none.
bool Line21Decoder(BFLine21State* state, const uint8_t* line, int bytes, uint8_t* first, uint8_t* second);

// --- capture ------------------------------------------------------------------------

// Whether a format takes the SD VANC layout (720 wide, 480, 486 or 576 lines,
// or not HD in the format table) and whether it is interlaced (its
// interlace, or the table's field order when that is the default).
bool BFFormatSd(const K_VID_PROPS& format);
bool BFFormatInterlaced(const K_VID_PROPS& format);
// VANC samples as bytes: SD every sample (the low 8 bits of bits 0-9, 10-19,
// 20-29 of each word), HD the luma of word pairs (bits 10-19 of the first,
// 0-9 and 20-29 of the second). Bytes produced (at most `outBytes`).
size_t BFVancUnpack(const uint32_t* vanc, size_t vancBytes, bool sd, uint8_t* out, size_t outBytes);
// The packets of unpacked VANC bytes: each ancillary data flag 00 FF FF
// whose packet (header and data) ends within its line (lines of
// `lineWidth` bytes) and carries data; its line number from the line index.
struct BFAncFound {
  int line;
  uint8_t did;
  uint8_t second;  // SDID, or DBN for DID >= 0x80
  size_t data;     // offset of the user data
  uint8_t count;
};
std::vector<BFAncFound> BFAncPacketsFind(const uint8_t* bytes, size_t count, int lineWidth, bool sd, bool interlaced);
// The CEA-608 pairs (bytes 0-1 field 1, 2-3 field 2; 0x80 where missing)
// of unpacked VANC bytes: from CEA-608 packets, else from the first CDP;
// the CDP's place when one was found (`cdpLength` 0 otherwise). Returns the
// pair value (0 without bytes).
uint32_t BFCaptionsFromBytes(const uint8_t* bytes, size_t count, size_t* cdpAt, size_t* cdpLength);
// The line a VANC line index maps to (the capture side) and the VANC line of
// an "ANC.Line.<l>" item (the playout side; `vancLines` lines; -1 when the
// item has no VANC line).
int BFVancLineOf(int index, bool sd, bool interlaced);
int BFVancOutputLine(int l, const K_VID_PROPS& format, int vancLines);

// The ancillary data of a captured frame: the VANC unpacked into `scratch`
// (at most `scratchBytes`), the packets as "ANC.Line.<n>" text items, the
// captions as "C608" and "C708" (BFCaptionsFromVanc), then the line-21
// captions of 480-line pictures (BFLine21Captions).
HRESULT BFCaptureAncillary(int lineWidth, const uint32_t* vanc, size_t vancBytes, uint8_t* scratch, size_t scratchBytes,
                           const K_VID_PROPS& format, IKXFrame* frame);
HRESULT BFCaptionsFromVanc(IKXFrame* frame, size_t count, const uint8_t* bytes);
HRESULT BFLine21Captions(const K_VID_PROPS& format, IKXFrame* frame);

// --- playout ------------------------------------------------------------------------

// The caption data of a frame for the output (mode 94, 708, 608 or any
// other: which of "GA94", "C708", "C608" is kept): the pairs, the CDP
// with its "ccdp" tag (a "C708" with its checksum made valid, or one built
// from "GA94" or the pairs, the counter counted), the "GA94" item. 0 with
// caption data, 1 without, E_FAIL for no frame.
HRESULT BFOutputCaptionData(IKXFrame* frame, uint32_t* pairs, std::vector<uint8_t>* cdp, std::vector<uint8_t>* ga94,
                            uint16_t* counter, int mode);

// A VANC buffer the packets go into: its words and their count, the card
// type, the kind of its layout (2 SD, 0 HD) and the line width.
struct BFVancTarget {
  uint32_t* words;
  size_t wordCount;
  int cardType;
  int kind;
  uint32_t width;
};
// Packets into a VANC buffer through the card library's inserter, at
// `offset` 32-bit words into it (outside the buffer: nothing is inserted):
// each returns the offset after its packet (offset + DC + 7).
int BFVancInsertC608(const BFVancTarget& vanc, int line, uint8_t b1, uint8_t b2, int offset);
// A CDP (DC = its length byte, within the bytes given).
int BFVancInsertCdp(const BFVancTarget& vanc, int line, const uint8_t* cdp, size_t bytes, int offset);
// A packet of any length: type-1 packets (DID >= 0x80) with a DBN of 0 or
// less (`second` holds -|DBN|) cut into packets of 255 bytes numbered from
// |DBN| (1 when 0); others their first 255 bytes.
int BFVancInsertPacket(const BFVancTarget& vanc, int line, uint8_t did, int second, const uint8_t* data, size_t bytes,
                       int offset);

}  // namespace bf
