// The Bluefish444 plug-in's classes and channel enumerations.
#include "component.h"

#include <string>
#include <vector>

#include <bluefish/bfc.h>
#include <proptree/nodepath.h>
#include <proptree/schema.h>
#include <proptree/services.h>

#include "bftables.h"

namespace bf {

namespace {

constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80040275L);

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return out;
}

void HelpSet(XMLParse::CoXMLNode* node, const OLECHAR* name, const OLECHAR* help) {
  if (XMLParse::XMLNodePtr entry = XMLParse::AttributeSchemaFind(node, name, false)) entry->NodeTextSet(help);
}

void GenlockChoicesDeclare(XMLParse::CoXMLNode* node) {
  static const std::vector<std::u16string> kValues = {u"genlock", u"SDI_A", u"SDI_B",     u"SDI_C",    u"SDI_D",
                                                      u"analog",  u"free",  u"auxiliary", u"interlock"};
  static const std::vector<std::u16string> kTexts = {
      u"BNC connector on shield (only via breakout cable on Horizon/Create cards)",
      u"SDI A input connector",
      u"SDI B input connector",
      u"SDI C input connector",
      u"SDI D input connector",
      u"Analog input",
      u"Free running, not locked",
      u"Auxiliary genlock connector on Epoch Neutron cards",
      u"Proprietary reference signal on Epoch Neutron cards"};
  XMLParse::PropsInfoDefine(node, u"genlock_source", kValues, &kTexts, true);
  HelpSet(
      node, u"genlock_source",
      u"Genlock input source. Warning: modifying the property for Neutron + Kronos carda can result in onboard keying "
      u"and SDI output failures. Check Bluefish docs before doing this.");
}

// Lists one direction's channels of every card; `add` makes and lists a
// device (name, card index, channel, card type, lock identifier).
template <class Add>
int Enumerate(bool capture, XMLParse::XMLNodePtr props, Add add) {
  BfcHandle h = bfcFactory();
  if (!h) return -1;
  int cards = 0;
  if (bfcEnumerate(h, cards) != kBfcOk) {
    bfcDestroy(h);
    return -1;
  }
  bfcDestroy(h);
  if (cards <= 0) return kNoDevice;
  std::vector<std::u16string> taken;
  int listed = 0;
  for (int n = 1; n <= cards; ++n) {
    BfcHandle card = bfcFactory();
    if (!card) continue;
    if (bfcAttach(card, n) != kBfcOk) {
      bfcDestroy(card);
      continue;
    }
    uint32_t family = 0;
    bfcQueryCardProperty32(card, 95, family);
    int type = 0;
    bfcQueryCardType(card, type, n);
    const char16_t* typeName = bfcUtilsGetWStringForCardType(type);
    const std::u16string typeText = typeName ? typeName : u"";
    char serial[256] = {};
    const std::u16string cardId =
        bfcGetCardSerialNumber(card, serial, sizeof serial) == kBfcOk ? Widen(serial) : typeText;
    const std::u16string lockId = BFLockIdMake(cardId, n - 1, capture);
    uint32_t channels = 0;
    if (bfcQueryCardProperty32(card, 113, channels) == kBfcOk) {
      const int count = static_cast<int>(capture ? (channels >> 4) & 0xF : channels & 0xF);
      for (int m = 0; m < count; ++m) {
        const std::u16string name = BFNameUnique(BFDisplayName(typeText, count, m, capture), taken);
        taken.push_back(name);
        XMLParse::NodeAttributeIntSet(props.Get(), capture ? u"SDI_INPUT_STREAM_COUNT" : u"SDI_OUTPUT_STREAM_COUNT",
                                      count);
        if (!capture) GenlockChoicesDeclare(props.Get());
        if (add(name, n - 1, m, type, lockId)) ++listed;
      }
    }
    bfcDetach(card);
    bfcDestroy(card);
  }
  return listed;
}

}  // namespace

int BFCaptureEnumerate(XMLParse::XMLNodePtr props, CoKXCaptureBF* object) {
  if (!props || !object) return E_POINTER;
  return Enumerate(true, props,
                   [&](const std::u16string& name, int cardIndex, int channel, int type, const std::u16string& lockId) {
                     CComPtr<KCaptureBF> device(new KCaptureBF(name, cardIndex, channel, type, props, lockId));
                     return object->DeviceListAdd(device) == S_OK;
                   });
}

int BFRenderEnumerate(XMLParse::XMLNodePtr props, CCoKXRenderBF* object) {
  if (!props || !object) return E_POINTER;
  return Enumerate(false, props,
                   [&](const std::u16string& name, int cardIndex, int channel, int type, const std::u16string& lockId) {
                     CComPtr<KRenderBF> device(new KRenderBF(name, cardIndex, channel, type, props, lockId));
                     return SUCCEEDED(object->DeviceListAdd(device));
                   });
}

void BFKeyingChoicesBuild(XMLParse::CoXMLNode* props, KRenderBF* device) {
  if (!props || !device) return;
  BfcHandle h = bfcFactory();
  if (!h) return;
  if (bfcAttach(h, device->CardIndex() + 1) != kBfcOk) {
    bfcDestroy(h);
    return;
  }
  std::vector<std::u16string> values = {u"disable"}, texts = {u"Disable Keying"};
  uint32_t family = 0;
  bfcQueryCardProperty32(h, 95, family);
  bool keyer = false;
  if ((family == 21 && device->Channel() == 0) || family == 26) {
    // Present when bit 0 of the keyer word can be set.
    uint32_t word = 0;
    if (bfcQueryCardProperty32(h, 124, word) == kBfcOk) {
      if (word & 1) {
        keyer = true;
      } else if (bfcSetCardProperty32(h, 124, word | 1) == kBfcOk) {
        uint32_t readBack = 0;
        bfcQueryCardProperty32(h, 124, readBack);
        if (readBack & 1) {
          keyer = true;
          bfcSetCardProperty32(h, 124, word);
        }
      }
    }
  }
  if (keyer) {
    values.insert(values.end(), {u"internal", u"external"});
    texts.insert(texts.end(), {u"Internal Keying", u"External Keying"});
  }
  values.insert(values.end(), {u"fill", u"key"});
  texts.insert(texts.end(), {u"Fill", u"Key"});
  XMLParse::PropsInfoDefine(props, u"keying", values, &texts, true);
  bfcDetach(h);
  bfcDestroy(h);
}

// --- the capture class -------------------------------------------------------------------

CoKXCaptureBF::CoKXCaptureBF() {
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  XMLParse::NodeAttributeBoolSet(root, u"show_timecode", false);
  XMLParse::NodeAttributeStringSet(root, u"timecode_type", u"auto");
  XMLParse::NodeAttributeIntSet(root, u"audio_input_source", 2);
  XMLParse::NodeAttributeStringSet(root, u"line-in", u"sdi");
}

HRESULT CoKXCaptureBF::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  XMLParse::NodeAttributeBoolSet(PropsRootGet().Get(), u"events.use_window", false);
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXLive\\BF");
  KXEventsOpen();
  if (BFCaptureEnumerate(PropsNodeGet(), this) <= 0) return kNoDevice;
  return CaptureSelectFirst();
}

void CoKXCaptureBF::FinalRelease() {
  KXEventsClose();
  CaptureObjectDestroy();
  m_pUnkMarshaler.Release();
}

eKState CoKXCaptureBF::KXStateCurrent() {
  CComPtr<KCaptureBF> line = DeviceSelectedGet();
  const LONG state = line ? line->Capture_StateGet() : kDeviceClosed;
  return state == kDeviceRunning   ? eKS_Running
         : state == kDeviceStopped ? eKS_Stopped
         : state == kDeviceError   ? eKS_Error
                                   : eKS_Closed;
}

// --- the output class --------------------------------------------------------------------

CCoKXRenderBF::CCoKXRenderBF() {
  XMLParse::CoXMLNode* root = PropsRootGet().Get();
  XMLParse::NodeAttributeIntSet(root, u"input.buffers", 1);
  XMLParse::NodeAttributeStringSet(root, u"keying_input_channel", u"1");
  XMLParse::NodeAttributeStringSet(root, u"keying_over_black", u"false");
  XMLParse::NodeAttributeBoolSet(root, u"keying_use_input_ancillary", true);
  XMLParse::NodeAttributeBoolSet(root, u"show_timecode", false);
  XMLParse::NodeAttributeIntSet(root, u"output.buffers", 1);
  XMLParse::NodeAttributeBoolSet(root, u"output.anc_packets", false);
  XMLParse::NodeAttributeBoolSet(root, u"output.vanc", true);
  XMLParse::NodeAttributeIntSet(root, u"cc_line_sdi", 1);
  XMLParse::NodeAttributeIntSet(root, u"cc_offset_dword", 0);
  XMLParse::NodeAttributeStringSet(root, u"genlock_source", u"auto");
  XMLParse::NodeAttributeBoolSet(root, u"bypass_A.enable", false);
  XMLParse::NodeAttributeBoolSet(root, u"bypass_B.enable", false);
  XMLParse::NodeAttributeStringSet(root, u"renderer_mode", u"1");
}

HRESULT CCoKXRenderBF::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
  if (FAILED(hr)) return hr;
  RegisteredDefaultsLoad(u"Software\\Korvane\\Tessaro\\KXRenderer\\BF");
  if (BFRenderEnumerate(PropsNodeGet(), this) <= 0) return kNoDevice;
  return DeviceSet(0, 0, nullptr);
}

void CCoKXRenderBF::FinalRelease() {
  RenderObjectDestroy();
  m_pUnkMarshaler.Release();
}

HRESULT CCoKXRenderBF::RenderDeviceSelected(KRenderBF* device) {
  if (XMLParse::XMLNodePtr root = PropsNodeGet()) BFKeyingChoicesBuild(root.Get(), device);
  return S_OK;
}

HRESULT CCoKXRenderBF::RenderDeviceOpen() {
  CComPtr<KRenderBF> device = CurrentGet();
  if (!device) return E_FAIL;
  device->Render_Open(PropsNodeGet());
  return S_OK;
}

}  // namespace bf
