// Small helpers every device plug-in carries: the two-field mode test of
// picture copies, the hexadecimal text of ancillary payloads, and the
// timecode of a frame counter.
#pragma once

#include <cstdint>

#include <oleauto.h>
#include <windows.h>

#include <proptree/timecode.h>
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

// The timecode of a frame counter, FramesToTimecode(index, rate, dropFrame),
// is the property tree's (proptree/timecode.h): one rule for the devices,
// the file sources and the items.
