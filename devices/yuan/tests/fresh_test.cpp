// The Yuan module in a process whose first enumeration finds no card of a
// supported type (the enumeration is made once per process): the capture
// class is not created, the render class is; the exports and the
// registration, machine-wide or per user as "DllInstall" is told.
#include <gtest/gtest.h>

#include <string>

#include <atlbase.h>
#include <objbase.h>

#include <typelib/classes.h>
#include <typelib/devices.h>
#include <typelib/transport.h>

#include "simcard/process.h"
#include "simcard/rig.h"

namespace {

bool KeyText(HKEY root, const std::u16string& key, std::u16string* text) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  BYTE data[512] = {};
  DWORD size = sizeof data, type = 0;
  const bool ok = RegQueryValueExW(k, nullptr, nullptr, &type, data, &size) == ERROR_SUCCESS;
  RegCloseKey(k);
  if (ok && text) *text = reinterpret_cast<const char16_t*>(data);
  return ok;
}

TEST(YnFresh, NoSupportedCardNoCaptureObject) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string error;
  std::shared_ptr<simcard::Rig> rig(simcard::Rig::LoadText(R"({"cards": [
    {"vendor": "yuan", "model": "Other", "serial": "X", "connectors": [{"name": "h", "kind": "hdmi-in"}]}]})", &error).release());
  ASSERT_TRUE(rig) << error;
  simcard::ProcessRigSet(rig);
  CComPtr<IKXDevice> capture;
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureYN), static_cast<HRESULT>(0x80040275L));
  CComPtr<IKXReceiver> render;
  EXPECT_EQ(render.CoCreateInstance(CLSID_KXRenderYN), S_OK) << "its one device always exists";
  // The enumeration stays the first one's: a supported card added later is
  // seen by a new process only.
  std::shared_ptr<simcard::Rig> later(simcard::Rig::LoadText(R"({"cards": [
    {"vendor": "yuan", "model": "SC0710", "serial": "A", "connectors": [{"name": "h", "kind": "hdmi-in"}]}]})", &error).release());
  simcard::ProcessRigSet(later);
  EXPECT_EQ(capture.CoCreateInstance(CLSID_KXCaptureYN), static_cast<HRESULT>(0x80040275L));
  simcard::ProcessRigSet(nullptr);
}

TEST(YnFresh, ExportsAndRegistration) {
  HMODULE module = LoadLibraryW(CALDRE_YN_MODULE);
  ASSERT_TRUE(module);
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
  ASSERT_TRUE(get);
  void* factory = nullptr;
  EXPECT_EQ(get(CLSID_KXFactory, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(get(CLSID_KXRenderYN, IID_IClassFactory, nullptr), E_POINTER);
  using Install = HRESULT (*)(BOOL, LPCWSTR);
  auto install = reinterpret_cast<Install>(GetProcAddress(module, "DllInstall"));
  ASSERT_TRUE(install);
  const std::u16string capture = u"CLSID\\{7DA03FE9-AECC-4FB4-BF28-FCB47549DB08}";
  const std::u16string render = u"CLSID\\{962A6F0A-E006-4E70-969A-F53112DB8F18}";
  const std::u16string user = u"Software\\Classes\\";
  std::u16string text;
  // "users" is not "user": machine-wide (a per-user switch stays for the
  // module's life, so it comes last).
  ASSERT_EQ(install(TRUE, u"users"), S_OK);
  EXPECT_TRUE(KeyText(HKEY_CLASSES_ROOT, capture, &text));
  EXPECT_EQ(text, u"KXCaptureYN Class");
  EXPECT_TRUE(KeyText(HKEY_CLASSES_ROOT, render, &text));
  EXPECT_EQ(text, u"KXRenderYN Class");
  EXPECT_TRUE(KeyText(HKEY_CLASSES_ROOT, render + u"\\Version", &text));
  EXPECT_EQ(text, u"1.0");
  EXPECT_FALSE(KeyText(HKEY_CURRENT_USER, user + capture, nullptr));
  ASSERT_EQ(install(FALSE, u"users"), S_OK);
  EXPECT_FALSE(KeyText(HKEY_CLASSES_ROOT, capture, nullptr));
  ASSERT_EQ(install(TRUE, u"USER"), S_OK);
  EXPECT_TRUE(KeyText(HKEY_CURRENT_USER, user + capture, &text));
  EXPECT_EQ(text, u"KXCaptureYN Class");
  EXPECT_TRUE(KeyText(HKEY_CURRENT_USER, user + render + u"\\InprocServer32", &text));
  ASSERT_EQ(install(FALSE, u"user"), S_OK);
  EXPECT_FALSE(KeyText(HKEY_CURRENT_USER, user + render, nullptr));
  FreeLibrary(module);
}

}  // namespace
