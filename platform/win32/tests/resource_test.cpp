// Module resources: lookups by integer and by name in the executable and in
// a loaded module, the Windows errors, the data, and tables that come and go
// with their module.
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

std::string FileBytes(const char* name) {
  std::ifstream in(std::string(CALDRE_RESOURCE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a found resource, through LoadResource, LockResource and
// SizeofResource as engine code reads them.
std::string ResourceBytes(HMODULE module, HRSRC r) {
  HGLOBAL g = LoadResource(module, r);
  const void* p = LockResource(g);
  const DWORD size = SizeofResource(module, r);
  if (!p) return "<no data>";
  return std::string(static_cast<const char*>(p), size);
}

using ResModSelfFn = HMODULE (*)();

HMODULE LoadResMod() { return LoadLibraryW(u"caldre_resmod.so"); }

TEST(Resources, LookupsByIntegerAndName) {
  HMODULE mod = LoadResMod();
  ASSERT_NE(mod, nullptr);
  const HMODULE exe = GetModuleHandleW(nullptr);
  const HMODULE platform = GetModuleHandleW(u"libcaldre_win32.so");
  int onStack = 0;
  const HMODULE noModule = reinterpret_cast<HMODULE>(&onStack);

  struct Case {
    const char* what;
    HMODULE module;
    LPCWSTR name;
    LPCWSTR type;
    const char* file;  // expected content; null: not found
    DWORD error;
  };
  const Case cases[] = {
      {"null is the executable", nullptr, MAKEINTRESOURCEW(201), u"XML", "exe.xml", 0},
      {"the executable by its handle", exe, MAKEINTRESOURCEW(201), u"XML", "exe.xml", 0},
      {"the module's own 201, not the executable's", mod, MAKEINTRESOURCEW(201), u"XML", "module.xml", 0},
      {"type names ignore case", mod, MAKEINTRESOURCEW(201), u"xml", "module.xml", 0},
      {"\"#201\" is the integer 201", mod, u"#201", u"XML", "module.xml", 0},
      {"a second table of the executable; \"#0202\" was 202", nullptr, MAKEINTRESOURCEW(202), u"XML", "raw.bin", 0},
      {"a string name, ignoring case", mod, u"PICTURE", u"CUSTOM", "picture.bin", 0},
      {"an integer type", mod, MAKEINTRESOURCEW(7), RT_RCDATA, "raw.bin", 0},
      {"an integer type as \"#10\"", mod, MAKEINTRESOURCEW(7), u"#10", "raw.bin", 0},
      {"an empty resource", mod, MAKEINTRESOURCEW(300), u"CUSTOM", "empty.bin", 0},
      {"missing type", mod, MAKEINTRESOURCEW(201), u"HTML", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"integer type missing though the name exists", mod, MAKEINTRESOURCEW(201), RT_BITMAP, nullptr,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"missing integer name", mod, MAKEINTRESOURCEW(202), u"XML", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"\"201\" without # is a string name", mod, u"201", u"XML", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"a string name asked as an integer", mod, MAKEINTRESOURCEW(1), u"CUSTOM", nullptr,
       ERROR_RESOURCE_NAME_NOT_FOUND},
      {"\"#\" and a number above 65535 is a string", mod, u"#70000", u"CUSTOM", nullptr,
       ERROR_RESOURCE_NAME_NOT_FOUND},
      {"a module without resources", platform, MAKEINTRESOURCEW(201), u"XML", nullptr,
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"a value that is no module", noModule, MAKEINTRESOURCEW(201), u"XML", nullptr,
       ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    HRSRC r = FindResourceW(c.module, c.name, c.type);
    if (!c.file) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(r, nullptr) << GetLastError();
    EXPECT_EQ(ResourceBytes(c.module, r), FileBytes(c.file));
    // The same through FindResourceExW (type first) with any language.
    EXPECT_EQ(FindResourceExW(c.module, c.type, c.name, 0), r);
    EXPECT_EQ(FindResourceExW(c.module, c.type, c.name, 0x0409), r);
  }
  EXPECT_TRUE(FreeLibrary(mod));
}

TEST(Resources, DataAndResourceHandles) {
  HMODULE mod = LoadResMod();
  ASSERT_NE(mod, nullptr);
  // The module finds its own handle from inside; its table is keyed by it.
  EXPECT_EQ(reinterpret_cast<ResModSelfFn>(GetProcAddress(mod, "CaldreResModSelf"))(), mod);

  HRSRC pic = FindResourceW(mod, u"Picture", u"CUSTOM");
  ASSERT_NE(pic, nullptr);
  HGLOBAL data = LoadResource(mod, pic);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(LockResource(data), data) << "the data is its own handle";
  EXPECT_EQ(LoadResource(nullptr, pic), data) << "null means the resource's own module";
  EXPECT_EQ(SizeofResource(nullptr, pic), FileBytes("picture.bin").size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
  EXPECT_FALSE(FreeResource(data));
  EXPECT_EQ(LockResource(data), data) << "freeing releases nothing";

  // An empty resource has data and size 0.
  HRSRC empty = FindResourceW(mod, MAKEINTRESOURCEW(300), u"CUSTOM");
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(LoadResource(mod, empty), nullptr);
  SetLastError(0);
  EXPECT_EQ(SizeofResource(mod, empty), 0u);
  EXPECT_EQ(GetLastError(), 0u);

  struct Bad {
    const char* what;
    HMODULE module;
    HRSRC resource;
  };
  int onStack = 0;
  const Bad bad[] = {
      {"null resource", mod, nullptr},
      {"an address that is no resource", mod, reinterpret_cast<HRSRC>(&onStack)},
      {"a resource of another module", GetModuleHandleW(nullptr), pic},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    SetLastError(0);
    EXPECT_EQ(LoadResource(b.module, b.resource), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(SizeofResource(b.module, b.resource), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(LockResource(nullptr), nullptr);
  EXPECT_TRUE(FreeLibrary(mod));
}

TEST(Resources, TablesComeAndGoWithTheirModule) {
  HMODULE mod = LoadResMod();
  ASSERT_NE(mod, nullptr);
  HRSRC r = FindResourceW(mod, MAKEINTRESOURCEW(201), u"XML");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(FreeLibrary(mod));
  ASSERT_EQ(GetModuleHandleW(u"caldre_resmod.so"), nullptr) << "the module was unloaded";

  // The table went with the module: neither the module nor its old
  // resource handle reaches the unmapped bytes.
  SetLastError(0);
  EXPECT_EQ(FindResourceW(mod, MAKEINTRESOURCEW(201), u"XML"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  SetLastError(0);
  EXPECT_EQ(LoadResource(nullptr, r), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Loaded again, it has its resources again.
  HMODULE again = LoadResMod();
  ASSERT_NE(again, nullptr);
  HRSRC r2 = FindResourceW(again, MAKEINTRESOURCEW(201), u"XML");
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(ResourceBytes(again, r2), FileBytes("module.xml"));
  EXPECT_TRUE(FreeLibrary(again));
}

// Lookups while another thread loads and unloads a module with resources:
// the tables change under the lookups, and registration runs under the
// loader's own lock.
TEST(Resources, LookupsWhileModulesComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) {
      HMODULE m = LoadResMod();
      if (!m || !FindResourceW(m, u"picture", u"custom")) ++failures;
      FreeLibrary(m);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const std::string expected = FileBytes("exe.xml");
      const std::string picture = FileBytes("picture.bin");
      while (!stop) {
        HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(201), u"XML");
        if (!r || ResourceBytes(nullptr, r) != expected) ++failures;
        // The module may or may not be there; when found, its data is whole.
        HMODULE m = nullptr;
        if (GetModuleHandleExW(0, u"caldre_resmod.so", &m)) {
          HRSRC p = FindResourceW(m, u"Picture", u"CUSTOM");
          if (!p || ResourceBytes(m, p) != picture) ++failures;
          FreeLibrary(m);
        }
      }
    });
  }
  loader.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
