// Media formats as attributes of a property node.
#include "proptree/mediaprops.h"

#include <cstdio>

#include "proptree/nodepath.h"
#include "proptree/valueparse.h"
#include "ptutil.h"
#include "runtime/mediaformat.h"
#include "runtime/valuetext.h"

using namespace caldre::proptree::detail;

namespace XMLParse {

const OLECHAR* const InterlaceNames[] = {u"auto", u"top", u"bottom", u"progressive", u"inverse", u"field", nullptr};
const OLECHAR* const ScaleTypeNames[] = {u"default", u"ignore-ar", u"letter-box", u"crop", u"no-scale", u"none", nullptr};

HRESULT VideoFormatExtrasFromNode(CoXMLNode* node, K_VID_PROPS* props) {
  if (!node || !props) return E_POINTER;
  bool any = false;
  int v = 0;
  if (NodeAttributeEnumGet(node, u"scale_type", ScaleTypeNames, &v) ||
      NodeAttributeEnumGet(node, u"keep-aspect", ScaleTypeNames, &v)) {
    props->eScaleType = static_cast<eKScaleType>(v > 4 ? 1 : v);
    any = true;
  }
  const std::u16string aspect = NodeAttributeStringGet(node, u"aspect_ratio");
  if (!aspect.empty()) {
    int x = 0, y = 0;
    IntPairParse(aspect.c_str(), &x, &y);
    props->nAspectX = static_cast<SHORT>(x);
    props->nAspectY = static_cast<SHORT>(y);
    any = true;
  }
  if (NodeAttributeEnumGet(node, u"interlace", InterlaceNames, &v)) {
    props->eInterlace = static_cast<eKInterlace>(v);
    any = true;
  }
  return any ? S_OK : S_FALSE;
}

HRESULT VideoFormatFromNode(CoXMLNode* node, K_VID_PROPS* props, bool keepFormat) {
  if (!node || !props) return E_POINTER;
  bool found = false;
  const std::u16string format = NodeAttributeStringGet(node, u"video_format", nullptr, &found);
  if (found && !keepFormat) {
    props->eVideoFormat = static_cast<eKVideoFormat>(VideoFormatFromName(format.c_str(), 0));
    VidPropsComplete(props, true);
  }
  props->nWidth = NodeAttributeIntGet(node, u"width", props->nWidth);
  props->nHeight = NodeAttributeIntGet(node, u"height", props->nHeight);
  props->dblRate = NodeAttributeDoubleGet(node, u"rate", props->dblRate);
  OLECHAR current[kFourccTextSize];
  FourccText(static_cast<uint32_t>(props->fccType), current);
  const std::u16string fcc = NodeAttributeHave(node, u"pixel_format")
                                 ? NodeAttributeStringGet(node, u"pixel_format")
                                 : NodeAttributeStringGet(node, u"colorspace", current);
  props->fccType = static_cast<eKXCC>(FourccFromName(fcc.c_str()));
  VideoFormatExtrasFromNode(node, props);
  props->nRowBytes = 0;
  VidPropsComplete(props, false);
  return S_OK;
}

HRESULT VideoFormatToNode(CoXMLNode* node, const K_VID_PROPS* props, bool skipFormat, bool removeUnset) {
  if (!node) return E_POINTER;
  K_VID_PROPS none{};
  const K_VID_PROPS& p = props ? *props : none;
  auto put = [&](const OLECHAR* name, bool set, auto&& write) {
    if (set) write();
    else if (removeUnset) NodeAttributeRemove(node, name);
  };
  put(u"video_format", p.eVideoFormat != 0 && !skipFormat, [&] {
    NodeAttributeStringSet(node, u"video_format", VideoFormatNameGet(static_cast<INT32>(p.eVideoFormat), u""));
  });
  put(u"width", p.nWidth != 0, [&] { NodeAttributeIntSet(node, u"width", p.nWidth); });
  put(u"height", p.nHeight != 0, [&] { NodeAttributeIntSet(node, u"height", p.nHeight); });
  put(u"rate", p.dblRate > 0, [&] { NodeAttributeDoubleSet(node, u"rate", p.dblRate); });
  put(u"pixel_format", p.fccType != 0, [&] {
    OLECHAR text[kFourccTextSize];
    NodeAttributeStringSet(node, u"pixel_format", FourccText(static_cast<uint32_t>(p.fccType), text));
  });
  put(u"aspect_ratio", p.nAspectX >= 1 && p.nAspectY >= 1, [&] {
    OLECHAR text[24];
    NodeAttributeStringSet(node, u"aspect_ratio", IntPairText(p.nAspectX, p.nAspectY, text, u':'));
  });
  const int interlace = static_cast<int>(p.eInterlace);
  put(u"interlace", interlace > 0 && interlace <= 5,
      [&] { NodeAttributeStringSet(node, u"interlace", InterlaceNames[interlace]); });
  const int scale = static_cast<int>(p.eScaleType);
  put(u"scale_type", scale > 0 && scale <= 4, [&] { NodeAttributeStringSet(node, u"scale_type", ScaleTypeNames[scale]); });
  return S_OK;
}

HRESULT AudioFormatFromNode(CoXMLNode* node, K_AUD_PROPS* props) {
  if (!node || !props) return E_POINTER;
  props->nChannels = NodeAttributeIntGet(node, u"channels", props->nChannels);
  props->nSamplesPerSec = NodeAttributeIntGet(node, u"rate", props->nSamplesPerSec);
  props->nBitsPerSample = NodeAttributeIntGet(node, u"bits", props->nBitsPerSample);
  return S_OK;
}

HRESULT AudioFormatToNode(CoXMLNode* node, const K_AUD_PROPS* props) {
  if (!node || !props) return E_POINTER;
  if (props->nChannels) NodeAttributeIntSet(node, u"channels", props->nChannels);
  if (props->nSamplesPerSec) NodeAttributeIntSet(node, u"rate", props->nSamplesPerSec);
  if (props->nBitsPerSample) NodeAttributeIntSet(node, u"bits", props->nBitsPerSample);
  return S_OK;
}

}  // namespace XMLParse
