// The DELTACAST plug-in's two classes: KXCaptureDC (a live input over the
// boards' receive channels) and KXRendererDC (a renderer over their
// transmit channels), and the enumerations that list the channels by name.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <object/kxobjectimpl.h>
#include <typelib/classes.h>

#include "capture.h"
#include "render.h"

namespace dc {

class CCoKXCaptureDC;
class CCoKXRendererDC;

// Every receive channel of every board as a capture line of `object` (IP
// boards with the receive part of "dc.ip_config"); the number listed, or
// the card library's failure as an HRESULT.
int CaptureDeviceListBuild(XMLParse::XMLNodePtr props, CCoKXCaptureDC* object);
// Every transmit channel as an output line, with the keying and genlock
// choices of keyer boards; the number listed or the library's failure.
int RenderDeviceListBuild(XMLParse::XMLNodePtr props, CCoKXRendererDC* object);

class ATL_NO_VTABLE CCoKXCaptureDC : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CCoKXCaptureDC, &CLSID_KXCaptureDC>,
                                     public KXDeviceBase_Capture<CCoKXCaptureDC, KCaptureDC>,
                                     public IConnectionPointContainerImpl<CCoKXCaptureDC>,
                                     public IKXObjectImpl<CCoKXCaptureDC, IKXObject>,
                                     public KXRegisteredObject<CCoKXCaptureDC> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXCaptureDC Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXCaptureDC)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCoKXCaptureDC)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  CCoKXCaptureDC();
  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

class ATL_NO_VTABLE CCoKXRendererDC : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CCoKXRendererDC, &CLSID_KXRendererDC>,
                                      public KXDeviceBase_Render<CCoKXRendererDC, KXRendererDC>,
                                      public KXRegisteredObject<CCoKXRendererDC> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXRendererDC Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXRendererDC)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  CCoKXRendererDC();
  HRESULT FinalConstruct();
  void FinalRelease();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

}  // namespace dc
