// The device framework's test module (libs/Korvane.Device.Test.x64.so, tests
// only): a capture class and a playout class over loopback lines of the
// simulated card core. One rig per process: a card with four outputs and four
// inputs, output n cabled to input n, free-running clock, PAL pictures in
// UYVY with two 16-bit audio channels. What playout line n plays arrives on
// capture line n. The vendor classes KLoopCapture and KLoopRender use the
// device contract only.
//
// Lines are scripted by "loop." properties of their object:
//   capture: "loop.busy" and "loop.open_fail" (lists of line indexes),
//            "loop.video_formats" (the eVideoFormat numbers the input takes;
//            empty: all), "loop.audio_formats" (a number: the device lists that
//            many audio formats itself), "loop.flush" = 1 (the next frame comes
//            with "__Flush_Buffer__"), "loop.force_format" = 1 (the next frame
//            comes with "__Force_Update_FrameFormat_(NDI)__")
//   playout: "loop.retry" (answer 0x80040203 that many times), "loop.abort_at"
//            (answer E_ABORT for that frame number), "loop.hold" = true (puts
//            wait until it is set false), "loop.fail" (an HRESULT for every put);
//            its "keying" property lists "disable", "internal", "external"
//            (a schema only: the lines key nothing)
// Frames carry their number in the first four bytes of the picture; the
// capture line puts it back into K_TIME (start = n x 40 ms) and the data
// item 'LNUM'.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include <devices/capture.h>
#include <devices/playout.h>
#include <object/kxobjectimpl.h>
#include <typelib/classes.h>

namespace simcard {
class Connector;
class Rig;
}  // namespace simcard

namespace devloop {

inline constexpr int kLines = 4;
inline constexpr LONGLONG kPeriod = 400000;
// The side-data item that carries a frame's number.
inline constexpr OLECHAR kNumberItem[] = u"LNUM";

// The process's loopback rig, made when the first line of any object needs
// it and gone with the last line (null when it cannot be made); each test's
// objects thus start on a fresh card.
std::shared_ptr<simcard::Rig> LoopRigAcquire();
// The loopback connectors of line n of a rig (null without one).
simcard::Connector* LoopInput(simcard::Rig* rig, int line);
simcard::Connector* LoopOutput(simcard::Rig* rig, int line);
// PAL UYVY with two 16-bit channels at 48 kHz.
K_AV_PROPS LoopFormat();
// Whether `list` (numbers separated by "," or blanks) holds `value`.
bool NumberListHas(const std::u16string& list, int value);

class KLoopCapture : public KCaptureBase<KLoopCapture> {
 public:
  KLoopCapture(std::shared_ptr<simcard::Rig> rig, int line);
  ~KLoopCapture() override;

  int Capture_IsBusy() override;
  bool Capture_IsFormatSupported(const K_VID_PROPS* video) override;
  bool Capture_EnumFormats(AudioFormatList& list) override;
  HRESULT Capture_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Capture_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Capture_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Capture_Start(const K_AV_PROPS* wanted, void* owner, CaptureFrameCallback callback) override;
  HRESULT Capture_Stop() override;
  HRESULT Capture_Close() override;
  bool Capture_EnumVideoFormats(VideoFormatList&) { return false; }

  // Starts the input (started, not yet running) when a signal reaches it
  // now; nothing otherwise.
  void SignalTake();

 private:
  void Run();
  std::u16string Prop(const OLECHAR* name);

  simcard::Connector* Input() { return LoopInput(rig_.get(), line_); }
  std::shared_ptr<simcard::Rig> rig_;
  int line_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flush_{false};
  std::atomic<bool> force_{false};
};

class KLoopRender : public KRenderBase<KLoopRender> {
 public:
  KLoopRender(std::shared_ptr<simcard::Rig> rig, int line);
  ~KLoopRender() override;

  int Render_IsBusy() override { return 0; }
  HRESULT Render_OnPropsSet(const OLECHAR* name, const OLECHAR* value) override;
  HRESULT Render_PropsGet(const OLECHAR* name, BSTR* value) override;
  HRESULT Render_Open(XMLParse::XMLNodePtr props) override;
  HRESULT Render_FramePut(IKXFrame* frame, XMLParse::XMLNodePtr props) override;
  HRESULT Render_Close() override;
  HRESULT Render_Reserved() override { return 0; }
  HRESULT Render_Start(const K_AV_PROPS* format, IKXFrame* frame);

 private:
  simcard::Connector* Output() { return LoopOutput(rig_.get(), line_); }
  std::shared_ptr<simcard::Rig> rig_;
  int line_;
  HANDLE released_;  // manual reset: set while puts are not held
  // A put holds its slot from taking it to handing it back; a stop takes
  // the card's slots back, so it waits for the put in flight.
  std::mutex putLock_;
};

// --- the two COM classes -------------------------------------------------------

class ATL_NO_VTABLE CCoKXCaptureTest : public CComObjectRootEx<CComMultiThreadModel>,
                                       public CComCoClass<CCoKXCaptureTest, &CLSID_KXCaptureTest>,
                                       public KXDeviceBase_Capture<CCoKXCaptureTest, KLoopCapture>,
                                       public IConnectionPointContainerImpl<CCoKXCaptureTest>,
                                       public IKXObjectImpl<CCoKXCaptureTest, IKXObject>,
                                       public KXRegisteredObject<CCoKXCaptureTest> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXCaptureTest Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXCaptureTest)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CCoKXCaptureTest)
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  STDMETHOD(KXClose)() override { return DeviceClose(); }
  STDMETHOD(KXInternalGet)(BSTR, IUnknown**) override { return E_NOTIMPL; }
  eKState KXStateCurrent();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

class ATL_NO_VTABLE CCoKXRenderTest : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CCoKXRenderTest, &CLSID_KXRenderTest>,
                                      public KXDeviceBase_Render<CCoKXRenderTest, KLoopRender>,
                                      public KXRegisteredObject<CCoKXRenderTest> {
 public:
  DECLARE_REGISTRY_CLASS(u"KXRenderTest Class", nullptr, nullptr, u"Free")
  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()

  BEGIN_COM_MAP(CCoKXRenderTest)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXReceiver)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)
  END_COM_MAP()

  CCoKXRenderTest();
  HRESULT FinalConstruct();
  void FinalRelease();

  CComPtr<IUnknown> m_pUnkMarshaler;
};

}  // namespace devloop
