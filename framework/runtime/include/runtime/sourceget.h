// Taking a frame from another object's pull source, whichever of the two
// source interfaces it answers: IKSource (media objects) or the frame-level
// IKXSource_I (capture objects of the device plug-ins), whose reader flags
// are a text.
#pragma once

#include <windows.h>

#include "typelib/frames.h"
#include "typelib/types.h"

// The reader flags as the frame-level source's flag text: "sync_reader "
// for eFGT_Sync, then "flush_reader" for eFGT_FlushBuffers, then
// "get_events" for eFGT_GetEvents; "remove_reader" for eFGT_Remove (-1).
// Returns the buffer (capacity in characters, cut and terminated).
OLECHAR* SourceFlagsText(INT flags, OLECHAR* buffer, size_t capacity);

// One frame of reader *readerId (0: a new reader, whose id comes back) of
// `source`, waiting up to maxWait (100 ns, -1 without limit), made usable
// in this process and handed out as IKFrame. The source's failure as it is;
// S_OK for a removal (flags -1); E_UNEXPECTED when a successful get gave no
// frame; E_NOINTERFACE when the source answers neither interface (or the
// frame is no IKFrame); E_POINTER for a null out.
HRESULT KX_SourceFrameGetEx(IUnknown* source, LONGLONG* readerId, IKFrame** frame, LONGLONG maxWait, INT flags);
