// Modules: loading by path and by bare name, the entry point, exports,
// module handles from names and addresses, file names and references.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

std::u16string W(const std::string& s) { return caldre::Utf8ToUtf16(s); }
std::string TestModPath() { return caldre::test::ProgramDir() + "/libs/caldre_testmod.so"; }

using AddFn = int (*)(int, int);
using IntFn = int (*)();
using InstanceFn = HINSTANCE (*)();

bool Loaded() { return GetModuleHandleW(u"caldre_testmod.so") != nullptr; }

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CALDRE_TESTMOD_REFUSE");
    unsetenv("CALDRE_TESTMOD_DETACHED");
    ASSERT_FALSE(Loaded()) << "a previous test left the module loaded";
  }
  static bool Detached() { return std::getenv("CALDRE_TESTMOD_DETACHED") != nullptr; }
};

TEST_F(ModuleTest, EveryNameFormReachesTheSameModule) {
  std::u16string abs = W(TestModPath());
  struct Form {
    const char* name;
    HMODULE module;
  };
  const std::vector<Form> forms = {
      {"absolute path", LoadLibraryW(abs.c_str())},
      {"bare name (libs/ beside the executable)", LoadLibraryW(u"caldre_testmod.so")},
      {"bare name without extension", LoadLibraryW(u"caldre_testmod")},
      {"path relative to the executable", LoadLibraryW(u"libs/caldre_testmod.so")},
      {"backslash separators", LoadLibraryW(u"libs\\caldre_testmod.so")},
      {"file name in other letter case", LoadLibraryW(u"CALDRE_TestMod.SO")},
      {"lower-cased absolute path", LoadLibraryW(W(caldre::test::ProgramDir() + "/libs/Caldre_TESTMOD.so").c_str())},
      {"search flags with an absolute path",
       LoadLibraryExW(abs.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR)},
      {"altered search path", LoadLibraryExW(abs.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)},
  };
  HMODULE first = forms[0].module;
  ASSERT_NE(first, nullptr);
  for (const auto& f : forms) EXPECT_EQ(f.module, first) << f.name;

  auto add = reinterpret_cast<AddFn>(GetProcAddress(first, "CaldreTestModAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  // DllMain ran once, with the module handle as its instance.
  EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(first, "CaldreTestModAttaches"))(), 1);
  EXPECT_EQ(reinterpret_cast<InstanceFn>(GetProcAddress(first, "CaldreTestModInstance"))(), first);

  // Each load took a reference: the module stays until the last free.
  for (size_t i = 0; i + 1 < forms.size(); ++i) EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(Loaded());
  EXPECT_FALSE(Detached());
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(Detached());
  EXPECT_FALSE(Loaded());
}

TEST_F(ModuleTest, LoadFailures) {
  std::string dir = caldre::test::MakeTempDir("mods");
  std::ofstream(dir + "/notelf.so") << "this is text, not a module\n";
  fs::create_directory(dir + "/folder.so");
  fs::copy_file(TestModPath(), dir + "/cwdonly_mod.so");
  std::u16string notElf = W(dir + "/notelf.so");
  std::u16string missing = W(dir + "/missing.so");
  std::u16string abs = W(TestModPath());

  struct Case {
    const char* name;
    std::function<HMODULE()> load;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"missing file by path", [&] { return LoadLibraryW(missing.c_str()); }, ERROR_MOD_NOT_FOUND},
      {"missing bare name", [&] { return LoadLibraryW(u"no_such_module_here.so"); }, ERROR_MOD_NOT_FOUND},
      {"not an ELF file", [&] { return LoadLibraryW(notElf.c_str()); }, ERROR_BAD_EXE_FORMAT},
      {"a folder", [&] { return LoadLibraryW(W(dir + "/folder.so").c_str()); }, ERROR_BAD_EXE_FORMAT},
      {"empty name", [&] { return LoadLibraryW(u""); }, ERROR_INVALID_PARAMETER},
      {"file handle given", [&] { return LoadLibraryExW(abs.c_str(), reinterpret_cast<HANDLE>(4), 0); },
       ERROR_INVALID_PARAMETER},
      {"load-folder flag with a bare name",
       [&] { return LoadLibraryExW(u"caldre_testmod.so", nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR); },
       ERROR_INVALID_PARAMETER},
      {"altered path with search flags",
       [&] {
         return LoadLibraryExW(abs.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
       },
       ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return LoadLibraryExW(abs.c_str(), nullptr, 0x2); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.load(), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  // The current directory is never searched for a bare name.
  std::string cwd = fs::current_path();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  SetLastError(0);
  HMODULE fromCwd = LoadLibraryW(u"cwdonly_mod.so");
  DWORD cwdError = GetLastError();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(fromCwd, nullptr);
  EXPECT_EQ(cwdError, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // An entry point that refuses: the load fails and nothing stays loaded.
  setenv("CALDRE_TESTMOD_REFUSE", "1", 1);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(abs.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  unsetenv("CALDRE_TESTMOD_REFUSE");
  EXPECT_FALSE(Loaded());
}

TEST_F(ModuleTest, ExportsAreTheModulesOwn) {
  HMODULE m = LoadLibraryW(u"caldre_testmod");
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* name;
    LPCSTR proc;
  };
  const std::vector<Case> cases = {
      {"unknown name", "NoSuchExport"},
      {"a symbol of a library the module uses", "malloc"},
      {"a hidden symbol", "_ZN12_GLOBAL__N_110g_instanceE"},
      {"an ordinal", reinterpret_cast<LPCSTR>(uintptr_t{1})},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, c.proc), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << c.name;
  }
  int onStack = 0;
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&onStack), "CaldreTestModAdd"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(ModuleTest, HandlesFromNamesAndAddresses) {
  HMODULE m = LoadLibraryW(u"caldre_testmod.so");
  ASSERT_NE(m, nullptr);
  auto add = GetProcAddress(m, "CaldreTestModAdd");

  HMODULE fromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(add), &fromAddress));
  EXPECT_EQ(fromAddress, m);
  EXPECT_EQ(GetModuleHandleW(u"CALDRE_TESTMOD.SO"), m) << "names are matched ignoring case";
  EXPECT_EQ(GetModuleHandleW(u"caldre_testmod"), m);
  EXPECT_EQ(GetModuleHandleW(W(TestModPath()).c_str()), m);

  // The executable: null, its own name, an address inside it.
  HMODULE exe = GetModuleHandleW(nullptr);
  ASSERT_NE(exe, nullptr);
  HMODULE exeFromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&Loaded), &exeFromAddress));
  EXPECT_EQ(exeFromAddress, exe);
  EXPECT_EQ(GetModuleHandleW(u"win32_module_test"), nullptr) << "no extension means .so";
  EXPECT_TRUE(FreeLibrary(exe)) << "the executable is never unloaded";

  // The platform library itself, found by file name and by address.
  HMODULE platform = GetModuleHandleW(u"libcaldre_win32.so");
  ASSERT_NE(platform, nullptr);
  HMODULE platformFromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&GetLastError), &platformFromAddress));
  EXPECT_EQ(platformFromAddress, platform);

  struct Bad {
    const char* name;
    DWORD flags;
    LPCWSTR arg;
    bool nullOut;
    DWORD error;
  };
  int onStack = 0;
  HMODULE out = reinterpret_cast<HMODULE>(8);
  for (const auto& b : std::vector<Bad>{
           {"unknown name", 0, u"not_loaded_anywhere.so", false, ERROR_MOD_NOT_FOUND},
           {"address outside every module", GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
            reinterpret_cast<LPCWSTR>(&onStack), false, ERROR_MOD_NOT_FOUND},
           {"pin with unchanged count",
            GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, false,
            ERROR_INVALID_PARAMETER},
           {"no out parameter", 0, nullptr, true, ERROR_INVALID_PARAMETER},
       }) {
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(b.flags, b.arg, b.nullOut ? nullptr : &out)) << b.name;
    EXPECT_EQ(GetLastError(), b.error) << b.name;
    if (!b.nullOut) {
      EXPECT_EQ(out, nullptr) << b.name;
    }
  }
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&onStack)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(Loaded());
}

TEST_F(ModuleTest, HandleFromAddressHoldsAReference) {
  HMODULE m = LoadLibraryW(u"caldre_testmod.so");
  ASSERT_NE(m, nullptr);
  auto add = GetProcAddress(m, "CaldreTestModAdd");
  HMODULE held = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(add), &held));
  EXPECT_EQ(held, m);
  EXPECT_TRUE(FreeLibrary(m));  // the load's reference
  EXPECT_TRUE(Loaded());
  EXPECT_FALSE(Detached());
  EXPECT_EQ(reinterpret_cast<AddFn>(GetProcAddress(held, "CaldreTestModAdd"))(20, 22), 42);
  EXPECT_TRUE(FreeLibrary(held));  // the handle's reference
  EXPECT_TRUE(Detached());
  EXPECT_FALSE(Loaded());
}

TEST_F(ModuleTest, FileNames) {
  // The executable, from /proc/self/exe.
  char16_t buf[4096];
  std::u16string exe = W(fs::canonical("/proc/self/exe").string());
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  EXPECT_EQ(std::u16string(buf, n), exe);
  EXPECT_EQ(exe, W(caldre::test::ProgramDir() + "/win32_module_test"));
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), buf, 4096), n);

  // A module, from an address inside it.
  HMODULE m = LoadLibraryW(u"caldre_testmod");
  ASSERT_NE(m, nullptr);
  HMODULE fromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(GetProcAddress(m, "CaldreTestModAdd")), &fromAddress));
  std::u16string path = W(fs::canonical(TestModPath()).string());
  n = GetModuleFileNameW(fromAddress, buf, 4096);
  EXPECT_EQ(std::u16string(buf, n), path);

  // Truncation: cut to size - 1, terminated, size returned.
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  };
  const DWORD len = static_cast<DWORD>(path.size());
  for (const auto& c : std::vector<Case>{{len + 1, len, 0},
                                         {len, len, ERROR_INSUFFICIENT_BUFFER},
                                         {5, 5, ERROR_INSUFFICIENT_BUFFER},
                                         {1, 1, ERROR_INSUFFICIENT_BUFFER},
                                         {0, 0, ERROR_INSUFFICIENT_BUFFER}}) {
    SCOPED_TRACE(c.size);
    std::fill(std::begin(buf), std::end(buf), u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(m, buf, c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.size > 0) {
      size_t kept = std::min<size_t>(len, c.size - 1);
      EXPECT_EQ(std::u16string(buf, kept), path.substr(0, kept));
      EXPECT_EQ(buf[kept], u'\0');
    } else {
      EXPECT_EQ(buf[0], u'#');
    }
  }
  int onStack = 0;
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&onStack), buf, 4096), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(ModuleTest, ConcurrentLoadsShareOneAttach) {
  HMODULE held = LoadLibraryW(u"caldre_testmod.so");
  ASSERT_NE(held, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, held, &mismatches] {
      for (int i = 0; i < 200; ++i) {
        HMODULE m = LoadLibraryW(u"caldre_testmod");
        if (m != held) ++mismatches[static_cast<size_t>(t)];
        if (m) FreeLibrary(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : mismatches) EXPECT_EQ(n, 0);
  EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(held, "CaldreTestModAttaches"))(), 1);
  EXPECT_FALSE(Detached());
  EXPECT_TRUE(FreeLibrary(held));
  EXPECT_TRUE(Detached());
}

}  // namespace
