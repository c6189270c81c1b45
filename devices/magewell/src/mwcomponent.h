// The Magewell plug-in's class KXCaptureMW (CoKXCaptureMW over the line
// class KCaptureMW) and the channel enumeration that fills its device list.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <devices/capture.h>
#include <object/kxobjectimpl.h>
#include <typelib/classes.h>

#include "mwline.h"

namespace mw {

class CoKXCaptureMW;

// Every Magewell channel with a product identifier as a line of `object`,
// ordered by board and channel index, named "Magewell <product> bb-cc" (a
// name already listed gets " (2)", " (3)", ... appended); the number listed.
int MagewellChannelListBuild(XMLParse::XMLNodePtr props, CoKXCaptureMW* object);

class ATL_NO_VTABLE CoKXCaptureMW : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CoKXCaptureMW, &CLSID_KXCaptureMW>,
                                    public KXDeviceBase_Capture<CoKXCaptureMW, KCaptureMW>,
                                    public IKXCaptureMW,
                                    public IConnectionPointContainerImpl<CoKXCaptureMW>,
                                    public IKXObjectImpl<CoKXCaptureMW, IKXObject>,
                                    public KXRegisteredObject<CoKXCaptureMW> {
 public:
  DECLARE_REGISTRY_CLASS_EX(u"KXCaptureMW Class", nullptr, nullptr, u"Free", &LIBID_KXDeviceMWLib, u"1.0", nullptr)
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CoKXCaptureMW)
  COM_INTERFACE_ENTRY(IKXCaptureMW)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXCaptureMW)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  CoKXCaptureMW();
  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;

 private:
  bool m_bInstance = false;
};

}  // namespace mw
