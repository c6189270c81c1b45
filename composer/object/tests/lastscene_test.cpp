// The last-scene path: resolution against the module's file, and the one
// rule for local files a client names and the engine writes.
#include "composer/lastscene.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <win32/text.h>

#include "testsupport.h"

namespace {

using composer::FileReplaceWrite;
using composer::LastScenePathResolve;
using composer::LocalFilePathCheck;

std::u16string U(const std::string& s) { return caldre::Utf8ToUtf16(s); }
std::string N(const std::u16string& s) {
  std::string out = caldre::Utf16ToUtf8(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}
std::string Parent(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f.substr(0, f.rfind('/'));
}
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LastScenePath, ResolvedAgainstTheModule) {
  // This program holds the code, so it is "the module" here.
  const std::string up2 = Parent(Parent(caldre::test::ProgramDir()));
  struct Case {
    const char* name;
    std::u16string path;
    std::string expected;  // '/' separated; "=" for unchanged
  };
  std::u16string deep;
  for (int i = 0; i < 64; ++i) deep += u"..\\";
  deep += u"x.xml";
  const Case cases[] = {
      {"absolute", u"/srv/scenes/a.xml", "="},
      {"URL", u"http://host/a.xml", "="},
      {"drive path", u"C:\\scenes\\a.xml", "="},
      {"the default", u"..\\..\\Resources\\last-scene-gpu.xml", up2 + "/Resources/last-scene-gpu.xml"},
      {"forward slashes", u"../../Resources/last.xml", up2 + "/Resources/last.xml"},
      {"more parent steps than folders", deep, "="},
      {"parent steps only", u"..\\..\\", ""},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string got = LastScenePathResolve(c.path.c_str());
    if (std::string(c.expected) == "=") EXPECT_EQ(got, c.path);
    else EXPECT_EQ(N(got), c.expected);
  }
  EXPECT_EQ(LastScenePathResolve(nullptr), u"");
}

TEST(LastScenePath, OnlyPlainLocalFilesInExistingFolders) {
  const std::string dir = caldre::test::MakeTempDir("ls");
  std::ofstream(dir + "/file.xml") << "<a/>";
  ASSERT_EQ(::symlink((dir + "/file.xml").c_str(), (dir + "/link.xml").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  std::u16string withNul = U(dir) + u"/a";
  withNul += u'\0';
  withNul += u".xml";
  struct Case {
    const char* name;
    std::u16string path;
    HRESULT result;
  };
  const Case cases[] = {
      {"a new file", U(dir + "/new.xml"), S_OK},
      {"a regular file", U(dir + "/file.xml"), S_OK},
      {"backslashes", U(dir) + u"\\new.xml", S_OK},
      {"relative", u"new.xml", E_INVALIDARG},
      {"URL", u"file:///tmp/new.xml", E_INVALIDARG},
      {"drive path", u"C:\\new.xml", E_INVALIDARG},
      {"parent step", U(dir + "/folder/../new.xml"), E_INVALIDARG},
      {"parent step with backslashes", U(dir) + u"\\folder\\..\\new.xml", E_INVALIDARG},
      {"dot step", U(dir + "/./new.xml"), E_INVALIDARG},
      {"no file name", U(dir + "/"), E_INVALIDARG},
      {"NUL in the name", withNul, E_INVALIDARG},
      {"too long", U(dir + "/" + std::string(2600, 'a')), E_INVALIDARG},
      {"missing folder", U(dir + "/missing/new.xml"), notFound},
      {"a file as folder", U(dir + "/file.xml/new.xml"), notFound},
      {"a symbolic link", U(dir + "/link.xml"), denied},
      {"a folder", U(dir + "/folder"), denied},
      {"a pipe", U(dir + "/fifo"), denied},
      {"empty", u"", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local;
    EXPECT_EQ(LocalFilePathCheck(c.path, &local), c.result);
    if (c.result == S_OK) EXPECT_EQ(local, N(c.path));
  }
}

TEST(LastScenePath, WritesReplaceWholeFilesAndNeverFollowLinks) {
  const std::string dir = caldre::test::MakeTempDir("lw");
  const std::string target = dir + "/scenes.xml";
  ASSERT_EQ(FileReplaceWrite(U(target), "first", 5), S_OK);
  EXPECT_EQ(ReadAll(target), "first");
  ASSERT_EQ(FileReplaceWrite(U(target), "second, longer", 14), S_OK);
  EXPECT_EQ(ReadAll(target), "second, longer");
  ASSERT_EQ(FileReplaceWrite(U(target), "", 0), S_OK);
  EXPECT_EQ(ReadAll(target), "");
  // A link is refused and what it points at stays as it was.
  std::ofstream(dir + "/victim") << "keep";
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (dir + "/link.xml").c_str()), 0);
  EXPECT_EQ(FileReplaceWrite(U(dir + "/link.xml"), "x", 1), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadAll(dir + "/victim"), "keep");
  EXPECT_EQ(FileReplaceWrite(U(dir + "/../x.xml"), "x", 1), E_INVALIDARG);
  // No temporary file is left behind.
  int entries = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++entries;
    ::closedir(d);
  }
  EXPECT_EQ(entries, 3);  // scenes.xml, victim, link.xml
}

}  // namespace
