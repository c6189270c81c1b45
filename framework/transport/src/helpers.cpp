// Frame and object helpers of the transport.
#include "transport/helpers.h"

#include <cwchar>

#include <object/propsutil.h>
#include <proptree/nodepath.h>
#include <runtime/frameaccess.h>
#include <runtime/runtimeobj.h>
#include <typelib/frames.h>
#include <typelib/playlist.h>

#include "transport/common.h"

HRESULT FrameInternalGet(IUnknown* object, IKFrame_I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_NOINTERFACE;
  return object->QueryInterface(__uuidof(IKFrame_I), reinterpret_cast<void**>(out));
}

namespace {
// The item's inner object (with a reference), or null for a non-item.
CComPtr<IUnknown> InnerOf(IUnknown* object) {
  CComQIPtr<IKItem> item(object);
  CComPtr<IUnknown> inner;
  if (item) item->ItemInnerGet(&inner);
  return inner;
}
}  // namespace

bool ObjectsSameInner(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  CComPtr<IUnknown> x = InnerOf(a), y = InnerOf(b);
  return ComObjectsEqual(CComQIPtr<IKItem>(a) ? x.p : a, CComQIPtr<IKItem>(b) ? y.p : b);
}

bool ItemsSameInner(IUnknown* a, IUnknown* b) {
  CComPtr<IUnknown> x = a ? InnerOf(a) : CComPtr<IUnknown>();
  CComPtr<IUnknown> y = b ? InnerOf(b) : CComPtr<IUnknown>();
  const bool itemA = a && CComQIPtr<IKItem>(a), itemB = b && CComQIPtr<IKItem>(b);
  if (itemA != itemB) return false;
  return ComObjectsEqual(x, y);
}

bool FramesSame(IUnknown* a, IUnknown* b, bool compareBuffers) {
  CComQIPtr<IKXFrame> fa(a), fb(b);
  if (!fa || !fb) return fa.p == fb.p;
  KX_FRAME_INFO ia{}, ib{};
  fa->KXAllGet(&ia);
  fb->KXAllGet(&ib);
  if (ia.lpVideo || ib.lpVideo) return compareBuffers ? ia.lpVideo == ib.lpVideo : ia.llVideoID == ib.llVideoID;
  CComPtr<IUnknown> ta, tb;
  if (CComQIPtr<IKXFrameGPU> ga{a}) ga->KXVideoGetTexture(0, &ta, nullptr);
  if (CComQIPtr<IKXFrameGPU> gb{b}) gb->KXVideoGetTexture(0, &tb, nullptr);
  return ComObjectsEqual(ta, tb);
}

int ObjectIntPropGet(IUnknown* object, const OLECHAR* name, int defaultValue) {
  const CComBSTR text = ObjectPropGetBstr(object, name);
  if (text.Length() == 0) return defaultValue;
  const OLECHAR* p = text.m_str;
  while (*p == u' ') ++p;
  bool negative = false;
  if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
  long long value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    value = value * 10 + (*p - u'0');
    if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
  }
  return static_cast<int>(negative ? -value : value);
}

CHandleHolder& HandleHolderCopy(CHandleHolder& copy, const CHandleHolder& source) {
  copy.HandleClose();
  if (!source.HandleIsValid()) return copy;
  HANDLE duplicate = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), source.HandleGet(), GetCurrentProcess(), &duplicate, 0, FALSE,
                      DUPLICATE_SAME_ACCESS))
    copy.HandleAttach(duplicate);
  return copy;
}

HRESULT FrameGpuUploadMark(bool keep, CComPtr<IKXFrame>& frame, eKFrameClone type, eKXCC fcc) {
  if (!frame) return E_INVALIDARG;
  if (keep && FrameGPUTypeGet(frame) != 0) {
    K_AV_PROPS props{};
    if (SUCCEEDED(frame->KXAVPropsGet(&props, nullptr)) && props.vidProps.fccType == fcc) return S_FALSE;
  }
  IKXFactory* runtime = KXFactoryGet();
  if (!runtime) return E_UNEXPECTED;
  CComPtr<IKXFrame> clone;
  const HRESULT hr = runtime->KXFrameClone(frame, &clone, type, fcc);
  if (FAILED(hr)) return hr;
  if (!clone) return E_OUTOFMEMORY;
  frame = clone;
  return S_OK;
}

bool ConverterUseTest(XMLParse::CoXMLNode* props, IUnknown* frame) {
  if (props && XMLParse::NodeAttributeBoolGet(props, u"kxconverter.enabled", false)) return true;
  return frame && FrameGPUTypeGet(frame) != 0;
}
