// Bytes as command and playlist XML (UTF-8) read into items: an item around
// a stand-in source and a command item, each entry read, written again and
// read back. "file" entries are read as stand-ins too (a fuzzer must not
// open the paths it makes up).
#include <cstddef>
#include <cstdint>
#include <string>

#include <atlbase.h>
#include <atlcom.h>

#include <proptree/xmltext.h>
#include <typelib/classes.h>
#include <win32/text.h>

#include "../tests/itemtest.h"
#include "classfactory.h"
#include "sources/item.h"

namespace {

HRESULT MakeLive(REFIID riid, void** ppv) {
  CComPtr<IUnknown> u = itemtest::CStandIn::Make(itemtest::kLive);
  return u->QueryInterface(riid, ppv);
}
HRESULT MakeList(REFIID riid, void** ppv) {
  CComPtr<IUnknown> u = itemtest::CStandIn::Make(itemtest::kPlaylist);
  return u->QueryInterface(riid, ppv);
}
caldre::test::FunctionClassFactory g_live(&MakeLive);
caldre::test::FunctionClassFactory g_list(&MakeList);

void Rename(XMLParse::CoXMLNode* node) {
  for (XMLParse::XMLNodePtr& child : node->NodeChildrenGet()) {
    if (!child || child->IsText()) continue;
    if (child->NodeNameCopy() == u"file") child->NodeNameSet(u"live");
    Rename(child.Get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KLive, &g_live, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KPlaylist, &g_list, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    return true;
  }();
  (void)ready;
  if (size > 1 << 16) return 0;
  const std::u16string text = caldre::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  XMLParse::XMLNodePtr entry(u"entry", nullptr, nullptr);
  if (FAILED(XMLParse::NodeParseText(entry.Get(), text.c_str()))) return 0;
  if (entry->NodeNameCopy() == u"file") entry->NodeNameSet(u"live");
  Rename(entry.Get());
  for (int command = 0; command < 2; ++command) {
    CComPtr<IKItem> item;
    if (FAILED(StreamItemCreate(command ? nullptr : itemtest::CStandIn::Make(itemtest::kLive, 0, 0, 60).p, nullptr,
                                &item, 0)))
      continue;
    if (SUCCEEDED(ItemXmlRead(item, entry.Get(), nullptr, 0))) {
      XMLParse::XMLNodePtr save(u"save", nullptr, nullptr), out;
      if (SUCCEEDED(ItemXmlWrite(item, save.Get(), nullptr, &out)) && out) {
        Rename(save.Get());
        CComPtr<IKItem> back;
        if (SUCCEEDED(StreamItemCreate(command ? nullptr : itemtest::CStandIn::Make(itemtest::kLive).p, nullptr, &back, 0)))
          ItemXmlRead(back, out.Get(), nullptr, 0);
      }
    }
    ItemClose(item, u"fuzz", 0);
  }
  return 0;
}
