// Frame accessors and side data: the uniform way of every module to read a
// frame's format, times and buffers, and to read and write named side data
// on a frame or on the process-wide runtime object.
//
// Every function takes any IUnknown; an object that does not answer the
// interface it needs counts as no frame and gives zeros, defaults or an
// error code, never a fault.
#pragma once

#include <windows.h>

#include "typelib/frames.h"
#include "typelib/types.h"

// Side-data names read here.
inline constexpr OLECHAR kFrameCreationStamp[] = u"__crtm_";  // local FILETIME of the frame's creation
inline constexpr OLECHAR kFrameViewBase[] = u"__vptr_";       // video address of the full frame of a field view

// The frame's format. samplesOut: its audio sample count; videoOut: the
// first displayed row of plane 0; audioOut: its audio bytes; isFrameOut: 1
// for a frame, else 0 (everything else then zero). Each out is optional.
K_AV_PROPS KXFrameAVPropsGet(IUnknown* frame, INT* samplesOut = nullptr, BYTE** videoOut = nullptr,
                             BYTE** audioOut = nullptr, INT* isFrameOut = nullptr);

// The address of the first displayed row of a plane (0 to 2; below 0 is 0,
// above 1 is 2): a plane stored bottom-up (negative row bytes) starts at its
// last row in memory. rowBytesOut receives |row bytes| when they are set.
BYTE* FramePlanePtrGet(const KX_VID_PTR* videoPtr, int plane, INT* rowBytesOut = nullptr);
inline BYTE* VideoPlanePointerGet(const KX_VID_PTR* videoPtr, int plane, INT* rowBytesOut = nullptr) {
  return FramePlanePtrGet(videoPtr, plane, rowBytesOut);
}

// The frame's time (zeros for no frame). durationOut: end - start when that
// is more than 1 ms, else one frame period of the frame's rate, else of
// defaultRate (25 frames per second when that is not above 0).
K_TIME KXFrameTimeGet(IUnknown* frame, LONGLONG* durationOut = nullptr, double defaultRate = 25.0);

// Where the video lives: 0 system memory, 1 a GPU texture, 2 one texture
// per field. dxgiOut receives the texture format (the low 12 bits).
int FrameGPUTypeGet(IUnknown* frame, INT* dxgiOut = nullptr);

// A trace hook: writes nothing and returns 0.
inline int FrameTrace(IUnknown* frame, OLECHAR* textBuffer) {
  (void)frame;
  (void)textBuffer;
  return 0;
}

// Named 64-bit values and objects in the side data of an object, or of the
// runtime object when none is given. A missing name gives defaultValue with
// size -1; an object without side data gives defaultValue (sizeOut left
// alone). The setters answer E_NOINTERFACE without side data.
LONGLONG StoreValueGet(IUnknown* object, const OLECHAR* name, INT* sizeOut = nullptr, LONGLONG defaultValue = 0);
HRESULT StoreValueSet(IUnknown* object, const OLECHAR* name, LONGLONG value, INT size = 0);
HRESULT StoreObjectSet(IUnknown* object, const OLECHAR* name, IUnknown* item);
// The object stored under `name` (not made local), with a reference for
// the caller; *out stays null when there is none. E_NOINTERFACE without
// side data, else the store's result.
HRESULT StoreObjectGet(IUnknown* object, const OLECHAR* name, IUnknown** out);

// Milliseconds since the frame's creation stamp (0 without a stamp);
// stampOut receives the stamp.
double FrameAgeGet(IUnknown* frame, LONGLONG* stampOut = nullptr);

// Whether a frame is a view of one field of a larger frame: 2 the second
// field, 1 the first, 0 neither (or no frame). offsetOut receives the
// distance of its video from the full frame's.
int FrameFieldViewCheck(IUnknown* frame, LONGLONG* offsetOut = nullptr);

// Writes the loudness into both loudness records of the frame's format.
// E_INVALIDARG for no frame.
HRESULT FrameLoudnessSet(IUnknown* frame, const LUFS_METERS& lufs);

// The packet information of an object through IKXPacket, and, each when
// asked, its time and stream information; all zero (false) when the object
// is no packet.
bool ObjectPacketInfoGet(IUnknown* object, K_PACKET_INFO* info, K_TIME* time = nullptr, K_STREAM_INFO* stream = nullptr);

// The object's IKXFrame; the query's result.
HRESULT KXFrameQuery(IUnknown* object, IKXFrame** out);
// The object's internal frame interface (declared in
// <typelib/internal.h>); the query's result.
struct IKFrame_I;
HRESULT FrameExQuery(IUnknown* object, IKFrame_I** out);

// Carries the side data of one frame over to another: when the first
// carries any data, object or string items, the store object it keeps under
// the empty name is set on the second under the empty name (S_OK); S_FALSE
// when there is nothing; E_NOINTERFACE when either is no frame.
HRESULT FrameSideDataCopy(IUnknown* from, IUnknown* to);
