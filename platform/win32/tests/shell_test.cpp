#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// Points HOME, the XDG folders and the program-data root at a scratch
// folder for one test, and puts them back after.
class ShellFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "CALDRE_PROGRAMDATA"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    root_ = caldre::test::MakeTempDir("shell");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("CALDRE_PROGRAMDATA", (root_ + "/programdata/nested").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
  std::string root_;
};

TEST_F(ShellFolders, FolderPaths) {
  struct Case {
    const char* what;
    int csidl;
    HRESULT result;
    std::string path;  // relative to the scratch folder; empty on failure
    bool existsAfter;
  };
  const Case cases[] = {
      {"program data from CALDRE_PROGRAMDATA", CSIDL_COMMON_APPDATA, S_OK, "/programdata/nested", true},
      {"roaming settings", CSIDL_APPDATA, S_OK, "/config", true},
      {"local settings", CSIDL_LOCAL_APPDATA, S_OK, "/data", true},
      {"documents, missing", CSIDL_PERSONAL, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "", false},
      {"documents, not verified", CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, S_OK, "/home/Documents", false},
      {"documents, created", CSIDL_PERSONAL | CSIDL_FLAG_CREATE, S_OK, "/home/Documents", true},
      {"desktop, missing", CSIDL_DESKTOPDIRECTORY, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "", false},
      {"desktop, created", CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, S_OK, "/home/Desktop", true},
      {"unknown folder", 0x0077, E_INVALIDARG, "", false},
  };
  for (const Case& c : cases) {
    WCHAR path[MAX_PATH];
    path[0] = u'?';
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), c.result) << c.what;
    EXPECT_EQ(N(path), c.path.empty() ? "" : root_ + c.path) << c.what;
    if (!c.path.empty()) {
      EXPECT_EQ(fs::is_directory(root_ + c.path), c.existsAfter) << c.what;
    }
  }
}

TEST_F(ShellFolders, ProgramDataDefaultsUnderTheDataFolder) {
  ::unsetenv("CALDRE_PROGRAMDATA");
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(N(path), root_ + "/data/caldre/programdata");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(N(path), root_ + "/home/.local/share/caldre/programdata");
}

TEST_F(ShellFolders, KnownFolders) {
  struct Case {
    const KNOWNFOLDERID* id;
    int csidl;
  };
  const Case cases[] = {{&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA},
                        {&FOLDERID_RoamingAppData, CSIDL_APPDATA},
                        {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA},
                        {&FOLDERID_Documents, CSIDL_PERSONAL | CSIDL_FLAG_CREATE},
                        {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE}};
  for (const Case& c : cases) {
    WCHAR expected[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, 0, expected), S_OK);
    PWSTR path = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(*c.id, KF_FLAG_DEFAULT, nullptr, &path), S_OK);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(N(path), N(expected));
    std::free(path);  // what CoTaskMemFree does
  }
  fs::remove(root_ + "/home/Documents");
  PWSTR path = reinterpret_cast<PWSTR>(1);
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(path, nullptr);
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &path), S_OK);
  EXPECT_TRUE(fs::is_directory(root_ + "/home/Documents"));
  std::free(path);
  const KNOWNFOLDERID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  path = reinterpret_cast<PWSTR>(1);
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &path), E_INVALIDARG);
  EXPECT_EQ(path, nullptr);
}

TEST_F(ShellFolders, CreateDirectoryWithParents) {
  std::ofstream(root_ + "/file") << "x";
  fs::create_directories(root_ + "/Existing");
  struct Case {
    const char* what;
    std::u16string path;
    int result;
  };
  const Case cases[] = {
      {"nested", W(root_ + "/a/b/c"), ERROR_SUCCESS},
      {"again", W(root_ + "/a/b/c"), ERROR_ALREADY_EXISTS},
      {"backslashes, parent in another case", W(root_) + u"\\EXISTING\\new", ERROR_SUCCESS},
      {"a file in the way", W(root_ + "/file"), ERROR_FILE_EXISTS},
      {"below a file", W(root_ + "/file/x"), ERROR_PATH_NOT_FOUND},
      {"relative", u"relative/dir", ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path.c_str(), nullptr), c.result) << c.what;
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Existing/new"));
  EXPECT_FALSE(fs::exists(root_ + "/EXISTING"));
}

}  // namespace
