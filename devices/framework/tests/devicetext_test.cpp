// The device framework's text helpers: the two-field mode codes, the byte
// dump of ancillary payloads and the frame-counter timecode (held to the
// same table of cases as the card core's generator).
#include <gtest/gtest.h>

#include <atlbase.h>

#include <devices/devicetext.h>

#include "timecode_cases.h"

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

TEST(DeviceText, FramesToTimecodeMeetsTheSharedCases) {
  for (const auto& c : caldre::test::kTimecodeCases) {
    SCOPED_TRACE(c.note);
    const K_TIMECODE tc = FramesToTimecode(c.count, c.rate, c.dropAsked);
    EXPECT_EQ(tc.nHours, c.hours);
    EXPECT_EQ(tc.nMinutes, c.minutes);
    EXPECT_EQ(tc.nSeconds, c.seconds);
    EXPECT_EQ(tc.nFrames, c.frames);
    EXPECT_EQ(static_cast<uint32_t>(tc.eTCFlags), c.flags);
    EXPECT_EQ(tc.nExtraCounter, c.extraCounter);
  }
}

TEST(DeviceText, FramesToTimecodeDropFrameRunsContinuously) {
  // Across a day at 29.97 every frame number maps to the next legal label.
  K_TIMECODE previous = FramesToTimecode(0, 29.97, true);
  for (int64_t n = 1; n < 30 * 60 * 60 * 3; ++n) {
    const K_TIMECODE tc = FramesToTimecode(n, 29.97, true);
    const int64_t a = ((previous.nHours * 60 + previous.nMinutes) * 60 + previous.nSeconds) * 30 + previous.nFrames;
    int64_t b = ((tc.nHours * 60 + tc.nMinutes) * 60 + tc.nSeconds) * 30 + tc.nFrames;
    const bool dropped = tc.nSeconds == 0 && tc.nFrames == 2 && tc.nMinutes % 10 != 0;
    ASSERT_EQ(b - a, dropped ? 3 : 1) << n;
    previous = tc;
  }
}

}  // namespace
