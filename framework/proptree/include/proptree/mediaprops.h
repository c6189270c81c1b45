// Media formats as attributes of a property node: "video_format", "width",
// "height", "rate", "pixel_format" (or "colorspace"), "aspect_ratio",
// "interlace", "scale_type" (or "keep-aspect"); audio "channels", "rate",
// "bits".
#pragma once

#include <typelib/types.h>

#include "proptree/xmlnode.h"

namespace XMLParse {

// Words of eKInterlace and eKScaleType ("none" reads as eKST_IgnoreAR).
extern const OLECHAR* const InterlaceNames[];
extern const OLECHAR* const ScaleTypeNames[];

// Reads a node into a video format: the standard format (unless keepFormat)
// with its parameters, then the attributes that are present, then the
// record completed. E_POINTER for no node or record.
HRESULT VideoFormatFromNode(CoXMLNode* node, K_VID_PROPS* props, bool keepFormat);
// Scale type, aspect ratio and interlace only: S_OK when one was found.
HRESULT VideoFormatExtrasFromNode(CoXMLNode* node, K_VID_PROPS* props);
// Writes the set fields (a null record: none is set); removeUnset removes
// the attributes of unset fields.
HRESULT VideoFormatToNode(CoXMLNode* node, const K_VID_PROPS* props, bool skipFormat, bool removeUnset);
HRESULT AudioFormatFromNode(CoXMLNode* node, K_AUD_PROPS* props);
HRESULT AudioFormatToNode(CoXMLNode* node, const K_AUD_PROPS* props);

// Names other parts of the system use for the same operations.
inline HRESULT VidPropsNodeWrite(CoXMLNode* node, const K_VID_PROPS* props, bool skipVideoFormat, bool removeUnset) {
  return VideoFormatToNode(node, props, skipVideoFormat, removeUnset);
}
inline HRESULT VidPropsNodeRead(CoXMLNode* node, K_VID_PROPS* props) {
  if (!node || !props) return E_POINTER;
  return VideoFormatExtrasFromNode(node, props);
}
inline HRESULT VideoPropsFromNode(CoXMLNode* node, K_VID_PROPS* props, bool keepFormat) {
  return VideoFormatFromNode(node, props, keepFormat);
}

}  // namespace XMLParse
