// Frame grab (ObjectFrameGet): a copy of the latest frame an object
// delivered, optionally one field of it and in another pixel format.
#pragma once

#include <cstdint>

#include <windows.h>

#include <proptree/xmlnode.h>
#include <typelib/frames.h>

// The parameter list of ObjectFrameGet.
struct FrameGrabParams {
  explicit FrameGrabParams(const OLECHAR* text);
  LONG maxWait = 1000;   // milliseconds; 0 or less: no wait
  bool once = false;     // take the frame out of the slot
  bool direct = false;   // the stored frame itself
  int field = 0;         // 1 or above: that field of an interlaced frame
  uint32_t pixelFormat;  // 0 keeps the frame's own format
  int gpu = -1;          // 1 copy on the GPU, 0 on the CPU, -1 as the runtime says
};

// A pixel-format attribute: a name or four characters; "default" gives 0;
// anything else (or no attribute) the default.
uint32_t PixelFormatAttributeGet(XMLParse::CoXMLNode* node, const OLECHAR* name, uint32_t defaultValue);

// The copy that ObjectFrameGet answers for a frame taken from the slot.
// CO_E_CLASS_CREATE_FAILED when no runtime object can copy it.
HRESULT FrameGrabCopy(IKXFrame* frame, const FrameGrabParams& params, IKFrame** out);
