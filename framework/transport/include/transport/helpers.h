// Frame and object helpers of the transport: whether two objects (or the
// inner objects of two items) are the same, whether two frames carry the
// same picture, an integer property of another object, a copy of a handle
// holder. Frames are made local with FrameMakeLocal (object/reader.h); the
// processor's rate is CpuMHzGet (runtime/clock.h).
#pragma once

#include <atlbase.h>
#include <windows.h>

#include <runtime/holders.h>
#include <typelib/internal.h>

namespace XMLParse {
class CoXMLNode;
}

// Whether a frame proxy or an active converter skips parts of its own CPU
// format work for the frame: the boolean "kxconverter.enabled" of the
// object's property tree `props` (default false) is true, or the frame's
// video is a GPU texture. The composer and the file source each ask it with
// their own tree.
bool ConverterUseTest(XMLParse::CoXMLNode* props, IUnknown* frame);

// QueryInterface for the internal frame interface.
HRESULT FrameInternalGet(IUnknown* object, IKFrame_I** out);
// The same object, an item standing for its inner object; two nulls are
// the same, one null is not.
bool ObjectsSameInner(IUnknown* a, IUnknown* b);
// The inner objects of two items are the same object; an object that is
// no item gives an empty side (two non-items are the same).
bool ItemsSameInner(IUnknown* a, IUnknown* b);
// Both frames denote the same picture: the same video buffer (with
// compareBuffers) or video id; GPU frames by their field-0 texture. Objects
// that are not frames are the same only when neither is one.
bool FramesSame(IUnknown* a, IUnknown* b, bool compareBuffers);
// The object's property as an integer (its leading digits, 0 for none); the
// default when it is absent or empty.
int ObjectIntPropGet(IUnknown* object, const OLECHAR* name, int defaultValue);
// A duplicate of the source's handle (same access) in `copy`, which is
// emptied first; returns `copy`.
CHandleHolder& HandleHolderCopy(CHandleHolder& copy, const CHandleHolder& source);
// The held frame on the GPU: unless `keep` and it already is a GPU frame
// of the pixel format `fcc` (S_FALSE, kept), the runtime's clone of it
// with `type` and `fcc` replaces it (S_OK); the clone's failure otherwise
// (the holder keeps its frame; E_INVALIDARG for an empty holder).
HRESULT FrameGpuUploadMark(bool keep, CComPtr<IKXFrame>& frame, eKFrameClone type, eKXCC fcc);
