// File-name test and picture links of text sources.
#include "text/sources.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <proptree/xmlnode.h>
#include <proptree/xmltext.h>
#include <win32/text.h>

#include "testsupport.h"

namespace {

TEST(TextSources, FileNameValid) {
  struct Case {
    const char16_t* text;
    bool valid;
  } const cases[] = {
      {u"logo.png", false},  // four characters with the dot
      {u"notes.tx", true},   // a dot and two letters
      {u"/data/notes.txt", true},
      {u"http://host/a", true},
      {u"dir/a.js", true},
      {u"a?.js", false},
      {u"<text/>", false},
      {u"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(text::FileNameValid(c.text), c.valid) << (c.text ? "" : "null");
  const std::u16string longName = u"/" + std::u16string(2600, u'a');
  EXPECT_FALSE(text::FileNameValid(longName.c_str()));
}

TEST(TextSources, PictureLinks) {
  struct Case {
    const char16_t* in;
    bool hash;
    const char16_t* out;
  } const cases[] = {
      {u"a #logo# b", true, u"a <img src='logo.png'/> b"},
      {u"a #logo# b", false, u"a #logo# b"},
      {u"&#65; #x#", true, u"&#65; <img src='x.png'/>"},
      {u"a ## b", true, u"a  b"},
      {u"a #open", true, u"a #open"},
      {u"[[logo:/pics/l.png]] and [[logo]]", true, u"<img src='/pics/l.png'/> and <img src='/pics/l.png'/>"},
      {u"[[b.png]]", true, u"<img src='b.png'/>"},
      {u"[[name]]", true, u"<img src='name'/>"},
      {u"x[[]]y", true, u"xy"},
      {u"a [[open", true, u"a [[open"},
      // Names are values, never markup: a quote cannot close the attribute.
      {u"#x' onload='y#", true, u"<img src='x&apos; onload=&apos;y.png'/>"},
      {u"[[a'/><b c='d.png]]", true, u"<img src='a&apos;/&gt;&lt;b c=&apos;d.png'/>"},
  };
  for (const Case& c : cases) {
    std::u16string s = c.in;
    text::PictureLinksConvert(&s, c.hash);
    EXPECT_EQ(s, c.out) << std::string(s.begin(), s.end());
  }
}

TEST(TextSources, TickerImageMarkup) {
  struct Case {
    const char16_t* in;
    const char16_t* suffix;
    const char16_t* tag;
    bool made;
    const char16_t* out;
  } const cases[] = {
      {u"a #logo# b", u".png", nullptr, true, u"a <img src='logo.png'/> b"},
      {u"a &#35; b", u".png", nullptr, false, u"a &#35; b"},
      {u"##", nullptr, nullptr, false, u""},
      {u"a #b", nullptr, nullptr, false, u"a #b"},
      {u"#x#", nullptr, u"span", true, u"<span><img src='x'/></span>"},
      {u"plain", nullptr, u"span", false, u"plain"},
      // A quote in a name stays inside the value; a tag that is no name is
      // not written.
      {u"#a'/><script>#", nullptr, nullptr, true, u"<img src='a&apos;/&gt;&lt;script&gt;'/>"},
      {u"#x#", nullptr, u"b onload='y'", false, u"#x#"},
      {u"#x#", nullptr, u"", false, u"#x#"},
  };
  for (const Case& c : cases) {
    std::u16string s = c.in;
    EXPECT_EQ(text::TickerImageMarkup(&s, c.suffix, c.tag), c.made) << std::string(s.begin(), s.end());
    EXPECT_EQ(s, c.out) << std::string(s.begin(), s.end());
  }
}

// NUL and lone surrogates are text like any other.
TEST(TextSources, PictureLinksOddText) {
  std::u16string s(u"#a\0b#\xD800", 6);
  text::PictureLinksConvert(&s, true);
  EXPECT_EQ(s, std::u16string(u"<img src='a\0b.png'/>\xD800", 21));
}

}  // namespace

namespace sourcefiles {

using namespace XMLParse;

std::u16string U(const std::string& s) { return caldre::Utf8ToUtf16(s); }

std::u16string Xml(CoXMLNode* n) {
  std::u16string t;
  NodeWriteXml(n, t, -1);
  return t;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TextSources, SourceReadFiles) {
  const std::string dir = caldre::test::MakeTempDir("src");
  Write(dir + "/lines.tx", "one\r\ntwo #pic#\nthree");  // last line without its end
  Write(dir + "/doc.xml", "<doc><text>x</text></doc>");
  Write(dir + "/bad.xml", "no element here");
  Write(dir + "/a.png", "");
  Write(dir + "/b.png", "");
  struct Case {
    std::u16string source;
    int mode;
    HRESULT hr;
    const char16_t* xml;  // the node's children afterwards (nullptr: not checked)
  } const cases[] = {
      {U(dir + "/lines.tx"), -1, S_OK,
       u"<text>one</text><text>two <img src='pic.png'/></text><text>three</text>"},
      {U(dir + "/missing.tx"), -1, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u""},
      {U(dir), 1, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u""},  // a folder is no file
      {u"<p>inline</p>", -1, S_OK, nullptr},
      {U(dir + "/*.png"), -1, S_OK, nullptr},
  };
  for (const Case& c : cases) {
    XMLNodePtr node(u"content", nullptr, nullptr);
    EXPECT_EQ(text::SourceRead(c.source.c_str(), node.Get(), c.mode), c.hr);
    if (!c.xml) continue;
    std::u16string children;
    for (const XMLNodePtr& child : node->NodeChildrenGet()) children += Xml(child.Get());
    EXPECT_EQ(children, c.xml);
  }
  // The folder pattern: an "img" a file.
  XMLNodePtr pics(u"content", nullptr, nullptr);
  ASSERT_EQ(text::SourceRead(U(dir + "/*.png").c_str(), pics.Get(), -1), S_OK);
  EXPECT_EQ(pics->NodeChildCountGet(u"img"), 2);
  // XML files parse; a broken one gives the parser's code.
  XMLNodePtr doc(u"content", nullptr, nullptr);
  EXPECT_EQ(text::SourceRead(U(dir + "/doc.xml").c_str(), doc.Get(), 1), S_OK);
  EXPECT_EQ(doc->NodeChildCountGet(u"text"), 1);
  XMLNodePtr bad(u"content", nullptr, nullptr);
  EXPECT_TRUE(FAILED(text::SourceRead(U(dir + "/bad.xml").c_str(), bad.Get(), 1)));
  EXPECT_EQ(text::SourceRead(nullptr, doc.Get(), 1), E_INVALIDARG);
  EXPECT_EQ(text::SourceRead(u"x", nullptr, 1), E_INVALIDARG);
}

// A FIFO would block the reading thread until a writer came: refused at
// once like any file that is not regular. Sizes above the limit are refused.
TEST(TextSources, RegularFilesOnly) {
  const std::string dir = caldre::test::MakeTempDir("fifo");
  const std::string fifo = dir + "/pipe.tx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(text::RegularFileRead(U(fifo).c_str(), text::kSourceBytesMax, &bytes),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  Write(dir + "/big.tx", std::string(100, 'x'));
  EXPECT_EQ(text::RegularFileRead(U(dir + "/big.tx").c_str(), 99, &bytes), E_OUTOFMEMORY);
  EXPECT_EQ(text::RegularFileRead(U(dir + "/big.tx").c_str(), 100, &bytes), S_OK);
  EXPECT_EQ(bytes.size(), 100u);
  const std::u16string withNul = U(dir) + std::u16string(u"/big.tx\0x", 9);
  EXPECT_EQ(text::RegularFileRead(withNul.c_str(), 100, &bytes), S_OK);  // the C string ends at the NUL
}

TEST(TextSources, ListFiles) {
  const std::string dir = caldre::test::MakeTempDir("list");
  const std::string utf16("\xFF\xFE<\0f\0i\0l\0e\0 \0p\0a\0t\0h\0=\0'\0a\0'\0/\0>\0", 34);
  Write(dir + "/one.kpl", utf16);
  Write(dir + "/two.lst", utf16);
  Write(dir + "/three.lst", "<FILE PATH='b'/>");
  Write(dir + "/plain.lst", "just text");
  ::mkfifo((dir + "/pipe.kpl").c_str(), 0600);
  struct Case {
    std::u16string source;
    bool list;
    const char16_t* text;
  } const cases[] = {
      {u"<list><file path='x'/></list>", true, u"<list><file path='x'/></list>"},
      {U(dir + "/one.kpl"), true, u"<file path='a'/>"},
      {U(dir + "/two.lst"), true, u"<file path='a'/>"},
      {U(dir + "/three.lst"), true, u"<FILE PATH='b'/>"},
      {U(dir + "/plain.lst"), false, u""},
      {U(dir + "/missing.kpl"), false, u""},
      {U(dir + "/pipe.kpl"), false, u""},  // refused at once, never waited on
  };
  for (const Case& c : cases) {
    std::u16string text;
    EXPECT_EQ(text::ListFileTextGet(c.source.c_str(), &text), c.list);
    EXPECT_EQ(text, c.text);
  }
}

TEST(TextSources, ChangeDetector) {
  const std::string dir = caldre::test::MakeTempDir("watch");
  text::ChangeDetector none;
  for (const char16_t* notFile : {u"a*.png", u"what?.tx", u"name.text"}) {
    none.WatchedFileSet(notFile);
    EXPECT_EQ(none.Stamp(), -1);
  }
  none.WatchedFileSet(U(dir + "/missing.tx").c_str());
  EXPECT_EQ(none.Stamp(), -1);
  EXPECT_FALSE(none.Changed());

  const std::string path = dir + "/w.tx";
  Write(path, "a");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  text::ChangeDetector watch;
  watch.WatchedFileSet(U(path).c_str());
  EXPECT_NE(watch.Stamp(), -1);
  EXPECT_FALSE(watch.Changed());
  struct timespec later[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_TRUE(watch.Changed());
}

}  // namespace sourcefiles
