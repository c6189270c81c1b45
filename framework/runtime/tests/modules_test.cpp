// Creating framework objects from a module found by file name, the folder
// listing and the path helpers of the search.
#include "runtime/modules.h"

#include "runtime/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <atlbase.h>
#include <caldrecom.h>

#include "testsupport.h"
#include "typelib/classes.h"
#include "typelib/frames.h"

#ifndef CALDRE_TEST_FACTORY_PATH
#error "the test factory module's path is given by the build"
#endif

namespace {

namespace fs = std::filesystem;
using caldre::com::Utf16ToUtf8;
using caldre::com::Utf8ToUtf16;

std::vector<std::u16string> Items(const StringList& list) {
  std::vector<std::u16string> out;
  for (int32_t i = 0; i + 1 < list.count; ++i) out.emplace_back(list.items[i]);
  return out;
}

std::u16string ModuleString(IKXFactory* factory, const char16_t* name) {
  CComQIPtr<IKXSideData> side(factory);
  CComBSTR key(name), value;
  if (!side || FAILED(side->KXStrGet(key, &value)) || !value) return {};
  return std::u16string(value);
}

// A scratch folder with copies of the test modules under chosen names.
class ModuleSearch : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = caldre::test::MakeTempDir("modules"); }
  void Place(const char* source, const std::string& name) {
    fs::copy_file(source, fs::path(dir_) / name, fs::copy_options::overwrite_existing);
  }
  std::u16string Dir() const { return Utf8ToUtf16(dir_); }
  std::string dir_;
};

TEST(ModuleCandidates, FixedOrderWithoutWildcards) {
  struct Case {
    const char16_t* name;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {u"Korvane.Runtime.dll", {u"Korvane.Runtime.dll", u"Korvane.Runtime.so", u"Korvane.Runtime.x64.so"}},
      {u"Widget.dll",
       {u"Widget.dll", u"Widget.so", u"Widget.x64.so", u"Korvane.Widget.dll", u"Korvane.Widget.so",
        u"Korvane.Widget.x64.so"}},
      {u"korvane.codec.x64.so", {u"korvane.codec.x64.so", u"korvane.codec.so"}},
      {u"Plain", {u"Plain", u"Plain.so", u"Plain.x64.so", u"Korvane.Plain", u"Korvane.Plain.so",
                  u"Korvane.Plain.x64.so"}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    StringList names;
    ModuleCandidateNames(c.name, names);
    EXPECT_EQ(Items(names), c.expected) << Utf16ToUtf8(c.name);
  }
}

TEST_F(ModuleSearch, FindsThePlatformFormAndIgnoresLookAlikes) {
  // Files that a wildcard "widget*" would also have matched.
  Place(CALDRE_TEST_NOEXPORT_PATH, "Korvane.Widget.old.so");
  Place(CALDRE_TEST_NOEXPORT_PATH, "Korvane.WidgetX.so");
  Place(CALDRE_TEST_FACTORY_PATH, "Korvane.Widget.x64.so");

  CComPtr<IKXFactory> factory;
  CComBSTR path;
  ASSERT_EQ(CreateObjectFromModule<IKXFactory>(u"Widget.dll", CLSID_KXFactory, &factory, Dir().c_str(), &path),
            S_OK);
  ASSERT_TRUE(factory);
  const std::u16string expected = Dir() + u"/Korvane.Widget.x64.so";
  EXPECT_EQ(std::u16string(path), expected);
  EXPECT_EQ(ModuleString(factory, u"module"), expected);

  // The same name in other letter case, without the folder: the module
  // found before serves it.
  CComPtr<IKXFactory> again;
  CComBSTR path2;
  ASSERT_EQ(CreateObjectFromModule<IKXFactory>(u"WIDGET.DLL", CLSID_KXFactory, &again, nullptr, &path2), S_OK);
  EXPECT_EQ(std::u16string(path2), expected);

  // A class the module does not serve: the factory's answer.
  CComPtr<IUnknown> none;
  EXPECT_EQ(CreateObjectFromModule<IUnknown>(u"Widget.dll", CLSID_KComposer, &none), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(none);
}

TEST_F(ModuleSearch, LetterCaseOfFilesIsKept) {
  Place(CALDRE_TEST_FACTORY_PATH, "Korvane.MiXed.so");
  CComPtr<IKXFactory> factory;
  CComBSTR path;
  ASSERT_EQ(CreateObjectFromModule<IKXFactory>(u"mixed.dll", CLSID_KXFactory, &factory, Dir().c_str(), &path),
            S_OK);
  EXPECT_EQ(std::u16string(path), Dir() + u"/Korvane.MiXed.so");
}

TEST_F(ModuleSearch, MissingAndUnusableModules) {
  CComPtr<IKXFactory> factory;
  EXPECT_EQ(CreateObjectFromModule<IKXFactory>(u"Later.dll", CLSID_KXFactory, &factory, Dir().c_str()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Not remembered: once the file is there it is found.
  Place(CALDRE_TEST_FACTORY_PATH, "Later.so");
  EXPECT_EQ(CreateObjectFromModule<IKXFactory>(u"Later.dll", CLSID_KXFactory, &factory, Dir().c_str()), S_OK);

  // A module without the export loads, stays loaded and answers 127 again.
  Place(CALDRE_TEST_NOEXPORT_PATH, "NoExport.so");
  CComBSTR path;
  CComPtr<IUnknown> object;
  EXPECT_EQ(CreateObjectFromModule<IUnknown>(u"NoExport.dll", CLSID_KXFactory, &object, Dir().c_str(), &path),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(GetModuleHandleW(path), nullptr);
  fs::remove(fs::path(dir_) / "NoExport.so");
  EXPECT_EQ(CreateObjectFromModule<IUnknown>(u"noexport.dll", CLSID_KXFactory, &object, Dir().c_str()),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));

  EXPECT_EQ(CreateObjectFromModule<IUnknown>(nullptr, CLSID_KXFactory, &object), E_INVALIDARG);
  EXPECT_EQ(CreateObjectFromModuleIID(u"x.dll", CLSID_KXFactory, __uuidof(IUnknown), nullptr), E_POINTER);
}

// A module asking for itself by its own file name is served by itself; the
// test program asking for its own name gets its own (export-less) image.
TEST_F(ModuleSearch, OwnNameServesTheCallingModule) {
  HMODULE module = LoadLibraryW(Utf8ToUtf16(CALDRE_TEST_FACTORY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  using Fn = HRESULT (*)(IKXFactory**, BSTR*);
  auto fn = reinterpret_cast<Fn>(GetProcAddress(module, "TestCreateFromOwnName"));
  ASSERT_NE(fn, nullptr);
  CComPtr<IKXFactory> factory;
  CComBSTR path;
  ASSERT_EQ(fn(&factory, &path), S_OK);
  OLECHAR actual[4096];
  GetModuleFileNameW(module, actual, 4096);
  EXPECT_EQ(std::u16string(path), std::u16string(actual));
  EXPECT_EQ(ModuleString(factory, u"module"), std::u16string(actual));

  OLECHAR self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  const std::u16string selfName = fs::path(Utf16ToUtf8(self)).filename().u16string();
  CComPtr<IUnknown> object;
  CComBSTR selfPath;
  EXPECT_EQ(CreateObjectFromModule<IUnknown>(selfName.c_str(), CLSID_KXFactory, &object, nullptr, &selfPath),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(std::u16string(selfPath), std::u16string(self));
}

// The host manifest's module files are searched too.
TEST_F(ModuleSearch, ModuleListedInTheManifest) {
  CComPtr<IKXFactory> factory;
  CComBSTR path;
  const std::u16string name = fs::path(CALDRE_TEST_FACTORY_PATH).filename().u16string();
  ASSERT_EQ(CreateObjectFromModule<IKXFactory>(name.c_str(), CLSID_KXFactory, &factory, nullptr, &path), S_OK);
  EXPECT_EQ(std::u16string(path), Utf8ToUtf16(CALDRE_TEST_FACTORY_PATH));
}

TEST_F(ModuleSearch, FolderFilesList) {
  for (const char* name : {"a.so", "b.so", "c.txt"}) Place(CALDRE_TEST_NOEXPORT_PATH, name);
  fs::create_directory(fs::path(dir_) / "sub.so");

  struct Case {
    std::u16string input;
    int maximum;
    size_t count;
  };
  const Case cases[] = {
      {Dir(), 0, 3},                      // a folder lists its files, not its folders
      {Dir() + u"/", 0, 3},
      {Dir() + u"/*.so", 0, 2},
      {Dir() + u"/*", 1, 1},              // stops at the maximum
      {Dir() + u"/missing/*.so", 0, 0},   // a folder that does not exist
  };
  for (const Case& c : cases) {
    StringList list;
    StringListInit(list);
    StringListAdd(list, u"kept");
    const int n = FolderFilesList(c.input.c_str(), list, c.maximum);
    EXPECT_EQ(n, static_cast<int>(c.count + 1)) << Utf16ToUtf8(c.input);
    const auto items = Items(list);
    EXPECT_EQ(items.front(), u"kept");
    for (size_t i = 1; i < items.size(); ++i) {
      EXPECT_EQ(items[i].rfind(Dir() + u"/", 0), 0u) << Utf16ToUtf8(items[i]);
      EXPECT_EQ(items[i].find(u"sub.so"), std::u16string::npos);
    }
  }
}

// The exports that module start-up gives a framework module.
TEST(ModuleStartup, ExportsOfAFrameworkModule) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  HMODULE module = LoadLibraryW(Utf8ToUtf16(CALDRE_TEST_FACTORY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
  auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
  ASSERT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);
  EXPECT_NE(GetProcAddress(module, "DllMain"), nullptr);

  CComPtr<IClassFactory> factory;
  EXPECT_EQ(getClassObject(CLSID_KComposer, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(getClassObject(CLSID_KXFactory, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
  CComPtr<IKXFactory> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IKXFactory), reinterpret_cast<void**>(&object)), S_OK);
  factory.Release();
  EXPECT_EQ(canUnloadNow(), S_FALSE);  // an object of the module lives
  object.Release();
  EXPECT_EQ(canUnloadNow(), S_OK);

  // Registering twice leaves one set of keys; unregistering removes the
  // class's keys but not the CLSID key itself.
  OLECHAR clsid[64];
  StringFromGUID2(CLSID_KXFactory, clsid, 64);
  const std::u16string classKey = u"CLSID\\" + std::u16string(clsid);
  const std::u16string serverKey = classKey + u"\\InprocServer32";
  auto keyExists = [](const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  };
  ASSERT_EQ(registerServer(), S_OK);
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_TRUE(keyExists(serverKey));
  EXPECT_TRUE(keyExists(u"Caldre.TestFactory.1"));
  HKEY server = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_READ, &server), ERROR_SUCCESS);
  OLECHAR value[4096] = {};
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(server, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(server);
  EXPECT_EQ(std::u16string(value), Utf8ToUtf16(CALDRE_TEST_FACTORY_PATH));
  DWORD subkeys = 0;
  HKEY clsidRoot = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsidRoot), ERROR_SUCCESS);
  RegQueryInfoKeyW(clsidRoot, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
  RegCloseKey(clsidRoot);
  EXPECT_EQ(subkeys, 1u);

  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(keyExists(classKey));
  EXPECT_FALSE(keyExists(u"Caldre.TestFactory.1"));
  EXPECT_TRUE(keyExists(u"CLSID"));

  // The module clock of this program runs.
  const LONGLONG t0 = ModuleClock().TimeGet();
  EXPECT_GT(ModuleClock().TimeGet(), t0);
  CoUninitialize();
}

TEST(PathInsert, BeforeExtensionAndFileName) {
  struct Case {
    const char16_t* path;
    const char16_t* text;
    bool beforeName;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"C:\\libs\\korvane.runtime.dll", u"*", false, u"C:\\libs\\korvane.runtime*.dll"},
      {u"/libs/korvane.runtime*.dll", u"Korvane.", true, u"/libs/Korvane.korvane.runtime*.dll"},
      {u"/libs/name", u"*", false, u"/libs/name*"},
      {u"name.so", u"Korvane.", true, u"Korvane.name.so"},
      {u"/libs/a.so", u"", false, u"/libs/a.so"},
      {u"", u"*", false, u""},
  };
  for (const Case& c : cases) {
    CComBSTR holder(c.path);
    if (c.beforeName) PathInsertBeforeFileName(holder, c.text);
    else PathInsertBeforeExtension(holder, c.text);
    EXPECT_EQ(std::u16string(holder.m_str ? holder.m_str : u""), c.expected) << Utf16ToUtf8(c.path);
  }
}

}  // namespace
