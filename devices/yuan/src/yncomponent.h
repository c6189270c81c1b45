// The Yuan plug-in's two classes: KXCaptureYN (CoKXCaptureYN over the
// capture devices KCaptureYN) and KXRenderYN (CCoKXRenderYN, its own
// device and receiver object over the file player KRenderYN).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <devices/capture.h>
#include <object/kxobjectimpl.h>
#include <object/propsimpl.h>
#include <transport/deq.h>
#include <typelib/classes.h>
#include <typelib/transport.h>

#include "ynline.h"
#include "ynrender.h"

namespace yuan {

class ATL_NO_VTABLE CoKXCaptureYN : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CoKXCaptureYN, &CLSID_KXCaptureYN>,
                                    public KXDeviceBase_Capture<CoKXCaptureYN, KCaptureYN>,
                                    public IConnectionPointContainerImpl<CoKXCaptureYN>,
                                    public IKXObjectImpl<CoKXCaptureYN, IKXObject>,
                                    public KXRegisteredObject<CoKXCaptureYN> {
 public:
  DECLARE_REGISTRY_CLASS_EX(u"KXCaptureYN Class", nullptr, nullptr, u"Free", &LIBID_KXDeviceYNLib, u"1.0", nullptr)
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CoKXCaptureYN)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXCaptureYN)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  CoKXCaptureYN();
  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

class ATL_NO_VTABLE CCoKXRenderYN : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CCoKXRenderYN, &CLSID_KXRenderYN>,
                                    public IKPropsImpl<CCoKXRenderYN, IKXProps>,
                                    public IKXDevice,
                                    public IKXReceiver,
                                    public KXRegisteredObject<CCoKXRenderYN> {
 public:
  DECLARE_REGISTRY_CLASS_EX(u"KXRenderYN Class", nullptr, nullptr, u"Free", &LIBID_KXDeviceYNLib, u"1.0", nullptr)
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXRenderYN)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  CCoKXRenderYN();
  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IKXDevice
  STDMETHOD(DeviceGetCount)(INT _nType, INT* _pnCount) override;
  STDMETHOD(DeviceGetByIndex)(INT _nType, INT _nIndex, BSTR* _pbsName, INT* _pnBusy) override;
  STDMETHOD(DeviceSet)(INT _nType, INT _nIndex, BSTR _bsParams) override;
  STDMETHOD(DeviceGet)(INT _nType, INT* _pnIndex, BSTR* _pbsName) override;
  STDMETHOD(DeviceShowProps)(LONGLONG) override;
  STDMETHOD(DeviceOpen)(BSTR _bsConfig, BSTR _bsParams) override;
  STDMETHOD(DeviceClose)() override;
  STDMETHOD(DeviceGetInternal)(BSTR, IUnknown**) override;
  // --- IKXReceiver
  STDMETHOD(ReceiverFramePut)(IKXFrame* _pFrame, LONGLONG _llMaxWait, BSTR _bsHints) override;

  // Property changes reach the current device.
  HRESULT PropsChangedHandler(const OLECHAR* name, const OLECHAR* value);
  // The queue's delivery.
  HRESULT DeqProcess(CComPtr<IKXFrame>& frame, int);
  // One frame to the current device on the caller's thread.
  HRESULT FrameRender(IKXFrame* frame);

  CComPtr<IUnknown> m_pUnkMarshaler;

 private:
  CComPtr<KRenderYN> CurrentGet();

  CAutoCritSec m_objectLock;
  SRWLOCK m_currentLock;
  std::vector<CComBSTR> m_names;
  std::vector<CComPtr<KRenderYN>> m_devices;
  CComPtr<KRenderYN> m_apCurrentDevice;
  // The result of the last hand-over by the queue's thread.
  std::atomic<HRESULT> m_lastResult{S_OK};
  // Declared last, destroyed first: its thread delivers through the members above.
  std::unique_ptr<CDeqActive<CCoKXRenderYN, CComPtr<IKXFrame>>> m_pQueue;
};

}  // namespace yuan
