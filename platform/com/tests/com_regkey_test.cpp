// CRegKey: opening and creating keys, typed values and their checks.
#include <atlbase.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char16_t* kRoot = u"Software\\Caldre\\RegKeyTest";

TEST(RegKey, OpenCreateAndOwnership) {
  CRegKey key;
  // A missing key: the failure is returned and nothing is held.
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Caldre\\NoSuchKey", KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.m_hKey, nullptr);

  DWORD disposition = 0;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, kRoot, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                       &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD{REG_CREATED_NEW_KEY});
  ASSERT_EQ(key.SetDWORDValue(u"first", 1), ERROR_SUCCESS);

  // A failed Open keeps the key held before; a successful one replaces it.
  const HKEY created = key.m_hKey;
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Caldre\\NoSuchKey"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.m_hKey, created);
  CRegKey second;
  ASSERT_EQ(second.Create(HKEY_CURRENT_USER, kRoot, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                          &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD{REG_OPENED_EXISTING_KEY});
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kRoot, KEY_READ), ERROR_SUCCESS);
  EXPECT_NE(key.m_hKey, created);
  DWORD value = 0;
  EXPECT_EQ(key.QueryDWORDValue(u"first", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);

  // Detach hands the key over; the owner no longer closes it.
  HKEY raw = key.Detach();
  EXPECT_EQ(key.m_hKey, nullptr);
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  CRegKey adopted(raw);
  EXPECT_EQ(adopted.QueryDWORDValue(u"first", value), ERROR_SUCCESS);
  CRegKey moved(std::move(adopted));
  EXPECT_EQ(adopted.m_hKey, nullptr);
  EXPECT_EQ(static_cast<HKEY>(moved), raw);
  EXPECT_EQ(moved.Close(), ERROR_SUCCESS);
  EXPECT_EQ(moved.m_hKey, nullptr);
}

TEST(RegKey, TypedValuesAreChecked) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, kRoot), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDWORDValue(u"dword", 0xDEADBEEF), ERROR_SUCCESS);
  ASSERT_EQ(key.SetQWORDValue(u"qword", 0x0123456789ABCDEFull), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"text", u"k-props"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"expand", u"%PATH%", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"binary", REG_BINARY, "\x01\x02\x03\x04", 4), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"empty", REG_SZ, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"unterminated", REG_SZ, u"ab", 4), ERROR_SUCCESS);
  EXPECT_EQ(key.SetStringValue(u"x", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetStringValue(u"x", u"y", REG_DWORD), ERROR_INVALID_PARAMETER);

  struct Case {
    const char16_t* name;
    LONG dword, qword, text;  // result of each getter
  } cases[] = {
      {u"dword", ERROR_SUCCESS, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
      {u"qword", ERROR_INVALID_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA},
      {u"text", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS},
      {u"expand", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS},
      {u"binary", ERROR_INVALID_DATA /* four bytes, but no REG_DWORD */, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
      {u"unterminated", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
      {u"missing", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    DWORD d = 0;
    ULONGLONG q = 0;
    char16_t buf[32];
    ULONG chars = 32;
    const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(key.QueryDWORDValue(c.name, d), c.dword) << name;
    EXPECT_EQ(key.QueryQWORDValue(c.name, q), c.qword) << name;
    EXPECT_EQ(key.QueryStringValue(c.name, buf, &chars), c.text) << name;
  }

  DWORD d = 0;
  ULONGLONG q = 0;
  ASSERT_EQ(key.QueryDWORDValue(u"dword", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0xDEADBEEFu);
  ASSERT_EQ(key.QueryQWORDValue(u"qword", q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x0123456789ABCDEFull);

  // Text: the count includes the terminator; a null buffer asks for it; a
  // short buffer gives ERROR_MORE_DATA and a count of 0.
  char16_t buf[16];
  ULONG chars = 16;
  ASSERT_EQ(key.QueryStringValue(u"text", buf, &chars), ERROR_SUCCESS);
  EXPECT_EQ(chars, 8u);
  EXPECT_EQ(std::u16string(buf), u"k-props");
  chars = 0;
  ASSERT_EQ(key.QueryStringValue(u"text", nullptr, &chars), ERROR_SUCCESS);
  EXPECT_EQ(chars, 8u);
  chars = 4;
  EXPECT_EQ(key.QueryStringValue(u"text", buf, &chars), ERROR_MORE_DATA);
  EXPECT_EQ(chars, 0u);
  // A text value stored without any bytes reads as the empty string.
  buf[0] = u'x';
  chars = 16;
  ASSERT_EQ(key.QueryStringValue(u"empty", buf, &chars), ERROR_SUCCESS);
  EXPECT_EQ(chars, 1u);
  EXPECT_EQ(buf[0], 0);

  EXPECT_EQ(key.DeleteValue(u"dword"), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryDWORDValue(u"dword", d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.DeleteValue(u"dword"), ERROR_FILE_NOT_FOUND);
}

}  // namespace
