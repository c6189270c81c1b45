// The DELTACAST plug-in's tables: board and channel names, the card's
// video standards for the engine's formats in both directions, stream
// types of channels, keying modes, genlock and relay choices, the output
// formats the card path plays, the timecode types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <typelib/types.h>

namespace dc {

inline constexpr ULONG kStandardNone = 49;

// Library results as HRESULTs: 0x80070000 | (code & 0xFFFF) for positive
// codes, negative codes as they are.
inline HRESULT ResultToHr(ULONG code) {
  const int32_t c = static_cast<int32_t>(code);
  return c < 0 ? c : c == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (code & 0xFFFF));
}

// --- names (enumeration) -------------------------------------------------------------

const OLECHAR* BoardTypeName(ULONG type);
const OLECHAR* ChannelTypeName(ULONG type);
bool BoardTypeKeyer(ULONG type);  // 1, 3, 7: "-key"
// "%ws%ws%ws-%d%d %ws%d %ws": board name, "-e", "-key", RX and TX counts,
// "RX"/"TX" and the channel index, the channel type name (at most 127
// characters).
std::u16string ChannelName(ULONG boardType, bool extended, ULONG rxCount, ULONG txCount, bool input, int index,
                           ULONG channelType);

// Board property of RX channel i's type (0x0100001B...), -1 (0xFFFFFFFF)
// past 7; the same for TX channels.
ULONG RxChannelTypeProperty(int index);
ULONG TxChannelTypeProperty(int index);
// Receive tables by channel index (0..7; else -1 / 0xFFFFFFFF).
int RxStreamType(int index);
ULONG RxStatusProperty(int index);
ULONG RxDivisorProperty(int index);
ULONG RxRelayProperty(int index);  // 0..3; 0 past them
// 0 -> 15, 1 -> 15, 9 -> 16, 10 -> 16; other types unchanged.
int DualLinkStreamType(int single);
// TX 0 -> 2, 1 -> 3, 2 -> 11, 3 -> 12, 4..7 -> 33..36; the dual-stream types
// 17 (channels 0, 1) and 18 (2, 3); -1 for others.
int TxStreamType(int index, bool dual);
// The "stream-type" property the enumeration writes: 2, 3, 11, then 12.
int TxStreamTypeListed(int index);

// Board kinds.
inline bool BoardIsIp(ULONG type) { return type == 11; }
inline bool BoardIsDv(ULONG type) { return type == 4 || type == 8 || type == 12 || type == 13 || type == 16; }

// --- capture standards ----------------------------------------------------------------------

// The card standard of a format and its clock divisor (kStandardNone, 0
// for a format the card has none for).
ULONG VideoStandardFromFormat(int format, ULONG* divisor);
// The format a standard delivers: divisor < 0 takes the standard's default;
// link kind 1 (dual link) maps 1080i standards to 1080p; link kind 2 adds
// the full side-by-side 3D flags (0x1200) except to standards 27 to 36;
// `segmented` is set for the segmented-frame standards.
int FormatFromVideoStandard(ULONG standard, int divisor, int linkKind, bool* segmented);
// The field-stored standards (2, 3, 6, 7, 11, 12, 13, 37).
bool StandardIsFields(ULONG standard);

// --- output -----------------------------------------------------------------------------------

// The output standard (low 8 bits of the format select the row; PsF for
// progressive formats up to 30 when asked), the clock divisor and the
// dual-stream flag (bit 12 of the format).
ULONG RenderStandardFromFormat(int format, ULONG* divisor, bool* dualStream, bool preferPsf);
// Formats the card path plays (the low 8 bits: 1-19, 25, 26, 27, 32, 34,
// 47, 48, 50, 52, 53, 58, 60, 66, 68).
bool RenderFormatSupported(int format);

// The keying modes of "keying" (any case): false for another text.
bool KeyingFromText(const OLECHAR* text, int* mode, int* keySource);

// The relays a "bypass.relays_list" text marks (bit n: relay n, 0..3).
unsigned RelaysFromText(const OLECHAR* text);

// The timecode type of "tc-type" (LTC 0, VITC 1, VITC2 2, DVITC 3, any
// case); the default (3 for SD, else 0) for no or another text.
int TimecodeTypeFromText(const OLECHAR* text, bool sd);

// The colour of a planar output (1 BT.709, 2 BT.2020, 3 BT.601) from a text
// of "v_colors": 0 for "Auto", absent or unknown.
int ColorsFromText(const OLECHAR* text);

// "%d.%d.%d.%d" to a 32-bit address in host order; 0xFFFFFFFF when the
// text is not four numbers of 0..255.
uint32_t Ipv4FromText(const char* text);

// Whether a format is 4K (3840 or more wide and 2160 high, or 43..73).
bool FormatIs4K(const K_VID_PROPS& v);
// Whether a format is SD (720 wide with 576, 486 or 480 lines, or of the
// table's SD class).
bool FormatIsSD(const K_VID_PROPS& v);

}  // namespace dc
