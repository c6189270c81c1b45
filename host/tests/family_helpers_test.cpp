// Helpers the command families share: waiting for files that are still being
// written, calendar records, and the texts of failed framework calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <typelib/classes.h>
#include <typelib/objects.h>

#include "family_helpers.h"
#include "framework_binding.h"
#include "logger.h"
#include "platform_glue.h"
#include "testsupport.h"

namespace caldre::host {
namespace {

// Opens `path` the way a writer does while the case runs.
class Holder {
 public:
  enum Kind { kNone, kWriteFd, kReadFd, kWin32Write };
  Holder(const std::string& path, Kind kind) {
    if (kind == kWriteFd) fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (kind == kReadFd) fd_ = ::open(path.c_str(), O_RDONLY);
    if (kind == kWin32Write)
      handle_ = CreateFileW(Utf8ToUtf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~Holder() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  bool Holding(Kind kind) const { return kind == kNone || fd_ >= 0 || handle_ != INVALID_HANDLE_VALUE; }

 private:
  int fd_ = -1;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(FileUnlocked, TriesPausesAndWritersAnywhere) {
  struct Case {
    const char* label;
    bool exists;
    Holder::Kind held;
    bool releaseInFirstPause;  // the writer finishes while the caller waits
    bool createInFirstPause;   // the file appears while the caller waits
    bool unlocked;
    int pauses;
  } cases[] = {
      {"free file", true, Holder::kNone, false, false, true, 0},
      {"another reader", true, Holder::kReadFd, false, false, true, 0},
      {"open for writing", true, Holder::kWriteFd, false, false, false, 5},
      {"written through the file service", true, Holder::kWin32Write, false, false, false, 5},
      {"writer finishes", true, Holder::kWriteFd, true, false, true, 1},
      {"missing file", false, Holder::kNone, false, false, false, 5},
      {"file appears", false, Holder::kNone, false, true, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::string path = caldre::test::MakeTempDir("unlock") + "/clip.mxf";
    if (k.exists) std::ofstream(path) << "data";
    Holder holder(path, k.held);
    ASSERT_TRUE(holder.Holding(k.held));
    int pauses = 0;
    bool unlocked = IsFileUnlocked(path, 5, [&] {
      if (pauses++ == 0) {
        if (k.releaseInFirstPause) holder.Release();
        if (k.createInFirstPause) std::ofstream(path) << "data";
      }
    });
    EXPECT_EQ(unlocked, k.unlocked);
    EXPECT_EQ(pauses, k.pauses);
  }
  // The default form answers at once for a file nobody writes.
  std::string path = caldre::test::MakeTempDir("unlock") + "/free.wav";
  std::ofstream(path) << "x";
  EXPECT_TRUE(IsFileUnlocked(path));
}

// Paths that are no regular file fail each try at once (a FIFO would block
// an open for reading until a writer came); a loop ends at the first pause
// that reports shut-down.
TEST(FileUnlocked, NonRegularPathsAndShutDown) {
  const std::string dir = caldre::test::MakeTempDir("unlock");
  ASSERT_EQ(::mkfifo((dir + "/pipe.mxf").c_str(), 0600), 0);
  for (const std::string& path : {dir + "/pipe.mxf", dir, std::string("/dev/null")}) {
    int pauses = 0;
    EXPECT_FALSE(IsFileUnlocked(path, 3, [&] { ++pauses; })) << path;
    EXPECT_EQ(pauses, 3) << path;
  }
  std::vector<int> waits;
  const Pause closing = [&](std::chrono::milliseconds ms) {
    waits.push_back(static_cast<int>(ms.count()));
    return waits.size() < 2;
  };
  EXPECT_FALSE(IsFileUnlocked(dir + "/none.mxf", closing));
  EXPECT_EQ(waits, (std::vector<int>{200, 200}));
  waits.clear();
  EXPECT_FALSE(WaitForFile(dir + "/none.png", closing));
  EXPECT_EQ(waits, (std::vector<int>{200, 200}));
  std::ofstream(dir + "/there.png") << "x";
  waits.clear();
  EXPECT_TRUE(WaitForFile(dir + "/there.png", closing));
  EXPECT_TRUE(waits.empty());
}

TEST(CalendarRecord, UnixTimesBeyondTheClocksRange) {
  struct Case {
    int64_t seconds;
    K_DATETIME expected;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {2147483648, {2038, 1, 19, 3, 14, 8, 0}},
      {9223372036, {2262, 4, 11, 23, 47, 16, 0}},  // where nanosecond time points end
      {10000000000, {2286, 11, 20, 17, 46, 40, 0}},
      {kLastUnixSecondOf9999, {9999, 12, 31, 23, 59, 59, 0}},
  };
  for (const Case& k : cases) {
    K_DATETIME d = UnixTimeToKDateTime(k.seconds);
    const K_DATETIME& e = k.expected;
    EXPECT_EQ(std::vector<int>({d.nYear, d.nMonth, d.nDay, d.nHour, d.nMinute, d.nSecond, d.nMilliseconds}),
              std::vector<int>({e.nYear, e.nMonth, e.nDay, e.nHour, e.nMinute, e.nSecond, e.nMilliseconds}))
        << k.seconds;
  }
  int64_t v = 0;
  EXPECT_TRUE(ParseInt64Decimal("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  for (const char* bad : {"", "-", "9223372036854775808", "$10", "0x10", "1e3", " 1", "1 "})
    EXPECT_FALSE(ParseInt64Decimal(bad, &v)) << bad;
}

TEST(CalendarRecord, FieldsAsTheyStandWithoutMilliseconds) {
  using std::chrono::seconds;
  using Tp = std::chrono::system_clock::time_point;
  struct Case {
    Tp time;
    K_DATETIME expected;
  } cases[] = {
      {Tp(seconds(0)), {1970, 1, 1, 0, 0, 0, 0}},
      {Tp(seconds(1614585909) + std::chrono::milliseconds(999)), {2021, 3, 1, 8, 5, 9, 0}},
      {Tp(seconds(951868799)), {2000, 2, 29, 23, 59, 59, 0}},
      {Tp(seconds(-1)), {1969, 12, 31, 23, 59, 59, 0}},
      {Tp(seconds(4102444800)), {2100, 1, 1, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    K_DATETIME d = DateTimeToKDateTime(k.time);
    const K_DATETIME& e = k.expected;
    EXPECT_EQ(std::vector<int>({d.nYear, d.nMonth, d.nDay, d.nHour, d.nMinute, d.nSecond, d.nMilliseconds}),
              std::vector<int>({e.nYear, e.nMonth, e.nDay, e.nHour, e.nMinute, e.nSecond, e.nMilliseconds}))
        << std::chrono::duration_cast<seconds>(k.time.time_since_epoch()).count();
  }
}

// ASCII is widened straight into the BSTR: every text comes out as the
// platform's conversion gives it, with its length (an empty text is an empty
// BSTR, not a null one; bytes of 0x80 and above take the conversion).
TEST(FrameworkTexts, BstrOfUtf8) {
  const std::string texts[] = {"", "x=0.25 y=0.5", "a\tb\x7F", std::string("a\0b", 3), "\xC3\xA9t\xC3\xA9",
                               "\xF0\x9F\x8E\xAC", "\xFF\x80", "stream_id='l 0'"};
  for (const std::string& text : texts) {
    CComBSTR b = BstrFromUtf8(text);
    ASSERT_NE(b.m_str, nullptr) << text;
    const std::u16string expected = Utf8ToUtf16(text);
    EXPECT_EQ(std::u16string(b.m_str, SysStringLen(b)), expected) << text;
    EXPECT_EQ(b.m_str[SysStringLen(b)], u'\0') << text;
  }
}

TEST(FrameworkResults, SystemTextsAndFailureReplies) {
  struct Case {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {E_ACCESSDENIED, "Access is denied"},
      {E_INVALIDARG, "The parameter is incorrect"},
      {CO_E_NOTINITIALIZED, "CoInitialize has not been called"},
      {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "The specified module could not be found"},
      {static_cast<HRESULT>(0x800710D2), "The library, drive, or media pool is empty"},  // an overlay without a page
      {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "Element not found"},
      {HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE), "The device is not ready for use"},
      {HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), "Invalid window handle"},
      {static_cast<HRESULT>(0x8004022A), "The specified media type is not accepted"},  // VFW_E_TYPE_NOT_ACCEPTED
      {static_cast<HRESULT>(0x80041234), "Error 0x80041234"},
  };
  for (const Case& k : cases) EXPECT_EQ(HResultMessage(k.hr), k.text);
  EXPECT_EQ(CreationErrorText(REGDB_E_CLASSNOTREG, CLSID_KXFactory),
            "Class not registered, ClassID: {E9F3EB9A-5C55-4BA9-8ED1-2C127C96E527}");
  EXPECT_NO_THROW(CheckResult(S_FALSE, "PropsSet"));
  try {
    CheckResult(E_ACCESSDENIED, "PropsSet");
    ADD_FAILURE() << "a failure passed as success";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "PropsSet failed: Access is denied (0x80070005)");
  }
}

// An object that answers IUnknown only, and counts references.
class UnknownOnly : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(FrameworkResults, CastsGiveTheInterfaceOrInterfaceNotSupported) {
  UnknownOnly object;
  IUnknown* same = CastTo<IUnknown>(&object);
  EXPECT_EQ(same, &object);
  EXPECT_EQ(object.refs, 2u);
  same->Release();
  for (IUnknown* target : {static_cast<IUnknown*>(&object), static_cast<IUnknown*>(nullptr)}) {
    try {
      CastTo<IKProps>(target);
      ADD_FAILURE() << "cast succeeded";
    } catch (const EngineError& e) {
      EXPECT_STREQ(e.what(), "Interface not supported");
    }
  }
  EXPECT_EQ(object.refs, 1u);
}

// The item goes into the script as the text of a string literal.
TEST(CallFileScript, ItemsStayText) {
  struct Case {
    const char* call;
    const char* item;
    const char* script;
  } cases[] = {
      {"loadPage('%60')", "C:\\pages\\a.html", "loadPage('C:\\\\pages\\\\a.html')"},  // as designed
      {"loadPage('%60')", "O'Brien.html", "loadPage('O\\'Brien.html')"},
      {"loadPage(\"%60\")", "a\"b", "loadPage(\"a\\\"b\")"},
      {"loadPage(`%60`)", "${alert(1)}`", "loadPage(`\\${alert(1)}\\``)"},
      {"f('%60')", "a\r\nb", "f('a\\r\\nb')"},
      {"f('%60')", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "f('a\\u2028b\\u2029c')"},
      {"f('%60')", "caf\xC3\xA9 \xE2\x82\xAC", "f('caf\xC3\xA9 \xE2\x82\xAC')"},  // other text as it is
      {"f('%60', '%60')", "x", "f('x', 'x')"},
      {"f('\\n%60')", "y", "f('\\\\ny')"},  // the call's own backslashes are doubled too, as designed
      {"f('%6')", "y", "f('%6')"},
      {"f('%60')", "%60", "f('%60')"},  // substituted once
  };
  for (const Case& k : cases) EXPECT_EQ(CallFileScript(k.call, k.item), k.script) << k.call << " / " << k.item;
}

}  // namespace
}  // namespace caldre::host
