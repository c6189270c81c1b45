// CoKXCaptureWindows: the window capture plug-in's component ("KXCaptureWindows
// Class", threading "Neutral"): the device framework's capture object over
// its one device, KCaptureWindows, with the plug-in's property vocabulary
// (defaults, stored settings, schema) and the live list of capturable
// windows as the options of "capture.follow_window_by_handle".
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <capture/windowlist.h>
#include <capture/x11.h>
#include <devices/capture.h>
#include <object/kxobjectimpl.h>
#include <typelib/classes.h>

#include "device.h"

namespace caldre::capwin {

inline constexpr OLECHAR kSettingsKey[] = u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceWindows";
// How long creation waits for the display (connect and set-up each).
inline constexpr int kDisplayTimeoutMs = 3000;

// The option value and description of one capturable window.
std::u16string WindowOptionValue(uint32_t window);
std::u16string WindowOptionText(const capture::CapturableWindow& w);

// Writes the defaults of the property table into `node` (in table order).
void CapturePropsDefaults(XMLParse::CoXMLNode* node);
// Builds the schema entries; `audioDevices` are the options of
// "capture.audio_device" after "none".
void CapturePropsSchema(XMLParse::CoXMLNode* node, const std::vector<std::u16string>& audioDevices);
// Declares the window options ("none" and one per window) with the help
// text of the live list.
void WindowOptionsDefine(XMLParse::CoXMLNode* node, const std::vector<capture::CapturableWindow>& windows);

class ATL_NO_VTABLE CoKXCaptureWindows : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                         public CComCoClass<CoKXCaptureWindows, &CLSID_KXCaptureWindows>,
                                         public KXDeviceBase_Capture<CoKXCaptureWindows, KCaptureWindows>,
                                         public IConnectionPointContainerImpl<CoKXCaptureWindows>,
                                         public IKXObjectImpl<CoKXCaptureWindows, IKXObject>,
                                         public KXRegisteredObject<CoKXCaptureWindows> {
 public:
  CoKXCaptureWindows();
  ~CoKXCaptureWindows() override = default;

  DECLARE_PROTECT_FINAL_CONSTRUCT()
  DECLARE_GET_CONTROLLING_UNKNOWN()
  DECLARE_REGISTRY_CLASS_EX(u"KXCaptureWindows Class", nullptr, nullptr, u"Neutral", &LIBID_KXDeviceWindowsLib, u"1.0",
                            nullptr)

  BEGIN_COM_MAP(CoKXCaptureWindows)
  COM_INTERFACE_ENTRY(IKXProps)
  COM_INTERFACE_ENTRY(IKXSource_I)
  COM_INTERFACE_ENTRY(IKXDevice)
  COM_INTERFACE_ENTRY(IKXFormat)
  COM_INTERFACE_ENTRY(IKXObject)
  COM_INTERFACE_ENTRY_FUNC(IID_IMarshal, 0, MarshalerQuery)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CoKXCaptureWindows)
  CONNECTION_POINT_ENTRY(__uuidof(IKEvents))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsFrame))
  CONNECTION_POINT_ENTRY(__uuidof(IKEventsEvent))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // The window options are rebuilt on every read of
  // "capture.follow_window_by_handle".
  STDMETHOD(PropsGet)(BSTR _bsPropName, BSTR* _pbsPropValue) override;
  STDMETHOD(KXClose)() override { return DeviceClose(); }

 private:
  static HRESULT WINAPI MarshalerQuery(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
  HRESULT WindowOptionsRebuild();

  CAutoCritSec m_marshalerLock;
  CComPtr<IUnknown> m_marshaler;
  std::mutex m_listLock;
  std::unique_ptr<capture::Connection> m_listConnection;
};

}  // namespace caldre::capwin
