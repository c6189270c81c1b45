// The Bluefish444 plug-in's two classes: KXCaptureBF (a live input over the
// cards' input channels) and KXRenderBF (a renderer over their output
// channels), and the enumerations that list every channel of every card
// by name.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <object/kxobjectimpl.h>
#include <typelib/classes.h>

#include "capture.h"
#include "render.h"

namespace bf {

class CoKXCaptureBF;
class CCoKXRenderBF;

// Every input channel of every card as a capture line of `object`: the
// number listed; E_POINTER without a node or an object; -1 when the card
// library cannot be asked; 0x80040275 when it reports no card.
int BFCaptureEnumerate(XMLParse::XMLNodePtr props, CoKXCaptureBF* object);
// Every output channel as an output line (the "genlock_source" choices
// declared on the node); the same results.
int BFRenderEnumerate(XMLParse::XMLNodePtr props, CCoKXRenderBF* object);
// The "keying" choices of an output device: disable, internal and external
// where the card has an onboard keyer, fill and key.
void BFKeyingChoicesBuild(XMLParse::CoXMLNode* props, KRenderBF* device);

class ATL_NO_VTABLE CoKXCaptureBF : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CoKXCaptureBF, &CLSID_KXCaptureBF>,
                                    public KXDeviceBase_Capture<CoKXCaptureBF, KCaptureBF>,
                                    public IConnectionPointContainerImpl<CoKXCaptureBF>,
                                    public IKXObjectImpl<CoKXCaptureBF, IKXObject>,
                                    public KXRegisteredObject<CoKXCaptureBF> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXCaptureBF Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CoKXCaptureBF)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXCaptureBF)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  CoKXCaptureBF();
  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

class ATL_NO_VTABLE CCoKXRenderBF : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CCoKXRenderBF, &CLSID_KXRenderBF>,
                                    public KXDeviceBase_Render<CCoKXRenderBF, KRenderBF>,
                                    public KXRegisteredObject<CCoKXRenderBF> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXRenderBF Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXRenderBF)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  // The framework's hooks (devices/playout.h): each device's busy answer in
  // the list, the keying choices of the device made current, the property
  // node handed to the device's open.
  static constexpr bool kRenderBusyListed = true;
  HRESULT RenderDeviceSelected(KRenderBF* device);
  HRESULT RenderDeviceOpen();

  CCoKXRenderBF();
  HRESULT FinalConstruct();
  void FinalRelease();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

}  // namespace bf
