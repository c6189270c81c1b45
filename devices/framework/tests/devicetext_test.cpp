// The device framework's text helpers: the two-field mode codes and the
// byte dump of ancillary payloads (the frame-counter timecode the header
// also names is the property tree's, tested there).
#include <gtest/gtest.h>

#include <atlbase.h>

#include <devices/devicetext.h>

namespace {

TEST(DeviceText, TwoFieldModesAreExactlyTheListedCodes) {
  for (INT32 mode = -40; mode <= 64; ++mode) {
    const bool listed = mode == 2 || mode == 3 || mode == 6 || mode == 7 || mode == 11 || mode == 12 || mode == 13 ||
                        mode == 37;
    EXPECT_EQ(TwoFieldModeTest(mode), listed) << mode;
  }
  EXPECT_FALSE(TwoFieldModeTest(INT32_MIN));
  EXPECT_FALSE(TwoFieldModeTest(INT32_MAX));
}

TEST(DeviceText, BytesHexTextTable) {
  const BYTE bytes[] = {0x0A, 0xFF, 0x00, 0x9C};
  struct Case {
    int count;
    bool separate;
    const char16_t* text;
  } cases[] = {
      {2, true, u"0A FF"}, {2, false, u"0AFF"}, {1, true, u"0A"},   {4, true, u"0A FF 00 9C"},
      {0, true, u""},      {-3, false, u""},    {4, false, u"0AFF009C"},
  };
  for (const Case& c : cases) {
    CComBSTR text;
    ASSERT_EQ(BytesHexText(&text, bytes, c.count, c.separate), S_OK);
    ASSERT_NE(text.m_str, nullptr) << "an empty run gives an empty text, not a null one";
    EXPECT_EQ(std::u16string(text.m_str, text.Length()), std::u16string(c.text)) << c.count << " " << c.separate;
  }
}

TEST(DeviceText, BytesHexTextRefusesMissingPointers) {
  EXPECT_EQ(BytesHexText(nullptr, reinterpret_cast<const BYTE*>("x"), 1, true), E_POINTER);
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(BytesHexText(&text, nullptr, 3, true), E_POINTER);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(BytesHexText(&text, nullptr, 0, true), S_OK);
  EXPECT_NE(text, nullptr);
  SysFreeString(text);
}

}  // namespace
