// File-name test and picture links of text sources.
#include "text/sources.h"

#include <gtest/gtest.h>

#include <string>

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
