// Virtual capture source registration.
#include "object/virtualsource.h"

#include <cstring>
#include <vector>

#include <atlbase.h>
#include <combaseapi.h>
#include <strmif.h>
#include <uuids.h>

#include <proptree/nodepath.h>
#include <proptree/xmltext.h>

#include "object/usage.h"

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

// {D8DDF7BD-24FF-4A90-9A2A-ED2F1CD66B6A}
const CLSID kVirtualSourceFilterClsid = {0xD8DDF7BD, 0x24FF, 0x4A90, {0x9A, 0x2A, 0xED, 0x2F, 0x1C, 0xD6, 0x6B, 0x6A}};
// The system's device categories and media types.
const GUID kVideoInputDeviceCategory = {0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const GUID kAudioInputDeviceCategory = {0x33D9A762, 0x90C8, 0x11D0, {0xBD, 0x43, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

namespace {

const GUID kMediaTypeVideo = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kMediaTypeAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kPinCategoryCapture = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

std::u16string GuidText(REFGUID guid) {
  OLECHAR text[CHARS_IN_GUID] = {};
  StringFromGUID2(guid, text, CHARS_IN_GUID);
  return text;
}

// "Software\Classes\CLSID\{category}\Instance"
std::u16string InstanceRoot(bool audio) {
  return u"Software\\Classes\\CLSID\\" + GuidText(audio ? kAudioInputDeviceCategory : kVideoInputDeviceCategory) +
         u"\\Instance";
}

REGSAM ViewFlag(int view) { return view == 1 ? KEY_WOW64_32KEY : view == 2 ? KEY_WOW64_64KEY : 0; }

HRESULT FromStatus(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

void Put32(BYTE* at, DWORD value) { std::memcpy(at, &value, 4); }

HRESULT RegisterInView(const std::u16string& key, const OLECHAR* name, bool audio, REFCLSID filter, CoXMLNode* extra,
                       int view) {
  HKEY hkey = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | ViewFlag(view), nullptr, &hkey,
                                   nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  const std::u16string clsid = GuidText(filter);
  BYTE data[104];
  VirtualSourceFilterData(audio, data);
  const DWORD pid = GetCurrentProcessId();
  auto text = [](const std::u16string& s) {
    return std::make_pair(reinterpret_cast<const BYTE*>(s.c_str()), static_cast<DWORD>((s.size() + 1) * 2));
  };
  const std::u16string friendly = name;
  auto [clsidData, clsidSize] = text(clsid);
  auto [nameData, nameSize] = text(friendly);
  status = RegSetValueExW(hkey, u"CLSID", 0, REG_SZ, clsidData, clsidSize);
  if (status == ERROR_SUCCESS) status = RegSetValueExW(hkey, u"FilterData", 0, REG_BINARY, data, sizeof data);
  if (status == ERROR_SUCCESS) status = RegSetValueExW(hkey, u"FriendlyName", 0, REG_SZ, nameData, nameSize);
  if (status == ERROR_SUCCESS)
    status = RegSetValueExW(hkey, u"KV_PID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  if (status == ERROR_SUCCESS && extra) {
    std::vector<CoXMLNode::AttributePair> attributes;
    extra->NodeAttributesSnapshot(attributes, nullptr);
    for (const auto& a : attributes) {
      auto [d, n] = text(a.value);
      RegSetValueExW(hkey, a.name.c_str(), 0, REG_SZ, d, n);  // failures of these are ignored
    }
  }
  RegCloseKey(hkey);
  return FromStatus(status);
}

// Whether the instance's filter can be made from its moniker and added to
// the graph (it is removed again).
bool FilterLoads(IFilterGraph* graph, bool audio, const OLECHAR* key) {
  const std::u16string display = u"@device:sw:" +
                                 GuidText(audio ? kAudioInputDeviceCategory : kVideoInputDeviceCategory) + u"\\" +
                                 key;
  CComPtr<IBindCtx> context;
  CComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  if (FAILED(CreateBindCtx(0, &context)) || FAILED(MkParseDisplayName(context, display.c_str(), &eaten, &moniker)) ||
      !moniker)
    return false;
  CComPtr<IBaseFilter> filter;
  if (FAILED(moniker->BindToObject(context, nullptr, __uuidof(IBaseFilter), reinterpret_cast<void**>(&filter))) ||
      !filter)
    return false;
  const bool added = SUCCEEDED(graph->AddFilter(filter, key));
  if (added) graph->RemoveFilter(filter);
  return added;
}

HRESULT CleanupCategory(bool audio, DWORD processId, bool check, int view) {
  CComPtr<IFilterGraph> testGraph;
  if (check)
    CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IFilterGraph),
                     reinterpret_cast<void**>(&testGraph));
  HKEY root = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, InstanceRoot(audio).c_str(), 0, KEY_READ | KEY_SET_VALUE | ViewFlag(view), &root);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  DWORD index = 0;
  for (;;) {
    OLECHAR name[1040];
    DWORD length = 1040;
    status = RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    bool remove = false;
    if (RegOpenKeyExW(root, name, 0, KEY_READ | ViewFlag(view), &sub) == ERROR_SUCCESS) {
      DWORD pid = 0, type = 0, size = sizeof pid;
      if (RegQueryValueExW(sub, u"KV_PID", nullptr, &type, reinterpret_cast<BYTE*>(&pid), &size) == ERROR_SUCCESS &&
          type == REG_DWORD) {
        remove = processId == 0 || pid == processId || !ProcessIsRunning(pid);
        // The load test: an entry whose filter can still be made and added
        // to a graph stays. The framework's own virtual-source filter is an
        // outside class this system does not carry, so an entry of a process
        // that still runs stays too (its filter would load there).
        if (remove && check &&
            (ProcessIsRunning(pid) || (testGraph && FilterLoads(testGraph, audio, name))))
          remove = false;
      }
      RegCloseKey(sub);
    }
    if (remove && RegDeleteTreeW(root, name) == ERROR_SUCCESS) continue;  // the same index again
    ++index;
  }
  RegCloseKey(root);
  return S_OK;
}

bool IsTrue(CoXMLNode* node, const OLECHAR* name, bool defaultValue) {
  return XMLParse::NodeAttributeBoolGet(node, name, defaultValue);
}

void AddDefault(CoXMLNode* node, const OLECHAR* name, const OLECHAR* value) {
  if (!XMLParse::NodeAttributeHave(node, name)) XMLParse::NodeAttributeStringSet(node, name, value ? value : u"");
}

// Registers one source (audio or video) from the "props" node; stores the
// friendly name in the object's property when the 32-bit view took it.
void RegisterOne(CoXMLNode* root, CoXMLNode* props, bool audio, bool correct) {
  const OLECHAR* property = audio ? u"virtual_audio" : u"virtual_video";
  const std::u16string base = XMLParse::NodeAttributeStringGet(props, property);
  std::u16string friendly = base;
  if (correct) {
    for (int counter = 2; VirtualSourceExists(friendly.c_str(), audio); ++counter) {
      OLECHAR text[1200];
      swprintf(text, 1200, u"%ws (%d)", base.c_str(), counter);
      friendly = text;
    }
  }
  XMLNodePtr node(audio ? u"a-props" : u"v-props", nullptr, nullptr);
  if (!node) return;
  props->NodeCopyTo(node.Get(), false, eKUT_Update, nullptr);
  XMLParse::NodeAttributeStringSet(node.Get(), u"audio", u"1");
  XMLParse::NodeAttributeStringSet(node.Get(), u"video", audio ? u"0" : u"1");
  const HRESULT first = VirtualSourceRegister(friendly.c_str(), audio, kVirtualSourceFilterClsid, node.Get(), -1);
  if (SUCCEEDED(first)) XMLParse::NodeAttributeStringSet(root, property, friendly.c_str());
}

}  // namespace

std::u16string VirtualSourceKeyName(const OLECHAR* name) {
  std::u16string key = name ? name : u"";
  for (OLECHAR& c : key) {
    switch (c) {
      case u'\\': case u'/': case u'?': case u'*': case u'|': case u'<': case u'>': case u'"': case u'\'': case u':':
        c = u'_';
        break;
      default:
        break;
    }
  }
  return key;
}

void VirtualSourceFilterData(bool audio, BYTE (&data)[104]) {
  std::memset(data, 0, sizeof data);
  Put32(data + 0, 2);
  Put32(data + 4, 0x00200000);
  Put32(data + 8, 1);
  std::memcpy(data + 16, "0pi3", 4);
  Put32(data + 20, 8);
  Put32(data + 28, 1);
  std::memcpy(data + 40, "0ty3", 4);
  Put32(data + 48, 56);
  Put32(data + 52, 72);
  const GUID& major = audio ? kMediaTypeAudio : kMediaTypeVideo;
  std::memcpy(data + 56, &major, 16);
  std::memcpy(data + 88, &kPinCategoryCapture, 16);
}

HRESULT VirtualSourceRegister(const OLECHAR* name, bool audio, REFCLSID filter, CoXMLNode* extra, int view) {
  if (!name || !*name) return E_INVALIDARG;
  if (view < 0) view = 0;  // one registry view here: "both" acts once
  const std::u16string key = InstanceRoot(audio) + u"\\" + VirtualSourceKeyName(name);
  return RegisterInView(key, name, audio, filter, extra, view);
}

bool VirtualSourceExists(const OLECHAR* name, bool audio) {
  if (!name || !*name) return false;
  const std::u16string key = InstanceRoot(audio) + u"\\" + VirtualSourceKeyName(name);
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
  RegCloseKey(hkey);
  return true;
}

HRESULT VirtualSourceUnregister(const OLECHAR* name, bool audio, int view) {
  if (!name || !*name) return E_INVALIDARG;
  // One registry view here: "both" acts once (a second delete would find
  // nothing and turn the first one's success into a failure).
  if (view < 0) view = 0;
  HKEY root = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, InstanceRoot(audio).c_str(), 0, KEY_READ | KEY_SET_VALUE | ViewFlag(view), &root);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  status = RegDeleteTreeW(root, VirtualSourceKeyName(name).c_str());
  RegCloseKey(root);
  return FromStatus(status);
}

HRESULT VirtualSourcesCleanup(int which, DWORD processId, bool check, int view) {
  if (which < 0) {
    VirtualSourcesCleanup(0, processId, check, view);
    return VirtualSourcesCleanup(1, processId, check, view);
  }
  if (view < 0) view = 0;  // one registry view here
  CleanupCategory(which == 1, processId, check, view);  // a category without entries has nothing to clean
  return S_OK;
}

void VirtualSourcesForget(CoXMLNode* root) {
  if (!root) return;
  for (bool audio : {false, true}) {
    const OLECHAR* property = audio ? u"virtual_audio" : u"virtual_video";
    const std::u16string name = XMLParse::NodeAttributeStringGet(root, property);
    if (!name.empty()) VirtualSourceUnregister(name.c_str(), audio, -1);
    XMLParse::NodeAttributeRemove(root, property);
  }
}

void VirtualSourcesUpdate(CoXMLNode* root, bool create, const OLECHAR* name, const OLECHAR* param,
                          const OLECHAR* objectName) {
  VirtualSourcesPurge(-1, 0, true, -1);
  XMLNodePtr props(u"props", nullptr, nullptr);
  if (!props) return;
  if (param && *param) XMLParse::NodeAttributesParse(props.Get(), param, nullptr, false, eKUT_Update, false);
  if (!create) {
    const bool audio = IsTrue(props.Get(), u"audio", true);
    const bool video = IsTrue(props.Get(), u"video", true);
    if (name && *name) {
      if (audio) {
        VirtualSourceUnregister(name, true, -1);
        XMLParse::NodeAttributeRemove(root, u"virtual_audio");
      }
      if (video) {
        VirtualSourceUnregister(name, false, -1);
        XMLParse::NodeAttributeRemove(root, u"virtual_video");
      }
    } else if (audio || video) {
      VirtualSourcesPurge(audio && video ? -1 : audio ? 1 : 0, GetCurrentProcessId(), false, -1);
      if (audio) XMLParse::NodeAttributeRemove(root, u"virtual_audio");
      if (video) XMLParse::NodeAttributeRemove(root, u"virtual_video");
    }
    return;
  }
  CoXMLNode* p = props.Get();
  AddDefault(p, u"ksink_for_connect", objectName);
  AddDefault(p, u"dynamic_reconnect", u"0");
  AddDefault(p, u"rate_control", u"0");
  AddDefault(p, u"am_filter_misc_flags", u"1");
  AddDefault(p, u"am_push_source", u"1");
  AddDefault(p, u"output.video_info_2", u"false");
  AddDefault(p, u"virtual_audio", name);
  AddDefault(p, u"virtual_video", name);
  AddDefault(p, u"correct_name", u"true");
  AddDefault(p, u"audio", u"true");
  AddDefault(p, u"video", u"true");
  bool correct = IsTrue(p, u"correct_name", true);
  for (bool audio : {true, false}) {
    const OLECHAR* property = audio ? u"virtual_audio" : u"virtual_video";
    if (XMLParse::NodeAttributeStringGet(p, property).empty()) {
      OLECHAR text[1200];
      swprintf(text, 1200, audio ? u"Korvane %ws Audio" : u"Korvane %ws Video", objectName ? objectName : u"");
      XMLParse::NodeAttributeStringSet(p, property, text);
      XMLParse::NodeAttributeStringSet(p, u"correct_name", u"true");
      correct = true;
    }
  }
  if (IsTrue(p, u"audio", true)) RegisterOne(root, p, true, correct);
  if (IsTrue(p, u"video", true)) RegisterOne(root, p, false, correct);
  UsageEventPost(u"vsource_create", nullptr, u"Feature", nullptr, nullptr, false);
}

bool ProcessIsRunning(DWORD processId) {
  if (processId == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}
