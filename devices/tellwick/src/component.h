// The Tellwick plug-in's two classes: KXCaptureQZ2 (a live input over the
// inputs of every Tellwick device) and KXRenderQZ2 (a renderer over their
// outputs), and the enumerations that list them by name.
//
// The output class follows rules of its own for the device choice and the
// frame intake (its own IKXDevice and IKXReceiver over the framework's
// playout object): a device is opened with the object's property tree and
// its failure answered; frames are converted to the object's output format
// and queued with their property text; a refused frame answers S_FALSE.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <object/kxobjectimpl.h>
#include <transport/deq.h>
#include <typelib/classes.h>

#include "capture.h"
#include "render.h"

namespace qz {

class CoKXCaptureQZ2;
class CoKXRenderQZ2;

// A capture device of (device index, input index): 0x80070585 for indexes
// outside the library's devices and their inputs, E_POINTER without out.
HRESULT QzCaptureCreate(int device, int input, XMLParse::XMLNodePtr props, KCaptureQZ2** out);
// Every input (output) of every device into the object's list, by name,
// a name already listed once; the number listed, E_POINTER without object.
int QzCaptureEnumerate(CoKXCaptureQZ2* object);
int QzRenderEnumerate(CoKXRenderQZ2* object);

class ATL_NO_VTABLE CoKXCaptureQZ2 : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CoKXCaptureQZ2, &CLSID_KXCaptureQZ2>,
                                     public KXDeviceBase_Capture<CoKXCaptureQZ2, KCaptureQZ2>,
                                     public IConnectionPointContainerImpl<CoKXCaptureQZ2>,
                                     public IKXObjectImpl<CoKXCaptureQZ2, IKXObject>,
                                     public KXRegisteredObject<CoKXCaptureQZ2> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXCaptureQZ2 Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CoKXCaptureQZ2)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXCaptureQZ2)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

// A frame waiting in the output queue with the property text it came with.
struct QueuedFrame {
  CComPtr<IKXFrame> frame;
  CComBSTR text;
};

class ATL_NO_VTABLE CoKXRenderQZ2 : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CoKXRenderQZ2, &CLSID_KXRenderQZ2>,
                                    public KXDeviceBase_Render<CoKXRenderQZ2, KRenderQZ2>,
                                    public IConnectionPointContainerImpl<CoKXRenderQZ2>,
                                    public IKXObjectImpl<CoKXRenderQZ2, IKXObject>,
                                    public KXRegisteredObject<CoKXRenderQZ2> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXRenderQZ2 Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CoKXRenderQZ2)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXRenderQZ2)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  CoKXRenderQZ2();
  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  // --- IKXDevice: this class's rules -------------------------------------------
  STDMETHOD(DeviceGetByIndex)(INT _nType, INT _nIndex, BSTR* _pbsName, INT* _pnBusy) override;
  STDMETHOD(DeviceSet)(INT _nType, INT _nIndex, BSTR _bsParams) override;
  STDMETHOD(DeviceGet)(INT _nType, INT* _pnIndex, BSTR* _pbsName) override;
  STDMETHOD(DeviceOpen)(BSTR _bsDevice, BSTR _bsParams) override;
  STDMETHOD(DeviceClose)() override;
  // --- IKXReceiver ---------------------------------------------------------------
  STDMETHOD(ReceiverFramePut)(IKXFrame* _pFrame, LONGLONG _llMaxWait, BSTR _bsHints) override;

  // Property changes reach the current device under the object lock; its
  // failure is the set's.
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);
  // The queue's delivery: the frame with its property text.
  HRESULT DeqProcess(QueuedFrame& item, int remaining);
  using KXDeviceBase_Render<CoKXRenderQZ2, KRenderQZ2>::DeqProcess;
  // One frame to the current device (E_UNEXPECTED without one).
  HRESULT FrameRender(IKXFrame* frame, const OLECHAR* text);
  // The object's output format (zero until a frame or a client set it).
  K_AV_PROPS OutputFormatGet();
  int QueuedCount() { return m_queue.Size(); }

  CComPtr<IUnknown> m_pUnkMarshaler;

 private:
  CAutoCritSec m_objectLock;  // re-entrant: the device choice and the device calls
  CAutoCritSec m_formatLock;
  K_AV_PROPS m_output{};
  CComPtr<IKXConverter> m_converter;
  CDeqActive<CoKXRenderQZ2, QueuedFrame> m_queue{this};
};

}  // namespace qz
