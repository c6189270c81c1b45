// Small helpers every device plug-in carries: the two-field mode test of
// picture copies, the hexadecimal text of ancillary payloads, and the
// timecode of a frame counter.
#pragma once

#include <cstdint>

#include <oleauto.h>
#include <windows.h>

#include <typelib/types.h>

// Whether a picture of this vendor mode code arrives as two fields stored
// one after the other (2, 3, 6, 7, 11, 12, 13 and 37), to be copied to
// alternate rows, rather than as one picture.
bool TwoFieldModeTest(INT32 mode);

// The bytes as upper-case hexadecimal text ("0A FF" with `separate`, "0AFF"
// without) in a new BSTR. A count of 0 or less gives an empty text.
// E_POINTER without `out` (or without bytes for a positive count: *out is
// then null), E_OUTOFMEMORY (*out null) when the text cannot be made.
HRESULT BytesHexText(BSTR* out, const BYTE* bytes, int count, bool separate);

// The timecode of frame `index` at `rate`: a negative index gives only the
// invalid flag (0x80000000). nExtraCounter holds the index. Drop frame is
// used only when asked, at 30 or 60 frames and a rate at least 0.005 below
// them. Rates above 45 count frame pairs (flag 0x100, 0x200 for the second
// frame of a pair). Rate flags 24 -> 0x10, 25 -> 0x20, 30 -> 0x40 (+1 for
// drop frame); a rate of 0 counts at 30 without a flag.
K_TIMECODE FramesToTimecode(int64_t index, double rate, bool dropFrame);
