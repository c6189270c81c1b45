// Frames across processes. A frame asked for its shared identifier writes a
// snapshot of itself (format, time, picture, audio, data items and strings)
// into a shared-memory object named after the process and the identifier;
// another process reads that snapshot into a frame of its own. The frame's
// snapshots are removed when the frame goes.
#pragma once

#include <windows.h>

#include "frame.h"

namespace kxrt {

HRESULT SharedExport(Frame* frame, LONGLONG* id);
// E_INVALIDARG for a snapshot that is not there or not well-formed.
HRESULT SharedImport(DWORD pid, LONGLONG id, FrameRef* out);
// Removes the snapshots of a frame (called when it goes).
void SharedRemove(const Frame* frame);

}  // namespace kxrt
