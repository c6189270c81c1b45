// The non-template helpers of the capture object.
#include "devices/capture.h"

#include <object/propsutil.h>
#include <proptree/nodepath.h>

HRESULT DeviceAttributesApply(XMLParse::CoXMLNode* node, const OLECHAR* text, bool paths) {
  if (!node) return E_UNEXPECTED;
  if (!text) return S_OK;
  bool blank = true;
  for (const OLECHAR* p = text; *p && blank; ++p) blank = *p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n';
  if (blank) return S_OK;
  XMLParse::XMLNodePtr scratch(u"scratch", nullptr, nullptr);
  if (!scratch) return E_OUTOFMEMORY;
  if (!XMLParse::NodeAttributesParse(scratch.Get(), text, nullptr, false, eKUT_Update, paths)) return E_INVALIDARG;
  if (paths) {
    // Paths may have made child nodes: copy the whole scratch tree over.
    scratch->NodeCopyTo(node, false, eKUT_Update, nullptr);
    return S_OK;
  }
  scratch->NodeAttributesCopy(node, eKUT_Update, nullptr, nullptr, nullptr);
  return S_OK;
}

bool CaptureFormatsDiffer(const K_AV_PROPS& wanted, const K_AV_PROPS& device) {
  const bool videoWanted = VidPropsCheck(&wanted.vidProps, true);
  const bool audioWanted = AudPropsCheck(&wanted.audProps, true);
  if (!videoWanted && !audioWanted) return false;
  const bool videoSame = VideoPropsEqual(&wanted.vidProps, &device.vidProps, 0, 0);
  const bool audioSame = wanted.audProps.nChannels == device.audProps.nChannels &&
                         wanted.audProps.nBitsPerSample == device.audProps.nBitsPerSample &&
                         wanted.audProps.nSamplesPerSec == device.audProps.nSamplesPerSec;
  return !(videoSame && audioSame);
}

bool CapturePixelFormatAllowed(UINT32 fcc) {
  return FourccIsAccepted(fcc) && (fcc != eKXCC_NV12 || GpuPipelineEnabled());
}

bool VideoPropsAnySet(const K_VID_PROPS& v) {
  return v.dblRate != 0 || v.eVideoFormat != 0 || v.fccType != 0 || v.nAspectX != 0 || v.nAspectY != 0 ||
         v.nWidth != 0 || v.nHeight != 0 || v.eInterlace != 0;
}

bool VideoFourccBottomUp(UINT32 fcc) {
  return fcc == eKXCC_RGB8 || fcc == eKXCC_RGB24 || fcc == eKXCC_RGB32 || fcc == eKXCC_ARGB32 || fcc == 0xE436EB7B ||
         fcc == 0xE436EB7C || fcc == eKXCC_r210;
}

HRESULT DeviceDescriptionText(const OLECHAR* video, bool audioEnabled, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  XMLParse::XMLNodePtr node(u"device", nullptr, nullptr);
  if (!node) return E_OUTOFMEMORY;
  XMLParse::NodeAttributeStringSet(node.Get(), u"video", video ? video : u"");
  XMLParse::NodeAttributeBoolSet(node.Get(), u"audio_enabled", audioEnabled);
  return XMLParse::NodeSaveText(node.Get(), out);
}
