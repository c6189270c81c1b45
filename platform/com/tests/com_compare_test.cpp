// Text comparison: VarBstrCmp and the comparisons of CComBSTR, which collate
// the same way.
#include <atlbase.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A BSTR for the test's lifetime; absent text stands for a null BSTR.
class Text {
 public:
  explicit Text(const char16_t* s, size_t n) : b_(SysAllocStringLen(s, static_cast<UINT>(n))) {}
  explicit Text(std::nullptr_t) {}
  ~Text() { SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

struct Case {
  const char16_t* left;  // null: a null BSTR
  size_t leftLen;
  const char16_t* right;
  size_t rightLen;
  ULONG flags;
  HRESULT expected;
};

#define T(s) u"" s, sizeof(u"" s) / sizeof(char16_t) - 1
#define NUL nullptr, 0

TEST(VarBstrCmp, CollatesLikeTheWordSortWhateverTheLocale) {
  const Case cases[] = {
      // A null BSTR is the empty string.
      {NUL, NUL, 0, VARCMP_EQ},
      {NUL, T(""), 0, VARCMP_EQ},
      {T(""), NUL, 0, VARCMP_EQ},
      {NUL, T("a"), 0, VARCMP_LT},
      {T("a"), NUL, 0, VARCMP_GT},
      // Equal means the same characters: letter case counts.
      {T("channel"), T("channel"), 0, VARCMP_EQ},
      {T("channel"), T("Channel"), 0, VARCMP_LT},
      {T("Channel"), T("channel"), 0, VARCMP_GT},
      {T("Channel"), T("channel"), NORM_IGNORECASE, VARCMP_EQ},
      {T("\u041A\u0430\u043D\u0430\u043B"), T("\u043A\u0430\u043D\u0430\u043B"), NORM_IGNORECASE, VARCMP_EQ},
      {T("\u041A\u0430\u043D\u0430\u043B"), T("\u043A\u0430\u043D\u0430\u043B"), 0, VARCMP_GT},
      // Letters order before their case: "a" < "B" although 'B' < 'a'.
      {T("B"), T("a"), 0, VARCMP_GT},
      {T("a"), T("B"), 0, VARCMP_LT},
      {T("abd"), T("ABC"), 0, VARCMP_GT},
      // A start of a longer text sorts first, whatever its case.
      {T("ab"), T("abc"), 0, VARCMP_LT},
      {T("AB"), T("abc"), 0, VARCMP_LT},
      {T("abc"), T("ab"), NORM_IGNORECASE, VARCMP_GT},
      // Lengths are counted: embedded zero characters take part.
      {u"a\0b", 3, u"a\0c", 3, 0, VARCMP_LT},
      {u"a\0b", 3, T("a"), 0, VARCMP_GT},
      {u"a\0", 2, T("a"), 0, VARCMP_GT},
      // Flags other than NORM_IGNORECASE are not implemented.
      {T("a"), T("a"), 0x2 /* NORM_IGNORENONSPACE */, E_INVALIDARG},
      {T("a"), T("a"), 0x20000 /* NORM_IGNOREWIDTH */, E_INVALIDARG},
  };
  for (LCID lcid : {LCID{LOCALE_USER_DEFAULT}, LCID{LOCALE_SYSTEM_DEFAULT}, LCID{LOCALE_INVARIANT}, LCID{0x0409}}) {
    for (const Case& c : cases) {
      Text l = c.left ? Text(c.left, c.leftLen) : Text(nullptr);
      Text r = c.right ? Text(c.right, c.rightLen) : Text(nullptr);
      EXPECT_EQ(VarBstrCmp(l.get(), r.get(), lcid, c.flags), c.expected)
          << "lcid " << lcid << ", case " << (&c - cases);
    }
  }
}

// The order is a strict weak order (antisymmetric and transitive), so texts
// can key ordered maps.
TEST(VarBstrCmp, IsAConsistentOrder) {
  // KELVIN SIGN and 'K' both fold to 'k': two upper-case forms of one letter.
  const std::vector<std::u16string> texts = {u"",       u"a",       u"A",  u"ab", u"Ab",     u"aB",
                                             u"b",      u"B",       u"abc", u"_x", u"1",      u"\u00E9",
                                             u"\u00C9", u"k",       u"K",  u"\u212A", u"\u212Ax", u"Kx"};
  std::vector<BSTR> b;
  for (const auto& t : texts) b.push_back(SysAllocStringLen(t.data(), static_cast<UINT>(t.size())));
  auto cmp = [&](size_t i, size_t j) { return VarBstrCmp(b[i], b[j], LOCALE_USER_DEFAULT, 0); };
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(cmp(i, i), VARCMP_EQ);
    for (size_t j = 0; j < b.size(); ++j) {
      if (i == j) continue;
      EXPECT_NE(cmp(i, j), VARCMP_EQ) << i << " " << j;
      EXPECT_EQ(cmp(i, j) == VARCMP_LT, cmp(j, i) == VARCMP_GT) << i << " " << j;
      for (size_t k = 0; k < b.size(); ++k) {
        if (cmp(i, j) == VARCMP_LT && cmp(j, k) == VARCMP_LT) {
          EXPECT_EQ(cmp(i, k), VARCMP_LT) << i << " " << j << " " << k;
        }
      }
    }
  }
  for (BSTR s : b) SysFreeString(s);
}

TEST(CComBSTRCompare, FollowsVarBstrCmp) {
  EXPECT_TRUE(CComBSTR(u"scene") == CComBSTR(u"scene"));
  EXPECT_FALSE(CComBSTR(u"scene") == CComBSTR(u"Scene"));
  EXPECT_TRUE(CComBSTR(u"scene") != u"Scene");
  EXPECT_TRUE(CComBSTR() == CComBSTR(u""));  // null is the empty string
  EXPECT_TRUE(CComBSTR() == static_cast<LPCOLESTR>(u""));
  EXPECT_TRUE(CComBSTR(u"a") < CComBSTR(u"B"));
  EXPECT_TRUE(CComBSTR(u"B") > CComBSTR(u"a"));
  EXPECT_TRUE(CComBSTR(u"a") < CComBSTR(u"A"));
  // Embedded zero characters count.
  EXPECT_FALSE(CComBSTR(3, u"a\0b") == CComBSTR(u"a"));

  // As map keys: one entry per distinct text, in collation order.
  std::map<CComBSTR, int> ids;
  for (const char16_t* s : {u"B", u"a", u"b", u"A", u"a"}) ids.emplace(CComBSTR(s), 0);
  std::vector<std::u16string> order;
  for (const auto& kv : ids) order.emplace_back(kv.first.m_str, kv.first.Length());
  EXPECT_EQ(order, (std::vector<std::u16string>{u"a", u"A", u"b", u"B"}));
}

}  // namespace
