// The DekTec plug-in's two classes: KXCaptureDT (a live input over the
// cards' input ports) and KXRenderDT (a renderer over their output ports),
// and the list builds that name the ports.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <object/kxobjectimpl.h>
#include <typelib/classes.h>

#include "capture.h"
#include "render.h"

namespace dt {

class CoKXCaptureDT;
class CCoKXRenderDT;

// Every usable input port as a capture line of `object`; the number listed
// (0 when the scan fails), E_POINTER without node or object.
int DTInputListBuild(XMLParse::XMLNodePtr props, CoKXCaptureDT* object);
// Every usable output port as an output line; the number listed.
int DTOutputListBuild(XMLParse::XMLNodePtr props, CCoKXRenderDT* object);

class ATL_NO_VTABLE CoKXCaptureDT : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CoKXCaptureDT, &CLSID_KXCaptureDT>,
                                    public KXDeviceBase_Capture<CoKXCaptureDT, KCaptureDT>,
                                    public IConnectionPointContainerImpl<CoKXCaptureDT>,
                                    public IKXObjectImpl<CoKXCaptureDT, IKXObject>,
                                    public KXRegisteredObject<CoKXCaptureDT> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXCaptureDT Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CoKXCaptureDT)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXCaptureDT)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

// The output class: the framework's playout object with its own frame step
// (an open that fails is returned and counted, nothing fills the slot), a
// device choice that does not open the device, and an open that reaches the
// device with its own property node. No IKXFormat.
class ATL_NO_VTABLE CCoKXRenderDT : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CCoKXRenderDT, &CLSID_KXRenderDT>,
                                    public KXDeviceBase_Render<CCoKXRenderDT, KRenderDT>,
                                    public KXRegisteredObject<CCoKXRenderDT> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXRenderDT Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXRenderDT)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  CCoKXRenderDT();
  HRESULT FinalConstruct();
  void FinalRelease();

  // IKXDevice: the previous device closed when it played, the entry made
  // current (not opened); the current device opened with its node.
  STDMETHOD(DeviceSet)(INT _nType, INT _nIndex, BSTR _bsParams) override;
  STDMETHOD(DeviceOpen)(BSTR _bsDevice, BSTR _bsParams) override;

  // The frame step of the queue and of unqueued puts.
  HRESULT RenderFrame(IKXFrame* frame);

  CComPtr<IUnknown> m_pUnkMarshaler;
};

}  // namespace dt
