#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "registry_internal.h"
#include "testsupport.h"

extern char** environ;

namespace {

using caldre::win32::registry::OpenKeyCount;
using caldre::win32::registry::RegistryDir;
using caldre::win32::registry::ResetHivesForTesting;

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Bytes of a string with its terminator, as REG_SZ stores it.
std::string SzBytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
}

template <class T>
std::string PodBytes(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* operator&() {
    Close();
    return &h_;
  }
  operator HKEY() const { return h_; }
  void Close() {
    if (h_) RegCloseKey(h_);
    h_ = nullptr;
  }

 private:
  HKEY h_ = nullptr;
};

LONG Create(HKEY parent, const std::u16string& path, Key& out, REGSAM sam = KEY_ALL_ACCESS,
            DWORD* disposition = nullptr) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, sam, nullptr, &out, disposition);
}

LONG SetDword(HKEY h, const std::u16string& name, DWORD v) {
  return RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LONG SetSz(HKEY h, const std::u16string& name, const std::u16string& v) {
  return RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * 2));
}

// Reads a value whole: type and bytes.
LONG Get(HKEY h, const std::u16string& name, DWORD* type, std::string* data) {
  DWORD cb = 0;
  LONG err = RegQueryValueExW(h, name.c_str(), nullptr, type, nullptr, &cb);
  if (err != ERROR_SUCCESS) return err;
  data->assign(cb, '\0');
  return RegQueryValueExW(h, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(data->data()), &cb);
}

std::u16string GetSz(HKEY h, const std::u16string& name) {
  DWORD type = 0;
  std::string data;
  if (Get(h, name, &type, &data) != ERROR_SUCCESS || data.size() < 2) return u"<missing>";
  return std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2 - 1);
}

std::vector<std::u16string> ValueNames(HKEY h) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t buf[300];
    DWORD cch = 300;
    LONG err = RegEnumValueW(h, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err != ERROR_SUCCESS) {
      EXPECT_EQ(err, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(buf, cch);
  }
  return names;
}

std::vector<std::u16string> SubKeyNames(HKEY h) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t buf[300];
    DWORD cch = 300;
    LONG err = RegEnumKeyExW(h, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err != ERROR_SUCCESS) {
      EXPECT_EQ(err, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(buf, cch);
  }
  return names;
}

// Runs the peer program to its end and returns its exit code.
int RunPeer(std::vector<std::string> args) {
  args.insert(args.begin(), CALDRE_REGISTRY_PEER);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every test works below its own key of HKCU, removed afterwards.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = u"Software\\CaldreTest\\" + W(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(Create(HKEY_CURRENT_USER, base_, root_), ERROR_SUCCESS);
  }
  void TearDown() override {
    root_.Close();
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }
  std::u16string base_;
  Key root_;
};

// ---- values ---------------------------------------------------------------

TEST_F(Registry, ValuesKeepTypeAndBytes) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  const std::u16string multi(u"first\0second\0\0", 14);
  const Case cases[] = {
      {"dword zero", REG_DWORD, PodBytes<DWORD>(0)},
      {"dword high bit", REG_DWORD, PodBytes<DWORD>(0x80000000u)},
      {"dword all ones", REG_DWORD, PodBytes<DWORD>(0xFFFFFFFFu)},
      {"qword", REG_QWORD, PodBytes<uint64_t>(5000000000ull)},
      {"qword all ones", REG_QWORD, PodBytes<uint64_t>(~0ull)},
      {"empty string", REG_SZ, SzBytes(u"")},
      {"string", REG_SZ, SzBytes(u"Gr\u00FC\u00DFe \u2713 \U0001F600")},
      {"expand string", REG_EXPAND_SZ, SzBytes(u"%TEMP%\\x")},
      {"multi string", REG_MULTI_SZ, std::string(reinterpret_cast<const char*>(multi.data()), multi.size() * 2)},
      {"binary with zeros", REG_BINARY, std::string("\0\x01\xFF\0", 4)},
      {"empty binary", REG_BINARY, std::string()},
      {"none", REG_NONE, std::string()},
      {"string without terminator", REG_SZ, std::string("a\0b\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string name = W(c.name);
    ASSERT_EQ(RegSetValueExW(root_, name.c_str(), 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                             static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS);
    // Size query without a buffer.
    DWORD type = 99, cb = 12345;
    ASSERT_EQ(RegQueryValueExW(root_, name.c_str(), nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(cb, c.bytes.size());
    // Exact buffer.
    std::string got(c.bytes.size() + 8, '\x55');
    cb = static_cast<DWORD>(c.bytes.size());
    ASSERT_EQ(RegQueryValueExW(root_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(got.data()), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(got.substr(0, cb), c.bytes);
    EXPECT_EQ(got[c.bytes.size()], '\x55') << "wrote past the data";
    // Short buffer: ERROR_MORE_DATA with the size needed.
    if (!c.bytes.empty()) {
      cb = static_cast<DWORD>(c.bytes.size() - 1);
      EXPECT_EQ(RegQueryValueExW(root_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(got.data()), &cb),
                ERROR_MORE_DATA);
      EXPECT_EQ(cb, c.bytes.size());
      EXPECT_EQ(type, c.type);
    }
  }
  // A fresh connection reads the same from the file.
  root_.Close();
  ResetHivesForTesting(0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, &root_), ERROR_SUCCESS);
  for (const Case& c : cases) {
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(Get(root_, W(c.name), &type, &data), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.bytes) << c.name;
  }
}

TEST_F(Registry, OverwriteReplacesTypeAndData) {
  ASSERT_EQ(SetDword(root_, u"v", 7), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(root_, u"v", u"seven"), ERROR_SUCCESS);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Get(root_, u"v", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(data, SzBytes(u"seven"));
  EXPECT_EQ(ValueNames(root_).size(), 1u);
}

TEST_F(Registry, DefaultValueIsTheEmptyName) {
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(root_, nullptr, nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetSz(root_, u"", u"default"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(root_, nullptr, nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, SzBytes(u"default").size());
  ASSERT_EQ(RegDeleteValueW(root_, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(root_, u"", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ArgumentAndLookupErrors) {
  ASSERT_EQ(SetDword(root_, u"x", 1), ERROR_SUCCESS);
  DWORD reserved = 0, v = 0, cb = 4;
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  };
  Key missing;
  const Case cases[] = {
      {"missing value", RegQueryValueExW(root_, u"nope", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND},
      {"missing key", RegOpenKeyExW(root_, u"no\\such", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND},
      {"reserved not null",
       RegQueryValueExW(root_, u"x", &reserved, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
       ERROR_INVALID_PARAMETER},
      {"data without size", RegQueryValueExW(root_, u"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), nullptr),
       ERROR_INVALID_PARAMETER},
      {"set without data", RegSetValueExW(root_, u"y", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS},
      {"delete missing value", RegDeleteValueW(root_, u"nope"), ERROR_FILE_NOT_FOUND},
      {"null result pointer", RegOpenKeyExW(root_, u"", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(static_cast<HKEY>(missing), nullptr);
  // A failing call also leaves its code as the last error.
  SetLastError(0);
  EXPECT_EQ(RegDeleteValueW(root_, u"nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Setting with no data stores an empty value.
  ASSERT_EQ(RegSetValueExW(root_, u"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(root_, u"empty", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 0u);
}

// ---- names ----------------------------------------------------------------

TEST_F(Registry, NamesIgnoreCaseButKeepIt) {
  struct Case {
    std::u16string stored, asked;
  };
  const Case cases[] = {{u"MiXed", u"mixed"}, {u"\u00C4rger", u"\u00E4RGER"}, {u"\u0416\u0443\u043A", u"\u0436\u0423\u041A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.stored));
    Key made, opened;
    DWORD disposition = 0;
    ASSERT_EQ(Create(root_, c.stored, made, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Create(root_, c.asked, opened, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(SetDword(made, c.stored, 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(opened, c.asked, 2), ERROR_SUCCESS);  // the same value
    EXPECT_EQ(ValueNames(opened), std::vector<std::u16string>{c.stored});
    DWORD v = 0, cb = 4;
    ASSERT_EQ(RegQueryValueExW(made, c.asked.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
  }
  std::vector<std::u16string> keys = SubKeyNames(root_);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], u"MiXed");
}

TEST_F(Registry, NameLimitsAndSeparators) {
  const std::u16string k255(255, u'k'), k256(256, u'k');
  const std::u16string v16383(16383, u'v'), v16384(16384, u'v');
  Key k;
  EXPECT_EQ(Create(root_, k255, k), ERROR_SUCCESS);
  EXPECT_EQ(Create(root_, k256, k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(root_, k256.c_str(), 0, KEY_READ, &k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create(root_, u"a\\" + k256 + u"\\b", k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetDword(root_, v16383, 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(root_, v16384, 1), ERROR_INVALID_PARAMETER);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(root_, v16383.c_str(), nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(root_, v16384.c_str(), nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);

  // Data beyond the size a value may hold is refused and the old data stays.
  ASSERT_EQ(SetDword(root_, u"big", 7), ERROR_SUCCESS);
  const std::vector<BYTE> huge((64u << 20) + 1);
  EXPECT_EQ(RegSetValueExW(root_, u"big", 0, REG_BINARY, huge.data(), static_cast<DWORD>(huge.size())),
            ERROR_NO_SYSTEM_RESOURCES);
  DWORD type = 0, v = 0;
  cb = sizeof(v);
  EXPECT_EQ(RegQueryValueExW(root_, u"big", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 7u);

  EXPECT_EQ(Create(root_, u"\\lead", k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(Create(root_, u"a\\\\b", k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(Create(root_, u"trail\\", k), ERROR_SUCCESS);
  // A slash is part of a key name, not a separator.
  EXPECT_EQ(Create(root_, u"text/html", k), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(root_, u"text", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // Nested path made in one call.
  EXPECT_EQ(Create(root_, u"p\\q\\r", k), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(root_, u"P\\Q", 0, KEY_READ, &k), ERROR_SUCCESS);
}

// ---- enumeration ----------------------------------------------------------

TEST_F(Registry, ValuesEnumerateInWriteOrderAndKeysAlphabetically) {
  for (const char16_t* n : {u"c", u"a", u"b"}) ASSERT_EQ(SetDword(root_, n, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(root_, u"A", 2), ERROR_SUCCESS);  // overwriting keeps the place
  ASSERT_EQ(RegDeleteValueW(root_, u"c"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(root_, u"d", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(root_, u"c", 1), ERROR_SUCCESS);  // new again: last
  EXPECT_EQ(ValueNames(root_), (std::vector<std::u16string>{u"a", u"b", u"d", u"c"}));

  for (const char16_t* n : {u"b", u"A", u"c", u"B2", u"a1", u"_x", u"Z"}) {
    Key k;
    ASSERT_EQ(Create(root_, n, k), ERROR_SUCCESS);
  }
  // Case-insensitive order of the upper-case forms ('_' sorts after the letters).
  EXPECT_EQ(SubKeyNames(root_), (std::vector<std::u16string>{u"A", u"a1", u"b", u"B2", u"c", u"Z", u"_x"}));
}

TEST_F(Registry, EnumerationBuffers) {
  ASSERT_EQ(SetSz(root_, u"name", u"data"), ERROR_SUCCESS);
  Key sub;
  ASSERT_EQ(Create(root_, u"subkey", sub), ERROR_SUCCESS);
  char16_t name[8];
  BYTE data[64];
  DWORD cch, cb, type;

  cch = 4;  // "name" needs 5 with its terminator
  EXPECT_EQ(RegEnumValueW(root_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 5;
  cb = 4;
  EXPECT_EQ(RegEnumValueW(root_, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 10u);
  cch = 5;
  cb = sizeof data;
  ASSERT_EQ(RegEnumValueW(root_, 0, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cch, 4u);
  EXPECT_EQ(std::u16string(name), u"name");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, 10u);
  cch = 8;
  EXPECT_EQ(RegEnumValueW(root_, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  cch = 6;
  EXPECT_EQ(RegEnumKeyExW(root_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 7;
  FILETIME ft{};
  ASSERT_EQ(RegEnumKeyExW(root_, 0, name, &cch, nullptr, nullptr, nullptr, &ft), ERROR_SUCCESS);
  EXPECT_EQ(cch, 6u);
  EXPECT_NE(ft.dwHighDateTime, 0u);
  cch = 8;
  EXPECT_EQ(RegEnumKeyExW(root_, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subKeys = 9, maxSub = 9, values = 9, maxName = 9, maxData = 9;
  ASSERT_EQ(RegQueryInfoKeyW(root_, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName,
                             &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(maxName, 4u);
  EXPECT_EQ(maxData, 10u);
}

// The property-tree loader reads with a 520-character name buffer and stops
// at its first error; a name too long for the buffer is that error, but the
// registry itself goes on to the next index.
TEST_F(Registry, LongValueNameDoesNotEndEnumeration) {
  ASSERT_EQ(SetDword(root_, u"first", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(root_, std::u16string(600, u'n'), 2), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(root_, u"last", 3), ERROR_SUCCESS);
  std::vector<LONG> results;
  for (DWORD i = 0; i < 4; ++i) {
    char16_t name[520];
    DWORD cch = 520;
    results.push_back(RegEnumValueW(root_, i, name, &cch, nullptr, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(results, (std::vector<LONG>{ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_SUCCESS, ERROR_NO_MORE_ITEMS}));
  DWORD maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(root_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(maxName, 600u);
}

// ---- deleting -------------------------------------------------------------

TEST_F(Registry, DeleteKeyAndTree) {
  Key k;
  ASSERT_EQ(Create(root_, u"t\\a\\deep", k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(Create(root_, u"t\\b", k), ERROR_SUCCESS);
  k.Close();

  EXPECT_EQ(RegDeleteKeyW(root_, u"t"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(SubKeyNames(root_), std::vector<std::u16string>{u"t"});
  EXPECT_EQ(RegDeleteKeyW(root_, u"t\\nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(root_, u"T\\B"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(root_, u"t"), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeyNames(root_).empty());
  EXPECT_EQ(RegDeleteTreeW(root_, u"t"), ERROR_FILE_NOT_FOUND);

  // Names made again start empty.
  DWORD disposition = 0;
  ASSERT_EQ(Create(root_, u"t\\a\\deep", k, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(ValueNames(k).empty());

  // Without a subkey the tree delete empties the key and keeps it.
  ASSERT_EQ(SetDword(root_, u"top", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(root_, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(ValueNames(root_).empty());
  EXPECT_TRUE(SubKeyNames(root_).empty());
  EXPECT_EQ(SetDword(root_, u"still", 1), ERROR_SUCCESS);

  // An empty subkey names the key itself; the hive roots cannot go.
  ASSERT_EQ(Create(root_, u"self", k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(k, u""), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, HandlesOfDeletedKeysReportKeyDeleted) {
  Key a, deep;
  ASSERT_EQ(Create(root_, u"gone", a), ERROR_SUCCESS);
  ASSERT_EQ(Create(root_, u"gone\\deep", deep), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(deep, u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(root_, u"gone"), ERROR_SUCCESS);
  // Made again under the same name: the old handles still name the old keys.
  Key again;
  ASSERT_EQ(Create(root_, u"gone\\deep", again), ERROR_SUCCESS);

  for (HKEY h : {static_cast<HKEY>(a), static_cast<HKEY>(deep)}) {
    DWORD cb = 4, v = 0, cch = 10, n = 0;
    char16_t name[10];
    Key k;
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(h, u"v", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(h, u"v"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    cch = 10;
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(Create(h, u"child", k), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(h, u"", 0, KEY_READ, &k), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyW(h, u""), ERROR_KEY_DELETED);
  }
  EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(again, u"v", 3), ERROR_SUCCESS);
}

// ---- handles and access ---------------------------------------------------

TEST_F(Registry, InvalidHandles) {
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(root_, nullptr, 0, KEY_READ, &closed), ERROR_SUCCESS);
  const size_t open = OpenKeyCount();
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  EXPECT_EQ(OpenKeyCount(), open - 1);
  // A new handle may reuse the slot; the closed value must not reach it.
  Key reuse;
  ASSERT_EQ(RegOpenKeyExW(root_, nullptr, 0, KEY_READ, &reuse), ERROR_SUCCESS);
  EXPECT_NE(static_cast<HKEY>(reuse), closed);

  const HKEY bad[] = {nullptr, closed, reinterpret_cast<HKEY>(uintptr_t{0x1234}), reinterpret_cast<HKEY>(~uintptr_t{0}),
                      HKEY_USERS};
  for (HKEY h : bad) {
    DWORD cb = 0;
    Key k;
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(RegOpenKeyExW(h, u"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE) << h;
    if (h != HKEY_USERS) {
      EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE) << h;
    }
  }
  // Every other call on a closed or made-up key fails the same way.
  const DWORD one = 1;
  struct Call {
    const char* name;
    LONG (*run)(HKEY h, const DWORD* data);
  };
  const Call calls[] = {
      {"RegCreateKeyExW",
       [](HKEY h, const DWORD*) {
         Key k;
         return RegCreateKeyExW(h, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
       }},
      {"RegSetValueExW",
       [](HKEY h, const DWORD* d) {
         return RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(d), sizeof(*d));
       }},
      {"RegDeleteValueW", [](HKEY h, const DWORD*) { return RegDeleteValueW(h, u"v"); }},
      {"RegDeleteKeyW", [](HKEY h, const DWORD*) { return RegDeleteKeyW(h, u"x"); }},
      {"RegDeleteTreeW", [](HKEY h, const DWORD*) { return RegDeleteTreeW(h, u"x"); }},
      {"RegEnumKeyExW",
       [](HKEY h, const DWORD*) {
         char16_t name[64];
         DWORD cch = 64;
         return RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegEnumValueW",
       [](HKEY h, const DWORD*) {
         char16_t name[64];
         DWORD cch = 64;
         return RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegQueryInfoKeyW",
       [](HKEY h, const DWORD*) {
         DWORD keys = 0;
         return RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
       }},
      {"RegFlushKey", [](HKEY h, const DWORD*) { return RegFlushKey(h); }},
  };
  for (const Call& c : calls) {
    for (HKEY h : {closed, reinterpret_cast<HKEY>(uintptr_t{0x1234})}) {
      EXPECT_EQ(c.run(h, &one), ERROR_INVALID_HANDLE) << c.name << " " << h;
    }
  }
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);  // predefined keys stay usable
  Key k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
}

TEST_F(Registry, AccessRightsOfHandles) {
  ASSERT_EQ(SetDword(root_, u"v", 1), ERROR_SUCCESS);
  Key existing;
  ASSERT_EQ(Create(root_, u"existing", existing), ERROR_SUCCESS);
  Key ro, k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, &ro), ERROR_SUCCESS);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(ro, u"v", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(ro, u"v", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(ro, u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(ro, u"new", k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(ro, u"existing", k), ERROR_SUCCESS);  // opening needs no right on the parent
  Key wo;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_SET_VALUE, &wo), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(wo, u"v", nullptr, nullptr, nullptr, &cb), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDword(wo, u"v", 3), ERROR_SUCCESS);
  Key all;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, MAXIMUM_ALLOWED | KEY_WOW64_64KEY, &all),
            ERROR_SUCCESS);
  EXPECT_EQ(SetDword(all, u"v", 4), ERROR_SUCCESS);
}

TEST_F(Registry, OpenAndCreateShortForms) {
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyW(root_, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, static_cast<HKEY>(root_));
  Key made, opened;
  ASSERT_EQ(RegCreateKeyW(root_, u"short", &made), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyW(root_, u"SHORT", &opened), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(opened, u"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegFlushKey(made), ERROR_SUCCESS);
  EXPECT_EQ(RegCreateKeyExW(root_, u"vol", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &made, nullptr),
            ERROR_NOT_SUPPORTED);
}

// ---- HKEY_CLASSES_ROOT ----------------------------------------------------

class ClassesRoot : public ::testing::Test {
 protected:
  static constexpr const char16_t* kUser = u"Software\\Classes\\Caldre.Test";
  static constexpr const char16_t* kMachine = u"Software\\Classes\\Caldre.Test";
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kUser);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachine);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Caldre.New");
  }
  void Make(HKEY hive, const std::u16string& path, const std::u16string& value, const std::u16string& data) {
    Key k;
    ASSERT_EQ(Create(hive, std::u16string(hive == HKEY_CURRENT_USER ? kUser : kMachine) + path, k), ERROR_SUCCESS);
    if (!value.empty()) {
      ASSERT_EQ(SetSz(k, value, data), ERROR_SUCCESS);
    }
  }
  static std::u16string Read(HKEY hive, const std::u16string& path, const std::u16string& value) {
    Key k;
    if (RegOpenKeyExW(hive, (std::u16string(hive == HKEY_CURRENT_USER ? kUser : kMachine) + path).c_str(), 0,
                      KEY_READ, &k) != ERROR_SUCCESS)
      return u"<no key>";
    return GetSz(k, value);
  }
};

TEST_F(ClassesRoot, ReadsMergeTheUserOverTheMachine) {
  Make(HKEY_LOCAL_MACHINE, u"\\both", u"shared", u"machine");
  Make(HKEY_LOCAL_MACHINE, u"\\both", u"machineOnly", u"m");
  Make(HKEY_LOCAL_MACHINE, u"\\both\\X", u"", u"");
  Make(HKEY_LOCAL_MACHINE, u"\\both\\Y", u"from", u"machine");
  Make(HKEY_CURRENT_USER, u"\\both", u"userOnly", u"u");
  Make(HKEY_CURRENT_USER, u"\\both", u"shared", u"user");
  Make(HKEY_CURRENT_USER, u"\\both\\y", u"from", u"user");
  Make(HKEY_CURRENT_USER, u"\\both\\Z", u"", u"");

  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Caldre.Test\\both", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(GetSz(k, u"shared"), u"user");
  EXPECT_EQ(GetSz(k, u"machineOnly"), u"m");
  EXPECT_EQ(GetSz(k, u"userOnly"), u"u");
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"userOnly", u"shared", u"machineOnly"}));
  EXPECT_EQ(SubKeyNames(k), (std::vector<std::u16string>{u"X", u"y", u"Z"}));
  Key y;
  ASSERT_EQ(RegOpenKeyExW(k, u"Y", 0, KEY_READ, &y), ERROR_SUCCESS);
  EXPECT_EQ(GetSz(y, u"from"), u"user");
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Caldre.Test\\none", 0, KEY_READ, &y), ERROR_FILE_NOT_FOUND);
}

TEST_F(ClassesRoot, WritesGoToTheUserKeyWhenItExistsElseTheMachine) {
  Make(HKEY_LOCAL_MACHINE, u"\\both", u"", u"");
  Make(HKEY_CURRENT_USER, u"\\both", u"", u"");
  Make(HKEY_LOCAL_MACHINE, u"\\machine", u"", u"");

  Key both, machine, created;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Caldre.Test\\both", 0, KEY_ALL_ACCESS, &both), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(both, u"v", u"x"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, u"\\both", u"v"), u"x");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"\\both", u"v"), u"<missing>");

  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Caldre.Test\\machine", 0, KEY_ALL_ACCESS, &machine), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(machine, u"v", u"y"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"\\machine", u"v"), u"y");

  // New keys go where their deepest existing ancestor's changes go.
  ASSERT_EQ(Create(both, u"new\\deeper", created), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, u"\\both\\new\\deeper", u""), u"<missing>");  // the key exists there
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"\\both\\new\\deeper", u""), u"<no key>");
  ASSERT_EQ(Create(machine, u"new", created), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"\\machine\\new", u""), u"<missing>");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, u"\\machine\\new", u""), u"<no key>");
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"Caldre.New", created), ERROR_SUCCESS);
  Key check;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Caldre.New", 0, KEY_READ, &check), ERROR_SUCCESS);

  // Deleting through the view removes the user's copy first; the machine's shows again.
  Make(HKEY_LOCAL_MACHINE, u"\\both", u"v", u"machine");
  both.Close();
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Caldre.Test\\both"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, u"\\both", u"v"), u"<no key>");
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Caldre.Test\\both", 0, KEY_READ, &both), ERROR_SUCCESS);
  EXPECT_EQ(GetSz(both, u"v"), u"machine");
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Caldre.Test\\both"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(both, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
}

// ---- across processes -----------------------------------------------------

TEST_F(Registry, AnotherProcessSeesWritesAndDeletes) {
  const std::string key = Narrow(base_) + "\\shared";
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, W(key), k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"fromParent", 0xFFFFFFFFu), ERROR_SUCCESS);
  EXPECT_EQ(RunPeer({"expect", key, "fromParent", "0xFFFFFFFF"}), 0);

  ASSERT_EQ(RunPeer({"set", key, "fromChild", "0x80000001"}), 0);
  DWORD v = 0, cb = 4, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, u"fromChild", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 0x80000001u);

  ASSERT_EQ(RunPeer({"deletetree", key}), 0);
  EXPECT_EQ(SetDword(k, u"late", 1), ERROR_KEY_DELETED);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 150;
  const std::string key = Narrow(base_) + "\\busy";
  // Two processes and two threads of this one write to the same key at once.
  std::vector<std::thread> threads;
  int peerResults[2] = {-1, -1};
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&, p] { peerResults[p] = RunPeer({"fill", key, "p" + std::to_string(p) + "_",
                                                            std::to_string(kPerWriter)}); });
  std::vector<LONG> threadErrors(2, ERROR_SUCCESS);
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      Key k;
      LONG err = Create(HKEY_CURRENT_USER, W(key), k);
      for (int i = 0; i < kPerWriter && err == ERROR_SUCCESS; ++i) {
        std::u16string name = W("t" + std::to_string(t) + "_" + std::to_string(i));
        err = SetDword(k, name, static_cast<DWORD>(i));
        Key sub;
        if (err == ERROR_SUCCESS) err = Create(k, name, sub);
      }
      threadErrors[t] = err;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(peerResults[0], 0);
  EXPECT_EQ(peerResults[1], 0);
  EXPECT_EQ(threadErrors, (std::vector<LONG>{ERROR_SUCCESS, ERROR_SUCCESS}));

  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, W(key).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 4u * kPerWriter);
  EXPECT_EQ(subKeys, 4u * kPerWriter);
  for (const char* prefix : {"p0_", "p1_", "t0_", "t1_"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      DWORD v = 0, cb = 4;
      std::u16string name = W(prefix + std::to_string(i));
      ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS)
          << prefix << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
}

// ---- damaged and busy databases ---------------------------------------------

// Points the registry at a folder of its own for one test, and back after.
class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = RegistryDir();
    dir_ = caldre::test::MakeTempDir("hives") + "/nested/registry";
    ::setenv("CALDRE_REGISTRY_DIR", dir_.c_str(), 1);
    ResetHivesForTesting(0);
  }
  void TearDown() override {
    ::setenv("CALDRE_REGISTRY_DIR", saved_.c_str(), 1);
    ResetHivesForTesting(0);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string saved_, dir_;
};

TEST_F(RegistryFiles, FirstUseCreatesTheFolderAndHives) {
  EXPECT_FALSE(std::filesystem::exists(dir_));
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Vendor", k), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/HKLM.db"));
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Vendor", k), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/HKCU.db"));
}

TEST_F(RegistryFiles, DamagedOrForeignFilesGiveErrorsAndStayUntouched) {
  std::filesystem::create_directories(dir_);
  const std::string user = dir_ + "/HKCU.db";
  const std::string garbage(8192, 'x');
  { std::ofstream(user, std::ios::binary) << garbage; }
  ResetHivesForTesting(0);
  Key k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software", k), ERROR_REGISTRY_CORRUPT);
  EXPECT_TRUE(ReadFile(user) == garbage) << "the damaged file was changed";
  // The other hive is unaffected.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software", k), ERROR_SUCCESS);

  // Another program's SQLite database.
  std::filesystem::remove(user);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(user.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('keep me');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string foreign = ReadFile(user);
  ResetHivesForTesting(0);
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software", k), ERROR_BADDB);
  EXPECT_TRUE(ReadFile(user) == foreign) << "the foreign database was changed";
}

TEST_F(RegistryFiles, DamagedPagesGiveErrorsNotCrashes) {
  {
    Key k;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Fill", k), ERROR_SUCCESS);
    for (int i = 0; i < 200; ++i) {
      Key sub;
      std::u16string name = W("key" + std::to_string(i));
      ASSERT_EQ(Create(k, name, sub), ERROR_SUCCESS);
      ASSERT_EQ(SetSz(sub, u"text", std::u16string(100, static_cast<char16_t>(u'a' + i % 26))), ERROR_SUCCESS);
    }
  }
  ResetHivesForTesting(0);  // closes the connection: the log is folded into the file
  const std::string user = dir_ + "/HKCU.db";
  // Scribble over the root page of the values table; the keys stay readable.
  int64_t page = 0, pageSize = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(user.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema"
                                     " WHERE name='vals'", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    page = sqlite3_column_int64(s, 0);
    pageSize = sqlite3_column_int64(s, 1);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  {
    std::fstream f(user, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp((page - 1) * pageSize);
    f.write(std::string(static_cast<size_t>(pageSize), '\xA5').data(), pageSize);
  }
  ResetHivesForTesting(0);
  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Fill", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  EXPECT_EQ(SubKeyNames(k).size(), 200u);
  Key sub;
  ASSERT_EQ(RegOpenKeyExW(k, u"key7", 0, KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
  DWORD cb = 0, cch = 16;
  char16_t name[16];
  EXPECT_EQ(RegQueryValueExW(sub, u"text", nullptr, nullptr, nullptr, &cb), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetSz(sub, u"text", u"new"), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegEnumValueW(sub, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegDeleteTreeW(k, u"key8"), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SubKeyNames(k).size(), 200u) << "a failed delete removed keys";
}

TEST_F(RegistryFiles, HeldWriteLockGivesAnErrorAndLosesNothing) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Locked", k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"before", 1), ERROR_SUCCESS);
  ResetHivesForTesting(50);
  k.Close();
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Locked", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/HKCU.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(SetDword(k, u"during", 2), ERROR_REGISTRY_IO_FAILED);
  DWORD v = 0, cb = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"before", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  EXPECT_EQ(SetDword(k, u"after", 3), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"before", u"after"}));
}

}  // namespace
