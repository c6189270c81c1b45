// The rule for files named by properties and documents, the writes that
// follow it, and plain text lines as XML.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "proptree/safefile.h"
#include "proptree/xmltext.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SafeFile, TheRule) {
  const fs::path dir = caldre::test::MakeTempDir("safe");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "target.txt") << "old";
  std::ofstream(dir / "elsewhere.txt") << "keep";
  fs::create_symlink(dir / "elsewhere.txt", dir / "link.txt");
  fs::create_symlink(dir / "sub", dir / "linkdir");
  struct Case {
    std::u16string path;
    HRESULT expected;
  };
  const Case cases[] = {
      {U((dir / "target.txt").string()), S_OK},
      {U((dir / "new.txt").string()), S_OK},
      {U((dir / "link.txt").string()), E_ACCESSDENIED},  // a link is never written through
      {U((dir / "sub").string()), E_ACCESSDENIED},       // a folder
      {U((dir / "sub" / ".." / "target.txt").string()), E_INVALIDARG},
      {U((dir / "missing" / "x.txt").string()), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {u"relative.txt", E_INVALIDARG},
      {u"C:\\x\\y.txt", E_INVALIDARG},
      {u"file:///tmp/x.txt", E_INVALIDARG},
      {u"", E_INVALIDARG},
      {U((dir / "a").string()) + std::u16string(1, u'\0') + u"b", S_OK},  // cut at the NUL by the C string
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(XMLParse::SafeTargetCheck(c.path.c_str()), c.expected);
  }
  EXPECT_EQ(XMLParse::SafeTargetCheck(nullptr), E_INVALIDARG);
}

TEST(SafeFile, ReplaceNeverFollowsALink) {
  const fs::path dir = caldre::test::MakeTempDir("safe");
  std::ofstream(dir / "target.txt") << "old";
  std::ofstream(dir / "elsewhere.txt") << "keep";
  fs::create_symlink(dir / "elsewhere.txt", dir / "link.txt");
  ASSERT_EQ(XMLParse::SafeFileReplace(U((dir / "target.txt").string()).c_str(), "new text", 8), S_OK);
  EXPECT_EQ(Read(dir / "target.txt"), "new text");
  EXPECT_EQ(XMLParse::SafeFileReplace(U((dir / "link.txt").string()).c_str(), "x", 1), E_ACCESSDENIED);
  EXPECT_EQ(Read(dir / "elsewhere.txt"), "keep");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() || e.is_symlink();
  EXPECT_EQ(files, 3);
}

// Pieces of any size make the file, durable or not; a failed write leaves
// the old file whole and no temporary file behind.
TEST(SafeFile, ReplaceFromPieces) {
  const fs::path dir = caldre::test::MakeTempDir("safepieces");
  const std::u16string target = U((dir / "list").string());
  std::string want;
  for (int i = 0; i < 700000; ++i) want += static_cast<char>('a' + i % 23);
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable);
    size_t at = 0, step = 1;
    ASSERT_EQ(XMLParse::SafeFileReplaceFrom(
                  target.c_str(),
                  [&](uint8_t* buffer, size_t room) {
                    // Uneven pieces, up to the whole buffer.
                    const size_t n = std::min({room, want.size() - at, step});
                    step = step * 3 + 1;
                    std::memcpy(buffer, want.data() + at, n);
                    at += n;
                    return n;
                  },
                  durable),
              S_OK);
    EXPECT_EQ(Read(dir / "list"), want);
  }
  // A folder at the name: refused before anything is made.
  fs::create_directory(dir / "folder");
  EXPECT_EQ(XMLParse::SafeFileReplaceFrom(U((dir / "folder").string()).c_str(),
                                          [](uint8_t*, size_t) { return size_t{0}; }, false),
            E_ACCESSDENIED);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(TextLines, WrapEscapesEveryLine) {
  struct Case {
    const char16_t* text;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"a\nb\n", u"<text>a</text><text>b</text>"},
      {u"a\r\nb", u"<text>a</text><text>b</text>"},  // the last line without an end is kept
      {u"x\ry\n", u"<text>x\ry</text>"},               // a CR alone stays in the line
      {u"\n\n", u"<text></text><text></text>"},
      {u"1 < 2 & 3 > 2\n", u"<text>1 &lt; 2 &amp; 3 &gt; 2</text>"},
      {u"</text><script>", u"<text>&lt;/text&gt;&lt;script&gt;</text>"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    BSTR out = SysAllocString(u"old");
    ASSERT_NE(XMLParse::TextLinesWrap(c.text, &out, u"text"), nullptr);
    EXPECT_EQ(std::u16string(out, SysStringLen(out)), c.expected);
    SysFreeString(out);
  }
  BSTR kept = SysAllocString(u"kept");
  EXPECT_EQ(XMLParse::TextLinesWrap(nullptr, &kept, u"text"), nullptr);
  EXPECT_EQ(XMLParse::TextLinesWrap(u"a", &kept, nullptr), nullptr);
  EXPECT_EQ(std::u16string(kept), u"kept");
  SysFreeString(kept);
}
