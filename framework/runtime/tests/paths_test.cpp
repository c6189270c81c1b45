// Paths, URLs and file-name tests.
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/paths.h"

namespace {

std::string N(const char16_t* s) {
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

TEST(Paths, AbsoluteTest) {
  struct Case {
    const char16_t* text;
    bool absolute;
  };
  const Case cases[] = {
      {u"C:/x", true},
      {u"c:\\clips\\a.mov", true},
      {u"C:x", false},
      {u"C:", false},
      {u"ab", false},
      {u"\\\\server\\share", true},
      {u"\\\\.\\pipe", true},
      {u"\\\\-bad", false},
      {u"\\single", false},
      {u"://x", true},  // a URL with an empty scheme
      {u"http://host/a.png", true},
      {u"file:relative", false},
      {u"1:/x", false},
      // Paths of this system: '/' starts an absolute path, whatever follows.
      {u"/", true},
      {u"/a", true},
      {u"/opt/caldre/libs/x.so", true},
      {u"//server/share", true},
      {u"relative/path", false},
      {u"./x", false},
      {u"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathIsAbsolute(c.text), c.absolute) << N(c.text);
}

TEST(Paths, UrlSchemes) {
  struct Case {
    const char16_t* text;
    const char16_t* expected;
    bool split;
    const char* scheme;
    const char* rest;
  };
  const Case cases[] = {
      {u"HTTP://Host/x", nullptr, true, "http", "Host/x"},
      {u"HTTP://Host/x", u"http", true, "http", "Host/x"},
      {u"http://host", u"HTTPS", false, "", ""},
      {u"https://h", u"", true, "https", "h"},  // an empty expected scheme accepts any
      {u"://x", nullptr, true, "", "x"},
      {u"C:\\x", nullptr, false, "", ""},
      {u"a:/b://c", nullptr, false, "", ""},  // the first colon decides
      {u"noscheme", nullptr, false, "", ""},
      {nullptr, nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    CComBSTR scheme, rest;
    EXPECT_EQ(UrlSchemeSplit(c.text, c.expected, &scheme, &rest), c.split) << N(c.text);
    if (c.split) {
      EXPECT_EQ(N(scheme.m_str), c.scheme) << N(c.text);
      EXPECT_EQ(N(rest.m_str), c.rest) << N(c.text);
    }
    EXPECT_EQ(UrlSchemeSplit(c.text, c.expected), c.split) << N(c.text);
  }
}

TEST(Paths, Join) {
  struct Case {
    const char16_t* base;
    const char16_t* relative;
    const char16_t* joined;  // null: nothing written
  };
  const Case cases[] = {
      {u"C:\\a\\b\\c.xml", u"..\\..\\x.png", u"C:\\x.png"},
      {u"C:\\a\\b\\c.xml", u"x.png", u"C:\\a\\b\\x.png"},
      {u"C:\\a\\b\\c.xml", u"\\/x.png", u"C:\\a\\b\\x.png"},  // leading separators dropped
      {u"C:\\a\\b\\c.xml", u"../../../../x.png", u"../../../../x.png"},  // above the root: unchanged
      {u"C:\\a\\b\\c.xml", u"../../../x.png", u"../../../x.png"},
      {u"C:\\a\\b\\c.xml", u"\\/", nullptr},
      {u"C:\\a\\b\\c.xml", u"../", nullptr},
      {u"C:\\a\\b\\c.xml", u"D:\\y.png", u"D:\\y.png"},  // absolute: a copy
      {u"C:\\a\\b\\", u"x.png", u"C:\\a\\b\\x.png"},   // a folder base
      {u"/a/b/c.xml", u"x.png", u"/a/b/x.png"},
      {u"/a/b/c.xml", u"../x.png", u"/a/x.png"},
      {u"/a/b/c.xml", u"../../x.png", u"/x.png"},  // up to the root of this system
      {u"/a/b/c.xml", u"../../../x.png", u"../../../x.png"},
      {u"/a/b/c.xml", u"sub/../y", u"/a/b/sub/../y"},  // only leading steps climb
      {u"/c.xml", u"x", u"/x"},
      {u"http://host/dir/page.html", u"img/a.png", u"http://host/dir/img/a.png"},
      {u"relative/base.xml", u"x.png", nullptr},  // the base must be absolute
      {u"relative/base.xml", u"/abs/x.png", nullptr},  // also for an absolute relative text
      {u"relative/base.xml", u"http://host/x.png", nullptr},
      {u"", u"x.png", nullptr},                    // an empty base is not absolute
      {u"", u"C:\\x.png", nullptr},
      {u"ab", u"/x.png", nullptr},
      {nullptr, u"x", nullptr},
      {u"/a/b", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    CComBSTR out(u"old");
    const BSTR result = PathJoin(c.base, c.relative, out);
    if (!c.joined) {
      EXPECT_EQ(result, nullptr) << N(c.base) << " + " << N(c.relative);
      EXPECT_EQ(N(out.m_str), "old");
      continue;
    }
    EXPECT_EQ(result, out.m_str);
    EXPECT_EQ(N(result), N(c.joined)) << N(c.base) << " + " << N(c.relative);
    CComBSTR again;
    EXPECT_TRUE(PathCombineRelative(c.base, c.relative, again));
    EXPECT_EQ(N(PathCombine(c.base, c.relative, again)), N(c.joined));
  }
}

TEST(Paths, MakeAbsoluteAndRelative) {
  struct Absolute {
    const char16_t* path;
    const char16_t* base;
    bool result;
    const char* after;
  };
  const Absolute absolutes[] = {
      {u"img/a.png", u"/scenes/s1.xml", true, "/scenes/img/a.png"},
      {u"/abs/a.png", u"/scenes/s1.xml", false, "/abs/a.png"},
      {u"img/a.png", nullptr, false, "img/a.png"},
      {u"../../../a.png", u"/s/x.xml", true, "../../../a.png"},  // processed, nothing joined
      {u"a.png", u"relative.xml", true, "a.png"},
  };
  for (const Absolute& a : absolutes) {
    CComBSTR path(a.path);
    EXPECT_EQ(PathMakeAbsolute(path, a.base), a.result) << N(a.path);
    EXPECT_EQ(N(path.m_str), a.after) << N(a.path);
  }

  struct Relative {
    const char16_t* path;
    const char16_t* base;
    bool result;
    const char* after;
  };
  const Relative relatives[] = {
      {u"/a/c/img.png", u"/a/b/scene.xml", true, "../c/img.png"},
      {u"/a/b/x.png", u"/a/b/scene.xml", true, "x.png"},
      {u"/a/b/sub/x.png", u"/a/b/scene.xml", true, "sub/x.png"},
      {u"/x/y.png", u"/a/b/scene.xml", true, "../../x/y.png"},
      {u"C:\\a\\b\\x.png", u"C:\\a\\c\\s.xml", true, "../b\\x.png"},
      {u"D:\\x.png", u"C:\\a\\s.xml", false, "D:\\x.png"},  // nothing shared up to a separator
      {u"/a/b/x.png", u"relative/s.xml", false, "/a/b/x.png"},
      {u"/A/b/x.png", u"/a/b/s.xml", true, "../../A/b/x.png"},  // names keep their case
  };
  for (const Relative& r : relatives) {
    CComBSTR path(r.path);
    EXPECT_EQ(PathMakeRelative(path, r.base), r.result) << N(r.path);
    EXPECT_EQ(N(path.m_str), r.after) << N(r.path);
  }
}

TEST(Paths, ResolveFromModule) {
  char exe[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
  ASSERT_GT(n, 0);
  std::string folder(exe, static_cast<size_t>(n));
  folder.resize(folder.rfind('/') + 1);
  for (int flag : {0, 1}) {  // this test program is both the module and the program
    CComBSTR path(u"data/file.txt");
    EXPECT_EQ(PathResolveFromModule(path, flag), path.m_str);
    EXPECT_EQ(N(path.m_str), folder + "data/file.txt");
  }
  CComBSTR absolute(u"/etc/hosts");
  const BSTR before = absolute.m_str;
  EXPECT_EQ(PathResolveFromModule(absolute, 0), before);
  CComBSTR steps(u"../../../../../../../../../../../../../../../../../../x");
  EXPECT_NE(PathResolveFromModule(steps, 1), nullptr);  // above the root: kept as it is
  EXPECT_EQ(N(steps.m_str), "../../../../../../../../../../../../../../../../../../x");
}

TEST(Paths, ExtensionAndFileName) {
  struct Case {
    const char16_t* text;
    const char16_t* extension;  // expected suffix of the text
    const char16_t* fileName;
  };
  const Case cases[] = {
      {u"a.b.c", u".c", u"a.b.c"},
      {u"dir.x\\file", u"", u"file"},
      {u"dir.x/file", u"", u"file"},
      {u".profile", u"", u".profile"},
      {u"C:file", u"", u"file"},
      {u"C:file.txt", u".txt", u"file.txt"},
      {u"C:\\a\\b.png", u".png", u"b.png"},
      {u"http://h/x.y/z.PNG", u".PNG", u"z.PNG"},
      {u"a:b:c", u"", u"b:c"},  // the leftmost colon
      {u"\\file", u"", u"\\file"},
      {u"/file.so", u".so", u"file.so"},  // the root '/' is not part of the name
      {u"/usr/lib/x.so.1", u".1", u"x.so.1"},
      {u"dir/", u"", u""},
      {u"x", u"", u"x"},
  };
  for (const Case& c : cases) {
    const std::u16string text = c.text;
    const OLECHAR* ext = PathExtensionFind(c.text);
    ASSERT_TRUE(ext >= c.text && ext <= c.text + text.size()) << N(c.text);
    EXPECT_EQ(std::u16string(ext), c.extension) << N(c.text);
    const OLECHAR* name = PathFileNameGet(c.text);
    ASSERT_TRUE(name >= c.text && name <= c.text + text.size()) << N(c.text);
    EXPECT_EQ(std::u16string(name), c.fileName) << N(c.text);
  }
  const OLECHAR* empty = u"";
  EXPECT_EQ(PathExtensionFind(empty), empty);
  EXPECT_EQ(PathFileNameGet(empty), empty);
  EXPECT_EQ(PathExtensionFind(static_cast<const OLECHAR*>(nullptr)), nullptr);
  EXPECT_EQ(PathFileNameGet(static_cast<const OLECHAR*>(nullptr)), nullptr);
}

TEST(Paths, SegmentsAndPrefixes) {
  const OLECHAR* path = u"a::b::c";
  EXPECT_EQ(std::u16string(PathSegmentsSkip(path, 0)), u"a::b::c");
  EXPECT_EQ(std::u16string(PathSegmentsSkip(path, 1)), u"b::c");
  EXPECT_EQ(std::u16string(PathSkipSegments(path, 2)), u"c");
  EXPECT_EQ(std::u16string(PathSkipSegments(path, 5)), u"c");
  EXPECT_EQ(std::u16string(PathSegmentsSkip(u"plain", 3)), u"plain");
  EXPECT_EQ(std::u16string(PathSegmentsSkip(u"a:::b", 1)), u":b");
  EXPECT_EQ(PathSegmentsSkip(nullptr, 1), nullptr);

  const OLECHAR* rest = nullptr;
  EXPECT_TRUE(PrefixStripNoCase(u"FILE::ffm::probe", u"file::ffm::", &rest));
  EXPECT_EQ(std::u16string(rest), u"probe");
  EXPECT_TRUE(PrefixStripNoCase(u"abc", u"", nullptr));
  EXPECT_FALSE(PrefixStripNoCase(u"file:", u"file::", &rest));
  EXPECT_FALSE(PrefixStripNoCase(nullptr, u"a", &rest));
  EXPECT_FALSE(PrefixStripNoCase(u"a", nullptr, &rest));
}

TEST(Paths, FileNameTests) {
  struct Case {
    const char16_t* name;
    bool valid;
  };
  const Case cases[] = {
      {u"clip.mov", true},
      {u"", true},
      {u"\"a\"", true},
      {u"\"\"", false},
      {u"\"abc", false},
      {u"a|b", false},
      {u"a*b", false},
      {u"what?", false},
      {u"<tag>", false},
      {u"tab\there", false},
      {u"C:\\dir/x:y", true},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameIsValid(c.name), c.valid) << N(c.name);

  EXPECT_TRUE(UrlIsHttp(u"http://a"));
  EXPECT_TRUE(UrlIsHttp(u"HTTPS://host/x"));
  EXPECT_FALSE(UrlIsHttp(u"http://"));
  EXPECT_FALSE(UrlIsHttp(u"ftp://host/x"));
  EXPECT_FALSE(UrlIsHttp(nullptr));
}

TEST(Paths, MediaAndFileReferences) {
  struct Case {
    const char16_t* text;
    bool media;
    bool file;
    int kind;  // of NameIsFileReference when `file`
  };
  const Case cases[] = {
      {u"http://host/pics/logo.png?size=2", true, true, eFRK_Media},
      {u"C:\\clips\\a.mov", true, true, eFRK_Absolute},
      {u"/clips/a.mov", true, true, eFRK_Absolute},
      {u"logo.jpg", true, true, eFRK_Media},
      {u"LOGO.JPEG", true, true, eFRK_Media},
      {u"news.txt", false, true, eFRK_Text},
      {u"table.csv", false, true, eFRK_Table},
      {u"scene.xml", false, true, eFRK_Xml},
      {u"item.cg_item", false, true, eFRK_Xml},
      {u"a plain phrase", false, false, 0},
      {u"a*b", false, false, 0},
      {u"frame*.png", true, true, eFRK_Media},  // wildcards are tested as letters
      {u"clip.png*", true, true, eFRK_Media},   // a trailing run of wildcards is dropped
      {u"http://host/a|b", true, true, eFRK_Absolute},  // invalid as a name, but a web address
      {u"<b>bold</b>", false, false, 0},
      {nullptr, false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameIsMediaReference(c.text), c.media) << N(c.text);
    int kind = -1;
    EXPECT_EQ(NameIsFileReference(c.text, &kind), c.file) << N(c.text);
    if (c.file) {
      EXPECT_EQ(kind, c.kind) << N(c.text);
    }
  }
}

TEST(Paths, ModuleFileNameIsThisProgram) {
  char exe[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
  ASSERT_GT(n, 0);
  const std::string expected(exe, static_cast<size_t>(n));
  OLECHAR buffer[2048];
  HMODULE module = nullptr;
  EXPECT_EQ(ModuleFileNameGet(buffer, 2048, &module), buffer);
  EXPECT_EQ(N(buffer), expected);
  EXPECT_NE(module, nullptr);
  // A short buffer receives the beginning of the path, terminated.
  OLECHAR small[5];
  ModuleFileNameGet(small, 5, nullptr);
  EXPECT_EQ(N(small), expected.substr(0, 4));
  EXPECT_EQ(ModuleFileNameGet(nullptr, 10, nullptr), nullptr);
}

}  // namespace
