// The Magewell plug-in's class and channel enumeration.
#include "mwcomponent.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <magewell/mwcapture.h>
#include <proptree/nodepath.h>
#include <win32/text.h>

#include "mwtables.h"

namespace mw {

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);

}  // namespace

int MagewellChannelListBuild(XMLParse::XMLNodePtr props, CoKXCaptureMW* object) {
  if (!object) return 0;
  MWRefreshDevice();
  // By board and channel index; a second channel with the same indexes goes
  // after all others, a third is dropped.
  std::map<int64_t, MWCAP_CHANNEL_INFO> ordered;
  const int count = MWGetChannelCount();
  for (int i = 0; i < count; ++i) {
    MWCAP_CHANNEL_INFO info{};
    MWGetChannelInfoByIndex(i, &info);
    int64_t key = int64_t{info.byBoardIndex} * 4096 + info.byChannelIndex;
    if (ordered.count(key)) key += 0x1000000;
    if (ordered.count(key)) continue;
    ordered[key] = info;
  }
  std::set<std::u16string> names;
  for (const auto& [key, info] : ordered) {
    CComPtr<KCaptureMW> device(new KCaptureMW());
    device->CapturePropsSet(props);
    if (info.wProductID == 0) continue;
    device->ChannelInfoSet(info);
    char product[sizeof info.szProductName + 1] = {};
    std::memcpy(product, info.szProductName, sizeof info.szProductName);
    std::u16string name = MagewellChannelName(product, info.byBoardIndex, info.byChannelIndex);
    for (int n = 2; names.count(name); ++n) name += u" (" + caldre::FormatW(u"%d", n) + u")";
    names.insert(name);
    device->LineNameSet(name.c_str());
    object->DeviceListAdd(device);
  }
  return object->DeviceListCount();
}

CoKXCaptureMW::CoKXCaptureMW() {
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"line-in.auto-select", false);
}

HRESULT CoKXCaptureMW::FinalConstruct() {
  MWCaptureInitInstance();
  m_bInstance = true;
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\Magewell");
  KXEventsOpen();
  const bool select = XMLParse::NodeAttributeBoolGet(PropsRootGet().Get(), u"ndi.initialize_on_create", false);
  if (MagewellChannelListBuild(PropsNodeGet(), this) <= 0) return kNoDevice;
  if (select) CaptureSelectFirst();
  return S_OK;
}

void CoKXCaptureMW::FinalRelease() {
  KXEventsClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
  if (m_bInstance) MWCaptureExitInstance();
  m_bInstance = false;
}

eKState CoKXCaptureMW::KXStateCurrent() {
  CComPtr<KCaptureMW> line = DeviceSelectedGet();
  const LONG state = line ? line->Capture_StateGet() : kDeviceClosed;
  return state == kDeviceRunning ? eKS_Running : state == kDeviceStopped ? eKS_Stopped : eKS_Closed;
}

}  // namespace mw
