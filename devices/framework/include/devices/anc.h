// Ancillary data of the card plug-ins: SMPTE ST 291 user data words,
// CEA-708 caption distribution packets (CDP) built from ATSC A/53 caption
// data and read back into CEA-608 pairs, the XML form in which frames carry
// the packets of a line ("ANC.Line.<n>": "packet" elements with "DID",
// "SDID" or "DBN" and hexadecimal text), the split of long packets, and the
// frame's named items the card plug-ins read. Every card plug-in uses these
// (never a copy of its own); a vendor plug-in only adds its library's calls
// that put a packet into a card slot or take one out.
//
// Everything read from a frame is outside input: lengths are checked
// against the bytes that exist before anything is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <object/services.h>
#include <proptree/xmlnode.h>
#include <runtime/frameaccess.h>
#include <typelib/types.h>

// --- ST 291 ------------------------------------------------------------------------------

// The 10-bit user data word of a byte: bit 8 set when the byte has an odd
// number of one bits (even parity over bits 0-8), bit 9 its inverse.
uint16_t AncUserWord(uint8_t byte);
// The checksum word of a packet's words from DID to the last user word: the
// sum of bits 0-8 modulo 512, bit 9 the inverse of bit 8.
uint16_t AncChecksumWord(const uint16_t* words, size_t count);

// --- caption distribution packets ----------------------------------------------------------

// The frame-rate code and the caption triplets per packet of an output
// format (its low 8 bits): 24p family 1/2 and 25, 29.97 and 59.94i 4 and
// 20, 30p and 60i 5 and 20, 50p 6 and 12, 59.94p 7 and 10, 60p 8 and 10,
// custom, 95.9p to 2K 120p and 4K from 50i on 15 and 2, others 3 and 24.
void CdpRateGet(int videoFormat, int* rateCode, int* ccCount);
// A CDP built from an ATSC A/53 cc_data block (flags and a 5-bit triplet
// count, a reserved byte, the triplets): identifier 0x96 0x69, length,
// rate, flags (0xC1 with a time code section, else 0x41), the sequence
// counter, the optional time code section (0x71 ...), the caption section
// (0x72, 0xE0 | count; the source's triplets with the marker bits 0xF8 and
// cc_valid set, then fillers 0xFA 00 00), the footer (0x74, the counter, the
// checksum that makes all bytes sum to 0). Triplets the source announces
// beyond its bytes are not read. Empty for a null source.
std::vector<uint8_t> CdpBuild(const uint8_t* ccData, size_t bytes, uint16_t counter, int videoFormat,
                              const K_TIMECODE* timecode);
// The CEA-608 byte pairs of a CDP (pairs[0..1] field 1, pairs[2..3] field
// 2, 0 where missing): the time code section skipped, the caption section's
// first valid triplet of type 0 and of type 1. False for a packet whose
// sections or triplets do not fit its length (or the bytes given), or
// without caption data.
bool CdpCaptionPairs(const uint8_t* cdp, size_t bytes, uint8_t pairs[4]);

// --- packets of a line ----------------------------------------------------------------------

struct AncPacketBytes {
  uint8_t did = 0;
  int second = 0;  // SDID; for type-1 packets (DID >= 0x80) -|DBN|
  std::vector<uint8_t> data;
  int offset = -1;  // the element's "offset" attribute (where a card places it), -1 without one
};

// The XML of one packet as frames carry it: <packet DID='97' SDID='1'>...
// (DBN for DID >= 0x80), the bytes as upper-case hexadecimal digits.
std::u16string AncPacketXml(uint8_t did, uint8_t sdidOrDbn, const uint8_t* data, size_t count);
// The same packet as a node "packet", a child of `parent` when given (a
// line's node holding several packets).
XMLParse::XMLNodePtr AncPacketNodeMake(XMLParse::CoXMLNode* parent, uint8_t did, uint8_t sdidOrDbn, const uint8_t* data,
                                       size_t count);
// The packet of a "packet" node: the integer attributes "DID", "SDID" and
// "DBN" (as typed values are read; 0 when missing) and the node's text as
// hexadecimal digits (others skipped; at most 1,048,576 bytes). False for
// DID 0 or no byte.
bool AncPacketFromNode(XMLParse::CoXMLNode* node, AncPacketBytes* out);
// The packets of a line's text: every "packet" element in order (a text of
// several elements, or one element holding them). False when the text does
// not parse (nothing is returned for the line).
bool AncLinePacketsParse(const OLECHAR* text, std::vector<AncPacketBytes>* out);

// One packet as the card sends it: at most 255 user data bytes.
struct AncChunk {
  uint8_t did;
  uint8_t second;  // SDID or DBN
  const uint8_t* data;
  int count;
};
// A packet cut into what the card sends: a type-1 packet (DID >= 0x80)
// whose second value is below 1 goes out in chunks of 255 bytes numbered
// from |second| (from 1 when it is 0); any other packet sends its first
// 255 bytes.
std::vector<AncChunk> AncPacketChunks(uint8_t did, int second, const uint8_t* data, size_t length);

// --- a frame's named items ------------------------------------------------------------------

// The named text item of a frame (the runtime object's side data without a
// frame); empty when absent.
inline std::u16string FrameStringGet(IUnknown* frame, const OLECHAR* name) {
  CComBSTR text = StoreStringGet(frame, name);
  return text ? std::u16string(text.m_str, text.Length()) : std::u16string();
}
// The 64-bit value of a named data item (the address of its bytes when its
// size is above 0), the default when absent.
inline LONGLONG FrameDataValueGet(IUnknown* frame, const OLECHAR* name, INT* size, LONGLONG defaultValue) {
  return StoreValueGet(frame, name, size, defaultValue);
}
// The bytes of a named data item; false when absent or empty.
bool FrameDataBytesGet(IUnknown* frame, const OLECHAR* name, const uint8_t** bytes, size_t* count);
