// Frame grab.
#include "object/framegrab.h"

#include <atlbase.h>

#include <proptree/nodepath.h>
#include <proptree/valueparse.h>
#include <proptree/xmltext.h>
#include <runtime/mediaformat.h>

#include "object/objerror.h"
#include "object/propsutil.h"
#include "object/runtimeobject.h"

#include <runtime/runtimeobj.h>

FrameGrabParams::FrameGrabParams(const OLECHAR* text) : pixelFormat(eKXCC_ARGB32) {
  XMLNodePtr node = XMLParse::XMLNodePtrFromText(text ? text : u"", 1);
  CoXMLNode* n = node.Get();
  if (!n) return;
  maxWait = XMLParse::NodeAttributeIntGet(n, u"max_wait", 1000);
  once = XMLParse::NodeAttributeBoolGet(n, u"once", false);
  direct = XMLParse::NodeAttributeBoolGet(n, u"direct", false);
  field = XMLParse::NodeAttributeIntGet(n, u"field", 0);
  pixelFormat = PixelFormatAttributeGet(n, u"pixel_format", eKXCC_ARGB32);
  bool found = false;
  const bool g = XMLParse::NodeAttributeBoolGet(n, u"gpu", false, &found);
  gpu = found ? (g ? 1 : 0) : -1;
}

uint32_t PixelFormatAttributeGet(CoXMLNode* node, const OLECHAR* name, uint32_t defaultValue) {
  bool found = false;
  const std::u16string text = XMLParse::NodeAttributeStringGet(node, name, nullptr, &found);
  if (!found) return defaultValue;
  const uint32_t code = FourccFromName(text.c_str());
  if (code) return code;
  if (_wcsicmp(text.c_str(), u"default") == 0) return 0;
  return defaultValue;
}

namespace {

HRESULT Clone(IUnknown* frame, eKFrameClone type, uint32_t pixelFormat, IKFrame** out) {
  const HRESULT hr = FrameCloneViaFactory(frame, out, type, static_cast<eKXCC>(pixelFormat));
  if (SUCCEEDED(hr) && !*out) return E_UNEXPECTED;
  return hr;
}

}  // namespace

HRESULT FrameGrabCopy(IKXFrame* frame, const FrameGrabParams& params, IKFrame** out) {
  if (!frame || !out) return E_POINTER;
  if (params.direct) return frame->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(out));
  eKFrameClone type = eKFC_Reference;
  if (params.gpu == 1) type = type | eKFC_ForceGPU;
  else if (params.gpu == 0 || !GpuPipelineEnabled()) type = type | eKFC_ForceCPU;
  if (params.field >= 1) {
    K_AV_PROPS props{};
    INT samples = 0;
    if (SUCCEEDED(frame->KXAVPropsGet(&props, &samples)) && VidPropsFieldOrderGet(&props.vidProps) != 0 &&
        VidPropsCheck(&props.vidProps, true)) {
      CComPtr<IKXFrame> cut;
      HRESULT hr = frame->KXCut(params.field, nullptr, &cut);
      if (FAILED(hr)) return hr;
      if (!cut) return E_UNEXPECTED;
      if (params.pixelFormat == 0 || FourccEqual(params.pixelFormat, props.vidProps.fccType, true))
        return cut->QueryInterface(__uuidof(IKFrame), reinterpret_cast<void**>(out));
      return Clone(cut, type, params.pixelFormat, out);
    }
  }
  return Clone(frame, type, params.pixelFormat, out);
}
