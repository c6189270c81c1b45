// The browser object's texts by tables: extensions, file addresses, Base64,
// style-sheet and script-element scripts (every inserted text a string
// literal), the frame information line, "host::" names, the bridge's name
// rules, page-message value texts and the page-load classification.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "pagescript.h"
#include "testsupport.h"

namespace overlay {
namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(PageScript, ExtensionsAddressesAndBase64) {
  const struct {
    const char* path;
    const char* extension;
  } extensions[] = {{"a/b.css", ".css"}, {"a.b/c", ""}, {"style.CSS", ".CSS"}, {"x\\y.js", ".js"},
                    {"noext", ""},       {".hidden", ".hidden"}, {"", ""}};
  for (const auto& c : extensions) EXPECT_EQ(FileExtensionGet(c.path), c.extension) << c.path;

  EXPECT_EQ(FileUri("/my pages/a.html"), "file:///my%20pages/a.html");
  EXPECT_EQ(FileUri("/a/b#c?d%e'f\".html"), "file:///a/b%23c%3Fd%25e%27f%22.html");
  EXPECT_EQ(FileUri("C:\\pages\\a.html"), "file:///C%3A/pages/a.html");
  EXPECT_EQ(FileUri("/\xC3\xA9"), "file:///%C3%A9");

  using namespace std::literals;
  const struct {
    std::string_view in;
    const char* out;
  } base64[] = {{""sv, ""}, {"f"sv, "Zg=="}, {"fo"sv, "Zm8="}, {"foo"sv, "Zm9v"}, {"foob"sv, "Zm9vYg=="},
                {"\xff\xfe\x00"sv, "//4A"}};
  for (const auto& c : base64) EXPECT_EQ(Base64Encode(c.in), c.out);

  EXPECT_EQ(StyleSheetAddress("a\\b.css", SheetKind::Address), "a/b.css");
  EXPECT_EQ(StyleSheetAddress("/s s.css", SheetKind::File), "file:///s%20s.css");
  EXPECT_EQ(StyleSheetAddress("p{}", SheetKind::Text), "data:text/css;charset=utf-8;base64,cHt9");
  EXPECT_EQ(StyleSheetAddress("", SheetKind::Text), "");
}

TEST(PageScript, InsertedTextsAreStringLiterals) {
  EXPECT_EQ(StyleSheetScript(""), "");
  const std::string sheet = StyleSheetScript("a'b\"c\\d</style>\n\xE2\x80\xA8");
  EXPECT_NE(sheet.find(R"(link.setAttribute('href', "a\'b\"c\\d<\/style>\n\u2028");)"), std::string::npos) << sheet;
  const std::string script = ScriptElementScript("x');alert(1);//");
  EXPECT_NE(script.find(R"(script.setAttribute('src', "x\');alert(1);//");)"), std::string::npos) << script;
  EXPECT_EQ(ScrollScript(2, -1),
            "(document.scrollingElement || document.body).scrollTop += 2; "
            "(document.scrollingElement || document.body).scrollLeft += -1;");
}

TEST(PageScript, FrameInformationLine) {
  K_VID_PROPS v{};
  v.fccType = eKXCC_ARGB32;
  v.nWidth = 320;
  v.nHeight = -240;
  v.dblRate = 25;
  K_TIME t{};
  t.rtStartTime = 12345678;
  t.rtEndTime = 12745678;
  t.tcFrame.nSeconds = 1;
  t.tcFrame.nFrames = 5;
  t.eFFlags = static_cast<eKFrameFlags>(0x101);
  const std::string line = N(FrameInfoText(v, t));
  EXPECT_EQ(line.rfind("time = '1.234`5678..1.274`5678(00:00:01:05)F00101' timecode = '00:00:01:05' vid_props = '", 0),
            0u)
      << line;
  EXPECT_EQ(line.back(), '\'');
  EXPECT_EQ(line.find('\'', 8), line.find("' timecode"));  // the time text holds no quote
}

TEST(PageScript, HostNames) {
  using K = HostRoute::Kind;
  const struct {
    const char16_t* name;
    bool playlist;
    K kind;
    uint32_t index;
    const char* rest;
  } cases[] = {
      {u"host::current::file::duration", true, K::Current, 0, "file::duration"},
      {u"HOST::Current::x", true, K::Current, 0, "x"},
      {u"host::next", true, K::Next, 0, ""},
      {u"host::background::alpha", true, K::Background, 0, "alpha"},
      {u"host::currentX", true, K::None, 0, ""},
      {u"host::stream.2::alpha", true, K::None, 0, ""},
      {u"host::stream.2::alpha", false, K::Stream, 2, "alpha"},
      {u"host::stream.0x1", false, K::Stream, 1, ""},
      {u"host::stream.010::a", false, K::Stream, 8, "a"},
      {u"host::stream.::a", false, K::None, 0, ""},
      {u"host::stream.2x::a", false, K::None, 0, ""},
      {u"host::stream.-1::a", false, K::None, 0, ""},
      {u"host::stream.99999999999::a", false, K::None, 0, ""},
      {u"host::background", false, K::Background, 0, ""},
      {u"host::current::a", false, K::None, 0, ""},
      {u"host", true, K::None, 0, ""},
  };
  for (const auto& c : cases) {
    const HostRoute r = HostRouteParse(c.name, c.playlist);
    EXPECT_EQ(r.kind, c.kind) << N(c.name);
    if (r.kind == K::None) continue;
    EXPECT_EQ(r.index, c.index) << N(c.name);
    EXPECT_EQ(N(r.rest), c.rest) << N(c.name);
  }
}

TEST(PageScript, BridgeReachesOnlyTheObjectsOwnNames) {
  using namespace std::string_view_literals;
  const struct {
    std::u16string_view name;  // the whole name handed on, NULs included
    bool write;
    const char16_t* writable;
    int status;
  } cases[] = {
      {u"title", false, u"", 0},
      {u"title", true, u"", 0},
      {u"current_url", false, u"", 0},
      {u"runtime", false, u"", 403},
      {u"Runtime::gpu_pipeline", false, u"", 403},
      {u"cef.cache_path", false, u"", 403},
      {u"CEF.config_string", true, u"", 403},
      {u"gpu.rendering", false, u"", 403},
      {u"_process_pid_", false, u"", 403},
      {u"bridge.host_writable", true, u"", 403},
      {u"webGL.enabled", true, u"", 403},
      {u"object_name", false, u"", 403},
      {u"host::current::file::duration", false, u"", 0},
      {u"host::current::alpha", true, u"", 403},
      {u"host::current::alpha", true, u"host::next::x, HOST::Current::Alpha;y", 0},
      {u"host::current::alph", true, u"host::current::alpha", 403},
      {u"", false, u"", 404},
      // NUL and control characters: a name cut at its NUL is another name
      // ("%00" would be the empty name, which sets the root's whole list).
      {u"\0"sv, true, u"", 400},
      {u"\0"sv, false, u"", 400},
      {u"\0cef.web_security"sv, true, u"", 400},
      {u"title\0cef"sv, true, u"", 400},
      {u"\tcef.web_security", true, u"", 400},
      {u"title\x1F", false, u"", 400},
      {u"title\x7F", true, u"", 400},
      {u"title\u0085", true, u"", 400},
      {u"t\u00EDtulo \u2028", true, u"", 0},
      // A "host::" name must leave a name for the item it reaches.
      {u"host::current", false, u"", 404},
      {u"host::current", true, u"host::current", 404},
      {u"host::next::", true, u"host::next::", 404},
      {u"host::background", false, u"", 404},
      {u"host::stream.1", true, u"host::stream.1", 404},
      {u"host::stream.1::alpha", true, u"host::stream.1::alpha", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BridgeNameStatus(c.name, c.write, c.writable), c.status) << N(std::u16string(c.name));
}

TEST(PageScript, PageValueTexts) {
  using caldre::browser::Value;
  Value list;
  list.kind = Value::Kind::List;
  const struct {
    Value value;
    const char* text;
  } cases[] = {{Value::Bool(true), "true"},          {Value::Bool(false), "false"},
               {Value::Int(5), "5"},                 {Value::Int(4294967295), "4294967295"},
               {Value::Double(2.5), "2.5"},          {Value::Double(0.1), "0.1"},
               {Value::String("a'b"), "a'b"},        {Value::Null(), ""},
               {list, ""}};
  for (const auto& c : cases) EXPECT_EQ(PageValueText(c.value), c.text);
}

TEST(PageScript, PageLoadsAreClassifiedAsGiven) {
  const std::string dir = caldre::test::MakeTempDir("classify");
  const std::string spaced = dir + "/my pages.html";
  std::ofstream(spaced) << "<p>x</p>";
  const struct {
    std::string text;
    bool file, folder;
  } cases[] = {
      {spaced, true, false},
      {dir, true, true},
      {dir + "/my%20pages.html", false, false},
      {dir + "/missing.html", false, false},
      {"http://" + spaced, false, false},
      {"www." + spaced, false, false},
  };
  for (const auto& c : cases) {
    const Location where = LocationClassify(c.text);
    EXPECT_EQ(where.file, c.file) << c.text;
    EXPECT_EQ(where.folder, c.folder) << c.text;
  }
}

}  // namespace
}  // namespace overlay
