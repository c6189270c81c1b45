// Bytes as a playlist document (UTF-8) read into entries by the source
// factory, written again and read back. "file" entries are read as live
// stand-ins and nested lists as playlist stand-ins (a fuzzer must not open
// the paths it makes up).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <atlbase.h>
#include <atlcom.h>

#include <typelib/classes.h>
#include <win32/text.h>

#include "../../sources/tests/itemtest.h"
#include "classfactory.h"
#include "sourcefactory.h"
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

// Every "<file" of the text as "<live" (and "</file" as "</live").
void Rename(std::u16string& text) {
  for (size_t at = 0; (at = text.find(u"file", at)) != std::u16string::npos; at += 4) {
    if (at > 0 && (text[at - 1] == u'<' || (at > 1 && text[at - 1] == u'/' && text[at - 2] == u'<')))
      text.replace(at, 4, u"live");
  }
}

std::vector<CComPtr<IKItem>> Load(IKSourceFactory_I* f, const std::u16string& text) {
  std::vector<CComPtr<IKItem>> out;
  INT count = 0;
  if (FAILED(f->FactoryEntriesLoad(CComBSTR(text.c_str()), nullptr, nullptr, 0, nullptr, &count)) || count <= 0)
    return out;
  if (count > 64) count = 64;
  std::vector<IKItem*> made(count, nullptr);
  if (FAILED(f->FactoryEntriesLoad(CComBSTR(text.c_str()), nullptr, nullptr, count, made.data(), &count))) return out;
  for (INT i = 0; i < count; ++i) {
    CComPtr<IKItem> item;
    item.Attach(made[i]);
    out.push_back(item);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CComPtr<IKSourceFactory_I> factory = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_KLive, &g_live, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_KPlaylist, &g_list, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CComObject<CKSourceFactory>* f = nullptr;
    CComObject<CKSourceFactory>::CreateInstance(&f);
    return CComPtr<IKSourceFactory_I>(f);
  }();
  if (size > 1 << 16) return 0;
  std::u16string text = caldre::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  Rename(text);
  std::vector<CComPtr<IKItem>> items = Load(factory, text);
  std::vector<IKItem*> raw;
  for (auto& i : items) raw.push_back(i.p);
  CComBSTR saved;
  if (SUCCEEDED(factory->FactoryEntriesSave(static_cast<INT>(raw.size()), raw.data(), nullptr, &saved)) && saved) {
    std::u16string again(saved.m_str, saved.Length());
    Rename(again);
    std::vector<CComPtr<IKItem>> back = Load(factory, again);
    for (auto& i : back) ItemClose(i, u"fuzz", 0);
  }
  for (auto& i : items) ItemClose(i, u"fuzz", 0);
  return 0;
}
