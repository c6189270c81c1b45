// The DELTACAST plug-in's classes and channel enumerations.
#include "component.h"

#include <set>
#include <string>

#include <deltacast/vhd.h>
#include <proptree/nodepath.h>
#include <proptree/services.h>
#include <win32/text.h>

#include "dcformats.h"
#include "ipconfig.h"

namespace dc {

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);

struct BoardFacts {
  ULONG type = 0, extended = 0, rx = 0, tx = 0;
};

BoardFacts BoardRead(HANDLE board) {
  BoardFacts f;
  VHD_GetBoardProperty(board, kVhdBoardType, &f.type);
  VHD_GetBoardProperty(board, kVhdBoardExtended, &f.extended);
  VHD_GetBoardProperty(board, kVhdBoardRxCount, &f.rx);
  VHD_GetBoardProperty(board, kVhdBoardTxCount, &f.tx);
  return f;
}

}  // namespace

int CaptureDeviceListBuild(XMLParse::XMLNodePtr props, CCoKXCaptureDC* object) {
  if (!props || !object) return E_POINTER;
  ULONG version = 0, boards = 0;
  const ULONG r = VHD_GetApiInfo(&version, &boards);
  if (r != kVhdOk) return ResultToHr(r);
  for (ULONG b = 0; b < boards; ++b) {
    HANDLE board = nullptr;
    if (VHD_OpenBoardHandle(b, &board, nullptr, 0) != kVhdOk) continue;
    const BoardFacts f = BoardRead(board);
    Ip2110Setup setup;
    const bool ip = BoardIsIp(f.type) && IpConfigEvaluate(props.Get(), "rx2110Setup", &setup);
    for (ULONG i = 0; i < f.rx; ++i) {
      ULONG channelType = 0;
      VHD_GetBoardProperty(board, RxChannelTypeProperty(static_cast<int>(i)), &channelType);
      const std::u16string name = ChannelName(f.type, f.extended != 0, f.rx, f.tx, true, static_cast<int>(i), channelType);
      CComPtr<KCaptureDC> device(new KCaptureDC(f.type, name, b, static_cast<int>(i)));
      device->CapturePropsSet(props);
      if (ip) device->IpSetupSet(setup);
      object->DeviceListAdd(device);
    }
    VHD_CloseBoardHandle(board);
  }
  return object->DeviceListCount();
}

int RenderDeviceListBuild(XMLParse::XMLNodePtr props, CCoKXRendererDC* object) {
  if (!props || !object) return E_POINTER;
  ULONG version = 0, boards = 0;
  const ULONG r = VHD_GetApiInfo(&version, &boards);
  if (r != kVhdOk) return ResultToHr(r);
  std::set<std::u16string> names;
  int count = 0;
  for (ULONG b = 0; b < boards; ++b) {
    HANDLE board = nullptr;
    if (VHD_OpenBoardHandle(b, &board, nullptr, 0) != kVhdOk) continue;
    const BoardFacts f = BoardRead(board);
    Ip2110Setup setup;
    const bool ip = BoardIsIp(f.type) && IpConfigEvaluate(props.Get(), "tx2110Setup", &setup);
    for (ULONG i = 0; i < f.tx; ++i) {
      ULONG channelType = 0;
      VHD_GetBoardProperty(board, TxChannelTypeProperty(static_cast<int>(i)), &channelType);
      const std::u16string name = ChannelName(f.type, f.extended != 0, f.rx, f.tx, false, static_cast<int>(i), channelType);
      XMLParse::NodeAttributeIntSet(props.Get(), u"stream-type", TxStreamTypeListed(static_cast<int>(i)));
      if (BoardTypeKeyer(f.type)) {
        std::vector<std::u16string> values = {u"disable", u"internal_aIn", u"internal_aKey", u"external"};
        std::vector<std::u16string> texts = {u"Disable Keying", u"Internal & audio-in", u"internal & audio-key",
                                             u"External"};
        if (f.tx >= 2) {
          values.insert(values.end(), {u"mixing_ain", u"mixing_akey"});
          texts.insert(texts.end(), {u"Mixing & audio-in", u"Mixing & audio-key"});
        }
        XMLParse::PropsInfoDefine(props.Get(), u"keying", values, &texts, true);
        std::vector<std::u16string> genlock = {u"local"};
        std::vector<int> ids = {0};
        for (ULONG n = 0; n < f.rx; ++n) {
          genlock.push_back(caldre::FormatW(u"RX%d-input", static_cast<int>(n)));
          ids.push_back(static_cast<int>(n <= 1 ? n + 1 : n + 4));
        }
        genlock.push_back(u"BB-input");
        ids.push_back(3);
        std::vector<XMLParse::XMLNodePtr> options = XMLParse::PropsInfoDefine(props.Get(), u"genlock", genlock, nullptr, true);
        for (size_t k = 0; k < options.size() && k < ids.size(); ++k)
          if (options[k]) XMLParse::NodeAttributeIntSet(options[k].Get(), u"genlock-id", ids[k]);
      }
      CComPtr<KXRendererDC> device(new KXRendererDC(name, b, static_cast<int>(i), props, f.type));
      if (ip) device->IpSetupSet(setup);
      if (names.insert(name).second && SUCCEEDED(object->DeviceListAdd(device))) ++count;
    }
    VHD_CloseBoardHandle(board);
  }
  return count;
}

// --- the capture class -------------------------------------------------------------------

CCoKXCaptureDC::CCoKXCaptureDC() { XMLParse::NodeAttributeStringSet(PropsRootGet().Get(), u"dc.ip_config", u""); }

HRESULT CCoKXCaptureDC::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\KXDeviceDC");
  KXEventsOpen();
  const int listed = CaptureDeviceListBuild(PropsNodeGet(), this);
  if (listed < 0) return listed;
  if (listed == 0) return kNoDevice;
  return CaptureSelectFirst();
}

void CCoKXCaptureDC::FinalRelease() {
  KXEventsClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
}

eKState CCoKXCaptureDC::KXStateCurrent() {
  CComPtr<KCaptureDC> line = DeviceSelectedGet();
  const LONG state = line ? line->Capture_StateGet() : kDeviceClosed;
  return state == kDeviceRunning ? eKS_Running
         : state == kDeviceStopped ? eKS_Stopped
         : state == kDeviceError   ? eKS_Error
                                   : eKS_Closed;
}

// --- the output class --------------------------------------------------------------------

CCoKXRendererDC::CCoKXRendererDC() {
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  XMLParse::NodeAttributeStringSet(root, u"bypass.relays_list", u"");
  XMLParse::NodeAttributeBoolSet(root, u"output.vanc", true);
  XMLParse::NodeAttributeStringSet(root, u"tc-type", u"VITC");
  XMLParse::NodeAttributeIntSet(root, u"cc_line_sdi", 8);
  XMLParse::NodeAttributeIntSet(root, u"input.buffers", 1);
  XMLParse::NodeAttributeStringSet(root, u"dc.ip_config", u"");
}

HRESULT CCoKXRendererDC::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXRenderer\\DC");
  const int listed = RenderDeviceListBuild(PropsNodeGet(), this);
  if (listed < 1) return kNoDevice;
  return DeviceSet(0, 0, nullptr);
}

void CCoKXRendererDC::FinalRelease() {
  RenderObjectDestroy();
  m_pUnkMarshaler.Release();
}

}  // namespace dc
