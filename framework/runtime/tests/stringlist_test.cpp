// String lists, text helpers, COM identity and the ordered pair list.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/codepage.h"
#include "runtime/pairlist.h"
#include "runtime/stringlist.h"

namespace {

std::string N(const char16_t* s) {
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

// ---------------------------------------------------------------------------
// StringList
// ---------------------------------------------------------------------------

TEST(StringList, AddKeepsTheTerminatorLast) {
  StringList list;
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.items[0], nullptr);
  EXPECT_EQ(StringListAdd(list, u"a"), 0);
  EXPECT_EQ(StringListAdd(list, u"b"), 1);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(N(list.items[0]), "a");
  EXPECT_EQ(N(list.items[1]), "b");
  EXPECT_EQ(list.items[2], nullptr);
  EXPECT_EQ(StringListAdd(list, u"abcdef", 3), 2);
  EXPECT_EQ(N(list.items[2]), "abc");
  EXPECT_EQ(StringListAdd(list, u"ab", 10), 3);  // never past the text's end
  EXPECT_EQ(N(list.items[3]), "ab");
  EXPECT_EQ(StringListAdd(list, nullptr), -1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(StringListAdd(list, u"x"), 4 + i);
  EXPECT_EQ(list.items[list.count - 1], nullptr);
  StringListClear(list);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.items[0], nullptr);
}

TEST(StringList, InsertStaysInFrontOfTheTerminator) {
  StringList list;
  StringListAdd(list, u"a");
  StringListAdd(list, u"c");
  EXPECT_TRUE(StringListInsertAt(list, 1, u"b"));
  EXPECT_TRUE(StringListInsertAt(list, 0, u"0"));
  EXPECT_TRUE(StringListInsertAt(list, 4, u"d"));  // the terminator's position: appends
  EXPECT_FALSE(StringListInsertAt(list, 6, u"e"));  // after the terminator
  EXPECT_FALSE(StringListInsertAt(list, -1, u"e"));
  const char* expected[] = {"0", "a", "b", "c", "d"};
  ASSERT_EQ(list.count, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(N(list.items[i]), expected[i]);
  EXPECT_EQ(list.items[5], nullptr);
}

TEST(StringList, Searches) {
  const char16_t* const names[] = {u"Width", u"height", u"width", nullptr};
  const char16_t* const empty[] = {nullptr};
  struct Case {
    const char16_t* text;
    int32_t exact;   // StringListFind index, -1 not found
    int32_t noCase;  // StringListFindNoCase index
  };
  const Case cases[] = {
      {u"width", 2, 0},
      {u"HEIGHT", -1, 1},
      {u"Width", 0, 0},
      {u"depth", -1, -1},
      {u"", -1, -1},
  };
  for (const Case& c : cases) {
    int32_t index = -1;
    EXPECT_EQ(StringListFind(c.text, names, &index), c.exact >= 0) << N(c.text);
    if (c.exact >= 0) {
      EXPECT_EQ(index, c.exact) << N(c.text);
    }
    index = -1;
    EXPECT_EQ(StringListFindNoCase(c.text, names, &index), c.noCase >= 0) << N(c.text);
    if (c.noCase >= 0) {
      EXPECT_EQ(index, c.noCase) << N(c.text);
    }
    EXPECT_EQ(StringListContainsNoCase(c.text, names), c.noCase >= 0) << N(c.text);
  }
  EXPECT_FALSE(StringListFind(nullptr, names));
  EXPECT_FALSE(StringListFindNoCase(u"a", static_cast<const OLECHAR* const*>(nullptr)));
  EXPECT_TRUE(StringListContainsNoCase(u"anything", nullptr));  // no list accepts every text
  EXPECT_FALSE(StringListContainsNoCase(u"anything", empty));
  EXPECT_FALSE(StringListContainsNoCase(nullptr, nullptr));

  StringList list;
  for (const char16_t* n : {u"Alpha", u"beta", u"gamma"}) StringListAdd(list, n);
  EXPECT_EQ(StringListFind(u"beta", list.items), true);
  EXPECT_EQ(StringArrayIndexOf(list, u"BETA", false), 1);
  EXPECT_EQ(StringArrayIndexOf(list, u"BETA", true), -1);
  EXPECT_EQ(ListIndexOf(list, u"gamma", true), 2);
  EXPECT_EQ(ListIndexOf(list, nullptr, true), -1);
  const char16_t* const wanted[] = {u"delta", u"ALPHA", u"gamma", nullptr};
  StringList found;
  EXPECT_TRUE(ListIntersects(list, wanted, false, &found));
  ASSERT_EQ(found.count, 3);
  EXPECT_EQ(N(found.items[0]), "ALPHA");
  EXPECT_EQ(N(found.items[1]), "gamma");
  EXPECT_TRUE(ListIntersects(list, wanted, true));
  const char16_t* const none[] = {u"delta", nullptr};
  EXPECT_FALSE(ListIntersects(list, none, false));
}

// Names reordered by an index list; anything but a permutation changes
// nothing.
TEST(StringList, NameListReorder) {
  struct Case {
    std::vector<int32_t> order;
    bool ok;
    const char* result;
  } cases[] = {
      {{2, 0, 1}, true, "cab"},
      {{0, 1, 2}, true, "abc"},
      {{2, 2, 1}, false, "abc"},  // an index twice
      {{0, 1, 3}, false, "abc"},  // out of range
      {{-1, 0, 1}, false, "abc"},
  };
  for (const Case& c : cases) {
    OLECHAR a[] = u"a", b[] = u"b", cc[] = u"c";
    OLECHAR* names[] = {a, b, cc};
    EXPECT_EQ(NameListReorder(names, c.order.data(), 3), c.ok);
    std::string got;
    for (OLECHAR* n : names) got += static_cast<char>(*n);
    EXPECT_EQ(got, c.result);
  }
  EXPECT_TRUE(NameListReorder(nullptr, nullptr, 0));
  EXPECT_FALSE(NameListReorder(nullptr, nullptr, 2));
}

TEST(StringList, Prefixes) {
  const char16_t* const prefixes[] = {u"device::", u"object::", nullptr};
  const OLECHAR* rest = nullptr;
  EXPECT_EQ(PrefixListMatch(u"DEVICE::width", prefixes, &rest), 1);
  EXPECT_EQ(N(rest), "width");
  EXPECT_EQ(PrefixListMatch(u"object::", prefixes, &rest), 2);
  EXPECT_EQ(N(rest), "");
  EXPECT_EQ(PrefixListMatch(u"file::x", prefixes, &rest), 0);
  EXPECT_EQ(PrefixListMatch(u"device:", prefixes), 0);
  EXPECT_EQ(PrefixListMatch(nullptr, prefixes), 0);
  EXPECT_EQ(PrefixListMatch(u"x", nullptr), 0);
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

TEST(TextHelpers, CopiesAndDelimiters) {
  EXPECT_TRUE(TextEqualsNoCase(u"\u00c9t\u00e9", u"\u00e9T\u00c9"));
  EXPECT_FALSE(TextEqualsNoCase(u"a", u"b"));
  for (char16_t c : {u'\t', u'\n', u'\r', u' ', u',', u';'}) EXPECT_TRUE(IsOptionDelimiter(c));
  for (char16_t c : {u'a', u':', u'\0', u'|'}) EXPECT_FALSE(IsOptionDelimiter(c));

  struct Quote {
    const char16_t* source;
    size_t capacity;
    const char* text;
  };
  const Quote quotes[] = {
      {u"O'Brien", 8, "O''Brie"},
      {u"O'Brien", 3, "O'"},   // the doubled quote gets no room
      {u"it's", 64, "it''s"},
      {u"''", 64, "''''"},
      {u"abc", 1, ""},
      {nullptr, 8, ""},
  };
  for (const Quote& q : quotes) {
    OLECHAR buf[64];
    std::memset(buf, 0x55, sizeof buf);
    CopyDoublingQuotes(buf, q.capacity, q.source);
    EXPECT_EQ(N(buf), q.text) << N(q.source) << " " << q.capacity;
  }
  CopyDoublingQuotes(nullptr, 0, u"x");  // nothing happens

  OLECHAR bounded[64];
  const std::u16string longText(100, u'x');
  EXPECT_EQ(N(CopyBounded64(bounded, longText.c_str())).size(), 63u);
  EXPECT_EQ(N(CopyBounded64(bounded, nullptr)), "");
  EXPECT_EQ(N(CopyBounded64(bounded, u"short")), "short");

  OLECHAR tabs[65];
  EXPECT_EQ(N(IndentTabs(3, tabs)), "\t\t\t");
  EXPECT_EQ(N(IndentTabs(100, tabs)).size(), 64u);
  EXPECT_EQ(N(IndentTabs(-2, tabs)), "");
}

TEST(TextHelpers, XmlTextEscape) {
  struct Case {
    const char16_t* text;
    int quotes;
    const char* escaped;
  };
  const Case cases[] = {
      {u"a<b & \"c\"", -1, "a&lt;b &amp; &quot;c&quot;"},
      {u"it's", 0, "it's"},
      {u"it's", -1, "it&apos;s"},
      {u"<a href='x'>", 1, "&lt;a href=&apos;x&apos;&gt;"},
      {u"no quotes \"", 0, "no quotes \""},
      {u"plain", -1, "plain"},
      {u"", -1, ""},
      {u"&&&&", 0, "&amp;&amp;&amp;&amp;"},
  };
  for (const Case& c : cases) {
    CComBSTR text(c.text);
    const BSTR result = XmlTextEscape(text, c.quotes);
    EXPECT_EQ(result, text.m_str);
    EXPECT_EQ(N(text.m_str), c.escaped) << N(c.text);
  }
  CComBSTR none;
  EXPECT_EQ(XmlTextEscape(none, -1), nullptr);
}

TEST(TextHelpers, TokensAndAttributeValues) {
  struct Token {
    const char16_t* text;
    int limit;  // characters from the start, -1 none
    bool ok;
    const char* token;
    int next;  // offset of the next position
  };
  const Token tokens[] = {
      {u"'abc def' rest", -1, true, "abc def", 9},
      {u"abc def", -1, true, "abc", 3},
      {u"\"q\"", -1, true, "q", 3},
      {u"'open", -1, true, "open", 5},       // no closing quote: to the end
      {u"'abc' x", 3, true, "ab", 3},        // the quote lies beyond the limit
      {u"abcdef", 2, true, "ab", 2},
      {u"a\uFFFEb", -1, true, "a", 1},       // the high non-characters are blanks
      {u"a\tb", -1, true, "a", 1},
      {u"", -1, false, "", 0},
  };
  for (const Token& t : tokens) {
    CComBSTR token;
    const OLECHAR* next = nullptr;
    const OLECHAR* limit = t.limit >= 0 ? t.text + t.limit : nullptr;
    EXPECT_EQ(TokenParse(t.text, token, limit, &next), t.ok) << N(t.text);
    if (!t.ok) continue;
    EXPECT_EQ(N(token.m_str), t.token) << N(t.text);
    EXPECT_EQ(next - t.text, t.next) << N(t.text);
  }
  CComBSTR token;
  EXPECT_FALSE(TokenParse(nullptr, token));

  struct Value {
    const char16_t* text;
    int end;
    const char* value;
    int next;
  };
  const Value values[] = {
      {u"'a b' c", -1, "a b", 5},
      {u"\"x'y\" z", -1, "x'y", 5},
      {u"plain next", -1, "plain", 5},
      {u"a\uFFFEb c", -1, "a\xef\xbf\xbe", 3},  // only space, tab, LF, CR end a bare value
      {u"'unclosed value", -1, "unclosed value", 15},
      {u"'ab' more", 3, "ab", 3},  // the closing quote at the end position does not count
      {u"'&amp;'", -1, "&amp;", 7},  // nothing decoded
  };
  for (const Value& v : values) {
    CComBSTR value;
    const OLECHAR* next = nullptr;
    const OLECHAR* end = v.end >= 0 ? v.text + v.end : nullptr;
    ASSERT_TRUE(AttributeValueScan(v.text, value, end, &next)) << N(v.text);
    if (v.value[0] == 'a' && v.value[1] == '\xef') {
      ASSERT_EQ(value.Length(), 3u);
      EXPECT_EQ(value.m_str[1], u'\uFFFE');
    } else {
      EXPECT_EQ(N(value.m_str), v.value) << N(v.text);
    }
    EXPECT_EQ(next - v.text, v.next) << N(v.text);
  }
  CComBSTR value;
  EXPECT_FALSE(AttributeValueScan(u"", value));
  EXPECT_FALSE(AttributeValueScan(nullptr, value));
}

TEST(TextHelpers, BstrSizesAndCopies) {
  CComBSTR text(u"abc");
  EXPECT_EQ(BstrWireSize(text.m_str), 12u);
  EXPECT_EQ(BstrWireSize(nullptr), 4u);
  BSTR copy = nullptr;
  EXPECT_EQ(BstrCopyTo(text, &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text.m_str);
  EXPECT_EQ(N(copy), "abc");
  SysFreeString(copy);
  CComBSTR none;
  copy = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(BstrCopyTo(none, &copy), S_OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(BstrCopyTo(text, nullptr), E_POINTER);

  CComBSTR held;
  EXPECT_TRUE(BstrIsNull(held));
  EXPECT_TRUE(BstrEquals(held, nullptr));
  EXPECT_TRUE(BstrEquals(held, u""));
  BstrAssign(held, u"mp4");
  EXPECT_FALSE(BstrIsNull(held));
  EXPECT_TRUE(BstrEquals(held, u"mp4"));
  EXPECT_FALSE(BstrEquals(held, u"MP4"));
  EXPECT_FALSE(BstrEquals(held, u"mp"));
  EXPECT_FALSE(BstrEquals(held, u"mp44"));
  BstrAssign(held, nullptr);
  EXPECT_TRUE(BstrIsNull(held));

  const char16_t* const schemes[] = {u"file", u"http", u"https", nullptr};
  CComBSTR scheme, rest;
  EXPECT_EQ(UrlSchemeListMatch(u"HTTPS://h/x", schemes, &scheme, &rest), 2);
  EXPECT_EQ(N(scheme.m_str), "https");
  EXPECT_EQ(N(rest.m_str), "h/x");
  EXPECT_EQ(UrlSchemeListMatch(u"ftp://h", schemes), -1);
  EXPECT_EQ(UrlSchemeListMatch(u"plain", schemes), -1);
  EXPECT_EQ(UrlSchemeListMatch(nullptr, schemes), -1);
}

TEST(TextHelpers, XmlDeclarationCodePage) {
  struct Case {
    std::string text;
    int codePage;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 65001},
      {"<?xml version='1.0' encoding='utf-8' ?>", 65001},
      {"<?xml version=\"1.0\" encoding=\"UTF-7\"?>", 65000},  // UTF-7 is its own code page
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", -1},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"", -1},  // the declaration does not end
      {"<a>utf-8</a>", -1},
      {"<a/>?>utf-8", -1},  // only the text before "?>" counts
      {"", -1},
      {std::string(4094, ' ') + "?>" + "utf-8", -1},
      {"utf-8" + std::string(4088, ' ') + "?>", 65001},   // "?>" at 4093..4094: inside
      {"utf-8" + std::string(4089, ' ') + "?>", -1},      // "?>" beyond the first 4095 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(XmlDeclCodePage(c.text.c_str()), c.codePage) << c.text.substr(0, 60);
  EXPECT_EQ(XmlDeclarationCodePage(nullptr), -1);
}

TEST(TextHelpers, CodePages) {
  EXPECT_EQ(AnsiCodePageGet(), static_cast<UINT>(CP_THREAD_ACP));
  char narrow[16];
  EXPECT_STREQ(WideToNarrowHelper(narrow, u"caf\u00e9", sizeof narrow, CP_UTF8), "caf\xc3\xa9");
  EXPECT_STREQ(WideToNarrowHelper(narrow, u"caf\u00e9", sizeof narrow, AnsiCodePageGet()), "caf\xe9");
  EXPECT_EQ(WideToNarrowHelper(narrow, u"caf\u00e9", 5, CP_UTF8), nullptr);  // does not fit
  EXPECT_STREQ(narrow, "");
  EXPECT_EQ(WideToNarrowHelper(narrow, nullptr, sizeof narrow, CP_UTF8), nullptr);
  EXPECT_EQ(WideToNarrowHelper(narrow, u"x", 0, CP_UTF8), nullptr);
  EXPECT_EQ(WideToNarrowHelper(narrow, u"x", sizeof narrow, 12345), nullptr);  // unknown code page
  OLECHAR wide[16];
  EXPECT_EQ(N(AnsiToWide(wide, "caf\xe9", 16, AnsiCodePageGet())), "caf?");
  EXPECT_EQ(wide[3], u'\u00e9');
  EXPECT_EQ(AnsiToWide(wide, "abcdef", 4, CP_UTF8), nullptr);
  EXPECT_EQ(N(wide), "");
}

// ---------------------------------------------------------------------------
// COM identity and the ordered pair list
// ---------------------------------------------------------------------------

struct IFace1 : IUnknown {
  virtual int One() = 0;
};
struct IFace2 : IUnknown {
  virtual int Two() = 0;
};

}  // namespace

CALDRE_DEFINE_UUID(IFace1, 0x6d0e1c10, 0x3c55, 0x4f0a, 0x9a, 0x01, 0x5b, 0x22, 0x31, 0x44, 0x55, 0x66);
CALDRE_DEFINE_UUID(IFace2, 0x6d0e1c11, 0x3c55, 0x4f0a, 0x9a, 0x01, 0x5b, 0x22, 0x31, 0x44, 0x55, 0x66);

namespace {

// An object with two interfaces; both answer the same IUnknown.
class Object : public IFace1, public IFace2 {
 public:
  explicit Object(bool answersUnknown = true) : answersUnknown_(answersUnknown) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (std::memcmp(&riid, &__uuidof(IUnknown), sizeof(GUID)) == 0 && answersUnknown_) {
      *pp = static_cast<IUnknown*>(static_cast<IFace1*>(this));
    } else if (std::memcmp(&riid, &__uuidof(IFace2), sizeof(GUID)) == 0) {
      *pp = static_cast<IFace2*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  int One() override { return 1; }
  int Two() override { return 2; }
  ULONG refs = 1;

 private:
  bool answersUnknown_;
};

TEST(ComIdentity, SameObjectThroughAnyInterface) {
  Object a;
  Object b;
  Object mute(false);
  IUnknown* a1 = static_cast<IFace1*>(&a);
  IUnknown* a2 = static_cast<IFace2*>(&a);
  ASSERT_NE(static_cast<void*>(a1), static_cast<void*>(a2));
  EXPECT_TRUE(UnknownPtrIsEqualObject(a1, a2));
  EXPECT_FALSE(UnknownPtrIsEqualObject(a1, static_cast<IFace2*>(&b)));
  EXPECT_TRUE(UnknownPtrIsEqualObject(nullptr, nullptr));
  EXPECT_FALSE(UnknownPtrIsEqualObject(a1, nullptr));
  EXPECT_FALSE(UnknownPtrIsEqualObject(nullptr, a2));
  EXPECT_FALSE(UnknownPtrIsEqualObject(static_cast<IFace2*>(&mute), a2));
  EXPECT_EQ(a.refs, 1u);  // every identity reference was given back
  EXPECT_EQ(mute.refs, 1u);
}

TEST(OrderedPairList, HoldsOneReferencePerPair) {
  Object a, b, c;
  {
    OrderedPairList<IUnknown> list;
    EXPECT_TRUE(list.Add(static_cast<IFace1*>(&a), 10));
    EXPECT_TRUE(list.Add(static_cast<IFace1*>(&b), 20));
    EXPECT_TRUE(list.InsertAt(0, static_cast<IFace1*>(&c), 30));
    EXPECT_FALSE(list.InsertAt(4, static_cast<IFace1*>(&c), 0));
    EXPECT_FALSE(list.Add(nullptr, 0));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.KeyAt(0), static_cast<IFace1*>(&c));
    EXPECT_EQ(list.ValueAt(2), 20);
    EXPECT_EQ(a.refs, 2u);
    EXPECT_EQ(list.IndexOfObject(static_cast<IFace2*>(&b)), 2);
    EXPECT_EQ(list.IndexOfObject(nullptr), -1);
    // remove the middle pair: its key is released and the later pair moves down
    EXPECT_TRUE(list.RemoveAt(1));
    EXPECT_FALSE(list.RemoveAt(2));
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(list.ValueAt(1), 20);
    // replace a pair
    EXPECT_TRUE(list.SetAt(0, static_cast<IFace1*>(&a), -5));
    EXPECT_EQ(c.refs, 1u);
    EXPECT_EQ(a.refs, 2u);
    EXPECT_EQ(list.ValueAt(0), -5);
    EXPECT_FALSE(list.SetAt(2, static_cast<IFace1*>(&a), 0));
  }
  EXPECT_EQ(a.refs, 1u);  // the destructor released the rest
  EXPECT_EQ(b.refs, 1u);
}

}  // namespace
